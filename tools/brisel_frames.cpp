// SPDX-License-Identifier: MIT
// brisel-frames: decodes a video with Brisel's own decoder and reports or
// writes every picture, so that scripts, tests and benchmarks see exactly the
// pictures the window shows.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include "ffmpeg_handles.h"
#include "filter_stage.h"
#include "picture_pipeline.h"
#include "playback_meter.h"
#include "trel.h"
#include "video_encoder.h"

namespace {

constexpr const char* usage_text =
    "usage: brisel-frames [--md5 | --raw | --png DIR | --null | --estimate] [--start N]\n"
    "                     [--count N] [--time] [--levels N] [--threshold T] [--colour C]\n"
    "                     [--device N] [--output FILE [--codec NAME]] FILE\n"
    "  --md5      one line per picture: INDEX WIDTHxHEIGHT MD5 of its RGB24 bytes (default)\n"
    "  --raw      the RGB24 bytes of every picture on standard output, nothing else\n"
    "  --png DIR  one PNG per picture, DIR/000000.png onwards\n"
    "  --null     decode only\n"
    "  --estimate one line per picture: INDEX and its noise's standard deviation in\n"
    "             grey levels, red, green and blue, as the auto threshold takes it\n"
    "  --start N  begin at picture N (from 0), numbered as in a run from the first\n"
    "  --count N  stop after N pictures\n"
    "  --time     at the end, mean milliseconds per picture on standard error (with\n"
    "             --threshold auto, first each picture's thresholds)\n"
    "  --levels N     filter each picture as the filtered rendering does, N levels\n"
    "                 (with --threshold alone: 1)\n"
    "  --threshold T  the filter's threshold (with --levels alone: 10); auto: each\n"
    "                 picture's channels with their own noise estimates\n"
    "  --colour C     how the filter takes the colours: rgb, one by one (default), or\n"
    "                 opponent, as luminance and two colour differences; filters\n"
    "                 as --levels does (alone: levels 1, threshold 10)\n"
    "  --device N     the OpenCL device to filter on (default 0)\n"
    "  --output FILE  also write the pictures as a video, its container from FILE's\n"
    "                 extension, at the input's frame rate and timestamps (alone:\n"
    "                 nothing on standard output)\n"
    "  --codec NAME   the FFmpeg encoder for --output (default ffv1, lossless)\n"
    "  --help     this text\n"
    "  --version  the program's version\n";

enum class output_mode { md5, raw, png, null, estimate };

struct options {
    output_mode mode = output_mode::md5;
    std::string png_directory;
    long long start = 0;
    std::optional<long long> count;
    bool time = false;
    bool filter = false;     // --levels, --threshold or --colour given
    filter_setting setting;  // as given; --threshold auto: estimated_threshold
    std::int32_t device = 0;
    std::string output_file;  // empty: no video written
    std::string codec;        // empty: FFV1
    std::string file;
};

// Bad usage: the message says what is wrong; the usage follows it.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A picture that could not be written out.
struct output_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename Number>
Number parse_number(const std::string& flag, const std::string& text, const char* kind) {
    Number value{};
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end) {
        throw usage_error(flag + " needs " + kind + ", not '" + text + "'");
    }
    return value;
}

long long parse_count(const std::string& flag, const std::string& text) {
    constexpr const char* kind = "a whole number of 0 or more";
    const long long value = parse_number<long long>(flag, text, kind);
    if (value < 0) {
        throw usage_error(flag + " needs " + kind + ", not '" + text + "'");
    }
    return value;
}

