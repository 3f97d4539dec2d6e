// SPDX-License-Identifier: MIT
// The main window's commands, its playback timer and the key filter, in
// process on a real display: what each does to the timer, the view's
// fields, the labels and the repaints.

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "app.h"
#include "gui_support.h"
#include "main_frame.h"
#include "playback_timer.h"
#include "support.h"
#include "video_frame_ctrl.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

constexpr long frame_style = wxDEFAULT_FRAME_STYLE | wxFULL_REPAINT_ON_RESIZE;
constexpr int clip_frames = 6;

class Commands : public ::testing::Test {
public:
    void SetUp() override {
        g_arguments.clear();
        ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, 32, 24, clip_frames,
                                            {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
        frame = new main_frame("Brisel", wxPoint(0, 0), wxSize(800, 600), frame_style);
        frame->Show();
        g_frame_view->Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
            ++paints;
            event.Skip();
        });
        // Shown, painted, and nothing more waiting.
        ASSERT_TRUE(wait_until([this] { return paints > 0 && !wxTheApp->Pending(); }, 10000));
        paints = 0;
    }
    void TearDown() override {
        if (frame) frame->Destroy();
        // The toolkit destroys it in its idle time; the window's globals go with it.
        EXPECT_TRUE(wait_until([] { return g_frame_view == nullptr; }, 10000));
    }

    void command(wxEventType type, int id, int value = 0) {
        wxCommandEvent event(type, id);
        event.SetInt(value);
        event.SetEventObject(frame);
        frame->ProcessWindowEvent(event);
    }
    // A tick as the timer sends it. The rows before it pump events while
    // the timer is stopped, which gives the pictures ahead time to be made.
    void tick() {
        wxTimerEvent event(*g_play_timer);
        frame->ProcessWindowEvent(event);
    }
    // Paints since the last call, a repaint that was asked for and is
    // still to come included: Update makes it now.
    int repaints() {
        g_frame_view->Update();
        const int seen = paints;
        paints = 0;
        return seen;
    }
    // Which picture of the clip the view holds, by its blue (40 + 8 i).
    int picture_index() const {
        return g_frame_view->frame_buffer().empty() ? -1
                                                    : (g_frame_view->frame_buffer()[2] - 40) / 8;
    }

    scratch_dir dir;
    fs::path clip = dir / "clip.mkv";
    main_frame* frame = nullptr;
    int paints = 0;
};

struct command_case {
    const char* name;
    std::function<void(Commands&)> act;
    bool playing;  // the timer afterwards
    int picture;   // the picture index afterwards
    bool filtered;
    int levels;
    float threshold;
    const char* threshold_label;
    const char* levels_label;
    bool repaint;
};

