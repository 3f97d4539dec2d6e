// SPDX-License-Identifier: MIT
// The frame view on a real display: what it paints, pixel by pixel, and what
// loading, advancing and stepping back do to it.

#include "video_frame_ctrl.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/dirdlg.h>
#include <wx/eventfilter.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/textdlg.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <boost/filesystem.hpp>

#include "filter_stage.h"
#include "gui_support.h"
#include "support.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

struct colour {
    int r, g, b;
};

colour pixel(const wxImage& image, int x, int y) {
    return {image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)};
}
bool is_white(colour c) {
    return c.r == 255 && c.g == 255 && c.b == 255;
}
bool is_black(colour c) {
    return c.r == 0 && c.g == 0 && c.b == 0;
}

// The box of pixels in `area` that differ from `background`.
wxRect ink_box(const wxImage& image, const wxRect& area,
               const std::function<bool(colour)>& background) {
    wxRect box;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x) {
            if (!background(pixel(image, x, y))) {
                box = box.IsEmpty() ? wxRect(x, y, 1, 1) : box.Union(wxRect(x, y, 1, 1));
            }
        }
    }
    return box;
}

// The lowest red value in `area`: text drawn in black on white has some near 0.
int darkest_red(const wxImage& image, const wxRect& area) {
    int darkest = 255;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x)
            darkest = std::min(darkest, pixel(image, x, y).r);
    }
    return darkest;
}

// A bare frame whose only child is the view, at a client size of our choosing.
class FrameView : public ::testing::Test {
protected:
    void SetUp() override {
        const framed_view made = show_framed_view("view test", wxSize(900, 700), wxSize(800, 600));
        frame = made.frame;
        view = made.view;
        ASSERT_NE(view, nullptr);
    }
    void TearDown() override {
        frame->Destroy();
        pump_events(50);
    }

    void set_client_size(int width, int height) {
        frame->SetClientSize(width + 8, height + 8);
        view->SetClientSize(width, height);
        pump_events();
        ASSERT_EQ(view->GetClientSize(), wxSize(width, height));
    }

    // A lossless clip of `frames` pictures; returns its path.
    fs::path make_clip(picture_kind kind, int width, int height, int frames) {
        const fs::path clip = dir / ("clip" + std::to_string(clips++) + ".mkv");
        encode_clip(clip, kind, width, height, frames, {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
        return clip;
    }

    wxSize text_extent(const wxString& text) {
        wxClientDC dc(view);
        return dc.GetTextExtent(text);
    }

    // The picture in the top-left of the screen shot equals `expected`
    // (width x height RGB24) within `area`, apart from pixels in `except`.
    void expect_picture(const wxImage& shot, const std::vector<std::uint8_t>& expected, int width,
                        const wxRect& area, const wxRect& except = wxRect()) {
        EXPECT_EQ(picture_mismatches(shot, expected, width, area, except), 0);
    }

    scratch_dir dir;
    int clips = 0;
    wxFrame* frame = nullptr;
    video_frame_ctrl* view = nullptr;
};

TEST_F(FrameView, BeforeAnyLoadShowsThePrompt) {
    set_client_size(400, 300);
    const wxImage shot = capture_client_area(view);
    ASSERT_TRUE(shot.IsOk());
    for (int x = 0; x < 400; ++x) EXPECT_TRUE(is_black(pixel(shot, x, 0))) << "top row at x " << x;
    for (int y = 0; y < 300; ++y)
        EXPECT_TRUE(is_black(pixel(shot, 0, y))) << "left column at y " << y;

    // The prompt is the only other ink: black on white, centred, its box's
    // bottom on the bottom edge.
    const wxSize extent = text_extent("Open a video file");
    const wxRect ink = ink_box(shot, wxRect(1, 1, 399, 299), is_white);
    ASSERT_FALSE(ink.IsEmpty());
    EXPECT_NEAR(ink.GetLeft() + ink.GetWidth() / 2.0, 200, 3);
    EXPECT_GE(ink.GetTop(), 300 - extent.y);
    EXPECT_LE(ink.GetBottom(), 299);
    EXPECT_GE(ink.GetBottom(), 299 - extent.y / 3);
    EXPECT_LT(darkest_red(shot, ink), 40) << "the prompt is drawn in black";
}

TEST_F(FrameView, AFrameSmallerThanTheViewHasWhiteMarginsAndBlackLines) {
    const fs::path clip = make_clip(picture_kind::gradient, 640, 480, 2);
    set_client_size(800, 600);
    view->load_video(clip);
    wait_until_settled(view);
    ASSERT_EQ(view->controller().frame_width(), 640);
    ASSERT_EQ(view->controller().frame_height(), 480);
    const wxImage shot = capture_client_area(view);
    ASSERT_TRUE(shot.IsOk());
    expect_picture(shot, make_picture(picture_kind::gradient, 640, 480, 0), 640,
                   wxRect(0, 0, 640, 480));
    for (int y = 0; y <= 480; ++y) EXPECT_TRUE(is_black(pixel(shot, 640, y))) << "x 640, y " << y;
    for (int x = 0; x < 800; ++x) EXPECT_TRUE(is_black(pixel(shot, x, 480))) << "y 480, x " << x;
    for (int x = 641; x < 800; ++x) EXPECT_TRUE(is_black(pixel(shot, x, 0))) << "y 0, x " << x;
    // Everything else in the margins is white but the caption, which lies
    // below the picture on the margin and is black there.
    // Regression: it was drawn in white before the margins and so hidden.
    const wxSize extent = text_extent("unfiltered");
    const wxRect caption(400 - extent.x / 2, 600 - extent.y, extent.x, extent.y);
    const auto white_or_line = [](colour c) { return is_white(c); };
    EXPECT_TRUE(ink_box(shot, wxRect(641, 1, 159, 479), white_or_line).IsEmpty());
    const wxRect ink = ink_box(shot, wxRect(1, 481, 799, 119), white_or_line);
    ASSERT_FALSE(ink.IsEmpty());
    EXPECT_TRUE(caption.Contains(ink)) << "only the caption is drawn on the margin";
    EXPECT_GE(ink.GetWidth(), extent.x / 2);
    EXPECT_LT(darkest_red(shot, ink), 40) << "the caption is drawn in black";
}

struct caption_case {
    const char* name;
    int frame_width, frame_height;
    int client_width, client_height;
};

// When the client area is no larger than the frame, the caption "unfiltered"
// sits in white over the picture at the bottom centre of what is visible.
TEST_F(FrameView, TheCaptionLiesOverThePictureWhenItFits) {
    const std::vector<caption_case> cases = {
        {"client area exactly the frame", 480, 360, 480, 360},
        {"client area smaller than the frame", 640, 480, 300, 200},
    };
    for (const caption_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path clip =
            make_clip(picture_kind::patches, row.frame_width, row.frame_height, 1);
        set_client_size(row.client_width, row.client_height);
        view->load_video(clip);
        wait_until_settled(view);
        const wxImage shot = capture_client_area(view);
        ASSERT_TRUE(shot.IsOk());
        const std::vector<std::uint8_t> picture =
            make_picture(picture_kind::patches, row.frame_width, row.frame_height, 0);

        const wxSize extent = text_extent("unfiltered");
        const wxRect caption(row.client_width / 2 - extent.x / 2, row.client_height - extent.y,
                             extent.x, extent.y);
        expect_picture(shot, picture, row.frame_width,
                       wxRect(0, 0, row.client_width, row.client_height), caption);
        // Within the caption's box, white text stands over the picture.
        const wxRect ink = ink_box(shot, caption, [&](colour c) { return !is_white(c); });
        ASSERT_FALSE(ink.IsEmpty());
        EXPECT_NEAR(ink.GetLeft() + ink.GetWidth() / 2.0, row.client_width / 2.0, 3);
        EXPECT_GE(ink.GetWidth(), extent.x / 2);
    }
}

// On a white picture the caption still reads: outlined in black over the
// picture, where it was white on white before.
TEST_F(FrameView, TheCaptionReadsOnAWhitePicture) {
    set_client_size(200, 100);
    const fs::path clip = dir / "white.mkv";
    encode_pictures(clip, {std::vector<std::uint8_t>(200 * 100 * 3, 255)}, 200, 100,
                    {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
    view->load_video(clip);
    wait_until_settled(view);
    const wxImage shot = capture_client_area(view);
    ASSERT_TRUE(shot.IsOk());
    const wxSize extent = text_extent("unfiltered");
    const wxRect caption(100 - extent.x / 2, 100 - extent.y, extent.x, extent.y);
    const wxRect dark =
        ink_box(shot, caption, [](colour c) { return c.r >= 100 || c.g >= 100 || c.b >= 100; });
    ASSERT_FALSE(dark.IsEmpty()) << "dark pixels around the text";
    EXPECT_GE(dark.GetWidth(), extent.x / 2);
    EXPECT_LT(darkest_red(shot, caption), 40);
    // Outside the caption's box the picture is as it was.
    EXPECT_TRUE(ink_box(shot, wxRect(0, 0, 200, 100 - extent.y - 1), [](colour c) {
                    return is_white(c);
                }).IsEmpty());
}

TEST_F(FrameView, LoadingAndAdvancing) {
    set_client_size(200, 150);
    auto seen = std::make_shared<seen_message>();

    // Before any load, advancing does nothing.
    view->advance_frame();
    wait_until_settled(view);
    EXPECT_TRUE(view->frame_buffer().empty());

    // A failed first load reports the file and leaves the prompt.
    const fs::path missing = dir / "missing video.mkv";
    wxTEST_DIALOG(
        {
            view->load_video(missing);
            wait_until_settled(view);
        },
        expect_message_box(seen));
    EXPECT_EQ(seen->caption, "Message");
    EXPECT_EQ(seen->text, "Could not open: " + missing.generic_string());
    EXPECT_TRUE(view->frame_buffer().empty());
    EXPECT_EQ(view->controller().frame_width(), 0);

    // A load shows the first picture; advancing the next ones, then the last again.
    const fs::path clip = make_clip(picture_kind::gradient, 48, 32, 3);
    view->load_video(clip);
    wait_until_settled(view);
    EXPECT_EQ(view->GetMinSize(), wxSize(48, 32));
    EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::gradient, 48, 32, 0));
    for (int i = 1; i < 5; ++i) {
        view->advance_frame();
        wait_until_settled(view);
        EXPECT_EQ(view->frame_buffer(),
                  make_picture(picture_kind::gradient, 48, 32, std::min(i, 2)))
            << "advance " << i;
    }

    // A failed load keeps the old frame; advancing then changes nothing.
    const std::vector<std::uint8_t> last = view->frame_buffer();
    const fs::path named = dir / "caf\xc3\xa9.mkv";
    wxTEST_DIALOG(
        {
            view->load_video(named);
            wait_until_settled(view);
        },
        expect_message_box(seen));
    EXPECT_EQ(seen->text,
              wxString::FromUTF8(("Could not open: " + named.generic_string()).c_str()));
    EXPECT_EQ(view->frame_buffer(), last);
    view->advance_frame();
    wait_until_settled(view);
    EXPECT_EQ(view->frame_buffer(), last);
    EXPECT_EQ(view->controller().frame_width(), 48);

    // A video of another size: the buffer and sizes follow it.
    view->load_video(make_clip(picture_kind::patches, 30, 20, 1));
    wait_until_settled(view);
    EXPECT_EQ(view->controller().frame_width(), 30);
    EXPECT_EQ(view->controller().frame_height(), 20);
    EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::patches, 30, 20, 0));
}

