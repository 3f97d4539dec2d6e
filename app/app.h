// SPDX-License-Identifier: MIT
// app: the application object. The toolkit creates one, calls OnInit before
// its event loop and deletes it after the last window is gone.
#pragma once

#include <wx/app.h>

class app : public wxApp {
public:
    ~app() override;

    // The arguments the toolkit left, resolved against the directory the
    // program was started in; then the working directory, locale and
    // console; then the main window, shown. Always true: start-up never
    // aborts.
    bool OnInit() override;

    // Return, Escape, Space and Page Down act as Run, Stop, Swap and Next
    // whichever window has the focus, and the focused control never sees
    // them (Event_Processed). Everything else goes on as usual (Event_Skip).
    int FilterEvent(wxEvent& event) override;
};
