// SPDX-License-Identifier: MIT
#include "png_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "ffmpeg_handles.h"

namespace {

// Encodes an RGB24 picture to PNG in memory, then puts it on disk through a temporary file that is
// renamed over the target. The encoder is built on first use and reused until the size changes or
// encoding fails. System calls report through errno and FFmpeg through negative codes; both end up
// in fail(), which records the reason and yields the false that write() returns.
std::string system_error_text(int code) {
    return std::generic_category().message(code);
}

std::string ffmpeg_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Creates a fresh empty file beside `path` to write it under, with the
// permissions open() gives a new file (mkstemp's would be the owner's
// alone, and they stay with the file after the rename); its descriptor, or
// -1 with errno set.
int create_beside(const boost::filesystem::path& path, boost::filesystem::path& made) {
    // Shared by every writer in the process and atomic, so writers on different threads draw
    // different numbers; the process id keeps other processes apart.
    static std::atomic<unsigned> next_number{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char number[48];
        std::snprintf(number, sizeof number, ".%ld-%u", static_cast<long>(getpid()),
                      next_number.fetch_add(1));
        // For "out/a.png", process 812 and number 3 this gives "out/.a.png.812-3". Staying in the
        // target's directory keeps the later rename within one file system.
        made = path.parent_path() / ("." + path.filename().string() + number);
        const int descriptor = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL makes a name already taken fail with EEXIST, the one error worth another number;
        // anything else would recur.
        if (descriptor >= 0 || errno != EEXIST) return descriptor;
    }
    return -1;  // errno is EEXIST
}

// Writes all of `size` bytes; false with errno set otherwise.
bool write_all(int descriptor, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write() may take fewer bytes than asked: 4 of 10 moves the pointer on by 4 and leaves 6
        // for the next round.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// The encoder for one size, with the frame and packet it encodes through.
struct png_writer::encoder {
    int width = 0;
    int height = 0;
    ffmpeg::codec_context_ptr context;
    ffmpeg::frame_ptr frame;
    ffmpeg::packet_ptr packet;
};

// Defaulted here, where encoder is a complete type, as std::unique_ptr needs to delete it.
png_writer::png_writer() = default;
png_writer::~png_writer() = default;

// Sets all three fields together, so no value from an earlier failure survives beside the new
// reason.
bool png_writer::fail(std::string reason, int system_error, bool short_of_memory) {
    error_ = std::move(reason);
    system_error_ = system_error;
    short_of_memory_ = short_of_memory;
    return false;
}

bool png_writer::write(const boost::filesystem::path& path, const std::uint8_t* rgb, int width,
                       int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string no_memory = "not enough memory to encode a " + size + " picture as PNG";
    if (!encoder_ || encoder_->width != width || encoder_->height != height) {
        // Released before its successor is built, so after a failure below encoder_ is null and
        // the next write() starts afresh.
        encoder_.reset();
        const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
        if (!png) return fail("no PNG encoder");
        auto made = std::make_unique<encoder>();
        made->width = width;
        made->height = height;
        made->context.reset(avcodec_alloc_context3(png));
        made->frame.reset(av_frame_alloc());
        made->packet.reset(av_packet_alloc());
        if (!made->context || !made->frame || !made->packet) return fail(no_memory, 0, true);
        made->context->width = width;
        made->context->height = height;
        made->context->pix_fmt = AV_PIX_FMT_RGB24;
        made->context->time_base = AVRational{1, 25};
        const int opened = avcodec_open2(made->context.get(), png, nullptr);
        if (opened == AVERROR(ENOMEM)) return fail(no_memory, 0, true);
        if (opened < 0) return fail("the PNG encoder cannot be opened: " + ffmpeg_error(opened));
        made->frame->width = width;
        made->frame->height = height;
        made->frame->format = AV_PIX_FMT_RGB24;
        encoder_ = std::move(made);
    }
    AVFrame* frame = encoder_->frame.get();
    AVPacket* packet = encoder_->packet.get();
    // The encoder only reads the picture.
    av_image_fill_arrays(frame->data, frame->linesize, rgb, AV_PIX_FMT_RGB24, width, height, 1);
    frame->pts = 0;
    // PNG pictures are coded independently, so one frame sent gives one packet back, with no flush
    // between pictures.
    int encoded = avcodec_send_frame(encoder_->context.get(), frame);
    if (encoded >= 0) encoded = avcodec_receive_packet(encoder_->context.get(), packet);
    if (encoded < 0) {
        encoder_.reset();  // it may be left mid-picture
        if (encoded == AVERROR(ENOMEM)) return fail(no_memory, 0, true);
        return fail("the PNG encoder failed: " + ffmpeg_error(encoded));
    }

    boost::filesystem::path partial;
    // The file is created only once the packet is complete, so an encoding failure leaves nothing
    // on disk.
    const int descriptor = create_beside(path, partial);
    if (descriptor < 0) {
        // Saved at once, since the calls that follow may change errno.
        const int reason = errno;
        av_packet_unref(packet);
        return fail(system_error_text(reason), reason);
    }
    bool written = write_all(descriptor, packet->data, static_cast<std::size_t>(packet->size));
    int reason = written ? 0 : errno;
    av_packet_unref(packet);
    // close() runs whether or not the writing succeeded, and can itself report a write error that
    // came late. An earlier failure keeps its own reason.
    if (::close(descriptor) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (written && std::rename(partial.c_str(), path.c_str()) != 0) {
        written = false;
        reason = errno;
    }
    if (!written) {
        ::unlink(partial.c_str());
        return fail(system_error_text(reason), reason);
    }
    return true;
}
