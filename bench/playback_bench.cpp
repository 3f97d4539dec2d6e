// playback-bench: the real window playing a clip on its 10 ms timer for a
// fixed number of ticks, unfiltered and then filtered at 5 levels; prints
// pictures shown a second. Needs an X display.
//
// usage: playback_bench CLIP [TICKS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include "filter_stage.h"
#include "app.h"
#include "main_frame.h"
#include "video_frame_ctrl.h"

// Outside the anonymous namespace: the application macro defines wxGetApp()
// for this class, which would otherwise be an unused internal function.
class bench_app : public app {
public:
    bool OnInit() override { return true; }
};

namespace {

// Plays for `ticks` ticks; pictures painted a second.
double play(main_frame* frame, int ticks) {
    int ticked = 0;
    int painted = 0;
    const auto count_tick = [&](wxTimerEvent& event) {
        ++ticked;
        event.Skip();
    };
    const auto count_paint = [&](wxPaintEvent& event) {
        ++painted;
        event.Skip();
    };
    frame->Bind(wxEVT_TIMER, count_tick);
    g_frame_view->Bind(wxEVT_PAINT, count_paint);
    const auto start = std::chrono::steady_clock::now();
    start_playback();
    while (ticked < ticks) wxTheApp->Dispatch();
    g_play_timer->Stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    frame->Unbind(wxEVT_TIMER, count_tick);
    g_frame_view->Unbind(wxEVT_PAINT, count_paint);
    return painted / seconds;
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(bench_app);

int main(int argc, char** argv) {
    prefer_pinned_filter_threads();  // as brisel and brisel-frames do
    if (argc < 2) {
        std::fprintf(stderr, "usage: playback_bench CLIP [TICKS]\n");
        return 2;
    }
    const std::string clip = argv[1];
    const int ticks = argc > 2 ? std::atoi(argv[2]) : 100;
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 1;
    int status = 0;
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        auto* frame = new main_frame("Brisel", wxDefaultPosition, wxSize(800, 600),
                                     wxDEFAULT_FRAME_STYLE | wxFULL_REPAINT_ON_RESIZE);
        frame->Show();
        g_frame_view->load_video(clip);
        while (g_frame_view->loading()) wxTheApp->Dispatch();
        if (g_frame_view->frame_buffer().empty()) {
            status = 1;
        } else {
            const double unfiltered = play(frame, ticks);
            g_frame_view->load_video(clip);
            while (g_frame_view->loading()) wxTheApp->Dispatch();
            g_frame_view->show_filtered = true;
            g_frame_view->levels = 5;
            g_frame_view->threshold = 10.0f;
            const double filtered = play(frame, ticks);
            std::printf("playback-bench: %d ticks of %lldx%lld in an 800x600 window\n", ticks,
                        static_cast<long long>(g_frame_view->frame_width),
                        static_cast<long long>(g_frame_view->frame_height));
            std::printf("  unfiltered: %.2f pictures a second\n", unfiltered);
            std::printf("  filtered, levels 5, threshold 10: %.2f pictures a second\n", filtered);
        }
        frame->Destroy();
        while (wxTheApp->Pending()) wxTheApp->Dispatch();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return status;
}