TEST_F(FrameView, FilteredAtThresholdZeroLooksUnfilteredButForItsCaption) {
    const fs::path clip = make_clip(picture_kind::patches, 240, 160, 1);
    set_client_size(240, 160);

    view->controller().set_show_filtered(true);
    const wxImage prompt = capture_client_area(view);
    ASSERT_TRUE(prompt.IsOk());
    EXPECT_TRUE(is_black(pixel(prompt, 120, 0)) && is_black(pixel(prompt, 0, 80)))
        << "still the prompt";
    EXPECT_FALSE(ink_box(prompt, wxRect(1, 1, 239, 159), is_white).IsEmpty());

    view->load_video(clip);
    wait_until_settled(view);
    view->controller().set_levels(5);
    view->controller().set_threshold(0.0f);
    view->Refresh();
    wait_until_settled(view);
    const wxImage filtered = capture_client_area(view);
    view->controller().set_show_filtered(false);
    view->Refresh();
    wait_until_settled(view);
    const wxImage unfiltered = capture_client_area(view);
    ASSERT_TRUE(filtered.IsOk() && unfiltered.IsOk());

    const wxSize filtered_extent = text_extent("filtered");
    const wxSize unfiltered_extent = text_extent("unfiltered");
    const wxRect caption(120 - unfiltered_extent.x / 2, 160 - unfiltered_extent.y,
                         unfiltered_extent.x, unfiltered_extent.y);
    const std::vector<std::uint8_t> picture = make_picture(picture_kind::patches, 240, 160, 0);
    expect_picture(filtered, picture, 240, wxRect(0, 0, 240, 160), caption);
    expect_picture(unfiltered, picture, 240, wxRect(0, 0, 240, 160), caption);
    // The captions differ in width as their words do.
    const auto not_white = [](colour c) { return !is_white(c); };
    const wxRect filtered_ink = ink_box(filtered, caption, not_white);
    const wxRect unfiltered_ink = ink_box(unfiltered, caption, not_white);
    // "un" makes the difference: about half as wide again as its extent says.
    EXPECT_GE(unfiltered_ink.width - filtered_ink.width,
              (unfiltered_extent.x - filtered_extent.x) / 2);
}

// Regression: a step asked for while a file loaded waited for news from the
// workers that never came once the file had ended, and the view never
// settled. The one picture is large enough for its filtering to outlast
// the decoder's end, so the last news is the rendering's.
TEST_F(FrameView, AStepAskedForWhileLoadingIsTakenOnceTheFileIsOpen) {
    const fs::path clip = make_clip(picture_kind::gradient, 1280, 960, 1);
    view->controller().set_show_filtered(true);
    view->controller().set_levels(10);
    view->load_video(clip);
    view->advance_frame();
    wait_until_settled(view);
    EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::gradient, 1280, 960, 0));
    EXPECT_TRUE(view->at_end());
}

// Counts the thread events, the pipeline's news, that the GUI thread takes
// while it lives.
class news_counter : public wxEventFilter {
public:
    news_counter() { wxEvtHandler::AddFilter(this); }
    ~news_counter() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override {
        if (event.GetEventType() == wxEVT_THREAD) ++taken;
        return Event_Skip;
    }
    int taken = 0;
};

// Regression: every piece of news from the pipeline's workers queued an
// event of its own, so that steps to pictures ready ahead, which are shown
// without a return to the loop, piled up an event (with its list node) for
// each picture decoded and each filtered, and memory grew with playback.
// Here the news is taken as such steps take it, without the loop: when the
// loop runs again, one event is waiting, or two if news came while it was
// being taken, whatever the number of pictures.
TEST_F(FrameView, NewsTakenWithoutTheLoopLeavesOneEventQueued) {
    constexpr int pictures = 40;
    const fs::path clip = make_clip(picture_kind::gradient, 40, 24, pictures);
    view->controller().set_show_filtered(true);
    view->load_video(clip);
    wait_until_settled(view);
    pump_events(50);

    news_counter counter;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto take_news_until = [&](const std::function<bool()>& done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            view->controller().pipeline_news();
            usleep(1000);
        }
        return true;
    };
    for (int i = 1; i < pictures; ++i) {
        view->advance_frame();
        ASSERT_TRUE(take_news_until([this] { return view->controller().steps_done(); }))
            << "step " << i << " was taken";
    }
    ASSERT_TRUE(take_news_until([this] { return view->at_end(); })) << "the clip ended";
    EXPECT_EQ(counter.taken, 0) << "the loop did not run";

    pump_events(50);
    EXPECT_GE(counter.taken, 1) << "the news was posted";
    EXPECT_LE(counter.taken, 2) << "one event queued for all the news";
    wait_until_settled(view);
    EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::gradient, 40, 24, pictures - 1));
}

// Regression: a file that opened but yielded no picture replaced the frame
// with a black one, and nothing was said. It is a file that could not be
// opened: the box says so, and the frame before stays, on screen too.
// Regression: after a failed open the video before could not be stepped
// any more; it plays on from the frame shown.
TEST_F(FrameView, AFileWithoutAPictureCouldNotBeOpened) {
    set_client_size(200, 150);
    const fs::path clip = make_clip(picture_kind::gradient, 60, 40, 4);
    fs::path no_sizes;
    ASSERT_NO_FATAL_FAILURE(no_sizes = make_mp4_without_sample_sizes(dir.path()));
    const fs::path cut = make_cut_short_y4m(dir.path());
    const fs::path missing = dir / "missing.mkv";
    view->load_video(clip);
    wait_until_settled(view);
    ASSERT_EQ(view->frame_buffer(), make_picture(picture_kind::gradient, 60, 40, 0));

    auto seen = std::make_shared<seen_message>();
    int index = 0;
    for (const fs::path& file : {no_sizes, cut, missing}) {
        SCOPED_TRACE(file.string());
        wxTEST_DIALOG(
            {
                view->load_video(file);
                wait_until_settled(view);
            },
            expect_message_box(seen));
        EXPECT_EQ(seen->text, "Could not open: " + file.generic_string());
        const std::vector<std::uint8_t> shown = make_picture(picture_kind::gradient, 60, 40, index);
        EXPECT_EQ(view->frame_buffer(), shown);
        EXPECT_EQ(view->controller().frame_width(), 60);
        EXPECT_EQ(view->controller().frame_height(), 40);
        view->Refresh();
        wait_until_settled(view);
        const wxImage shot = capture_client_area(view);
        ASSERT_TRUE(shot.IsOk());
        expect_picture(shot, shown, 60, wxRect(0, 0, 60, 40));

        view->advance_frame();
        wait_until_settled(view);
        ++index;
        EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::gradient, 60, 40, index))
            << "the video before plays on";
    }
    view->advance_frame();
    wait_until_settled(view);
    EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::gradient, 60, 40, 3))
        << "at its end the last frame stays";
    EXPECT_TRUE(view->at_end());
}

struct unreadable_case {
    const char* name;
    std::function<fs::path()> make;  // the file, made by the row
    int reason;                      // the errno value the box says
};

// Whether this process may read `file` whatever its mode says (root may).
bool may_read(const fs::path& file) {
    return ::access(file.c_str(), R_OK) == 0;
}

// Regression: a file that is there but cannot be read was said as "Could
// not open: NAME" alone. The box says the system's reason after the name;
// the video before stays, as for any file that cannot be opened.
TEST_F(FrameView, AFileThatCannotBeReadSaysTheSystemsReason) {
    set_client_size(200, 150);
    const fs::path clip = make_clip(picture_kind::gradient, 60, 40, 2);
    const std::vector<unreadable_case> cases = {
        {"a folder",
         [&] {
             fs::create_directory(dir / "folder.mkv");
             return dir / "folder.mkv";
         },
         EISDIR},
        {"a file without read permission",
         [&] {
             fs::copy_file(clip, dir / "locked.mkv");
             fs::permissions(dir / "locked.mkv", fs::perms::no_perms);
             return dir / "locked.mkv";
         },
         EACCES},
    };
    view->load_video(clip);
    wait_until_settled(view);
    auto seen = std::make_shared<seen_message>();
    for (const unreadable_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path file = row.make();
        if (row.reason == EACCES && may_read(file)) {
            std::cout << "row \"" << row.name << "\" skipped: this user reads any file\n";
            continue;
        }
        wxTEST_DIALOG(
            {
                view->load_video(file);
                wait_until_settled(view);
            },
            expect_message_box(seen));
        EXPECT_EQ(std::string(seen->text.utf8_str()),
                  "Could not open: " + file.generic_string() + ": " + std::strerror(row.reason));
        EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::gradient, 60, 40, 0));
    }
}

// Zoom and pan. A view is laid out as a picture rectangle on the client
// area: at a magnification, each picture pixel a block of that many client
// pixels from `origin`; at Fit's shrinking (magnification 0), the picture
// averaged over areas into `size` at `origin`.
struct laid_out {
    int magnification;
    wxPoint origin;
    wxSize size;  // Fit's shrunk size; unused at a magnification
};

// The picture `width` x `height` shrunk to `size` by averaging areas, each
// shrunk pixel the mean of the picture over its span, in doubles.
std::vector<std::uint8_t> area_average(const std::vector<std::uint8_t>& picture, int width,
                                       int height, const wxSize& size) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size.x) * size.y * 3);
    const double step_x = static_cast<double>(width) / size.x;
    const double step_y = static_cast<double>(height) / size.y;
    const auto overlap = [](double low, double high, int pixel) {
        return std::max(0.0, std::min(high, pixel + 1.0) - std::max(low, double(pixel)));
    };
    for (int y = 0; y < size.y; ++y) {
        for (int x = 0; x < size.x; ++x) {
            double sum[3] = {0, 0, 0};
            for (int sy = static_cast<int>(y * step_y);
                 sy < std::min(height, int(std::ceil((y + 1) * step_y))); ++sy) {
                for (int sx = static_cast<int>(x * step_x);
                     sx < std::min(width, int(std::ceil((x + 1) * step_x))); ++sx) {
                    const double weight = overlap(x * step_x, (x + 1) * step_x, sx) *
                                          overlap(y * step_y, (y + 1) * step_y, sy);
                    for (int c = 0; c < 3; ++c)
                        sum[c] +=
                            weight * picture[(static_cast<std::size_t>(sy) * width + sx) * 3 + c];
                }
            }
            for (int c = 0; c < 3; ++c)
                out[(static_cast<std::size_t>(y) * size.x + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::lround(sum[c] / (step_x * step_y)));
        }
    }
    return out;
}

class ZoomedView : public FrameView {
protected:
    // Presses `keys` one by one on the focused view, as the keyboard does.
    void press(const std::string& keys) {
        // With no window manager, X gives the keys to the window under the
        // pointer.
        simulator.MouseMove(on_screen(wxPoint(5, 5)));
        frame->Raise();
        view->SetFocus();
        ASSERT_TRUE(wait_until([this] { return wxWindow::FindFocus() == view; }, 10000));
        for (const char key : keys) {
            // Its character, not a key's release: the Shift of a '+' may be
            // released after the next key has gone down.
            event_counter typed(view, wxEVT_CHAR);
            // '+' is Shift with the '=' key, as on the keyboard of the display.
            simulator.Char(key, key == '+' ? wxMOD_SHIFT : wxMOD_NONE);
            ASSERT_TRUE(typed.wait_event()) << "the key " << key << " reached the view";
        }
    }

