// SPDX-License-Identifier: MIT
// The main window as built: its title, style, icon, menus, children and their
// starting values, its command line and file dialog, and its layout when
// resized.

#include "main_frame.h"
#include "playback_timer.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <boost/filesystem/operations.hpp>

#include "command_line.h"
#include "demuxer_extensions.h"
#include "gui_support.h"
#include "support.h"
#include "video_frame_ctrl.h"

namespace {

using namespace testing_support;

// One constant for the builds in this file, so the fixture, the command line tests and the file
// dialog test all look at a window made with the same style.
constexpr long frame_style = wxDEFAULT_FRAME_STYLE | wxFULL_REPAINT_ON_RESIZE;

// Gives a test a window built with no arguments. The window publishes its view, sliders, labels
// and timer through globals such as g_frame_view, which the tests read directly, so two windows
// must not be alive at once. Tests that need arguments use plain TEST and build the window
// themselves, because the arguments have to be in place before the constructor runs.
class MainFrame : public ::testing::Test {
protected:
    void SetUp() override {
        // The window's constructor acts on g_arguments, opening a video or showing message boxes.
        // Names left by an earlier test would do that here too, with no dialog hook in place to
        // answer the box.
        g_arguments.clear();
        frame = new main_frame("Brisel", wxDefaultPosition, wxSize(800, 600), frame_style);
        frame->Show();
        // Lets the events of showing and laying out the window be handled before a test reads
        // sizes and positions.
        pump_events();
    }
    void TearDown() override {
        // A top-level window is given up with Destroy(), not delete: wxWidgets puts the deletion
        // off until pending events have been dealt with, so none of them reaches a freed window.
        frame->Destroy();
        // Gives the deferred deletion time to happen, so the old window is gone before the next
        // test builds one that uses the same globals.
        pump_events(50);
    }

    // The frame's children in creation order, without the menu bar, which
    // GTK keeps as a child window too, and the status bar.
    std::vector<wxWindow*> children() const {
        // The tests rely on the positions in this list: 0 is the view, 1 to 6 are three pairs of
        // slider and label, and 7 to 10 are the buttons Next, Run, Stop and Swap.
        std::vector<wxWindow*> windows;
        for (wxWindow* child : frame->GetChildren()) {
            if (!child->IsKindOf(wxCLASSINFO(wxMenuBar)) &&
                !child->IsKindOf(wxCLASSINFO(wxStatusBar)))
                windows.push_back(child);
        }
        return windows;
    }

    // Not owned here: the window deletes itself after Destroy() in TearDown().
    main_frame* frame = nullptr;
};

TEST_F(MainFrame, HasItsTitleNameSizeStyleAndBackground) {
    EXPECT_EQ(frame->GetTitle(), "Brisel");
    EXPECT_EQ(frame->GetName(), "frame");
    EXPECT_EQ(frame->GetSize(), wxSize(800, 600));
    // The value of frame_style written out as a number, so the test also notices a change to the
    // constant itself, which a comparison with frame_style would let through.
    EXPECT_EQ(frame->GetWindowStyleFlag(), 0x20411E40);
    EXPECT_EQ(frame->GetBackgroundColour(), *wxWHITE);
    EXPECT_NE(frame->GetStatusBar(), nullptr);
}

// The icon of every size rendered from the SVG, each a picture: most of
// its pixels opaque, as the drawing covers most of its square.
TEST_F(MainFrame, HasTheProgramsIconAtEachSize) {
    const wxIconBundle icons = frame->GetIcons();
    // As many icons as the sizes listed below. Together with the lookup of each size, this shows
    // that the bundle holds those sizes and no further one.
    EXPECT_EQ(icons.GetIconCount(), 7u);
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        // FALLBACK_NONE makes a size that is not in the bundle come back as an invalid icon. With
        // a fallback, a neighbouring or system icon could be returned and hide the gap.
        const wxIcon icon = icons.GetIcon(wxSize(size, size), wxIconBundle::FALLBACK_NONE);
        ASSERT_TRUE(icon.IsOk());
        const wxImage image = wxBitmap(icon).ConvertToImage();
        ASSERT_EQ(image.GetSize(), wxSize(size, size));
        // GetAlpha() may be asked only of an image that has an alpha channel, hence the assertion
        // before the loop.
        ASSERT_TRUE(image.HasAlpha());
        // Counts fully opaque pixels; a half-transparent edge pixel adds nothing. At size 16 there
        // are 256 pixels, so the check below wants at least 129 of them with alpha 255.
        int opaque = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) opaque += image.GetAlpha(x, y) == 255;
        }
        EXPECT_GT(opaque, size * size / 2);
    }
}

// One expected menu item. Rows of the same menu have to stand in the order of its items, because
// the test derives an item's position from how many rows of that menu came before.
struct menu_item_case {
    // Index of the menu in the menu bar, from 0 at the left.
    int menu;
    const char* title;
    int id;
    // The whole label, with the mnemonic's ampersand and the accelerator text after the tab.
    const char* label;
    const char* help;
    int accel_flags;
    int accel_key;
};

// Checks the File and Help menus row by row. The View menu at index 1 has no row here; its items
// are compared with their keys in TheViewMenuItemsDoWhatTheirKeysDo.
TEST_F(MainFrame, HasTheMenusAndAccelerators) {
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    // Stops the test on another count, since the rows index the menu bar, and items_seen below,
    // with values up to 2.
    ASSERT_EQ(bar->GetMenuCount(), 3u);
    const std::vector<menu_item_case> cases = {
        {0, "&File", ID_OPEN_VIDEO, "Open Video\tCtrl-O", "Open a video file", wxACCEL_CTRL, 'O'},
        {0, "&File", ID_QUIT, "E&xit\tAlt-X", "Quit this program", wxACCEL_ALT, 'X'},
        {2, "&Help", wxID_ABOUT, "&About...\tF1", "Show about dialog", wxACCEL_NORMAL, WXK_F1},
    };
    // For each menu, the position its next row refers to. The two File rows thus look at positions
    // 0 and 1, and the Help row at position 0 of its own menu.
    std::vector<std::size_t> items_seen(3);
    for (const menu_item_case& row : cases) {
        SCOPED_TRACE(row.label);
        wxMenu* menu = bar->GetMenu(row.menu);
        EXPECT_EQ(bar->GetMenuLabel(row.menu), row.title);
        wxMenuItem* item = menu->FindItemByPosition(items_seen[row.menu]++);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->GetId(), row.id);
        EXPECT_EQ(item->GetItemLabel(), row.label);
        EXPECT_EQ(item->GetHelp(), row.help);
        EXPECT_EQ(item->GetKind(), wxITEM_NORMAL);
        // GetAccel() hands back a new object that the caller must delete, so a unique_ptr takes it
        // at once.
        std::unique_ptr<wxAcceleratorEntry> accel(item->GetAccel());
        ASSERT_NE(accel, nullptr);
        EXPECT_EQ(accel->GetFlags(), row.accel_flags);
        EXPECT_EQ(accel->GetKeyCode(), row.accel_key);
    }
    // The rows check only the items they name; the counts show that nothing else was added. File
    // holds its two rows, and Help holds About and the Keys item, which TheKeyOverlayComesAndGoes
    // checks.
    EXPECT_EQ(bar->GetMenu(0)->GetMenuItemCount(), 2u);
    EXPECT_EQ(bar->GetMenu(2)->GetMenuItemCount(), 2u);
}