// One row per command, applied in order to the same window with a video
// loaded: each row states everything that follows it.
TEST_F(Commands, EachCommandDoesWhatItSays) {
    g_frame_view->load_video(clip);
    wait_until_settled(g_frame_view);
    ASSERT_EQ(repaints() > 0, true);
    const auto button = [](int id) { return [id](Commands& t) { t.command(wxEVT_BUTTON, id); }; };
    const auto slider = [](int id, int value) {
        return [id, value](Commands& t) {
            (id == ID_LEVELS_SLIDER ? g_levels_slider : g_threshold_slider)->SetValue(value);
            t.command(wxEVT_SLIDER, id, value);
        };
    };
    // Regression: before a slider moved, the view filtered with threshold 100
    // while its slider showed 10, and both labels were empty.
    const std::vector<command_case> cases = {
        {"Next", button(ID_NEXT), false, 1, false, 1, 10.0f, "10", "1", true},
        {"Run", button(ID_RUN), true, 1, false, 1, 10.0f, "10", "1", false},
        {"a tick", [](Commands& t) { t.tick(); }, true, 2, false, 1, 10.0f, "10", "1", true},
        {"Run again", button(ID_RUN), true, 2, false, 1, 10.0f, "10", "1", false},
        {"Stop", button(ID_STOP), false, 2, false, 1, 10.0f, "10", "1", false},
        {"Stop while stopped", button(ID_STOP), false, 2, false, 1, 10.0f, "10", "1", false},
        {"Swap", button(ID_SWAP), false, 2, true, 1, 10.0f, "10", "1", true},
        // The levels slider first: the threshold stays its slider's, 10.
        {"levels slider to 3", slider(ID_LEVELS_SLIDER, 3), false, 2, true, 3, 10.0f, "10", "3",
         true},
        {"threshold slider to 40", slider(ID_THRESHOLD_SLIDER, 40), false, 2, true, 3, 40.0f, "40",
         "3", true},
        {"the same position again", slider(ID_THRESHOLD_SLIDER, 40), false, 2, true, 3, 40.0f, "40",
         "3", true},
        {"Swap back", button(ID_SWAP), false, 2, false, 3, 40.0f, "40", "3", true},
        {"Next to the end and past it",
         [](Commands& t) {
             for (int i = 0; i < clip_frames + 2; ++i) t.command(wxEVT_BUTTON, ID_NEXT);
         },
         false, clip_frames - 1, false, 3, 40.0f, "40", "3", true},
        // Regression: ticks at the end repainted (and refiltered) the same
        // picture a hundred times a second.
        {"a tick at the end leaves the last picture alone", [](Commands& t) { t.tick(); }, false,
         clip_frames - 1, false, 3, 40.0f, "40", "3", false},
    };
    for (const command_case& row : cases) {
        SCOPED_TRACE(row.name);
        row.act(*this);
        wait_until_settled(g_frame_view);
        EXPECT_EQ(g_play_timer->IsRunning(), row.playing);
        if (row.playing) {
            const auto* timer = dynamic_cast<const playback_timer*>(g_play_timer);
            ASSERT_NE(timer, nullptr);
            EXPECT_EQ(timer->period_ms(), 10);
        }
        EXPECT_EQ(picture_index(), row.picture);
        EXPECT_EQ(g_frame_view->controller().show_filtered(), row.filtered);
        EXPECT_EQ(g_frame_view->controller().levels(), row.levels);
        EXPECT_EQ(g_frame_view->controller().threshold(), row.threshold);
        EXPECT_EQ(g_threshold_label->GetLabel(), row.threshold_label);
        EXPECT_EQ(g_levels_label->GetLabel(), row.levels_label);
        g_play_timer->Stop();
        EXPECT_EQ(repaints() > 0, row.repaint);
        if (row.playing) start_playback();
    }
}

TEST_F(Commands, BeforeAnyVideoNextAndTicksDoNothing) {
    command(wxEVT_BUTTON, ID_NEXT);
    tick();
    wxKeyEvent page_down(wxEVT_KEY_DOWN);
    page_down.m_keyCode = WXK_PAGEDOWN;
    EXPECT_EQ(wxTheApp->FilterEvent(page_down), wxEventFilter::Event_Processed);
    EXPECT_EQ(repaints(), 0) << "not even a repaint";
    EXPECT_TRUE(g_frame_view->frame_buffer().empty());

    // Run before a video, then a load: the ticks advance the new video.
    command(wxEVT_BUTTON, ID_RUN);
    EXPECT_TRUE(g_play_timer->IsRunning());
    g_frame_view->load_video(clip);
    ASSERT_TRUE(wait_until([] { return !g_frame_view->loading(); }));
    EXPECT_EQ(picture_index(), 0);
    EXPECT_TRUE(wait_until([this] { return picture_index() > 0; }, 10000))
        << "playback went on with the new video";
    EXPECT_TRUE(g_play_timer->IsRunning());
}

// Regression: GTK repaints below the priority of timers, so ticks that took
// longer than 10 ms starved the repaints and playback showed nothing new.
// Filtered playback of a large clip shows every picture, in order, each
// painted as it comes.
TEST_F(Commands, PlaybackPaintsEveryPictureInOrderEvenWhenPicturesAreSlow) {
    const fs::path large = dir / "large.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(large, picture_kind::gradient, 1920, 1080, 12,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    g_frame_view->controller().set_show_filtered(true);  // slower still
    g_frame_view->controller().set_levels(3);
    g_frame_view->controller().set_threshold(10.0f);
    g_frame_view->load_video(large);
    wait_until_settled(g_frame_view);
    std::vector<int> painted;
    const auto record = [&](wxPaintEvent& event) {
        if (painted.empty() || painted.back() != picture_index())
            painted.push_back(picture_index());
        event.Skip();
    };
    g_frame_view->Bind(wxEVT_PAINT, record);
    start_playback();
    EXPECT_TRUE(wait_until([&] { return picture_index() == 8; }));
    g_play_timer->Stop();
    g_frame_view->Update();  // a paint still to come is recorded too
    g_frame_view->Unbind(wxEVT_PAINT, record);
    std::vector<int> expected;
    for (int i = 1; i <= 8; ++i) expected.push_back(i);
    EXPECT_EQ(painted, expected) << "each picture painted, none skipped or repeated";
}

