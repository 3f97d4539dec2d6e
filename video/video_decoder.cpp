// SPDX-License-Identifier: MIT
#include "video_decoder.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "decoding_threads.h"

namespace {

constexpr int conversion_flags = SWS_LANCZOS | SWS_ACCURATE_RND;

// The deprecated full-range yuvj formats stand for their yuv twins with full
// range; swscale wants the twin and the range set separately.
AVPixelFormat without_jpeg_range(AVPixelFormat format, bool& full_range) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: full_range = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: full_range = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: full_range = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: full_range = true; return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: full_range = true; return AV_PIX_FMT_YUV411P;
        default: return format;
    }
}

// The value an enum field holds, read as the integer it is: decoders copy
// such fields straight from the bitstream (MPEG-4 part 2 takes any 8-bit
// matrix code), and loading a value outside the enum's range as the enum
// itself is undefined.
template <typename Enum>
int stored_value(const Enum& field) {
    static_assert(sizeof(Enum) == sizeof(int));
    int value = 0;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

// The caller's picture is theirs: the reference that lends it to swscale
// frees nothing.
void leave_callers_bytes(void*, std::uint8_t*) {}

// A timestamp of `stream` in seconds from the stream's start (from 0 where
// it declares no start); not a number for none.
double presentation_seconds(const AVStream& stream, std::int64_t timestamp) {
    if (timestamp == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    const std::int64_t start = stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
    return static_cast<double>(timestamp - start) * av_q2d(stream.time_base);
}

}  // namespace

// The conversion's helpers, members so that they reach the record's own
// types and state.
struct video_decoder::conversion_steps {
    // The conversion source a decoded picture asks for.
    static conversion_source source_of(const AVFrame& picture) {
        conversion_source source;
        source.width = picture.width;
        source.height = picture.height;
        source.full_range = stored_value(picture.color_range) == AVCOL_RANGE_JPEG;
        source.pixel_format =
            without_jpeg_range(static_cast<AVPixelFormat>(picture.format), source.full_range);
        // A matrix code the library has no name for counts as none given.
        const int colorspace = stored_value(picture.colorspace);
        source.colorspace =
            colorspace >= 0 && colorspace < AVCOL_SPC_NB ? colorspace : AVCOL_SPC_UNSPECIFIED;
        return source;
    }

    // Applies the picture's declared matrix and range to the conversion, as the
    // ffmpeg command does; an untagged picture keeps swscale's defaults.
    static void apply_colour_details(SwsContext* context, const conversion_source& source) {
        int* inverse_table = nullptr;
        int source_range = 0;
        int* table = nullptr;
        int destination_range = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        if (sws_getColorspaceDetails(context, &inverse_table, &source_range, &table,
                                     &destination_range, &brightness, &contrast, &saturation) < 0) {
            return;
        }
        const bool tagged = source.colorspace != AVCOL_SPC_UNSPECIFIED &&
                            source.colorspace != AVCOL_SPC_RGB &&
                            source.colorspace != AVCOL_SPC_RESERVED;
        const int* coefficients = tagged ? sws_getCoefficients(source.colorspace) : inverse_table;
        sws_setColorspaceDetails(context, coefficients, source.full_range ? 1 : source_range, table,
                                 destination_range, brightness, contrast, saturation);
    }

    // The conversion of `source` into `width` x `height` RGB24, the same as
    // sws_getContext makes it but with `threads` slice threads; those run only
    // in sws_scale_frame, which converts the picture band by band on them.
    // Null when swscale cannot make it.
    static ffmpeg::sws_context_ptr make_conversion(const conversion_source& source, int width,
                                                   int height, int threads) {
        // FFmpeg 5.1's libswscale leaks a slice context when a threaded conversion
        // cannot be made (a size it cannot scale to, say), so whether it can be
        // made is asked on one thread first.
        if (threads > 1 && !make_conversion(source, width, height, 1)) return nullptr;
        ffmpeg::sws_context_ptr context(sws_alloc_context());
        if (!context) return nullptr;
        SwsContext* raw = context.get();
        if (av_opt_set_int(raw, "srcw", source.width, 0) < 0 ||
            av_opt_set_int(raw, "srch", source.height, 0) < 0 ||
            av_opt_set_int(raw, "src_format", source.pixel_format, 0) < 0 ||
            av_opt_set_int(raw, "dstw", width, 0) < 0 ||
            av_opt_set_int(raw, "dsth", height, 0) < 0 ||
            av_opt_set_int(raw, "dst_format", AV_PIX_FMT_RGB24, 0) < 0 ||
            av_opt_set_int(raw, "sws_flags", conversion_flags, 0) < 0 ||
            av_opt_set_int(raw, "threads", threads, 0) < 0 ||
            sws_init_context(raw, nullptr, nullptr) < 0) {
            return nullptr;
        }
        return context;
    }

    // A picture that cannot be converted ends the pictures, as the end of the
    // file does: callers stop at the first false.
    static bool end_of_pictures(video_decoder& decoder) {
        decoder.conversion_context.reset();
        decoder.conversion_key = conversion_source{};
        av_frame_unref(decoder.decoded_picture.get());
        decoder.holding_picture = false;
        decoder.ended = true;
        return false;
    }
};

bool video_decoder::conversion_source::operator==(const conversion_source& other) const {
    return width == other.width && height == other.height && pixel_format == other.pixel_format &&
           colorspace == other.colorspace && full_range == other.full_range;
}

video_decoder::rational video_decoder::time_base() const {
    if (!format_context || video_stream < 0) return {};
    const AVRational base = format_context->streams[video_stream]->time_base;
    return {base.num, base.den};
}

double video_decoder::frame_rate() const {
    if (!format_context || video_stream < 0) return 0.0;
    const AVStream* stream = format_context->streams[video_stream];
    for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate}) {
        if (rate.num > 0 && rate.den > 0) return av_q2d(rate);
    }
    return 0.0;
}