// One expected child window. Some values switch a check off: wxID_ANY for the id, wxDefaultSize
// for the size and 0 for the style.
struct child_case {
    const char* kind;  // class name
    // wxID_ANY means the id is not compared, as the toolkit then picks one by itself.
    int id;
    const char* label;
    const char* name;
    wxSize size;  // wxDefaultSize: whatever the toolkit chose
    // Bits that have to be set; further bits in the window's style are allowed. With 0 the
    // comparison becomes 0 == 0 and holds for any style.
    long style;
};

// Compares the children with the table first, then the globals with those same children, and last
// the starting values on both sides: what the sliders show and what the view's controller filters
// with.
TEST_F(MainFrame, HasItsChildrenInOrderWithTheirStartingValues) {
    const std::vector<child_case> cases = {
        {"video_frame_ctrl", wxID_ANY, "", "video_frame_ctrl", wxDefaultSize,
         wxCLIP_CHILDREN | wxWANTS_CHARS},
        {"wxSlider", ID_THRESHOLD_SLIDER, "", "slider", wxDefaultSize, wxSL_HORIZONTAL},
        // Regression: both labels were empty until their slider moved.
        {"wxStaticText", ID_THRESHOLD_LABEL, "Threshold 10 grey levels", "staticText",
         wxSize(slider_label_width, 20), 0},
        {"wxSlider", ID_LEVELS_SLIDER, "", "slider", wxDefaultSize, wxSL_HORIZONTAL},
        {"wxStaticText", ID_LEVELS_LABEL, "Levels 1", "staticText", wxSize(slider_label_width, 20),
         0},
        {"wxSlider", ID_RADIUS_SLIDER, "", "slider", wxDefaultSize, wxSL_HORIZONTAL},
        {"wxStaticText", ID_RADIUS_LABEL, "Radius 0 pictures", "staticText",
         wxSize(slider_label_width, 20), 0},
        {"wxButton", ID_NEXT, "Next", "button", wxDefaultSize, 0},
        {"wxButton", ID_RUN, "Run", "button", wxDefaultSize, 0},
        {"wxButton", ID_STOP, "Stop", "button", wxDefaultSize, 0},
        {"wxButton", ID_SWAP, "Swap", "button", wxDefaultSize, 0},
    };
    const std::vector<wxWindow*> windows = children();
    // Has to be fatal: the loop and the fixed indexes up to 6 further down would otherwise read
    // past the end of a shorter list.
    ASSERT_EQ(windows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const child_case& row = cases[i];
        wxWindow* child = windows[i];
        SCOPED_TRACE(std::string(row.kind) + " " + row.name + " " + row.label);
        EXPECT_EQ(wxString(child->GetClassInfo()->GetClassName()), row.kind);
        if (row.id != wxID_ANY) {
            EXPECT_EQ(child->GetId(), row.id);
        }
        EXPECT_EQ(child->GetName(), row.name);
        EXPECT_EQ(child->GetLabel(), row.label);
        if (row.size != wxDefaultSize) {
            EXPECT_EQ(child->GetSize(), row.size);
        }
        EXPECT_EQ(child->GetWindowStyleFlag() & row.style, row.style);
    }

    // Compared as pointers: the globals must refer to these very windows, since the other tests
    // reach the controls through the globals and not through the list of children.
    EXPECT_EQ(windows[0], g_frame_view);
    EXPECT_EQ(g_frame_view->GetBackgroundColour(), *wxWHITE);
    EXPECT_EQ(g_frame_view->GetFont().GetFamily(), wxFONTFAMILY_SWISS);
    EXPECT_EQ(g_frame_view->GetFont().GetPointSize(), wxNORMAL_FONT->GetPointSize());
    EXPECT_EQ(windows[1], g_threshold_slider);
    EXPECT_EQ(windows[2], g_threshold_label);
    EXPECT_EQ(windows[3], g_levels_slider);
    EXPECT_EQ(windows[4], g_levels_label);
    EXPECT_EQ(windows[5], g_radius_slider);
    EXPECT_EQ(windows[6], g_radius_label);
    EXPECT_EQ(g_radius_slider->GetMin(), 0);
    EXPECT_EQ(g_radius_slider->GetMax(), TREL_MAX_RADIUS);
    EXPECT_EQ(g_radius_slider->GetValue(), 0);
    EXPECT_EQ(g_frame_view->controller().radius(), 0) << "the default window is as before";
    EXPECT_EQ(g_threshold_slider->GetMin(), 0);
    EXPECT_EQ(g_threshold_slider->GetMax(), 100);
    EXPECT_EQ(g_threshold_slider->GetValue(), 10);
    EXPECT_EQ(g_levels_slider->GetMin(), 1);
    EXPECT_EQ(g_levels_slider->GetMax(), 10);
    EXPECT_EQ(g_levels_slider->GetValue(), 1);
    // Regression: the view filtered with threshold 100 until a slider moved.
    EXPECT_EQ(g_frame_view->controller().levels(), 1);
    // Exact comparison is fine here, as 10 is represented exactly in a float.
    EXPECT_EQ(g_frame_view->controller().threshold(), 10.0f);

    // The timer exists from the start but stands still without a video. Its owner and id decide
    // where the tick goes: to the frame, as an event carrying ID_PLAY_TIMER.
    ASSERT_NE(g_play_timer, nullptr);
    EXPECT_EQ(g_play_timer->GetOwner(), frame);
    EXPECT_EQ(g_play_timer->GetId(), ID_PLAY_TIMER);
    EXPECT_FALSE(g_play_timer->IsRunning());
}

// One command line and the state the window is in once it has been built and its load, if there is
// one, has ended.
struct command_line_case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> boxes;  // the texts of the message boxes, in order
    // Whether the play timer runs afterwards. It does for a single argument even if that file
    // could not be opened, as the row with the missing file shows.
    bool playing;
    // Whether the view holds a picture, seen from its frame buffer not being empty.
    bool loaded;
};

