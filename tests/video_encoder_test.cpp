// SPDX-License-Identifier: MIT
// video_encoder on its own: every picture given reaches the file, in the
// containers FFmpeg writes, at its time; a file that would lose pictures is
// a failure; written files have the permissions other tools give theirs.

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support.h"
#include "video_decoder.h"
#include "video_encoder.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

constexpr int pictures = 50;

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Writes `pictures` gradient pictures at `rate` a second, their timestamps
// in milliseconds as Matroska gives them; false with the encoder's error.
bool write_clip(video_encoder& encoder, const fs::path& file, const std::string& codec, int width,
                int height, double rate, double declared_rate = 0.0) {
    video_encoder::settings wanted;
    wanted.file = file;
    wanted.codec = codec;
    wanted.width = width;
    wanted.height = height;
    wanted.time_base = {1, 1000};
    wanted.frame_rate = declared_rate > 0 ? declared_rate : rate;
    if (!encoder.open(wanted)) return false;
    for (int i = 0; i < pictures; ++i) {
        const std::vector<std::uint8_t> picture =
            make_picture(picture_kind::gradient, width, height, i);
        if (!encoder.write(picture.data(), std::llround(i * 1000.0 / rate))) return false;
    }
    return encoder.finish();
}

double mean_blue(const std::vector<std::uint8_t>& rgb) {
    double sum = 0.0;
    for (std::size_t i = 2; i < rgb.size(); i += 3) sum += rgb[i];
    return sum / double(rgb.size() / 3);
}

struct codec_case {
    const char* name;
    const char* codec;
    const char* file;
    int width = 64;
    int height = 48;
    bool lossless = false;
    double rate = 25.0;
};

// Writes the row's 50 pictures; each is in the file, decodes to (near)
// what was given, at its time, and the stream declares the frame rate.
void expect_every_picture(const codec_case& row) {
    const scratch_dir dir;
    const fs::path file = dir / row.file;
    video_encoder encoder;
    ASSERT_TRUE(write_clip(encoder, file, row.codec, row.width, row.height, row.rate))
        << encoder.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{row.file});

    video_decoder decoded;
    ASSERT_TRUE(decoded.open(file));
    EXPECT_NEAR(decoded.frame_rate(), row.rate, 1e-6);
    std::vector<std::uint8_t> picture(std::size_t{3} * row.width * row.height);
    int count = 0;
    double first_time = 0.0;
    double blue_error = 0.0;
    while (decoded.next_frame(picture.data())) {
        SCOPED_TRACE("picture " + std::to_string(count));
        const std::vector<std::uint8_t> given =
            make_picture(picture_kind::gradient, row.width, row.height, count);
        if (row.lossless) {
            EXPECT_TRUE(picture == given);
        } else {
            EXPECT_LT(mean_abs_difference(picture, given), 12.0);
            blue_error += std::abs(mean_blue(picture) - given[2]);
        }
        // Times from the first picture's: MPEG-TS starts later than 0.
        if (count == 0) first_time = decoded.picture_time();
        EXPECT_NEAR(decoded.picture_time() - first_time, count / row.rate, 0.0015);
        ++count;
    }
    EXPECT_EQ(count, pictures);
    // The pictures given, in their order: blue tells a picture's index,
    // 8 from its neighbours', and is within 3 of it on the whole, though
    // a low bit rate lags behind the jump from 232 to 40.
    if (!row.lossless) {
        EXPECT_LT(blue_error / pictures, 3.0);
    }
}

