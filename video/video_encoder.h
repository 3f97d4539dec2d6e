// SPDX-License-Identifier: MIT
// video_encoder: RGB24 pictures written as a video file, with libavcodec's
// encoders and libavformat's muxers.
//
// The container is the one libavformat names for the file's extension
// (.mkv Matroska, .avi AVI, .mov QuickTime, .nut NUT...); the encoder is
// FFV1, which is lossless, unless another of FFmpeg's video encoders is
// named. Each picture is converted from RGB24 to the pixel format of the
// encoder's that loses least (planar RGB for FFV1, so its pictures decode to
// the same bytes) and keeps the timestamp it is given, in the time base
// given at open; the stream declares the frame rate given.
//
// Nothing appears under the file's name before finish() has succeeded: the
// file is written under a fresh name beside it (the name with six
// characters more) and renamed to its own at the end, replacing any file of
// that name then. An encoder destroyed before finish() has succeeded
// removes what it wrote.
//
// Errors: every call returns false when it fails, and error() then says
// what failed, as "FILE: reason"; after a failure only destruction is
// useful. Nothing is thrown, nothing is printed.
//
// Thread-safety: none. One thread uses an encoder (brisel-frames' main
// thread); distinct encoders are independent. libavcodec may run threads
// of its own inside write() and finish().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "video_decoder.h"

class video_encoder {
public:
    struct settings {
        boost::filesystem::path file;  // a local file name, taken literally
        std::string codec;             // an FFmpeg encoder's name; empty: FFV1
        int width = 0;
        int height = 0;
        // The unit of the timestamps given to write(); 0/1 (none): 1 /
        // frame_rate, or 1/25 without a frame rate either.
        video_decoder::rational time_base;
        double frame_rate = 0.0;  // pictures a second; 0: none declared
    };

    video_encoder();
    ~video_encoder();  // removes the file being written unless finish() succeeded
    video_encoder(const video_encoder&) = delete;
    video_encoder& operator=(const video_encoder&) = delete;

    // Finds the container and the encoder, opens both and starts the file
    // under its temporary name. False, with nothing left on disk, when the
    // extension names no container, the codec no video encoder, the
    // encoder cannot take the size or the container the codec, or the file
    // cannot be made beside the name (no such folder, no permission).
    bool open(const settings& wanted);

    // Encodes `rgb` (width x height x 3 bytes, rows without gaps) with
    // presentation timestamp `timestamp`. A timestamp of
    // video_decoder::no_timestamp, or one not after the last picture's, is
    // taken as the last one plus a picture's duration at the frame rate.
    // False when encoding or writing fails (a full disk, say).
    bool write(const std::uint8_t* rgb, std::int64_t timestamp);

    // Drains the encoder, ends the container and gives the file its name.
    // False when any of that fails; the temporary file is removed then.
    bool finish();

    const std::string& error() const { return error_; }

private:
    struct state;
    bool fail(const std::string& reason);
    bool send(bool draining);

    std::unique_ptr<state> state_;
    std::string error_;
};