// Accepts "--flag VALUE" and "--flag=VALUE". --help and --version are
// answered here and end the program.
options parse_arguments(int argc, char** argv) {
    options parsed;
    bool mode_given = false;
    bool file_given = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (options_ended || flag.size() < 2 || flag[0] != '-') {
            if (file_given) {
                throw usage_error("more than one FILE given: '" + flag + "'");
            }
            parsed.file = flag;
            file_given = true;
            continue;
        }
        if (flag == "--") {
            options_ended = true;
            continue;
        }
        std::optional<std::string> inline_value;
        if (const auto equals = flag.find('='); equals != std::string::npos) {
            inline_value = flag.substr(equals + 1);
            flag.resize(equals);
        }
        const auto value = [&] {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc) throw usage_error(flag + " needs a value");
            return std::string(argv[++i]);
        };
        const auto set_mode = [&](output_mode mode) {
            if (inline_value) throw usage_error(flag + " takes no value");
            if (mode_given)
                throw usage_error(
                    "only one of --md5, --raw, --png, --null and --estimate may be given");
            mode_given = true;
            parsed.mode = mode;
        };

        if (flag == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (flag == "--version") {
            std::printf("brisel-frames %s\n", BRISEL_VERSION);
            std::exit(0);
        } else if (flag == "--md5") {
            set_mode(output_mode::md5);
        } else if (flag == "--raw") {
            set_mode(output_mode::raw);
        } else if (flag == "--null") {
            set_mode(output_mode::null);
        } else if (flag == "--estimate") {
            set_mode(output_mode::estimate);
        } else if (flag == "--png") {
            parsed.png_directory = value();
            inline_value.reset();
            set_mode(output_mode::png);
            if (parsed.png_directory.empty()) throw usage_error("--png needs a directory");
        } else if (flag == "--start") {
            parsed.start = parse_count(flag, value());
        } else if (flag == "--count") {
            parsed.count = parse_count(flag, value());
        } else if (flag == "--levels") {
            parsed.setting.levels = parse_number<std::int32_t>(flag, value(), "a whole number");
            parsed.filter = true;
        } else if (flag == "--threshold") {
            const std::string threshold = value();
            parsed.setting.estimated_threshold = threshold == "auto";
            if (!parsed.setting.estimated_threshold) {
                parsed.setting.threshold = parse_number<float>(flag, threshold, "a number or auto");
            }
            parsed.filter = true;
        } else if (flag == "--colour") {
            const std::string name = value();
            if (name == filter_colour_name(filter_colour::rgb)) {
                parsed.setting.colour = filter_colour::rgb;
            } else if (name == filter_colour_name(filter_colour::opponent)) {
                parsed.setting.colour = filter_colour::opponent;
            } else {
                throw usage_error("--colour takes rgb or opponent, not '" + name + "'");
            }
            parsed.filter = true;
        } else if (flag == "--device") {
            parsed.device = parse_number<std::int32_t>(flag, value(), "a whole number");
        } else if (flag == "--output") {
            parsed.output_file = value();
            if (parsed.output_file.empty()) throw usage_error("--output needs a file name");
        } else if (flag == "--codec") {
            parsed.codec = value();
            if (parsed.codec.empty()) throw usage_error("--codec needs an encoder's name");
        } else if (flag == "--time") {
            if (inline_value) throw usage_error(flag + " takes no value");
            parsed.time = true;
        } else {
            throw usage_error("unknown option '" + flag + "'");
        }
    }
    if (!file_given) {
        throw usage_error("no FILE given");
    }
    if (!parsed.codec.empty() && parsed.output_file.empty()) {
        throw usage_error("--codec needs --output");
    }
    // The video is what was asked for: no MD5 lines unless asked for too.
    if (!parsed.output_file.empty() && !mode_given) parsed.mode = output_mode::null;
    return parsed;
}

// What a shortage of memory stopped: "not enough memory to WHAT".
std::string not_enough_memory(const std::string& what) {
    return "not enough memory to " + what;
}

