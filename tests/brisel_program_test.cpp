// SPDX-License-Identifier: MIT
// The real brisel program as a user starts it, on the X display: its
// message boxes, its window, its first frame and its console.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

// The programs under test: those of this build, or installed ones named by
// BRISEL_PROGRAM and BRISEL_FRAMES_PROGRAM (the package check runs this
// suite against a package's files that way).
std::string program(const char* variable, const char* built) {
    const char* chosen = std::getenv(variable);
    return chosen && *chosen ? chosen : built;
}
std::string brisel_program() {
    return program("BRISEL_PROGRAM", BRISEL);
}
std::string brisel_frames_program() {
    return program("BRISEL_FRAMES_PROGRAM", BRISEL_FRAMES);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Visible windows whose name matches the regular expression `name`.
std::vector<std::string> visible_windows(const std::string& name) {
    return lines_of(run_command({"xdotool", "search", "--onlyvisible", "--name", name}).out);
}

// The program's visible windows: the main window, its boxes and its menus.
std::vector<std::string> brisel_windows() {
    return lines_of(run_command({"xdotool", "search", "--onlyvisible", "--class", "^brisel$"}).out);
}

// GTK leaves a message box's X window without a name (its caption is not
// shown without a window manager): it is the visible window of brisel's
// class that is not the main window.
std::vector<std::string> message_boxes() {
    std::vector<std::string> boxes;
    for (const std::string& id : brisel_windows()) {
        if (run_command({"xdotool", "getwindowname", id}).out == "\n") boxes.push_back(id);
    }
    return boxes;
}

// Looks every 50 ms, for at most `ms`, until `condition` holds; whether it
// came to hold.
bool poll_until(const std::function<bool()>& condition, int ms = 30000) {
    for (int waited = 0;; waited += 50) {
        if (condition()) return true;
        if (waited >= ms) return false;
        usleep(50000);
    }
}

// Waits up to `ms` for `find` to give a window; its id, or empty.
template <typename Finder>
std::string wait_for(Finder find, int ms = 30000) {
    std::string found;
    poll_until(
        [&] {
            const auto ids = find();
            if (!ids.empty()) found = ids.front();
            return !ids.empty();
        },
        ms);
    return found;
}

std::string wait_for_window(const std::string& name) {
    return wait_for([&] { return visible_windows(name); });
}

void press_return(const std::string& window) {
    run_command({"xdotool", "windowfocus", "--sync", window});
    run_command({"xdotool", "key", "--clearmodifiers", "Return"});
}

// Dismisses the next message box; false when none came.
bool dismiss_message_box() {
    const std::string box = wait_for(message_boxes);
    if (box.empty()) return false;
    press_return(box);
    return poll_until(
        [&] {
            const auto open = message_boxes();
            return std::find(open.begin(), open.end(), box) == open.end();
        },
        10000);
}

struct screen {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const {
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

// The whole screen, or the window `window`, as RGB24.
screen screenshot(const std::string& window = "root") {
    scratch_dir dir;
    const fs::path file = dir / "shot.ppm";
    run_command({"import", "-window", window, "-depth", "8", "ppm:" + file.string()});
    screen shot;
    std::ifstream in(file.string(), std::ios::binary);
    std::string magic;
    int maximum = 0;
    in >> magic >> shot.width >> shot.height >> maximum;
    in.get();
    shot.rgb.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
    in.read(reinterpret_cast<char*>(shot.rgb.data()),
            static_cast<std::streamsize>(shot.rgb.size()));
    return shot;
}

// Where `picture` (width x height RGB24) appears on the screen, looked for
// within the first rows and columns, where the view starts; (-1, -1) if not.
std::pair<int, int> find_picture(const screen& shot, const std::vector<std::uint8_t>& picture,
                                 int width, int height) {
    for (int oy = 0; oy < 80 && oy + height <= shot.height; ++oy) {
        for (int ox = 0; ox < 20 && ox + width <= shot.width; ++ox) {
            bool same = true;
            for (int y = 0; y < height && same; ++y) {
                same = std::equal(picture.begin() + static_cast<std::ptrdiff_t>(y) * width * 3,
                                  picture.begin() + static_cast<std::ptrdiff_t>(y + 1) * width * 3,
                                  shot.at(ox, oy + y));
            }
            if (same) return {ox, oy};
        }
    }
    return {-1, -1};
}

bool picture_on_screen(const screen& shot, const std::vector<std::uint8_t>& picture, int width,
                       int height) {
    return find_picture(shot, picture, width, height).first >= 0;
}

// The width x height pixels of `shot` from (x, y), as RGB24.
std::vector<std::uint8_t> region(const screen& shot, std::pair<int, int> at, int width,
                                 int height) {
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < height; ++y) {
        pixels.insert(pixels.end(), shot.at(at.first, at.second + y),
                      shot.at(at.first + width, at.second + y));
    }
    return pixels;
}

// The keys reach the program in order; what each does is for the caller to
// wait for.
void keys(const std::string& window, const std::vector<std::string>& names) {
    run_command({"xdotool", "windowfocus", "--sync", window});
    for (const std::string& name : names) {
        run_command({"xdotool", "key", "--clearmodifiers", name});
    }
}

// Dismisses the About box; false when it stays.
bool close_about_box(const std::string& about) {
    keys(about, {"Return"});
    return poll_until([] { return visible_windows("^About$").empty(); }, 10000);
}

void type_text(const std::string& text) {
    run_command({"xdotool", "type", "--delay", "5", text});
}

// Waits up to `ms` for `picture` to be on the screen.
bool wait_for_picture(const std::vector<std::uint8_t>& picture, int width, int height,
                      int ms = 20000) {
    return poll_until([&] { return picture_on_screen(screenshot(), picture, width, height); }, ms);
}

// The width x height pixels at `at` once they have stopped changing: two
// screenshots in a row agree. Empty when they still change after `ms`.
std::vector<std::uint8_t> settled_region(std::pair<int, int> at, int width, int height,
                                         int ms = 20000) {
    std::vector<std::uint8_t> before = region(screenshot(), at, width, height);
    std::vector<std::uint8_t> settled;
    poll_until(
        [&] {
            std::vector<std::uint8_t> now = region(screenshot(), at, width, height);
            if (now == before) settled = std::move(now);
            before = std::move(now);
            return !settled.empty();
        },
        ms);
    return settled;
}

// The whole screen once it has stopped changing, as settled_region.
bool screen_settles(int ms = 20000) {
    std::vector<std::uint8_t> before = screenshot().rgb;
    return poll_until(
        [&] {
            std::vector<std::uint8_t> now = screenshot().rgb;
            const bool same = now == before;
            before = std::move(now);
            return same;
        },
        ms);
}

// Opens the Open box from `window` with Ctrl+O, types `name` into its
// location entry and presses Return; false when no box came. GTK's file
// chooser reads its folder in the background once it shows, and a Return
// typed before it has finished is lost now and then (a quarter of the time
// on two loaded cores), leaving the box up: the box is left until the
// screen has settled before it gets its keys.
bool open_from_dialog(const std::string& window, const std::string& name) {
    keys(window, {"ctrl+o"});
    const std::string dialog = wait_for_window("^Open video file$");
    if (dialog.empty() || !screen_settles()) return false;
    keys(dialog, {"ctrl+l"});
    type_text(name);
    keys(dialog, {"Return"});
    return true;
}

class BriselProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(visible_windows(".").empty()) << "the display is not empty";
        ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::patches, 320, 240, 1,
                                            {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    }

    std::vector<std::uint8_t> first_picture(const fs::path& video) {
        const command_result raw =
            run_command({brisel_frames_program(), "--raw", "--count", "1", video.string()});
        EXPECT_EQ(raw.exit_status, 0);
        return {raw.out.begin(), raw.out.end()};
    }

    scratch_dir dir;
    fs::path clip = dir / "clip.mkv";
};

TEST_F(BriselProgram, WithoutArgumentsShowsTheWindowAndNoBox) {
    child_process brisel({brisel_program()}, {}, child_process::streams::terminal);
    const std::string window = wait_for_window("^Brisel$");
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(message_boxes().empty());
    const command_result geometry = run_command({"xdotool", "getwindowgeometry", window});
    EXPECT_NE(geometry.out.find("Geometry: 800x600"), std::string::npos) << geometry.out;
    EXPECT_TRUE(brisel.running());
}

// The window manager is given the program's icon through the window's
// _NET_WM_ICON, at each size the package installs that fits in one X
// request with the smaller ones: GDK leaves out the 256x256 one.
TEST_F(BriselProgram, TheWindowCarriesTheIconAtEachSize) {
    child_process brisel({brisel_program()}, {}, child_process::streams::terminal);
    const std::string window = wait_for_window("^Brisel$");
    ASSERT_FALSE(window.empty());
    const command_result icons = run_command({"xprop", "-id", window, "_NET_WM_ICON"});
    ASSERT_EQ(icons.exit_status, 0);
    for (const int size : {16, 24, 32, 48, 64, 128}) {
        const std::string side = std::to_string(size);
        EXPECT_NE(icons.out.find("Icon (" + side + " x " + side + "):"), std::string::npos)
            << "no " << side << "x" << side << " icon";
    }
}

struct start_case {
    const char* name;
    std::string file_name;
    const char* locale;  // LC_ALL for the program
};

// The box showing the argument comes before the window; then the first
// frame is on screen. The name's bytes reach the decoder as they are, and a
// locale the machine lacks does not stop the program.
TEST_F(BriselProgram, OneVideoIsShownInABoxThenItsFirstFrame) {
    const std::vector<start_case> cases = {
        {"plain name", "clip.mkv", "C.UTF-8"},
        {"UTF-8 name", "caf\xc3\xa9 \xd0\x96.mkv", "C.UTF-8"},
        {"bytes that are not UTF-8", "\xff\xfe.mkv", "C.UTF-8"},
        {"a locale this machine lacks", "clip.mkv", "xx_YY.broken"},
    };
    for (const start_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path video = dir / row.file_name;
        if (!fs::exists(video)) fs::copy_file(clip, video);
        scoped_environment locale("LC_ALL", row.locale);
        child_process brisel({brisel_program(), video.string()}, {},
                             child_process::streams::terminal);
        ASSERT_FALSE(wait_for(message_boxes).empty());
        EXPECT_TRUE(visible_windows("^Brisel$").empty()) << "the box comes before the window";
        ASSERT_TRUE(dismiss_message_box());
        ASSERT_FALSE(wait_for_window("^Brisel$").empty());
        EXPECT_TRUE(wait_for_picture(first_picture(clip), 320, 240));
        EXPECT_TRUE(message_boxes().empty()) << "the file was opened";
    }
}

// The whole tool driven from the keyboard, as a user would: open from the
// menu, step, flip to the filtered rendering (with the sliders' starting
// values, levels 1 and threshold 10), play, stop, the About box, a typed
// name that does not exist, and Alt+X while playing.
TEST_F(BriselProgram, DrivenFromTheKeyboard) {
    const fs::path video = dir / "steps.mkv";
    constexpr int frames = 250;  // 2.5 s of playback at most: Escape comes before the end
    // Gradient pictures tell only 25 indices apart, so the last one is of
    // another kind: a stop anywhere before it shows something else.
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i + 1 < frames; ++i) {
        pictures.push_back(make_picture(picture_kind::gradient, 160, 120, i));
    }
    pictures.push_back(make_picture(picture_kind::patches, 160, 120, 0));
    ASSERT_NO_FATAL_FAILURE(
        encode_pictures(video, pictures, 160, 120, {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    const auto picture = [&](int index, bool filtered) {
        std::vector<std::string> arguments = {brisel_frames_program(), "--raw", "--count",
                                              std::to_string(index + 1)};
        if (filtered) arguments.insert(arguments.end(), {"--levels", "1", "--threshold", "10"});
        arguments.push_back(video.string());
        const command_result raw = run_command(arguments);
        const std::size_t size = 160 * 120 * 3;
        return std::vector<std::uint8_t>(raw.out.end() - size, raw.out.end());
    };

    const std::vector<std::uint8_t> second = picture(1, false);
    const std::vector<std::uint8_t> second_filtered = picture(1, true);
    const std::vector<std::uint8_t> last = picture(frames - 1, false);
    ASSERT_NE(second_filtered, second) << "the filter changes the picture";

    child_process brisel({brisel_program()}, {}, child_process::streams::terminal);
    const std::string window = wait_for_window("^Brisel$");
    ASSERT_FALSE(window.empty());

    ASSERT_TRUE(open_from_dialog(window, video.string()));
    ASSERT_TRUE(wait_for_picture(picture(0, false), 160, 120)) << "the first picture";
    const std::pair<int, int> view_origin = find_picture(screenshot(), picture(0, false), 160, 120);

    keys(window, {"Next"});  // Page Down
    EXPECT_TRUE(wait_for_picture(second, 160, 120)) << "Page Down: the second";
    keys(window, {"space"});
    EXPECT_TRUE(wait_for_picture(second_filtered, 160, 120)) << "Space: the second, filtered";
    keys(window, {"space"});
    EXPECT_TRUE(wait_for_picture(second, 160, 120)) << "Space again: unfiltered";

    keys(window, {"Return"});
    EXPECT_TRUE(poll_until([&] { return region(screenshot(), view_origin, 160, 120) != second; }))
        << "played on";
    // The program takes its keys in order: once F1's box is up, the Escape
    // before it has stopped playback, and the picture on screen stays (two
    // screenshots alike while a loaded program is slow to draw the next
    // picture would not tell).
    keys(window, {"Escape", "F1"});
    const std::string about = wait_for_window("^About$");  // it has a parent, and so its caption
    ASSERT_FALSE(about.empty()) << "the About box";
    ASSERT_TRUE(close_about_box(about));
    const std::vector<std::uint8_t> stopped = settled_region(view_origin, 160, 120);
    ASSERT_FALSE(stopped.empty()) << "and stopped";
    EXPECT_NE(stopped, last) << "by Escape, before the end of the video";

    ASSERT_TRUE(open_from_dialog(window, (dir / "typed but missing.mkv").string()));
    EXPECT_TRUE(dismiss_message_box()) << "\"Could not open\" for the typed name";
    EXPECT_EQ(settled_region(view_origin, 160, 120), stopped) << "the last picture stays";

    keys(window, {"Return", "alt+x"});
    EXPECT_EQ(brisel.wait_for_exit(10000), 0) << "Alt+X while playing ends the program";
}

// The view's own keys in the real window, the picture given the focus by a
// click: Left and Home after the video has played to its end, Right, g with
// a picture number typed into its box, and Run from there to the end again.
// The gradient pictures tell 25 indices apart, so the clip has no more.
TEST_F(BriselProgram, StepsBackAndGoesToPicturesFromTheKeyboard) {
    const fs::path video = dir / "back.mkv";
    constexpr int width = 160, height = 120, frames = 25;
    ASSERT_NO_FATAL_FAILURE(encode_clip(video, picture_kind::gradient, width, height, frames,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    const auto picture = [&](int index) {
        return make_picture(picture_kind::gradient, width, height, index);
    };
    child_process brisel({brisel_program(), video.string()}, {}, child_process::streams::terminal);
    ASSERT_TRUE(dismiss_message_box());
    const std::string window = wait_for_window("^Brisel$");
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_for_picture(picture(frames - 1), width, height)) << "played to the end";
    const std::pair<int, int> at = find_picture(screenshot(), picture(frames - 1), width, height);
    run_command({"xdotool", "mousemove", std::to_string(at.first + width / 2),
                 std::to_string(at.second + height / 2), "click", "1"});

    keys(window, {"Escape", "Left", "Left"});
    EXPECT_TRUE(wait_for_picture(picture(frames - 3), width, height)) << "Left twice";
    keys(window, {"Home"});
    EXPECT_TRUE(wait_for_picture(picture(0), width, height)) << "Home";
    keys(window, {"Right", "Right"});
    EXPECT_TRUE(wait_for_picture(picture(2), width, height)) << "Right twice";
    keys(window, {"Left"});
    EXPECT_TRUE(wait_for_picture(picture(1), width, height)) << "Left";
    keys(window, {"g"});
    const std::string box = wait_for_window("^Go to$");
    ASSERT_FALSE(box.empty()) << "g: the go-to box";
    ASSERT_TRUE(screen_settles()) << "the box drawn, its entry focused";
    keys(box, {"ctrl+a"});
    type_text("20");
    keys(box, {"Return"});
    EXPECT_TRUE(wait_for_picture(picture(20), width, height)) << "go to picture 20";
    // Regression: the application's key filter took the box's Return for
    // Run, which played on past picture 20 under a box that stayed.
    EXPECT_TRUE(poll_until([] { return visible_windows("^Go to$").empty(); }, 10000))
        << "Return closed the box";
    EXPECT_EQ(settled_region(at, width, height), picture(20)) << "and picture 20 stays";
    keys(window, {"Return"});
    EXPECT_TRUE(wait_for_picture(picture(frames - 1), width, height)) << "Run plays on to the end";
}

// The compare modes in the real window, from its keys and the pointer:
// `d` shows the difference at gain 4 and `]` doubles it, `d` again the
// picture; `s` splits it where the pointer is, and the divider follows the
// pointer. The filter is at the sliders' starting values, levels 1 and
// threshold 10, and the window opens at 1:1.
TEST_F(BriselProgram, ComparesTheRenderingsFromTheKeysAndThePointer) {
    const fs::path video = dir / "compare.mkv";
    constexpr int width = 160, height = 120;
    ASSERT_NO_FATAL_FAILURE(encode_clip(video, picture_kind::noisy_patches, width, height, 1,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    const std::vector<std::uint8_t> unfiltered =
        make_picture(picture_kind::noisy_patches, width, height, 0);
    const command_result raw = run_command(
        {brisel_frames_program(), "--raw", "--levels", "1", "--threshold", "10", video.string()});
    const std::vector<std::uint8_t> filtered(raw.out.begin(), raw.out.end());
    ASSERT_EQ(filtered.size(), unfiltered.size());
    ASSERT_NE(filtered, unfiltered);
    const auto difference = [&](int gain) {
        std::vector<std::uint8_t> made(unfiltered.size());
        for (std::size_t i = 0; i < made.size(); ++i)
            made[i] = std::clamp(128 + gain * (filtered[i] - unfiltered[i]), 0, 255);
        return made;
    };

    child_process brisel({brisel_program(), video.string()}, {}, child_process::streams::terminal);
    ASSERT_TRUE(dismiss_message_box());
    const std::string window = wait_for_window("^Brisel$");
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_for_picture(unfiltered, width, height));
    const std::pair<int, int> at = find_picture(screenshot(), unfiltered, width, height);
    run_command({"xdotool", "mousemove", std::to_string(at.first + 10),
                 std::to_string(at.second + 10), "click", "1"});

    keys(window, {"d"});
    EXPECT_TRUE(wait_for_picture(difference(4), width, height)) << "d: the difference at gain 4";
    keys(window, {"bracketright"});
    EXPECT_TRUE(wait_for_picture(difference(8), width, height)) << "]: at gain 8";
    keys(window, {"d"});
    EXPECT_TRUE(wait_for_picture(unfiltered, width, height)) << "d again: the picture";

    for (const int divider : {60, 100}) {
        SCOPED_TRACE("the divider at picture column " + std::to_string(divider));
        run_command({"xdotool", "mousemove", std::to_string(at.first + divider),
                     std::to_string(at.second + height / 2)});
        if (divider == 60) keys(window, {"s"});
        // Left of the divider's column the picture, right of it the
        // filtered rendering; the column itself is the divider's line.
        std::vector<std::uint8_t> split = unfiltered;
        for (int y = 0; y < height; ++y)
            for (int x = divider; x < width; ++x)
                for (int c = 0; c < 3; ++c) {
                    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3 + c;
                    split[i] = filtered[i];
                }
        const auto matches = [&] {
            const std::vector<std::uint8_t> shown = region(screenshot(), at, width, height);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    if (x == divider) continue;
                    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
                    if (std::memcmp(&shown[i], &split[i], 3) != 0) return false;
                }
            return true;
        };
        EXPECT_TRUE(poll_until(matches, 20000));
    }
}

TEST_F(BriselProgram, AMissingFileIsReportedAfterTheArgument) {
    child_process brisel({brisel_program(), (dir / "no such.mkv").string()}, {},
                         child_process::streams::terminal);
    ASSERT_TRUE(dismiss_message_box()) << "the argument's box";
    // The file is opened on a worker, so the window may show before the box.
    ASSERT_TRUE(dismiss_message_box()) << "the \"Could not open\" box";
    ASSERT_FALSE(wait_for_window("^Brisel$").empty());
    EXPECT_TRUE(message_boxes().empty());
}

TEST_F(BriselProgram, SeveralArgumentsAreReportedAndIgnored) {
    child_process brisel({brisel_program(), clip.string(), "b", "c"}, {},
                         child_process::streams::terminal);
    ASSERT_TRUE(dismiss_message_box());
    ASSERT_FALSE(wait_for_window("^Brisel$").empty());
    ASSERT_TRUE(screen_settles()) << "the window is drawn";
    EXPECT_TRUE(message_boxes().empty()) << "nothing was loaded, nothing failed";
    EXPECT_FALSE(picture_on_screen(screenshot(), first_picture(clip), 320, 240));
}

struct relative_name_case {
    const char* name;
    std::string given;
};

// Regression: a relative name was looked up beside the executable, not in
// the directory the program was started from, where every other program
// looks. The same names beside the executable hold another picture.
TEST_F(BriselProgram, ARelativeNameIsFoundWhereTheProgramWasStarted) {
    const fs::path bin = dir / "bin";
    const fs::path started = dir / "started";
    fs::create_directories(bin / "below");
    fs::create_directories(started / "below");
    fs::copy_file(brisel_program(), bin / "brisel");
    fs::permissions(bin / "brisel", fs::perms::owner_all);
    const fs::path other = dir / "other.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(other, picture_kind::gradient, 320, 240, 1,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    for (const char* name : {"clip.mkv", "below/clip.mkv"}) {
        fs::copy_file(clip, started / name);
        fs::copy_file(other, bin / name);
    }
    const std::vector<relative_name_case> cases = {
        {"a bare name", "clip.mkv"},
        {"a name in a folder below", "below/clip.mkv"},
    };
    for (const relative_name_case& row : cases) {
        SCOPED_TRACE(row.name);
        child_process brisel({(bin / "brisel").string(), row.given}, started,
                             child_process::streams::terminal);
        ASSERT_TRUE(dismiss_message_box());
        ASSERT_FALSE(wait_for_window("^Brisel$").empty());
        EXPECT_TRUE(wait_for_picture(first_picture(clip), 320, 240)) << "the started-from one";
        EXPECT_TRUE(message_boxes().empty()) << "the file was found";
    }
}

struct toolkit_option_case {
    const char* name;
    std::vector<std::string> arguments;  // "FILE" stands for the video's name
    std::string file_name;
};

// Regression: the toolkit's own options were counted as files, and two
// arguments made a "Got 2 args" box instead of a picture. The video's name
// still reaches the decoder as its exact bytes.
TEST_F(BriselProgram, TheToolkitsOwnOptionsAreNotTakenForFiles) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    const std::vector<toolkit_option_case> cases = {
        {"--display=DISPLAY FILE", {std::string("--display=") + display, "FILE"}, "clip.mkv"},
        {"--display DISPLAY FILE, a UTF-8 name", {"--display", display, "FILE"}, "caf\xc3\xa9.mkv"},
        {"FILE --name NAME, a name that is not UTF-8", {"FILE", "--name", "judge"}, "\xff\xfe.mkv"},
    };
    for (const toolkit_option_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path video = dir / row.file_name;
        if (!fs::exists(video)) fs::copy_file(clip, video);
        std::vector<std::string> argv = {brisel_program()};
        for (const std::string& argument : row.arguments) {
            argv.push_back(argument == "FILE" ? video.string() : argument);
        }
        child_process brisel(argv, {}, child_process::streams::terminal);
        ASSERT_TRUE(dismiss_message_box()) << "the argument's box";
        ASSERT_FALSE(wait_for_window("^Brisel$").empty());
        EXPECT_TRUE(wait_for_picture(first_picture(clip), 320, 240)) << "the video was opened";
        EXPECT_TRUE(message_boxes().empty());
    }
}

struct own_option_case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_status;
    std::string out;  // what standard output begins with
    std::string err;  // and standard error
};

// Regression: --help, --version and an unknown option were taken for file
// names, and without a display the program ended with "Unable to
// initialize GTK+" (255). They are answered before the toolkit starts: the
// usage or the version on standard output, or a usage error naming the
// option on standard error (2).
TEST_F(BriselProgram, AnswersItsOwnOptionsWithoutADisplay) {
    const std::string usage = "usage: brisel [OPTION]... [VIDEO]\n";
    const std::vector<own_option_case> cases = {
        {"--help", {"--help"}, 0, usage, ""},
        {"-h after a name", {"clip.mkv", "-h"}, 0, usage, ""},
        {"--version", {"--version"}, 0, std::string("brisel ") + BRISEL_VERSION + "\n", ""},
        {"an unknown option", {"--bogus"}, 2, "", "brisel: unknown option '--bogus'\n" + usage},
        {"an unknown option after a name",
         {"clip.mkv", "-x"},
         2,
         "",
         "brisel: unknown option '-x'\n" + usage},
        {"a toolkit option without its value",
         {"--display"},
         2,
         "",
         "brisel: option '--display' needs a value\n" + usage},
        {"--noise without its file",
         {"--noise"},
         2,
         "",
         "brisel: option '--noise' needs a value\n"},
        {"--noise with a model file that does not parse",
         {"--noise", (dir / "bad-model.txt").string()},
         2,
         "",
         "brisel: option '--noise': " + (dir / "bad-model.txt").string() +
             ": line 2: unknown keyword 'loud'\n"},
        {"--noise with no such file",
         {"--noise=" + (dir / "no-model.txt").string()},
         2,
         "",
         "brisel: option '--noise': " + (dir / "no-model.txt").string() + ": cannot be read\n"},
    };
    std::ofstream((dir / "bad-model.txt").string()) << "brisel-noise-model 1\nloud 3\n";
    const scoped_environment no_display("DISPLAY", nullptr);
    const scoped_environment no_wayland("WAYLAND_DISPLAY", nullptr);
    for (const own_option_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv = {brisel_program()};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const command_result result = run_command(argv);
        EXPECT_EQ(result.exit_status, row.exit_status);
        EXPECT_EQ(result.out.substr(0, row.out.size()), row.out);
        EXPECT_EQ(result.err.substr(0, row.err.size()), row.err);
        EXPECT_EQ(result.out.empty(), row.out.empty()) << result.out;
        EXPECT_EQ(result.err.empty(), row.err.empty()) << result.err;
    }
    // The usage names every option and the one video.
    const std::string help = run_command({brisel_program(), "--help"}).out;
    for (const char* said : {"[VIDEO]", "-h, --help", "--version", "--display=DISPLAY"})
        EXPECT_NE(help.find(said), std::string::npos) << said;
}

struct end_of_options_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string file_name;  // of the video, in the directory it is started in
};

