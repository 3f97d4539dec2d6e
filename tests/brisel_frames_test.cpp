// SPDX-License-Identifier: MIT
// brisel-frames as scripts use it: its outputs, messages and exit statuses.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "filter_stage.h"
#include "support.h"
#include "video_decoder.h"

namespace {

// The filter's paths may differ by 1e-3 before truncation, so a filtered
// byte may differ by one between them: `got` is `expected` within that.
void expect_within_one(const std::string& got, const std::string& expected) {
    ASSERT_EQ(got.size(), expected.size());
    int off_by_more = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        off_by_more += std::abs(int(std::uint8_t(got[i])) - int(std::uint8_t(expected[i]))) > 1;
    EXPECT_EQ(off_by_more, 0);
}

namespace fs = boost::filesystem;
using namespace testing_support;

constexpr int width = 20;
constexpr int height = 14;
constexpr int frames = 5;

class BriselFrames : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, width, height, frames,
                                            {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    }

    command_result run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), BRISEL_FRAMES);
        return run_command(arguments);
    }

    // The lines of pictures `first` to `first + count - 1`.
    std::string expected_md5_lines(int count, int first = 0) {
        std::ostringstream lines;
        for (int i = first; i < first + count; ++i) {
            lines << i << ' ' << width << 'x' << height << ' '
                  << md5_hex(make_picture(picture_kind::gradient, width, height, i)) << '\n';
        }
        return lines.str();
    }

    scratch_dir dir;
    fs::path clip = dir / "clip.mkv";
};

struct md5_case {
    const char* name;
    std::vector<std::string> arguments;
    int lines;
    int first = 0;  // the index of the first line
};

