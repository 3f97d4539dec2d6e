// SPDX-License-Identifier: MIT
#include "video_encoder.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg_handles.h"

namespace {

std::string ffmpeg_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

// Everything of one file being written. The release order is the members'
// reverse: the conversion and the encoder before the muxer whose stream
// they feed; the temporary file is removed last, once it is closed.
struct video_encoder::state {
    boost::filesystem::path final_name;
    boost::filesystem::path temporary_name;
    bool keep_file = false;  // finish() has renamed it

    ffmpeg::output_context_ptr muxer;
    AVStream* stream = nullptr;  // owned by the muxer
    ffmpeg::codec_context_ptr encoder;
    ffmpeg::frame_ptr frame;  // the picture in the encoder's pixel format
    ffmpeg::packet_ptr packet;
    ffmpeg::sws_context_ptr conversion;
    std::int64_t last_timestamp = video_decoder::no_timestamp;
    std::int64_t picture_duration = 1;  // in the encoder's time base
    bool header_written = false;

    ~state() {
        conversion.reset();
        encoder.reset();
        muxer.reset();
        if (!keep_file && !temporary_name.empty()) {
            boost::system::error_code ignored;
            boost::filesystem::remove(temporary_name, ignored);
        }
    }
};

video_encoder::video_encoder() = default;
video_encoder::~video_encoder() = default;

bool video_encoder::fail(const std::string& reason) {
    error_ = (state_ ? state_->final_name.string() : std::string()) + ": " + reason;
    state_.reset();  // removes the temporary file
    return false;
}

bool video_encoder::open(const settings& wanted) {
    state_ = std::make_unique<state>();
    state& s = *state_;
    s.final_name = wanted.file;

    const AVOutputFormat* container =
        av_guess_format(nullptr, wanted.file.filename().c_str(), nullptr);
    if (!container) return fail("no container format for its extension");
    const std::string codec_name = wanted.codec.empty() ? "ffv1" : wanted.codec;
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
        return fail("no video encoder named '" + codec_name + "'");
    }
    if (avformat_query_codec(container, codec->id, FF_COMPLIANCE_NORMAL) == 0) {
        return fail(std::string("the ") + container->name + " container cannot hold " +
                    codec->name);
    }

    // The name is taken beside the file, so the rename at the end stays
    // within one file system.
    std::string pattern = wanted.file.string() + ".XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) return fail(std::strerror(errno));
    ::close(descriptor);
    s.temporary_name = pattern;

    AVFormatContext* raw_muxer = nullptr;
    if (avformat_alloc_output_context2(&raw_muxer, container, nullptr, nullptr) < 0 || !raw_muxer) {
        return fail("not enough memory for the " + std::string(container->name) + " muxer");
    }
    s.muxer.reset(raw_muxer);
    s.encoder.reset(avcodec_alloc_context3(codec));
    s.frame.reset(av_frame_alloc());
    s.packet.reset(av_packet_alloc());
    if (!s.encoder || !s.frame || !s.packet) return fail("not enough memory for the encoder");

