// app: the application object. The toolkit creates one, calls OnInit before
// its event loop and deletes it after the last window is gone.
#pragma once

#include <wx/app.h>

class app : public wxApp {
public:
    ~app() override;

    // Working directory, locale and console, then the main window, shown.
    // Always true: start-up never aborts.
    bool OnInit() override;
};