    wxPoint on_screen(const wxPoint& client) { return view->ClientToScreen(client); }

    // Turns the mouse wheel `notches` notches (up zooms in) with the
    // pointer over client pixel `at`.
    void turn_wheel(const wxPoint& at, int notches) {
        const wxPoint screen = on_screen(at);
        ASSERT_EQ(run_command(
                      {"xdotool", "mousemove", std::to_string(screen.x), std::to_string(screen.y)})
                      .exit_status,
                  0);
        ASSERT_TRUE(wait_until([screen] { return wxGetMousePosition() == screen; }, 10000));
        for (int i = 0; i < std::abs(notches); ++i) {
            event_counter turned(view, wxEVT_MOUSEWHEEL);
            ASSERT_EQ(run_command({"xdotool", "click", notches > 0 ? "4" : "5"}).exit_status, 0);
            ASSERT_TRUE(turned.wait_event()) << "the wheel reached the view";
        }
    }

    // Drags with the left button from client pixel `from` to `to`.
    void drag(const wxPoint& from, const wxPoint& to) {
        simulator.MouseMove(on_screen(from));
        pump_events(50);
        {
            event_counter down(view, wxEVT_LEFT_DOWN);
            simulator.MouseDown();
            ASSERT_TRUE(down.wait_event());
        }
        for (int step = 1; step <= 4; ++step) {
            simulator.MouseMove(
                on_screen(from + wxPoint((to.x - from.x) * step / 4, (to.y - from.y) * step / 4)));
            pump_events(30);
        }
        event_counter up(view, wxEVT_LEFT_UP);
        simulator.MouseUp();
        ASSERT_TRUE(up.wait_event());
    }

