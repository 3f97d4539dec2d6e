// SPDX-License-Identifier: MIT
// The picture pipeline on its own: order, content, bounds, changes of the
// filter, requests for one picture, and giving a file up, with real files
// and real worker threads. Also built with ThreadSanitizer.

#include "picture_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "filter_stage.h"
#include "picture_noise.h"
#include "support.h"
#include "video_decoder.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

// Holds until `condition` or 30 s; polls, as the owner's thread would.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every picture of `clip`, decoded one by one on this thread: the reference.
std::vector<std::vector<std::uint8_t>> decode_all(const fs::path& clip) {
    video_decoder decoder;
    std::vector<std::vector<std::uint8_t>> pictures;
    if (!decoder.open(clip)) return pictures;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(decoder.width()) * decoder.height() *
                                     3);
    while (decoder.next_frame(buffer.data())) pictures.push_back(buffer);
    decoder.close();
    return pictures;
}

std::vector<std::uint8_t> filtered_copy(const std::vector<std::uint8_t>& rgb, int width, int height,
                                        filter_setting setting) {
    std::vector<std::uint8_t> out(rgb.size());
    filter_rgb_frame(out.data(), rgb.data(), width, height, setting.levels, setting.threshold);
    return out;
}

class PicturePipeline : public ::testing::Test {
protected:
    fs::path lossless(const std::string& name, int width, int height, int frames,
                      picture_kind kind = picture_kind::gradient) {
        const fs::path clip = dir / name;
        encode_clip(clip, kind, width, height, frames, {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
        return clip;
    }

    scratch_dir dir;
};

struct order_case {
    const char* name;
    std::vector<std::string> encoding;  // what follows the raw pictures on ffmpeg's command line
    pipeline_limits bounds;
    std::optional<filter_setting> filter;
    std::int64_t first = 0;  // the picture the pipeline starts at
};

// Whatever the codec, the bounds, the rendering and the first picture, the
// pipeline hands out exactly the decoder's pictures, in order, each once,
// up to the last.
TEST_F(PicturePipeline, HandsOutEveryPictureInOrder) {
    const pipeline_limits tight{1, std::size_t{1} << 30};
    const pipeline_limits under_one_picture{8, 100};
    const pipeline_limits three_filters{8, std::size_t{256} << 20, 3};
    const pipeline_limits three_filters_two_ahead{2, std::size_t{1} << 30, 3};
    const std::vector<order_case> cases = {
        {"lossless", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, pipeline_limits{}, std::nullopt},
        {"H.264 with B-frames",
         {"-c:v", "libx264", "-bf", "3", "-g", "12"},
         pipeline_limits{},
         std::nullopt},
        {"MPEG-2, one picture ahead", {"-c:v", "mpeg2video", "-bf", "2"}, tight, std::nullopt},
        {"bytes below one picture",
         {"-c:v", "ffv1", "-pix_fmt", "bgr0"},
         under_one_picture,
         std::nullopt},
        {"filtered", {"-c:v", "libx264", "-bf", "3"}, pipeline_limits{}, filter_setting{3, 20.0f}},
        {"filtered, one picture ahead",
         {"-c:v", "ffv1", "-pix_fmt", "bgr0"},
         tight,
         filter_setting{2, 5.0f}},
        {"H.264 with B-frames from picture 13",
         {"-c:v", "libx264", "-bf", "3", "-g", "12"},
         tight,
         filter_setting{2, 5.0f},
         13},
        {"filtered on three workers",
         {"-c:v", "libx264", "-bf", "3"},
         three_filters,
         filter_setting{3, 20.0f}},
        {"filtered on three workers, two pictures ahead",
         {"-c:v", "ffv1", "-pix_fmt", "bgr0"},
         three_filters_two_ahead,
         filter_setting{2, 5.0f},
         7},
        {"from the last picture", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, tight, std::nullopt, 29},
        {"from past the end", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, tight, std::nullopt, 30},
    };
    int clips = 0;
    for (const order_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path clip = dir / ("order" + std::to_string(clips++) + ".mkv");
        ASSERT_NO_FATAL_FAILURE(
            encode_clip(clip, picture_kind::gradient, 48, 32, 30, row.encoding));
        const auto reference = decode_all(clip);
        ASSERT_EQ(reference.size(), 30u);

        picture_pipeline pipeline({}, row.bounds);
        pipeline.set_filter(row.filter);
        pipeline.open(clip, row.first);
        ASSERT_EQ(pipeline.wait_until_opened(), picture_pipeline::file_state::open);
        EXPECT_EQ(pipeline.width(), 48);
        EXPECT_EQ(pipeline.height(), 32);
        std::size_t taken = static_cast<std::size_t>(row.first);
        while (const std::optional<rendered_picture> next = pipeline.wait_next()) {
            ASSERT_LT(taken, reference.size());
            EXPECT_EQ(next->decoded->index, static_cast<std::int64_t>(taken));
            EXPECT_EQ(next->decoded->rgb, reference[taken]) << "picture " << taken;
            if (row.filter) {
                ASSERT_NE(next->filtered, nullptr);
                EXPECT_EQ(next->filtered->rgb, filtered_copy(reference[taken], 48, 32, *row.filter))
                    << "picture " << taken;
            } else {
                EXPECT_EQ(next->filtered, nullptr);
            }
            EXPECT_LE(pipeline.waiting(), row.bounds.pictures);
            ++taken;
        }
        EXPECT_EQ(taken, reference.size()) << "none lost at the end";
        EXPECT_TRUE(pipeline.ended());
        EXPECT_FALSE(pipeline.wait_next()) << "and the end stays the end";
        EXPECT_FALSE(pipeline.take_next());
    }
}

// A seek in the open file: `taken` pictures taken first, then each seek of
// `seeks` asked for at once, one after the other; from the last one on the
// pictures are the decoder's from that index, each once, to the end.
struct seek_case {
    const char* name;
    std::vector<std::string> encoding;
    std::optional<filter_setting> filter;
    std::size_t taken;
    std::vector<std::int64_t> seeks;
};

TEST_F(PicturePipeline, ASeekHandsOutThePicturesFromItsIndexWithoutOpeningAgain) {
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-bf", "3", "-g", "12"};
    const std::vector<std::string> ffv1 = {"-c:v", "ffv1", "-pix_fmt", "bgr0"};
    const std::vector<seek_case> cases = {
        {"back, H.264 with B-frames", h264, std::nullopt, 10, {3}},
        {"forward", h264, std::nullopt, 2, {20}},
        {"to the start after the end", ffv1, std::nullopt, 30, {0}},
        {"two in a row: the second counts", h264, std::nullopt, 1, {5, 17}},
        {"past the end, then back in", ffv1, std::nullopt, 4, {30, 28}},
        {"filtered", h264, filter_setting{2, 5.0f}, 6, {12}},
    };
    int clips = 0;
    for (const seek_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path clip = dir / ("seek" + std::to_string(clips++) + ".mkv");
        ASSERT_NO_FATAL_FAILURE(
            encode_clip(clip, picture_kind::gradient, 48, 32, 30, row.encoding));
        const auto reference = decode_all(clip);
        ASSERT_EQ(reference.size(), 30u);

        picture_pipeline pipeline;
        pipeline.set_filter(row.filter);
        pipeline.open(clip);
        ASSERT_EQ(pipeline.wait_until_opened(), picture_pipeline::file_state::open);
        for (std::size_t i = 0; i < row.taken; ++i) ASSERT_TRUE(pipeline.wait_next());
        const int workers = picture_pipeline::running_workers();
        for (const std::int64_t index : row.seeks) ASSERT_TRUE(pipeline.seek(index));
        std::size_t next = static_cast<std::size_t>(row.seeks.back());
        while (const std::optional<rendered_picture> got = pipeline.wait_next()) {
            ASSERT_LT(next, reference.size());
            EXPECT_EQ(got->decoded->index, static_cast<std::int64_t>(next));
            EXPECT_EQ(got->decoded->rgb, reference[next]) << "picture " << next;
            if (row.filter) {
                ASSERT_NE(got->filtered, nullptr);
                EXPECT_EQ(got->filtered->rgb, filtered_copy(reference[next], 48, 32, *row.filter));
            }
            ++next;
        }
        EXPECT_EQ(next, reference.size()) << "to the end";
        EXPECT_FALSE(pipeline.seeking());
        EXPECT_TRUE(pipeline.ended());
        EXPECT_EQ(picture_pipeline::running_workers(), workers) << "no decoder worker more";
    }
}

// Each picture's noise is keyed by its index: the same whether it is reached
// from the start, from a first picture further on or by a seek.
TEST_F(PicturePipeline, NoiseIsThePicturesOwnHoweverItIsReached) {
    const fs::path clip = dir / "noise.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, 48, 32, 12,
                                        {"-c:v", "libx264", "-bf", "3", "-g", "4"}));
    std::vector<std::vector<std::uint8_t>> noisy = decode_all(clip);
    ASSERT_EQ(noisy.size(), 12u);
    for (std::size_t i = 0; i < noisy.size(); ++i)
        ASSERT_TRUE(add_gaussian_noise(noisy[i].data(), 48, 32, 8.0, 11, std::int64_t(i)));

