// The frame view on a real display: what it paints, pixel by pixel, and what
// loading, advancing and stepping back do to it.

#include "video_frame_ctrl.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/textdlg.h>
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
    int darkest = 255;
    for (int y = ink.GetTop(); y <= ink.GetBottom(); ++y) {
        for (int x = ink.GetLeft(); x <= ink.GetRight(); ++x)
            darkest = std::min(darkest, pixel(shot, x, y).r);
    }
    EXPECT_LT(darkest, 40) << "the prompt is drawn in black";
}

TEST_F(FrameView, AFrameSmallerThanTheViewHasWhiteMarginsAndBlackLines) {
    const fs::path clip = make_clip(picture_kind::gradient, 640, 480, 2);
    set_client_size(800, 600);
    view->load_video(clip);
    wait_until_settled(view);
    ASSERT_EQ(view->frame_width, 640);
    ASSERT_EQ(view->frame_height, 480);
    const wxImage shot = capture_client_area(view);
    ASSERT_TRUE(shot.IsOk());
    expect_picture(shot, make_picture(picture_kind::gradient, 640, 480, 0), 640,
                   wxRect(0, 0, 640, 480));
    for (int y = 0; y <= 480; ++y) EXPECT_TRUE(is_black(pixel(shot, 640, y))) << "x 640, y " << y;
    for (int x = 0; x < 800; ++x) EXPECT_TRUE(is_black(pixel(shot, x, 480))) << "y 480, x " << x;
    for (int x = 641; x < 800; ++x) EXPECT_TRUE(is_black(pixel(shot, x, 0))) << "y 0, x " << x;
    // Everything else in the margins is white: the caption lies below the
    // picture, where the margin fill covers it.
    const auto white_or_line = [](colour c) { return is_white(c); };
    EXPECT_TRUE(ink_box(shot, wxRect(641, 1, 159, 479), white_or_line).IsEmpty());
    EXPECT_TRUE(ink_box(shot, wxRect(1, 481, 799, 119), white_or_line).IsEmpty());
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
    EXPECT_EQ(view->frame_width, 0);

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
    EXPECT_EQ(view->frame_width, 48);

    // A video of another size: the buffer and sizes follow it.
    view->load_video(make_clip(picture_kind::patches, 30, 20, 1));
    wait_until_settled(view);
    EXPECT_EQ(view->frame_width, 30);
    EXPECT_EQ(view->frame_height, 20);
    EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::patches, 30, 20, 0));
}

TEST_F(FrameView, FilteredAtThresholdZeroLooksUnfilteredButForItsCaption) {
    const fs::path clip = make_clip(picture_kind::patches, 240, 160, 1);
    set_client_size(240, 160);

    view->show_filtered = true;
    const wxImage prompt = capture_client_area(view);
    ASSERT_TRUE(prompt.IsOk());
    EXPECT_TRUE(is_black(pixel(prompt, 120, 0)) && is_black(pixel(prompt, 0, 80)))
        << "still the prompt";
    EXPECT_FALSE(ink_box(prompt, wxRect(1, 1, 239, 159), is_white).IsEmpty());

    view->load_video(clip);
    wait_until_settled(view);
    view->levels = 5;
    view->threshold = 0.0f;
    view->Refresh();
    wait_until_settled(view);
    const wxImage filtered = capture_client_area(view);
    view->show_filtered = false;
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
    view->show_filtered = true;
    view->levels = 10;
    view->load_video(clip);
    view->advance_frame();
    wait_until_settled(view);
    EXPECT_EQ(view->frame_buffer(), make_picture(picture_kind::gradient, 1280, 960, 0));
    EXPECT_TRUE(view->at_end());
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
        EXPECT_EQ(view->frame_width, 60);
        EXPECT_EQ(view->frame_height, 40);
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

// For wxTEST_DIALOG: expects the go-to box, types `text` into it and
// presses OK.
class enter_text : public wxExpectModalBase<wxTextEntryDialog, enter_text> {
public:
    explicit enter_text(wxString text) : text_(std::move(text)) {}

protected:
    int OnInvoked(wxTextEntryDialog* dialog) const override {
        dialog->SetValue(text_);
        return wxID_OK;
    }

private:
    wxString text_;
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
    for (const auto& [clip_name, clip, md5s] :
         {std::tuple{"FFV1", ffv1, ffv1_md5s},
          std::tuple{"H.264 with B-frames", h264, h264_md5s}}) {
        for (const step_case& row : cases) {
            SCOPED_TRACE(std::string(clip_name) + ": " + row.name);
            view->limit_recent_pictures(row.recent, std::size_t{256} << 20);
            view->show_filtered = row.filtered;
            view->levels = 3;
            view->threshold = 20.0f;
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