    // The client area shows `picture` laid out as `layout`, within `tolerance`
    // of each value (Fit's averages may round the other way), apart from the
    // caption; left of and above a centred picture it is white, and a black
    // line runs along its right and bottom edges where they are in view.
    void expect_laid_out(const std::vector<std::uint8_t>& picture, int width, int height,
                         const laid_out& layout, int tolerance) {
        const wxImage shot = capture_client_area(view);
        ASSERT_TRUE(shot.IsOk());
        const wxSize client = view->GetClientSize();
        const wxSize extent =
            text_extent(view->controller().show_filtered() ? "filtered" : "unfiltered");
        const wxRect caption(client.x / 2 - extent.x / 2, client.y - extent.y, extent.x, extent.y);
        std::vector<std::uint8_t> shrunk;
        wxSize size = layout.size;
        if (layout.magnification == 0) {
            shrunk = area_average(picture, width, height, size);
        } else {
            size = wxSize(width * layout.magnification, height * layout.magnification);
        }
        const wxRect placed(layout.origin, size);
        const wxRect shown = placed.Intersect(wxRect(client));
        ASSERT_FALSE(shown.IsEmpty());
        int mismatches = 0;
        for (int y = shown.GetTop(); y <= shown.GetBottom(); ++y) {
            for (int x = shown.GetLeft(); x <= shown.GetRight(); ++x) {
                if (caption.Contains(x, y)) continue;
                const std::uint8_t* p;
                if (layout.magnification == 0) {
                    p = &shrunk[(static_cast<std::size_t>(y - placed.y) * size.x + x - placed.x) *
                                3];
                } else {
                    const int px = (x - placed.x) / layout.magnification;
                    const int py = (y - placed.y) / layout.magnification;
                    p = &picture[(static_cast<std::size_t>(py) * width + px) * 3];
                }
                const colour c = pixel(shot, x, y);
                if (std::abs(c.r - p[0]) > tolerance || std::abs(c.g - p[1]) > tolerance ||
                    std::abs(c.b - p[2]) > tolerance) {
                    if (mismatches++ < 5) ADD_FAILURE() << "pixel " << x << "," << y;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
        const wxRect left(0, 0, std::max(0, placed.x), client.y);
        const wxRect above(0, 0, client.x, std::max(0, placed.y));
        for (const wxRect& margin : {left, above}) {
            if (margin.IsEmpty()) continue;
            const wxRect ink = ink_box(shot, margin, is_white);
            EXPECT_TRUE(ink.IsEmpty() || caption.Contains(ink)) << "white beside the picture";
        }
        if (placed.GetRight() + 1 < client.x) {
            for (int y = shown.GetTop(); y <= shown.GetBottom(); ++y)
                EXPECT_TRUE(is_black(pixel(shot, placed.GetRight() + 1, y)) ||
                            caption.Contains(placed.GetRight() + 1, y))
                    << "the line right, y " << y;
        }
        if (placed.GetBottom() + 1 < client.y) {
            for (int x = shown.GetLeft(); x <= shown.GetRight(); ++x)
                EXPECT_TRUE(is_black(pixel(shot, x, placed.GetBottom() + 1)) ||
                            caption.Contains(x, placed.GetBottom() + 1))
                    << "the line below, x " << x;
        }
    }

    wxUIActionSimulator simulator;
};

struct zoom_key_case {
    const char* name;
    int width, height;                // of the picture
    int client_width, client_height;  // of the view
    const char* keys;                 // pressed after the load
    laid_out expected;
};

// Each row loads a one-picture video, so it starts at 1:1 top-left; `+`
// and `-` zoom about the middle of the part shown.
TEST_F(ZoomedView, KeysZoomTheViewToFitOneToOneAndMagnifications) {
    const std::vector<zoom_key_case> cases = {
        {"a fresh load is 1:1 at the top-left", 200, 150, 300, 200, "", {1, {0, 0}, {}}},
        // 2x about (100, 75): origin (-100, -75); 4x about the view's
        // middle (150, 100), picture point (125, 87.5).
        {"+ + from 1:1 is 4x about the middle", 200, 150, 300, 200, "++", {4, {-350, -250}, {}}},
        {"+ + - is 2x", 200, 150, 300, 200, "++-", {2, {-100, -75}, {}}},
        {"1 goes back to 1:1 at the top-left", 200, 150, 300, 200, "++1", {1, {0, 0}, {}}},
        {"0 shrinks a wide picture to the width, centred",
         400,
         200,
         300,
         200,
         "0",
         {0, {0, 25}, {300, 150}}},
        {"0 shrinks a tall picture to the height, centred",
         300,
         500,
         300,
         200,
         "0",
         {0, {90, 0}, {120, 200}}},
        {"- from 1:1 is Fit", 640, 480, 320, 300, "-", {0, {0, 30}, {320, 240}}},
        {"- at Fit stays Fit", 640, 480, 320, 300, "0--", {0, {0, 30}, {320, 240}}},
        {"0 centres a smaller picture at 1:1", 120, 80, 300, 200, "0", {1, {90, 60}, {}}},
        // Fit's middle (150, 100) is picture point (200, 100).
        {"+ from a shrinking Fit is 1:1 about the middle",
         400,
         200,
         300,
         200,
         "0+",
         {1, {-50, 0}, {}}},
        {"+ from Fit at 1:1 is 2x", 120, 80, 300, 200, "0+", {2, {0, 0}, {}}},
        {"magnified but smaller than the view it stays at the top-left",
         12,
         9,
         300,
         200,
         "+++",
         {8, {0, 0}, {}}},
        {"16x is the most", 12, 9, 300, 200, "++++++++", {16, {0, 0}, {}}},
    };
    for (const zoom_key_case& row : cases) {
        SCOPED_TRACE(row.name);
        set_client_size(row.client_width, row.client_height);
        view->load_video(make_clip(picture_kind::gradient, row.width, row.height, 1));
        wait_until_settled(view);
        press(row.keys);
        expect_laid_out(make_picture(picture_kind::gradient, row.width, row.height, 0), row.width,
                        row.height, row.expected, row.expected.magnification == 0 ? 1 : 0);
    }
}

// Zoom and pan last over steps and through the filtered rendering; the
// next load starts at 1:1 top-left again.
TEST_F(ZoomedView, DraggingPansWithinThePictureAndTheZoomLastsUntilTheNextLoad) {
    set_client_size(300, 200);
    view->load_video(make_clip(picture_kind::gradient, 200, 150, 3));
    wait_until_settled(view);
    press("++");
    const auto picture = [](int index) {
        return make_picture(picture_kind::gradient, 200, 150, index);
    };
    expect_laid_out(picture(0), 200, 150, {4, {-350, -250}, {}}, 0);

    drag({100, 100}, {150, 130});
    expect_laid_out(picture(0), 200, 150, {4, {-300, -220}, {}}, 0);
    drag({200, 150}, {120, 50});
    expect_laid_out(picture(0), 200, 150, {4, {-380, -320}, {}}, 0);
    // Dragged past the picture's edges it stops at them.
    drag({250, 150}, {50, 10});
    expect_laid_out(picture(0), 200, 150, {4, {-500, -400}, {}}, 0);
    drag({10, 10}, {290, 190});
    expect_laid_out(picture(0), 200, 150, {4, {-220, -220}, {}}, 0);
    drag({10, 10}, {290, 190});
    expect_laid_out(picture(0), 200, 150, {4, {0, -40}, {}}, 0);
    drag({10, 10}, {100, 100});
    expect_laid_out(picture(0), 200, 150, {4, {0, 0}, {}}, 0);
    drag({290, 190}, {200, 150});
    expect_laid_out(picture(0), 200, 150, {4, {-90, -40}, {}}, 0);

    view->advance_frame();
    wait_until_settled(view);
    expect_laid_out(picture(1), 200, 150, {4, {-90, -40}, {}}, 0);
    // The filtered rendering at threshold 0 is the picture as decoded.
    view->controller().set_show_filtered(true);
    view->controller().set_levels(5);
    view->controller().set_threshold(0.0f);
    view->Refresh();
    wait_until_settled(view);
    expect_laid_out(picture(1), 200, 150, {4, {-90, -40}, {}}, 0);
    view->controller().set_show_filtered(false);

    // At Fit, and 1:1 of a picture smaller than the view, there is nothing to pan.
    press("0");
    drag({100, 100}, {50, 50});
    expect_laid_out(picture(1), 200, 150, {1, {50, 25}, {}}, 0);
    press("1");
    drag({100, 100}, {50, 50});
    expect_laid_out(picture(1), 200, 150, {1, {0, 0}, {}}, 0);

    press("+-+");
    view->load_video(make_clip(picture_kind::gradient, 200, 150, 1));
    wait_until_settled(view);
    expect_laid_out(picture(0), 200, 150, {1, {0, 0}, {}}, 0);
}

struct wheel_case {
    const char* name;
    wxPoint at;   // the pointer, in client pixels
    int notches;  // up zooms in
    laid_out expected;
};

// The rows run on one after the other in a view of 300x200 over a picture
// of 200x150; the pixel under the pointer stays there while the picture
// covers the view.
TEST_F(ZoomedView, TheWheelZoomsAboutThePixelUnderThePointer) {
    const std::vector<wheel_case> cases = {
        {"up at (60, 50) from 1:1: 2x", {60, 50}, 1, {2, {-60, -50}, {}}},
        {"up again: 4x", {60, 50}, 1, {4, {-180, -150}, {}}},
        {"down: 2x as before", {60, 50}, -1, {2, {-60, -50}, {}}},
        // Picture pixel (125, 87) at 2x spans client x 190..191: at 8x
        // its first column is at 190 again.
        {"two up at (190, 125)", {190, 125}, 2, {8, {-810, -575}, {}}},
        {"down at (299, 100)", {299, 100}, -1, {4, {-255, -237}, {}}},
        // The pixel under the pointer, (63, 59), would put the picture's
        // top-left corner inside the view.
        {"down at the top-left corner is held at the picture's edges",
         {0, 0},
         -1,
         {2, {-100, -100}, {}}},
        {"down to 1:1: smaller than the view, at the top-left", {299, 100}, -1, {1, {0, 0}, {}}},
        {"down from 1:1 is Fit", {10, 10}, -1, {1, {50, 25}, {}}},
        {"up from Fit is 2x", {150, 100}, 1, {2, {-50, -50}, {}}},
    };
    set_client_size(300, 200);
    view->load_video(make_clip(picture_kind::gradient, 200, 150, 1));
    wait_until_settled(view);
    const std::vector<std::uint8_t> picture = make_picture(picture_kind::gradient, 200, 150, 0);
    for (const wheel_case& row : cases) {
        SCOPED_TRACE(row.name);
        turn_wheel(row.at, row.notches);
        expect_laid_out(picture, 200, 150, row.expected, 0);
    }
}

struct caption_place_case {
    const char* name;
    int width, height;  // of the picture, at 1:1 in a view of 300x200
    const char* keys;
    bool white_left, white_right;  // the caption's halves drawn in white over the picture
};

// The caption is white over the picture and black over the margin, in
// halves where the picture's edge crosses it.
TEST_F(ZoomedView, TheCaptionCanBeReadOnThePictureAndOnTheMargin) {
    const std::vector<caption_place_case> cases = {
        {"below a small picture, on the margin", 100, 60, "", false, false},
        {"on a picture larger than the view", 400, 300, "", true, true},
        {"on a magnified picture", 100, 60, "++", true, true},
        {"at Fit below a wide picture", 600, 200, "0", false, false},
        {"across the picture's right edge", 150, 300, "", true, false},
    };
    set_client_size(300, 200);
    const wxSize extent = text_extent("unfiltered");
    const wxRect caption(150 - extent.x / 2, 200 - extent.y, extent.x, extent.y);
    // Either side of the middle, clear of the black line at x 150.
    const wxRect halves[2] = {wxRect(caption.x, caption.y, 150 - caption.x - 1, caption.height),
                              wxRect(152, caption.y, caption.GetRight() - 151, caption.height)};
    for (const caption_place_case& row : cases) {
        SCOPED_TRACE(row.name);
        view->load_video(make_clip(picture_kind::patches, row.width, row.height, 1));
        wait_until_settled(view);
        press(row.keys);
        const wxImage shot = capture_client_area(view);
        ASSERT_TRUE(shot.IsOk());
        for (int half = 0; half < 2; ++half) {
            SCOPED_TRACE(half == 0 ? "left half" : "right half");
            if (half == 0 ? row.white_left : row.white_right) {
                // The patches have no white of their own.
                const wxRect ink =
                    ink_box(shot, halves[half], [](colour c) { return !is_white(c); });
                EXPECT_GE(ink.GetWidth(), halves[half].width / 2) << "white text over the picture";
            } else {
                const wxRect ink = ink_box(shot, halves[half], is_white);
                EXPECT_GE(ink.GetWidth(), halves[half].width / 2) << "text on the white margin";
                EXPECT_LT(darkest_red(shot, halves[half]), 40) << "drawn in black";
            }
        }
    }
}

// The compare modes. Pictures are noisy patches, which the filter at
// levels 3, threshold 20 visibly changes; each expectation is worked out
// pixel by pixel from the picture and its filtering by the filter stage.
class CompareView : public ZoomedView {
protected:
    static constexpr std::int32_t test_levels = 3;
    static constexpr float test_threshold = 20.0f;

    void load_noisy(int width, int height, int frames = 1) {
        view->controller().set_levels(test_levels);
        view->controller().set_threshold(test_threshold);
        view->load_video(make_clip(picture_kind::noisy_patches, width, height, frames));
        wait_until_settled(view);
        unfiltered = make_picture(picture_kind::noisy_patches, width, height, 0);
        filtered.assign(unfiltered.size(), 0);
        filter_rgb_frame(filtered.data(), unfiltered.data(), width, height, test_levels,
                         test_threshold);
        ASSERT_NE(filtered, unfiltered) << "the filter changes the test picture";
        this->width = width;
        this->height = height;
    }

    // Counts the client pixels in `area`, bar those `skip` says, that are
    // not `expected(x, y)` within `tolerance`; reports the first few.
    int mismatches(const wxImage& shot, const wxRect& area,
                   const std::function<const std::uint8_t*(int, int)>& expected, int tolerance,
                   const std::function<bool(int, int)>& skip) {
        int count = 0;
        for (int y = area.GetTop(); y <= area.GetBottom(); ++y) {
            for (int x = area.GetLeft(); x <= area.GetRight(); ++x) {
                if (skip(x, y)) continue;
                const std::uint8_t* p = expected(x, y);
                const colour c = pixel(shot, x, y);
                if (std::abs(c.r - p[0]) > tolerance || std::abs(c.g - p[1]) > tolerance ||
                    std::abs(c.b - p[2]) > tolerance) {
                    if (count++ < 5)
                        ADD_FAILURE()
                            << "pixel " << x << "," << y << ": " << c.r << "," << c.g << "," << c.b
                            << " not " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
                }
            }
        }
        return count;
    }

    // The byte of `picture` under client pixel (x, y) as `layout` lays it
    // out (Fit's shrinking from a copy averaged once a layout).
    std::function<const std::uint8_t*(int, int)> laid(const std::vector<std::uint8_t>& picture,
                                                      const laid_out& layout) {
        if (layout.magnification > 0) {
            return [&picture, layout, this](int x, int y) {
                const int px = (x - layout.origin.x) / layout.magnification;
                const int py = (y - layout.origin.y) / layout.magnification;
                return &picture[(static_cast<std::size_t>(py) * width + px) * 3];
            };
        }
        auto shrunk = std::make_shared<std::vector<std::uint8_t>>(
            area_average(picture, width, height, layout.size));
        return [shrunk, layout](int x, int y) {
            return &(*shrunk)[(static_cast<std::size_t>(y - layout.origin.y) * layout.size.x + x -
                               layout.origin.x) *
                              3];
        };
    }

    wxRect placed_rect(const laid_out& layout) const {
        return wxRect(layout.origin,
                      layout.magnification == 0
                          ? layout.size
                          : wxSize(width * layout.magnification, height * layout.magnification));
    }

    void move_pointer(const wxPoint& client) {
        simulator.MouseMove(on_screen(client));
        ASSERT_TRUE(wait_until([&] { return wxGetMousePosition() == on_screen(client); }, 10000));
        pump_events(50);
    }

    std::vector<std::uint8_t> unfiltered, filtered;
    int width = 0, height = 0;
};

struct split_case {
    const char* name;
    int width, height;   // of the picture, in a view of 300x200
    const char* keys;    // zoom keys pressed before `s`
    bool show_filtered;  // Swap's choice, which the split view does not follow
    int divider;         // where the pointer goes
    laid_out expected;
};

// Left of the divider the picture as decoded, right of it the filtered
// rendering, at the same place; the divider follows the pointer; `s`
// again gives the whole view back.
TEST_F(CompareView, TheSplitViewShowsUnfilteredLeftAndFilteredRightOfTheDivider) {
    const std::vector<split_case> cases = {
        {"1:1, larger than the view", 400, 300, "", false, 120, {1, {0, 0}, {}}},
        {"4x, the divider inside a block", 200, 150, "++", false, 157, {4, {-350, -250}, {}}},
        {"Fit of a smaller picture", 120, 80, "0", false, 200, {1, {90, 60}, {}}},
        {"Fit, shrinking", 400, 200, "0", false, 77, {0, {0, 25}, {300, 150}}},
        {"with Swap on the filtered rendering", 400, 300, "", true, 240, {1, {0, 0}, {}}},
    };
    set_client_size(300, 200);
    const wxSize left_label = text_extent("unfiltered");
    const wxSize right_label = text_extent("filtered");
    for (const split_case& row : cases) {
        SCOPED_TRACE(row.name);
        view->controller().set_show_filtered(row.show_filtered);
        load_noisy(row.width, row.height);
        press(row.keys);
        press("s");
        move_pointer(wxPoint(row.divider, 100));
        ASSERT_TRUE(wait_until([&] { return view->divider() == row.divider; }, 10000));
        wait_until_settled(view);
        EXPECT_EQ(view->mode(), compare_mode::split);
        const wxImage shot = capture_client_area(view);
        ASSERT_TRUE(shot.IsOk());
        const wxRect shown = placed_rect(row.expected).Intersect(wxRect(0, 0, 300, 200));
        // The labels sit at the bottom beside the divider; the divider's
        // own column is a line.
        const wxRect labels(row.divider - 6 - left_label.x, 200 - left_label.y - 2,
                            left_label.x + right_label.x + 14, left_label.y + 2);
        const auto before = laid(unfiltered, row.expected);
        const auto after = laid(filtered, row.expected);
        const int tolerance = row.expected.magnification == 0 ? 1 : 0;
        EXPECT_EQ(
            mismatches(shot, shown, before, tolerance,
                       [&](int x, int y) { return x >= row.divider || labels.Contains(x, y); }),
            0)
            << "unfiltered left of the divider";
        EXPECT_EQ(
            mismatches(shot, shown, after, tolerance,
                       [&](int x, int y) { return x <= row.divider || labels.Contains(x, y); }),
            0)
            << "filtered right of it";
        EXPECT_FALSE(ink_box(shot, labels, [&](colour c) { return !is_white(c); }).IsEmpty())
            << "the labels are drawn";

        press("s");
        wait_until_settled(view);
        EXPECT_EQ(view->mode(), compare_mode::whole);
        expect_laid_out(row.show_filtered ? filtered : unfiltered, row.width, row.height,
                        row.expected, tolerance);
    }
    view->controller().set_show_filtered(false);
}

// Settings A and B: `b` keeps the setting as B; with A then at threshold 0
// (the picture as decoded) the split view shows A left of the divider and
// B right of it, and with A back at B's setting the difference view is
// mid-grey throughout.
TEST_F(CompareView, TheSplitAndDifferenceViewsCompareSettingsAAndB) {
    set_client_size(300, 200);
    load_noisy(300, 200);
    press("b");
    ASSERT_TRUE(view->controller().setting_b());
    view->controller().set_threshold(0.0f);
    press("s");
    move_pointer(wxPoint(150, 100));
    ASSERT_TRUE(wait_until([&] { return view->divider() == 150; }, 10000));
    wait_until_settled(view);
    wxImage shot = capture_client_area(view);
    ASSERT_TRUE(shot.IsOk());
    const laid_out one_to_one{1, {0, 0}, {}};
    const wxSize label = text_extent("A: levels 3, threshold 0");
    const auto in_labels = [&](int, int y) { return y >= 200 - label.y - 2; };
    EXPECT_EQ(mismatches(shot, wxRect(0, 0, 300, 200), laid(unfiltered, one_to_one), 0,
                         [&](int x, int y) { return x >= 150 || in_labels(x, y); }),
              0)
        << "A, at threshold 0, left of the divider";
    EXPECT_EQ(mismatches(shot, wxRect(0, 0, 300, 200), laid(filtered, one_to_one), 0,
                         [&](int x, int y) { return x <= 150 || in_labels(x, y); }),
              0)
        << "B right of it";
    EXPECT_FALSE(ink_box(shot, wxRect(0, 200 - label.y - 2, 150, label.y + 2),
                         [](colour c) { return !is_white(c); })
                     .IsEmpty())
        << "A's label is drawn";

    view->controller().set_threshold(test_threshold);
    press("d");
    wait_until_settled(view);
    shot = capture_client_area(view);
    ASSERT_TRUE(shot.IsOk());
    const std::vector<std::uint8_t> grey(unfiltered.size(), 128);
    EXPECT_EQ(mismatches(shot, wxRect(0, 0, 300, 200), laid(grey, one_to_one), 0, in_labels), 0)
        << "mid-grey where A and B are equal";
    press("b");
    EXPECT_FALSE(view->controller().setting_b()) << "b again forgets B";
}

// Another file compared: the split view shows the clip's picture (A, as
// decoded) left of the divider and the other file's (B) right of it; the
// difference view of a file compared with the same pictures is mid-grey.
TEST_F(CompareView, TheSplitAndDifferenceViewsCompareAnotherFile) {
    set_client_size(300, 200);
    view->controller().set_compare(make_clip(picture_kind::gradient, 300, 200, 1));
    load_noisy(300, 200);
    press("s");
    move_pointer(wxPoint(150, 100));
    ASSERT_TRUE(wait_until([&] { return view->divider() == 150; }, 10000));
    wait_until_settled(view);
    wxImage shot = capture_client_area(view);
    ASSERT_TRUE(shot.IsOk());
    const laid_out one_to_one{1, {0, 0}, {}};
    const wxSize label = text_extent("A: clip0.mkv unfiltered");
    const auto in_labels = [&](int, int y) { return y >= 200 - label.y - 2; };
    const std::vector<std::uint8_t> other = make_picture(picture_kind::gradient, 300, 200, 0);
    EXPECT_EQ(mismatches(shot, wxRect(0, 0, 300, 200), laid(unfiltered, one_to_one), 0,
                         [&](int x, int y) { return x >= 150 || in_labels(x, y); }),
              0)
        << "A left of the divider";
    EXPECT_EQ(mismatches(shot, wxRect(0, 0, 300, 200), laid(other, one_to_one), 0,
                         [&](int x, int y) { return x <= 150 || in_labels(x, y); }),
              0)
        << "the other file's picture right of it";
    EXPECT_FALSE(ink_box(shot, wxRect(0, 200 - label.y - 2, 150, label.y + 2),
                         [](colour c) { return !is_white(c); })
                     .IsEmpty())
        << "A's label is drawn";

    view->controller().set_compare(make_clip(picture_kind::noisy_patches, 300, 200, 1));
    load_noisy(300, 200);
    press("d");
    wait_until_settled(view);
    shot = capture_client_area(view);
    ASSERT_TRUE(shot.IsOk());
    const std::vector<std::uint8_t> grey(unfiltered.size(), 128);
    EXPECT_EQ(mismatches(shot, wxRect(0, 0, 300, 200), laid(grey, one_to_one), 0, in_labels), 0)
        << "mid-grey where A and B are equal";
}

// The plot panel: hidden as the view starts, p shows it over the bottom of
// the view and p again hides it; the picture above it is untouched.
TEST_F(CompareView, ThePlotComesAndGoesWithItsKey) {
    set_client_size(300, 200);
    view->controller().set_reference({});
    load_noisy(300, 200);
    EXPECT_FALSE(view->controller().plot_shown());
    const wxImage before = capture_client_area(view);
    press("p");
    wait_until_settled(view);
    EXPECT_TRUE(view->controller().plot_shown());
    pump_events(100);
    const wxImage plotted = capture_client_area(view);
    ASSERT_TRUE(before.IsOk() && plotted.IsOk());
    const laid_out one_to_one{1, {0, 0}, {}};
    EXPECT_EQ(mismatches(plotted, wxRect(0, 0, 300, 60), laid(unfiltered, one_to_one), 0,
                         [](int, int) { return false; }),
              0)
        << "the picture above the panel";
    EXPECT_FALSE(
        ink_box(plotted, wxRect(6, 100, 288, 80), [](colour c) { return is_white(c); }).IsEmpty())
        << "the panel's white ground over the picture";
    press("p");
    wait_until_settled(view);
    pump_events(100);
    EXPECT_FALSE(view->controller().plot_shown());
    const wxImage after = capture_client_area(view);
    EXPECT_EQ(mismatches(after, wxRect(0, 0, 300, 200), laid(unfiltered, one_to_one), 0,
                         [&](int, int y) { return y >= 200 - text_extent("unfiltered").y - 2; }),
              0)
        << "hidden again";
}

// In the split view dragging with the right button pans as the left does,
// and opens no menu.
TEST_F(CompareView, InTheSplitViewTheRightButtonPans) {
    set_client_size(300, 200);
    load_noisy(200, 150);
    press("++s");
    move_pointer(wxPoint(100, 100));
    {
        event_counter down(view, wxEVT_RIGHT_DOWN);
        simulator.MouseDown(wxMOUSE_BTN_RIGHT);
        ASSERT_TRUE(down.wait_event());
    }
    for (int step = 1; step <= 4; ++step)
        move_pointer(wxPoint(100 + 50 * step / 4, 100 + 30 * step / 4));
    {
        event_counter up(view, wxEVT_RIGHT_UP);
        simulator.MouseUp(wxMOUSE_BTN_RIGHT);
        ASSERT_TRUE(up.wait_event());
    }
    wait_until_settled(view);
    const laid_out panned{4, {-300, -220}, {}};
    const wxImage shot = capture_client_area(view);
    ASSERT_TRUE(shot.IsOk());
    EXPECT_EQ(mismatches(shot, wxRect(0, 0, 140, 150), laid(unfiltered, panned), 0,
                         [](int, int) { return false; }),
              0);
    EXPECT_EQ(mismatches(shot, wxRect(160, 0, 140, 150), laid(filtered, panned), 0,
                         [](int, int) { return false; }),
              0);
}

struct difference_case {
    const char* name;
    const char* keys;  // after the load; `d` among them
    int gain;
    laid_out expected;
};

// Each pixel is 128 + gain x (filtered - unfiltered), clamped, laid out as
// the zoom says; the caption says the gain.
TEST_F(CompareView, TheDifferenceViewShowsWhatTheFilterTookAwayTimesTheGain) {
    const std::vector<difference_case> cases = {
        {"gain 4 at first, 1:1", "d", 4, {1, {0, 0}, {}}},
        {"doubled twice at 4x", "++d]]", 16, {4, {-350, -250}, {}}},
        {"halved no lower than 1", "d[[[", 1, {1, {0, 0}, {}}},
        {"doubled no higher than 64", "d]]]]]", 64, {1, {0, 0}, {}}},
        {"at Fit", "0d", 4, {1, {50, 25}, {}}},
        {"the gain keys do nothing in the whole view", "]]d", 4, {1, {0, 0}, {}}},
    };
    set_client_size(300, 200);
    for (const difference_case& row : cases) {
        SCOPED_TRACE(row.name);
        load_noisy(200, 150);
        // The gain stays from one row to the next: set it back to 4.
        if (view->difference_gain() != 4) {
            press("d");
            while (view->difference_gain() > 4) press("[");
            while (view->difference_gain() < 4) press("]");
            press("d");
        }
        press(row.keys);
        wait_until_settled(view);
        EXPECT_EQ(view->mode(), compare_mode::difference);
        EXPECT_EQ(view->difference_gain(), row.gain);
        std::vector<std::uint8_t> difference(unfiltered.size());
        for (std::size_t i = 0; i < difference.size(); ++i)
            difference[i] = difference_byte(unfiltered[i], filtered[i], row.gain);
        const wxImage shot = capture_client_area(view);
        ASSERT_TRUE(shot.IsOk());
        const wxString caption = wxString::Format("difference x%d", row.gain);
        const wxSize extent = text_extent(caption);
        const wxRect caption_box(150 - extent.x / 2 - 2, 200 - extent.y - 3, extent.x + 4,
                                 extent.y + 3);
        const wxRect shown = placed_rect(row.expected).Intersect(wxRect(0, 0, 300, 200));
        EXPECT_EQ(mismatches(shot, shown, laid(difference, row.expected), 0,
                             [&](int x, int y) { return caption_box.Contains(x, y); }),
                  0);
        // The caption, white outlined in black, is there.
        const wxRect white = ink_box(shot, caption_box, [](colour c) { return !is_white(c); });
        EXPECT_GE(white.GetWidth(), extent.x / 2) << "the caption is drawn";
        press("d");
    }
}

struct info_case {
    const char* name;
    const char* keys;  // after the load and `i`
    std::vector<const char*> says;
};

// `i` puts one line of facts over the top-left corner and takes it away.
TEST_F(CompareView, TheInfoLineSaysWhatIsShown) {
    const std::vector<info_case> cases = {
        {"a fresh load",
         "",
         {"picture 0 at 0:00.000", "200x150", "| 1:1 |", "whole, unfiltered",
          "levels 3, threshold 20", "| noise ", "unpaced", "not filtered"}},
        {"zoomed, split, stepped", "++s", {"picture 0", "| 4x |", "| split |", " ms a plane on "}},
        {"difference and pacing", "d]t", {"difference x8", "paced by timestamps"}},
        {"at Fit", "0", {"| fit 75% |"}},
    };
    set_client_size(150, 200);
    for (const info_case& row : cases) {
        SCOPED_TRACE(row.name);
        load_noisy(200, 150, 3);
        if (view->paced()) press("t");
        if (view->difference_gain() == 8) {
            press("d[d");
        }
        press("i");
        press(row.keys);
        wait_until_settled(view);
        ASSERT_TRUE(view->info_line_shown());
        const std::string line(view->info_line().utf8_str());
        for (const char* said : row.says)
            EXPECT_NE(line.find(said), std::string::npos)
                << "\"" << said << "\" in \"" << line << "\"";
        const wxImage shot = capture_client_area(view);
        ASSERT_TRUE(shot.IsOk());
        const wxSize extent = text_extent("picture");
        const wxRect corner(0, 0, 40, extent.y);
        EXPECT_LT(darkest_red(shot, corner), 60) << "black text";
        EXPECT_TRUE(is_white(pixel(shot, 1, 1))) << "on white";
        press("i");
        if (view->mode() != compare_mode::whole)
            press(view->mode() == compare_mode::split ? "s" : "d");
        wait_until_settled(view);
        EXPECT_FALSE(view->info_line_shown());
    }
    // The time goes by the timestamps: picture 2 of a 25 a second clip.
    load_noisy(200, 150, 3);
    view->advance_frame();
    view->advance_frame();
    wait_until_settled(view);
    EXPECT_NE(std::string(view->info_line().utf8_str()).find("picture 2 at 0:00.080"),
              std::string::npos)
        << view->info_line();
    // The noise estimate is the filter stage's, of the picture shown; a
    // smooth gradient has next to none.
    const channel_values noisy = estimate_noise(unfiltered.data(), 200, 150);
    EXPECT_NE(std::string(view->info_line().utf8_str())
                  .find("| noise " + format_fixed(noisy[0], 1) + "/" + format_fixed(noisy[1], 1) +
                        "/" + format_fixed(noisy[2], 1) + " |"),
              std::string::npos)
        << view->info_line();
    EXPECT_GT(noisy[0], 10.0f) << "the noisy patches' noise is seen";
    view->load_video(make_clip(picture_kind::gradient, 200, 150, 1));
    wait_until_settled(view);
    EXPECT_NE(std::string(view->info_line().utf8_str()).find("| noise 0."), std::string::npos)
        << view->info_line();
}

// For wxTEST_DIALOG: a save box, cancelled once the name it offers is
// kept. (GTK's boxes give no path back unless shown, so the tests save
// through the calls the boxes lead to.)
class offered_name : public wxExpectModalBase<wxFileDialog, offered_name> {
public:
    explicit offered_name(std::shared_ptr<wxString> offered) : offered_(std::move(offered)) {}

protected:
    int OnInvoked(wxFileDialog* dialog) const override {
        *offered_ = dialog->GetFilename();
        return wxID_CANCEL;
    }

private:
    std::shared_ptr<wxString> offered_;
};

// The pixels of a PNG file, RGB24; empty when it cannot be read.
std::vector<std::uint8_t> png_pixels(const fs::path& path, int& width, int& height) {
    const wxLogNull quiet;  // a missing file is an empty result, not a box
    wxImage image;
    if (!image.LoadFile(path.string(), wxBITMAP_TYPE_PNG)) return {};
    width = image.GetWidth();
    height = image.GetHeight();
    return std::vector<std::uint8_t>(
        image.GetData(), image.GetData() + static_cast<std::size_t>(width) * height * 3);
}

// `a` filters for the noise model estimated from the picture shown (off
// the GUI thread), the threshold then scaling it (10 the model as it is),
// estimated again for the other colours; `a` again puts the threshold back.
// The info line says the model and the setting, the status bar the setting.
TEST_F(CompareView, TheAutoKeyFiltersForTheEstimatedModel) {
    set_client_size(300, 200);
    view->controller().set_show_filtered(true);
    load_noisy(200, 150);
    const auto estimated = [&](filter_colour colour) {
        rgb_frame_filter stage({TREL_DEVICE_CPU, TREL_LOG_NONE, 0});
        const std::uint8_t* const pictures[1] = {unfiltered.data()};
        trel_noise_model model{};
        EXPECT_EQ(stage.estimate_model(pictures, 1, 200, 150, colour, model), TREL_OK);
        return model;
    };
    const trel_noise_model rgb = estimated(filter_colour::rgb);
    const trel_noise_model opponent = estimated(filter_colour::opponent);
    const auto rendering = [&](const trel_noise_model& model, float scale) {
        std::vector<std::uint8_t> made(unfiltered.size());
        rgb_frame_filter({TREL_DEVICE_CPU, TREL_LOG_NONE, 0})
            .filter(made.data(), unfiltered.data(), 200, 150, test_levels, model, scale);
        return made;
    };
    struct auto_case {
        const char* name;
        const char* keys;
        float threshold;  // set as the slider sets it, or below 0 for none
        view_controller::noise_source source;
        const trel_noise_model* model;  // null: the threshold's rendering
        float scale;
        const char* says;  // in the info line and the status bar's setting
    };
    using source = view_controller::noise_source;
    const std::vector<auto_case> cases = {
        {"a: the estimated model", "a", -1.0f, source::estimated, &rgb, 1.0f, "noise auto x1, rgb"},
        {"the threshold scales it", "", 15.0f, source::estimated, &rgb, 1.5f,
         "noise auto x1.5, rgb"},
        {"c: estimated again in opponent colours", "c", -1.0f, source::estimated, &opponent, 1.5f,
         "noise auto x1.5, opponent"},
        {"c back", "c", -1.0f, source::estimated, &rgb, 1.5f, "noise auto x1.5, rgb"},
        {"a again: the threshold it had", "a", -1.0f, source::threshold, nullptr, 0.0f,
         "threshold 20, rgb"},
    };
    ASSERT_NE(rendering(rgb, 1.0f), filtered) << "the model is no threshold of 20";
    press("i");
    for (const auto_case& row : cases) {
        SCOPED_TRACE(row.name);
        press(row.keys);
        if (row.threshold >= 0.0f) view->controller().set_threshold(row.threshold);
        ASSERT_TRUE(wait_until([&] {
            const view_controller& c = view->controller();
            return c.noise_estimates_done() && view->settled() &&
                   (c.noise() != source::estimated || c.setting().noise_model);
        })) << "the estimate did not come";
        const view_controller& c = view->controller();
        EXPECT_EQ(c.noise(), row.source);
        const std::string line(view->info_line().utf8_str());
        EXPECT_NE(line.find(row.says), std::string::npos) << line;
        EXPECT_NE(c.status(false)[view_controller::status_setting].find(row.says),
                  std::string::npos)
            << c.status(false)[view_controller::status_setting];
        EXPECT_EQ(view->shown_rendering()->rgb,
                  row.model ? rendering(*row.model, row.scale) : filtered);
        // The model of the picture shown, in the colours filtered with.
        const trel_noise_model& shown = c.colour() == filter_colour::opponent ? opponent : rgb;
        ASSERT_TRUE(c.estimated_noise());
        EXPECT_EQ(std::memcmp(&*c.estimated_noise(), &shown, sizeof shown), 0);
        EXPECT_NE(line.find(c.colour() == filter_colour::opponent ? "| model Y " : "| model R "),
                  std::string::npos)
            << line;
        // Brief for a narrow view: the mid deviations alone.
        const std::string brief = c.info_line(true);
        EXPECT_NE(brief.find("| model " + format_fixed(shown.sigma[0][1], 1) + "/" +
                             format_fixed(shown.sigma[1][1], 1) + "/" +
                             format_fixed(shown.sigma[2][1], 1) + " "),
                  std::string::npos)
            << brief;
        EXPECT_LT(brief.size(), line.size());
    }
    EXPECT_EQ(view->controller().threshold(), test_threshold);
}

// The saved filtered rendering is the one auto shows, also when the view
// shows the picture unfiltered and makes it for the save (it was the
// threshold's before).
TEST_F(CompareView, SavesTheRenderingOfTheModelFilteredFor) {
    set_client_size(300, 200);
    load_noisy(200, 150);
    view->controller().step_noise_source();
    ASSERT_TRUE(wait_until([&] { return view->controller().setting().noise_model != nullptr; }));
    ASSERT_FALSE(view->controller().show_filtered());
    const std::optional<view_controller::three_renderings> saved =
        view->controller().renderings_to_save();
    ASSERT_TRUE(saved);
    std::vector<std::uint8_t> expected(unfiltered.size());
    rgb_frame_filter({TREL_DEVICE_CPU, TREL_LOG_NONE, 0})
        .filter(expected.data(), unfiltered.data(), 200, 150, test_levels,
                *view->controller().setting().noise_model, 1.0f);
    EXPECT_EQ(saved->filtered.rgb, expected);
    EXPECT_NE(saved->filtered.rgb, filtered);
}

// A model given (brisel --noise FILE) is filtered for from then on, in its
// own colours, which c leaves; a steps through auto and the threshold and
// back to it.
TEST_F(CompareView, TheAutoKeyStepsThroughAGivenModel) {
    set_client_size(300, 200);
    view->controller().set_show_filtered(true);
    load_noisy(200, 150);
    trel_noise_model given;
    trel_noise_model_default(&given, TREL_COLOUR_OPPONENT, 7.0f);
    given.sigma[0][2] = 11.0f;  // brighter, noisier
    view->controller().set_given_noise_model(given, "given.txt");
    using source = view_controller::noise_source;
    struct given_case {
        const char* name;
        const char* keys;
        source expected;
        const char* says;
    };
    const std::vector<given_case> cases = {
        {"given", "", source::given, "noise model x1, opponent"},
        {"c changes nothing", "c", source::given, "noise model x1, opponent"},
        {"a: the threshold", "a", source::threshold, "threshold 20, opponent"},
        {"a: auto", "a", source::estimated, "noise auto x1, opponent"},
        {"a: given again", "a", source::given, "noise model x1, opponent"},
    };
    std::vector<std::uint8_t> expected(unfiltered.size());
    rgb_frame_filter({TREL_DEVICE_CPU, TREL_LOG_NONE, 0})
        .filter(expected.data(), unfiltered.data(), 200, 150, test_levels, given, 1.0f);
    for (const given_case& row : cases) {
        SCOPED_TRACE(row.name);
        press(row.keys);
        ASSERT_TRUE(wait_until([&] {
            const view_controller& c = view->controller();
            return c.noise_estimates_done() && view->settled() &&
                   (c.noise() != source::estimated || c.setting().noise_model);
        }));
        EXPECT_EQ(view->controller().noise(), row.expected);
        EXPECT_NE(view->controller().status(false)[view_controller::status_setting].find(row.says),
                  std::string::npos)
            << view->controller().status(false)[view_controller::status_setting];
        if (row.expected == source::given) {
            EXPECT_EQ(view->shown_rendering()->rgb, expected);
        }
    }
}

// `c` filters in the opponent colours, in every view that filters, and
// `c` again in red, green and blue; the info line says which.
TEST_F(CompareView, TheColourKeySwitchesTheFilterToOpponentColours) {
    set_client_size(300, 200);
    view->controller().set_show_filtered(true);
    load_noisy(200, 150);
    std::vector<std::uint8_t> opponent(unfiltered.size());
    filter_rgb_frame(opponent.data(), unfiltered.data(), width, height, test_levels, test_threshold,
                     filter_colour::opponent);
    ASSERT_NE(opponent, filtered) << "the two colour modes differ on the test picture";
    for (const auto& [keys, expected, name] :
         {std::tuple{"c", &opponent, "opponent"}, std::tuple{"c", &filtered, "rgb"},
          std::tuple{"cd", &opponent, "opponent"}}) {
        SCOPED_TRACE(keys);
        press(keys);
        wait_until_settled(view);
        EXPECT_EQ(view->controller().colour() == filter_colour::opponent,
                  std::string(name) == "opponent");
        EXPECT_NE(std::string(view->info_line().utf8_str())
                      .find(std::string("threshold 20, ") + name + " |"),
                  std::string::npos)
            << view->info_line();
        if (view->mode() == compare_mode::whole) {
            EXPECT_EQ(view->shown_rendering()->rgb, *expected);
        } else {
            // The difference view of the opponent rendering.
            std::vector<std::uint8_t> difference(unfiltered.size());
            for (std::size_t i = 0; i < difference.size(); ++i)
                difference[i] = difference_byte(unfiltered[i], (*expected)[i], 4);
            const wxImage shot = capture_client_area(view);
            ASSERT_TRUE(shot.IsOk());
            EXPECT_EQ(mismatches(shot, wxRect(0, 0, 200, 150), laid(difference, {1, {0, 0}, {}}), 0,
                                 [](int, int) { return false; }),
                      0);
        }
    }
    press("dc");
    view->controller().set_show_filtered(false);
}

struct save_case {
    const char* name;
    bool show_filtered;
    const char* keys;  // pressed after the load
    int divider;       // where the pointer is
    const char* offered;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&,
                                            const std::vector<std::uint8_t>&)>
        expected;  // from the unfiltered and the filtered picture
};

// Ctrl+S saves what is shown, whatever the zoom, at the picture's own size.
TEST_F(CompareView, CtrlSSavesTheRenderingShownAtThePicturesOwnSize) {
    const auto difference_at = [](int gain) {
        return [gain](const std::vector<std::uint8_t>& u, const std::vector<std::uint8_t>& f) {
            std::vector<std::uint8_t> d(u.size());
            for (std::size_t i = 0; i < d.size(); ++i) d[i] = difference_byte(u[i], f[i], gain);
            return d;
        };
    };
    const std::vector<save_case> cases = {
        {"as decoded", false, "", 10, "-unfiltered.png",
         [](const auto& u, const auto&) { return u; }},
        {"filtered, magnified", true, "++", 10, "-filtered.png",
         [](const auto&, const auto& f) { return f; }},
        {"the difference at gain 8", false, "d]", 10, "-difference.png", difference_at(8)},
        // At Fit the 200x150 picture lies from client column 50: the
        // divider at 120 is over picture column 70.
        {"split", false, "0s", 120, "-split.png",
         [](const auto& u, const auto& f) {
             std::vector<std::uint8_t> s = u;
             for (int y = 0; y < 150; ++y)
                 for (int x = 70; x < 200; ++x)
                     for (int c = 0; c < 3; ++c) {
                         const std::size_t i = (static_cast<std::size_t>(y) * 200 + x) * 3 + c;
                         s[i] = f[i];
                     }
             return s;
         }},
    };
    set_client_size(300, 200);
    for (const save_case& row : cases) {
        SCOPED_TRACE(row.name);
        view->controller().set_show_filtered(row.show_filtered);
        load_noisy(200, 150);
        press(row.keys);
        move_pointer(wxPoint(row.divider, 100));
        wait_until_settled(view);
        const fs::path saved = dir / (std::string(row.name) + ".png");
        auto offered = std::make_shared<wxString>();
        wxTEST_DIALOG(
            {
                // Ctrl's own key goes down first: wait for the S.
                bool pressed = false;
                const auto on_key = [&pressed](wxKeyEvent& event) {
                    pressed = pressed || event.GetKeyCode() == 'S';
                    event.Skip();
                };
                view->Bind(wxEVT_KEY_DOWN, on_key);
                simulator.Char('s', wxMOD_CONTROL);
                const bool came = wait_until([&pressed] { return pressed; }, 10000);
                view->Unbind(wxEVT_KEY_DOWN, on_key);
                ASSERT_TRUE(came);
            },
            offered_name(offered));
        EXPECT_EQ(*offered, wxString::Format("clip%d-0%s", clips - 1, row.offered));
        ASSERT_TRUE(view->save_shown(saved));
        int width = 0, height = 0;
        EXPECT_EQ(png_pixels(saved, width, height), row.expected(unfiltered, filtered));
        EXPECT_EQ(width, 200);
        EXPECT_EQ(height, 150);
        if (view->mode() != compare_mode::whole)
            press(view->mode() == compare_mode::split ? "s" : "d");
    }
    view->controller().set_show_filtered(false);
}

// "Save All Three" writes the three renderings of the picture shown, each
// named with its number; a file that cannot be written is said, and
// nothing is left of it.
TEST_F(CompareView, SavingAllThreeNamesThemWithThePictureNumber) {
    set_client_size(300, 200);
    load_noisy(200, 150, 3);
    view->advance_frame();
    view->advance_frame();
    wait_until_settled(view);
    const std::string stem = "clip" + std::to_string(clips - 1) + "-2-";
    const fs::path folder = dir / "saved";
    fs::create_directory(folder);
    const std::unique_ptr<wxMenu> menu = view->context_menu();
    const int id = menu->FindItem("Save All Three...");
    ASSERT_NE(id, wxNOT_FOUND);
    wxTEST_DIALOG(
        {
            wxCommandEvent chosen(wxEVT_MENU, id);
            view->ProcessWindowEvent(chosen);
        },
        wxExpectDismissableModal<wxDirDialog>(wxID_CANCEL));
    ASSERT_TRUE(view->save_all_three(folder));
    std::vector<std::uint8_t> difference(unfiltered.size());
    for (std::size_t i = 0; i < difference.size(); ++i)
        difference[i] = difference_byte(unfiltered[i], filtered[i], 4);
    for (const auto& [kind, expected] :
         {std::pair{"unfiltered", unfiltered}, std::pair{"filtered", filtered},
          std::pair{"difference", difference}}) {
        SCOPED_TRACE(kind);
        int width = 0, height = 0;
        EXPECT_EQ(png_pixels(folder / (stem + kind + ".png"), width, height), expected);
    }

    auto seen = std::make_shared<seen_message>();
    const fs::path nowhere = dir / "missing" / "picture.png";
    bool saved = true;
    wxTEST_DIALOG(saved = view->save_shown(nowhere), expect_message_box(seen));
    EXPECT_FALSE(saved);
    EXPECT_EQ(seen->text, "Could not save: " + nowhere.string());
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // A folder where the file should be: written under another name, the
    // rename fails and that other name goes too.
    const fs::path taken = folder / "taken.png";
    fs::create_directory(taken);
    wxTEST_DIALOG(saved = view->save_shown(taken), expect_message_box(seen));
    EXPECT_FALSE(saved);
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {stem + "difference.png", stem + "filtered.png",
                                         stem + "unfiltered.png", "taken.png"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// While it lives, files this process writes may hold no more than `bytes`:
// a write past that fails with EFBIG, its signal ignored.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) : ignored_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &before_);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, ignored_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit before_{};
    void (*ignored_)(int);
};

struct failed_save_case {
    const char* name;
    std::function<fs::path()> make;  // where the picture is saved, made by the row
    std::size_t file_size_limit;     // bytes a file may hold while it is saved; 0: no limit
    int reason;                      // the errno value the box says
};

// Regression: a save that failed was said as "Could not save: NAME" alone.
// The box says the system's reason after the name, and nothing is left.
TEST_F(CompareView, ASaveThatFailsSaysTheSystemsReason) {
    set_client_size(300, 200);
    load_noisy(200, 150);
    const std::vector<failed_save_case> cases = {
        {"a folder where the file should be",
         [&] {
             fs::create_directories(dir / "taken" / "picture.png");
             return dir / "taken" / "picture.png";
         },
         0, EISDIR},
        {"a file larger than the process may write",
         [&] {
             fs::create_directory(dir / "limited");
             return dir / "limited" / "picture.png";
         },
         100, EFBIG},
        {"a folder without write permission",
         [&] {
             fs::create_directory(dir / "locked");
             fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exe);
             return dir / "locked" / "picture.png";
         },
         0, EACCES},
    };
    auto seen = std::make_shared<seen_message>();
    for (const failed_save_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path path = row.make();
        if (row.reason == EACCES && ::access(path.parent_path().c_str(), W_OK) == 0) {
            std::cout << "row \"" << row.name << "\" skipped: this user writes anywhere\n";
            continue;
        }
        const std::vector<fs::path> before(fs::directory_iterator(path.parent_path()),
                                           fs::directory_iterator());
        bool saved = true;
        {
            std::optional<file_size_limit> limit;
            if (row.file_size_limit) limit.emplace(row.file_size_limit);
            wxTEST_DIALOG(saved = view->save_shown(path), expect_message_box(seen));
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(std::string(seen->text.utf8_str()),
                  "Could not save: " + path.string() + ": " + std::strerror(row.reason));
        const std::vector<fs::path> after(fs::directory_iterator(path.parent_path()),
                                          fs::directory_iterator());
        EXPECT_EQ(after, before) << "nothing is left";
    }
}

struct menu_case {
    const char* label;
    const char* key;                              // as the menu shows it
    std::function<bool(video_frame_ctrl*)> done;  // the item's effect, once chosen
};

// The right button's menu lists every action with its key, and each item
// does what its key does.
TEST_F(CompareView, TheContextMenuListsEveryActionWithItsKey) {
    const auto says = [](const char* text) {
        return [text](video_frame_ctrl* v) {
            return std::string(v->info_line().utf8_str()).find(text) != std::string::npos;
        };
    };
    const std::vector<menu_case> cases = {
        {"Zoom In", "+", says("| 2x |")},
        {"Zoom Out", "-", says("| 1:1 |")},
        {"Fit", "0", says("| fit 75% |")},
        {"Actual Size, Top Left", "1", says("| 1:1 |")},
        {"Split View", "s", [](video_frame_ctrl* v) { return v->mode() == compare_mode::split; }},
        {"Difference View", "d",
         [](video_frame_ctrl* v) { return v->mode() == compare_mode::difference; }},
        {"More Difference Gain", "]",
         [](video_frame_ctrl* v) { return v->difference_gain() == 8; }},
        {"Less Difference Gain", "[",
         [](video_frame_ctrl* v) { return v->difference_gain() == 4; }},
        {"Next Picture", "Right", [](video_frame_ctrl* v) { return v->shown_index() == 1; }},
        {"Previous Picture", "Left", [](video_frame_ctrl* v) { return v->shown_index() == 0; }},
        {"Info Line", "i", [](video_frame_ctrl* v) { return !v->info_line_shown(); }},
        {"Real-Time Pacing", "t", [](video_frame_ctrl* v) { return v->paced(); }},
        {"Opponent Colours", "c",
         [](video_frame_ctrl* v) { return v->controller().colour() == filter_colour::opponent; }},
        {"Next Time Radius", "r",
         [](video_frame_ctrl* v) { return v->controller().radius() == 1; }},
        {"Noise Model: Auto, Given, Threshold", "a",
         [](video_frame_ctrl* v) {
             return v->controller().noise() == view_controller::noise_source::estimated;
         }},
        {"Plot of PSNR and SSIM", "p",
         [](video_frame_ctrl* v) { return v->controller().plot_shown(); }},
    };
    set_client_size(150, 200);
    load_noisy(200, 150, 3);
    view->toggle_info_line();
    for (const menu_case& row : cases) {
        SCOPED_TRACE(row.label);
        const std::unique_ptr<wxMenu> menu = view->context_menu();
        // Found by its text, the key in it.
        const int id = menu->FindItem(wxString::Format("%s (%s)", row.label, row.key));
        ASSERT_NE(id, wxNOT_FOUND);
        ASSERT_TRUE(menu->FindItem(id)->IsEnabled());
        wxCommandEvent chosen(wxEVT_MENU, id);
        view->ProcessWindowEvent(chosen);
        wait_until_settled(view);
        EXPECT_TRUE(row.done(view)) << view->info_line();
    }
    // The rest: each with its key, and the gain's only in the difference view.
    {
        const std::unique_ptr<wxMenu> checked = view->context_menu();
        EXPECT_TRUE(checked->IsChecked(checked->FindItem("Difference View (d)")));
    }
    view->toggle_mode(compare_mode::difference);
    const std::unique_ptr<wxMenu> menu = view->context_menu();
    for (const auto& [label, key] :
         {std::pair{"First Picture", "Home"}, std::pair{"Go to Picture...", "g"},
          std::pair{"Save Picture...", "Ctrl+S"}}) {
        SCOPED_TRACE(label);
        EXPECT_NE(menu->FindItem(wxString::Format("%s (%s)", label, key)), wxNOT_FOUND);
    }
    EXPECT_FALSE(menu->FindItem(menu->FindItem("More Difference Gain (])"))->IsEnabled());
    EXPECT_FALSE(menu->FindItem(menu->FindItem("Split View (s)"))->IsChecked());
    EXPECT_TRUE(menu->IsChecked(menu->FindItem("Plot of PSNR and SSIM (p)")));
    EXPECT_EQ(menu->GetMenuItemCount(), 20u + 4u) << "twenty actions, four separators";
}

// Paced playback shows no picture before its time: a 5 a second clip
// moves a picture each fifth of a second however fast the ticks come;
// unpaced, the ticks show one each.
TEST_F(CompareView, PacedPlaybackKeepsToTheTimestamps) {
    view->controller().set_levels(1);
    const fs::path clip = dir / "slow.mkv";
    // Each of the 20 pictures five times as long as the encoder's 25 a second.
    encode_clip(clip, picture_kind::gradient, 32, 24, 20,
                {"-vf", "setpts=5*PTS", "-r", "5", "-c:v", "ffv1"});
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        view->load_video(clip);
        wait_until_settled(view);
        if (view->paced() != paced) view->toggle_pacing();
        view->restart_playback_meter();
        using clock = std::chrono::steady_clock;
        std::vector<double> changes;  // seconds from the start at which the picture changed
        const auto start = clock::now();
        std::int64_t shown = view->shown_index();
        while (clock::now() - start < std::chrono::milliseconds(1100) && shown < 19) {
            view->play_tick();
            pump_events(10);
            if (view->shown_index() != shown) {
                shown = view->shown_index();
                changes.push_back(std::chrono::duration<double>(clock::now() - start).count());
            }
        }
        if (paced) {
            ASSERT_GE(changes.size(), 2u) << "it plays";
            EXPECT_LE(changes.size(), 6u);
            double last = 0.0;
            for (const double at : changes) {
                EXPECT_GE(at - last, 0.18) << "a picture before its time, at " << at << " s";
                last = at;
            }
        } else {
            EXPECT_GE(changes.size(), 10u) << "unpaced plays faster than the timestamps";
        }
    }
}

// A sequence of the view's own keys and playback ticks, as letters: R
// Right, L Left, H Home, G[TEXT] g with TEXT typed into its box, T a
// playback tick (ticked until the picture changes); a step waits until the
// view has settled unless a `-` follows it ("H-R-R": Home, and two Rights
// asked for while its seek is made).
struct step_case {
    const char* name;
    const char* keys;
    std::size_t recent;  // pictures recent_pictures keeps
    bool filtered;
    std::int64_t shown;  // the index shown at the end
    int seeks;           // how many times a step opened the file again
};

// The view's key handler, as the focused view gets a key.
void press(video_frame_ctrl* view, int key) {
    wxKeyEvent event(wxEVT_KEY_DOWN);
    event.m_keyCode = key;
    event.SetEventObject(view);
    view->ProcessWindowEvent(event);
}

// Whatever the steps, the picture shown is the forward decode's picture of
// its index, and so is what is on screen, whole or filtered: from the
// pictures kept, from the pipeline, and (with few pictures kept) from a
// seek, on an intra-only clip and on one with B-frames and short GOPs.
TEST_F(FrameView, StepsShowTheForwardDecodesPictureOfTheirIndex) {
    constexpr int width = 64, height = 48, frames = 12;
    set_client_size(200, 150);
    const fs::path ffv1 = make_clip(picture_kind::gradient, width, height, frames);
    const fs::path h264 = dir / "b-frames.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(h264, picture_kind::gradient, width, height, frames,
                                        {"-c:v", "libx264", "-bf", "3", "-g", "5"}));
    std::vector<std::string> ffv1_md5s;
    for (int i = 0; i < frames; ++i)
        ffv1_md5s.push_back(md5_hex(make_picture(picture_kind::gradient, width, height, i)));
    const std::vector<std::string> h264_md5s = ffmpeg_rgb_md5s(h264);
    ASSERT_EQ(h264_md5s.size(), static_cast<std::size_t>(frames));