    picture_pipeline pipeline;
    EXPECT_FALSE(pipeline.set_noise(gaussian_noise{-1.0, 0})) << "a sigma out of range";
    ASSERT_TRUE(pipeline.set_noise(gaussian_noise{8.0, 11}));
    struct reach_case {
        const char* name;
        std::int64_t first;                // where open starts
        std::optional<std::int64_t> seek;  // and a seek after its first picture
    };
    const std::vector<reach_case> cases = {
        {"from the start", 0, std::nullopt},
        {"from picture 5", 5, std::nullopt},
        {"by a seek back to 2", 6, 2},
        {"by a seek on to 9", 0, 9},
    };
    for (const reach_case& row : cases) {
        SCOPED_TRACE(row.name);
        pipeline.open(clip, row.first);
        ASSERT_EQ(pipeline.wait_until_opened(), picture_pipeline::file_state::open);
        std::int64_t next = row.first;
        if (row.seek) {
            ASSERT_TRUE(pipeline.wait_next());
            ASSERT_TRUE(pipeline.seek(*row.seek));
            next = *row.seek;
        }
        while (const std::optional<rendered_picture> got = pipeline.wait_next()) {
            ASSERT_LT(next, 12);
            EXPECT_EQ(got->decoded->index, next);
            EXPECT_EQ(got->decoded->rgb, noisy[std::size_t(next)]) << "picture " << next;
            ++next;
        }
        EXPECT_EQ(next, 12);
    }
}

