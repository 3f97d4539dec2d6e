// SPDX-License-Identifier: MIT
// app: the application object. The toolkit creates one, calls OnInit before
// its event loop and deletes it after the last window is gone.
#pragma once

#include <wx/app.h>

class app : public wxApp {
public:
    ~app() override;

    // The names given, those the toolkit left and those after `--`,
    // resolved against the directory the program was started in; then the
    // working directory, locale and console; then the main window, shown.
    // Always true: start-up never aborts.
    bool OnInit() override;

    // The main window's keys, wherever its focus is. Keys typed into a
    // text entry, or into another window (a box), are theirs and go on as
    // usual (Event_Skip). Otherwise Return, Escape, Space and Page Down act
    // as Run, Stop, Swap and Next, and the focused control never sees them
    // (Event_Processed); and the view's own keys (video_frame_ctrl's: the
    // letters, + - 0 1 ] [, Home, Ctrl+S, Left and Right) typed on another
    // control of the window act on the view as they do on it, but for
    // Left and Right on a slider, which move the slider as its other keys
    // (Page Up, Up, Down, End) do. Everything else goes on as usual.
    int FilterEvent(wxEvent& event) override;
};