// After `--` a name that looks like an option is a name: the video opens.
TEST_F(BriselProgram, AfterTwoDashesANameThatLooksLikeAnOptionIsOpened) {
    const std::vector<end_of_options_case> cases = {
        {"-- --help", {"--", "--help"}, "--help"},
        {"--name judge -- --bogus", {"--name", "judge", "--", "--bogus"}, "--bogus"},
    };
    for (const end_of_options_case& row : cases) {
        SCOPED_TRACE(row.name);
        fs::copy_file(clip, dir / row.file_name, fs::copy_options::overwrite_existing);
        std::vector<std::string> argv = {brisel_program()};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        child_process brisel(argv, dir.path(), child_process::streams::terminal);
        ASSERT_TRUE(dismiss_message_box()) << "the argument's box";
        ASSERT_FALSE(wait_for_window("^Brisel$").empty());
        EXPECT_TRUE(wait_for_picture(first_picture(clip), 320, 240)) << "the video was opened";
        EXPECT_TRUE(message_boxes().empty());
    }
}

// Started with its streams redirected, as from a launcher, Brisel opens a
// console window of its own, and what FFmpeg writes shows there, not in the
// files the streams were redirected to.
TEST_F(BriselProgram, WithoutATerminalItOpensAConsoleWindow) {
    // An MP4 cut short before its index: FFmpeg says "moov atom not found".
    const fs::path whole = dir / "whole.mp4";
    ASSERT_NO_FATAL_FAILURE(
        encode_clip(whole, picture_kind::gradient, 64, 48, 10, {"-c:v", "libx264"}));
    std::ifstream in(whole.string(), std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream((dir / "broken.mp4").string(), std::ios::binary) << head;

    const fs::path out = dir / "out.txt";
    const fs::path err = dir / "err.txt";
    std::optional<child_process> brisel;
    brisel.emplace(std::vector<std::string>{brisel_program(), (dir / "broken.mp4").string()},
                   fs::path(), child_process::streams::files, out, err);
    const std::string console = wait_for_window("^Brisel console$");
    ASSERT_FALSE(console.empty());
    ASSERT_TRUE(dismiss_message_box());
    ASSERT_TRUE(dismiss_message_box()) << "the \"Could not open\" box";
    ASSERT_FALSE(wait_for_window("^Brisel$").empty());

    const fs::path bound = fs::read_symlink("/proc/" + std::to_string(brisel->pid()) + "/fd/2");
    EXPECT_EQ(bound.string().rfind("/dev/pts/", 0), 0u) << bound;
    EXPECT_EQ(fs::file_size(err), 0u) << "FFmpeg's words went to the console";
    EXPECT_EQ(fs::file_size(out), 0u);

    // The console shows text: dark glyphs on its light background.
    run_command({"xdotool", "windowraise", console});
    screen shot;
    const auto dark_pixels = [&] {
        int dark = 0;
        for (int y = 0; y < std::min(shot.height, 60); ++y) {
            for (int x = 0; x < shot.width; ++x) dark += shot.at(x, y)[0] < 100;
        }
        return dark;
    };
    EXPECT_TRUE(poll_until(
        [&] {
            shot = screenshot(console);
            return dark_pixels() > 50;
        },
        10000))
        << "dark pixels: " << dark_pixels();
    // Its first line is the program's own (the filter library's, some forty
    // characters or more), not xterm's window id of a few digits echoed back.
    int top = 0;
    const auto dark_in_row = [&](int y) {
        int rightmost = -1;
        for (int x = 0; x < shot.width; ++x) {
            if (shot.at(x, y)[0] < 100) rightmost = x;
        }
        return rightmost;
    };
    while (top < shot.height && dark_in_row(top) < 0) ++top;
    int first_line_end = -1;
    for (int y = top; y < shot.height && dark_in_row(y) >= 0; ++y) {
        first_line_end = std::max(first_line_end, dark_in_row(y));
    }
    EXPECT_GT(first_line_end, 150) << "the first line ends " << first_line_end << " pixels in";

    // The console goes with the program.
    brisel.reset();
    EXPECT_TRUE(poll_until([] { return visible_windows("^Brisel console$").empty(); }, 5000));
}

// A read error partway through playback: the last picture decoded before it
// stays on screen, and the window goes on answering.
TEST_F(BriselProgram, AReadErrorDuringPlaybackLeavesTheLastGoodPicture) {
    // Fewer pictures than the gradient's 25 distinct ones: the last good
    // picture is on screen only once playback has reached it.
    const fs::path video = dir / "faulty.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(video, picture_kind::gradient, 160, 120, 24,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    const std::string file = fs::canonical(video).string();
    const std::string fault_at = std::to_string(fs::file_size(video) / 2);
    scoped_environment preload("LD_PRELOAD", BRISEL_READ_FAULT_LIBRARY);
    scoped_environment faulty("BRISEL_READ_FAULT_FILE", file.c_str());
    scoped_environment at("BRISEL_READ_FAULT_AT", fault_at.c_str());

    const command_result raw = run_command({brisel_frames_program(), "--raw", file});
    const std::size_t size = 160 * 120 * 3;
    ASSERT_EQ(raw.exit_status, 0);
    ASSERT_GT(raw.out.size(), size);
    ASSERT_LT(raw.out.size(), 24 * size) << "the error comes before the end";
    const std::vector<std::uint8_t> last(raw.out.end() - size, raw.out.end());

    child_process brisel({brisel_program(), file}, {}, child_process::streams::terminal);
    ASSERT_TRUE(dismiss_message_box()) << "the argument's box";
    const std::string window = wait_for_window("^Brisel$");
    ASSERT_FALSE(window.empty());
    keys(window, {"Return"});
    ASSERT_TRUE(wait_for_picture(last, 160, 120)) << "playback reaches the last good picture";
    const std::pair<int, int> origin = find_picture(screenshot(), last, 160, 120);
    ASSERT_GE(origin.first, 0);
    EXPECT_EQ(settled_region(origin, 160, 120), last) << "and stays there";

    keys(window, {"F1"});
    const std::string about = wait_for_window("^About$");
    ASSERT_FALSE(about.empty()) << "the window still answers";
    ASSERT_TRUE(close_about_box(about));
    keys(window, {"alt+x"});
    EXPECT_EQ(brisel.wait_for_exit(10000), 0);
}

// The gradient pictures without their blue, which tells the picture's
// index: the rest is the same in every picture, so it is found in a video
// that plays.
std::vector<std::uint8_t> red_and_green(std::vector<std::uint8_t> rgb) {
    for (std::size_t i = 2; i < rgb.size(); i += 3) rgb[i] = 0;
    return rgb;
}
screen red_and_green(screen shot) {
    shot.rgb = red_and_green(std::move(shot.rgb));
    return shot;
}

struct exit_case {
    const char* name;
    std::function<void(const std::string& window)> exit;
};

// Regression: with every tick of filtered playback taking longer than the
// 10 ms period, the toolkit never reached the idle time in which it destroys
// a closed window, and Exit did nothing until Escape stopped playback.
TEST_F(BriselProgram, ExitDuringSlowFilteredPlaybackEndsTheProgramAtOnce) {
    const fs::path large = dir / "large.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(large, picture_kind::gradient, 1920, 1080, 40,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    // The top-left part of the view, unfiltered, whichever picture it is.
    constexpr int part_width = 320, part_height = 240;
    const std::vector<std::uint8_t> whole = make_picture(picture_kind::gradient, 1920, 1080, 0);
    std::vector<std::uint8_t> part;
    for (int y = 0; y < part_height; ++y) {
        part.insert(part.end(), whole.begin() + y * 1920 * 3,
                    whole.begin() + (y * 1920 + part_width) * 3);
    }
    const std::vector<std::uint8_t> unfiltered = red_and_green(part);
    const std::vector<exit_case> cases = {
        {"Alt+X", [](const std::string& window) { keys(window, {"alt+x"}); }},
        {"File > Exit",
         [](const std::string& window) {
             keys(window, {"alt+f"});
             // The menu is a window of the program's own, beside the main one.
             ASSERT_TRUE(poll_until([] { return brisel_windows().size() >= 2; }))
                 << "the File menu opened";
             run_command({"xdotool", "key", "--clearmodifiers", "x"});
         }},
    };
    for (const exit_case& row : cases) {
        SCOPED_TRACE(row.name);
        child_process brisel({brisel_program(), large.string()}, {},
                             child_process::streams::terminal);
        ASSERT_TRUE(dismiss_message_box()) << "the argument's box";
        const std::string window = wait_for_window("^Brisel$");
        ASSERT_FALSE(window.empty());
        std::pair<int, int> origin{-1, -1};
        ASSERT_TRUE(poll_until([&] {
            origin = find_picture(red_and_green(screenshot()), unfiltered, part_width, part_height);
            return origin.first >= 0;
        })) << "it plays, unfiltered";
        // Filtered, levels 1 and threshold 10: three 1080p planes a picture.
        keys(window, {"space"});
        ASSERT_TRUE(poll_until([&] {
            return red_and_green(region(screenshot(), origin, part_width, part_height)) !=
                   unfiltered;
        })) << "it plays, filtered";
        row.exit(window);
        // A second in a build without sanitizers, whose checks at exit
        // alone take most of one.
        EXPECT_EQ(brisel.wait_for_exit(1000 * sanitizer_slowdown), 0) << "gone within a second";
    }
}

// A FIFO that no one writes blocks whoever opens it. The window opens it on
// a worker, so it goes on answering, and Exit ends the program.
TEST_F(BriselProgram, AFileThatBlocksWhenOpenedLeavesTheWindowAnswering) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    child_process brisel({brisel_program(), fifo.string()}, {}, child_process::streams::terminal);
    ASSERT_TRUE(dismiss_message_box()) << "the argument's box";
    const std::string window = wait_for_window("^Brisel$");
    ASSERT_FALSE(window.empty());
    keys(window, {"F1"});
    const std::string about = wait_for_window("^About$");
    ASSERT_FALSE(about.empty()) << "the window answers";
    ASSERT_TRUE(close_about_box(about));
    keys(window, {"alt+x"});
    EXPECT_EQ(brisel.wait_for_exit(10000), 0);
}