    // The pixel format of the encoder's that keeps most of RGB24.
    AVPixelFormat format = AV_PIX_FMT_RGB24;
    if (codec->pix_fmts) {
        format = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, AV_PIX_FMT_RGB24, 0, nullptr);
    }
    AVRational time_base{wanted.time_base.num, wanted.time_base.den};
    const AVRational rate =
        wanted.frame_rate > 0 ? av_d2q(wanted.frame_rate, 1001000) : AVRational{0, 1};
    if (time_base.num <= 0 || time_base.den <= 0) {
        time_base = rate.num > 0 ? av_inv_q(rate) : AVRational{1, 25};
    }
    AVCodecContext& encoder = *s.encoder;
    encoder.width = wanted.width;
    encoder.height = wanted.height;
    encoder.pix_fmt = format;
    encoder.time_base = time_base;
    encoder.sample_aspect_ratio = AVRational{1, 1};
    if (rate.num > 0) encoder.framerate = rate;
    // A converted picture says what it is: full-range RGB, or the BT.601
    // limited range swscale gives YUV formats.
    const bool rgb_format = av_pix_fmt_desc_get(format)->flags & AV_PIX_FMT_FLAG_RGB;
    encoder.color_range = rgb_format ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    encoder.colorspace = rgb_format ? AVCOL_SPC_RGB : AVCOL_SPC_SMPTE170M;
    if (container->flags & AVFMT_GLOBALHEADER) encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int opened = avcodec_open2(&encoder, codec, nullptr);
    if (opened < 0) {
        return fail("the " + codec_name + " encoder cannot be opened for " +
                    std::to_string(wanted.width) + "x" + std::to_string(wanted.height) + " " +
                    av_get_pix_fmt_name(format) + ": " + ffmpeg_error(opened));
    }
    s.picture_duration = 1;
    if (rate.num > 0) {
        s.picture_duration = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), time_base));
    }

    s.stream = avformat_new_stream(s.muxer.get(), nullptr);
    if (!s.stream) return fail("not enough memory for the stream");
    s.stream->time_base = time_base;
    if (rate.num > 0) s.stream->avg_frame_rate = rate;
    if (avcodec_parameters_from_context(s.stream->codecpar, &encoder) < 0) {
        return fail("not enough memory for the stream");
    }

    s.frame->format = format;
    s.frame->width = wanted.width;
    s.frame->height = wanted.height;
    if (av_frame_get_buffer(s.frame.get(), 0) < 0) return fail("not enough memory for a picture");
    s.conversion.reset(sws_getContext(
        wanted.width, wanted.height, AV_PIX_FMT_RGB24, wanted.width, wanted.height, format,
        SWS_BITEXACT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!s.conversion) {
        return fail(std::string("no conversion from RGB24 to ") + av_get_pix_fmt_name(format));
    }

    // "file:" with the name as it stands: no other protocol, whatever the
    // name looks like.
    if (!(container->flags & AVFMT_NOFILE)) {
        const std::string url = "file:" + s.temporary_name.string();
        const int file = avio_open(&s.muxer->pb, url.c_str(), AVIO_FLAG_WRITE);
        if (file < 0) return fail(ffmpeg_error(file));
    }
    const int header = avformat_write_header(s.muxer.get(), nullptr);
    if (header < 0) return fail("cannot start the file: " + ffmpeg_error(header));
    s.header_written = true;
    return true;
}

// Sends the frame (or, draining, the end) and writes every packet the
// encoder has ready.
bool video_encoder::send(bool draining) {
    state& s = *state_;
    int sent = avcodec_send_frame(s.encoder.get(), draining ? nullptr : s.frame.get());
    if (sent < 0) return fail("cannot encode a picture: " + ffmpeg_error(sent));
    for (;;) {
        const int received = avcodec_receive_packet(s.encoder.get(), s.packet.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
        if (received < 0) return fail("cannot encode a picture: " + ffmpeg_error(received));
        av_packet_rescale_ts(s.packet.get(), s.encoder->time_base, s.stream->time_base);
        s.packet->stream_index = s.stream->index;
        const int written = av_interleaved_write_frame(s.muxer.get(), s.packet.get());
        if (written < 0) return fail("cannot write: " + ffmpeg_error(written));
    }
}

bool video_encoder::write(const std::uint8_t* rgb, std::int64_t timestamp) {
    if (!state_ || !state_->header_written) return false;
    state& s = *state_;
    if (av_frame_make_writable(s.frame.get()) < 0) return fail("not enough memory for a picture");
    const std::uint8_t* source[1] = {rgb};
    const int source_stride[1] = {3 * s.encoder->width};
    sws_scale(s.conversion.get(), source, source_stride, 0, s.encoder->height, s.frame->data,
              s.frame->linesize);
    if (timestamp == video_decoder::no_timestamp ||
        (s.last_timestamp != video_decoder::no_timestamp && timestamp <= s.last_timestamp)) {
        timestamp = s.last_timestamp == video_decoder::no_timestamp
                        ? 0
                        : s.last_timestamp + s.picture_duration;
    }
    s.frame->pts = timestamp;
    s.last_timestamp = timestamp;
    return send(false);
}

bool video_encoder::finish() {
    if (!state_ || !state_->header_written) return false;
    state& s = *state_;
    if (!send(true)) return false;
    const int trailer = av_write_trailer(s.muxer.get());
    if (trailer < 0) return fail("cannot end the file: " + ffmpeg_error(trailer));
    if (s.muxer->pb) {
        const int closed = avio_closep(&s.muxer->pb);
        if (closed < 0) return fail("cannot write: " + ffmpeg_error(closed));
    }
    boost::system::error_code renamed;
    boost::filesystem::rename(s.temporary_name, s.final_name, renamed);
    if (renamed) return fail(renamed.message());
    s.keep_file = true;
    state_.reset();
    return true;
}