TEST_F(BriselFrames, PrintsOneMd5LinePerPicture) {
    const std::vector<md5_case> cases = {
        {"default", {}, frames},
        {"--md5", {"--md5"}, frames},
        {"--count 2", {"--count", "2"}, 2},
        {"--count=3 --md5", {"--count=3", "--md5"}, 3},
        {"--count 0", {"--count", "0"}, 0},
        {"--count beyond the end", {"--count", "99"}, frames},
        {"--start 2", {"--start", "2"}, frames - 2, 2},
        {"--start=1 --count 2", {"--start=1", "--count", "2"}, 2, 1},
        {"--start at the last picture", {"--md5", "--start", "4"}, 1, 4},
        {"--start at the end", {"--start", "5"}, 0, 5},
        {"--start beyond the end", {"--start", "99", "--count", "3"}, 0, 99},
    };
    for (const md5_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.arguments;
        arguments.push_back(clip.string());
        const command_result result = run(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, expected_md5_lines(row.lines, row.first));
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(BriselFrames, RawWritesThePicturesAndNothingElse) {
    const command_result result = run({"--raw", "--count", "4", clip.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        const auto picture = make_picture(picture_kind::gradient, width, height, i);
        expected.append(picture.begin(), picture.end());
    }
    EXPECT_EQ(result.out, expected);
}

TEST_F(BriselFrames, PngWritesOneFilePerPicture) {
    const fs::path out = dir / "pictures" / "deeper";
    const command_result result = run({"--png", out.string(), clip.string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    for (int i = 0; i < frames; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d.png", i);
        SCOPED_TRACE(name);
        video_decoder png;
        ASSERT_TRUE(png.open(out / name));
        std::vector<std::uint8_t> decoded(width * height * 3);
        ASSERT_TRUE(png.next_frame(decoded.data()));
        EXPECT_EQ(decoded, make_picture(picture_kind::gradient, width, height, i));
    }
    EXPECT_FALSE(fs::exists(out / "000005.png"));
}

TEST_F(BriselFrames, NullAndTimeReportOnlyTheTimes) {
    const command_result result = run({"--null", "--time", clip.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    const std::regex line(
        "frames=5 decode_ms=[0-9]+\\.[0-9]+ filter_ms=[0-9]+\\.[0-9]+ "
        "total_ms=[0-9]+\\.[0-9]+ fps=[0-9]+\\.[0-9]+\n");
    EXPECT_TRUE(std::regex_match(result.err, line)) << result.err;
}

TEST_F(BriselFrames, AFileThatCannotBeOpenedIsStatusOne) {
    // Regression: the last two open but yield no picture, and brisel-frames
    // printed nothing and exited 0.
    fs::path no_sizes;
    ASSERT_NO_FATAL_FAILURE(no_sizes = make_mp4_without_sample_sizes(dir.path()));
    const fs::path cut = make_cut_short_y4m(dir.path());
    for (const std::string& name :
         {(dir / "missing.mkv").string(), dir.path().string(), no_sizes.string(), cut.string()}) {
        SCOPED_TRACE(name);
        const command_result result = run({name});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1),
                  "Could not open: " + name + "\n")
            << result.err;
        EXPECT_EQ(result.out, "");
    }
}

struct memory_case {
    const char* name;
    std::vector<std::string> arguments;
    const char* calls;  // BRISEL_ALLOC_FAULT_CALLS
    const char* above;  // BRISEL_ALLOC_FAULT_ABOVE
    const char* after;  // BRISEL_ALLOC_FAULT_AFTER
    int lines;          // MD5 lines before the end
    std::string said;   // the last line on standard error; empty: "Could not open: FILE"
};

// Whatever allocation fails, brisel-frames says what it could not allocate
// and exits 1, rather than ending on an uncaught std::bad_alloc.
TEST_F(BriselFrames, ShortOfMemoryItSaysWhatItLackedAndExitsOne) {
    if (sanitizer_allocator) GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    // A picture is 921600 bytes of RGB24; the decoder's own buffers, of
    // 4:2:0, are smaller, and the filter stage's plane of floats larger.
    const fs::path large = dir / "large.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(large, picture_kind::gradient, 640, 480, 5,
                                        {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}));
    const std::vector<memory_case> cases = {
        {"filtering, without the plane",
         {"--levels", "3", "--threshold", "20"},
         "aligned",
         "921600",
         "0",
         0,
         "brisel-frames: not enough memory to filter a 640x480 picture"},
        {"filtering, without any large buffer",
         {"--levels", "3", "--threshold", "20"},
         "all",
         "921600",
         "0",
         0,
         "brisel-frames: not enough memory to filter a 640x480 picture"},
        // Regression: "Could not encode", as if the encoder had failed.
        {"the PNG writer",
         {"--png", (dir / "png").string()},
         "all",
         "921600",
         "0",
         0,
         "brisel-frames: not enough memory to encode a 640x480 picture as PNG: " +
             (dir / "png" / "000000.png").string()},
        // Regression: the pictures before it, then exit status 0.
        {"the third picture",
         {"--md5"},
         "all",
         "921599",
         "2",  // two pictures
         2,
         "brisel-frames: not enough memory to decode another 640x480 picture"},
        // Regression: nothing at all, and exit status 0.
        {"the first picture", {"--md5"}, "all", "921599", "0", 0, ""},
    };
    for (const memory_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.arguments;
        arguments.push_back(large.string());
        command_result result;
        {
            const scoped_environment preload("LD_PRELOAD", BRISEL_ALLOC_FAULT_LIBRARY);
            const scoped_environment calls("BRISEL_ALLOC_FAULT_CALLS", row.calls);
            const scoped_environment above("BRISEL_ALLOC_FAULT_ABOVE", row.above);
            const scoped_environment after("BRISEL_ALLOC_FAULT_AFTER", row.after);
            result = run(arguments);
        }
        EXPECT_EQ(result.exit_status, 1) << result.err;
        const std::string said = row.said.empty() ? "Could not open: " + large.string() : row.said;
        EXPECT_EQ(result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1), said + "\n")
            << result.err;
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), row.lines) << result.out;
    }
}

struct filter_case {
    const char* name;
    std::vector<std::string> arguments;
    int levels;
    float threshold;
    filter_colour colour = filter_colour::rgb;
};

void PrintTo(const filter_case& row, std::ostream* out) {
    *out << row.name;
}

class BriselFramesFilter : public BriselFrames,
                           public ::testing::WithParamInterface<filter_case> {};

