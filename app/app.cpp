// SPDX-License-Identifier: MIT
#include "app.h"

#include <string>
#include <utility>
#include <vector>

#include <wx/slider.h>
#include <wx/textentry.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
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
    // main() has answered every outcome but running, and handed the
    // toolkit what it reads here.
    const command_line read = read_command_line(g_arguments);
    g_filter_device = read.device;
    std::vector<std::string> names = arguments_left_by_toolkit(read.for_toolkit, left);
    names.insert(names.end(), read.after_options.begin(), read.after_options.end());
    g_arguments = resolved_against(g_start_directory, std::move(names));
    const std::vector<std::string> judged =
        resolved_against(g_start_directory, {read.reference, read.compare});
    g_judging = {judged[0], judged[1], read.noise_sigma, read.seed};
    use_executable_directory();
    use_preferred_locale();
    open_console();
    auto* frame = new main_frame("Brisel", wxDefaultPosition, wxSize(800, 600),
                                 wxDEFAULT_FRAME_STYLE | wxFULL_REPAINT_ON_RESIZE);
    frame->Show(true);
    return true;
}

int app::FilterEvent(wxEvent& event) {
    const wxEventType type = event.GetEventType();
    if ((type != wxEVT_KEY_DOWN && type != wxEVT_CHAR) || !g_frame_view) {
        return Event_Skip;
    }
    // The focus, which the key goes to; none for a key made up in code.
    auto* target = dynamic_cast<wxWindow*>(event.GetEventObject());
    if (target && (dynamic_cast<wxTextEntry*>(target) ||
                   wxGetTopLevelParent(target) != wxGetTopLevelParent(g_frame_view))) {
        return Event_Skip;
    }
    auto& key = static_cast<wxKeyEvent&>(event);
    if (type == wxEVT_KEY_DOWN) {
        switch (key.GetKeyCode()) {
            case WXK_PAGEDOWN: g_frame_view->advance_frame(); return Event_Processed;
            case WXK_RETURN: start_playback(); return Event_Processed;
            case WXK_ESCAPE:
                // Escape hides the key overlay when it is up, else stops.
                if (g_frame_view->controller().key_overlay_shown()) {
                    g_frame_view->controller().hide_key_overlay();
                } else {
                    g_play_timer->Stop();
                    show_status();
                }
                return Event_Processed;
            case WXK_SPACE: swap_rendering(); return Event_Processed;
            default: break;
        }
    }
    if (!target || target == g_frame_view) return Event_Skip;
    const bool arrow = key.GetKeyCode() == WXK_LEFT || key.GetKeyCode() == WXK_RIGHT;
    if (arrow && dynamic_cast<wxSlider*>(target)) return Event_Skip;
    // The view takes the key as if it had the focus; one it does not take
    // goes on to the focused control.
    wxKeyEvent for_view(key);
    for_view.SetEventObject(g_frame_view);
    for_view.SetId(g_frame_view->GetId());
    return g_frame_view->ProcessWindowEvent(for_view) ? Event_Processed : Event_Skip;
}