    const std::vector<step_case> cases = {
        {"Left after five Rights", "RRRRRL", 32, false, 4, 0},
        {"Left at picture 0 stays there", "LL", 32, false, 0, 0},
        {"Home from picture 7", "RRRRRRRH", 32, false, 0, 0},
        {"Home past the pictures kept", "RRRRRRRH", 3, false, 0, 1},
        {"Left past the pictures kept, then Right from there", "RRRRRRRRLLLRRR", 2, false, 8, 2},
        {"the same, filtered", "RRRRRRRRLLLRRR", 2, true, 8, 2},
        {"Home and Left among the pictures kept, filtered", "RRRRHRRL", 32, true, 1, 0},
        {"Right at the end stays, Left and Right go on", "RRRRRRRRRRRRRRLRR", 32, false, 11, 0},
        {"at the end past the pictures kept", "RRRRRRRRRRRRLLLRRRR", 2, false, 11, 2},
        {"steps asked for while a seek is made", "RRRRRRH-R-R", 2, false, 2, 1},
        {"Left during a seek", "RRRRRRL-L-L-L", 1, false, 2, 1},
        {"playback goes on from the picture stepped back to", "RRRRRRLLLTTT", 2, false, 6, 2},
        {"playback from a picture kept", "RRRRRRLLTTT", 32, true, 7, 0},
        {"go to picture 9, then Left past the pictures kept", "G[9]L", 32, false, 8, 2},
        {"go to a picture kept", "RRRRRG[2]", 32, false, 2, 0},
        {"go to a time in seconds (25 pictures a second)", "RRG[0.2]", 32, false, 5, 1},
        {"go to minutes and seconds", "G[0:00.44]", 32, false, 11, 1},
        {"go to past the end stays, Right goes on", "RRG[50]R", 32, false, 3, 2},
        {"go to, filtered, then Left past the pictures kept", "G[7]L", 32, true, 6, 2},
    };
    for (const auto& [clip_name, clip, clip_md5s] :
         {std::tuple{"FFV1", ffv1, ffv1_md5s},
          std::tuple{"H.264 with B-frames", h264, h264_md5s}}) {
        // A lambda cannot capture a structured binding before C++20.
        const std::vector<std::string>& md5s = clip_md5s;
        for (const step_case& row : cases) {
            SCOPED_TRACE(std::string(clip_name) + ": " + row.name);
            view->limit_recent_pictures(row.recent, std::size_t{256} << 20);
            view->controller().set_show_filtered(row.filtered);
            view->controller().set_levels(3);
            view->controller().set_threshold(20.0f);
            view->load_video(clip);
            wait_until_settled(view);
            // The picture shown is the forward decode's of its index, and
            // its filtered rendering that picture's filtering.
            const auto expect_forward_decodes = [&] {
                const std::int64_t index = view->shown_index();
                ASSERT_GE(index, 0);
                ASSERT_LT(index, frames);
                ASSERT_EQ(view->shown_rendering()->index, index);
                EXPECT_EQ(md5_hex(view->frame_buffer()), md5s[index]) << "picture " << index;
                if (row.filtered) {
                    std::vector<std::uint8_t> expected(view->frame_buffer().size());
                    filter_rgb_frame(expected.data(), view->frame_buffer().data(), width, height, 3,
                                     20.0f);
                    EXPECT_EQ(view->shown_rendering()->rgb, expected) << "picture " << index;
                } else {
                    EXPECT_EQ(view->shown_rendering()->rgb, view->frame_buffer());
                }
            };
            int seeks = 0;
            for (const char* key = row.keys; *key; ++key) {
                if (*key == '-') continue;
                const bool was_seeking = view->seeking();
                if (*key == 'T') {
                    const std::int64_t before = view->shown_index();
                    ASSERT_TRUE(wait_until([&] {
                        view->play_tick();
                        seeks += !was_seeking && view->seeking();
                        return view->shown_index() != before;
                    })) << "a tick moved on";
                } else if (*key == 'G') {
                    const char* end = std::strchr(key, ']');
                    const std::string text(key + 2, end);
                    key = end;
                    wxTEST_DIALOG(press(view, 'G'), enter_text(text));
                    seeks += !was_seeking && view->seeking();
                } else {
                    press(view, *key == 'R' ? WXK_RIGHT : *key == 'L' ? WXK_LEFT : WXK_HOME);
                    seeks += !was_seeking && view->seeking();
                }
                if (key[1] != '-') {
                    wait_until_settled(view);
                    expect_forward_decodes();
                }
            }
            EXPECT_EQ(view->shown_index(), row.shown);
            EXPECT_EQ(seeks, row.seeks);
            const wxImage shot = capture_client_area(view);
            ASSERT_TRUE(shot.IsOk());
            expect_picture(shot, view->shown_rendering()->rgb, width, wxRect(0, 0, width, height));
        }
    }
}