// Encodes RGB24 pictures as PNG files with libavcodec's encoder.
class png_writer {
public:
    png_writer(boost::filesystem::path directory, int width, int height)
        : directory_(std::move(directory)), width_(width), height_(height) {
        boost::system::error_code error;
        boost::filesystem::create_directories(directory_, error);
        const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
        encoder_.reset(png ? avcodec_alloc_context3(png) : nullptr);
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!encoder_ || !frame_ || !packet_) {
            throw output_error("no PNG encoder");
        }
        encoder_->width = width;
        encoder_->height = height;
        encoder_->pix_fmt = AV_PIX_FMT_RGB24;
        encoder_->time_base = AVRational{1, 25};
        const int opened = avcodec_open2(encoder_.get(), png, nullptr);
        if (opened == AVERROR(ENOMEM)) {
            throw output_error(not_enough_memory("open the PNG encoder"));
        }
        if (opened < 0) {
            throw output_error("the PNG encoder cannot be opened");
        }
        frame_->width = width;
        frame_->height = height;
        frame_->format = AV_PIX_FMT_RGB24;
    }

    void write(long long index, const std::uint8_t* rgb) {
        char name[32];
        std::snprintf(name, sizeof name, "%06lld.png", index);
        const boost::filesystem::path path = directory_ / name;
        av_image_fill_arrays(frame_->data, frame_->linesize, rgb, AV_PIX_FMT_RGB24, width_, height_,
                             1);
        frame_->pts = index;
        int encoded = avcodec_send_frame(encoder_.get(), frame_.get());
        if (encoded >= 0) encoded = avcodec_receive_packet(encoder_.get(), packet_.get());
        if (encoded == AVERROR(ENOMEM)) {
            throw output_error(not_enough_memory("encode a " + std::to_string(width_) + "x" +
                                                 std::to_string(height_) +
                                                 " picture as PNG: " + path.string()));
        }
        if (encoded < 0) {
            throw output_error("Could not encode: " + path.string());
        }
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written = file && std::fwrite(packet_->data, 1, packet_->size, file) ==
                                         static_cast<std::size_t>(packet_->size);
        const bool closed = file && std::fclose(file) == 0;
        av_packet_unref(packet_.get());
        if (!written || !closed) {
            throw output_error("Could not write: " + path.string());
        }
    }

private:
    boost::filesystem::path directory_;
    int width_;
    int height_;
    ffmpeg::codec_context_ptr encoder_;
    ffmpeg::frame_ptr frame_;
    ffmpeg::packet_ptr packet_;
};