TEST_F(Commands, TheAboutBoxNamesTheProductAndTheToolkit) {
    auto seen = std::make_shared<seen_message>();
    wxTEST_DIALOG(command(wxEVT_MENU, wxID_ABOUT), expect_message_box(seen));
    EXPECT_EQ(seen->caption, "About");
    // The project has no home page, so no address is shown.
    EXPECT_EQ(seen->text, wxString("Brisel\n\n") + wxVERSION_STRING);
}

// Choosing a file is driven through the real dialog in the program test:
// GTK's chooser, never shown, gives back no path set from code.
TEST_F(Commands, ACancelledOpenChangesNothing) {
    g_frame_view->load_video(clip);
    wait_until_settled(g_frame_view);
    command(wxEVT_BUTTON, ID_RUN);
    wxTEST_DIALOG(command(wxEVT_MENU, ID_OPEN_VIDEO),
                  wxExpectModal<wxFileDialog>(clip.string(), wxID_CANCEL));
    EXPECT_TRUE(g_frame_view->video_open()) << "the video stays open";
    EXPECT_TRUE(g_play_timer->IsRunning()) << "the dialog leaves playback alone";
}

// The toolkit's timer start can fail, and Run does not look at its result:
// then nothing plays, and everything else goes on working.
class refusing_timer : public wxTimer {
public:
    using wxTimer::wxTimer;
    bool Start(int, bool) override { return false; }
};

TEST_F(Commands, ATimerThatDoesNotStartLeavesThePictureAndTheRestWorking) {
    delete g_play_timer;
    g_play_timer = new refusing_timer(frame, ID_PLAY_TIMER);
    g_frame_view->load_video(clip);
    wait_until_settled(g_frame_view);
    command(wxEVT_BUTTON, ID_RUN);
    EXPECT_FALSE(g_play_timer->IsRunning());
    // Whatever Run set going has been handled: the toolkit has nothing waiting.
    ASSERT_TRUE(wait_until([] { return !wxTheApp->Pending(); }, 10000));
    EXPECT_EQ(picture_index(), 0) << "nothing plays";
    command(wxEVT_BUTTON, ID_NEXT);
    wait_until_settled(g_frame_view);
    EXPECT_EQ(picture_index(), 1) << "Next still steps";
    command(wxEVT_BUTTON, ID_STOP);
    command(wxEVT_BUTTON, ID_SWAP);
    EXPECT_TRUE(g_frame_view->controller().show_filtered());
    EXPECT_EQ(picture_index(), 1);
}

TEST_F(Commands, ExitWhilePlayingStopsTheTicks) {
    g_frame_view->load_video(clip);
    wait_until_settled(g_frame_view);
    command(wxEVT_BUTTON, ID_RUN);
    command(wxEVT_MENU, ID_QUIT);
    frame = nullptr;  // the toolkit destroys it
    EXPECT_TRUE(
        wait_until([] { return g_play_timer == nullptr && g_frame_view == nullptr; }, 10000))
        << "the window and its timer are gone";
}

}  // namespace