// Regression: steps asked for while a first load failed stayed asked for,
// with no frame to step from: the view never settled, and the next video
// loaded began at a later picture than its first.
TEST_F(FrameView, StepsAskedForWhileAFirstLoadFailsAreDropped) {
    auto seen = std::make_shared<seen_message>();
    wxTEST_DIALOG(
        {
            view->load_video(dir / "missing.mkv");
            view->advance_frame();
            press(view, WXK_RIGHT);
            wait_until_settled(view);
        },
        expect_message_box(seen));
    EXPECT_TRUE(view->frame_buffer().empty());
    view->load_video(make_clip(picture_kind::gradient, 32, 24, 4));
    wait_until_settled(view);
    EXPECT_EQ(view->shown_index(), 0);
    EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::gradient, 32, 24, 0));
}

// A text that is no picture number or time is said, and nothing moves.
TEST_F(FrameView, GoToANameThatIsNoPlaceSaysSo) {
    view->load_video(make_clip(picture_kind::gradient, 32, 24, 4));
    wait_until_settled(view);
    press(view, WXK_RIGHT);
    wait_until_settled(view);
    auto seen = std::make_shared<seen_message>();
    wxTEST_DIALOG(press(view, 'G'), enter_text("two"), expect_message_box(seen));
    EXPECT_EQ(seen->text, "Not a picture number or a time: two");
    wait_until_settled(view);
    EXPECT_EQ(view->shown_index(), 1);
    wxTEST_DIALOG(press(view, 'G'), wxExpectDismissableModal<wxTextEntryDialog>(wxID_CANCEL));
    wait_until_settled(view);
    EXPECT_EQ(view->shown_index(), 1) << "a cancelled box changes nothing";
}

