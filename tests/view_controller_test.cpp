// SPDX-License-Identifier: MIT
// The view's controller without a window: the state it keeps for the
// painter and what it asks of the pipeline, driven through its calls with
// an output of the test's own standing in for the control. The pipeline's
// news is taken on the test's thread, as the control takes it on the GUI
// thread.

#include "view_controller.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "companion_pictures.h"
#include "filter_stage.h"
#include "picture_metrics.h"
#include "picture_noise.h"
#include "quality_worker.h"
#include "support.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

// An output that draws nothing: its area, its pointer and what it was asked.
struct recording_output : view_output {
    wxSize area{300, 200};
    std::optional<wxPoint> pointer_at;
    int redraws = 0;
    int draws_now = 0;
    wxSize picture_size;
    std::vector<std::string> failed_names;

    wxSize area_size() const override { return area; }
    std::optional<wxPoint> pointer() const override { return pointer_at; }
    void redraw() override { ++redraws; }
    void draw_now() override { ++draws_now; }
    void picture_size_changed(int width, int height) override {
        picture_size = wxSize(width, height);
    }
    void could_not_open(const std::string& name, int) override { failed_names.push_back(name); }
};

// Controllers made by the test one at a time, each setting the filter
// library up and releasing it: the library keeps one state for the process.
class ViewControllerState : public ::testing::Test {
protected:
    recording_output output;
};

