// SPDX-License-Identifier: MIT
// Playback in the main window, in process on a real display: the pictures
// it shows, one by one, against brisel-frames; what a change of rendering,
// a load or Exit during playback leaves; and that no worker outlives the
// view.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <wx/slider.h>
#include <wx/timer.h>

#include "gui_support.h"
#include "main_frame.h"
#include "picture_pipeline.h"
#include "support.h"
#include "video_frame_ctrl.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

constexpr long frame_style = wxDEFAULT_FRAME_STYLE | wxFULL_REPAINT_ON_RESIZE;

// One picture as the window showed it.
struct seen_picture {
    std::int64_t index;
    bool filtered;
    int levels;
    float threshold;
    bool wanted;  // the rendering on screen was the one asked for
    std::string md5;
};

// brisel-frames --md5 of `clip`, rendered as the window would with `setting`
// (none: unfiltered): one MD5 a picture.
std::vector<std::string> frames_md5s(const fs::path& clip, std::optional<filter_setting> setting) {
    std::vector<std::string> arguments = {BRISEL_FRAMES, "--md5"};
    if (setting) {
        std::ostringstream threshold;
        threshold << setting->threshold;
        arguments.insert(arguments.end(), {"--levels", std::to_string(setting->levels),
                                           "--threshold", threshold.str()});
    }
    arguments.push_back(clip.string());
    const command_result result = run_command(arguments);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> md5s;
    std::istringstream lines(result.out);
    std::string index, size, md5;
    while (lines >> index >> size >> md5) md5s.push_back(md5);
    return md5s;
}

class Playback : public ::testing::Test {
public:
    void SetUp() override {
        g_arguments.clear();
        workers_outside = picture_pipeline::running_workers();
        frame = new main_frame("Brisel", wxPoint(0, 0), wxSize(800, 600), frame_style);
        frame->Show();
        pump_events();
    }
    void TearDown() override {
        if (frame) frame->Destroy();
        pump_events(50);
    }

    // Processes events until `done`, noting each new picture on screen.
    bool watch_until(const std::function<bool()>& done, int timeout_ms = 30000) {
        return wait_until(
            [&] {
                const picture_ptr shown = g_frame_view->shown_rendering();
                if (shown && shown != last_shown) {
                    last_shown = shown;
                    seen.push_back({shown->index, g_frame_view->controller().show_filtered(),
                                    g_frame_view->controller().levels(),
                                    g_frame_view->controller().threshold(),
                                    g_frame_view->showing_wanted_rendering(), md5_hex(shown->rgb)});
                }
                return done();
            },
            timeout_ms);
    }

    // Processes events until the file's last picture is on screen, then a
    // little longer, for anything after it.
    void play_to_the_end(std::int64_t last_index) {
        start_playback();
        EXPECT_TRUE(watch_until([&] {
            return last_shown && last_shown->index == last_index && g_frame_view->settled();
        }));
        watch_until([] { return false; }, 300);  // nothing more may come
        g_play_timer->Stop();
    }