// Builds a new window for each row, after setting g_arguments. One argument first brings a box
// with the name itself and then the load; a failed load adds a second box. Three arguments bring
// one box with their count, and neither a load nor playback.
TEST(MainFrameCommandLine, FollowsTheRuleForItsArguments) {
    testing_support::scratch_dir dir;
    const std::string video = (dir / "one.mkv").string();
    ASSERT_NO_FATAL_FAILURE(
        testing_support::encode_clip(video, testing_support::picture_kind::gradient, 16, 16, 2,
                                     {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    const std::string missing = (dir / "missing.mkv").string();
    const std::vector<command_line_case> cases = {
        {"no argument", {}, {}, false, false},
        {"one video", {video}, {video}, true, true},
        {"one missing file", {missing}, {missing, "Could not open: " + missing}, true, false},
        {"three arguments",
         {"a", "b", "c"},
         {"Got 3 args. Note: The profiler can not pass args with spaces."},
         false,
         false},
    };
    for (const command_line_case& row : cases) {
        SCOPED_TRACE(row.name);
        g_arguments = row.arguments;
        std::vector<std::shared_ptr<seen_message>> seen;
        for (std::size_t i = 0; i < 3; ++i) seen.push_back(std::make_shared<seen_message>());
        // Assigned inside the lambda, because the window has to be built while the dialog hooks
        // are in force and is still needed after they are gone.
        main_frame* frame = nullptr;
        // Construction and the wait for the load form one step, so that both run under the same
        // dialog hook. If the hook ended with the constructor, the box of a failed load would come
        // up with nobody to answer it.
        const auto build = [&] {
            frame = new main_frame("Brisel", wxDefaultPosition, wxSize(800, 600), frame_style);
            // The load runs on a worker; a failure's box comes when it is done.
            EXPECT_TRUE(wait_until([] { return !g_frame_view->loading(); }));
        };
        // wxTEST_DIALOG takes its expected dialogs as macro arguments, so their number is fixed
        // when compiling and each count needs its own branch. The default branch expects exactly
        // two; a row with more boxes would need another case.
        switch (row.boxes.size()) {
            case 0: build(); break;
            case 1: wxTEST_DIALOG(build(), expect_message_box(seen[0])); break;
            default:
                wxTEST_DIALOG(build(), expect_message_box(seen[0]), expect_message_box(seen[1]));
                break;
        }
        for (std::size_t i = 0; i < row.boxes.size(); ++i) {
            EXPECT_EQ(seen[i]->caption, "Message");
            EXPECT_EQ(seen[i]->text, row.boxes[i]);
        }
        EXPECT_EQ(g_play_timer->IsRunning(), row.playing);
        if (row.playing) {
            // g_play_timer is declared with a type that lacks period_ms(), so the cast is needed,
            // and it also shows that the window made a playback_timer.
            const auto* timer = dynamic_cast<const playback_timer*>(g_play_timer);
            ASSERT_NE(timer, nullptr);
            EXPECT_EQ(timer->period_ms(), 10);
        }
        EXPECT_EQ(g_frame_view->frame_buffer().empty(), !row.loaded);
        // The row's window has to go before the next row builds its own, since both set the same
        // globals.
        frame->Destroy();
        pump_events(50);
    }
    // Leaves no names behind for a later test that builds a window in this process.
    g_arguments.clear();
}

// One command line as the user gave it, with the arguments the toolkit removes marked by position.
// Positions are needed because the same text can be an option's value in one place and a file in
// another.
struct toolkit_case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::size_t> taken;  // the positions the toolkit takes out as its own
    std::vector<std::string> left;   // what the program then has
};

// The toolkit is handed text for every argument and takes its own options
// out; what it leaves comes back as the bytes that were given, in order.
TEST(MainFrameCommandLine, KeepsTheExactBytesOfWhatTheToolkitLeaves) {
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, yet are allowed in a Linux file name,
    // so a plain conversion to text cannot carry this name.
    const std::string not_utf8 = "\xff\xfe.mkv";
    const std::vector<toolkit_case> cases = {
        {"no argument", {}, {}, {}},
        {"plain and UTF-8 names",
         {"clip.mkv", "caf\xc3\xa9.mkv"},
         {},
         {"clip.mkv", "caf\xc3\xa9.mkv"}},
        // Regression: the toolkit's options were counted as files.
        {"an option with its value in it", {"--display=:1", "clip.mkv"}, {0}, {"clip.mkv"}},
        {"options with their values after them",
         {"--class", "X", "clip.mkv", "--name", "y"},
         {0, 1, 3, 4},
         {"clip.mkv"}},
        {"bytes that are not UTF-8 among options",
         {"--class", "X", not_utf8, "--display=:1"},
         {0, 1, 3},
         {not_utf8}},
        {"two such names keep their order",
         {"\xff.mkv", "--display=:1", "\xfe.mkv"},
         {1},
         {"\xff.mkv", "\xfe.mkv"}},
        {"a name that looks like a stand-in",
         {not_utf8, "brisel-argument-0"},
         {},
         {not_utf8, "brisel-argument-0"}},
        {"the same name as an option's value and as files",
         {"a.mkv", "--name", "a.mkv", "a.mkv"},
         {1, 2},
         {"a.mkv", "a.mkv"}},
    };
    for (const toolkit_case& row : cases) {
        SCOPED_TRACE(row.name);
        // The result has one text for each argument, at the same index. The loop depends on that
        // when it uses i both for the texts and for the positions in row.taken.
        const std::vector<std::string> handed = arguments_for_toolkit(row.arguments);
        ASSERT_EQ(handed.size(), row.arguments.size());
        // Plays the toolkit's part: it collects the converted texts except those at the taken
        // positions, which is what a real start would leave.
        wxArrayString left;
        for (std::size_t i = 0; i < handed.size(); ++i) {
            // As the toolkit converts them: each one must come through.
            const wxString text(handed[i].c_str(), wxConvLocal);
            // A failed conversion gives an empty wxString. None of the arguments in the table is
            // empty, so an empty text here means that the argument was lost.
            EXPECT_FALSE(text.empty()) << "argument " << i << " would be dropped";
            if (std::find(row.taken.begin(), row.taken.end(), i) == row.taken.end()) left.Add(text);
        }
        // The original arguments are passed along with the remaining texts, since the exact bytes
        // can come only from the originals. In the last row "a.mkv" stands at 0, 2 and 3; with 1
        // and 2 taken, two of them must come back.
        EXPECT_EQ(arguments_left_by_toolkit(row.arguments, left), row.left);
    }
}

// One command line and what read_command_line() makes of it. The two lists have a meaning for
// outcome::run alone and are left empty in the other rows.
struct options_case {
    const char* name;
    std::vector<std::string> arguments;
    command_line::outcome asked;
    std::string error;                       // usage_error: what is wrong
    std::vector<std::string> for_toolkit;    // run: what the toolkit is given
    std::vector<std::string> after_options;  // run: the names after `--`
};

// Regression: --help, --version and unknown options were taken for file
// names. The program reads its own options first, in order, up to `--`;
// the toolkit's pass on to it with their values, and everything after
// `--` is a name.
TEST(MainFrameCommandLine, ReadsItsOwnOptionsFirst) {
    using outcome = command_line::outcome;
    // Arguments are read from left to right and the first one that settles the outcome wins:
    // --version before --help gives version, --bogus before --help gives an error. A toolkit
    // option that needs a value takes the next argument as it stands, so in "--name --help" no
    // help is asked for. After the first "--" a second one is an ordinary name.
    const std::vector<options_case> cases = {
        {"no argument", {}, outcome::run, "", {}, {}},
        {"a name", {"clip.mkv"}, outcome::run, "", {"clip.mkv"}, {}},
        {"--help", {"--help"}, outcome::help, "", {}, {}},
        {"-h", {"-h"}, outcome::help, "", {}, {}},
        {"--version", {"--version"}, outcome::version, "", {}, {}},
        {"--help after a name", {"clip.mkv", "--help"}, outcome::help, "", {}, {}},
        {"the first of --version and --help",
         {"--version", "--help"},
         outcome::version,
         "",
         {},
         {}},
        {"an unknown option",
         {"--bogus"},
         outcome::usage_error,
         "unknown option '--bogus'",
         {},
         {}},
        {"an unknown option with a value",
         {"clip.mkv", "--bogus=3"},
         outcome::usage_error,
         "unknown option '--bogus'",
         {},
         {}},
        {"an unknown short option", {"-x"}, outcome::usage_error, "unknown option '-x'", {}, {}},
        {"an unknown option before --help",
         {"--bogus", "--help"},
         outcome::usage_error,
         "unknown option '--bogus'",
         {},
         {}},
        {"--help with a value",
         {"--help=all"},
         outcome::usage_error,
         "option '--help' takes no value",
         {},
         {}},
        {"the toolkit's options, with their values",
         {"--display=:1", "--name", "judge", "clip.mkv", "--class", "Judge", "--gtk-module=m",
          "--g-fatal-warnings"},
         outcome::run,
         "",
         {"--display=:1", "--name", "judge", "clip.mkv", "--class", "Judge", "--gtk-module=m",
          "--g-fatal-warnings"},
         {}},
        {"a toolkit option's value that looks like an option",
         {"--name", "--help"},
         outcome::run,
         "",
         {"--name", "--help"},
         {}},
        {"a toolkit option without its value",
         {"clip.mkv", "--display"},
         outcome::usage_error,
         "option '--display' needs a value",
         {},
         {}},
        {"a value for a toolkit option that takes none",
         {"--g-fatal-warnings=yes"},
         outcome::usage_error,
         "option '--g-fatal-warnings' takes no value",
         {},
         {}},
        {"-- ends the options", {"--", "--help"}, outcome::run, "", {}, {"--help"}},
        {"names and options on both sides of --",
         {"--display=:1", "a.mkv", "--", "-x", "--", "--bogus"},
         outcome::run,
         "",
         {"--display=:1", "a.mkv"},
         {"-x", "--", "--bogus"}},
        {"- alone is a name", {"-"}, outcome::run, "", {"-"}, {}},
    };
    for (const options_case& row : cases) {
        SCOPED_TRACE(row.name);
        const command_line read = read_command_line(row.arguments);
        EXPECT_EQ(read.asked, row.asked);
        // Compared for the rows without an error too, so a successful read has to leave the text
        // empty.
        EXPECT_EQ(read.error, row.error);
        // Help, version and usage errors end the program's start, so the lists are not compared
        // there. The row "--help after a name" does not say what becomes of "clip.mkv".
        if (row.asked != outcome::run) continue;
        EXPECT_EQ(read.for_toolkit, row.for_toolkit);
        EXPECT_EQ(read.after_options, row.after_options);
    }
}

// One use of --device. Whether error is empty decides which half of the row is checked.
struct device_case {
    const char* name;
    std::vector<std::string> arguments;
    std::int32_t device;  // run: what the view filters on
    std::string error;    // else: the usage error
};

// --device names the device the view filters on, as brisel-frames' does;
// without it the filter library chooses.
TEST(MainFrameCommandLine, TakesTheDeviceToFilterOn) {
    // -1 is the lowest number accepted and selects the CPU path; -2, a word and an empty value are
    // refused with the value quoted in the message. When the option is repeated the later one
    // counts: "--device=2 --device 1" gives 1.
    const std::vector<device_case> cases = {
        {"none", {"clip.mkv"}, TREL_DEVICE_AUTO, ""},
        {"device 0", {"--device", "0", "clip.mkv"}, 0, ""},
        {"the CPU path, with =", {"--device=-1", "clip.mkv"}, TREL_DEVICE_CPU, ""},
        {"the last one given", {"--device=2", "--device", "1"}, 1, ""},
        {"no value", {"clip.mkv", "--device"}, 0, "option '--device' needs a value"},
        {"not a number",
         {"--device", "gpu"},
         0,
         "option '--device' takes a device's number or -1, not 'gpu'"},
        {"below -1",
         {"--device=-2"},
         0,
         "option '--device' takes a device's number or -1, not '-2'"},
        {"an empty value",
         {"--device="},
         0,
         "option '--device' takes a device's number or -1, not ''"},
    };
    for (const device_case& row : cases) {
        SCOPED_TRACE(row.name);
        const command_line read = read_command_line(row.arguments);
        EXPECT_EQ(read.error, row.error);
        // After a usage error the device has no meaning, so the 0 in such a row is only a filler
        // and the remaining checks are skipped.
        if (!row.error.empty()) {
            EXPECT_EQ(read.asked, command_line::outcome::usage_error);
            continue;
        }
        EXPECT_EQ(read.asked, command_line::outcome::run);
        EXPECT_EQ(read.device, row.device);
        // The option belongs to the program and has to be removed before the toolkit gets its
        // arguments.
        EXPECT_EQ(std::count(read.for_toolkit.begin(), read.for_toolkit.end(), "--device"), 0)
            << "not the toolkit's";
    }
}

// A name, the directory it is relative to, and the expected result. The fields are std::string
// because paths are handled as bytes, including those that are not UTF-8.
struct resolve_case {
    const char* name;
    std::string directory;
    std::string given;
    std::string resolved;
};

// Regression: a relative name was looked up beside the executable, the
// working directory by the time the window opened it.
struct judging_case {
    const char* name;
    std::vector<std::string> arguments;
    command_line::outcome asked;
    std::string error;
    // What is left for the toolkit once the judging options and their values are taken out.
    std::vector<std::string> names;  // for the toolkit
    std::string reference;
    std::string compare;
    // Empty when --add-noise was not given. An optional is needed because 0 is itself an accepted
    // deviation, so it could not also mean "no noise asked for".
    std::optional<double> sigma;
    // 0 when no --seed was given.
    std::uint64_t seed;
};

// --noise FILE names a model file in either form, which the toolkit never
// sees; main() reads it, and a file that does not parse or is not there is
// said with its name.
TEST(MainFrameCommandLine, TakesANoiseModelFile) {
    // This test has two halves: reading the option, which only stores the file's name, and reading
    // the file, which read_noise_model_file() does separately. That is why "model.txt" need not
    // exist in the first half.
    struct noise_option_case {
        const char* name;
        std::vector<std::string> arguments;
        std::string noise_file;
        std::vector<std::string> for_toolkit;
    };
    const std::vector<noise_option_case> options = {
        {"none", {"clip.mkv"}, "", {"clip.mkv"}},
        {"with a space", {"--noise", "model.txt", "clip.mkv"}, "model.txt", {"clip.mkv"}},
        {"with =", {"clip.mkv", "--noise=model.txt"}, "model.txt", {"clip.mkv"}},
    };
    for (const noise_option_case& row : options) {
        SCOPED_TRACE(row.name);
        const command_line read = read_command_line(row.arguments);
        EXPECT_EQ(read.asked, command_line::outcome::run) << read.error;
        EXPECT_EQ(read.noise_file, row.noise_file);
        EXPECT_EQ(read.for_toolkit, row.for_toolkit);
    }
    testing_support::scratch_dir dir;
    struct file_case {
        const char* name;
        std::string text;  // none: no file
        // What follows the path in the message; empty when the file is to be accepted.
        std::string error;
    };
    const std::vector<file_case> files = {
        {"a model",
         "brisel-noise-model 1\ncolour rgb\nsigma 0 1 2 3\nsigma 1 4 5 6\nsigma 2 7 8 9\n", ""},
        {"a line it does not take", "brisel-noise-model 1\nloud 3\n",
         ": line 2: unknown keyword 'loud'"},
        {"no such file", "", ": cannot be read"},
    };
    for (const file_case& row : files) {
        SCOPED_TRACE(row.name);
        const fs::path path = dir / (std::string(row.name) + ".txt");
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before it is read. The row without text creates nothing and leaves a path that does not
        // exist.
        if (!row.text.empty()) std::ofstream(path.string()) << row.text;
        trel_noise_model model;
        // Filled beforehand with values that differ from those in the file, so the checks below
        // can tell a model that was read from one that was left alone.
        trel_noise_model_default(&model, TREL_COLOUR_OPPONENT, 10.0f);
        std::string error;
        EXPECT_EQ(read_noise_model_file(path.string(), model, error), row.error.empty());
        EXPECT_EQ(error, row.error.empty() ? "" : path.string() + row.error);
        // A failed read must leave the caller's model as it was: the opponent colours stay even
        // though the second file has a valid heading before its bad line.
        EXPECT_EQ(model.colour, row.error.empty() ? TREL_COLOUR_RGB : TREL_COLOUR_OPPONENT);
        // Row 2 of the first file is "7 8 9", so index 1 is 8. After a failed read it is still the
        // 10 the model was filled with.
        EXPECT_EQ(model.sigma[2][1], row.error.empty() ? 8.0f : 10.0f);
    }
}

// The options that judge the filter take their values in either form, which
// the toolkit never sees; a value out of range is a usage error.
TEST(MainFrameCommandLine, ReadsTheJudgingOptionsAndTheirValues) {
    using outcome = command_line::outcome;
    // A value is taken unseen, so "--compare --help" names a file called "--help". The deviation
    // may be from 0 to 255, which makes 256 the first whole number refused. The seed is unsigned,
    // so -1 is refused and not wrapped round to a huge number, and a seed is an error without
    // noise to apply it to.
    const std::vector<judging_case> cases = {
        {"none", {"clip.mkv"}, outcome::run, "", {"clip.mkv"}, "", "", std::nullopt, 0},
        {"a reference",
         {"--reference", "clean.mkv", "clip.mkv"},
         outcome::run,
         "",
         {"clip.mkv"},
         "clean.mkv",
         "",
         std::nullopt,
         0},
        {"noise with a seed, as name=value",
         {"--add-noise=12.5", "--seed=7", "clean.mkv"},
         outcome::run,
         "",
         {"clean.mkv"},
         "",
         "",
         12.5,
         7},
        {"noise without a seed",
         {"--add-noise", "20", "clean.mkv"},
         outcome::run,
         "",
         {"clean.mkv"},
         "",
         "",
         20.0,
         0},
        {"a file to compare, after the video",
         {"clip.mkv", "--compare", "other.mkv"},
         outcome::run,
         "",
         {"clip.mkv"},
         "",
         "other.mkv",
         std::nullopt,
         0},
        {"a value that looks like an option",
         {"--compare", "--help", "clip.mkv"},
         outcome::run,
         "",
         {"clip.mkv"},
         "",
         "--help",
         std::nullopt,
         0},
        {"noise out of range",
         {"--add-noise", "256", "clip.mkv"},
         outcome::usage_error,
         "option '--add-noise' takes a deviation from 0 to 255, not '256'",
         {},
         "",
         "",
         std::nullopt,
         0},
        {"noise that is no number",
         {"--add-noise=lots", "clip.mkv"},
         outcome::usage_error,
         "option '--add-noise' takes a deviation from 0 to 255, not 'lots'",
         {},
         "",
         "",
         std::nullopt,
         0},
        {"a negative seed",
         {"--add-noise=5", "--seed=-1", "clip.mkv"},
         outcome::usage_error,
         "option '--seed' takes a whole number, not '-1'",
         {},
         "",
         "",
         std::nullopt,
         0},
        {"a seed without noise",
         {"--seed=3", "clip.mkv"},
         outcome::usage_error,
         "option '--seed' needs --add-noise",
         {},
         "",
         "",
         std::nullopt,
         0},
        {"a reference without its value",
         {"clip.mkv", "--reference"},
         outcome::usage_error,
         "option '--reference' needs a value",
         {},
         "",
         "",
         std::nullopt,
         0},
        {"an empty value",
         {"--compare=", "clip.mkv"},
         outcome::usage_error,
         "option '--compare' needs a value",
         {},
         "",
         "",
         std::nullopt,
         0},
    };
    for (const judging_case& row : cases) {
        SCOPED_TRACE(row.name);
        const command_line read = read_command_line(row.arguments);
        EXPECT_EQ(read.asked, row.asked);
        EXPECT_EQ(read.error, row.error);
        // After a usage error the values read so far are not compared, and such rows hold just
        // empty fields.
        if (row.asked != outcome::run) continue;
        EXPECT_EQ(read.for_toolkit, row.names);
        EXPECT_EQ(read.reference, row.reference);
        EXPECT_EQ(read.compare, row.compare);
        // Compares two optionals, so "not given" equals only "not given" and differs from 0. The
        // deviations 12.5 and 20 are exact in a double, so no tolerance is needed.
        EXPECT_EQ(read.noise_sigma, row.sigma);
        EXPECT_EQ(read.seed, row.seed);
    }
    // The help text has to name each judging option along with the word for its value. Searching
    // for these pieces leaves the wording around them free to change.
    const std::string usage = usage_text();
    for (const char* option :
         {"--reference CLEAN", "--add-noise SIGMA", "--seed N", "--compare OTHER"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

TEST(MainFrameCommandLine, ResolvesRelativeNamesAgainstTheStartingDirectory) {
    // The names are joined as bytes without looking at the disk. ".." stays in the path because
    // removing it together with the folder before it would lead elsewhere if that folder were a
    // symbolic link. An empty name stays empty; joined, it would turn into the directory itself.
    const std::vector<resolve_case> cases = {
        {"a bare name", "/home/u/videos", "clip.mp4", "/home/u/videos/clip.mp4"},
        {"a name in a folder below", "/home/u/videos", "day 1/clip.mp4",
         "/home/u/videos/day 1/clip.mp4"},
        {"dots are left to the file system", "/home/u/videos", "../clip.mp4",
         "/home/u/videos/../clip.mp4"},
        {"an absolute name", "/home/u", "/tmp/clip.mp4", "/tmp/clip.mp4"},
        {"bytes that are not UTF-8", "/home/\xe9t\xe9", "\xff.mkv", "/home/\xe9t\xe9/\xff.mkv"},
        {"an empty name", "/home/u", "", ""},
        {"no starting directory", "", "clip.mp4", "clip.mp4"},
    };
    for (const resolve_case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resolved_against(row.directory, {row.given}),
                  std::vector<std::string>{row.resolved});
    }
}

// One way to start the window and the folder its file dialog should then open in.
struct open_dialog_case {
    const char* name;
    std::vector<std::string> arguments;
    int boxes;  // the message boxes that building the window shows
    boost::filesystem::path directory;
};

// The file dialog opens in the current video's folder, else in the
// directory the program was started from, with a filter of video files.
TEST(MainFrameOpenDialog, StartsInTheVideosFolderWithAFilterOfVideoFiles) {
    scratch_dir dir;
    // The space and the byte that is not UTF-8 make the folder's name hard to carry: it has to
    // pass through the toolkit's strings to the dialog and come back unchanged.
    const boost::filesystem::path videos = dir / "videos \xff";
    const boost::filesystem::path started = dir / "started here";
    boost::filesystem::create_directories(videos);
    boost::filesystem::create_directories(started);
    const std::string video = (videos / "one.mkv").string();
    ASSERT_NO_FATAL_FAILURE(encode_clip(video, picture_kind::gradient, 16, 16, 2,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    // Set before a window is built. It differs from the videos' folder, so the result shows which
    // of the two the dialog took.
    g_start_directory = started;
    // Regression: the dialog opened in the working directory, the executable's.
    const std::vector<open_dialog_case> cases = {
        {"no video", {}, 0, started},
        {"a video open", {video}, 1, videos},
        {"after a video that could not be opened", {(videos / "missing.mkv").string()}, 2, started},
    };
    for (const open_dialog_case& row : cases) {
        SCOPED_TRACE(row.name);
        g_arguments = row.arguments;
        main_frame* frame = nullptr;
        const auto build = [&] {
            frame = new main_frame("Brisel", wxDefaultPosition, wxSize(800, 600), frame_style);
            EXPECT_TRUE(wait_until([] { return !g_frame_view->loading(); }));
        };
        // One holder for each box that a row can bring: the name given as the argument, then the
        // failure to open it.
        std::vector<std::shared_ptr<seen_message>> boxes = {std::make_shared<seen_message>(),
                                                            std::make_shared<seen_message>()};
        // One branch for each number of boxes, because wxTEST_DIALOG needs its expectations
        // written out. A video that opens brings one box, one that does not brings two.
        switch (row.boxes) {
            case 0: build(); break;
            case 1: wxTEST_DIALOG(build(), expect_message_box(boxes[0])); break;
            default:
                wxTEST_DIALOG(build(), expect_message_box(boxes[0]), expect_message_box(boxes[1]));
                break;
        }
        auto seen = std::make_shared<seen_file_dialog>();
        wxCommandEvent open(wxEVT_MENU, ID_OPEN_VIDEO);
        // ProcessWindowEvent() runs the handler before it returns, so the modal dialog opens and
        // is answered within the macro's hook. A queued event would be handled after the hook had
        // gone.
        wxTEST_DIALOG(frame->ProcessWindowEvent(open), expect_file_dialog(seen));
        // fn_str() turns the text back into the file system's bytes, so the comparison covers the
        // 0xff in the folder's name.
        EXPECT_EQ(std::string(seen->directory.fn_str()), row.directory.string());

        const wxString& wildcard = seen->wildcard;
        EXPECT_TRUE(wildcard.StartsWith("Video files|")) << wildcard;
        EXPECT_TRUE(wildcard.EndsWith("|All files|*")) << wildcard;
        EXPECT_EQ(seen->filter_index, 0) << "video files are shown first";
        // A wildcard alternates descriptions and pattern lists, separated by bars. From "Video
        // files|*.mkv;*.MKV|All files|*" the two cuts leave "*.mkv;*.MKV", which the split turns
        // into two patterns.
        wxArrayString patterns = wxSplit(wildcard.AfterFirst('|').BeforeFirst('|'), ';');
        for (const char* common : {"*.mkv", "*.MKV", "*.mp4", "*.avi", "*.webm", "*.mov"}) {
            EXPECT_NE(patterns.Index(common), wxNOT_FOUND) << common;
        }
        const std::vector<std::string> extensions = demuxer_extensions();
        // The exact count also rules out extra patterns: three extensions would have to give six.
        // Both cases are listed because such patterns can tell capital letters from small ones.
        EXPECT_EQ(patterns.size(), 2 * extensions.size()) << "each extension in both cases";
        for (const std::string& extension : extensions) {
            EXPECT_NE(patterns.Index("*." + extension), wxNOT_FOUND) << extension;
        }
        frame->Destroy();
        // Waits for the view to be really gone and not just for some time. If the old window were
        // still there when the next row builds its own, its late end could clear the globals that
        // already belong to the new one.
        ASSERT_TRUE(wait_until([] { return g_frame_view == nullptr; }));
    }
    g_arguments.clear();
    // An empty start directory is the state the other tests expect, and the scratch folder it
    // names goes away with this test.
    g_start_directory.clear();
}

// A file dropped on the window opens as File > Open opens it: its first
// picture shown, no playback started; of several, the first.
TEST_F(MainFrame, AFileDroppedOnTheWindowOpens) {
    scratch_dir dir;
    // The two clips differ in kind of picture, size and length, so the frame buffer alone tells
    // which of them was opened.
    const fs::path first = dir / "first.mkv";
    const fs::path second = dir / "second.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(first, picture_kind::gradient, 32, 24, 3,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    ASSERT_NO_FATAL_FAILURE(encode_clip(second, picture_kind::patches, 48, 32, 1,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    auto* target = dynamic_cast<wxFileDropTarget*>(frame->GetDropTarget());
    ASSERT_NE(target, nullptr) << "the window takes dropped files";

    wxArrayString names;
    // false tells the toolkit that the drop was not accepted. The names are added after this call.
    EXPECT_FALSE(target->OnDropFiles(0, 0, names)) << "nothing dropped";
    // "second" is put at the front, so opening by position in the list and opening by sorted name
    // give different results.
    names.Add(wxString(second.string()));
    names.Add(wxString(first.string()));
    ASSERT_TRUE(target->OnDropFiles(10, 10, names));
    // The drop only starts the load, which runs on a worker; the frame buffer can be compared once
    // the view has settled.
    wait_until_settled(g_frame_view);
    EXPECT_EQ(g_frame_view->frame_buffer(), make_picture(picture_kind::patches, 48, 32, 0));

    names.Clear();
    names.Add(wxString(first.string()));
    // This drop meets a view that already has a video open, which the new file has to replace.
    ASSERT_TRUE(target->OnDropFiles(10, 10, names));
    wait_until_settled(g_frame_view);
    // The clip has three pictures, so holding picture 0 also shows that the view did not step on
    // by itself.
    EXPECT_EQ(g_frame_view->frame_buffer(), make_picture(picture_kind::gradient, 32, 24, 0));
    EXPECT_FALSE(g_play_timer->IsRunning()) << "as File > Open, it does not start playback";
}

// Resizes the window once and compares positions before and after. Expected places are derived
// from the measured client area, not from the outer size, because menu bar, status bar and borders
// take a share of it.
TEST_F(MainFrame, ResizingChangesOnlyTheViewsHeight) {
    const std::vector<wxWindow*> windows = children();
    // Reads the positions afresh at each call: the window pointers stay the same while their
    // rectangles change.
    const auto rects = [&] {
        std::vector<wxRect> r;
        for (wxWindow* w : windows) r.push_back(w->GetRect());
        return r;
    };
    const std::vector<wxRect> before = rects();
    const wxSize client_before = frame->GetClientSize();
    frame->SetSize(1000, 750);
    pump_events();
    const std::vector<wxRect> after = rects();
    const wxSize client = frame->GetClientSize();
    // Measured and not taken as 750 - 600, since the toolkit or the window manager may settle on
    // another size.
    const int grown = client.y - client_before.y;
    // If the window had not grown, the checks below would hold without showing anything about the
    // layout.
    ASSERT_GT(grown, 0);

    // The view takes the full width and every pixel of height gained.
    EXPECT_EQ(after[0].GetPosition(), wxPoint(0, 0));
    EXPECT_EQ(after[0].width, client.x);
    EXPECT_EQ(after[0].height, before[0].height + grown);
    // Slider rows: the slider stretches, its label keeps its size at the right.
    for (int slider : {1, 3, 5}) {
        SCOPED_TRACE("slider row " + std::to_string(slider));
        EXPECT_EQ(after[slider].height, before[slider].height);
        // The rows below the view move down by exactly the height the view gained, and so stay at
        // the bottom.
        EXPECT_EQ(after[slider].y, before[slider].y + grown);
        EXPECT_EQ(after[slider].x, 0);
        EXPECT_EQ(after[slider].width, client.x - slider_label_width);
        EXPECT_EQ(after[slider + 1].GetSize(), wxSize(slider_label_width, 20));
        // GetRight() is the last column inside the rectangle, x + width - 1, so a label touching
        // the edge ends at client.x - 1.
        EXPECT_EQ(after[slider + 1].GetRight(), client.x - 1);
    }
    // Buttons keep their size, packed from the left with 2 pixels each side.
    int x = 2;
    for (int button = 7; button < 11; ++button) {
        SCOPED_TRACE("button " + std::to_string(button));
        EXPECT_EQ(after[button].GetSize(), before[button].GetSize());
        EXPECT_EQ(after[button].x, x);
        EXPECT_EQ(after[button].y, before[button].y + grown);
        // 4 is the 2 pixels right of this button plus the 2 left of the next. A first button 80
        // wide would put the second at 2 + 80 + 4 = 86.
        x += after[button].width + 4;
    }
    // GetBottom() is the last line inside the button, so the distance to the client area's height
    // is 1 more than the gap of 2. With a client height of 700 the last line is 697.
    EXPECT_EQ(after[10].GetBottom() + 3, client.y) << "2 pixels below the button row";
}

// What the view's keys and the View menu change, as one line to compare.
std::string view_state() {
    const view_controller& c = g_frame_view->controller();
    // 64 by 48 is the size of the clip used by the test that calls this. Zoom and fit show up as a
    // change in where a picture of that size is placed.
    const wxRect placed = c.place(64, 48).picture;
    return "mode " + std::to_string(static_cast<int>(c.mode())) + ", gain " +
           std::to_string(c.difference_gain()) + ", placed " + std::to_string(placed.x) + "," +
           std::to_string(placed.y) + " " + std::to_string(placed.width) + ", fit " +
           std::to_string(c.fitting()) + ", info " + std::to_string(c.info_line_shown()) +
           ", paced " + std::to_string(c.paced()) + ", colour " + filter_colour_name(c.colour()) +
           ", A " + view_controller::setting_text(c.setting()) + ", B " +
           (c.setting_b() ? view_controller::setting_text(*c.setting_b()) : "none") + ", keys " +
           std::to_string(c.key_overlay_shown()) + ", plot " + std::to_string(c.plot_shown()) +
           ", threshold slider " + std::to_string(g_threshold_slider->GetValue()) +
           ", radius slider " + std::to_string(g_radius_slider->GetValue());
}

// Hands the view a character event directly, so neither focus nor a real key press is needed. This
// bypasses the application's key filter, which is why the Escape test sends real keys instead. The
// handler has finished on return, but a picture it asked for may still be on its way.
void type_char(int key) {
    wxKeyEvent typed(wxEVT_CHAR);
    // The code is stored both as key code and as Unicode character, as in a real character event,
    // so a handler may look at either.
    typed.m_keyCode = key;
    typed.m_uniChar = static_cast<wxChar>(key);
    typed.SetEventObject(g_frame_view);
    g_frame_view->ProcessWindowEvent(typed);
}

// One step of the sequence: the key and the menu command that are to have the same effect.
struct view_item_case {
    int key;
    int id;
    const char* shown;  // the key as the item says it
};

// Every View menu item does what its key does: the same sequence, once by
// the keys and once by the menu, goes through the same states, each step
// changing something; and each item says its key.
TEST_F(MainFrame, TheViewMenuItemsDoWhatTheirKeysDo) {
    testing_support::scratch_dir dir;
    const fs::path clip = dir / "clip.mkv";
    ASSERT_NO_FATAL_FAILURE(
        encode_clip(clip, picture_kind::gradient, 64, 48, 2, {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    // The order matters. Steps build on the state left by the ones before: B has to be kept with
    // "b" before "x" can swap it with A. The check on runs[0][10] further down also counts on "x"
    // being the tenth step.
    const std::vector<view_item_case> cases = {
        {'+', action_zoom_in, "+"},      {'-', action_zoom_out, "-"},
        {'0', action_fit, "0"},          {'1', action_one_to_one, "1"},
        {'s', action_split, "s"},        {'d', action_difference, "d"},
        {']', action_more_gain, "]"},    {'[', action_less_gain, "["},
        {'b', action_setting_b, "b"},    {'x', action_swap_settings, "x"},
        {'b', action_setting_b, "b"},    {'c', action_colour, "c"},
        {'r', action_radius, "r"},       {'a', action_noise_source, "a"},
        {'a', action_noise_source, "a"}, {'t', action_pacing, "t"},
        {'i', action_info_line, "i"},    {'p', action_plot, "p"},
        {'?', action_key_overlay, "?"},
    };
    wxMenu* view_menu = frame->GetMenuBar()->GetMenu(1);
    EXPECT_EQ(frame->GetMenuBar()->GetMenuLabel(1), "&View");
    // The first entry becomes the run by keys, the second the run by menu. Each holds the state
    // before the first step and then one state after each step.
    std::vector<std::vector<std::string>> runs;
    for (const bool by_menu : {false, true}) {
        SCOPED_TRACE(by_menu ? "by the menu" : "by the keys");
        g_frame_view->load_video(clip);
        wait_until_settled(g_frame_view);
        std::vector<std::string> states{view_state()};
        for (const view_item_case& row : cases) {
            SCOPED_TRACE(row.shown);
            // Between B kept and the swap, A moves on: the swap then shows.
            if (row.id == action_swap_settings) {
                // When B was just kept, A and B are the same and a swap would change nothing.
                // Moving A to 30 makes the swap visible.
                g_threshold_slider->SetValue(30);
                // SetValue() sends no event, so the new value has to be passed on to the view by
                // hand.
                show_slider_values();
            }
            if (by_menu) {
                wxMenuItem* item = view_menu->FindItem(row.id);
                ASSERT_NE(item, nullptr);
                EXPECT_TRUE(item->GetItemLabelText().EndsWith(wxString("(") + row.shown + ")"))
                    << item->GetItemLabelText();
                // Sends the command that choosing the item would send, without opening the menu on
                // the screen.
                wxCommandEvent chosen(wxEVT_MENU, row.id);
                chosen.SetEventObject(frame);
                frame->ProcessWindowEvent(chosen);
            } else {
                type_char(row.key);
            }
            // A step may have the picture filtered again on a worker, so the state is read after
            // that has ended.
            wait_until_settled(g_frame_view);
            states.push_back(view_state());
            // Without this check, two runs in which a key and its item both did nothing would
            // still compare equal.
            EXPECT_NE(states[states.size() - 2], states.back()) << "the step changed something";
        }
        runs.push_back(states);
        // Back to where the window starts, for the second run.
        g_threshold_slider->SetValue(10);
        show_slider_values();
        // Undoes the sequence. "r" is typed three times because, with the one in the sequence,
        // four steps bring the radius round to 0; "c", "t", "i", "p" and "?" switch back with one
        // more press, and "d" leaves the difference view.
        for (const int key : {'c', 'r', 'r', 'r', 't', 'i', 'p', '?', 'd'}) type_char(key);
        g_frame_view->controller().actual_size();
    }
    // This covers the entry before the first step as well, so it would also show if the reset
    // between the runs had left something changed.
    EXPECT_EQ(runs[0], runs[1]);
    // The swap moved the threshold slider to B's setting, and back.
    EXPECT_NE(runs[0][10].find("A levels 1, threshold 10, B levels 1, threshold 30"),
              std::string::npos)
        << runs[0][10];
    // Index 0 is the state before the first step, so index 10 follows the tenth, the swap. B had
    // been kept at 10 and A moved to 30; afterwards A is 10, B is 30 and the slider has followed
    // A.
    EXPECT_NE(runs[0][10].find("threshold slider 10"), std::string::npos) << runs[0][10];
}

// ? shows the key overlay, Escape hides it (rather than stopping), and
// Help > Keys shows it too.
TEST_F(MainFrame, TheKeyOverlayComesAndGoes) {
    type_char('?');
    EXPECT_TRUE(g_frame_view->controller().key_overlay_shown());
    // Escape has two meanings, so playback has to be running: only then can the test see whether a
    // press hid the overlay or stopped the timer.
    g_play_timer->Start(1000);
    frame->Raise();
    g_frame_view->SetFocus();
    // Simulated keys go to whichever window has the focus, and the focus arrives with later
    // events, so the test waits until the view has it.
    ASSERT_TRUE(wait_until([] { return wxWindow::FindFocus() == g_frame_view; }, 10000));
    wxUIActionSimulator simulator;
    const auto escape = [&] {
        // Through the application's key filter, as a user presses it.
        event_counter released(g_frame_view, wxEVT_KEY_UP);
        simulator.Char(WXK_ESCAPE);
        ASSERT_TRUE(released.wait_event());
    };
    // The first press is used up by the overlay and leaves playback running; the second finds no
    // overlay and stops it.
    escape();
    EXPECT_FALSE(g_frame_view->controller().key_overlay_shown());
    EXPECT_TRUE(g_play_timer->IsRunning());
    escape();
    EXPECT_FALSE(g_play_timer->IsRunning()) << "then Escape stops, as before";
    wxCommandEvent keys(wxEVT_MENU, action_key_overlay);
    keys.SetEventObject(frame);
    frame->ProcessWindowEvent(keys);
    EXPECT_TRUE(g_frame_view->controller().key_overlay_shown());
    // View and Help both hold an item with this id, so the lookup goes to the Help menu at index 2
    // and not to the whole menu bar.
    EXPECT_EQ(frame->GetMenuBar()->GetMenu(2)->FindItem(action_key_overlay)->GetItemLabelText(),
              "Keys (?)");
}

// The status bar shows the controller's fields as they stand.
TEST_F(MainFrame, TheStatusBarShowsTheStateOfTheView) {
    testing_support::scratch_dir dir;
    const fs::path clip = dir / "status.mkv";
    ASSERT_NO_FATAL_FAILURE(
        encode_clip(clip, picture_kind::gradient, 64, 48, 3, {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    g_frame_view->load_video(clip);
    wait_until_settled(g_frame_view);
    // Switches the view to the filtered picture, which the fields for the rendering and for the
    // filter's time report on below.
    swap_rendering();
    wait_until_settled(g_frame_view);
    // The bar is brought up to date some time after the view has settled, so the test waits for
    // the picture's field first. Pictures are counted from 0: the first of three is "picture 0 of
    // 3".
    ASSERT_TRUE(wait_until([] {
        return g_status_bar->GetStatusText(view_controller::status_picture) ==
               "picture 0 of 3 at 0:00.000";
    }));
    wxStatusBar* bar = frame->GetStatusBar();
    ASSERT_EQ(bar->GetFieldsCount(), view_controller::status_field_count);
    EXPECT_EQ(bar->GetStatusText(view_controller::status_file), "status.mkv");
    EXPECT_EQ(bar->GetStatusText(view_controller::status_rendering), "filtered");
    EXPECT_EQ(bar->GetStatusText(view_controller::status_setting),
              "levels 1, threshold 10, rgb, radius 0");
    // The time and the device depend on the machine, so just the fixed middle of the text is
    // looked for.
    EXPECT_TRUE(bar->GetStatusText(view_controller::status_filter).Contains(" ms a picture on "));
    EXPECT_EQ(bar->GetStatusText(view_controller::status_rate), "stopped");
    EXPECT_EQ(bar->GetStatusText(view_controller::status_pending), "");
    EXPECT_TRUE(g_threshold_slider->GetToolTipText().Contains("noise"));
    EXPECT_TRUE(g_levels_slider->GetToolTipText().StartsWith("Levels"));
    EXPECT_TRUE(g_radius_slider->GetToolTipText().StartsWith("Radius"));
    EXPECT_EQ(g_radius_label->GetToolTipText(), g_radius_slider->GetToolTipText());
    // r steps the radius: the slider, its label and the setting's field follow.
    type_char('r');
    wait_until_settled(g_frame_view);
    // Updates the bar at once, so the field can be compared without another wait.
    show_status();
    EXPECT_EQ(g_radius_slider->GetValue(), 1);
    // The word follows the number: "1 picture" here, but "0 pictures" in the label the window
    // starts with.
    EXPECT_EQ(g_radius_label->GetLabel(), "Radius 1 picture");
    EXPECT_EQ(bar->GetStatusText(view_controller::status_setting),
              "levels 1, threshold 10, rgb, radius 1");
}

}  // namespace
