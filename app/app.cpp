// SPDX-License-Identifier: MIT
#include "app.h"

#include <wx/timer.h>
#include <boost/filesystem/operations.hpp>

#include "command_line.h"
#include "main_frame.h"
#include "startup.h"
#include "video_frame_ctrl.h"

app::~app() = default;

bool app::OnInit() {
    // The names the user gave are relative to where the program was
    // started; they are made absolute before the working directory changes.
    boost::system::error_code error;
    g_start_directory = boost::filesystem::current_path(error);
    const wxArrayString& toolkit_argv = argv.GetArguments();
    const wxArrayString left(toolkit_argv.begin() + (toolkit_argv.empty() ? 0 : 1),
                             toolkit_argv.end());
    g_arguments = resolved_against(g_start_directory, arguments_left_by_toolkit(g_arguments, left));
    use_executable_directory();
    use_preferred_locale();
    open_console();
    auto* frame = new main_frame("Brisel", wxDefaultPosition, wxSize(800, 600),
                                 wxDEFAULT_FRAME_STYLE | wxFULL_REPAINT_ON_RESIZE);
    frame->Show(true);
    return true;
}

int app::FilterEvent(wxEvent& event) {
    if (event.GetEventType() != wxEVT_KEY_DOWN || !g_frame_view) {
        return Event_Skip;
    }
    switch (static_cast<wxKeyEvent&>(event).GetKeyCode()) {
        case WXK_PAGEDOWN: g_frame_view->advance_frame(); return Event_Processed;
        case WXK_RETURN: start_playback(); return Event_Processed;
        case WXK_ESCAPE: g_play_timer->Stop(); return Event_Processed;
        case WXK_SPACE: swap_rendering(); return Event_Processed;
        default: return Event_Skip;
    }
}
