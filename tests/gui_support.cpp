// SPDX-License-Identifier: MIT
#include "gui_support.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/utils.h>

#include "support.h"
#include "video_frame_ctrl.h"

namespace testing_support {

void pump_events(int ms) {
    // Bounded by the clock, not by an empty queue: a running 10 ms timer
    // whose ticks take longer than that (a slow machine, the sanitizer build)
    // keeps the queue from ever running dry.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        while (wxTheApp->Pending() && std::chrono::steady_clock::now() < deadline)
            wxTheApp->Dispatch();
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        usleep(10000);
    } while (std::chrono::steady_clock::now() < deadline);
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // What the display sent is taken first, as a running loop would take
    // it, even when the condition holds already: a test that never waits
    // (its pictures ready ahead) would otherwise pile the replies up in
    // Xlib's queue, which reads as memory the program keeps.
    while (wxTheApp->Pending() && std::chrono::steady_clock::now() < deadline) wxTheApp->Dispatch();
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (wxTheApp->Pending()) {
            wxTheApp->Dispatch();
        } else {
            // Events the pipeline's workers posted wait here, as a loop
            // that is not run gets no idle time of its own.
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();
            usleep(1000);
        }
    }
    return true;
}

void wait_until_settled(video_frame_ctrl* view) {
    ASSERT_TRUE(wait_until([view] { return view->settled(); })) << "the view did not settle";
}

framed_view show_framed_view(const wxString& title, const wxSize& frame_size,
                             const wxSize& view_size) {
    framed_view made;
    made.frame = new wxFrame(nullptr, wxID_ANY, title, wxPoint(0, 0), frame_size);
    auto* view = new video_frame_ctrl;
    if (view->Create(made.frame, wxID_ANY, wxDefaultPosition, view_size,
                     wxCLIP_CHILDREN | wxWANTS_CHARS, wxDefaultValidator, "video_frame_ctrl")) {
        made.view = view;
    }
    made.frame->Show();
    return made;
}

wxImage capture_client_area(wxWindow* window) {
    window->Refresh();
    window->Update();
    pump_events();
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    const wxSize size = window->GetClientSize();
    scratch_dir dir;
    const std::string file = (dir / "shot.png").string();
    const command_result shot =
        run_command({"import", "-window", "root", "-crop",
                     std::to_string(size.x) + "x" + std::to_string(size.y) + "+" +
                         std::to_string(origin.x) + "+" + std::to_string(origin.y),
                     "+repage", "png24:" + file});
    wxImage image;
    if (shot.exit_status == 0) {
        image.LoadFile(file, wxBITMAP_TYPE_PNG);
    }
    return image;
}

int picture_mismatches(const wxImage& shot, const std::vector<std::uint8_t>& expected, int width,
                       const wxRect& area, const wxRect& except) {
    int mismatches = 0;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x) {
            if (except.Contains(x, y)) continue;
            const std::uint8_t* p = &expected[(static_cast<std::size_t>(y) * width + x) * 3];
            if (shot.GetRed(x, y) != p[0] || shot.GetGreen(x, y) != p[1] ||
                shot.GetBlue(x, y) != p[2]) {
                ++mismatches;
            }
        }
    }
    return mismatches;
}

}  // namespace testing_support
