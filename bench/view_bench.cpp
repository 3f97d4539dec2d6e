// view_bench: how long the frame view takes to paint a picture afresh, in
// each compare mode at Fit, 1:1 and 8x, the way a new picture is painted
// during playback: the part in view made from the pictures, turned into a
// bitmap and drawn. Runs on the X display it is given.
//
//   view_bench VIEW_WIDTH VIEW_HEIGHT PAINTS CLIP...
//
// Each clip's first picture is painted PAINTS times in each setting; the
// line of a setting gives the mean and the slowest paint.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

class view_bench : public wxApp {
public:
    bool OnInit() override {
        if (argc < 5) {
            std::fprintf(stderr, "usage: view_bench VIEW_WIDTH VIEW_HEIGHT PAINTS CLIP...\n");
            return false;
        }
        // The view's pictures come as events: the measuring runs in the main loop.
        CallAfter([this] {
            measure();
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
        view->levels = 5;
        view->threshold = 10.0f;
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
            std::printf("%lldx%lld:\n", static_cast<long long>(view->frame_width),
                        static_cast<long long>(view->frame_height));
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

    int status_ = 0;
};

}  // namespace

wxIMPLEMENT_APP(view_bench);