class ViewController : public ::testing::Test {
protected:
    // Takes the pipeline's news until `done` holds; false after 30 s.
    bool take_news_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            std::unique_lock<std::mutex> held(lock);
            if (!woken.wait_until(held, deadline, [&] { return news; })) return done();
            news = false;
            held.unlock();
            controller.pipeline_news();
        }
        return true;
    }
    // The controller has nothing left to do: the frame its state asks for is
    // the one it handed.
    bool settled() const {
        const std::optional<view_frame> ready = controller.ready_frame();
        return controller.steps_done() && ready && controller.frame() &&
               *ready == *controller.frame();
    }
    void load(const fs::path& clip) {
        controller.load_video(clip);
        ASSERT_TRUE(take_news_until([&] { return settled(); })) << clip;
    }
    // A lossless clip of gradient pictures, each telling its index.
    fs::path make_clip(int width, int height, int frames) {
        const fs::path clip = dir / ("clip" + std::to_string(clips++) + ".mkv");
        encode_clip(clip, picture_kind::gradient, width, height, frames,
                    {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
        return clip;
    }

    scratch_dir dir;
    // The steps these tests follow (a rendering asked for while another is
    // in hand, shown as each finishes) are those of one filter worker; the
    // pipeline's tests cover several.
    scoped_environment one_filter_worker{"BRISEL_FILTER_WORKERS", "1"};
    int clips = 0;
    recording_output output;
    std::mutex lock;
    std::condition_variable woken;
    bool news = false;
    // Last, so that it goes first: its pipeline calls the notifier until then.
    view_controller controller{output, [this] {
                                   const std::lock_guard<std::mutex> held(lock);
                                   news = true;
                                   woken.notify_all();
                               }};
};

struct wanted_case {
    const char* name;
    bool show_filtered;
    const char* mode_keys;  // s and d, toggled in order
    std::int32_t levels;
    float threshold;
    bool opponent;
    compare_mode mode;
    std::optional<filter_setting> wanted;
};

// The filter the view asks of the pipeline in each mode and rendering: the
// setting whenever a filtered rendering is shown or compared.
TEST_F(ViewControllerState, WantsTheFilterWheneverAFilteredRenderingIsShownOrCompared) {
    const std::vector<wanted_case> cases = {
        {"a fresh view", false, "", 1, 10.0f, false, compare_mode::whole, std::nullopt},
        {"whole, filtered, as it starts", true, "", 1, 10.0f, false, compare_mode::whole,
         filter_setting{1, 10.0f, false, filter_colour::rgb}},
        {"whole, unfiltered", false, "", 3, 40.0f, false, compare_mode::whole, std::nullopt},
        {"whole, filtered", true, "", 3, 40.0f, false, compare_mode::whole,
         filter_setting{3, 40.0f, false, filter_colour::rgb}},
        {"split, whatever the whole view's rendering", false, "s", 2, 5.0f, false,
         compare_mode::split, filter_setting{2, 5.0f, false, filter_colour::rgb}},
        {"difference", false, "d", 4, 0.0f, false, compare_mode::difference,
         filter_setting{4, 0.0f, false, filter_colour::rgb}},
        {"difference in opponent colours", true, "d", 5, 20.0f, true, compare_mode::difference,
         filter_setting{5, 20.0f, false, filter_colour::opponent}},
        {"split, then back to the whole view unfiltered", false, "ss", 2, 5.0f, false,
         compare_mode::whole, std::nullopt},
        {"difference, then split", false, "ds", 2, 5.0f, false, compare_mode::split,
         filter_setting{2, 5.0f, false, filter_colour::rgb}},
    };
    for (const wanted_case& row : cases) {
        SCOPED_TRACE(row.name);
        view_controller fresh(output, {});
        if (row.show_filtered) fresh.toggle_rendering();
        if (row.levels != 1) fresh.set_levels(row.levels);
        if (row.threshold != 10.0f) fresh.set_threshold(row.threshold);
        if (row.opponent) fresh.toggle_colour();
        for (const char* key = row.mode_keys; *key; ++key)
            fresh.toggle_mode(*key == 's' ? compare_mode::split : compare_mode::difference);
        EXPECT_EQ(fresh.mode(), row.mode);
        EXPECT_EQ(fresh.wanted_filter(), row.wanted);
        EXPECT_EQ(fresh.levels(), row.levels);
        EXPECT_EQ(fresh.threshold(), row.threshold);
    }
    // Regression: the pipeline's setting defaulted to threshold 100 while the
    // view started at 10, its slider's; one default serves both.
    const view_controller fresh(output, {});
    EXPECT_EQ(fresh.setting(), filter_setting{});
    EXPECT_EQ(filter_setting{}.threshold, 10.0f);
}

struct mode_case {
    const char* keys;  // s, d, ] and [ in order
    compare_mode mode;
    int gain;
};

// s and d go to their mode and back to the whole view; ] and [ double and
// halve the difference view's gain within 1 to 64, and only there.
TEST_F(ViewControllerState, ComparesAndChangesTheGainWithinItsLimits) {
    const std::vector<mode_case> cases = {
        {"", compare_mode::whole, 4},
        {"s", compare_mode::split, 4},
        {"ss", compare_mode::whole, 4},
        {"sd", compare_mode::difference, 4},
        {"dd", compare_mode::whole, 4},
        {"ds", compare_mode::split, 4},
        {"]", compare_mode::whole, 4},
        {"s]", compare_mode::split, 4},
        {"d]", compare_mode::difference, 8},
        {"d]]]]", compare_mode::difference, 64},
        {"d]]]]]]]", compare_mode::difference, 64},
        {"d[", compare_mode::difference, 2},
        {"d[[[[[", compare_mode::difference, 1},
        {"d[[[[[]", compare_mode::difference, 2},
        {"d]]d[", compare_mode::whole, 16},
        {"d]]dd", compare_mode::difference, 16},
    };
    for (const mode_case& row : cases) {
        SCOPED_TRACE(row.keys);
        view_controller fresh(output, {});
        for (const char* key = row.keys; *key; ++key) {
            switch (*key) {
                case 's': fresh.toggle_mode(compare_mode::split); break;
                case 'd': fresh.toggle_mode(compare_mode::difference); break;
                case ']': fresh.change_difference_gain(true); break;
                case '[': fresh.change_difference_gain(false); break;
            }
        }
        EXPECT_EQ(fresh.mode(), row.mode);
        EXPECT_EQ(fresh.difference_gain(), row.gain);
    }
}

// The split view's divider starts under the pointer when it is over the
// view, else in the middle, and follows the pointer.
TEST_F(ViewController, TheDividerStartsUnderThePointerOrInTheMiddle) {
    ASSERT_NO_FATAL_FAILURE(load(make_clip(64, 48, 2)));
    EXPECT_EQ(controller.divider(), 150) << "the middle of a 300 pixel wide view";
    output.pointer_at = wxPoint(40, 30);
    controller.toggle_mode(compare_mode::split);
    EXPECT_EQ(controller.divider(), 40);
    controller.pointer_moved(wxPoint(90, 10));
    EXPECT_EQ(controller.divider(), 90);
    controller.pointer_moved(wxPoint(500, 10));
    EXPECT_EQ(controller.divider(), 300) << "within the view";
    output.area = wxSize(200, 200);
    EXPECT_EQ(controller.divider(), 100) << "past a narrower view: its middle";
}

struct zoom_case {
    const char* name;
    wxSize area;
    const char* keys;   // +, -, 0 and 1 as the view's keys
    int magnification;  // 0: Fit shrinks
    bool fitting;
    wxRect placed;
};

// The zoom keys' steps about the middle of the part shown: 1:1, 2x ... 16x
// and Fit below 1:1; from Fit, the first step above its scale.
TEST_F(ViewController, ZoomsInStepsAboutTheMiddleOfThePartShown) {
    const fs::path clip = make_clip(200, 100, 1);
    const std::vector<zoom_case> cases = {
        {"as loaded", {300, 200}, "", 1, false, {0, 0, 200, 100}},
        {"2x about the middle", {300, 200}, "+", 2, false, {-100, 0, 400, 200}},
        {"4x", {300, 200}, "++", 4, false, {-350, -100, 800, 400}},
        {"16x at most", {300, 200}, "++++++", 16, false, {-1850, -700, 3200, 1600}},
        {"back to 8x", {300, 200}, "+++++-", 8, false, {-850, -300, 1600, 800}},
        {"below 1:1 is Fit", {300, 200}, "-", 1, true, {50, 50, 200, 100}},
        {"from Fit of a small picture, 2x", {300, 200}, "0+", 2, false, {-50, 0, 400, 200}},
        {"Fit shrinks a large one", {100, 100}, "0", 0, true, {0, 25, 100, 50}},
        {"from a shrinking Fit, 1:1", {100, 100}, "0+", 1, false, {-50, 0, 200, 100}},
        {"1 goes back to the top-left", {100, 100}, "++1", 1, false, {0, 0, 200, 100}},
    };
    for (const zoom_case& row : cases) {
        SCOPED_TRACE(row.name);
        output.area = row.area;
        ASSERT_NO_FATAL_FAILURE(load(clip));
        for (const char* key = row.keys; *key; ++key) {
            switch (*key) {
                case '+': controller.zoom_by_step(true); break;
                case '-': controller.zoom_by_step(false); break;
                case '0': controller.fit(); break;
                case '1': controller.actual_size(); break;
            }
        }
        const view_placement placed = controller.place(200, 100);
        EXPECT_EQ(placed.magnification, row.magnification);
        EXPECT_EQ(controller.fitting(), row.fitting);
        EXPECT_EQ(placed.picture, row.placed);
    }
}

// What the controller hands the painter, and when it asks it to draw: the
// keys' changes at once, the setters only when the caller asks; a
// rendering not yet made leaves the frame handed before.
TEST_F(ViewController, HandsTheFrameWantedOnceItsRenderingsAreMade) {
    EXPECT_EQ(controller.frame(), nullptr) << "the prompt, before any picture";
    ASSERT_NO_FATAL_FAILURE(load(make_clip(64, 48, 3)));
    EXPECT_EQ(output.picture_size, wxSize(64, 48));
    ASSERT_NE(controller.frame(), nullptr);
    EXPECT_EQ(controller.frame()->caption, "unfiltered");
    EXPECT_EQ(controller.frame()->first, controller.picture_shown());

    const int redraws = output.redraws;
    controller.set_show_filtered(true);
    controller.set_levels(2);
    EXPECT_EQ(output.redraws, redraws) << "the setters leave the drawing to their caller";
    EXPECT_EQ(controller.frame()->caption, "unfiltered") << "until the rendering is made";
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    EXPECT_EQ(controller.frame()->caption, "filtered");
    EXPECT_GT(output.redraws, redraws) << "a rendering done is drawn";

    const int before_key = output.redraws;
    controller.toggle_mode(compare_mode::difference);
    EXPECT_GT(output.redraws, before_key);
    EXPECT_EQ(controller.frame()->caption, "difference x4");
    EXPECT_EQ(controller.frame()->second->index, 0);
    controller.change_difference_gain(true);
    EXPECT_EQ(controller.frame()->caption, "difference x8");

    const int shown_at_once = output.draws_now;
    controller.advance_frame();
    ASSERT_TRUE(take_news_until([&] { return settled() && controller.shown_index() == 1; }));
    EXPECT_GT(output.draws_now, shown_at_once) << "a new picture is drawn at once";
    EXPECT_EQ(controller.frame()->first, controller.picture_shown());
    EXPECT_EQ(controller.frame()->second->index, 1);
}

// Steps forward and back, and a load that fails: said through the output,
// and the picture shown before stays.
TEST_F(ViewController, StepsAndSaysAFailedLoad) {
    ASSERT_NO_FATAL_FAILURE(load(make_clip(32, 24, 5)));
    const auto shown_after = [&](const std::function<void()>& step, std::int64_t index) {
        step();
        return take_news_until([&] { return settled() && controller.shown_index() == index; });
    };
    EXPECT_TRUE(shown_after([&] { controller.advance_frame(); }, 1));
    EXPECT_TRUE(shown_after([&] { controller.go_to(4); }, 4));
    EXPECT_TRUE(shown_after([&] { controller.step_back(); }, 3));
    EXPECT_TRUE(shown_after([&] { controller.go_to_first(); }, 0));
    EXPECT_EQ(controller.frame_buffer(), make_picture(picture_kind::gradient, 32, 24, 0));

    const fs::path missing = dir / "missing.mkv";
    controller.load_video(missing);
    ASSERT_TRUE(take_news_until([&] { return !output.failed_names.empty(); }));
    EXPECT_EQ(output.failed_names, std::vector<std::string>{missing.generic_string()});
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    EXPECT_EQ(controller.shown_index(), 0);
    EXPECT_TRUE(shown_after([&] { controller.advance_frame(); }, 1)) << "it plays on";
}

// With a time radius every way to a picture shows the same rendering, byte
// for byte, as playing to it: a step back among the pictures kept, a step
// back or a go-to that seeks (one picture kept), and a setting changed and
// changed back on a picture whose neighbours the pipeline no longer holds.
TEST_F(ViewController, WithARadiusEveryWayToAPictureShowsWhatPlayingShows) {
    const fs::path clip = dir / "window.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::noisy_patches, 40, 24, 12,
                                        {"-c:v", "libx264", "-bf", "3", "-g", "4"}));
    ASSERT_NO_FATAL_FAILURE(load(clip));
    controller.set_levels(2);
    controller.set_threshold(20.0f);
    controller.set_radius(2);
    controller.set_show_filtered(true);
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    const auto rendering = [&] { return controller.frame()->first->rgb; };
    const auto reach = [&](const std::function<void()>& step, std::int64_t index) {
        step();
        return take_news_until([&] { return settled() && controller.shown_index() == index; });
    };
    std::vector<std::vector<std::uint8_t>> played{rendering()};
    for (std::int64_t i = 1; i <= 8; ++i) {
        ASSERT_TRUE(reach([&] { controller.advance_frame(); }, i));
        played.push_back(rendering());
    }
    struct way_case {
        const char* name;
        std::function<void()> step;
        std::int64_t index;
    };
    const std::vector<way_case> cases = {
        {"a step back among those kept", [&] { controller.step_back(); }, 7},
        {"another", [&] { controller.step_back(); }, 6},
        {"a go-to among those kept", [&] { controller.go_to(3); }, 3},
        {"a setting changed and back there, its neighbours gone from the pipeline",
         [&] {
             controller.set_threshold(30.0f);
             ASSERT_TRUE(take_news_until([&] { return settled(); }));
             controller.set_threshold(20.0f);
         },
         3},
        {"one picture kept, a go-to that seeks",
         [&] {
             controller.limit_recent_pictures(1, std::size_t{1} << 30);
             controller.go_to(6);
         },
         6},
        {"a step back that seeks", [&] { controller.step_back(); }, 5},
        {"a go-to back to the first", [&] { controller.go_to(0); }, 0},
        {"a step on from there", [&] { controller.advance_frame(); }, 1},
    };
    for (const way_case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(reach(row.step, row.index));
        ASSERT_NE(controller.frame()->first, controller.picture_shown()) << "filtered";
        EXPECT_EQ(rendering(), played[std::size_t(row.index)]) << "picture " << row.index;
    }
    EXPECT_EQ(controller.status(false)[view_controller::status_setting],
              "levels 2, threshold 20, rgb, radius 2");
}

