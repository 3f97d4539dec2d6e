// SPDX-License-Identifier: MIT
#include "video_decoder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "decoding_threads.h"
#include "picture_pipeline.h"
#include "support.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

using picture = std::vector<std::uint8_t>;

// Reads pictures until next_frame says there are no more (or `limit`).
std::vector<picture> decode_all(video_decoder& decoder, int limit = 1000) {
    std::vector<picture> pictures;
    picture buffer(static_cast<std::size_t>(decoder.width()) * decoder.height() * 3);
    while (static_cast<int>(pictures.size()) < limit && decoder.next_frame(buffer.data())) {
        pictures.push_back(buffer);
    }
    return pictures;
}

// Copies `from` to `to` byte for byte, replacing what is there.
void copy_over(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Makes `dir` the working directory for as long as it lives, so that names
// can be relative: an absolute name never looks like a URL to FFmpeg.
class working_directory {
public:
    explicit working_directory(const fs::path& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~working_directory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path.string(), std::ios::binary) << bytes;
}

// Writes the files `parts` of `dir`, joined end to end, as `out`.
void join_files(const fs::path& dir, const std::vector<std::string>& parts, const fs::path& out) {
    std::string joined;
    for (const std::string& part : parts) {
        std::ifstream in((dir / part).string(), std::ios::binary);
        joined.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    write_bytes(out, joined);
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `clip` with the first occurrence of `from` replaced by `to`, as `out`;
// empty (and the calling test failed) when `from` is not there.
fs::path patched(const fs::path& clip, const std::string& from, const std::string& to,
                 const fs::path& out) {
    std::string bytes = read_bytes(clip);
    const std::size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << "no " << from.size() << "-byte pattern in " << clip;
    if (at == std::string::npos) return {};
    bytes.replace(at, from.size(), to);
    write_bytes(out, bytes);
    return out;
}

// Found by fuzzing: 50 pictures of 2064x32, then 240x1042 ones that cannot be
// scaled into that size, then 2064x32 again; as one transport stream.
fs::path unconvertible_middle_clip(const fs::path& dir) {
    const std::vector<std::string> lossless = {"-c:v", "libx264",  "-qp",
                                               "0",    "-pix_fmt", "yuv420p"};
    encode_clip(dir / "a.ts", picture_kind::gradient, 2064, 32, 50, lossless);
    encode_clip(dir / "b.ts", picture_kind::patches, 240, 1042, 5, lossless);
    encode_clip(dir / "c.ts", picture_kind::gradient, 2064, 32, 5, lossless);
    join_files(dir, {"a.ts", "b.ts", "c.ts"}, dir / "joined.ts");
    return dir / "joined.ts";
}

// Found by fuzzing: three MPEG-4 part 2 pictures whose visual object header
// declares the matrix code 161, which has no name.
fs::path matrix_161_clip(const fs::path& dir) {
    encode_clip(dir / "plain.m4v", picture_kind::patches, 64, 48, 3,
                {"-c:v", "mpeg4", "-q:v", "2", "-f", "m4v"});
    // Visual object header without a video signal type, as the encoder
    // writes it, and the same with one: format 5, colour description
    // (primaries 1, transfer 1, matrix 161), then the stuffing to the byte.
    const std::string plain("\x00\x00\x01\xb5\x89\x13", 6);
    const std::string declared("\x00\x00\x01\xb5\x89\x1d\x40\x40\x68\x5f", 10);
    return patched(dir / "plain.m4v", plain, declared, dir / "matrix161.m4v");
}

class VideoDecoder : public ::testing::Test {
protected:
    // A small lossless clip of gradient pictures, whose every pixel is known.
    fs::path lossless_clip(int frames = 4) {
        const fs::path clip = dir / "lossless.mkv";
        if (!fs::exists(clip)) {
            encode_clip(clip, picture_kind::gradient, 32, 24, frames,
                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
        }
        return clip;
    }

    scratch_dir dir;
};

struct format_case {
    const char* name;
    const char* extension;
    int width;
    int height;
    std::vector<std::string> encoder;
    double tolerance;  // mean absolute error allowed against the source pictures
};

const std::vector<format_case> formats = {
    // Regression: the decoder was never drained, so two B-frames lost two pictures.
    {"h264 with two B-frames in MP4",
     "mp4",
     64,
     48,
     {"-c:v", "libx264", "-bf", "2", "-crf", "10", "-pix_fmt", "yuv420p"},
     3.0},
    {"MPEG-4 part 2 in AVI", "avi", 64, 48, {"-c:v", "mpeg4", "-q:v", "2", "-bf", "2"}, 3.0},
    {"FFV1 RGB in Matroska", "mkv", 64, 48, {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, 0.0},
    {"MJPEG (full range)", "avi", 64, 48, {"-c:v", "mjpeg", "-q:v", "2"}, 3.0},
    {"VP9 in WebM",
     "webm",
     64,
     48,
     {"-c:v", "libvpx-vp9", "-crf", "10", "-b:v", "0", "-deadline", "realtime"},
     3.0},
    {"FFV1 at an odd size", "mkv", 33, 17, {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, 0.0},
    {"FFV1 at 1x1", "mkv", 1, 1, {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, 0.0},
    {"MJPEG at an odd size", "avi", 33, 17, {"-c:v", "mjpeg", "-q:v", "2"}, 4.0},
    {"h264 4:4:4 at an odd size",
     "mkv",
     33,
     17,
     {"-c:v", "libx264", "-bf", "2", "-qp", "0", "-pix_fmt", "yuv444p"},
     1.0},
};

void PrintTo(const format_case& row, std::ostream* out) {
    *out << row.name;
}

class VideoDecoderFormat : public VideoDecoder,
                           public ::testing::WithParamInterface<format_case> {};

// Every row: all encoded pictures come out, in order, close to the source
// and identical to the ffmpeg command's own conversion of the same file.
TEST_P(VideoDecoderFormat, DecodesLikeTheFfmpegCommand) {
    const format_case& row = GetParam();
    constexpr int frames = 12;
    const fs::path clip = dir / (std::string("clip.") + row.extension);
    ASSERT_NO_FATAL_FAILURE(
        encode_clip(clip, picture_kind::gradient, row.width, row.height, frames, row.encoder));

    video_decoder decoder;
    ASSERT_TRUE(decoder.open(clip));
    EXPECT_EQ(decoder.width(), row.width);
    EXPECT_EQ(decoder.height(), row.height);
    const std::vector<picture> pictures = decode_all(decoder);
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(frames));

    const std::vector<std::string> reference = ffmpeg_rgb_md5s(clip);
    ASSERT_EQ(reference.size(), pictures.size());
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const picture source = make_picture(picture_kind::gradient, row.width, row.height, i);
        EXPECT_LE(mean_abs_difference(pictures[i], source), row.tolerance);
        EXPECT_EQ(md5_hex(pictures[i]), reference[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(EachFormat, VideoDecoderFormat, ::testing::ValuesIn(formats),
                         [](const auto& info) { return row_name(info.param.name); });

// One clip in parts joined end to end: each part `frames` pictures of its
// own size and encoder, as a transport stream.
struct clip_part {
    picture_kind kind;
    int width;
    int height;
    int frames;
    std::vector<std::string> encoder;
};

struct threading_case {
    const char* name;
    const char* extension;  // of a clip of one part; joined parts are transport streams
    std::vector<clip_part> parts;
    int thread_type;   // what libavcodec runs for it with more than one thread
    double tolerance;  // mean absolute error allowed against the source pictures
};

// The rows of the threading test: clips of one part or of several, each
// with the threads libavcodec runs for it.
std::vector<threading_case> threading_cases() {
    using arguments = std::vector<std::string>;
    const arguments h264 = {"-c:v",   "libx264", "-bf", "3",        "-b-pyramid",
                            "normal", "-crf",    "12",  "-pix_fmt", "yuv420p"};
    const arguments h264_slices = {"-c:v", "libx264", "-x264-params", "slices=4",
                                   "-crf", "12",      "-pix_fmt",     "yuv420p"};
    const arguments h264_444 = {"-c:v", "libx264", "-bf", "2", "-crf", "12", "-pix_fmt", "yuv444p"};
    const arguments bt709_full = {
        "-vf",          "scale=out_color_matrix=bt709:out_range=pc,format=yuv444p",
        "-colorspace",  "bt709",
        "-color_range", "pc",
        "-c:v",         "libx264",
        "-bf",          "2",
        "-crf",         "12"};
    const arguments mpeg2 = {"-c:v", "mpeg2video", "-bf", "2", "-q:v", "2"};
    const arguments mpeg2_422 = {"-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-q:v", "2"};
    const arguments ffv1_slices = {"-c:v",    "ffv1", "-level",   "3",
                                   "-slices", "4",    "-pix_fmt", "bgr0"};
    constexpr picture_kind gradient = picture_kind::gradient;
    constexpr int frame = FF_THREAD_FRAME;
    constexpr int slice = FF_THREAD_SLICE;
    return {
        {"h264 with three B-frames in MP4", "mp4", {{gradient, 96, 64, 40, h264}}, frame, 3.0},
        {"h264 in four slices", "mkv", {{gradient, 96, 64, 20, h264_slices}}, frame, 3.0},
        // MPEG-2 has a slice a row of macroblocks: fifteen here.
        {"MPEG-2 with B-frames in MPEG-PS", "mpg", {{gradient, 96, 240, 40, mpeg2}}, slice, 3.0},
        {"MPEG-2 4:2:2 in Matroska", "mkv", {{gradient, 96, 240, 20, mpeg2_422}}, slice, 3.0},
        // Fewer pictures than frame threading holds back: all come from the drain.
        {"h264 shorter than the threads' delay", "mp4", {{gradient, 96, 64, 5, h264}}, frame, 3.0},
        // Many times the threads' delay, so that the pictures go through the
        // threads in steady state and the drain at the end gives up the last.
        {"long h264", "mp4", {{gradient, 96, 64, 240, h264}}, frame, 3.0},
        {"FFV1 in four slices", "mkv", {{gradient, 96, 64, 20, ffv1_slices}}, slice, 0.0},
        // The declared matrix and range reach every slice of the conversion.
        {"BT.709 full range h264 4:4:4",
         "mkv",
         {{picture_kind::patches, 96, 64, 20, bt709_full}},
         frame,
         3.0},
        // The size changes twice, and the pixel format with it; the larger
        // pictures are scaled into the size at open.
        {"h264 whose picture size changes mid-stream",
         "ts",
         {{gradient, 96, 64, 30, h264},
          {gradient, 160, 120, 20, h264_444},
          {gradient, 96, 64, 20, h264}},
         frame,
         3.0},
    };
}

void PrintTo(const threading_case& row, std::ostream* out) {
    *out << row.name;
}

class VideoDecoderThreading : public VideoDecoder,
                              public ::testing::WithParamInterface<threading_case> {};

// Frame threads hold pictures back and hand them out in another rhythm, and
// the conversion runs band by band on slice threads: every picture must
// still come out, once and in order, with the ffmpeg command's bits, at one
// thread and at the automatic count alike.
TEST_P(VideoDecoderThreading, DecodesLikeTheFfmpegCommandOnOneThreadOrMany) {
    const threading_case& row = GetParam();
    const fs::path clip = dir / (std::string("threads.") + row.extension);
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < row.parts.size(); ++i) {
        const clip_part& part = row.parts[i];
        pieces.push_back(row.parts.size() == 1 ? clip.filename().string()
                                               : "part" + std::to_string(i) + ".ts");
        ASSERT_NO_FATAL_FAILURE(encode_clip(dir / pieces.back(), part.kind, part.width, part.height,
                                            part.frames, part.encoder));
    }
    if (row.parts.size() > 1) join_files(dir.path(), pieces, clip);
    std::vector<picture> sources;
    const clip_part& first = row.parts.front();
    for (const clip_part& part : row.parts) {
        for (int i = 0; i < part.frames; ++i) {
            sources.push_back(make_picture(part.kind, part.width, part.height, i));
        }
    }
    const std::string size = std::to_string(first.width) + "x" + std::to_string(first.height);
    const std::vector<std::string> reference =
        ffmpeg_rgb_md5s(clip, row.parts.size() > 1 ? size : std::string());
    ASSERT_EQ(reference.size(), sources.size());

    // Automatic counts give these small clips one thread; 4 asks for more.
    for (const char* setting : {"1", "4", static_cast<const char*>(nullptr)}) {
        const scoped_environment count("BRISEL_THREADS", setting);
        const int threads = decoding_threads(first.width, first.height);
        SCOPED_TRACE(std::to_string(threads) + " threads");
        video_decoder decoder;
        ASSERT_TRUE(decoder.open(clip));
        EXPECT_EQ(decoder.codec_context->thread_count, threads);
        EXPECT_EQ(decoder.codec_context->active_thread_type, threads > 1 ? row.thread_type : 0);
        guarded_buffer buffer(static_cast<std::size_t>(first.width) * first.height * 3);
        std::vector<picture> pictures;
        while (pictures.size() < sources.size() + 10 && decoder.next_frame(buffer.data())) {
            pictures.push_back(buffer.copy());
        }
        ASSERT_EQ(pictures.size(), sources.size()) << "none lost, none repeated";
        std::int64_t conversion_threads = 0;
        ASSERT_EQ(
            av_opt_get_int(decoder.conversion_context.get(), "threads", 0, &conversion_threads), 0);
        EXPECT_EQ(conversion_threads, threads);
        EXPECT_TRUE(buffer.slack_intact());
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            EXPECT_EQ(md5_hex(pictures[i]), reference[i]);
            if (sources[i].size() == pictures[i].size()) {
                EXPECT_LE(mean_abs_difference(pictures[i], sources[i]), row.tolerance);
            }
        }
        EXPECT_FALSE(decoder.next_frame(buffer.data()));
    }
}

INSTANTIATE_TEST_SUITE_P(EachThreading, VideoDecoderThreading,
                         ::testing::ValuesIn(threading_cases()),
                         [](const auto& info) { return row_name(info.param.name); });

struct colour_case {
    const char* name;
    std::vector<std::string> encoder;
    int tolerance;  // per channel, at the centre of each patch
};

// Colour matrix and range as the pictures declare them. Decoded with the
// default BT.601 limited-range conversion these rows miss by 10 levels or more.
TEST_F(VideoDecoder, AppliesTheDeclaredMatrixAndRange) {
    const std::vector<colour_case> cases = {
        {"BT.709 tagged h264",
         {"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-colorspace", "bt709",
          "-color_primaries", "bt709", "-color_trc", "bt709", "-c:v", "libx264", "-qp", "0"},
         2},
        {"full range h264",
         {"-vf", "scale=out_range=pc,format=yuv420p", "-color_range", "pc", "-c:v", "libx264",
          "-qp", "0"},
         2},
        {"BT.709 full range h264 4:4:4",
         {"-vf", "scale=out_color_matrix=bt709:out_range=pc,format=yuv444p", "-colorspace", "bt709",
          "-color_range", "pc", "-c:v", "libx264", "-qp", "0"},
         2},
        {"MJPEG, full range by its yuvj format", {"-c:v", "mjpeg", "-q:v", "1"}, 4},
    };
    constexpr int width = 96;
    constexpr int height = 64;
    for (const colour_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path clip = dir / "colours.mkv";
        ASSERT_NO_FATAL_FAILURE(
            encode_clip(clip, picture_kind::patches, width, height, 2, row.encoder));
        video_decoder decoder;
        ASSERT_TRUE(decoder.open(clip));
        const std::vector<picture> pictures = decode_all(decoder);
        ASSERT_EQ(pictures.size(), 2u);
        for (int row_index = 0; row_index < 2; ++row_index) {
            for (int column = 0; column < 3; ++column) {
                const int x = column * width / 3 + width / 6;
                const int y = row_index * height / 2 + height / 4;
                const std::uint8_t* p = &pictures[0][(static_cast<std::size_t>(y) * width + x) * 3];
                const rgb expected = patch_colour(column, row_index);
                SCOPED_TRACE("patch " + std::to_string(column) + "," + std::to_string(row_index));
                EXPECT_NEAR(p[0], expected.r, row.tolerance);
                EXPECT_NEAR(p[1], expected.g, row.tolerance);
                EXPECT_NEAR(p[2], expected.b, row.tolerance);
            }
        }
        EXPECT_EQ(md5_hex(pictures[0]), ffmpeg_rgb_md5s(clip).at(0));
    }
}

struct stream_case {
    const char* name;
    std::vector<std::string> layout;  // inputs and maps after the raw pictures
    int video_stream;
};

TEST_F(VideoDecoder, ChoosesTheFirstVideoStream) {
    const std::vector<stream_case> cases = {
        {"video only", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, 0},
        {"audio, audio, video",
         {"-f",   "lavfi", "-i",       "sine=frequency=440:duration=1",
          "-f",   "lavfi", "-i",       "sine=frequency=660:duration=1",
          "-map", "1:a",   "-map",     "2:a",
          "-map", "0:v",   "-c:a",     "flac",
          "-c:v", "ffv1",  "-pix_fmt", "bgr0"},
         2},
        {"two video streams, the second blue",
         {"-f", "lavfi", "-i", "color=c=blue:s=32x24:r=25:d=1", "-map", "0:v", "-map", "1:v",
          "-c:v", "ffv1", "-pix_fmt", "bgr0"},
         0},
    };
    for (const stream_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path clip = dir / "streams.mkv";
        ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, 32, 24, 5, row.layout));
        video_decoder decoder;
        ASSERT_TRUE(decoder.open(clip));
        EXPECT_EQ(decoder.video_stream, row.video_stream);
        const std::vector<picture> pictures = decode_all(decoder);
        ASSERT_EQ(pictures.size(), 5u);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(pictures[i], make_picture(picture_kind::gradient, 32, 24, i))
                << "picture " << i;
        }
    }
}

TEST_F(VideoDecoder, AtTheEndReturnsFalseAndLeavesTheBufferAlone) {
    const fs::path clip = lossless_clip(3);
    video_decoder decoder;
    ASSERT_TRUE(decoder.open(clip));
    guarded_buffer buffer(static_cast<std::size_t>(decoder.width()) * decoder.height() * 3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(decoder.next_frame(buffer.data()));
    }
    const picture last = buffer.copy();
    EXPECT_EQ(last, make_picture(picture_kind::gradient, 32, 24, 2));
    for (int again = 0; again < 5; ++again) {
        EXPECT_FALSE(decoder.next_frame(buffer.data()));
        EXPECT_EQ(buffer.copy(), last);
    }
    EXPECT_TRUE(decoder.codec_context) << "the end of the file is not a reason to close";
}

TEST_F(VideoDecoder, AClosedRecordDoesNothing) {
    video_decoder decoder;
    picture buffer(16, 7);
    EXPECT_TRUE(decoder.next_frame(buffer.data()));
    EXPECT_EQ(buffer, picture(16, 7));
    decoder.close();
    EXPECT_FALSE(decoder.codec_context);
}

struct rate_case {
    const char* name;
    const char* file;
    std::vector<std::string> encoding;
    double rate;
};

// The pictures a second the file declares, by which the view's go-to box
// turns a time into a picture; 0 on a closed record.
TEST_F(VideoDecoder, SaysTheFrameRateItsFileDeclares) {
    const std::vector<rate_case> cases = {
        {"FFV1 in Matroska", "ffv1.mkv", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, 25.0},
        {"H.264 with B-frames in MP4 at 30",
         "h264.mp4",
         {"-c:v", "libx264", "-bf", "2", "-r", "30"},
         30.0},
        {"MPEG-4 part 2 in AVI at 12.5", "mpeg4.avi", {"-c:v", "mpeg4", "-r", "12.5"}, 12.5},
    };
    for (const rate_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path clip = dir / row.file;
        ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, 32, 24, 6, row.encoding));
        video_decoder decoder;
        ASSERT_TRUE(decoder.open(clip));
        EXPECT_DOUBLE_EQ(decoder.frame_rate(), row.rate);
        decoder.close();
        EXPECT_EQ(decoder.frame_rate(), 0.0);
    }
}

// File names reach FFmpeg as the bytes that name the file, and only as a
// local file: never a protocol, URL or image-sequence pattern.
TEST_F(VideoDecoder, OpensAnyLocalNameLiterally) {
    const fs::path clip = lossless_clip();
    const std::vector<std::string> names = {
        "with space.mkv",
        "\xc3\xa9.mkv" /* é */,
        "\xd0\x96.mkv" /* Ж */,
        "a:b.mkv",
        "100%.mkv",
        "%d.mkv",
        "\xff\xfe not UTF-8.mkv",
        "concat:x.mkv|y.mkv",
        "file:z.mkv",
        "pipe:0",
        "-",
    };
    const working_directory inside(dir.path());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        copy_over(clip, name);
        video_decoder decoder;
        ASSERT_TRUE(decoder.open(name));
        const std::vector<picture> pictures = decode_all(decoder);
        ASSERT_EQ(pictures.size(), 4u);
        EXPECT_EQ(pictures[0], make_picture(picture_kind::gradient, 32, 24, 0));
    }
}

TEST_F(VideoDecoder, APatternNameIsNotASequence) {
    // shot001.png exists; "shot%03d.png" does not until the test makes it.
    const fs::path one_picture = dir / "shot001.png";
    ASSERT_NO_FATAL_FAILURE(encode_clip(one_picture, picture_kind::gradient, 32, 24, 1,
                                        {"-c:v", "png", "-frames:v", "1", "-update", "1"}));
    copy_over(one_picture, dir / "shot002.png");
    video_decoder decoder;
    EXPECT_FALSE(decoder.open(dir / "shot%03d.png"));

    copy_over(one_picture, dir / "shot%03d.png");
    ASSERT_TRUE(decoder.open(dir / "shot%03d.png"));
    const std::vector<picture> pictures = decode_all(decoder);
    ASSERT_EQ(pictures.size(), 1u) << "one literal file, not a sequence of two";
    EXPECT_EQ(pictures[0], make_picture(picture_kind::gradient, 32, 24, 0));
}

// A listener on loopback that must never see a connection.
class loopback_listener {
public:
    loopback_listener() {
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(socket_, 4);
        socklen_t length = sizeof address;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~loopback_listener() { ::close(socket_); }
    int port() const { return port_; }
    bool saw_connection() const {
        pollfd waiting{socket_, POLLIN, 0};
        return poll(&waiting, 1, 100) > 0;
    }

private:
    int socket_ = -1;
    int port_ = 0;
};

// Names are relative to the working directory, where they could look like a
// protocol; the playlist would make the demuxer open a URL of its own.
TEST_F(VideoDecoder, NeverFollowsAUrlOrProtocol) {
    const fs::path clip = lossless_clip();
    const working_directory inside(dir.path());
    copy_over(clip, "a.mkv");
    copy_over(clip, "b.mkv");
    loopback_listener listener;
    const std::string host = "127.0.0.1:" + std::to_string(listener.port());
    write_bytes("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nhttp://" + host +
                                 "/a.ts\n#EXT-X-ENDLIST\n");
    const std::vector<std::string> names = {
        "http://" + host + "/a.mkv",      "tcp://" + host, "concat:a.mkv|b.mkv",
        "subfile,,start,0,end,0,,:a.mkv", "list.m3u8",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        video_decoder decoder;
        EXPECT_FALSE(decoder.open(name));
        EXPECT_FALSE(decoder.codec_context);
        EXPECT_FALSE(listener.saw_connection());
    }

    // The same URL names a file once a file of that name exists.
    const fs::path literal = fs::path("http:") / "" / host / "a.mkv";
    fs::create_directories(literal.parent_path());
    copy_over(clip, literal);
    video_decoder decoder;
    ASSERT_TRUE(decoder.open("http://" + host + "/a.mkv"));
    EXPECT_EQ(decode_all(decoder).size(), 4u);
    EXPECT_FALSE(listener.saw_connection());
}

TEST_F(VideoDecoder, RejectsWhatIsNoVideoAndHoldsNothing) {
    std::mt19937 random(1234);
    std::string noise(64 * 1024, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    write_bytes(dir / "empty.mp4", "");
    write_bytes(dir / "noise.mp4", noise);
    ASSERT_NO_FATAL_FAILURE(
        encode_clip(dir / "audio.mka", picture_kind::gradient, 8, 8, 1,
                    {"-f", "lavfi", "-i", "sine=duration=1", "-map", "1:a", "-c:a", "flac"}));
    fs::create_directories(dir / "folder.mkv");

    const int descriptors = open_descriptor_count();
    for (const char* name : {"missing.mkv", "empty.mp4", "noise.mp4", "audio.mka", "folder.mkv"}) {
        SCOPED_TRACE(name);
        video_decoder decoder;
        EXPECT_FALSE(decoder.open(dir / name));
        EXPECT_FALSE(decoder.codec_context);
        EXPECT_FALSE(decoder.format_context) << "the file stays open";
        picture buffer(12, 9);
        EXPECT_TRUE(decoder.next_frame(buffer.data()));
        EXPECT_EQ(buffer, picture(12, 9));
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
}

TEST_F(VideoDecoder, ATruncatedFileDeliversWhatItCan) {
    const fs::path clip = dir / "whole.ts";
    ASSERT_NO_FATAL_FAILURE(
        encode_clip(clip, picture_kind::gradient, 64, 48, 30,
                    {"-c:v", "libx264", "-bf", "2", "-crf", "10", "-pix_fmt", "yuv420p"}));
    std::ifstream in(clip.string(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write_bytes(dir / "half.ts", bytes.substr(0, bytes.size() / 2));

    video_decoder decoder;
    ASSERT_TRUE(decoder.open(dir / "half.ts"));
    guarded_buffer buffer(static_cast<std::size_t>(decoder.width()) * decoder.height() * 3);
    int delivered = 0;
    while (delivered < 100 && decoder.next_frame(buffer.data())) ++delivered;
    EXPECT_GT(delivered, 5);
    EXPECT_LT(delivered, 30);
    EXPECT_FALSE(decoder.next_frame(buffer.data()));
}

// Two transport streams of different sizes and pixel formats, joined end to
// end: the codec context changes before the pictures do.
TEST_F(VideoDecoder, ScalesPicturesOfAnotherSizeIntoTheSizeAtOpen) {
    ASSERT_NO_FATAL_FAILURE(encode_clip(dir / "small.ts", picture_kind::gradient, 64, 48, 50,
                                        {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"}));
    ASSERT_NO_FATAL_FAILURE(encode_clip(dir / "large.ts", picture_kind::patches, 192, 128, 6,
                                        {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p"}));
    join_files(dir.path(), {"small.ts", "large.ts"}, dir / "joined.ts");

    video_decoder decoder;
    ASSERT_TRUE(decoder.open(dir / "joined.ts"));
    ASSERT_EQ(decoder.width(), 64);
    ASSERT_EQ(decoder.height(), 48);
    guarded_buffer buffer(64 * 48 * 3);
    std::vector<picture> pictures;
    while (pictures.size() < 100 && decoder.next_frame(buffer.data())) {
        pictures.push_back(buffer.copy());
    }
    ASSERT_EQ(pictures.size(), 56u);
    EXPECT_LE(mean_abs_difference(pictures[0], make_picture(picture_kind::gradient, 64, 48, 0)),
              2.0);
    // The large patches, scaled down: each patch centre keeps its colour.
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 3; ++column) {
            const int x = column * 64 / 3 + 64 / 6;
            const int y = row * 48 / 2 + 48 / 4;
            const std::uint8_t* p = &pictures.back()[(static_cast<std::size_t>(y) * 64 + x) * 3];
            const rgb expected = patch_colour(column, row);
            EXPECT_NEAR(p[0], expected.r, 3);
            EXPECT_NEAR(p[1], expected.g, 3);
            EXPECT_NEAR(p[2], expected.b, 3);
        }
    }
}

// Regression (found by fuzzing): a picture the scaler cannot convert into
// the size at open made next_frame say false, and a later picture then came
// after it. The middle part's 240x1042 pictures cannot be scaled to 2064x32.
TEST_F(VideoDecoder, APictureThatCannotBeConvertedEndsThePictures) {
    fs::path joined;
    ASSERT_NO_FATAL_FAILURE(joined = unconvertible_middle_clip(dir.path()));

    video_decoder decoder;
    ASSERT_TRUE(decoder.open(joined));
    ASSERT_EQ(decoder.width(), 2064);
    guarded_buffer buffer(2064 * 32 * 3);
    int delivered = 0;
    while (delivered < 100 && decoder.next_frame(buffer.data())) ++delivered;
    EXPECT_EQ(delivered, 50) << "the first part's pictures, then the end";
    const std::vector<std::uint8_t> last = buffer.copy();
    for (int call = 0; call < 20; ++call) EXPECT_FALSE(decoder.next_frame(buffer.data())) << call;
    EXPECT_EQ(buffer.copy(), last) << "nothing written after the end";
    EXPECT_TRUE(decoder.codec_context != nullptr) << "the record stays open";
}

// Regression (found by fuzzing): MPEG-4 part 2 copies its 8-bit matrix code
// into the picture unchecked, and reading 161 as the colour-space enum was
// undefined. The clip's visual object header is rewritten to declare it;
// the pictures convert as the ffmpeg command converts them.
TEST_F(VideoDecoder, AMatrixCodeWithoutANameCountsAsNoneGiven) {
    fs::path clip;
    ASSERT_NO_FATAL_FAILURE(clip = matrix_161_clip(dir.path()));
    ASSERT_FALSE(clip.empty());

    video_decoder decoder;
    ASSERT_TRUE(decoder.open(clip));
    const std::vector<picture> pictures = decode_all(decoder, 10);
    ASSERT_EQ(pictures.size(), 3u);
    const std::vector<std::string> expected = ffmpeg_rgb_md5s(dir / "matrix161.m4v");
    ASSERT_EQ(expected.size(), 3u);
    for (std::size_t i = 0; i < pictures.size(); ++i)
        EXPECT_EQ(md5_hex(pictures[i]), expected[i]) << i;
}

TEST_F(VideoDecoder, OpensAndClosesAgainAndAgain) {
    const fs::path small = lossless_clip();
    ASSERT_NO_FATAL_FAILURE(encode_clip(dir / "other.mkv", picture_kind::patches, 48, 32, 2,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    video_decoder decoder;
    ASSERT_TRUE(decoder.open(small));
    decode_all(decoder, 1);
    decoder.close();
    const int descriptors = open_descriptor_count();
    for (int round = 0; round < 100; ++round) {
        const bool odd = round % 2 == 1;
        decoder.close();
        ASSERT_TRUE(decoder.open(odd ? dir / "other.mkv" : small)) << "round " << round;
        const std::vector<picture> pictures = decode_all(decoder, odd ? 1000 : 1);
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(pictures[0], odd ? make_picture(picture_kind::patches, 48, 32, 0)
                                   : make_picture(picture_kind::gradient, 32, 24, 0));
        if (round % 10 == 0) {
            EXPECT_EQ(open_descriptor_count(), descriptors + 1) << "round " << round;
        }
    }
    decoder.close();
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_FALSE(decoder.format_context);
    EXPECT_FALSE(decoder.conversion_context);
}

// Makes a bad file in the folder given and returns its name.
using file_maker = std::function<fs::path(const fs::path& dir)>;

struct bad_file_case {
    const char* name;
    file_maker make;
    // Pictures the programs get from it; 0: it cannot be opened ("Could not
    // open"), whether or not the decoder opens it.
    int pictures;
    bool like_ffmpeg = false;  // the ffmpeg command's pictures, bit for bit
};

// An AV1 clip in IVF, which has no codec header outside the pictures, with
// the first OBU's forbidden bit set: libavformat's probe fails on it (the
// extradata it looks for cannot be parsed out), and with `frame_size` 0 the
// header gives no size either.
fs::path av1_with_a_bad_start(const fs::path& dir, const std::string& name, bool frame_size) {
    const fs::path clip = dir / "av1.ivf";
    encode_clip(clip, picture_kind::gradient, 64, 48, 10,
                {"-c:v", "libaom-av1", "-cpu-used", "8", "-g", "5", "-f", "ivf"});
    std::string bytes = read_bytes(clip);
    // 32 bytes of file header (the size at 12), 12 of frame header, then the first OBU.
    if (bytes.size() <= 44 || bytes.compare(8, 4, "AV01") != 0) {
        ADD_FAILURE() << "not an AV1 IVF file";
        return {};
    }
    bytes[44] = static_cast<char>(bytes[44] | 0x80);
    if (!frame_size) bytes.replace(12, 4, 4, '\0');
    write_bytes(dir / name, bytes);
    return dir / name;
}

// What is known to be hard to open: the fuzzers' seed corpus, every fault
// fuzzing found, and the damaged files of the faults found by hand. Each
// goes through the decoder, whose pictures stay within their buffer and end
// for good, and through the picture pipeline, which both programs play
// through: a file opens there only with a first picture.
TEST_F(VideoDecoder, EveryKnownBadFileHasItsExpectedOutcome) {
    const fs::path corpus = dir / "corpus";
    const command_result made = run_command({BRISEL_MAKE_CORPUS, corpus.string()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const auto seed = [&](const char* name) {
        return [&corpus, name](const fs::path&) { return corpus / "decoder" / name; };
    };
    const std::vector<bad_file_case> cases = {
        {"seed: H.264 in MP4", seed("h264.mp4"), 4},
        {"seed: H.264 4:4:4 in Matroska", seed("h264-444.mkv"), 4},
        {"seed: MPEG-2 in a transport stream", seed("mpeg2.ts"), 4},
        {"seed: MJPEG in AVI", seed("mjpeg.avi"), 4},
        {"seed: FFV1 in NUT", seed("ffv1.nut"), 4},
        {"seed: VP8 in WebM", seed("vp8.webm"), 4},
        {"seed: FLV1", seed("flv1.flv"), 4},
        {"seed: GIF", seed("anim.gif"), 4},
        {"seed: Y4M", seed("rawvideo.y4m"), 4},
        {"seed: PNG", seed("picture.png"), 1},
        {"seed: ProRes in QuickTime", seed("prores.mov"), 4},
        {"seed: MPEG-4 part 2 elementary stream", seed("mpeg4.m4v"), 4},
        {"finding: pictures the scaler cannot convert, in the middle", unconvertible_middle_clip,
         50},
        {"finding: a matrix code without a name", matrix_161_clip, 3, true},
        // Regression: these opened and gave no picture, and brisel-frames
        // exited 0 having printed nothing.
        {"MP4 whose sample size table is renamed (pixel format unknown)",
         make_mp4_without_sample_sizes, 0},
        {"16000x16000 Y4M cut short in its first picture", make_cut_short_y4m, 0},
        {"a 1x100000 PNG",
         [](const fs::path& dir) {
             encode_clip(dir / "tall.png", picture_kind::gradient, 1, 100000, 1,
                         {"-frames:v", "1", "-c:v", "png", "-f", "image2"});
             return dir / "tall.png";
         },
         1, true},
        // Regression: refused, since libavformat's probe of the streams
        // failed, while the ffmpeg command plays every picture.
        {"AV1 whose first OBU is damaged",
         [](const fs::path& dir) { return av1_with_a_bad_start(dir, "bad-start.ivf", true); }, 10,
         true},
        {"the same with no size in the header",
         [](const fs::path& dir) { return av1_with_a_bad_start(dir, "no-size.ivf", false); }, 0},
    };
    for (const bad_file_case& row : cases) {
        SCOPED_TRACE(row.name);
        fs::path file;
        ASSERT_NO_FATAL_FAILURE(file = row.make(dir.path()));
        ASSERT_TRUE(fs::exists(file)) << file;

        video_decoder decoder;
        int decoded = 0;
        std::vector<std::string> md5s;
        if (decoder.open(file)) {
            EXPECT_GT(decoder.width(), 0);
            EXPECT_GT(decoder.height(), 0);
            guarded_buffer buffer(static_cast<std::size_t>(decoder.width()) * decoder.height() * 3);
            while (decoded < 1000 && decoder.next_frame(buffer.data())) {
                ++decoded;
                if (row.like_ffmpeg) md5s.push_back(md5_hex(buffer.copy()));
            }
            EXPECT_TRUE(buffer.slack_intact());
            EXPECT_FALSE(decoder.next_frame(buffer.data())) << "a picture after the end";
            decoder.close();
        }
        EXPECT_FALSE(decoder.format_context) << "the file stays open";
        EXPECT_EQ(decoded, row.pictures) << "from the decoder";
        if (row.like_ffmpeg) {
            EXPECT_EQ(md5s, ffmpeg_rgb_md5s(file));
        }

        picture_pipeline pipeline;
        pipeline.open(file);
        EXPECT_EQ(pipeline.wait_until_opened(), row.pictures > 0
                                                    ? picture_pipeline::file_state::open
                                                    : picture_pipeline::file_state::failed);
        int delivered = 0;
        while (delivered < 1000 && pipeline.wait_next()) ++delivered;
        EXPECT_EQ(delivered, row.pictures) << "through the pipeline";
        EXPECT_FALSE(pipeline.short_of_memory());
    }
}

// The MD5s of a plain forward decode from open, with the record closed after.
std::vector<std::string> forward_md5s(const fs::path& clip) {
    video_decoder decoder;
    EXPECT_TRUE(decoder.open(clip));
    std::vector<std::string> md5s;
    for (const picture& each : decode_all(decoder)) md5s.push_back(md5_hex(each));
    return md5s;
}

// Seeks to `index` and reads the picture there; its MD5, or "" when either fails.
std::string md5_after_seek(video_decoder& decoder, std::int64_t index) {
    picture buffer(static_cast<std::size_t>(decoder.width()) * decoder.height() * 3);
    if (!decoder.seek(index) || decoder.next_index() != index ||
        !decoder.next_frame(buffer.data())) {
        return "";
    }
    return md5_hex(buffer);
}

struct seek_case {
    const char* name;
    const char* extension;
    int width;
    int height;
    int frames;
    std::vector<std::string> encoder;
    bool by_timestamp;  // the timestamps hold: the file is counted, seeks go by them
};

// Every row: a seek to the first, the second, a middle and the last picture,
// then one back from each, lands on the forward decode's picture, and the
// pictures go on from there in order. Short GOPs give each clip several key
// pictures; open GOPs' leading B-frames need the key picture before their own.
TEST_F(VideoDecoder, SeeksToTheForwardDecodesPictureInEachFormat) {
    using arguments = std::vector<std::string>;
    const arguments h264 = {"-c:v", "libx264", "-bf", "3", "-g", "10", "-crf", "20"};
    const arguments open_gop = {"-c:v", "libx264", "-bf",          "3",
                                "-g",   "10",      "-x264-params", "open-gop=1:b-pyramid=normal",
                                "-crf", "20",      "-pix_fmt",     "yuv420p"};
    const arguments mpeg2 = {"-c:v", "mpeg2video", "-bf", "2", "-g", "9", "-q:v", "3"};
    const std::vector<seek_case> cases = {
        {"h264 open GOPs in MP4", "mp4", 64, 48, 47, open_gop, true},
        {"h264 open GOPs in Matroska", "mkv", 64, 48, 47, open_gop, true},
        {"h264 open GOPs in MPEG-TS", "ts", 64, 48, 47, open_gop, true},
        {"h264 with B-frames in MP4", "mp4", 64, 48, 33, h264, true},
        {"h264 4:4:4 at an odd size in Matroska",
         "mkv",
         33,
         17,
         25,
         {"-c:v", "libx264", "-bf", "2", "-g", "8", "-qp", "0", "-pix_fmt", "yuv444p"},
         true},
        {"MPEG-2 with B-frames in MPEG-TS", "ts", 64, 48, 30, mpeg2, true},
        {"MPEG-2 4:2:2 in Matroska",
         "mkv",
         64,
         48,
         30,
         {"-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-g", "7", "-q:v", "3"},
         true},
        {"VP9 in WebM",
         "webm",
         64,
         48,
         30,
         {"-c:v", "libvpx-vp9", "-g", "8", "-crf", "20", "-b:v", "0", "-deadline", "realtime"},
         true},
        {"FFV1 in Matroska",
         "mkv",
         33,
         17,
         12,
         {"-c:v", "ffv1", "-g", "4", "-pix_fmt", "bgr0"},
         true},
        {"MJPEG in AVI", "avi", 64, 48, 12, {"-c:v", "mjpeg", "-q:v", "2"}, true},
        // No timestamps of the file's own, or none on some pictures:
        // decoded from the start.
        {"a PNG picture", "png", 32, 24, 1, {"-c:v", "png", "-update", "1"}, false},
        {"MPEG-2 with B-frames in MPEG-PS", "mpg", 64, 48, 30, mpeg2, false},
        {"raw h264 with B-frames", "h264", 64, 48, 30, h264, false},
        {"MPEG-4 part 2 with B-frames in AVI",
         "avi",
         64,
         48,
         30,
         {"-c:v", "mpeg4", "-bf", "2", "-g", "8", "-q:v", "2"},
         false},
        {"raw MPEG-4 part 2", "m4v", 64, 48, 20, {"-c:v", "mpeg4", "-g", "6", "-f", "m4v"}, false},
    };
    for (const seek_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path clip = dir / (std::string("seek.") + row.extension);
        ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, row.width, row.height,
                                            row.frames, row.encoder));
        const std::vector<std::string> forward = forward_md5s(clip);
        ASSERT_EQ(forward.size(), static_cast<std::size_t>(row.frames));

        for (const char* setting : {"1", "4"}) {
            const scoped_environment count("BRISEL_THREADS", setting);
            SCOPED_TRACE(std::string(setting) + " threads");
            video_decoder decoder;
            ASSERT_TRUE(decoder.open(clip));
            EXPECT_EQ(decoder.picture_count(), row.by_timestamp ? row.frames : -1);
            const int last = row.frames - 1;
            for (const int index : {0, std::min(1, last), last / 2, last}) {
                for (const int target : {index, std::max(index - 1, 0)}) {
                    SCOPED_TRACE("picture " + std::to_string(target));
                    EXPECT_EQ(md5_after_seek(decoder, target), forward[target]);
                    // On from there in order, up to two more.
                    picture buffer(static_cast<std::size_t>(row.width) * row.height * 3);
                    for (int next = target + 1; next <= std::min(target + 2, last); ++next) {
                        ASSERT_TRUE(decoder.next_frame(buffer.data()));
                        EXPECT_EQ(md5_hex(buffer), forward[next]) << "then picture " << next;
                    }
                }
            }
            EXPECT_EQ(decoder.timing.usable, row.by_timestamp)
                << "every picture passed over agreed with the timestamps";
        }
    }
}

// Every picture in a shuffled order, each compared with the forward decode
// and read on from there to the end. The open GOPs' I-pictures are not IDR
// pictures: after a seek to one, libavcodec's H.264 decoder drops the
// pictures it drains at the end of the file if it decoded them before the
// I-picture came out. A fixed pattern of three B-frames gives every GOP
// leading B-frames; 45 pictures put the last I-picture three from the end.
TEST_F(VideoDecoder, SeeksToEveryPictureInAnyOrder) {
    const std::vector<std::string> open_gop = {
        "-c:v", "libx264", "-bf",      "3",      "-g", "8", "-x264-params", "open-gop=1:b-adapt=0",
        "-crf", "20",      "-pix_fmt", "yuv420p"};
    constexpr int frames = 45;
    for (const char* extension : {"mp4", "mkv", "ts"}) {
        SCOPED_TRACE(extension);
        const fs::path clip = dir / (std::string("shuffled.") + extension);
        ASSERT_NO_FATAL_FAILURE(
            encode_clip(clip, picture_kind::gradient, 48, 32, frames, open_gop));
        const std::vector<std::string> forward = forward_md5s(clip);
        ASSERT_EQ(forward.size(), static_cast<std::size_t>(frames));
        std::vector<int> order(frames);
        for (int i = 0; i < frames; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        video_decoder decoder;
        ASSERT_TRUE(decoder.open(clip));
        picture buffer(48 * 32 * 3);
        for (const int index : order) {
            SCOPED_TRACE("seek to picture " + std::to_string(index));
            ASSERT_EQ(md5_after_seek(decoder, index), forward[index]);
            for (int next = index + 1; next < frames; ++next) {
                ASSERT_TRUE(decoder.next_frame(buffer.data())) << "picture " << next;
                ASSERT_EQ(md5_hex(buffer), forward[next]) << "picture " << next;
            }
            EXPECT_FALSE(decoder.next_frame(buffer.data()));
        }
        EXPECT_TRUE(decoder.timing.usable);
    }
}

// The same timestamps twice (two transport streams joined, each starting
// at the same time) say nothing of the order: such a file is counted as
// unknown and its seeks decode from the start.
TEST_F(VideoDecoder, SeeksInAFileWithRepeatedTimestampsFromTheStart) {
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-bf", "2", "-g", "6", "-crf", "20"};
    ASSERT_NO_FATAL_FAILURE(encode_clip(dir / "a.ts", picture_kind::gradient, 48, 32, 14, h264));
    ASSERT_NO_FATAL_FAILURE(encode_clip(dir / "b.ts", picture_kind::patches, 48, 32, 9, h264));
    join_files(dir.path(), {"a.ts", "b.ts"}, dir / "joined.ts");
    const std::vector<std::string> forward = forward_md5s(dir / "joined.ts");
    ASSERT_EQ(forward.size(), 23u);
    video_decoder decoder;
    ASSERT_TRUE(decoder.open(dir / "joined.ts"));
    EXPECT_EQ(decoder.picture_count(), -1);
    for (const int index : {20, 3, 14, 13, 22, 0}) {
        EXPECT_EQ(md5_after_seek(decoder, index), forward[index]) << "picture " << index;
    }
}

// Past the end a seek says false and the record is at its end; an earlier
// picture can still be sought. A negative index, or a closed record, is
// refused without a change.
TEST_F(VideoDecoder, ASeekPastTheEndLeavesTheRecordAtItsEnd) {
    struct end_case {
        const char* name;
        const char* file;
        std::vector<std::string> encoder;
    };
    const std::vector<end_case> cases = {
        {"timestamps", "end.mkv", {"-c:v", "ffv1", "-g", "2", "-pix_fmt", "bgr0"}},
        {"no timestamps", "end.h264", {"-c:v", "libx264", "-bf", "2", "-g", "3"}},
    };
    for (const end_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path clip = dir / row.file;
        ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, 32, 24, 6, row.encoder));
        const std::vector<std::string> forward = forward_md5s(clip);
        ASSERT_EQ(forward.size(), 6u);
        video_decoder decoder;
        ASSERT_TRUE(decoder.open(clip));
        picture buffer(32 * 24 * 3, 7);
        ASSERT_TRUE(decoder.next_frame(buffer.data()));
        for (const std::int64_t beyond : {6, 1000}) {
            EXPECT_FALSE(decoder.seek(beyond)) << beyond;
            const picture before = buffer;
            EXPECT_FALSE(decoder.next_frame(buffer.data()));
            EXPECT_EQ(buffer, before) << "nothing written";
            EXPECT_TRUE(decoder.codec_context) << "still open";
        }
        EXPECT_EQ(md5_after_seek(decoder, 5), forward[5]);
        EXPECT_FALSE(decoder.next_frame(buffer.data())) << "the last picture was the last";
        EXPECT_EQ(md5_after_seek(decoder, 2), forward[2]);

        EXPECT_FALSE(decoder.seek(-1));
        ASSERT_TRUE(decoder.next_frame(buffer.data())) << "a refused seek changes nothing";
        EXPECT_EQ(md5_hex(buffer), forward[3]);
        decoder.close();
        EXPECT_FALSE(decoder.seek(0));
        EXPECT_EQ(decoder.picture_count(), -1);
    }
}

// Counting the pictures reads the file a second time; the record's own
// reading goes on where it was.
TEST_F(VideoDecoder, CountingThePicturesLeavesThePlaceAlone) {
    const fs::path clip = dir / "count.mp4";
    ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, 48, 32, 30,
                                        {"-c:v", "libx264", "-bf", "3", "-g", "7", "-crf", "20"}));
    const std::vector<std::string> forward = forward_md5s(clip);
    video_decoder decoder;
    ASSERT_TRUE(decoder.open(clip));
    picture buffer(48 * 32 * 3);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(decoder.next_frame(buffer.data()));
    EXPECT_EQ(decoder.picture_count(), 30);
    EXPECT_EQ(decoder.next_index(), 4);
    std::vector<std::string> rest;
    while (decoder.next_frame(buffer.data())) rest.push_back(md5_hex(buffer));
    EXPECT_EQ(rest, std::vector<std::string>(forward.begin() + 4, forward.end()));
}

// A FIFO is read once: pictures still ahead are reached by decoding on,
// earlier ones cannot be had again.
TEST_F(VideoDecoder, InAPipeSeeksOnlyForward) {
    const fs::path clip = lossless_clip(12);
    const std::vector<std::string> forward = forward_md5s(clip);
    const fs::path fifo = dir / "pipe.mkv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ifstream in(clip.string(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_LT(bytes.size(), 65536u) << "fits the pipe's buffer, so the writer never waits";
    std::thread writer([&] { write_bytes(fifo, bytes); });
    video_decoder decoder;
    const bool opened = decoder.open(fifo);
    writer.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(decoder.picture_count(), -1);
    EXPECT_EQ(md5_after_seek(decoder, 3), forward[3]);
    EXPECT_EQ(md5_after_seek(decoder, 9), forward[9]);
    EXPECT_FALSE(decoder.seek(2));
    picture buffer(32 * 24 * 3);
    EXPECT_FALSE(decoder.next_frame(buffer.data()));
}

}  // namespace