struct go_to_case {
    const char* text;
    bool valid;
    bool is_time;
    std::int64_t index;
    double seconds;
};

TEST(GoToPlace, TakesAPictureNumberOrATime) {
    const std::vector<go_to_case> cases = {
        {"120", true, false, 120, 0},
        {" 7 ", true, false, 7, 0},
        {"0", true, false, 0, 0},
        {"4.8", true, true, 0, 4.8},
        {"4.8s", true, true, 0, 4.8},
        {"5s", true, true, 0, 5.0},
        {".5", true, true, 0, 0.5},
        {"1:02.5", true, true, 0, 62.5},
        {"0:00.44", true, true, 0, 0.44},
        {"10:00", true, true, 0, 600.0},
        {"", false, false, 0, 0},
        {"   ", false, false, 0, 0},
        {"two", false, false, 0, 0},
        {"-3", false, false, 0, 0},
        {"1e3", false, false, 0, 0},
        {"1,5", false, false, 0, 0},
        {"1:75", false, false, 0, 0},
        {"1:2:3", false, false, 0, 0},
        {".", false, false, 0, 0},
        {"1.2.3", false, false, 0, 0},
        {":30", false, false, 0, 0},
        {"s", false, false, 0, 0},
        {"99999999999999999999", false, false, 0, 0},
    };
    for (const go_to_case& row : cases) {
        SCOPED_TRACE(std::string("\"") + row.text + "\"");
        const std::optional<go_to_place> place = parse_go_to(row.text);
        ASSERT_EQ(place.has_value(), row.valid);
        if (!place) continue;
        EXPECT_EQ(place->is_time, row.is_time);
        if (row.is_time) {
            EXPECT_DOUBLE_EQ(place->seconds, row.seconds);
        } else {
            EXPECT_EQ(place->index, row.index);
        }
    }
}

}  // namespace
