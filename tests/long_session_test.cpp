// SPDX-License-Identifier: MIT
// Long sessions in one view: a thousand loads of good, broken and missing
// files, and ten thousand filtered pictures of playback, leave resident
// memory and open descriptors where they stood after the first hundred, and
// the view still paints the right picture afterwards.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/testing.h>
#include <boost/filesystem.hpp>

#include "filter_stage.h"
#include "gui_support.h"
#include "picture_pipeline.h"
#include "support.h"
#include "video_frame_ctrl.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

// Room for the allocator's own growth; a leak of one small picture per
// iteration already exceeds it.
constexpr std::size_t resident_slack = 4u << 20;

struct usage {
    std::size_t resident;
    int descriptors;
};
// Taken once the workers of files given up have ended: each holds its
// decoder, with FFmpeg's threads and pictures, until it has closed it, so
// a count taken while one winds down would see its memory. `own_workers`:
// those the view runs for its whole life (its filter workers, as many as
// the machine's cores make), to which the current file's decoder adds one.
usage now(int own_workers) {
    EXPECT_TRUE(testing_support::wait_until([own_workers] {
        return picture_pipeline::running_workers() <= own_workers + 1;
    })) << "the workers of earlier files ended";
    return {resident_bytes(), open_descriptor_count()};
}

class LongSession : public ::testing::Test {
protected:
    void SetUp() override {
        const framed_view made =
            show_framed_view("long session", wxSize(300, 200), wxSize(200, 120));
        frame = made.frame;
        view = made.view;
        ASSERT_NE(view, nullptr);
        pump_events();
        own_workers = picture_pipeline::running_workers();
    }
    void TearDown() override {
        frame->Destroy();
        pump_events(50);
    }

    void expect_steady(const usage& after_hundred, const usage& at_end, const char* what) {
        std::printf(
            "%s: resident %.1f MiB after the first hundred, %.1f MiB at the end; "
            "descriptors %d and %d\n",
            what, after_hundred.resident / 1048576.0, at_end.resident / 1048576.0,
            after_hundred.descriptors, at_end.descriptors);
        EXPECT_EQ(at_end.descriptors, after_hundred.descriptors);
        if (!address_sanitizer) {
            EXPECT_LE(at_end.resident, after_hundred.resident + resident_slack);
        }
    }

    // Pixels of the view's top left that differ from `expected` on the
    // screen; a shot that differs is kept in the working directory.
    int mismatches_on_screen(const std::vector<std::uint8_t>& expected, int width, int height) {
        const wxImage shot = capture_client_area(view);
        if (!shot.IsOk()) return width * height;
        const int mismatches =
            picture_mismatches(shot, expected, width, wxRect(0, 0, width, height));
        if (mismatches != 0) {
            const std::string name =
                std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".png";
            shot.SaveFile(name, wxBITMAP_TYPE_PNG);
            std::printf("the screen shot is in %s\n", name.c_str());
        }
        return mismatches;
    }

    scratch_dir dir;
    wxFrame* frame = nullptr;
    video_frame_ctrl* view = nullptr;
    int own_workers = 0;  // the view's workers with no file open
};

TEST_F(LongSession, AThousandLoadsOfGoodBadAndMissingFiles) {
    const fs::path lossless = dir / "patches.mkv";
    const fs::path lossy = dir / "gradient.mp4";
    const fs::path broken = dir / "broken.mp4";
    const fs::path missing = dir / "missing.mp4";
    ASSERT_NO_FATAL_FAILURE(encode_clip(lossless, picture_kind::patches, 48, 32, 3,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    ASSERT_NO_FATAL_FAILURE(encode_clip(lossy, picture_kind::gradient, 64, 40, 3,
                                        {"-c:v", "libx264", "-preset", "ultrafast"}));
    {
        // The first bytes of a real MP4, then nothing: opens fail.
        std::ifstream in(lossy.string(), std::ios::binary);
        std::vector<char> head(200);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(broken.string(), std::ios::binary).write(head.data(), in.gcount());
    }

    const fs::path order[] = {lossless, broken, lossy, missing};
    usage after_hundred{};
    int boxes = 0;
    for (int i = 0; i < 1000; ++i) {
        const fs::path& file = order[i % 4];
        if (file == broken || file == missing) {
            auto seen = std::make_shared<seen_message>();
            wxTEST_DIALOG(
                {
                    view->load_video(file);
                    wait_until_settled(view);
                },
                expect_message_box(seen));
            boxes += seen->text.StartsWith("Could not open: ");
        } else {
            view->load_video(file);
            view->advance_frame();
            wait_until_settled(view);
        }
        if (i == 99) after_hundred = now(own_workers);
    }
    EXPECT_EQ(boxes, 500) << "every bad or missing file said so";
    expect_steady(after_hundred, now(own_workers), "a thousand loads");

    view->load_video(lossless);
    wait_until_settled(view);
    EXPECT_EQ(mismatches_on_screen(make_picture(picture_kind::patches, 48, 32, 0), 48, 32), 0);
}

TEST_F(LongSession, TenThousandFilteredPicturesOfPlayback) {
    constexpr int width = 40, height = 24, pictures = 10000;
    const fs::path clip = dir / "long.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, width, height, pictures,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    view->controller().set_show_filtered(true);
    view->controller().set_levels(3);
    view->controller().set_threshold(20.0f);
    view->load_video(clip);
    wait_until_settled(view);
    usage after_hundred{};
    for (int i = 1; i < pictures; ++i) {
        view->advance_frame();
        wait_until_settled(view);
        // What the display sent is taken, as the program's running loop
        // takes it: a step whose picture is ready ahead waits for nothing,
        // and Xlib would keep the display's replies queued for ever.
        while (wxTheApp->Pending()) wxTheApp->Dispatch();
        if (i == 100) after_hundred = now(own_workers);
    }
    expect_steady(after_hundred, now(own_workers), "ten thousand filtered pictures");

    // The last picture, filtered as the view filters it.
    const std::vector<std::uint8_t> last =
        make_picture(picture_kind::gradient, width, height, pictures - 1);
    std::vector<std::uint8_t> expected(last.size());
    filter_rgb_frame(expected.data(), last.data(), width, height, view->controller().levels(),
                     view->controller().threshold());
    ASSERT_EQ(view->frame_buffer(), last) << "the view holds the clip's last picture";
    EXPECT_EQ(mismatches_on_screen(expected, width, height), 0);
}

}  // namespace
