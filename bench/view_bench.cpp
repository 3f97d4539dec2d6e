// SPDX-License-Identifier: MIT
// view_bench: how long the frame view takes to paint a picture afresh, in
// each compare mode at Fit, 1:1 and 8x, the way a new picture is painted
// during playback: the part in view made from the pictures, turned into a
// bitmap and drawn; or to show a picture gone to at random. Runs on the X
// display it is given.
//
//   view_bench VIEW_WIDTH VIEW_HEIGHT PAINTS CLIP...
//   view_bench seek SEEKS CLIP
//
// Each clip's first picture is painted PAINTS times in each setting; the
// line of a setting gives the mean and the slowest paint. A seek goes to a
// picture drawn at random (the same ones every run) with no pictures kept,
// so each is the pipeline's seek in the open file, and lasts until the
// picture is on screen.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/utils.h>

#include "video_frame_ctrl.h"

namespace {

// Runs the toolkit's events until `done` holds (30 s at most).
template <typename Condition>
bool run_until(Condition done) {
    for (int i = 0; i < 30000 && !done(); ++i) {
        while (wxTheApp->Pending()) wxTheApp->Dispatch();
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
        wxMilliSleep(1);
    }
    return done();
}

}  // namespace

// Outside the unnamed namespace: wxIMPLEMENT_APP defines wxGetApp for it,
// which goes unused.
class view_bench : public wxApp {
public:
    bool OnInit() override {
        const bool seeks = argc == 4 && argv[1] == "seek";
        if (argc < 5 && !seeks) {
            std::fprintf(stderr,
                         "usage: view_bench VIEW_WIDTH VIEW_HEIGHT PAINTS CLIP...\n"
                         "       view_bench seek SEEKS CLIP\n");
            return false;
        }
        // The view's pictures come as events: the measuring runs in the main loop.
        CallAfter([this, seeks] {
            if (seeks) {
                measure_seeks();
            } else {
                measure();
            }
            ExitMainLoop();
        });
        return true;
    }

    int OnRun() override {
        wxApp::OnRun();
        return status_;
    }

private:
    void measure() {
        const int width = std::atoi(argv[1].utf8_str());
        const int height = std::atoi(argv[2].utf8_str());
        const int paints = std::max(1, std::atoi(argv[3].utf8_str()));
        auto* frame = new wxFrame(nullptr, wxID_ANY, "view bench", wxPoint(0, 0),
                                  wxSize(width + 16, height + 16));
        auto* view = new video_frame_ctrl;
        view->Create(frame, wxID_ANY, wxDefaultPosition, wxSize(width, height),
                     wxCLIP_CHILDREN | wxWANTS_CHARS, wxDefaultValidator, "video_frame_ctrl");
        frame->Show();
        view->SetClientSize(width, height);
        view->controller().set_levels(5);
        view->controller().set_threshold(10.0f);
        run_until([&] { return view->GetClientSize() == wxSize(width, height); });
        std::printf("view %dx%d, %d paints a setting; milliseconds a paint, mean and slowest\n",
                    view->GetClientSize().x, view->GetClientSize().y, paints);
        for (int clip = 4; clip < argc; ++clip) {
            view->load_video(std::string(argv[clip].fn_str()));
            if (!run_until([&] { return view->settled(); }) || view->frame_buffer().empty()) {
                std::fprintf(stderr, "view_bench: could not show %s\n",
                             static_cast<const char*>(argv[clip].utf8_str()));
                status_ = 1;
                break;
            }
            std::printf("%lldx%lld:\n", static_cast<long long>(view->controller().frame_width()),
                        static_cast<long long>(view->controller().frame_height()));
            for (const auto& [mode, mode_name] :
                 {std::pair{compare_mode::whole, "whole"}, std::pair{compare_mode::split, "split"},
                  std::pair{compare_mode::difference, "difference"}}) {
                if (view->mode() != mode) view->toggle_mode(mode);
                for (const auto& [zoom, zoom_name] :
                     {std::pair{0, "Fit"}, std::pair{1, "1:1"}, std::pair{8, "8x"}}) {
                    view->zoom_to(zoom);
                    // The filtered rendering, which two of the modes show, is
                    // made once; what is timed is the paint alone.
                    run_until([&] { return view->settled(); });
                    double total = 0.0;
                    double slowest = 0.0;
                    for (int i = 0; i < paints; ++i) {
                        const double ms = view->repaint_from_scratch();
                        total += ms;
                        slowest = std::max(slowest, ms);
                    }
                    std::printf("  %-10s %-4s %6.2f %6.2f%s\n", mode_name, zoom_name,
                                total / paints, slowest, slowest > 15.0 ? "  (over 15 ms)" : "");
                }
                if (view->mode() != compare_mode::whole) view->toggle_mode(mode);
            }
            std::fflush(stdout);
        }
        frame->Destroy();
    }

    void measure_seeks() {
        const int seeks = std::max(1, std::atoi(argv[2].utf8_str()));
        auto* frame = new wxFrame(nullptr, wxID_ANY, "view bench", wxPoint(0, 0), wxSize(816, 476));
        auto* view = new video_frame_ctrl;
        view->Create(frame, wxID_ANY, wxDefaultPosition, wxSize(800, 460),
                     wxCLIP_CHILDREN | wxWANTS_CHARS, wxDefaultValidator, "video_frame_ctrl");
        frame->Show();
        view->limit_recent_pictures(0, 0);
        const auto started = std::chrono::steady_clock::now();
        view->load_video(std::string(argv[3].fn_str()));
        if (!run_until([&] { return view->settled(); }) || view->frame_buffer().empty()) {
            std::fprintf(stderr, "view_bench: could not show %s\n",
                         static_cast<const char*>(argv[3].utf8_str()));
            status_ = 1;
            frame->Destroy();
            return;
        }
        const auto seconds_since = [](std::chrono::steady_clock::time_point from) {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        };
        std::printf("  open and first picture: %.3f s\n", seconds_since(started));
        // The clip's pictures, from the first seek's read of its packets.
        const auto first_seek = std::chrono::steady_clock::now();
        view->go_to(1);
        run_until([&] { return view->settled(); });
        std::printf("  first seek (reads the packets' timestamps once): %.3f s\n",
                    seconds_since(first_seek));
        std::mt19937 random(20261222);
        std::uniform_int_distribution<std::int64_t> pick(0, 2999);  // of 3000 pictures
        double total = 0.0;
        double worst = 0.0;
        int shown = 0;
        for (int i = 0; i < seeks; ++i) {
            const std::int64_t index = pick(random);
            const auto start = std::chrono::steady_clock::now();
            view->go_to(index);
            if (!run_until([&] { return view->settled() && view->shown_index() == index; })) {
                std::fprintf(stderr, "view_bench: picture %lld was not shown\n",
                             static_cast<long long>(index));
                status_ = 1;
                break;
            }
            const double took = seconds_since(start);
            total += took;
            worst = std::max(worst, took);
            ++shown;
        }
        if (shown > 0)
            std::printf("  %d random pictures shown: mean %.3f s, worst %.3f s%s\n", shown,
                        total / shown, worst, total / shown > 0.5 ? "  (over 0.5 s)" : "");
        frame->Destroy();
    }

    int status_ = 0;
};

wxIMPLEMENT_APP(view_bench);
