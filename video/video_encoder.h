// SPDX-License-Identifier: MIT
// video_encoder: RGB24 pictures written as a video file, with libavcodec's
// encoders and libavformat's muxers.
//
// The container is the one libavformat names for the file's extension
// (.mkv Matroska, .avi AVI, .mov QuickTime, .nut NUT...); the encoder is
// FFV1, which is lossless, unless another of FFmpeg's video encoders is
// named. Whether the container can hold the codec is the muxer's to say,
// when the file is started. Each picture is converted from RGB24 to the
// pixel format of the encoder's that loses least (planar RGB for FFV1, so
// its pictures decode to the same bytes).
//
// Time: encoders count it in pictures (several take their frame rate, and
// so their bit budget a picture, from their time base), so the encoder's
// time base is one picture at the frame rate given, or at the nearest rate
// the encoder takes when it takes only some (MPEG-1 and MPEG-2 video);
// the stream declares that rate. Each timestamp is rescaled from the time
// base given to the nearest picture. Without a frame rate the time base
// given is the encoder's (1/25 without either).
//
// Every picture given must reach the file: an encoder that drops pictures
// (gives fewer than it was given) makes finish() fail.
//
// Nothing appears under the file's name before finish() has succeeded: the
// file is written under a fresh name beside it (the name with seven
// characters more, ".XXXXXX") and renamed to its own at the end, replacing
// a regular file of that name then. It has the permissions of the file it
// replaces, or those the umask leaves of 0666. A name that is a symbolic
// link is followed: the file it leads to is replaced, the link kept. Any
// other file of that name (a folder, a FIFO, a device) is never replaced,
// nor is the video being read. An encoder destroyed before finish() has
// succeeded removes what it wrote.
//
// Errors: every call returns false when it fails, and error() then says
// what failed, as "FILE: reason", with FFmpeg's own reason where it gives
// one (in its log, which is printed as before). After a failure only
// destruction is useful. Nothing is thrown; nothing is printed but
// FFmpeg's log, which is routed through a callback of the encoder's from
// the first open() on (it prints as FFmpeg's default callback does).
//
// Thread-safety: none. One thread uses an encoder (brisel-frames' main
// thread); distinct encoders are independent, but for removal on signals
// (see settings). libavcodec may run threads of its own inside write() and
// finish().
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
        // A file that `file` must not be, by any name or link (the video
        // being read); empty: none.
        boost::filesystem::path input;
        // While the file is being written, SIGHUP, SIGINT, SIGPIPE and
        // SIGTERM remove it before they act as they did (a signal ignored
        // stays ignored). The handlers are the process's: one encoder at a
        // time may ask for this, and open() fails for a second.
        bool remove_on_signal = false;
    };

    video_encoder();
    ~video_encoder();  // removes the file being written unless finish() succeeded
    video_encoder(const video_encoder&) = delete;
    video_encoder& operator=(const video_encoder&) = delete;

    // Finds the container and the encoder, opens both and starts the file
    // under its temporary name. False, with nothing left on disk, when the
    // file's name is the input's or that of something other than a regular
    // file, the extension names no container, the codec no video encoder,
    // the encoder cannot take the size, the muxer refuses the codec, or the
    // file cannot be made beside the name (no such folder, no permission).
    bool open(const settings& wanted);

    // Encodes `rgb` (width x height x 3 bytes, rows without gaps) with
    // presentation timestamp `timestamp`. A timestamp of
    // video_decoder::no_timestamp, or one that is not after the last
    // picture's once rescaled, is taken as the last one plus a picture.
    // False when encoding or writing fails (a full disk, say).
    bool write(const std::uint8_t* rgb, std::int64_t timestamp);

    // Drains the encoder, ends the container and gives the file its name.
    // False when any of that fails, when the encoder gave fewer pictures
    // than write() gave it, or when the name has come to be one the file
    // may not replace; the temporary file is removed then.
    bool finish();

    const std::string& error() const { return error_; }

private:
    struct state;
    bool fail(const std::string& reason);
    bool send(bool draining);

    std::unique_ptr<state> state_;
    std::string error_;
};