// With a radius, picture t is filtered with the pictures t-R .. t+R of its
// file (fewer at its ends), and its rendering is the same bytes however it
// is reached: played to from the start, from a first picture further on, by
// a seek forward or back, or asked for again once taken (a step back to a
// picture the pipeline still holds). The oracle is the stage itself, handed
// each window of the decoded pictures with their noise.
TEST_F(PicturePipeline, ARenderingWithNeighboursIsTheSameHoweverItIsReached) {
    constexpr int width = 40, height = 24, count = 10;
    const fs::path clip = dir / "window.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::patches, width, height, count,
                                        {"-c:v", "libx264", "-bf", "3", "-g", "4"}));
    std::vector<std::vector<std::uint8_t>> noisy = decode_all(clip);
    ASSERT_EQ(noisy.size(), std::size_t{count});
    for (std::size_t i = 0; i < noisy.size(); ++i)
        ASSERT_TRUE(add_gaussian_noise(noisy[i].data(), width, height, 12.0, 5, std::int64_t(i)));
    struct reach_case {
        const char* name;
        std::int32_t radius;
        std::int64_t first;                // where open starts
        std::optional<std::int64_t> seek;  // and a seek after its first picture
    };
    const std::vector<reach_case> cases = {
        {"radius 1 from the start", 1, 0, std::nullopt},
        {"radius 3 from the start", 3, 0, std::nullopt},
        {"radius 2 from picture 4", 2, 4, std::nullopt},
        {"radius 3 from picture 1", 3, 1, std::nullopt},
        {"radius 3 by a seek back to 2", 3, 8, 2},
        {"radius 1 by a seek on to 7", 1, 0, 7},
        {"radius 3 by a seek to the last", 3, 0, count - 1},
    };
    rgb_frame_filter oracle;
    for (const reach_case& row : cases) {
        SCOPED_TRACE(row.name);
        const filter_setting setting{2, 12.0f, false, filter_colour::rgb, row.radius};
        // Each picture's rendering as the stage makes it from its window.
        const auto expected = [&](std::int64_t index) {
            std::vector<const std::uint8_t*> pictures;
            const std::int64_t from = std::max<std::int64_t>(0, index - row.radius);
            const std::int64_t to = std::min<std::int64_t>(count - 1, index + row.radius);
            for (std::int64_t i = from; i <= to; ++i)
                pictures.push_back(noisy[std::size_t(i)].data());
            std::vector<std::uint8_t> out(noisy[0].size());
            oracle.filter_window(out.data(), pictures.data(), pictures.size(),
                                 std::size_t(index - from), width, height, setting.levels,
                                 channel_values{12.0f, 12.0f, 12.0f}, setting.colour, row.radius);
            return out;
        };
        picture_pipeline pipeline({}, {2, std::size_t{1} << 30});  // fewer ahead than a window
        ASSERT_TRUE(pipeline.set_noise(gaussian_noise{12.0, 5}));
        pipeline.set_filter(setting);
        pipeline.open(clip, row.first);
        ASSERT_EQ(pipeline.wait_until_opened(), picture_pipeline::file_state::open);
        std::int64_t next = row.first;
        if (row.seek) {
            ASSERT_TRUE(eventually([&] { return pipeline.take_next().has_value(); }));
            ASSERT_TRUE(pipeline.seek(*row.seek));
            next = *row.seek;
        }
        picture_ptr before;  // the picture taken before the last
        for (;;) {
            // A window that never fills would hold a picture back for good.
            std::optional<rendered_picture> got;
            ASSERT_TRUE(eventually([&] {
                return (got = pipeline.take_next()) || pipeline.ended();
            })) << "picture "
                << next << " came";
            if (!got) break;
            ASSERT_LT(next, count);
            EXPECT_EQ(got->decoded->index, next);
            ASSERT_NE(got->filtered, nullptr);
            const std::vector<std::uint8_t> made = expected(next);
            EXPECT_EQ(got->filtered->rgb, made) << "picture " << next << ", played to";
            // A step back: the picture before, asked for again.
            if (before && pipeline.can_render(before, row.radius)) {
                picture_ptr again;
                ASSERT_TRUE(eventually(
                    [&] { return (again = pipeline.filtered(before, setting)) != nullptr; }));
                EXPECT_EQ(again->rgb, expected(before->index))
                    << "picture " << before->index << ", asked for again";
            }
            // Held: the last taken and the 3 before it, from 3 before where
            // the pictures started.
            const std::int64_t start = row.seek ? *row.seek : row.first;
            const std::int64_t held_from = std::max<std::int64_t>({0, start - 3, next - 3});
            EXPECT_EQ(pipeline.can_render(before, row.radius),
                      before && std::max<std::int64_t>(0, before->index - row.radius) >= held_from)
                << "picture " << (before ? before->index : -1);
            before = got->decoded;
            ++next;
        }
        EXPECT_EQ(next, count);
    }
    // The neighbours count: a picture's rendering with them is not its own.
    std::vector<std::uint8_t> alone(noisy[0].size());
    oracle.filter(alone.data(), noisy[4].data(), width, height, 2, 12.0f);
    std::vector<const std::uint8_t*> three = {noisy[3].data(), noisy[4].data(), noisy[5].data()};
    std::vector<std::uint8_t> with(noisy[0].size());
    oracle.filter_window(with.data(), three.data(), 3, 1, width, height, 2,
                         channel_values{12.0f, 12.0f, 12.0f}, filter_colour::rgb, 1);
    EXPECT_NE(with, alone);
}