// With --levels, --threshold or --colour each picture passes through the
// same filter stage as the filtered rendering, the other parameters at the
// window's start (levels 1, threshold 10, as its sliders; colours one by
// one).
TEST_P(BriselFramesFilter, FiltersLikeTheFilteredRendering) {
    const filter_case& row = GetParam();
    std::vector<std::string> arguments = row.arguments;
    arguments.insert(arguments.end(), {"--raw", "--count", "2", clip.string()});
    const command_result result = run(arguments);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::string expected;
    for (int i = 0; i < 2; ++i) {
        const auto decoded = make_picture(picture_kind::gradient, width, height, i);
        std::vector<std::uint8_t> filtered(decoded.size());
        filter_rgb_frame(filtered.data(), decoded.data(), width, height, row.levels, row.threshold,
                         row.colour);
        expected.append(filtered.begin(), filtered.end());
    }
    expect_within_one(result.out, expected);
    if (row.threshold == 0.0f) {
        EXPECT_EQ(result.out, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachSetting, BriselFramesFilter,
    // Regression: "--levels alone" filtered with threshold 100 while the
    // window starts at 10.
    ::testing::Values(
        filter_case{"--levels alone", {"--levels", "3"}, 3, 10.0f},
        filter_case{"--threshold alone", {"--threshold", "12.5"}, 1, 12.5f},
        filter_case{
            "both, on the CPU path", {"--levels=2", "--threshold=30", "--device", "99"}, 2, 30.0f},
        filter_case{"threshold 0 gives the decoded pictures",
                    {"--levels", "4", "--threshold", "0"},
                    4,
                    0.0f},
        filter_case{"--colour alone", {"--colour", "opponent"}, 1, 10.0f, filter_colour::opponent},
        filter_case{"opponent colours with both",
                    {"--colour=opponent", "--levels", "2", "--threshold", "20"},
                    2,
                    20.0f,
                    filter_colour::opponent},
        filter_case{"rgb colours, named",
                    {"--levels", "2", "--colour", "rgb"},
                    2,
                    10.0f,
                    filter_colour::rgb}),
    [](const auto& info) { return row_name(info.param.name); });

TEST_F(BriselFrames, FilteringWithTimesSaysWhereTheLibraryFilters) {
    const command_result timed = run({"--null", "--time", "--levels", "2", clip.string()});
    EXPECT_NE(timed.err.find("trel: "), std::string::npos) << "the library says where it filters";
    EXPECT_NE(timed.err.find("frames=5 "), std::string::npos) << timed.err;
}

// With no OpenCL at all (the ICD loader finds no vendor), the CPU path
// serves, says so, and gives what the CPU path gives in this process.
TEST_F(BriselFrames, WithoutOpenClFiltersOnTheCpu) {
    const fs::path no_vendors = dir / "no-vendors";
    fs::create_directories(no_vendors);
    setenv("OCL_ICD_VENDORS", no_vendors.c_str(), 1);
    const command_result result =
        run({"--raw", "--count", "1", "--levels", "3", "--threshold", "20", clip.string()});
    unsetenv("OCL_ICD_VENDORS");
    ASSERT_EQ(result.exit_status, 0);
    EXPECT_NE(result.err.find("no OpenCL"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("runs on the CPU"), std::string::npos) << result.err;
    const auto decoded = make_picture(picture_kind::gradient, width, height, 0);
    std::vector<std::uint8_t> filtered(decoded.size());
    filter_rgb_frame(filtered.data(), decoded.data(), width, height, 3, 20.0f);
    EXPECT_EQ(result.out, std::string(filtered.begin(), filtered.end()));
}

// A device that fails every call: each picture is still filtered, on the
// CPU path, exactly as with no OpenCL at all, and the fault is said once.
TEST_F(BriselFrames, ADeviceThatFailsStillGivesTheFilteredPictures) {
    const fs::path no_vendors = dir / "no-vendors";
    fs::create_directories(no_vendors);
    const std::vector<std::string> arguments = {"--raw",       "--levels", "3",
                                                "--threshold", "20",       clip.string()};
    setenv("OCL_ICD_VENDORS", no_vendors.c_str(), 1);
    const command_result on_cpu = run(arguments);
    unsetenv("OCL_ICD_VENDORS");
    ASSERT_EQ(on_cpu.exit_status, 0);

    setenv("OPENCL_LAYERS", BRISEL_OPENCL_FAULT_LAYER, 1);
    setenv("BRISEL_CL_FAULT", "clEnqueueNDRangeKernel:1+", 1);
    const command_result faulty = run(arguments);
    unsetenv("OPENCL_LAYERS");
    unsetenv("BRISEL_CL_FAULT");
    ASSERT_EQ(faulty.exit_status, 0) << faulty.err;
    EXPECT_NE(faulty.err.find("filtering on OpenCL device"), std::string::npos)
        << "a device was taken";
    EXPECT_NE(faulty.err.find("opencl_fault_layer: failing call"), std::string::npos);
    const auto said = [&](const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = faulty.err.find(text); at != std::string::npos;
             at = faulty.err.find(text, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(said("this call is finished on the CPU"), 1u) << faulty.err;
    EXPECT_EQ(faulty.out.size(), static_cast<std::size_t>(width) * height * 3 * frames);
    EXPECT_TRUE(faulty.out == on_cpu.out) << "the same pictures as the CPU path gives";
}

struct usage_case {
    std::vector<std::string> arguments;
    std::string complaint;  // the first line on standard error
};

TEST_F(BriselFrames, BadUsageIsStatusTwoWithTheUsage) {
    const std::string file = clip.string();
    const std::vector<usage_case> cases = {
        {{}, "brisel-frames: no FILE given"},
        {{"--bogus", file}, "brisel-frames: unknown option '--bogus'"},
        {{"--raw", "--md5", file},
         "brisel-frames: only one of --md5, --raw, --png, --null and --estimate may be given"},
        {{"--estimate", "--null", file},
         "brisel-frames: only one of --md5, --raw, --png, --null and --estimate may be given"},
        {{file, file}, "brisel-frames: more than one FILE given: '" + file + "'"},
        {{"--count", "many", file},
         "brisel-frames: --count needs a whole number of 0 or more, not 'many'"},
        {{"--count", "-1", file},
         "brisel-frames: --count needs a whole number of 0 or more, not '-1'"},
        {{file, "--count"}, "brisel-frames: --count needs a value"},
        {{"--start", "-3", file},
         "brisel-frames: --start needs a whole number of 0 or more, not '-3'"},
        {{"--start=2x", file},
         "brisel-frames: --start needs a whole number of 0 or more, not '2x'"},
        {{"--png=", file}, "brisel-frames: --png needs a directory"},
        {{"--raw=yes", file}, "brisel-frames: --raw takes no value"},
        {{"--levels", "three", file}, "brisel-frames: --levels needs a whole number, not 'three'"},
        {{"--threshold", "1,5", file},
         "brisel-frames: --threshold needs a number or auto, not '1,5'"},
        {{"--threshold", "Auto", file},
         "brisel-frames: --threshold needs a number or auto, not 'Auto'"},
        {{"--device", "", file}, "brisel-frames: --device needs a whole number, not ''"},
        {{"--codec", "ffv1", file}, "brisel-frames: --codec needs --output"},
        {{"--output=", file}, "brisel-frames: --output needs a file name"},
        {{"--colour", "yuv", file}, "brisel-frames: --colour takes rgb or opponent, not 'yuv'"},
        {{file, "--colour"}, "brisel-frames: --colour needs a value"},
    };
    for (const usage_case& row : cases) {
        SCOPED_TRACE(row.complaint);
        const command_result result = run(row.arguments);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        const std::string first_line = result.err.substr(0, result.err.find('\n'));
        EXPECT_EQ(first_line, row.complaint);
        EXPECT_NE(result.err.find("\nusage: brisel-frames "), std::string::npos) << result.err;
    }
}

TEST_F(BriselFrames, HelpAndVersion) {
    const command_result help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.rfind("usage: brisel-frames ", 0), 0u) << help.out;
    for (const char* flag :
         {"--md5", "--raw", "--png", "--null", "--start", "--count", "--time", "--levels",
          "--threshold", "--device", "--output", "--codec", "--estimate", "--version"}) {
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    }
    const command_result version = run({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, std::string("brisel-frames ") + BRISEL_VERSION + "\n");
}

// --start N goes through the decoder's seek: on clips with B-frames and
// open GOPs, and one without timestamps, its output is the plain run's from
// picture N on, in every mode.
TEST_F(BriselFrames, StartGivesThePlainRunsPicturesFromThere) {
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-bf", "3", "-g", "8", "-crf", "20"};
    std::vector<std::string> open_gop = h264;
    open_gop.insert(open_gop.end(), {"-x264-params", "open-gop=1"});
    struct clip_case {
        const char* name;
        const char* file;
        std::vector<std::string> encoder;
    };
    const std::vector<clip_case> clips = {
        {"h264 open GOPs in MP4", "open.mp4", open_gop},
        {"MPEG-2 with B-frames in MPEG-TS",
         "mpeg2.ts",
         {"-c:v", "mpeg2video", "-bf", "2", "-g", "6"}},
        {"raw h264, no timestamps", "raw.h264", h264},
    };
    constexpr int pictures = 30;
    for (const clip_case& row : clips) {
        SCOPED_TRACE(row.name);
        const fs::path file = dir / row.file;
        ASSERT_NO_FATAL_FAILURE(
            encode_clip(file, picture_kind::gradient, width, height, pictures, row.encoder));
        const command_result plain = run({"--md5", file.string()});
        ASSERT_EQ(plain.exit_status, 0) << plain.err;
        std::vector<std::string> lines;
        std::istringstream in(plain.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(pictures));
        const command_result raw = run({"--raw", file.string()});
        const std::size_t picture_bytes = static_cast<std::size_t>(width) * height * 3;
        ASSERT_EQ(raw.out.size(), picture_bytes * pictures);

        for (const int start : {1, 7, 8, 9, 17, 29}) {
            SCOPED_TRACE("--start " + std::to_string(start));
            std::string expected;
            for (int i = start; i < pictures; ++i) expected += lines[i];
            const command_result md5 = run({"--start", std::to_string(start), file.string()});
            EXPECT_EQ(md5.exit_status, 0) << md5.err;
            EXPECT_EQ(md5.out, expected);
            const command_result some =
                run({"--raw", "--start", std::to_string(start), "--count", "2", file.string()});
            EXPECT_EQ(some.out, raw.out.substr(start * picture_bytes, 2 * picture_bytes));
        }
        const fs::path out = dir / (std::string(row.file) + ".png");
        ASSERT_EQ(run({"--png", out.string(), "--start", "26", file.string()}).exit_status, 0);
        for (int i = 0; i < pictures; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%06d.png", i);
            SCOPED_TRACE(name);
            ASSERT_EQ(fs::exists(out / name), i >= 26);
            if (i < 26) continue;
            video_decoder png;
            ASSERT_TRUE(png.open(out / name));
            std::vector<std::uint8_t> decoded(picture_bytes);
            ASSERT_TRUE(png.next_frame(decoded.data()));
            EXPECT_EQ(std::string(decoded.begin(), decoded.end()),
                      raw.out.substr(i * picture_bytes, picture_bytes));
        }
    }
}

// Pictures whose noise differs from one to the next, from a little to much.
class BriselFramesNoise : public BriselFrames {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < sigmas.size(); ++i) {
            pictures.push_back(
                with_noise(make_picture(picture_kind::gradient, noisy_width, noisy_height, int(i)),
                           sigmas[i], 40 + unsigned(i)));
        }
        ASSERT_NO_FATAL_FAILURE(encode_pictures(noisy, pictures, noisy_width, noisy_height,
                                                {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    }

    // "INDEX R G B" with the estimates of each picture, as --estimate prints them.
    std::string estimate_lines(const char* between) {
        std::string lines;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const channel_values sigma =
                estimate_noise(pictures[i].data(), noisy_width, noisy_height);
            char line[96];
            std::snprintf(line, sizeof line, "%zu%s%.3f %.3f %.3f\n", i, between, sigma[0],
                          sigma[1], sigma[2]);
            lines += line;
        }
        return lines;
    }

    static constexpr int noisy_width = 96, noisy_height = 64;
    const std::vector<double> sigmas = {3.0, 10.0, 25.0};
    std::vector<std::vector<std::uint8_t>> pictures;
    fs::path noisy = dir / "noisy.mkv";
};

TEST_F(BriselFramesNoise, EstimatePrintsEachPicturesNoise) {
    const command_result result = run({"--estimate", noisy.string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, estimate_lines(" "));
    // The estimates are the noise added, within 10 %.
    std::istringstream lines(result.out);
    for (const double sigma : sigmas) {
        SCOPED_TRACE("sigma " + std::to_string(sigma));
        int index;
        double red, green, blue;
        ASSERT_TRUE(lines >> index >> red >> green >> blue);
        for (const double found : {red, green, blue}) EXPECT_NEAR(found, sigma, 0.1 * sigma);
    }
}

// --threshold auto filters each picture's channels with their estimates,
// which --time says picture by picture.
TEST_F(BriselFramesNoise, AutoThresholdFiltersWithEachPicturesEstimate) {
    const command_result result =
        run({"--raw", "--time", "--levels", "3", "--threshold", "auto", noisy.string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::string said;
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
        if (line.find(" threshold ") != std::string::npos) said += line + "\n";
    }
    EXPECT_EQ(said, estimate_lines(" threshold "));

    std::string expected;
    rgb_frame_filter stage;
    for (const std::vector<std::uint8_t>& picture : pictures) {
        std::vector<std::uint8_t> filtered(picture.size());
        stage.filter(filtered.data(), picture.data(), noisy_width, noisy_height, 3,
                     estimate_noise(picture.data(), noisy_width, noisy_height));
        expected.append(filtered.begin(), filtered.end());
    }
    expect_within_one(result.out, expected);
}

// The presentation times of a file's video pictures as ffprobe reads them,
// in presentation order.
std::vector<std::string> picture_times(const fs::path& file) {
    const command_result probe =
        run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "frame=pts_time", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(probe.exit_status, 0) << probe.err;
    std::vector<std::string> times;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) times.push_back(line.substr(0, line.find(',')));
    }
    return times;
}

// --output writes the delivered pictures as a video: FFV1 decodes to exactly
// --raw's bytes, at the input's timestamps and frame rate, whatever else is
// asked for at the same time.
TEST_F(BriselFrames, OutputWritesThePicturesAsAVideo) {
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-bf",        "2",        "-g",
                                           "6",    "-r",      "30000/1001", "-pix_fmt", "yuv420p"};
    struct output_case {
        const char* name;
        const char* input;  // made from the gradient at 25 pictures a second
        std::vector<std::string> encoder;
        std::vector<std::string> arguments;
        const char* output;
        int first;  // the input's first picture written
        int count;  // how many are; -1: all from there
    };
    const std::vector<output_case> cases = {
        {"FFV1 in Matroska, unfiltered", "ffv1.mkv", {"-c:v", "ffv1"}, {}, "out.mkv", 0, -1},
        {"filtered, from H.264 with B-frames at 29.97",
         "h264.mkv",
         h264,
         {"--levels", "3", "--threshold", "12"},
         "filtered.mkv",
         0,
         -1},
        {"from MP4 into NUT, from picture 3 for 5, with MD5 lines",
         "h264.mp4",
         h264,
         {"--start", "3", "--count", "5", "--md5", "--threshold", "20"},
         "part.nut",
         3,
         5},
    };
    for (const output_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path input = dir / row.input;
        ASSERT_NO_FATAL_FAILURE(
            encode_clip(input, picture_kind::gradient, width, height, 12, row.encoder));
        const fs::path output = dir / row.output;
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.end(), {"--output", output.string(), input.string()});
        // 12 pictures at 25 a second, more at 29.97.
        const std::vector<std::string> input_times = picture_times(input);
        ASSERT_GE(input_times.size(), 12u);
        const int count = row.count < 0 ? int(input_times.size()) - row.first : row.count;
        const command_result written = run(arguments);
        ASSERT_EQ(written.exit_status, 0) << written.err;
        // The other outputs as without --output: MD5 lines only when asked for.
        std::vector<std::string> plain = row.arguments;
        plain.push_back(input.string());
        EXPECT_EQ(written.out, std::find(plain.begin(), plain.end(), "--md5") == plain.end()
                                   ? std::string()
                                   : run(plain).out);

        std::vector<std::string> raw = row.arguments;
        std::replace(raw.begin(), raw.end(), std::string("--md5"), std::string("--raw"));
        if (std::find(raw.begin(), raw.end(), "--raw") == raw.end()) raw.push_back("--raw");
        raw.push_back(input.string());
        const command_result expected = run(raw);
        ASSERT_EQ(expected.exit_status, 0) << expected.err;
        const command_result decoded = run({"--raw", output.string()});
        ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
        EXPECT_EQ(decoded.out.size(), std::size_t{3} * width * height * count);
        EXPECT_TRUE(decoded.out == expected.out) << "not --raw's pictures";

        EXPECT_EQ(picture_times(output),
                  std::vector<std::string>(input_times.begin() + row.first,
                                           input_times.begin() + row.first + count));
        video_decoder in, out;
        ASSERT_TRUE(in.open(input));
        ASSERT_TRUE(out.open(output));
        EXPECT_DOUBLE_EQ(out.frame_rate(), in.frame_rate());
    }
    // Nothing but the inputs and the outputs is left beside them.
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"clip.mkv", "ffv1.mkv", "filtered.mkv", "h264.mkv",
                                              "h264.mp4", "out.mkv", "part.nut"}));
}

