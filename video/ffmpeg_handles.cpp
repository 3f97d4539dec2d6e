// SPDX-License-Identifier: MIT
#include "ffmpeg_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace ffmpeg {

// Gives each owning handle its FFmpeg release call. std::unique_ptr runs a deleter only on a
// non-null pointer, so none of them checks for null. Where FFmpeg takes the pointer's address, it
// clears just the parameter's copy.
void format_context_deleter::operator()(AVFormatContext* context) const {
    avformat_close_input(&context);
}

void output_context_deleter::operator()(AVFormatContext* context) const {
    // The file goes first: it is reached through the context, and avformat_free_context does not
    // close it.
    if (context->oformat && !(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
    avformat_free_context(context);
}

void codec_context_deleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void frame_deleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

void packet_deleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

void sws_context_deleter::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

void buffer_ref_deleter::operator()(AVBufferRef* buffer) const {
    av_buffer_unref(&buffer);
}

}  // namespace ffmpeg