// The count of workers is the owner's to read at once: a worker counts from
// the moment the constructor or open starts it, before the scheduler has run
// it, and not at all once its pipeline is gone. Many rounds, since a worker
// that counted itself only once it ran would be seen late in some of them
// (the seek test above compares the count before and after, and saw a
// filter worker that had not yet run turn up between the two).
TEST_F(PicturePipeline, CountsItsWorkersFromTheMomentItStartsThem) {
    const fs::path clip = lossless("count.mkv", 16, 16, 2);
    const int outside = picture_pipeline::running_workers();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            picture_pipeline pipeline;
            const int filters = static_cast<int>(pipeline.filter_workers());
            EXPECT_GE(filters, 1);
            EXPECT_EQ(picture_pipeline::running_workers(), outside + filters)
                << "its filter workers";
            pipeline.open(clip);
            EXPECT_EQ(picture_pipeline::running_workers(), outside + filters + 1)
                << "and the file's decoder worker";
            ASSERT_EQ(pipeline.wait_until_opened(), picture_pipeline::file_state::open);
        }
        EXPECT_EQ(picture_pipeline::running_workers(), outside) << "none once it has gone";
    }
}

// The count a pipeline chooses: two on the CPU path from 2 CPUs on, one on
// one CPU and on a device, whatever its CPUs.
TEST(FilterWorkers, TwoOnTheCpuPathWhereThereAreTwoCpus) {
    struct policy_case {
        bool cpu_path;
        unsigned cpus;
        std::size_t workers;
    };
    const std::vector<policy_case> cases = {
        {true, 0, 1},  {true, 1, 1},   {true, 2, 2},   {true, 3, 2},  {true, 4, 2},
        {true, 5, 2},  {true, 15, 2},  {true, 64, 2},  {false, 1, 1}, {false, 2, 1},
        {false, 4, 1}, {false, 15, 1}, {false, 64, 1},
    };
    for (const policy_case& row : cases) {
        SCOPED_TRACE(std::string(row.cpu_path ? "CPU path, " : "device, ") +
                     std::to_string(row.cpus) + " CPUs");
        EXPECT_EQ(default_filter_workers(row.cpu_path, row.cpus), row.workers);
    }
}

