// SPDX-License-Identifier: MIT
#include "video_encoder.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>

#include <boost/filesystem/operations.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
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

// FFmpeg says why it refuses a setting only in its log. While a
// log_capture lives, the messages of level error and worse that its thread
// logs are kept as well as printed, and after one of them those down to
// information, which go on with it ("Valid sizes are...").
thread_local std::string* captured_log = nullptr;

void print_and_capture(void* object, int level, const char* format, va_list arguments) {
    if (captured_log &&
        (level <= AV_LOG_ERROR || (level <= AV_LOG_INFO && !captured_log->empty()))) {
        va_list copy;
        va_copy(copy, arguments);
        char text[1024];
        const int length = std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        if (length > 0) {
            captured_log->append(text, std::min<std::size_t>(length, sizeof text - 1));
        }
    }
    av_log_default_callback(object, level, format, arguments);
}

class log_capture {
public:
    log_capture() {
        static std::once_flag installed;
        std::call_once(installed, [] { av_log_set_callback(print_and_capture); });
        captured_log = &text_;
    }
    ~log_capture() { captured_log = nullptr; }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // What FFmpeg logged, else what `code` means.
    std::string reason(int code) const {
        std::string said = text_;
        std::replace(said.begin(), said.end(), '\n', ' ');
        while (!said.empty() && said.back() == ' ') said.pop_back();
        return said.empty() ? ffmpeg_error(code) : said;
    }

private:
    std::string text_;
};

// The removal of one temporary file on the signals that end a program from
// outside. The handler may only make async-signal-safe calls, so the name
// waits in a fixed buffer, and one lock-free state says whether the file is
// there to remove. While the file is being made (it exists before its name
// is in the buffer) a signal is held back and acted on once the name is in
// place, so no moment leaves the file behind.
constexpr int removal_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};
constexpr std::size_t removal_signal_count = std::size(removal_signals);
constexpr int removal_none = 0;     // no file of ours
constexpr int removal_making = 1;   // the file being made, its name not yet known
constexpr int removal_armed = 2;    // removal_name is ours to remove
constexpr int removal_held = 1000;  // + the signal held back while making
char removal_name[PATH_MAX];
std::atomic<int> removal_state{removal_none};
std::atomic<bool> removal_taken{false};
struct sigaction removal_previous[removal_signal_count];
bool removal_installed[removal_signal_count];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the state");

extern "C" void remove_then_reraise(int number) {
    const int saved_errno = errno;
    int state = removal_state.load();
    if (state == removal_making &&
        removal_state.compare_exchange_strong(state, removal_held + number)) {
        return;  // the maker raises it again once the name is in place
    }
    if (state >= removal_held) return;  // one held back already ends the program
    if (state == removal_armed) unlink(removal_name);
    // The signal is blocked while its handler runs: raised again, it acts
    // as it did before, once this returns.
    for (std::size_t i = 0; i < removal_signal_count; ++i) {
        if (removal_signals[i] == number) sigaction(number, &removal_previous[i], nullptr);
    }
    raise(number);
    errno = saved_errno;
}

// Holds the process's removal slot while it lives.
class signal_removal {
public:
    signal_removal() = default;
    signal_removal(const signal_removal&) = delete;
    signal_removal& operator=(const signal_removal&) = delete;

    // Takes the slot and puts the handlers in place; false when another
    // holds it.
    bool take() {
        if (removal_taken.exchange(true)) return false;
        taken_ = true;
        struct sigaction ours = {};
        ours.sa_handler = remove_then_reraise;
        sigemptyset(&ours.sa_mask);
        for (const int number : removal_signals) sigaddset(&ours.sa_mask, number);
        ours.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < removal_signal_count; ++i) {
            sigaction(removal_signals[i], nullptr, &removal_previous[i]);
            // A signal the program ignores stays ignored.
            removal_installed[i] = removal_previous[i].sa_handler != SIG_IGN;
            if (removal_installed[i]) sigaction(removal_signals[i], &ours, nullptr);
        }
        return true;
    }

    // Makes the file with `make` (its name, or empty with errno set), from
    // then on removed by a signal; a signal that came meanwhile is acted on
    // once the file is ready to be removed. Empty with errno set when `make`
    // failed or the name is too long for the slot (the file is then gone).
    template <class Maker>
    boost::filesystem::path make_removable(Maker make) {
        if (taken_) removal_state.store(removal_making);
        boost::filesystem::path file = make();
        if (!taken_) return file;
        int error = errno;
        const std::string name =
            file.empty() ? std::string() : boost::filesystem::absolute(file).string();
        const bool fits = !name.empty() && name.size() < sizeof removal_name;
        if (fits) {
            std::memcpy(removal_name, name.c_str(), name.size() + 1);
        } else if (!file.empty()) {
            ::unlink(file.c_str());
            file.clear();
            error = ENAMETOOLONG;
        }
        const int next = fits ? removal_armed : removal_none;
        int state = removal_making;
        if (!removal_state.compare_exchange_strong(state, next)) {
            // Held back while the file was made: acted on now, through the
            // handler, which removes the file if there is one.
            removal_state.store(next);
            raise(state - removal_held);
        }
        errno = error;
        return file;
    }

    ~signal_removal() {
        if (!taken_) return;
        for (std::size_t i = 0; i < removal_signal_count; ++i) {
            if (removal_installed[i]) sigaction(removal_signals[i], &removal_previous[i], nullptr);
            removal_installed[i] = false;
        }
        removal_state.store(removal_none);
        removal_taken.store(false);
    }