// A video that cannot be written is said, exit status 1, and leaves nothing
// under its name (a file already there stays as it was) nor beside it.
TEST_F(BriselFrames, AnOutputThatCannotBeWrittenLeavesNothing) {
    const fs::path kept = dir / "kept.mkv";
    std::ofstream(kept.string()) << "an earlier file";
    fs::create_directories(dir / "folder.mkv");
    struct failure_case {
        const char* name;
        std::vector<std::string> arguments;
        fs::path output;
        std::string reason;
    };
    const std::vector<failure_case> cases = {
        {"no such folder", {}, dir / "missing" / "out.mkv", "No such file or directory"},
        {"an extension of no container",
         {},
         dir / "out.unknown",
         "no container format for its extension"},
        {"no such encoder", {"--codec", "nonesuch"}, kept, "no video encoder named 'nonesuch'"},
        {"an encoder that is no video encoder",
         {"--codec", "flac"},
         kept,
         "no video encoder named 'flac'"},
        {"a container that cannot hold the codec",
         {"--codec", "ffv1"},
         dir / "out.mp4",
         "the mp4 container cannot hold ffv1"},
        {"a folder of that name, found at the end",
         {"--levels", "2"},
         dir / "folder.mkv",
         "Is a directory"},
    };
    for (const failure_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.end(), {"--output", row.output.string(), clip.string()});
        const command_result result = run(arguments);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        const std::string said =
            result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
        EXPECT_EQ(said, "brisel-frames: Could not write: " + row.output.string() + ": " +
                            row.reason + "\n")
            << result.err;
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"clip.mkv", "folder.mkv", "kept.mkv"}));
        std::ifstream earlier(kept.string());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier file");
        EXPECT_TRUE(fs::is_empty(dir / "folder.mkv"));
    }
}