// How many pictures are filtered at once for what is asked: on the CPU path
// two workers from 2 threads on (one on one), unless a count is asked
// for (of the pipeline, or in BRISEL_FILTER_WORKERS), never more than the
// threads; on an OpenCL device one. Each worker has a picture in hand at
// once: with a slow filter, as many renderings are started as there are
// workers before any is made.
TEST_F(PicturePipeline, FiltersSeveralPicturesAtOnceWhereTheCoresAllow) {
    struct workers_case {
        const char* name;
        filter_stage_options filter;
        std::size_t asked;        // pipeline_limits::filter_workers
        const char* environment;  // BRISEL_FILTER_WORKERS, or null
        std::size_t workers;
    };
    const std::int32_t cpu = TREL_DEVICE_CPU;
    const std::vector<workers_case> cases = {
        {"1 thread", {cpu, TREL_LOG_ERROR, 1}, 0, nullptr, 1},
        {"2 threads", {cpu, TREL_LOG_ERROR, 2}, 0, nullptr, 2},
        {"8 threads", {cpu, TREL_LOG_ERROR, 8}, 0, nullptr, 2},
        {"15 threads", {cpu, TREL_LOG_ERROR, 15}, 0, nullptr, 2},
        {"64 threads", {cpu, TREL_LOG_ERROR, 64}, 0, nullptr, 2},
        {"4 asked of 8 threads", {cpu, TREL_LOG_ERROR, 8}, 4, nullptr, 4},
        {"3 asked of 2 threads", {cpu, TREL_LOG_ERROR, 2}, 3, nullptr, 2},
        {"1 asked of 2 threads", {cpu, TREL_LOG_ERROR, 2}, 1, nullptr, 1},
        {"2 asked in the environment", {cpu, TREL_LOG_ERROR, 8}, 0, "2", 2},
        {"a bad count in the environment", {cpu, TREL_LOG_ERROR, 8}, 0, "many", 2},
        {"the library's choice, only CPUs here",
         {TREL_DEVICE_AUTO, TREL_LOG_ERROR, 8},
         0,
         nullptr,
         2},
        {"OpenCL device 0", {0, TREL_LOG_NONE, 8}, 0, nullptr, 1},
    };
    const fs::path clip = lossless("workers.mkv", 32, 16, 12);
    for (const workers_case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.environment) {
            setenv("BRISEL_FILTER_WORKERS", row.environment, 1);
        } else {
            unsetenv("BRISEL_FILTER_WORKERS");
        }
        picture_pipeline pipeline({}, {8, std::size_t{1} << 30, row.asked}, row.filter);
        unsetenv("BRISEL_FILTER_WORKERS");
        const bool on_cpu_path = rgb_frame_filter(row.filter).on_cpu_path();
        if (row.filter.device >= 0 && on_cpu_path) continue;  // no device 0 here
        // The library's choice takes a GPU where there is one.
        const std::size_t workers = on_cpu_path ? row.workers : 1;
        EXPECT_EQ(pipeline.filter_workers(), workers);
        pipeline.slow_filter_for_tests(std::chrono::seconds(60));
        pipeline.set_filter(filter_setting{1, 10.0f});
        pipeline.open(clip);
        ASSERT_TRUE(eventually([&] { return pipeline.renderings_started() >= workers; }));
        EXPECT_EQ(pipeline.renderings_made(), 0u) << "all in hand at once";
        EXPECT_EQ(pipeline.renderings_started(), workers) << "no more than the workers";
    }
}