namespace {

struct key_case {
    const char* name;
    int focus;  // id of the focused window; wxID_ANY: the view
    int key;
    int modifiers;  // wxMOD_*
    // What follows, from a stopped timer, picture 0, unfiltered, sliders at 10 and 1:
    bool playing;
    int picture;
    bool filtered;
    int threshold_slider;
    int levels_slider;
};

constexpr int any_picture = -2;  // playing: the ticks move it on

class Keys : public Commands {};

// Keys as a user presses them, with the focus on each kind of window. The
// four keys act whatever has the focus and never reach the focused control;
// other keys pass through to it.
TEST_F(Keys, ActWhateverHasTheFocus) {
    const std::vector<key_case> cases = {
        {"Return on the view", wxID_ANY, WXK_RETURN, wxMOD_NONE, true, any_picture, false, 10, 1},
        {"Escape on the view", wxID_ANY, WXK_ESCAPE, wxMOD_NONE, false, 0, false, 10, 1},
        {"Space on the view", wxID_ANY, WXK_SPACE, wxMOD_NONE, false, 0, true, 10, 1},
        {"Page Down on the view", wxID_ANY, WXK_PAGEDOWN, wxMOD_NONE, false, 1, false, 10, 1},
        {"Page Down on the threshold slider", ID_THRESHOLD_SLIDER, WXK_PAGEDOWN, wxMOD_NONE, false,
         1, false, 10, 1},
        {"Page Down on the levels slider", ID_LEVELS_SLIDER, WXK_PAGEDOWN, wxMOD_NONE, false, 1,
         false, 10, 1},
        {"Return on the Next button", ID_NEXT, WXK_RETURN, wxMOD_NONE, true, any_picture, false, 10,
         1},
        // Regression: a filter answering 0 let GTK press the focused button on Space.
        {"Space on the Next button", ID_NEXT, WXK_SPACE, wxMOD_NONE, false, 0, true, 10, 1},
        {"Space on the Swap button", ID_SWAP, WXK_SPACE, wxMOD_NONE, false, 0, true, 10, 1},
        {"Escape on the Run button", ID_RUN, WXK_ESCAPE, wxMOD_NONE, false, 0, false, 10, 1},
        {"Shift+Page Down on the view", wxID_ANY, WXK_PAGEDOWN, wxMOD_SHIFT, false, 1, false, 10,
         1},
        {"Ctrl+Space on the Stop button", ID_STOP, WXK_SPACE, wxMOD_CONTROL, false, 0, true, 10, 1},
        {"Shift+Return on the levels slider", ID_LEVELS_SLIDER, WXK_RETURN, wxMOD_SHIFT, true,
         any_picture, false, 10, 1},
        // These pass through to the focused control (GTK's Page Up lowers a slider).
        {"Page Up on the threshold slider", ID_THRESHOLD_SLIDER, WXK_PAGEUP, wxMOD_NONE, false, 0,
         false, 0, 1},
        {"Right on the levels slider", ID_LEVELS_SLIDER, WXK_RIGHT, wxMOD_NONE, false, 0, false, 10,
         2},
        {"keypad Enter on the view", wxID_ANY, WXK_NUMPAD_ENTER, wxMOD_NONE, false, 0, false, 10,
         1},
        {"keypad Page Down on the view", wxID_ANY, WXK_NUMPAD_PAGEDOWN, wxMOD_NONE, false, 0, false,
         10, 1},
    };
    wxUIActionSimulator simulator;
    for (const key_case& row : cases) {
        SCOPED_TRACE(row.name);
        g_play_timer->Stop();
        g_frame_view->controller().set_show_filtered(false);
        g_frame_view->load_video(clip);
        wait_until_settled(g_frame_view);
        g_threshold_slider->SetValue(10);
        g_levels_slider->SetValue(1);
        frame->Raise();
        wxWindow* focus = row.focus == wxID_ANY ? g_frame_view : frame->FindWindow(row.focus);
        ASSERT_NE(focus, nullptr);
        focus->SetFocus();
        ASSERT_TRUE(wait_until([focus] { return wxWindow::FindFocus() == focus; }, 10000));

        {
            // The key's release comes after its press, which the filter or
            // the focused control has handled by then.
            event_counter released(focus, wxEVT_KEY_UP);
            simulator.Char(row.key, row.modifiers);
            ASSERT_TRUE(released.wait_event()) << "the key reached the window";
        }
        wait_until_settled(g_frame_view);  // a step shows when its picture is ready
        const bool playing = g_play_timer->IsRunning();
        g_play_timer->Stop();  // before ticks move the picture on
        EXPECT_EQ(playing, row.playing);
        if (row.picture != any_picture) {
            EXPECT_EQ(picture_index(), row.picture);
        }
        EXPECT_EQ(g_frame_view->controller().show_filtered(), row.filtered);
        EXPECT_EQ(g_threshold_slider->GetValue(), row.threshold_slider);
        EXPECT_EQ(g_levels_slider->GetValue(), row.levels_slider);
        if (row.levels_slider != 1) {
            EXPECT_EQ(g_levels_label->GetLabel(), std::to_string(row.levels_slider))
                << "its handler ran";
        }
        if (row.threshold_slider != 10) {  // moved: its handler ran
            EXPECT_EQ(g_threshold_label->GetLabel(), std::to_string(row.threshold_slider))
                << "its handler ran";
        }
    }
}

}  // namespace