private:
    bool taken_ = false;
};

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Where the video is to be renamed to, and what is there now.
struct destination {
    boost::filesystem::path target;  // the name given, or where its link leads
    bool replaces = false;           // a regular file is there
    mode_t permissions = 0;          // that file's
};

// Why the video may not be renamed to `file`, or empty when it may (there
// is no file of that name, or a regular file that is not `input`).
std::string refusal_of(const boost::filesystem::path& file, const boost::filesystem::path& input,
                       destination& found) {
    found = destination{file};
    struct stat status;
    if (lstat(file.c_str(), &status) != 0) {
        // Nothing of that name; a missing folder is said when the file is made.
        return errno == ENOENT || errno == ENOTDIR ? std::string() : std::strerror(errno);
    }
    if (S_ISLNK(status.st_mode)) {
        if (stat(file.c_str(), &status) != 0) {
            return errno == ENOENT ? "a symbolic link to nothing, not a regular file"
                                   : std::strerror(errno);
        }
        boost::system::error_code unresolved;
        found.target = boost::filesystem::canonical(file, unresolved);
        if (unresolved) return unresolved.message();
    }
    if (!S_ISREG(status.st_mode)) {
        return file_kind(status.st_mode) + std::string(", not a regular file");
    }
    struct stat read;
    if (!input.empty() && stat(input.c_str(), &read) == 0 && read.st_dev == status.st_dev &&
        read.st_ino == status.st_ino) {
        return "the same file as the input (" + input.string() + ")";
    }
    found.replaces = true;
    found.permissions = status.st_mode & 0777;
    return {};
}

// Makes a file of a fresh name beside the destination, its name with
// ".XXXXXX" after it, with the permissions of the file it is to replace,
// or else those the umask leaves (mkstemp's are 0600 whatever the umask);
// its name, or empty with errno set.
boost::filesystem::path make_fresh_file(const destination& where) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = where.target.string() + ".";
        for (int i = 0; i < 6; ++i) name += letters[pick(generator)];
        const int descriptor =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (descriptor < 0 && errno == EEXIST) continue;
        if (descriptor < 0) return {};
        const bool kept = !where.replaces || fchmod(descriptor, where.permissions) == 0;
        const int error = errno;
        ::close(descriptor);
        if (kept) return name;
        ::unlink(name.c_str());
        errno = error;
        return {};
    }
    return {};
}

}  // namespace

// Everything of one file being written. The release order is the members'
// reverse: the conversion and the encoder before the muxer whose stream
// they feed; the temporary file is removed once it is closed, and the
// removal on signals is given up last, when there is no file left to remove.
struct video_encoder::state {
    signal_removal on_signal;
    boost::filesystem::path shown_name;  // the name given, for messages
    boost::filesystem::path input;
    boost::filesystem::path temporary_name;
    bool keep_file = false;  // finish() has renamed it

    ffmpeg::output_context_ptr muxer;
    AVStream* stream = nullptr;  // owned by the muxer
    ffmpeg::codec_context_ptr encoder;
    ffmpeg::frame_ptr frame;  // the picture in the encoder's pixel format
    ffmpeg::packet_ptr packet;
    ffmpeg::sws_context_ptr conversion;
    AVRational given_time_base{1, 25};                          // that of write()'s timestamps
    std::int64_t last_timestamp = video_decoder::no_timestamp;  // in the encoder's
    std::int64_t pictures_given = 0;
    std::int64_t pictures_written = 0;  // the encoder's packets, muxed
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
    error_ = (state_ ? state_->shown_name.string() : std::string()) + ": " + reason;
    state_.reset();  // removes the temporary file
    return false;
}