// Only an open file can seek.
TEST_F(PicturePipeline, ASeekWithoutAnOpenFileDoesNothing) {
    picture_pipeline pipeline;
    EXPECT_FALSE(pipeline.seek(0)) << "before any file";
    pipeline.open(dir / "missing.mkv");
    ASSERT_EQ(pipeline.wait_until_opened(), picture_pipeline::file_state::failed);
    EXPECT_FALSE(pipeline.seek(0)) << "a file that failed";
    EXPECT_TRUE(pipeline.ended());
    pipeline.open(lossless("short.mkv", 16, 16, 3));
    ASSERT_EQ(pipeline.wait_until_opened(), picture_pipeline::file_state::open);
    EXPECT_FALSE(pipeline.seek(-1)) << "an index below 0";
    ASSERT_TRUE(pipeline.wait_next());
}

struct bound_case {
    const char* name;
    pipeline_limits bounds;
    std::optional<filter_setting> filter;
    std::size_t ahead;  // pictures decoded ahead once the worker has filled what it may
};

// The worker stops decoding ahead at the bounds, in pictures and in bytes
// (a picture of 48x32 is 4608 bytes; filtered, twice that), but always
// decodes one.
TEST_F(PicturePipeline, DecodesAheadNoFurtherThanItsBounds) {
    const fs::path clip = lossless("bounds.mkv", 48, 32, 40);
    const std::vector<bound_case> cases = {
        {"four pictures", {4, std::size_t{1} << 30}, std::nullopt, 4},
        {"three pictures' bytes", {100, 3 * 4608}, std::nullopt, 3},
        {"three pictures' bytes, filtered", {100, 3 * 2 * 4608}, filter_setting{2, 10.0f}, 3},
        {"fewer bytes than a picture", {100, 10}, std::nullopt, 1},
    };
    for (const bound_case& row : cases) {
        SCOPED_TRACE(row.name);
        picture_pipeline pipeline({}, row.bounds);
        pipeline.set_filter(row.filter);
        pipeline.open(clip);
        ASSERT_TRUE(eventually([&] { return pipeline.waiting() >= row.ahead; }));
        // Give the worker the time to go too far, if it would.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(pipeline.waiting(), row.ahead);
        ASSERT_TRUE(eventually([&] { return pipeline.take_next().has_value(); }));
        ASSERT_TRUE(eventually([&] { return pipeline.waiting() >= row.ahead; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(pipeline.waiting(), row.ahead) << "one taken, one more decoded";
    }
}

// The rendering the owner takes always matches the filter set when it takes
// it, however often the filter changes in between.
TEST_F(PicturePipeline, AChangedFilterDropsWorkDoneForTheOldOne) {
    const fs::path clip = lossless("changes.mkv", 40, 24, 40);
    const auto reference = decode_all(clip);
    const std::vector<std::optional<filter_setting>> settings = {
        filter_setting{1, 100.0f}, filter_setting{3, 10.0f}, std::nullopt,
        filter_setting{3, 40.0f},  filter_setting{5, 10.0f}, std::nullopt,
        filter_setting{2, 10.0f}};
    picture_pipeline pipeline;
    pipeline.open(clip);
    std::size_t taken = 0;
    for (std::size_t i = 0; taken < reference.size(); ++i) {
        const std::optional<filter_setting>& setting = settings[i % settings.size()];
        pipeline.set_filter(setting);
        // Let work for this setting get ahead, so the next change drops some.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? 5 : 0));
        const std::optional<rendered_picture> next = pipeline.wait_next();
        ASSERT_TRUE(next.has_value());
        SCOPED_TRACE("picture " + std::to_string(taken));
        EXPECT_EQ(next->decoded->rgb, reference[taken]);
        ASSERT_EQ(next->filtered != nullptr, setting.has_value());
        if (setting) {
            EXPECT_EQ(next->filtered->rgb, filtered_copy(reference[taken], 40, 24, *setting));
        }
        ++taken;
    }
}

// The owner's picture, rendered anew: asked once, made once, and a newer
// request replaces an older one.
TEST_F(PicturePipeline, RendersTheShownPictureOnRequest) {
    const fs::path clip = lossless("request.mkv", 64, 48, 1, picture_kind::patches);
    std::atomic<int> news{0};
    picture_pipeline pipeline([&] { ++news; });
    pipeline.open(clip);
    const std::optional<rendered_picture> first = pipeline.wait_next();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(eventually([&] { return pipeline.ended(); }));  // the decoder says no more
    const int news_before = news;
    const filter_setting old_setting{4, 30.0f};
    const filter_setting new_setting{2, 15.0f};
    EXPECT_EQ(pipeline.filtered(first->decoded, old_setting), nullptr) << "not made yet";
    EXPECT_EQ(pipeline.filtered(first->decoded, new_setting), nullptr);
    picture_ptr made;
    ASSERT_TRUE(eventually(
        [&] { return (made = pipeline.filtered(first->decoded, new_setting)) != nullptr; }));
    EXPECT_GT(news, news_before) << "the owner heard of it";
    EXPECT_EQ(made->rgb, filtered_copy(first->decoded->rgb, 64, 48, new_setting));
    EXPECT_EQ(pipeline.filtered(first->decoded, new_setting), made) << "made once";
    // A NaN threshold is a setting like any other: made once, then kept.
    const filter_setting nan_setting{2, std::numeric_limits<float>::quiet_NaN()};
    ASSERT_TRUE(
        eventually([&] { return pipeline.filtered(first->decoded, nan_setting) != nullptr; }));
    EXPECT_EQ(pipeline.filtered(first->decoded, nan_setting)->rgb, first->decoded->rgb);
}

// Opening another file gives the old one up at once, whatever its workers
// were doing: nothing of it is handed out afterwards.
TEST_F(PicturePipeline, OpeningAnotherFileHandsOutNothingOfTheOld) {
    const fs::path first = lossless("first.mkv", 48, 32, 30, picture_kind::gradient);
    const fs::path second = lossless("second.mkv", 48, 32, 30, picture_kind::patches);
    const fs::path missing = dir / "missing.mkv";
    const auto expected = decode_all(second);
    picture_pipeline pipeline;
    pipeline.set_filter(filter_setting{3, 10.0f});
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pipeline.open(first);
        for (int i = 0; i < round % 4; ++i) pipeline.take_next();
        if (round % 5 == 0) {
            pipeline.open(missing);
            EXPECT_EQ(pipeline.wait_until_opened(), picture_pipeline::file_state::failed);
            EXPECT_TRUE(pipeline.ended());
            EXPECT_FALSE(pipeline.wait_next());
        }
        pipeline.open(second);
        const std::optional<rendered_picture> next = pipeline.wait_next();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->decoded->index, 0);
        EXPECT_EQ(next->decoded->rgb, expected[0]) << "the new file's first picture";
    }
}

// A FIFO that nobody writes blocks whoever opens it: the pipeline's owner
// does not wait for it, and can give it up or go.
TEST_F(PicturePipeline, AFileThatBlocksWhenOpenedCanBeGivenUp) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path clip = lossless("after.mkv", 48, 32, 2);
    {
        picture_pipeline pipeline;
        pipeline.open(fifo);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(pipeline.state(), picture_pipeline::file_state::opening);
        EXPECT_FALSE(pipeline.take_next());
        pipeline.open(clip);
        ASSERT_TRUE(pipeline.wait_next().has_value());
    }
    {
        picture_pipeline pipeline;
        pipeline.open(fifo);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }  // gone while its worker waits in the kernel
}

}  // namespace