    // Makes `clip`, lossless, of `frames` gradient pictures, and plays it
    // filtered with the view's setting.
    void play_filtered(const fs::path& clip, int width, int height, int frames) {
        ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, width, height, frames,
                                            {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
        g_frame_view->controller().set_show_filtered(true);
        g_frame_view->load_video(clip);
        wait_until_settled(g_frame_view);
        start_playback();
    }

    void set_levels(int levels) {
        g_levels_slider->SetValue(levels);
        wxCommandEvent event(wxEVT_SLIDER, ID_LEVELS_SLIDER);
        event.SetInt(levels);
        frame->ProcessWindowEvent(event);
    }

    scratch_dir dir;
    int workers_outside = 0;  // of other tests' views, if any remain
    main_frame* frame = nullptr;
    picture_ptr last_shown;
    std::vector<seen_picture> seen;
};

struct playback_case {
    const char* name;
    std::vector<std::string> encoding;  // after the raw pictures on ffmpeg's command line
    int width, height, frames;          // 0 frames: the clip is `resized`
    bool filtered;
};

// Every picture of the file, in order, each once, up to the last, and the
// last one stays: exactly what brisel-frames gives for the same file.
TEST_F(Playback, ShowsThePicturesBriselFramesGivesInOrder) {
    // Two MPEG-TS streams one after the other make one whose size changes;
    // the decoder scales the second part into the first's size.
    const fs::path resized = dir / "resized.ts";
    {
        const std::vector<std::string> h264 = {"-c:v", "libx264", "-bf", "2", "-f", "mpegts"};
        ASSERT_NO_FATAL_FAILURE(
            encode_clip(dir / "a.ts", picture_kind::gradient, 64, 48, 14, h264));
        ASSERT_NO_FATAL_FAILURE(encode_clip(dir / "b.ts", picture_kind::patches, 32, 24, 8, h264));
        std::ofstream joined(resized.string(), std::ios::binary);
        for (const char* part : {"a.ts", "b.ts"}) {
            std::ifstream in((dir / part).string(), std::ios::binary);
            joined << in.rdbuf();
        }
    }
    const std::vector<playback_case> cases = {
        {"H.264 with B-frames", {"-c:v", "libx264", "-bf", "3", "-g", "10"}, 96, 64, 36, false},
        {"H.264 with B-frames, filtered", {"-c:v", "libx264", "-bf", "3"}, 96, 64, 30, true},
        {"MPEG-2", {"-c:v", "mpeg2video", "-bf", "2"}, 80, 48, 30, false},
        {"MPEG-2, filtered", {"-c:v", "mpeg2video"}, 80, 48, 20, true},
        {"a size that changes", {}, 64, 48, 0, false},
    };
    int clips = 0;
    for (const playback_case& row : cases) {
        SCOPED_TRACE(row.name);
        fs::path clip = resized;
        if (row.frames > 0) {
            clip = dir / ("clip" + std::to_string(clips++) + ".mkv");
            ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, row.width, row.height,
                                                row.frames, row.encoding));
        }
        const std::optional<filter_setting> setting =
            row.filtered ? std::optional<filter_setting>(filter_setting{5, 10.0f}) : std::nullopt;
        const std::vector<std::string> expected = frames_md5s(clip, setting);
        ASSERT_FALSE(expected.empty());

        g_frame_view->controller().set_show_filtered(row.filtered);
        g_frame_view->controller().set_levels(5);
        g_frame_view->controller().set_threshold(10.0f);
        seen.clear();
        last_shown = g_frame_view->shown_rendering();  // the last file's, not to be counted
        g_frame_view->load_video(clip);
        play_to_the_end(static_cast<std::int64_t>(expected.size()) - 1);
        ASSERT_EQ(seen.size(), expected.size()) << "no picture skipped or repeated";
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].index, static_cast<std::int64_t>(i));
            EXPECT_EQ(seen[i].md5, expected[i]) << "picture " << i;
        }
    }
}