// In each container named, with the encoders FFmpeg has for it.
TEST(VideoEncoder, EveryPictureReachesTheFile) {
    const std::vector<codec_case> cases = {
        {"FFV1 in Matroska", "", "ffv1.mkv", 64, 48, true},
        // Regression: 47 of 50 pictures (the encoder's frame rate was its
        // time base, 1000 a second), and success.
        {"libtheora in Matroska", "libtheora", "theora.mkv"},
        {"libtheora in Ogg", "libtheora", "theora.ogv"},
        // Regression: "cannot be opened for 64x48 yuv420p", for any file,
        // as MPEG-1 and MPEG-2 take only their standard frame rates.
        {"MPEG-1 video in Matroska", "mpeg1video", "mpeg1.mkv"},
        {"MPEG-2 video in MPEG-TS at 29.97", "mpeg2video", "mpeg2.ts", 64, 48, false,
         30000.0 / 1001},
        // Regression: refused as pairs the container cannot hold, which
        // its muxer writes.
        {"FFV1 in QuickTime", "ffv1", "ffv1.mov", 64, 48, true},
        {"HuffYUV in Matroska", "huffyuv", "huffyuv.mkv", 64, 48, true},
        {"PNG in Matroska", "png", "png.mkv", 64, 48, true},
        {"H.263 in Matroska", "h263", "h263.mkv", 128, 96},
        // AVI counts pictures in the stream's time base: it declared 1000
        // a second, and 2000 pictures, most of them empty.
        {"MPEG-4 in AVI", "mpeg4", "mpeg4.avi"},
    };
    for (const codec_case& row : cases) {
        SCOPED_TRACE(row.name);
        expect_every_picture(row);
    }
}

// An encoder that gives fewer pictures than it was given fails the file.
// Declared at 1000 pictures a second, libtheora's rate control has too few
// bits a picture at FFmpeg's default bit rate and drops some of the 25 a
// second written.
TEST(VideoEncoder, AnEncoderThatDropsPicturesFailsTheFile) {
    const scratch_dir dir;
    const fs::path file = dir / "dropped.ogv";
    video_encoder encoder;
    // Regression: success, with the pictures left out.
    EXPECT_FALSE(write_clip(encoder, file, "libtheora", 64, 48, 25.0, 1000.0));
    const std::string said = encoder.error();
    const std::string start = file.string() + ": the libtheora encoder dropped ";
    EXPECT_EQ(said.substr(0, start.size()), start) << said;
    EXPECT_NE(said.find(" of the 50 pictures it was given"), std::string::npos) << said;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

struct mode_case {
    const char* name;
    mode_t umask;
    int earlier;  // the permissions of a file there before; -1: none
    bool through_link;
    mode_t expected;
};

// A new file has the permissions the umask leaves of 0666, as other tools
// give theirs; a file replaced keeps its own (as ffmpeg -y leaves them).
TEST(VideoEncoder, AWrittenFileHasThePermissionsOtherToolsGive) {
    const std::vector<mode_case> cases = {
        // Regression: 0600 under every umask (mkstemp's).
        {"a new file, umask 022", 022, -1, false, 0644},
        {"a new file, umask 002", 002, -1, false, 0664},
        {"a new file, umask 077", 077, -1, false, 0600},
        {"replacing a file of 0640, umask 022", 022, 0640, false, 0640},
        {"replacing a file of 0600 through a link, umask 002", 002, 0600, true, 0600},
    };
    for (const mode_case& row : cases) {
        SCOPED_TRACE(row.name);
        const scratch_dir dir;
        const fs::path file = dir / "out.mkv";
        if (row.earlier >= 0) {
            std::ofstream(file.string()) << "an earlier file";
            fs::permissions(file, static_cast<fs::perms>(row.earlier));
        }
        const fs::path name = row.through_link ? dir / "link.mkv" : file;
        if (row.through_link) fs::create_symlink("out.mkv", name);
        const mode_t previous = umask(row.umask);
        video_encoder encoder;
        const bool written = write_clip(encoder, name, "", 64, 48, 25.0);
        umask(previous);
        ASSERT_TRUE(written) << encoder.error();
        struct stat status;
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, row.expected);
        EXPECT_GT(status.st_size, 100) << "the video itself";
        if (row.through_link) {
            EXPECT_TRUE(fs::is_symlink(name)) << "the link is kept";
        }
    }
}

}  // namespace