int video_decoder::width() const {
    return rgb_picture ? rgb_picture->width : 0;
}

int video_decoder::height() const {
    return rgb_picture ? rgb_picture->height : 0;
}

bool video_decoder::open(boost::filesystem::path path) {
    // The name is always a local file, taken byte for byte: the file protocol
    // alone is allowed, so "concat:a|b" or "http://host/x" name files, and the
    // image demuxer is told not to read "%03d" as a sequence pattern.
    const std::string name = "file:" + path.native();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "pattern_type", "none", 0);
    AVFormatContext* raw_format = nullptr;
    const int opened = avformat_open_input(&raw_format, name.c_str(), nullptr, &options);
    av_dict_free(&options);  // what is left are the options no demuxer took
    // The file protocol passes the system's errno on as AVERROR(errno);
    // FFmpeg's own codes are tags far outside errno's range (below 4096).
    const int code = AVUNERROR(opened);
    open_errno = code > 0 && code < 4096 ? code : 0;
    if (opened != 0) {
        return false;  // avformat_open_input frees the context on failure
    }
    ffmpeg::format_context_ptr file(raw_format);

    // It fails when no stream's parameters are complete (a damaged start
    // whose pictures do not decode within the probe, say). The ffmpeg
    // command carries on then, and so does this: a video stream whose
    // header gives its codec and a size, checked below, still plays.
    avformat_find_stream_info(file.get(), nullptr);

    int stream = -1;
    for (unsigned i = 0; i < file->nb_streams; ++i) {
        if (file->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            stream = static_cast<int>(i);
            break;
        }
    }
    if (stream < 0) {
        return false;
    }
    const AVCodecParameters* parameters = file->streams[stream]->codecpar;
    if (parameters->width <= 0 || parameters->height <= 0) {
        return false;
    }

    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) {
        return false;
    }
    ffmpeg::codec_context_ptr context(avcodec_alloc_context3(decoder));
    if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0) {
        return false;
    }
    // Frame threads where the codec has them (H.264, MPEG-2, VP9...), slice
    // threads otherwise; libavcodec picks whichever the codec supports.
    const int thread_count = decoding_threads(parameters->width, parameters->height);
    context->thread_count = thread_count;
    context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(context.get(), decoder, nullptr) < 0) {
        return false;
    }

    ffmpeg::frame_ptr decoded(av_frame_alloc());
    ffmpeg::frame_ptr rgb(av_frame_alloc());
    ffmpeg::packet_ptr next_packet(av_packet_alloc());
    if (!decoded || !rgb || !next_packet) {
        return false;
    }
    // The rows of the caller's buffer, which next_frame lays the target over.
    const int buffer_size =
        av_image_get_buffer_size(AV_PIX_FMT_RGB24, context->width, context->height, 1);
    if (buffer_size <= 0 ||
        av_image_fill_linesizes(rgb->linesize, AV_PIX_FMT_RGB24, context->width) < 0) {
        return false;
    }
    rgb->width = context->width;
    rgb->height = context->height;
    rgb->format = AV_PIX_FMT_RGB24;

    format_context = std::move(file);
    video_stream = stream;
    decoded_picture = std::move(decoded);
    rgb_picture = std::move(rgb);
    rgb_buffer_size = buffer_size;
    packet = std::move(next_packet);
    conversion_context.reset();
    conversion_key = conversion_source{};
    conversion_threads = thread_count;
    draining = false;
    ended = false;
    file_path = std::move(path);
    codec_context = std::move(context);
    return true;
}