// Changing the rendering while filtered playback runs: each picture comes
// in the rendering the view asks for at that moment, never one made for
// the setting before, and the pictures still come in order.
TEST_F(Playback, ARenderingChangedDuringPlaybackNeverShowsAStaleOne) {
    const fs::path clip = dir / "changes.mkv";
    ASSERT_NO_FATAL_FAILURE(play_filtered(clip, 160, 96, 60));
    // Through levels 1 to 6 and back, with Swap now and then, a change
    // every few pictures.
    for (int change = 0; change < 14; ++change) {
        const std::int64_t at = g_frame_view->shown_rendering()->index;
        ASSERT_TRUE(watch_until([&] {
            return g_frame_view->shown_rendering()->index >= at + 1 + change % 3 ||
                   g_frame_view->shown_rendering()->index == 59;
        }));
        if (change % 5 == 4) {
            swap_rendering();
        } else {
            set_levels(1 + (change * 7) % 6);
        }
    }
    play_to_the_end(59);

    std::map<std::tuple<bool, int, float>, std::vector<std::string>> expected;
    std::int64_t previous = -1;
    for (const seen_picture& picture : seen) {
        SCOPED_TRACE("picture " + std::to_string(picture.index));
        if (picture.index != previous) {
            EXPECT_EQ(picture.index, previous + 1) << "in order, none skipped";
            EXPECT_TRUE(picture.wanted) << "a new picture comes in the rendering asked for";
            previous = picture.index;
        }
        if (!picture.wanted) continue;  // the old rendering, kept while the new one is made
        const auto key = std::make_tuple(picture.filtered, picture.levels, picture.threshold);
        if (!expected.count(key)) {
            expected[key] =
                frames_md5s(clip, picture.filtered ? std::optional<filter_setting>(filter_setting{
                                                         picture.levels, picture.threshold})
                                                   : std::nullopt);
        }
        ASSERT_LT(static_cast<std::size_t>(picture.index), expected[key].size());
        EXPECT_EQ(picture.md5, expected[key][picture.index])
            << (picture.filtered ? "filtered at levels " + std::to_string(picture.levels)
                                 : "unfiltered");
    }
    EXPECT_EQ(previous, 59);
}

// A load during playback: once the new file's first picture is on screen,
// nothing of the old file comes any more; the new one then plays from its
// second picture.
TEST_F(Playback, ALoadDuringPlaybackShowsNothingOfTheOldFileAfterTheNewOne) {
    const fs::path old_file = dir / "old.mkv";
    const fs::path new_file = dir / "new.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(old_file, picture_kind::gradient, 96, 64, 80,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    ASSERT_NO_FATAL_FAILURE(encode_clip(new_file, picture_kind::patches, 96, 64, 10,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    const std::vector<std::string> old_md5s = frames_md5s(old_file, filter_setting{3, 10.0f});
    const std::vector<std::string> new_md5s = frames_md5s(new_file, filter_setting{3, 10.0f});
    g_frame_view->controller().set_show_filtered(true);
    g_frame_view->controller().set_levels(3);
    g_frame_view->controller().set_threshold(10.0f);
    g_frame_view->load_video(old_file);
    wait_until_settled(g_frame_view);
    start_playback();
    ASSERT_TRUE(watch_until([&] { return g_frame_view->shown_rendering()->index >= 5; }));
    g_frame_view->load_video(new_file);
    play_to_the_end(9);

    std::size_t first_new = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].md5 == new_md5s[0]) {
            first_new = i;
            break;
        }
    }
    ASSERT_LT(first_new, seen.size()) << "the new file's first picture was shown";
    for (std::size_t i = 0; i < first_new; ++i) {
        EXPECT_EQ(seen[i].md5, old_md5s[seen[i].index])
            << "the old file's picture " << seen[i].index;
    }
    ASSERT_EQ(seen.size() - first_new, new_md5s.size());
    for (std::size_t i = first_new; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].md5, new_md5s[i - first_new])
            << "the new file's picture " << i - first_new;
    }
}

// Exit while filtered playback runs: the window goes, and with the view
// every worker of its pipeline, none left behind.
TEST_F(Playback, NoWorkerOutlivesItsView) {
    ASSERT_NO_FATAL_FAILURE(play_filtered(dir / "exit.mkv", 320, 240, 40));
    pump_events(200);
    const std::size_t filters = g_frame_view->controller().filter_workers();
    EXPECT_GE(filters, 1u);
    EXPECT_EQ(picture_pipeline::running_workers(), workers_outside + 1 + static_cast<int>(filters))
        << "a decoder and the filter workers";
    wxCommandEvent quit(wxEVT_MENU, ID_QUIT);
    frame->ProcessWindowEvent(quit);
    frame = nullptr;  // the toolkit destroys it
    EXPECT_TRUE(wait_until([] { return g_frame_view == nullptr; })) << "the window went";
    EXPECT_EQ(picture_pipeline::running_workers(), workers_outside);
}

}  // namespace