std::string md5_hex(const std::uint8_t* data, std::size_t size) {
    std::uint8_t digest[16];
    av_md5_sum(digest, data, size);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

using clock_type = std::chrono::steady_clock;

double milliseconds(clock_type::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Keeps a line of progress up to date on a terminal once a run has taken
// more than a second.
class progress_line {
public:
    explicit progress_line(clock_type::time_point start)
        : enabled_(isatty(STDERR_FILENO) == 1),
          start_(start),
          next_update_(start + std::chrono::seconds(1)) {}

    void update(long long pictures, clock_type::time_point now) {
        if (!enabled_ || now < next_update_) {
            return;
        }
        next_update_ = now + std::chrono::milliseconds(250);
        shown_ = true;
        const double seconds = milliseconds(now - start_) / 1000.0;
        std::fprintf(stderr, "\r%lld pictures, %s a second\x1b[K", pictures,
                     format_fixed(pictures / seconds, 1).c_str());
        std::fflush(stderr);
    }

    ~progress_line() {
        if (shown_) {
            std::fputs("\r\x1b[K", stderr);
        }
    }

private:
    bool enabled_;
    bool shown_ = false;
    clock_type::time_point start_;
    clock_type::time_point next_update_;
};

// Decodes ahead on one worker and filters ahead on another, as the window
// does; the pictures come out in order, each once.
int play(const options& opts) {
    picture_pipeline pipeline;
    if (opts.filter) {
        pipeline.set_filter(opts.setting);
    }
    pipeline.open(boost::filesystem::path(opts.file), opts.start);
    if (pipeline.wait_until_opened() != picture_pipeline::file_state::open) {
        std::fprintf(stderr, "Could not open: %s\n", opts.file.c_str());
        return 1;
    }
    const int width = pipeline.width();
    const int height = pipeline.height();
    std::optional<png_writer> png;
    if (opts.mode == output_mode::png) {
        png.emplace(opts.png_directory, width, height);
    }
    std::optional<video_encoder> video;
    if (!opts.output_file.empty()) {
        video.emplace();
        video_encoder::settings wanted;
        wanted.file = opts.output_file;
        wanted.codec = opts.codec;
        wanted.width = width;
        wanted.height = height;
        wanted.time_base = pipeline.time_base();
        wanted.frame_rate = pipeline.frame_rate();
        if (!video->open(wanted)) throw output_error("Could not write: " + video->error());
    }

    const auto start = clock_type::now();
    double decoding_ms = 0.0;
    double filtering_ms = 0.0;
    long long delivered = 0;
    {
        progress_line progress(start);
        while (!opts.count || delivered < *opts.count) {
            const std::optional<rendered_picture> next = pipeline.wait_next();
            if (!next) {
                if (pipeline.short_of_memory()) {
                    std::fprintf(stderr, "brisel-frames: %s\n",
                                 not_enough_memory("decode another " + std::to_string(width) + "x" +
                                                   std::to_string(height) + " picture")
                                     .c_str());
                    return 1;
                }
                break;
            }
            decoding_ms += next->decoded->work_ms;
            if (opts.filter && next->filtered == next->decoded) {
                std::fprintf(stderr, "brisel-frames: %s\n",
                             not_enough_memory("filter a " + std::to_string(width) + "x" +
                                               std::to_string(height) + " picture")
                                 .c_str());
                return 1;
            }
            if (opts.filter) filtering_ms += next->filtered->work_ms;
            const long long index = next->decoded->index;
            // What is reported: the decoded picture, or the filtered one.
            const std::vector<std::uint8_t>& picture =
                (opts.filter ? next->filtered : next->decoded)->rgb;
            switch (opts.mode) {
                case output_mode::md5:
                    std::printf("%lld %dx%d %s\n", index, width, height,
                                md5_hex(picture.data(), picture.size()).c_str());
                    break;
                case output_mode::raw:
                    if (std::fwrite(picture.data(), 1, picture.size(), stdout) != picture.size()) {
                        throw output_error("Could not write to standard output");
                    }
                    break;
                case output_mode::png: png->write(index, picture.data()); break;
                case output_mode::null: break;
                case output_mode::estimate: {
                    // The picture's noise as decoded, filtered or not.
                    const channel_values sigma =
                        estimate_noise(next->decoded->rgb.data(), static_cast<std::uint64_t>(width),
                                       static_cast<std::uint64_t>(height));
                    std::printf("%lld %s %s %s\n", index, format_fixed(sigma[0], 3).c_str(),
                                format_fixed(sigma[1], 3).c_str(),
                                format_fixed(sigma[2], 3).c_str());
                    break;
                }
            }
            if (opts.time && opts.setting.estimated_threshold) {
                const channel_values& used = next->filtered->thresholds;
                std::fprintf(stderr, "%lld threshold %s %s %s\n", index,
                             format_fixed(used[0], 3).c_str(), format_fixed(used[1], 3).c_str(),
                             format_fixed(used[2], 3).c_str());
            }
            if (video && !video->write(picture.data(), next->decoded->timestamp)) {
                throw output_error("Could not write: " + video->error());
            }
            ++delivered;
            progress.update(delivered, clock_type::now());
        }
    }
    if (std::fflush(stdout) != 0) {
        throw output_error("Could not write to standard output");
    }
    if (video && !video->finish()) throw output_error("Could not write: " + video->error());
    const double total = milliseconds(clock_type::now() - start);
    if (opts.time) {
        const double per_picture = delivered > 0 ? 1.0 / delivered : 0.0;
        std::fprintf(stderr, "frames=%lld decode_ms=%s filter_ms=%s total_ms=%s fps=%s\n",
                     delivered, format_fixed(decoding_ms * per_picture, 3).c_str(),
                     format_fixed(filtering_ms * per_picture, 3).c_str(),
                     format_fixed(total * per_picture, 3).c_str(),
                     format_fixed(total > 0 ? delivered * 1000.0 / total : 0.0, 2).c_str());
    }
    return 0;
}

int run(const options& opts) {
    if (opts.filter) {
        gpu_init(opts.device);
        gpu_trel_init();
    }
    const int status = play(opts);
    if (opts.filter) {
        gpu_trel_dinit();
        gpu_dinit();
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    options opts;
    try {
        opts = parse_arguments(argc, argv);
    } catch (const usage_error& error) {
        std::fprintf(stderr, "brisel-frames: %s\n%s", error.what(), usage_text);
        return 2;
    }
    try {
        return run(opts);
    } catch (const output_error& error) {
        std::fprintf(stderr, "brisel-frames: %s\n", error.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fputs("brisel-frames: not enough memory for a buffer of its own\n", stderr);
        return 1;
    }
}