bool video_decoder::receive_picture() {
    if (ended) {
        return false;
    }
    for (;;) {
        const int received = avcodec_receive_frame(codec_context.get(), decoded_picture.get());
        if (received == 0) {
            return true;
        }
        if (received == AVERROR_EOF) {
            ended = true;
            return false;
        }
        // EAGAIN: the decoder wants more input. Any other error is a picture
        // the decoder rejected; reading goes on.
        if (draining) {
            if (received == AVERROR(EAGAIN)) {
                ended = true;
                return false;
            }
            continue;
        }
        if (av_read_frame(format_context.get(), packet.get()) < 0) {
            // End of the packets (or a read error): flush the pictures the
            // decoder still holds, one per call.
            draining = true;
            avcodec_send_packet(codec_context.get(), nullptr);
            continue;
        }
        if (packet->stream_index == video_stream) {
            const bool passed_over =
                packet->pts != AV_NOPTS_VALUE && packet->pts < skip_unreferenced_before;
            codec_context->skip_frame = passed_over ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
            avcodec_send_packet(codec_context.get(), packet.get());
        }
        av_packet_unref(packet.get());
    }
}

bool video_decoder::prepare_conversion() {
    const conversion_source source = conversion_steps::source_of(*decoded_picture);
    if (conversion_context && source == conversion_key) {
        return true;
    }
    conversion_context = conversion_steps::make_conversion(source, rgb_picture->width,
                                                           rgb_picture->height, conversion_threads);
    if (!conversion_context) {
        return conversion_steps::end_of_pictures(*this);
    }
    conversion_steps::apply_colour_details(conversion_context.get(), source);
    conversion_key = source;
    return true;
}

bool video_decoder::next_frame(std::uint8_t* dst) {
    if (!codec_context) {
        return true;
    }
    if (!holding_picture) {
        const bool going = !ended;
        const bool received = receive_picture();
        // A forward decode that parts from the timestamps read for seeking,
        // or whose decoder ends before they do, proves them wrong for this
        // file: seeks decode from the start.
        const bool listed = next_picture < static_cast<std::int64_t>(timing.pictures.size());
        if (timing.usable &&
            (received ? !timing.agrees(next_picture, decoded_picture->pts) : going && listed)) {
            timing.usable = false;
        }
        if (!received) {
            return false;
        }
    }
    holding_picture = false;
    if (!prepare_conversion()) {
        return false;
    }

    // sws_scale_frame is the call that runs the slice threads, and it takes
    // references to both pictures, so `dst` is lent to it as a buffer.
    ffmpeg::buffer_ref_ptr target(
        av_buffer_create(dst, rgb_buffer_size, leave_callers_bytes, nullptr, 0));
    if (!target) {
        return conversion_steps::end_of_pictures(*this);
    }
    rgb_picture->data[0] = dst;
    rgb_picture->buf[0] = target.get();
    const int converted =
        sws_scale_frame(conversion_context.get(), rgb_picture.get(), decoded_picture.get());
    rgb_picture->buf[0] = nullptr;  // `target` keeps the one reference
    if (converted < 0) {
        return conversion_steps::end_of_pictures(*this);
    }
    delivered_time = presentation_seconds(*format_context->streams[video_stream],
                                          decoded_picture->best_effort_timestamp);
    delivered_timestamp = decoded_picture->best_effort_timestamp == AV_NOPTS_VALUE
                              ? no_timestamp
                              : decoded_picture->best_effort_timestamp;
    av_frame_unref(decoded_picture.get());
    ++next_picture;
    return true;
}

void video_decoder::close() {
    if (!codec_context) {
        return;
    }
    conversion_context.reset();
    packet.reset();
    rgb_picture.reset();
    decoded_picture.reset();
    // The decoder goes before the file whose stream it was made from.
    codec_context.reset();
    format_context.reset();
    video_stream = -1;
    rgb_buffer_size = 0;
    conversion_threads = 1;
    draining = false;
    ended = false;
    file_path.clear();
    timing = picture_timing{};
    next_picture = 0;
    holding_picture = false;
    delivered_time = std::numeric_limits<double>::quiet_NaN();
    skip_unreferenced_before = INT64_MIN;
    delivered_timestamp = no_timestamp;
}