namespace {

// Presses `key` (with `modifiers`) with the focus on `focus`, and waits for
// its release there: by then the key filter or the focused window has
// handled its press. Whether the release came. The release is told by the
// key's code, which is that of the key without Shift: '+' is Shift with
// '=' on the keyboard of the display.
bool type_key(wxWindow* focus, int key, int modifiers = wxMOD_NONE) {
    wxUIActionSimulator simulator;
    bool released = false;
    const int code = key == '+' ? '=' : key < 128 ? std::toupper(key) : key;
    const auto on_release = [&released, code](wxKeyEvent& event) {
        released = released || event.GetKeyCode() == code;
        event.Skip();
    };
    focus->Bind(wxEVT_KEY_UP, on_release);
    simulator.Char(key, modifiers);
    const bool came = wait_until([&released] { return released; }, 10000);
    focus->Unbind(wxEVT_KEY_UP, on_release);
    return came;
}

// Focuses `focus`, in front, and waits until it has the focus.
::testing::AssertionResult give_focus(wxFrame* frame, wxWindow* focus) {
    frame->Raise();
    focus->SetFocus();
    if (wait_until([focus] { return wxWindow::FindFocus() == focus; }, 10000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the focus did not come";
}

enum class box_asked { none, go_to, save };

struct view_key_case {
    const char* name;
    int focus;  // id of the focused control of the window
    int key;
    int modifiers;               // wxMOD_*
    std::function<void()> set;   // the view before the key, from picture 2 at 1:1; may be null
    box_asked box;               // go-to: answered "4"; save: cancelled
    std::function<bool()> done;  // the key's effect on the view; null: the box alone
    int picture;                 // shown afterwards
    int threshold_slider;
    int levels_slider;
};

bool info_says(const char* part) {
    return g_frame_view->info_line().Contains(part);
}

// Regression: once a slider or a button had the focus (a click on a slider
// gives it), the view's own keys did nothing until the picture was clicked.
// They act whatever control of the window has the focus; only Left and
// Right on a slider move the slider, as its other keys do.
TEST_F(Keys, TheViewsKeysActWhateverControlOfTheWindowHasTheFocus) {
    // The gain lasts over loads: it starts each row at 4.
    const auto difference = [] {
        g_frame_view->toggle_mode(compare_mode::difference);
        while (g_frame_view->difference_gain() > 4) g_frame_view->change_difference_gain(false);
    };
    const auto four_times = [] { g_frame_view->zoom_to(4); };
    const std::vector<view_key_case> cases = {
        {"s on the threshold slider", ID_THRESHOLD_SLIDER, 's', wxMOD_NONE, nullptr,
         box_asked::none, [] { return info_says("| split"); }, 2, 10, 1},
        {"d on the levels slider", ID_LEVELS_SLIDER, 'd', wxMOD_NONE, nullptr, box_asked::none,
         [] { return info_says("| difference x4"); }, 2, 10, 1},
        {"] on the Next button", ID_NEXT, ']', wxMOD_NONE, difference, box_asked::none,
         [] { return info_says("| difference x8"); }, 2, 10, 1},
        {"[ on the threshold slider", ID_THRESHOLD_SLIDER, '[', wxMOD_NONE, difference,
         box_asked::none, [] { return info_says("| difference x2"); }, 2, 10, 1},
        {"c on the Run button", ID_RUN, 'c', wxMOD_NONE, nullptr, box_asked::none,
         [] { return g_frame_view->controller().colour() == filter_colour::opponent; }, 2, 10, 1},
        {"t on the levels slider", ID_LEVELS_SLIDER, 't', wxMOD_NONE, nullptr, box_asked::none,
         [] { return g_frame_view->paced(); }, 2, 10, 1},
        {"i on the Swap button", ID_SWAP, 'i', wxMOD_NONE, nullptr, box_asked::none,
         [] { return g_frame_view->info_line_shown(); }, 2, 10, 1},
        {"+ on the threshold slider", ID_THRESHOLD_SLIDER, '+', wxMOD_SHIFT, nullptr,
         box_asked::none, [] { return info_says("| 2x"); }, 2, 10, 1},
        {"- on the levels slider", ID_LEVELS_SLIDER, '-', wxMOD_NONE, four_times, box_asked::none,
         [] { return info_says("| 2x"); }, 2, 10, 1},
        // Fit shows the small picture at 1:1.
        {"0 on the Stop button", ID_STOP, '0', wxMOD_NONE, four_times, box_asked::none,
         [] { return info_says("| 1:1"); }, 2, 10, 1},
        {"1 on the threshold slider", ID_THRESHOLD_SLIDER, '1', wxMOD_NONE, four_times,
         box_asked::none, [] { return info_says("| 1:1"); }, 2, 10, 1},
        // GTK's Home would set the slider to its least value.
        {"Home on the threshold slider", ID_THRESHOLD_SLIDER, WXK_HOME, wxMOD_NONE, nullptr,
         box_asked::none, nullptr, 0, 10, 1},
        {"g on the levels slider", ID_LEVELS_SLIDER, 'g', wxMOD_NONE, nullptr, box_asked::go_to,
         nullptr, 4, 10, 1},
        {"Ctrl+S on the threshold slider", ID_THRESHOLD_SLIDER, 's', wxMOD_CONTROL, nullptr,
         box_asked::save, nullptr, 2, 10, 1},
        {"Right on the Next button", ID_NEXT, WXK_RIGHT, wxMOD_NONE, nullptr, box_asked::none,
         nullptr, 3, 10, 1},
        {"Left on the Swap button", ID_SWAP, WXK_LEFT, wxMOD_NONE, nullptr, box_asked::none,
         nullptr, 1, 10, 1},
        // A focused slider keeps its arrow keys.
        {"Left on the threshold slider", ID_THRESHOLD_SLIDER, WXK_LEFT, wxMOD_NONE, nullptr,
         box_asked::none, nullptr, 2, 9, 1},
    };
    for (const view_key_case& row : cases) {
        SCOPED_TRACE(row.name);
        g_frame_view->load_video(clip);
        wait_until_settled(g_frame_view);
        g_frame_view->go_to(2);
        wait_until_settled(g_frame_view);
        if (g_frame_view->controller().colour() != filter_colour::rgb)
            g_frame_view->controller().toggle_colour();
        if (g_frame_view->paced()) g_frame_view->toggle_pacing();
        if (g_frame_view->info_line_shown()) g_frame_view->toggle_info_line();
        if (row.set) row.set();
        g_threshold_slider->SetValue(10);
        g_levels_slider->SetValue(1);
        wxWindow* focus = frame->FindWindow(row.focus);
        ASSERT_NE(focus, nullptr);
        ASSERT_TRUE(give_focus(frame, focus));

        const auto press = [&] { EXPECT_TRUE(type_key(focus, row.key, row.modifiers)); };
        switch (row.box) {
            case box_asked::none: press(); break;
            case box_asked::go_to: wxTEST_DIALOG(press(), enter_text("4")); break;
            case box_asked::save:
                wxTEST_DIALOG(press(), wxExpectDismissableModal<wxFileDialog>(wxID_CANCEL));
                break;
        }
        wait_until_settled(g_frame_view);
        if (row.done) {
            EXPECT_TRUE(row.done()) << g_frame_view->info_line();
        }
        EXPECT_EQ(picture_index(), row.picture);
        EXPECT_EQ(g_threshold_slider->GetValue(), row.threshold_slider);
        EXPECT_EQ(g_levels_slider->GetValue(), row.levels_slider);
        EXPECT_FALSE(g_play_timer->IsRunning());
    }
}

// The same after a real click on a slider, which is how it gets the focus.
TEST_F(Keys, AfterASliderIsClickedTheViewsKeysStillAct) {
    g_frame_view->load_video(clip);
    wait_until_settled(g_frame_view);
    g_frame_view->go_to(3);
    wait_until_settled(g_frame_view);
    frame->Raise();
    wxUIActionSimulator simulator;
    const wxRect slider = g_levels_slider->GetScreenRect();
    simulator.MouseMove(slider.GetLeft() + slider.GetWidth() / 2,
                        slider.GetTop() + slider.GetHeight() / 2);
    simulator.MouseClick();
    ASSERT_TRUE(wait_until([] { return wxWindow::FindFocus() == g_levels_slider; }, 10000));
    const int levels = g_levels_slider->GetValue();

    EXPECT_TRUE(type_key(g_levels_slider, 's'));
    EXPECT_EQ(g_frame_view->mode(), compare_mode::split);
    EXPECT_TRUE(type_key(g_levels_slider, WXK_HOME));
    wait_until_settled(g_frame_view);
    EXPECT_EQ(picture_index(), 0);
    EXPECT_EQ(g_levels_slider->GetValue(), levels);
    EXPECT_EQ(wxWindow::FindFocus(), g_levels_slider) << "the slider keeps the focus";
}

enum class entry_kind { go_to_box, in_the_window };

struct text_entry_case {
    const char* name;
    entry_kind entry;
    std::vector<int> keys;
    const char* text;  // the entry's text afterwards
};

// Types `keys` into the go-to box that `g` on the view brings up, from
// within the box's own modal loop, then closes it with Cancel; what its
// entry held then.
wxString type_into_go_to_box(const std::vector<int>& keys) {
    wxString typed;
    bool closed = false;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        auto* entry = dynamic_cast<wxTextCtrl*>(wxWindow::FindFocus());
        auto* box = entry ? dynamic_cast<wxTextEntryDialog*>(wxGetTopLevelParent(entry)) : nullptr;
        if (!box) return;
        poll.Stop();
        for (const int key : keys) EXPECT_TRUE(type_key(entry, key)) << "key " << key;
        typed = entry->GetValue();
        box->EndModal(wxID_CANCEL);
        closed = true;
    });
    poll.Start(50);
    // Its release goes where the focus is by then: the box, or the view.
    wxUIActionSimulator().Char('g');
    EXPECT_TRUE(wait_until([&closed] { return closed; }, 20000)) << "the go-to box came and went";
    poll.Stop();
    return typed;
}

// Regression: Space and Page Down typed into the go-to box flipped the
// rendering and stepped the view behind it, and never reached the box.
// Every key typed into a text entry is the entry's, in a box or in the
// window; the window's shortcuts and the view's keys leave it alone.
TEST_F(Keys, TextEntriesGetTheirKeys) {
    const std::vector<text_entry_case> cases = {
        {"Space and Page Down in the go-to box",
         entry_kind::go_to_box,
         {'1', WXK_SPACE, WXK_PAGEDOWN, '2'},
         "1 2"},
        {"the shortcuts and the view's keys in a text entry of the window",
         entry_kind::in_the_window,
         {WXK_SPACE, WXK_PAGEDOWN, WXK_RETURN, WXK_ESCAPE, 's', WXK_HOME, WXK_RIGHT, 'd'},
         " ds"},
    };
    auto* text = new wxTextCtrl(frame, wxID_ANY, "", wxPoint(0, 0), wxSize(200, 30));
    for (const text_entry_case& row : cases) {
        SCOPED_TRACE(row.name);
        g_frame_view->load_video(clip);
        wait_until_settled(g_frame_view);
        g_frame_view->go_to(2);
        wait_until_settled(g_frame_view);
        text->Clear();
        wxString typed;
        if (row.entry == entry_kind::go_to_box) {
            ASSERT_TRUE(give_focus(frame, g_frame_view));
            typed = type_into_go_to_box(row.keys);
        } else {
            ASSERT_TRUE(give_focus(frame, text));
            for (const int key : row.keys) EXPECT_TRUE(type_key(text, key)) << "key " << key;
            typed = text->GetValue();
        }
        EXPECT_EQ(typed, row.text);
        wait_until_settled(g_frame_view);
        EXPECT_EQ(picture_index(), 2) << "no step";
        EXPECT_FALSE(g_frame_view->controller().show_filtered()) << "no swap";
        EXPECT_EQ(g_frame_view->mode(), compare_mode::whole);
        EXPECT_FALSE(g_play_timer->IsRunning()) << "no Run";
    }
}

}  // namespace