bool video_encoder::open(const settings& wanted) {
    state_ = std::make_unique<state>();
    state& s = *state_;
    s.shown_name = wanted.file;
    s.input = wanted.input;

    destination where;
    if (const std::string refused = refusal_of(wanted.file, wanted.input, where);
        !refused.empty()) {
        return fail(refused);
    }
    const AVOutputFormat* container =
        av_guess_format(nullptr, wanted.file.filename().c_str(), nullptr);
    if (!container) return fail("no container format for its extension");
    const std::string codec_name = wanted.codec.empty() ? "ffv1" : wanted.codec;
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
        return fail("no video encoder named '" + codec_name + "'");
    }

    if (wanted.remove_on_signal && !s.on_signal.take()) {
        return fail("another file being written is removed on signals already");
    }
    // The name is taken beside the file, so the rename at the end stays
    // within one file system.
    s.temporary_name = s.on_signal.make_removable([&] { return make_fresh_file(where); });
    if (s.temporary_name.empty()) return fail(std::strerror(errno));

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
    AVRational rate = wanted.frame_rate > 0 ? av_d2q(wanted.frame_rate, 1001000) : AVRational{0, 1};
    if (codec->supported_framerates) {
        if (rate.num <= 0) rate = AVRational{25, 1};
        rate =
            codec->supported_framerates[av_find_nearest_q_idx(rate, codec->supported_framerates)];
    }
    s.given_time_base = AVRational{wanted.time_base.num, wanted.time_base.den};
    if (s.given_time_base.num <= 0 || s.given_time_base.den <= 0) {
        s.given_time_base = rate.num > 0 ? av_inv_q(rate) : AVRational{1, 25};
    }
    const AVRational time_base = rate.num > 0 ? av_inv_q(rate) : s.given_time_base;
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
    {
        const log_capture log;
        const int opened = avcodec_open2(&encoder, codec, nullptr);
        if (opened < 0) {
            return fail("the " + codec_name + " encoder cannot be opened for " +
                        std::to_string(wanted.width) + "x" + std::to_string(wanted.height) + " " +
                        av_get_pix_fmt_name(format) + ": " + log.reason(opened));
        }
    }

    s.stream = avformat_new_stream(s.muxer.get(), nullptr);
    if (!s.stream) return fail("not enough memory for the stream");
    // The encoder's, a picture a tick, for the muxers that keep it: AVI
    // counts its pictures in it.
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
    const log_capture log;
    const int header = avformat_write_header(s.muxer.get(), nullptr);
    if (header < 0) {
        // The muxer is the judge of what its container holds; libavformat's
        // table of codecs is asked only to word the message.
        if (avformat_query_codec(container, codec->id, FF_COMPLIANCE_NORMAL) != 1) {
            return fail(std::string("the ") + container->name + " container cannot hold " +
                        codec->name + ": " + log.reason(header));
        }
        return fail("cannot start the file: " + log.reason(header));
    }
    s.header_written = true;
    return true;
}

// Sends the frame (or, draining, the end) and writes every packet the
// encoder has ready.
bool video_encoder::send(bool draining) {
    state& s = *state_;
    int sent = avcodec_send_frame(s.encoder.get(), draining ? nullptr : s.frame.get());
    if (sent < 0) return fail("cannot encode a picture: " + ffmpeg_error(sent));
    if (!draining) ++s.pictures_given;
    for (;;) {
        const int received = avcodec_receive_packet(s.encoder.get(), s.packet.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
        if (received < 0) return fail("cannot encode a picture: " + ffmpeg_error(received));
        // An empty packet is a picture the encoder dropped.
        const bool picture = s.packet->size > 0;
        av_packet_rescale_ts(s.packet.get(), s.encoder->time_base, s.stream->time_base);
        s.packet->stream_index = s.stream->index;
        const int written = av_interleaved_write_frame(s.muxer.get(), s.packet.get());
        if (written < 0) return fail("cannot write: " + ffmpeg_error(written));
        if (picture) ++s.pictures_written;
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
    if (timestamp != video_decoder::no_timestamp) {
        timestamp = av_rescale_q(timestamp, s.given_time_base, s.encoder->time_base);
    }
    if (timestamp == video_decoder::no_timestamp ||
        (s.last_timestamp != video_decoder::no_timestamp && timestamp <= s.last_timestamp)) {
        timestamp = s.last_timestamp == video_decoder::no_timestamp ? 0 : s.last_timestamp + 1;
    }
    s.frame->pts = timestamp;
    s.last_timestamp = timestamp;
    return send(false);
}

bool video_encoder::finish() {
    if (!state_ || !state_->header_written) return false;
    state& s = *state_;
    if (!send(true)) return false;
    if (s.pictures_written < s.pictures_given) {
        return fail("the " + std::string(s.encoder->codec->name) + " encoder dropped " +
                    std::to_string(s.pictures_given - s.pictures_written) + " of the " +
                    std::to_string(s.pictures_given) + " pictures it was given");
    }
    const int trailer = av_write_trailer(s.muxer.get());
    if (trailer < 0) return fail("cannot end the file: " + ffmpeg_error(trailer));
    if (s.muxer->pb) {
        const int closed = avio_closep(&s.muxer->pb);
        if (closed < 0) return fail("cannot write: " + ffmpeg_error(closed));
    }
    // The name may have come to be another file's since open().
    destination where;
    if (const std::string refused = refusal_of(s.shown_name, s.input, where); !refused.empty()) {
        return fail(refused);
    }
    boost::system::error_code renamed;
    boost::filesystem::rename(s.temporary_name, where.target, renamed);
    if (renamed) return fail(renamed.message());
    s.keep_file = true;
    state_.reset();
    return true;
}