// At the end of the file with a radius the last picture's rendering is made
// once: steps past the end neither seek nor filter again.
TEST_F(ViewController, WithARadiusTheLastPictureIsFilteredOnce) {
    ASSERT_NO_FATAL_FAILURE(load(make_clip(32, 24, 5)));
    for (int step = 0; step < 6; ++step) {
        controller.advance_frame();
        ASSERT_TRUE(take_news_until([&] { return settled(); })) << "step " << step;
    }
    controller.set_show_filtered(true);
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    controller.set_radius(1);
    controller.set_radius(2);
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    EXPECT_EQ(controller.shown_index(), 4);
    const std::uint64_t made = controller.renderings_made();
    for (int step = 0; step < 3; ++step) {
        controller.advance_frame();
        controller.play_tick();
        ASSERT_TRUE(take_news_until([&] { return settled(); }));
    }
    EXPECT_EQ(controller.renderings_started(), made) << "nothing filtered again";
    EXPECT_FALSE(controller.seeking());
}

struct status_case {
    const char* name;
    std::function<void(view_controller&, recording_output&)> change;  // from the row before
    std::vector<std::string> fields;  // but the filter's, which names the device
    bool filtered;                    // the filter field tells a time and a device
};

// The status bar's fields for known states, each row going on from the one
// before: the file, the picture of the count at its time, the rendering on
// screen, the setting, the filter's time, the rate, pending, the pixel.
TEST_F(ViewController, TheStatusSaysTheStateAsItStands) {
    constexpr int width = 32, height = 24;
    const fs::path clip = make_clip(width, height, 5);
    ASSERT_NO_FATAL_FAILURE(load(clip));
    // The count comes from the decoder worker a little after the open.
    ASSERT_TRUE(take_news_until([&] {
        return controller.status(false)[view_controller::status_picture].find(" of ") !=
               std::string::npos;
    }));
    const std::string name = clip.filename().string();
    const std::vector<std::uint8_t> second = make_picture(picture_kind::gradient, width, height, 1);
    const auto rgb_at = [&](const std::vector<std::uint8_t>& rgb, int x, int y) {
        const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
    };
    const auto filtered_at = [&](int x, int y) {
        return rgb_at(controller.frame()->second->rgb, x, y);
    };
    const std::vector<status_case> cases = {
        {"as loaded",
         [](view_controller&, recording_output&) {},
         {name, "picture 0 of 5 at 0:00.000", "unfiltered", "levels 1, threshold 10, rgb, radius 0",
          "", "stopped", "", ""},
         false},
        {"filtered, the next picture",
         [](view_controller& c, recording_output&) {
             c.toggle_rendering();
             c.advance_frame();
         },
         {name, "picture 1 of 5 at 0:00.040", "filtered", "levels 1, threshold 10, rgb, radius 0",
          "", "stopped", "", ""},
         true},
        {"difference at 2 levels in opponent colours",
         [](view_controller& c, recording_output&) {
             c.set_levels(2);
             c.toggle_colour();
             c.toggle_mode(compare_mode::difference);
         },
         {name, "picture 1 of 5 at 0:00.040", "difference x4",
          "levels 2, threshold 10, opponent, radius 0", "", "stopped", "", ""},
         true},
        {"split against B",
         [](view_controller& c, recording_output&) {
             c.toggle_setting_b();
             c.set_threshold(30.0f);
             c.toggle_mode(compare_mode::split);
         },
         {name, "picture 1 of 5 at 0:00.040", "split (A/B)",
          "levels 2, threshold 30, opponent, radius 0", "", "stopped", "", ""},
         true},
        {"the whole view unfiltered, the pointer over pixel 5, 3",
         [](view_controller& c, recording_output& o) {
             c.toggle_setting_b();
             c.toggle_mode(compare_mode::split);
             c.toggle_rendering();
             o.pointer_at = wxPoint(5, 3);
         },
         {name, "picture 1 of 5 at 0:00.040", "unfiltered",
          "levels 2, threshold 30, opponent, radius 0", "", "stopped", "",
          "x 5, y 3: " + rgb_at(second, 5, 3)},
         false},
        {"the pointer at 2x over pixel 7, 4, split",
         [](view_controller& c, recording_output& o) {
             c.zoom_to(2);
             c.toggle_mode(compare_mode::split);
             o.pointer_at = wxPoint(15, 9);
         },
         {name, "picture 1 of 5 at 0:00.040", "split", "levels 2, threshold 30, opponent, radius 0",
          "", "stopped", "", ""},
         true},
        {"the pointer off the picture",
         [](view_controller&, recording_output& o) { o.pointer_at = wxPoint(200, 150); },
         {name, "picture 1 of 5 at 0:00.040", "split", "levels 2, threshold 30, opponent, radius 0",
          "", "stopped", "", ""},
         true},
    };
    for (const status_case& row : cases) {
        SCOPED_TRACE(row.name);
        row.change(controller, output);
        ASSERT_TRUE(take_news_until([&] { return settled(); }));
        std::vector<std::string> fields = controller.status(false);
        ASSERT_EQ(fields.size(), static_cast<std::size_t>(view_controller::status_field_count));
        const std::string filter = fields[view_controller::status_filter];
        if (row.filtered) {
            EXPECT_NE(filter.find(" ms a picture on "), std::string::npos) << filter;
        } else {
            EXPECT_EQ(filter, "not filtered");
        }
        std::vector<std::string> expected = row.fields;
        // The measures' field, last, is empty with nothing to measure against.
        expected.resize(view_controller::status_field_count);
        expected[view_controller::status_filter] = filter;
        if (row.name == std::string("the pointer at 2x over pixel 7, 4, split"))
            expected[view_controller::status_pixel] =
                "x 7, y 4: " + rgb_at(second, 7, 4) + " | " + filtered_at(7, 4);
        EXPECT_EQ(fields, expected);
    }
    EXPECT_EQ(controller.status(true)[view_controller::status_rate], "playing")
        << "no rate said yet";
}