// The deprecated yuvj formats of MJPEG reach swscale as their yuv twins with
// full range, so swscale has no reason to warn about them.
TEST_F(BriselFrames, FullRangeMjpegGivesNoPixelFormatWarning) {
    const fs::path mjpeg = dir / "full.avi";
    ASSERT_NO_FATAL_FAILURE(
        encode_clip(mjpeg, picture_kind::gradient, 32, 24, 3, {"-c:v", "mjpeg", "-q:v", "2"}));
    const command_result result = run({"--null", mjpeg.string()});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err.find("deprecated pixel format"), std::string::npos) << result.err;
}

// A file name that starts with a dash is still a file after "--".
TEST_F(BriselFrames, DoubleDashEndsTheOptions) {
    fs::copy_file(clip, dir / "--raw");
    const command_result result = run({"--count", "1", "--", (dir / "--raw").string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, expected_md5_lines(1));
}

// A read error halfway through the file ends the pictures there, as the end
// of the file would: the ones before it, each whole, then a clean exit.
TEST_F(BriselFrames, AReadErrorHalfwayEndsThePicturesThere) {
    constexpr int long_width = 64, long_height = 48, long_frames = 200;
    const fs::path long_clip = dir / "long.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(long_clip, picture_kind::gradient, long_width, long_height,
                                        long_frames, {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    const std::string file = fs::canonical(long_clip).string();
    setenv("LD_PRELOAD", BRISEL_READ_FAULT_LIBRARY, 1);
    setenv("BRISEL_READ_FAULT_FILE", file.c_str(), 1);
    setenv("BRISEL_READ_FAULT_AT", std::to_string(fs::file_size(long_clip) / 2).c_str(), 1);
    const command_result result = run({"--md5", file});
    unsetenv("LD_PRELOAD");
    unsetenv("BRISEL_READ_FAULT_FILE");
    unsetenv("BRISEL_READ_FAULT_AT");

    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::ostringstream expected;
        expected << count << ' ' << long_width << 'x' << long_height << ' '
                 << md5_hex(make_picture(picture_kind::gradient, long_width, long_height, count));
        EXPECT_EQ(line, expected.str());
        ++count;
    }
    EXPECT_GT(count, 0) << "the pictures before the error";
    EXPECT_LT(count, long_frames) << "none after it";
}

}  // namespace
