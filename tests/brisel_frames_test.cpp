// brisel-frames as scripts use it: its outputs, messages and exit statuses.

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support.h"
#include "video_decoder.h"

namespace {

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

    std::string expected_md5_lines(int count) {
        std::ostringstream lines;
        for (int i = 0; i < count; ++i) {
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
};

TEST_F(BriselFrames, PrintsOneMd5LinePerPicture) {
    const std::vector<md5_case> cases = {
        {"default", {}, frames},
        {"--md5", {"--md5"}, frames},
        {"--count 2", {"--count", "2"}, 2},
        {"--count=3 --md5", {"--count=3", "--md5"}, 3},
        {"--count 0", {"--count", "0"}, 0},
        {"--count beyond the end", {"--count", "99"}, frames},
    };
    for (const md5_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.arguments;
        arguments.push_back(clip.string());
        const command_result result = run(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, expected_md5_lines(row.lines));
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
    for (const std::string& name : {(dir / "missing.mkv").string(), dir.path().string()}) {
        SCOPED_TRACE(name);
        const command_result result = run({name});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "Could not open: " + name + "\n");
        EXPECT_EQ(result.out, "");
    }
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
        {{"--raw", "--md5", file}, "brisel-frames: only one of --md5, --raw, --png and --null may be given"},
        {{file, file}, "brisel-frames: more than one FILE given: '" + file + "'"},
        {{"--count", "many", file}, "brisel-frames: --count needs a whole number of 0 or more, not 'many'"},
        {{"--count", "-1", file}, "brisel-frames: --count needs a whole number of 0 or more, not '-1'"},
        {{file, "--count"}, "brisel-frames: --count needs a value"},
        {{"--png=", file}, "brisel-frames: --png needs a directory"},
        {{"--raw=yes", file}, "brisel-frames: --raw takes no value"},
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
    for (const char* flag : {"--md5", "--raw", "--png", "--null", "--count", "--time", "--version"}) {
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    }
    const command_result version = run({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, std::string("brisel-frames ") + BRISEL_VERSION + "\n");
}

// The deprecated yuvj formats of MJPEG reach swscale as their yuv twins with
// full range, so swscale has no reason to warn about them.
TEST_F(BriselFrames, FullRangeMjpegGivesNoPixelFormatWarning) {
    const fs::path mjpeg = dir / "full.avi";
    ASSERT_NO_FATAL_FAILURE(encode_clip(mjpeg, picture_kind::gradient, 32, 24, 3,
                                        {"-c:v", "mjpeg", "-q:v", "2"}));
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

}  // namespace