// "pending" while the rendering for the setting is being made, the
// rendering shown before staying on screen meanwhile.
TEST_F(ViewController, TheStatusSaysPendingUntilTheRenderingIsMade) {
    ASSERT_NO_FATAL_FAILURE(load(make_clip(32, 24, 2)));
    controller.slow_filter_for_tests(std::chrono::milliseconds(400));
    controller.toggle_rendering();
    std::vector<std::string> fields = controller.status(false);
    EXPECT_EQ(fields[view_controller::status_pending], "pending");
    EXPECT_EQ(fields[view_controller::status_rendering], "unfiltered");
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    fields = controller.status(false);
    EXPECT_EQ(fields[view_controller::status_pending], "");
    EXPECT_EQ(fields[view_controller::status_rendering], "filtered");
}

// While a slider moves, the settings in between are dropped rather than
// queued, and each rendering that finishes is shown (with its own
// setting) until the latest one is made.
TEST_F(ViewController, ASliderDragShowsEachRenderingThatFinishesAndTheLatestWins) {
    ASSERT_NO_FATAL_FAILURE(load(make_clip(64, 48, 1)));
    controller.toggle_rendering();
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    const std::uint64_t made_before = controller.renderings_made();
    controller.slow_filter_for_tests(std::chrono::milliseconds(300));
    std::vector<float> handed;  // the threshold of each filtered frame handed, in order
    const auto note = [&] {
        const float threshold = controller.frame()->first->thresholds[0];
        if (handed.empty() || handed.back() != threshold) handed.push_back(threshold);
    };
    // The drag goes on while the first setting's rendering is being made.
    const std::uint64_t started = controller.renderings_started();
    controller.set_threshold(11.0f);
    note();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (controller.renderings_started() == started &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GT(controller.renderings_started(), started);
    for (int threshold = 12; threshold <= 20; ++threshold) {
        controller.set_threshold(static_cast<float>(threshold));
        note();
    }
    ASSERT_TRUE(take_news_until([&] {
        note();
        return settled();
    }));
    note();
    ASSERT_GE(handed.size(), 3u);
    EXPECT_EQ(handed.front(), 10.0f) << "the rendering before stays until one finishes";
    EXPECT_EQ(handed[1], 11.0f) << "the rendering under way when the drag went on is shown";
    EXPECT_EQ(handed.back(), 20.0f) << "the latest setting wins";
    EXPECT_EQ(controller.renderings_made() - made_before, 2u)
        << "the settings in between are dropped, not queued";
    EXPECT_EQ(controller.frame()->first->thresholds[0], 20.0f);
}

// Go-to by time counts by the pictures' timestamps where they are known:
// here five pictures 40 ms apart, then five 120 ms apart.
TEST_F(ViewController, ATimeIsFoundByThePicturesTimestamps) {
    const fs::path clip = dir / "variable.mkv";
    encode_clip(clip, picture_kind::gradient, 32, 24, 10,
                {"-vf", "setpts='if(lt(N,5),N,5+(N-5)*3)/(25*TB)'", "-fps_mode", "passthrough",
                 "-c:v", "ffv1", "-pix_fmt", "bgr0"});
    ASSERT_NO_FATAL_FAILURE(load(clip));
    ASSERT_TRUE(take_news_until([&] {
        return controller.status(false)[view_controller::status_picture].find(" of 10") !=
               std::string::npos;
    }));
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {0.0, 0}, {0.16, 4}, {0.17, 5}, {0.2, 5}, {0.3, 6}, {0.32, 6}, {0.68, 9}, {0.7, 10},
    };
    for (const auto& [seconds, index] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(controller.index_at_time(seconds), std::optional<std::int64_t>(index));
    }
}

