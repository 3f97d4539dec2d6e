// SPDX-License-Identifier: MIT
// Owning handles for the FFmpeg objects Brisel uses.
//
// Each FFmpeg allocation is held by exactly one std::unique_ptr whose deleter
// calls the matching FFmpeg release function, so an early return releases
// everything acquired so far. The deleters are declared here without FFmpeg's
// headers; only ffmpeg_handles.cpp includes them.
#pragma once

#include <memory>

struct AVBufferRef;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace ffmpeg {

struct format_context_deleter {
    void operator()(AVFormatContext* context) const;  // avformat_close_input
};
// A muxer's context: its file (avio_closep, unless the format has none),
// then the context (avformat_free_context).
struct output_context_deleter {
    void operator()(AVFormatContext* context) const;
};
struct codec_context_deleter {
    void operator()(AVCodecContext* context) const;  // avcodec_free_context
};
struct frame_deleter {
    void operator()(AVFrame* frame) const;  // av_frame_free
};
struct packet_deleter {
    void operator()(AVPacket* packet) const;  // av_packet_free
};
struct sws_context_deleter {
    void operator()(SwsContext* context) const;  // sws_freeContext
};
struct buffer_ref_deleter {
    void operator()(AVBufferRef* buffer) const;  // av_buffer_unref
};

using format_context_ptr = std::unique_ptr<AVFormatContext, format_context_deleter>;
using output_context_ptr = std::unique_ptr<AVFormatContext, output_context_deleter>;
using codec_context_ptr = std::unique_ptr<AVCodecContext, codec_context_deleter>;
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;
using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;
using sws_context_ptr = std::unique_ptr<SwsContext, sws_context_deleter>;
using buffer_ref_ptr = std::unique_ptr<AVBufferRef, buffer_ref_deleter>;

}  // namespace ffmpeg