// How often `text` occurs in the file `log`.
int occurrences(const fs::path& log, const std::string& text) {
    std::ifstream in(log.string(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int count = 0;
    for (std::size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1))
        ++count;
    return count;
}

// The top-left `width` x `height` pixels of `picture`, `stride` pixels a row.
std::vector<std::uint8_t> top_left(const std::vector<std::uint8_t>& picture, int stride, int width,
                                   int height) {
    std::vector<std::uint8_t> part;
    for (int y = 0; y < height; ++y) {
        const auto row = picture.begin() + static_cast<std::ptrdiff_t>(y) * stride * 3;
        part.insert(part.end(), row, row + width * 3);
    }
    return part;
}

// Waits up to 20 s for the whole screen to be `wanted`.
// The screen row where the status bar of `window` begins: the window's
// bottom less the bar's height, with some rows to spare. The bar tells the
// playback rate and the filter's time, which differ from run to run.
int status_bar_top(const std::string& window) {
    const command_result geometry = run_command({"xdotool", "getwindowgeometry", window});
    int x = 0, y = 0, width = 0, height = 0;
    const std::size_t position = geometry.out.find("Position: ");
    const std::size_t size = geometry.out.find("Geometry: ");
    if (position == std::string::npos || size == std::string::npos ||
        std::sscanf(geometry.out.c_str() + position, "Position: %d,%d", &x, &y) != 2 ||
        std::sscanf(geometry.out.c_str() + size, "Geometry: %dx%d", &width, &height) != 2) {
        ADD_FAILURE() << "no geometry of the window: " << geometry.out;
        return 0;
    }
    return y + height - 40;
}

// Waits until the screen above row `rows` is `wanted`'s.
bool wait_for_screen(const screen& wanted, int rows) {
    const std::size_t bytes = static_cast<std::size_t>(std::max(rows, 0)) * wanted.width * 3;
    if (bytes == 0 || bytes > wanted.rgb.size()) return false;
    for (int waited = 0; waited < 20000; waited += 200) {
        const screen now = screenshot();
        if (now.rgb.size() == wanted.rgb.size() &&
            std::equal(now.rgb.begin(), now.rgb.begin() + std::ptrdiff_t(bytes),
                       wanted.rgb.begin()))
            return true;
        usleep(200000);
    }
    return false;
}

// Regression: with no memory for the filter stage's plane, Space (Swap) ended
// the window on an uncaught std::bad_alloc. Now the window goes on with the
// picture as decoded, captioned "unfiltered", and says once on its console
// that the filtered rendering could not be made.
TEST_F(BriselProgram, WithoutMemoryToFilterItShowsTheUnfilteredPicture) {
    if (sanitizer_allocator) GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    // One picture (started with a file, the window plays it), larger than
    // the view, so that the caption lies over it; in 4:4:4, so that no
    // buffer but the filter stage's plane of floats (4 bytes a pixel) is
    // larger than a picture of RGB24.
    constexpr int large_width = 1000, large_height = 700;
    const fs::path video = dir / "large.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(video, picture_kind::gradient, large_width, large_height, 1,
                                        {"-c:v", "ffv1", "-pix_fmt", "yuv444p"}));
    const command_result raw = run_command({brisel_frames_program(), "--raw", "--count", "1",
                                            "--levels", "1", "--threshold", "100", video.string()});
    constexpr int part_width = 300, part_height = 200;
    const std::vector<std::uint8_t> unfiltered =
        top_left(first_picture(video), large_width, part_width, part_height);
    const std::vector<std::uint8_t> filtered =
        top_left({raw.out.begin(), raw.out.end()}, large_width, part_width, part_height);
    ASSERT_EQ(raw.out.size(), std::size_t{large_width} * large_height * 3);
    ASSERT_NE(filtered, unfiltered);

    // The program runs on script's terminal, which keeps its standard error.
    const auto start = [&](const fs::path& log) {
        return std::make_unique<child_process>(
            std::vector<std::string>{"script", "-qfec",
                                     "exec '" + brisel_program() + "' '" + video.string() + "'",
                                     log.string()},
            fs::path(), child_process::streams::terminal);
    };
    const auto window_after_box = [&] {
        EXPECT_TRUE(dismiss_message_box()) << "the argument's box";
        return wait_for_window("^Brisel$");
    };

    // The screen as it should look, Space pressed twice, and filtered after
    // once, without the fault.
    screen wanted, filtered_screen;
    {
        const auto brisel = start(dir / "reference.log");
        const std::string window = window_after_box();
        ASSERT_FALSE(window.empty());
        ASSERT_TRUE(wait_for_picture(unfiltered, part_width, part_height));
        keys(window, {"space"});
        ASSERT_TRUE(wait_for_picture(filtered, part_width, part_height));
        usleep(500000);
        filtered_screen = screenshot();
        keys(window, {"space"});
        ASSERT_TRUE(wait_for_picture(unfiltered, part_width, part_height));
        usleep(500000);
        wanted = screenshot();
        keys(window, {"alt+x"});
        EXPECT_EQ(brisel->wait_for_exit(10000), 0);
    }
    ASSERT_NE(wanted.rgb, filtered_screen.rgb);

    const fs::path log = dir / "faulty.log";
    const std::string picture_bytes = std::to_string(large_width * large_height * 3);
    const scoped_environment preload("LD_PRELOAD", BRISEL_ALLOC_FAULT_LIBRARY);
    const scoped_environment calls("BRISEL_ALLOC_FAULT_CALLS", "aligned");
    const scoped_environment above("BRISEL_ALLOC_FAULT_ABOVE", picture_bytes.c_str());
    const auto brisel = start(log);
    const std::string window = window_after_box();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_for_picture(unfiltered, part_width, part_height));
    const int rows = status_bar_top(window);
    ASSERT_GT(rows, 0);
    keys(window, {"space"});
    EXPECT_TRUE(wait_for_screen(wanted, rows))
        << "the picture as decoded, captioned \"unfiltered\"";
    ASSERT_TRUE(brisel->running()) << "Space ended the program";

    keys(window, {"space", "space"});  // unfiltered, and filtered again
    EXPECT_TRUE(wait_for_screen(wanted, rows));
    EXPECT_EQ(occurrences(log, "not enough memory to filter a 1000x700 picture"), 1);
    keys(window, {"F1"});
    const std::string about = wait_for_window("^About$");
    ASSERT_FALSE(about.empty()) << "the window still answers";
    keys(about, {"Return"});
    keys(window, {"alt+x"});
    EXPECT_EQ(brisel->wait_for_exit(10000), 0);
}

}  // namespace