// Two settings compared: B kept from the setting, A moved on; split and
// difference set A's rendering beside B's, labelled with both; x swaps them.
TEST_F(ViewController, SplitAndDifferenceCompareSettingsAAndB) {
    constexpr int width = 48, height = 32;
    const fs::path clip = dir / "noisy.mkv";
    encode_clip(clip, picture_kind::noisy_patches, width, height, 1,
                {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
    ASSERT_NO_FATAL_FAILURE(load(clip));
    const std::vector<std::uint8_t> decoded =
        make_picture(picture_kind::noisy_patches, width, height, 0);
    std::vector<std::uint8_t> at_20(decoded.size());
    filter_rgb_frame(at_20.data(), decoded.data(), width, height, 3, 20.0f);
    ASSERT_NE(at_20, decoded);

    controller.set_levels(3);
    controller.set_threshold(20.0f);
    controller.toggle_setting_b();
    controller.toggle_mode(compare_mode::difference);
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    EXPECT_EQ(controller.frame()->caption,
              "difference x4 | A: levels 3, threshold 20 | B: levels 3, threshold 20");
    EXPECT_EQ(difference_picture(*controller.frame()->first, *controller.frame()->second, 4).rgb,
              std::vector<std::uint8_t>(decoded.size(), 128))
        << "mid-grey where A and B are equal";

    controller.set_threshold(0.0f);
    controller.toggle_mode(compare_mode::split);
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    const view_frame* frame = controller.frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mode, compare_mode::split);
    EXPECT_EQ(frame->first_label, "A: levels 3, threshold 0");
    EXPECT_EQ(frame->second_label, "B: levels 3, threshold 20");
    EXPECT_EQ(frame->first->rgb, decoded) << "threshold 0 leaves the picture as decoded";
    EXPECT_EQ(frame->second->rgb, at_20);

    controller.swap_settings();
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    EXPECT_EQ(controller.threshold(), 20.0f);
    EXPECT_EQ(controller.setting_b()->threshold, 0.0f);
    EXPECT_EQ(controller.frame()->first->rgb, at_20);
    EXPECT_EQ(controller.frame()->second->rgb, decoded);
    EXPECT_EQ(controller.frame()->first_label, "A: levels 3, threshold 20");

    controller.toggle_setting_b();
    ASSERT_TRUE(take_news_until([&] { return settled(); }));
    EXPECT_FALSE(controller.setting_b());
    EXPECT_EQ(controller.frame()->first->rgb, decoded) << "unfiltered against filtered again";
    EXPECT_EQ(controller.frame()->second->rgb, at_20);
    EXPECT_EQ(controller.frame()->first_label, "unfiltered");
}

// A clip of `kind` pictures in the test's folder, lossless.
fs::path clip_of(const fs::path& dir, const std::string& name, picture_kind kind, int width,
                 int height, int frames) {
    const fs::path clip = dir / name;
    encode_clip(clip, kind, width, height, frames, {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
    return clip;
}

// The figures as the status bar gives them.
std::string figures_text(const picture_quality& q) {
    return (std::isinf(q.psnr) ? std::string("inf") : format_fixed(q.psnr, 2)) + " dB " +
           format_fixed(q.ssim, 4);
}

struct noise_case {
    const char* name;
    double sigma;
    std::uint64_t seed;
    bool same_as_first;  // the bytes of the first row's picture
};

// The noise added to a clean clip is the same for the same seed, and
// another for another seed: each picture is the clean one with
// add_gaussian_noise of its index, whatever the order it is reached in.
TEST_F(ViewController, AddedNoiseIsRepeatableAndSeeded) {
    constexpr int width = 32, height = 24;
    const fs::path clip = make_clip(width, height, 3);
    const std::vector<noise_case> cases = {
        {"sigma 10, seed 1", 10.0, 1, true},
        {"the same again", 10.0, 1, true},
        {"another seed", 10.0, 2, false},
        {"another sigma", 20.0, 1, false},
    };
    std::vector<std::uint8_t> first;
    for (const noise_case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(controller.set_noise(gaussian_noise{row.sigma, row.seed}));
        ASSERT_NO_FATAL_FAILURE(load(clip));
        // Picture 2 reached by a step back from the end, so in another order.
        controller.go_to(2);
        ASSERT_TRUE(take_news_until([&] { return controller.shown_index() == 2 && settled(); }));
        controller.step_back();
        ASSERT_TRUE(take_news_until([&] { return controller.shown_index() == 1 && settled(); }));
        std::vector<std::uint8_t> expected = make_picture(picture_kind::gradient, width, height, 1);
        ASSERT_TRUE(add_gaussian_noise(expected.data(), width, height, row.sigma, row.seed, 1));
        EXPECT_EQ(controller.frame_buffer(), expected);
        EXPECT_NE(controller.frame_buffer(),
                  make_picture(picture_kind::gradient, width, height, 1));
        if (first.empty()) first = controller.frame_buffer();
        EXPECT_EQ(controller.frame_buffer() == first, row.same_as_first);
    }
    EXPECT_FALSE(controller.set_noise(gaussian_noise{256.0, 1})) << "beyond the largest sigma";
}

struct reference_case {
    const char* name;
    double sigma;  // noise added to the clip, 0 for none
    std::function<void(view_controller&)> change;
    // The labels the status bar gives the two figures.
    const char* first;
    const char* second;
};

// Against a reference the status bar gives PSNR and SSIM of the two
// renderings compared, those measure_picture gives the same pictures: the
// unfiltered and the filtered, or A and B; the plot's history keeps them.
TEST_F(ViewController, TheStatusGivesTheFiguresAgainstTheReference) {
    constexpr int width = 32, height = 24;
    const fs::path clip = clip_of(dir.path(), "clean.mkv", picture_kind::patches, width, height, 3);
    controller.set_reference({});  // the clip itself, before its noise
    const std::vector<reference_case> cases = {
        {"the clip against itself, at threshold 0", 0.0,
         [](view_controller& c) { c.set_threshold(0.0f); }, "unfiltered", "filtered"},
        {"noise of sigma 12", 12.0, [](view_controller& c) { c.set_threshold(12.0f); },
         "unfiltered", "filtered"},
        {"settings A and B", 12.0,
         [](view_controller& c) {
             c.set_threshold(0.0f);
             c.toggle_setting_b();
             c.set_threshold(12.0f);
         },
         "A", "B"},
    };
    const std::vector<std::uint8_t> clean = make_picture(picture_kind::patches, width, height, 0);
    for (const reference_case& row : cases) {
        SCOPED_TRACE(row.name);
        if (controller.setting_b()) controller.toggle_setting_b();
        ASSERT_TRUE(controller.set_noise(row.sigma > 0 ? std::optional(gaussian_noise{row.sigma, 4})
                                                       : std::nullopt));
        row.change(controller);
        ASSERT_NO_FATAL_FAILURE(load(clip));
        const auto measured = [&] {
            const std::string text = controller.status(false)[view_controller::status_measures];
            return controller.measures_done() && text.find("measuring") == std::string::npos &&
                   !text.empty();
        };
        ASSERT_TRUE(take_news_until([&] { return settled() && measured(); }))
            << controller.status(false)[view_controller::status_measures];
        ASSERT_TRUE(controller.reference_shown());
        EXPECT_EQ(controller.reference_shown()->rgb, clean);
        // The two renderings, made as the view makes them.
        std::vector<std::uint8_t> noisy = clean;
        if (row.sigma > 0) add_gaussian_noise(noisy.data(), width, height, row.sigma, 4, 0);
        EXPECT_EQ(controller.frame_buffer(), noisy);
        const auto filtered = [&](float threshold) {
            std::vector<std::uint8_t> made(noisy.size());
            filter_rgb_frame(made.data(), noisy.data(), width, height, 1, threshold);
            return made;
        };
        // Unfiltered and filtered with the setting; or A, the setting (12),
        // and B, the one kept (0).
        const bool ab = controller.setting_b().has_value();
        const std::vector<std::uint8_t> first = ab ? filtered(controller.threshold()) : noisy;
        const std::vector<std::uint8_t> second =
            ab ? filtered(controller.setting_b()->threshold) : filtered(controller.threshold());
        const picture_quality a = measure_picture(first.data(), clean.data(), width, height);
        const picture_quality b = measure_picture(second.data(), clean.data(), width, height);
        EXPECT_EQ(controller.status(false)[view_controller::status_measures],
                  std::string(row.first) + " " + figures_text(a) + " | " + row.second + " " +
                      figures_text(b));
        const quality_history& history = controller.quality();
        ASSERT_EQ(history.pictures.count(0), 1u);
        ASSERT_TRUE(history.pictures.at(0)[0] && history.pictures.at(0)[1]);
        EXPECT_EQ(history.pictures.at(0)[0]->psnr, a.psnr);
        EXPECT_EQ(history.pictures.at(0)[1]->ssim, b.ssim);
        EXPECT_EQ(history.shown, 0);
        if (row.sigma == 0) {
            EXPECT_EQ(figures_text(a), "inf dB 1.0000");
        }
    }
}

// Regression: a load that failed opened the reference anew for its missing
// file, and the video shown, playing on, had no reference any more.
TEST_F(ViewController, TheReferenceOutlivesAFailedLoad) {
    constexpr int width = 32, height = 24;
    const fs::path clip = clip_of(dir.path(), "clean.mkv", picture_kind::patches, width, height, 3);
    ASSERT_TRUE(controller.set_noise(gaussian_noise{8.0, 2}));
    controller.set_reference({});
    ASSERT_NO_FATAL_FAILURE(load(clip));
    controller.load_video(dir / "missing.mkv");
    ASSERT_TRUE(take_news_until([&] { return !output.failed_names.empty() && settled(); }));
    controller.advance_frame();
    ASSERT_TRUE(take_news_until([&] {
        return controller.shown_index() == 1 && settled() && controller.reference_shown() &&
               controller.measures_done() &&
               controller.status(false)[view_controller::status_measures].find("measuring") ==
                   std::string::npos;
    })) << controller.status(false)[view_controller::status_measures];
    EXPECT_EQ(controller.reference_shown()->rgb,
              make_picture(picture_kind::patches, width, height, 1));
    EXPECT_EQ(controller.status(false)[view_controller::status_measures].rfind("unfiltered ", 0),
              0u)
        << controller.status(false)[view_controller::status_measures];
}

// A reference and a file compared together: the status bar gives the
// figures of A (the clip as decoded) and of B (the other file's picture).
TEST_F(ViewController, AFileComparedIsMeasuredAgainstTheReferenceToo) {
    constexpr int width = 32, height = 24;
    const fs::path clean =
        clip_of(dir.path(), "clean.mkv", picture_kind::patches, width, height, 3);
    const fs::path other =
        clip_of(dir.path(), "other.mkv", picture_kind::noisy_patches, width, height, 3);
    ASSERT_TRUE(controller.set_noise(gaussian_noise{10.0, 9}));
    controller.set_reference(clean);
    controller.set_compare(other);
    ASSERT_NO_FATAL_FAILURE(load(clean));
    controller.go_to(2);
    const auto measured = [&] {
        const std::string text = controller.status(false)[view_controller::status_measures];
        return controller.measures_done() && text.find("measuring") == std::string::npos &&
               text.rfind("A ", 0) == 0;
    };
    ASSERT_TRUE(take_news_until([&] {
        return controller.shown_index() == 2 && settled() && measured();
    })) << controller.status(false)[view_controller::status_measures];
    const std::vector<std::uint8_t> reference =
        make_picture(picture_kind::patches, width, height, 2);
    std::vector<std::uint8_t> a = reference;
    add_gaussian_noise(a.data(), width, height, 10.0, 9, 2);
    const std::vector<std::uint8_t> b = make_picture(picture_kind::noisy_patches, width, height, 2);
    EXPECT_EQ(controller.status(false)[view_controller::status_measures],
              "A " + figures_text(measure_picture(a.data(), reference.data(), width, height)) +
                  " | B " +
                  figures_text(measure_picture(b.data(), reference.data(), width, height)));
    EXPECT_EQ(controller.quality().labels[1], "B: other.mkv");
}

struct compare_case {
    const char* name;
    picture_kind other_kind;
    int other_width, other_height, other_frames;
    std::int64_t go_to;  // the picture of the clip compared
    compare_mode mode;
    bool other_shown;     // B is the other file's picture; else A alone, captioned
    std::string differs;  // what the status bar says of the other file
};

// `--compare OTHER`: the split and difference views compare the clip's
// picture (A) with OTHER's of the same time (B), each labelled with its
// file's name, over the common top-left part when the sizes differ; past
// OTHER's end A is shown alone. The status bar says what OTHER differs in.
TEST_F(ViewController, AnotherFileIsComparedAsB) {
    constexpr int width = 32, height = 24;
    const fs::path clip = clip_of(dir.path(), "a.mkv", picture_kind::gradient, width, height, 5);
    const std::vector<compare_case> cases = {
        {"the same size and length, split", picture_kind::patches, 32, 24, 5, 3,
         compare_mode::split, true, ""},
        {"difference", picture_kind::patches, 32, 24, 5, 1, compare_mode::difference, true, ""},
        {"larger", picture_kind::patches, 40, 30, 5, 2, compare_mode::split, true,
         "b.mkv: 40x30 against 32x24; compared over the common part"},
        {"smaller", picture_kind::patches, 24, 16, 5, 0, compare_mode::split, true,
         "b.mkv: 24x16 against 32x24; compared over the common part"},
        {"shorter, within it", picture_kind::patches, 32, 24, 3, 2, compare_mode::split, true,
         "b.mkv: 3 pictures against 5; compared over the common part"},
        {"shorter, past its end", picture_kind::patches, 32, 24, 3, 4, compare_mode::split, false,
         "b.mkv: 3 pictures against 5; compared over the common part"},
    };
    int made = 0;
    for (const compare_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path other_dir = dir / std::to_string(made++);
        boost::filesystem::create_directories(other_dir);
        const fs::path other = clip_of(other_dir, "b.mkv", row.other_kind, row.other_width,
                                       row.other_height, row.other_frames);
        controller.set_compare(other);
        ASSERT_NO_FATAL_FAILURE(load(clip));
        if (controller.mode() != row.mode) controller.toggle_mode(row.mode);
        controller.go_to(row.go_to);
        ASSERT_TRUE(take_news_until([&] {
            return controller.shown_index() == row.go_to && settled() &&
                   controller.status(false)[view_controller::status_measures] == row.differs;
        })) << controller.status(false)[view_controller::status_measures];
        const view_frame& frame = *controller.frame();
        const std::vector<std::uint8_t> a =
            make_picture(picture_kind::gradient, width, height, static_cast<int>(row.go_to));
        if (!row.other_shown) {
            EXPECT_EQ(frame.mode, compare_mode::whole);
            EXPECT_EQ(frame.caption, "A only: b.mkv has no picture here");
            EXPECT_EQ(frame.first->rgb, a);
            continue;
        }
        EXPECT_EQ(frame.mode, row.mode);
        const int common_width = std::min(width, row.other_width);
        const int common_height = std::min(height, row.other_height);
        picture whole_a;
        whole_a.width = width;
        whole_a.height = height;
        whole_a.rgb = a;
        picture whole_b;
        whole_b.width = row.other_width;
        whole_b.height = row.other_height;
        whole_b.rgb = make_picture(row.other_kind, row.other_width, row.other_height,
                                   static_cast<int>(row.go_to));
        EXPECT_EQ(frame.first->rgb, top_left_part(whole_a, common_width, common_height).rgb)
            << "A, over the common part";
        EXPECT_EQ(frame.second->rgb, top_left_part(whole_b, common_width, common_height).rgb)
            << "B, the other file's picture of the same time";
        const std::string labels = frame.first_label + " / " + frame.second_label;
        if (row.mode == compare_mode::split) {
            EXPECT_EQ(labels, "A: a.mkv unfiltered / B: b.mkv");
        } else {
            EXPECT_EQ(frame.caption, "difference x4 | A: a.mkv unfiltered | B: b.mkv");
        }
        // Regression: the filter's field gave B's decoding time as a filtering's.
        EXPECT_EQ(controller.status(false)[view_controller::status_filter], "not filtered");
        controller.toggle_setting_b();
        EXPECT_FALSE(controller.setting_b()) << "the other file is B";
    }
}

struct companion_case {
    const char* name;
    std::int64_t index;
    std::vector<std::int64_t> own;
    video_decoder::rational own_base;
    std::vector<std::int64_t> other;
    video_decoder::rational other_base;
    std::int64_t other_count;
    std::int64_t expected;
};

// The other file's picture of a picture's time: by the two files'
// timestamps, each from its first picture, in their own time bases.
TEST(CompanionIndex, FindsThePictureOfTheSameTime) {
    const video_decoder::rational ms{1, 1000};
    const video_decoder::rational at_25{1, 25};
    const std::vector<companion_case> cases = {
        {"no timestamps: the same index", 3, {}, ms, {}, ms, -1, 3},
        {"no timestamps, past the other's count", 5, {}, ms, {}, ms, 5, -1},
        {"the same times", 2, {0, 40, 80, 120}, ms, {0, 40, 80, 120}, ms, 4, 2},
        {"another time base", 2, {0, 40, 80}, ms, {0, 1, 2}, at_25, 3, 2},
        {"another start", 1, {1000, 1040}, ms, {7, 8}, at_25, 2, 1},
        {"half the rate: the nearest", 3, {0, 20, 40, 60, 80}, ms, {0, 40, 80}, ms, 3, 1},
        {"past the other's last picture", 4, {0, 40, 80, 120, 160}, ms, {0, 40, 80}, ms, 3, -1},
        {"within the last picture's duration", 3, {0, 30, 60, 90}, ms, {0, 40, 80}, ms, 3, 2},
    };
    for (const companion_case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(companion_index(row.index, row.own, row.own_base, row.other, row.other_base,
                                  row.other_count),
                  row.expected);
    }
}

// The measures are those of measure_picture, over the common top-left part
// when the sizes differ, made on the worker and handed over whole.
TEST(QualityWorker, MeasuresOnItsThreadWhatMeasurePictureGives) {
    std::mutex lock;
    std::condition_variable woken;
    int notified = 0;
    quality_worker worker([&] {
        const std::lock_guard<std::mutex> held(lock);
        ++notified;
        woken.notify_all();
    });
    const auto make = [](picture_kind kind, int width, int height, int index) {
        auto made = std::make_shared<picture>();
        made->width = width;
        made->height = height;
        made->rgb = make_picture(kind, width, height, index);
        return picture_ptr(made);
    };
    const picture_ptr reference = make(picture_kind::patches, 32, 24, 0);
    const picture_ptr noisy = make(picture_kind::noisy_patches, 32, 24, 0);
    const picture_ptr larger = make(picture_kind::noisy_patches, 40, 30, 0);
    worker.measure(noisy, reference);
    worker.measure(larger, reference);
    worker.measure(reference, reference);
    std::vector<quality_worker::result> results;
    {
        std::unique_lock<std::mutex> held(lock);
        ASSERT_TRUE(woken.wait_for(held, std::chrono::seconds(30), [&] { return notified == 3; }));
    }
    results = worker.take_results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(worker.idle());
    const picture_quality expected =
        measure_picture(noisy->rgb.data(), reference->rgb.data(), 32, 24);
    EXPECT_EQ(results[0].measured, noisy);
    EXPECT_EQ(results[0].quality.psnr, expected.psnr);
    EXPECT_EQ(results[0].quality.ssim, expected.ssim);
    const picture cut = top_left_part(*larger, 32, 24);
    const picture_quality common = measure_picture(cut.rgb.data(), reference->rgb.data(), 32, 24);
    EXPECT_EQ(results[1].quality.psnr, common.psnr);
    EXPECT_EQ(results[1].quality.ssim, common.ssim);
    EXPECT_TRUE(std::isinf(results[2].quality.psnr));
    EXPECT_TRUE(worker.take_results().empty()) << "each result is taken once";
}

}  // namespace
