// SPDX-License-Identifier: MIT
// brisel-frames: decodes a video with Brisel's own decoder and reports or
// writes every picture, so that scripts, tests and benchmarks see exactly the
// pictures the window shows.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem.hpp>

extern "C" {
#include <libavutil/md5.h>
}

#include "filter_stage.h"
#include "noise_model_file.h"
#include "picture_metrics.h"
#include "picture_noise.h"
#include "picture_pipeline.h"
#include "playback_meter.h"
#include "png_writer.h"
#include "trel.h"
#include "video_encoder.h"

namespace {

constexpr const char* usage_text =
    "usage: brisel-frames [--md5 | --raw | --png DIR | --null | --estimate [--save F]]\n"
    "                     [-s N] [-n N] [--time] [-l N] [-t T | --noise M]\n"
    "                     [--colour C] [--radius R] [--device N]\n"
    "                     [-o FILE [--codec NAME]] [--reference CLEAN --metrics OUT]\n"
    "                     [--add-noise SIGMA [--seed N]] FILE\n"
    "  --md5              one line per picture: INDEX WIDTHxHEIGHT MD5 of its RGB24\n"
    "                     bytes (the default)\n"
    "  --raw              the RGB24 bytes of every picture on standard output,\n"
    "                     nothing else\n"
    "  --png DIR          one PNG per picture, DIR/000000.png onwards\n"
    "  --null             decode only\n"
    "  --estimate         one line per picture: INDEX and its noise's standard\n"
    "                     deviation in grey levels, red, green and blue, as the auto\n"
    "                     threshold takes it, of the pictures as decoded (a filter\n"
    "                     only with --output, for the video); then the noise model\n"
    "                     of the first 8 pictures, in --colour's colour space\n"
    "  --save FILE        with --estimate, also write the model to FILE\n"
    "  -s, --start N      begin at picture N (from 0), numbered as in a run from the\n"
    "                     first\n"
    "  -n, --count N      stop after N pictures\n"
    "  --time             at the end, mean milliseconds per picture on standard error\n"
    "                     (with --threshold auto, first each picture's thresholds)\n"
    "  -l, --levels N     filter each picture as the filtered rendering does, with N\n"
    "                     levels from 1 to 16 (with --threshold alone: 1)\n"
    "  -t, --threshold T  the filter's threshold, a number of 0 or more, 0 leaving\n"
    "                     the pictures as decoded (with --levels alone: 10); auto:\n"
    "                     each picture's channels with their own noise estimates\n"
    "  --noise M          filter for a noise model instead of a threshold: auto,\n"
    "                     each picture's own estimated model, or FILE, a model\n"
    "                     saved by --estimate --save (its colour space, unless\n"
    "                     --colour says the same)\n"
    "  --colour C         how the filter takes the colours: rgb, one by one (the\n"
    "                     default), or opponent, as luminance and two colour\n"
    "                     differences; filters as --levels does (alone: levels 1,\n"
    "                     threshold 10)\n"
    "  --radius R         filter each picture with the R pictures before it and the R\n"
    "                     after it (fewer at the ends), 0 to 3 (default 0: each\n"
    "                     picture alone); filters as --levels does; not with --noise\n"
    "  --device N         the OpenCL device to filter on, or -1 for the library's\n"
    "                     CPU path (default: the first GPU, else the CPU path)\n"
    "  -o, --output FILE  also write the pictures as a video, its container from\n"
    "                     FILE's extension, at the input's frame rate and timestamps\n"
    "                     (alone: nothing on standard output)\n"
    "  --codec NAME       the FFmpeg encoder for --output (default ffv1, lossless)\n"
    "  --reference CLEAN  the clean video FILE's pictures are measured against,\n"
    "                     picture for picture from the same --start\n"
    "  --metrics OUT      one CSV line per picture into OUT (-: standard output):\n"
    "                     picture,time,psnr,ssim against CLEAN, of the filtered\n"
    "                     picture when a filter is given; the means on standard\n"
    "                     error at the end (alone: nothing else on standard output)\n"
    "  --add-noise SIGMA  add white Gaussian noise of SIGMA grey levels, 0 to 255,\n"
    "                     to each decoded picture before anything else\n"
    "  --seed N           the noise's seed, a whole number of 0 or more (default 0)\n"
    "  --help             this text\n"
    "  --version          the program's version\n";

enum class output_mode { md5, raw, png, null, estimate };

struct options {
    output_mode mode = output_mode::md5;
    std::string png_directory;
    long long start = 0;
    std::optional<long long> count;
    bool time = false;
    bool filter = false;        // --levels, --threshold or --colour given
    std::string filter_option;  // the first of them given, as named in messages
    filter_setting setting;     // as given; --threshold auto: estimated_threshold
    std::int32_t radius = 0;    // --radius
    std::int32_t device = TREL_DEVICE_AUTO;
    std::string output_file;              // empty: no video written
    std::string codec;                    // empty: FFV1
    std::string reference;                // empty: nothing measured
    std::string metrics;                  // the CSV's file, "-" for standard output
    std::optional<gaussian_noise> noise;  // --add-noise, with --seed's seed
    std::string save;                     // --save's file; empty: none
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

// The most levels the filter library runs: it counts more as this many
// (gpu/trel.h), so more are refused rather than quietly taken as fewer.
constexpr std::int32_t most_levels = 16;

// What getopt_long returns for each option. The five short options return
// their letter; the options that are long only return values above every
// letter, so that optopt tells an unknown letter from a long option given a
// value it does not take.
enum option_id : int {
    option_output = 'o',
    option_levels = 'l',
    option_threshold = 't',
    option_start = 's',
    option_count = 'n',
    option_md5 = 256,
    option_raw,
    option_png,
    option_null,
    option_estimate,
    option_time,
    option_colour,
    option_radius,
    option_device,
    option_codec,
    option_reference,
    option_metrics,
    option_add_noise,
    option_seed,
    option_noise,
    option_save,
    option_help,
    option_version,
};

// The leading ':' makes getopt_long return ':' for a missing value, apart
// from '?' for an unknown option.
constexpr const char* short_options = ":o:l:t:s:n:";

constexpr struct option long_options[] = {
    {"md5", no_argument, nullptr, option_md5},
    {"raw", no_argument, nullptr, option_raw},
    {"png", required_argument, nullptr, option_png},
    {"null", no_argument, nullptr, option_null},
    {"estimate", no_argument, nullptr, option_estimate},
    {"start", required_argument, nullptr, option_start},
    {"count", required_argument, nullptr, option_count},
    {"time", no_argument, nullptr, option_time},
    {"levels", required_argument, nullptr, option_levels},
    {"threshold", required_argument, nullptr, option_threshold},
    {"colour", required_argument, nullptr, option_colour},
    {"radius", required_argument, nullptr, option_radius},
    {"device", required_argument, nullptr, option_device},
    {"output", required_argument, nullptr, option_output},
    {"codec", required_argument, nullptr, option_codec},
    {"reference", required_argument, nullptr, option_reference},
    {"metrics", required_argument, nullptr, option_metrics},
    {"add-noise", required_argument, nullptr, option_add_noise},
    {"seed", required_argument, nullptr, option_seed},
    {"noise", required_argument, nullptr, option_noise},
    {"save", required_argument, nullptr, option_save},
    {"help", no_argument, nullptr, option_help},
    {"version", no_argument, nullptr, option_version},
    {nullptr, 0, nullptr, 0},
};

// "--NAME" of the long option getopt_long returns `id` for.
std::string long_name(int id) {
    for (const struct option* each = long_options; each->name; ++each) {
        if (each->val == id) return std::string("--") + each->name;
    }
    return "an option";
}

// The complaint for a long option that getopt_long found none in:
// `argument` is the whole argument, whose name may be an abbreviation of
// more than one option.
std::string unknown_long_option(const std::string& argument) {
    const std::string given = argument.substr(0, argument.find('='));
    std::vector<std::string> matches;
    for (const struct option* each = long_options; each->name && given.size() > 2; ++each) {
        if (std::string(each->name).rfind(given.substr(2), 0) == 0) {
            matches.push_back(std::string("--") + each->name);
        }
    }
    if (matches.size() < 2) return "unknown option '" + given + "'";
    std::string names;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == matches.size() ? " or " : ", ") + matches[i];
    }
    return "ambiguous option '" + given + "': " + names;
}

// `text` as a Number from `lowest` to `highest`. Otherwise bad usage saying
// what `flag` needs: `kind` when `text` is no such number at all, `range`
// when it is one out of bounds (too large for a Number too, not a number or
// infinite as a floating-point one).
template <typename Number>
Number parse_number(const std::string& flag, const std::string& text, const std::string& kind,
                    const std::string& range, Number lowest, Number highest) {
    Number value{};
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    const bool whole = !text.empty() && result.ptr == end;
    if (whole && result.ec == std::errc::result_out_of_range) {
        throw usage_error(flag + " needs " + range + ", not '" + text + "'");
    }
    if (!whole || result.ec != std::errc()) {
        throw usage_error(flag + " needs " + kind + ", not '" + text + "'");
    }
    if (!(value >= lowest && value <= highest)) {
        throw usage_error(flag + " needs " + range + ", not '" + text + "'");
    }
    return value;
}

long long parse_count(const std::string& flag, const std::string& text) {
    const std::string kind = "a whole number of 0 or more";
    return parse_number<long long>(flag, text, kind, kind, 0,
                                   std::numeric_limits<long long>::max());
}

// The library filters with a finite threshold above 0; 0 leaves the
// pictures as decoded, as the window's threshold slider at 0 does.
float parse_threshold(const std::string& flag, const std::string& text) {
    return static_cast<float>(parse_number<double>(flag, text, "a number or auto",
                                                   "a finite number of 0 or more, or auto", 0.0,
                                                   std::numeric_limits<float>::max()));
}

// The option that chose `mode`, as the messages name it.
std::string mode_name(output_mode mode) {
    switch (mode) {
        case output_mode::md5: return "--md5";
        case output_mode::raw: return "--raw";
        case output_mode::png: return "--png";
        case output_mode::null: return "--null";
        case output_mode::estimate: return "--estimate";
    }
    return "an output";
}

// A model file as --noise takes it; a usage error naming the file, and the
// line, when it cannot be read or does not parse.
trel_noise_model read_model_file(const std::string& flag, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw usage_error(flag + ": cannot read '" + path + "'");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    trel_noise_model model;
    std::string error;
    if (!parse_noise_model(text, model, error)) throw usage_error(path + ": " + error);
    return model;
}

// Takes getopt_long's options: "--flag VALUE", "--flag=VALUE", a long name
// shortened to any prefix that names one option, and the short forms. --help
// and --version are answered here and end the program.
options parse_arguments(int argc, char** argv) {
    options parsed;
    bool mode_given = false;
    const auto set_mode = [&](output_mode mode) {
        if (mode_given)
            throw usage_error(
                "only one of --md5, --raw, --png, --null and --estimate may be given");
        mode_given = true;
        parsed.mode = mode;
    };
    std::optional<double> sigma;
    std::optional<std::uint64_t> seed;
    std::string threshold_flag, noise_flag;  // as given, for their conflict
    bool colour_given = false, shapes_filter = false;
    const auto set_filter = [&](const std::string& flag) {
        if (!parsed.filter) parsed.filter_option = flag;
        parsed.filter = true;
    };

    opterr = 0;  // its complaints are made here, in the program's words
    for (;;) {
        int long_index = -1;
        const int id = getopt_long(argc, argv, short_options, long_options, &long_index);
        if (id == -1) break;
        // getopt_long has moved past the argument it complains of.
        const std::string argument = argv[optind - 1];
        if (id == ':') {
            throw usage_error((argument.rfind("--", 0) == 0 ? long_name(optopt)
                                                            : std::string{'-', char(optopt)}) +
                              " needs a value");
        }
        if (id == '?') {
            if (optopt >= option_md5) throw usage_error(long_name(optopt) + " takes no value");
            if (optopt != 0)
                throw usage_error("unknown option '-" + std::string{char(optopt)} + "'");
            throw usage_error(unknown_long_option(argument));
        }
        // The option as given, long or short, in its full name.
        const std::string flag = long_index >= 0 ? std::string("--") + long_options[long_index].name
                                                 : std::string{'-', char(id)};
        const std::string value = optarg ? optarg : "";
        switch (id) {
            case option_help: std::fputs(usage_text, stdout); std::exit(0);
            case option_version: std::printf("brisel-frames %s\n", BRISEL_VERSION); std::exit(0);
            case option_md5: set_mode(output_mode::md5); break;
            case option_raw: set_mode(output_mode::raw); break;
            case option_null: set_mode(output_mode::null); break;
            case option_estimate: set_mode(output_mode::estimate); break;
            case option_png:
                set_mode(output_mode::png);
                parsed.png_directory = value;
                if (value.empty()) throw usage_error(flag + " needs a directory");
                break;
            case option_start: parsed.start = parse_count(flag, value); break;
            case option_count: parsed.count = parse_count(flag, value); break;
            case option_time: parsed.time = true; break;
            case option_levels:
                parsed.setting.levels = parse_number<std::int32_t>(
                    flag, value, "a whole number",
                    "a whole number from 1 to " + std::to_string(most_levels), 1, most_levels);
                set_filter(flag);
                shapes_filter = true;
                break;
            case option_threshold:
                parsed.setting.estimated_threshold = value == "auto";
                if (!parsed.setting.estimated_threshold)
                    parsed.setting.threshold = parse_threshold(flag, value);
                set_filter(flag);
                shapes_filter = true;
                threshold_flag = flag;
                break;
            case option_noise:
                if (value.empty()) throw usage_error(flag + " needs auto or a file name");
                parsed.setting.estimated_model = value == "auto";
                if (!parsed.setting.estimated_model)
                    parsed.setting.noise_model =
                        std::make_shared<const trel_noise_model>(read_model_file(flag, value));
                set_filter(flag);
                shapes_filter = true;
                noise_flag = flag;
                break;
            case option_save:
                parsed.save = value;
                if (value.empty()) throw usage_error(flag + " needs a file name");
                break;
            case option_colour:
                if (value == filter_colour_name(filter_colour::rgb)) {
                    parsed.setting.colour = filter_colour::rgb;
                } else if (value == filter_colour_name(filter_colour::opponent)) {
                    parsed.setting.colour = filter_colour::opponent;
                } else {
                    throw usage_error(flag + " takes rgb or opponent, not '" + value + "'");
                }
                set_filter(flag);
                colour_given = true;
                break;
            case option_radius:
                parsed.radius = parse_number<std::int32_t>(
                    flag, value, "a whole number",
                    "a whole number from 0 to " + std::to_string(TREL_MAX_RADIUS), 0,
                    TREL_MAX_RADIUS);
                set_filter(flag);
                break;
            case option_device:
                parsed.device =
                    parse_number<std::int32_t>(flag, value, "a whole number", "a whole number",
                                               std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max());
                break;
            case option_output:
                parsed.output_file = value;
                if (value.empty()) throw usage_error(flag + " needs a file name");
                break;
            case option_codec:
                parsed.codec = value;
                if (value.empty()) throw usage_error(flag + " needs an encoder's name");
                break;
            case option_reference:
                parsed.reference = value;
                if (value.empty()) throw usage_error(flag + " needs a file name");
                break;
            case option_metrics:
                parsed.metrics = value;
                if (value.empty()) throw usage_error(flag + " needs a file name, or -");
                break;
            case option_add_noise:
                sigma = parse_number<double>(flag, value, "a number", "a number from 0 to 255", 0.0,
                                             largest_noise_sigma);
                break;
            case option_seed:
                seed = parse_number<std::uint64_t>(
                    flag, value, "a whole number of 0 or more",
                    "a whole number from 0 to " +
                        std::to_string(std::numeric_limits<std::uint64_t>::max()),
                    0, std::numeric_limits<std::uint64_t>::max());
                break;
        }
    }
    // getopt_long has moved every argument that is no option, and every one
    // after "--", to the end.
    if (optind >= argc) throw usage_error("no FILE given");
    if (optind + 1 < argc) {
        throw usage_error("more than one FILE given: '" + std::string(argv[optind + 1]) + "'");
    }
    parsed.file = argv[optind];
    if (!parsed.codec.empty() && parsed.output_file.empty()) {
        throw usage_error("--codec needs --output");
    }
    if (parsed.reference.empty() != parsed.metrics.empty()) {
        throw usage_error(parsed.reference.empty() ? "--metrics needs --reference"
                                                   : "--reference needs --metrics");
    }
    if (seed && !sigma) throw usage_error("--seed needs --add-noise");
    if (!threshold_flag.empty() && !noise_flag.empty())
        throw usage_error(threshold_flag + " and " + noise_flag +
                          " conflict: the filter takes a threshold or a noise model");
    if (parsed.radius > 0 && !noise_flag.empty())
        throw usage_error("--radius and " + noise_flag +
                          " conflict: the filter with a time radius takes a threshold");
    if (!parsed.save.empty() && parsed.mode != output_mode::estimate)
        throw usage_error("--save needs --estimate");
    if (const auto& model = parsed.setting.noise_model) {
        const filter_colour in_file =
            model->colour == TREL_COLOUR_OPPONENT ? filter_colour::opponent : filter_colour::rgb;
        if (colour_given && in_file != parsed.setting.colour)
            throw usage_error(std::string("the noise model is in ") + filter_colour_name(in_file) +
                              " colours, but --colour says " +
                              filter_colour_name(parsed.setting.colour));
        parsed.setting.colour = in_file;
    }
    if (sigma) parsed.noise = gaussian_noise{*sigma, seed.value_or(0)};
    const bool mode_writes_out =
        mode_given && (parsed.mode == output_mode::md5 || parsed.mode == output_mode::raw ||
                       parsed.mode == output_mode::estimate);
    if (parsed.metrics == "-" && mode_writes_out) {
        throw usage_error("--metrics - and " + mode_name(parsed.mode) +
                          " conflict: both write to standard output");
    }
    // The estimates are of the pictures as decoded: a filter given with them
    // shapes nothing but the video of --output.
    // --colour alone names the model's colour space.
    if (parsed.mode == output_mode::estimate && shapes_filter && parsed.output_file.empty()) {
        throw usage_error("--estimate and " + parsed.filter_option +
                          " conflict: the estimates are of the pictures as decoded, and a "
                          "filter with them is for the video of --output only");
    }
    if (parsed.mode == output_mode::estimate && parsed.output_file.empty()) parsed.filter = false;
    // The video is what was asked for: no MD5 lines unless asked for too.
    if ((!parsed.output_file.empty() || !parsed.metrics.empty()) && !mode_given)
        parsed.mode = output_mode::null;
    return parsed;
}

// What a shortage of memory stopped: "not enough memory to WHAT".
std::string not_enough_memory(const std::string& what) {
    return "not enough memory to " + what;
}

// What the system says of `error`, an errno value: "No space left on device".
std::string system_reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// A file descriptor, closed exactly once: by close(), which says whether the
// system took the file's last bytes, or else on destruction.
class file_descriptor {
public:
    explicit file_descriptor(int descriptor) : descriptor_(descriptor) {}
    ~file_descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;

    int get() const { return descriptor_; }
    // 0 when closing succeeded; the errno value otherwise. Only once.
    int close() {
        const int closed = ::close(descriptor_);
        descriptor_ = -1;
        return closed == 0 ? 0 : errno;
    }

private:
    int descriptor_;
};

// Why `file` cannot be read, as the system says it ("No such file or
// directory", "Permission denied", "Is a directory"); empty when its first
// byte can be read, so that it is the file's content that is at fault.
std::string unreadable_reason(const std::string& file) {
    // Non-blocking, so that a FIFO no one writes answers at once.
    const file_descriptor opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (opened.get() < 0) return system_reason(errno);
    char byte;
    if (::read(opened.get(), &byte, 1) < 0 && errno != EAGAIN) return system_reason(errno);
    return {};
}

// --png's pictures, DIR/000000.png onwards, each written whole or not at
// all (png_writer); a failure throws output_error, with the system's reason
// where it refused.
class png_files {
public:
    explicit png_files(boost::filesystem::path directory) : directory_(std::move(directory)) {
        boost::system::error_code error;
        boost::filesystem::create_directories(directory_, error);
        if (error)
            throw output_error("Could not write: " + directory_.string() + ": " + error.message());
    }

    void write(long long index, const std::uint8_t* rgb, int width, int height) {
        char name[32];
        std::snprintf(name, sizeof name, "%06lld.png", index);
        const boost::filesystem::path path = directory_ / name;
        if (writer_.write(path, rgb, width, height)) return;
        if (writer_.system_error() != 0)
            throw output_error("Could not write: " + path.string() + ": " + writer_.error());
        if (writer_.short_of_memory()) throw output_error(writer_.error() + ": " + path.string());
        throw output_error("Could not encode: " + path.string() + ": " + writer_.error());
    }

private:
    boost::filesystem::path directory_;
    png_writer writer_;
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

// How many pictures `file` delivers from its first, as a run from there
// numbers them: from the decoder's one read of the packets, or, where that
// cannot tell, by decoding them all. Nothing when it cannot be opened.
std::optional<std::int64_t> count_pictures(const std::string& file) {
    video_decoder decoder;
    if (!decoder.open(boost::filesystem::path(file))) return std::nullopt;
    std::int64_t count = decoder.picture_count();
    if (count < 0) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(decoder.width()) *
                                      static_cast<std::size_t>(decoder.height()) * 3);
        for (count = 0; decoder.next_frame(rgb.data());) ++count;
    }
    return count;
}

// "--start 7 is past the end: FILE has 5 pictures, numbered 0 to 4".
std::string past_the_end(long long start, const std::string& file, std::int64_t pictures) {
    const std::string numbered = pictures == 1
                                     ? " picture, numbered 0"
                                     : " pictures, numbered 0 to " + std::to_string(pictures - 1);
    return "--start " + std::to_string(start) + " is past the end: " + file + " has " +
           std::to_string(pictures) + numbered;
}

// Opens `file` in `pipeline` from picture `start`; says why not on standard
// error and returns false when it cannot be.
bool open_video(picture_pipeline& pipeline, const std::string& file, long long start) {
    pipeline.open(boost::filesystem::path(file), start);
    if (pipeline.wait_until_opened() == picture_pipeline::file_state::open) return true;
    const std::string reason = unreadable_reason(file);
    std::fprintf(stderr, "Could not open: %s%s\n", file.c_str(),
                 reason.empty() ? "" : (": " + reason).c_str());
    return false;
}

// Closes a file of our own that stdio opened.
struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// `a` and `b` name one file (the same device and inode).
bool same_file(const std::string& a, const std::string& b) {
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// --metrics' CSV, into a file or standard output, and the means it adds up.
// A file that is one of the two videos is refused before it is truncated.
class metrics_table {
public:
    metrics_table(const std::string& name, const std::vector<std::string>& videos) : name_(name) {
        for (const std::string& video : videos) {
            if (name != "-" && same_file(name, video))
                throw output_error("Could not write: " + name + ": it is the video " + video);
        }
        if (name == "-") {
            out_ = stdout;
        } else {
            owned_.reset(std::fopen(name.c_str(), "w"));
            if (!owned_)
                throw output_error("Could not write: " + name + ": " + system_reason(errno));
            out_ = owned_.get();
        }
        std::fputs("picture,time,psnr,ssim\n", out_);
    }

    // `seconds` NaN: a picture without a time, an empty field.
    void add(long long index, double seconds, const picture_quality& quality) {
        clip_.add(quality);
        const std::string time = std::isnan(seconds) ? "" : format_fixed(seconds, 3);
        std::fprintf(out_, "%lld,%s,%.4f,%.6f\n", index, time.c_str(), quality.psnr, quality.ssim);
    }

    // Writes the last bytes, then the means on standard error.
    void finish() {
        const bool written = std::fflush(out_) == 0 && std::ferror(out_) == 0;
        const int error = errno;
        if (owned_ && std::fclose(owned_.release()) != 0 && written) {
            throw output_error("Could not write: " + name_ + ": " + system_reason(errno));
        }
        if (!written) {
            throw output_error(name_ == "-"
                                   ? "Could not write to standard output"
                                   : "Could not write: " + name_ + ": " + system_reason(error));
        }
        std::fprintf(stderr, "mean: psnr %.4f ssim %.6f over %lld pictures\n", clip_.mean_psnr(),
                     clip_.mean_ssim(), clip_.pictures());
    }

private:
    std::string name_;
    std::unique_ptr<std::FILE, file_closer> owned_;
    std::FILE* out_ = nullptr;
    clip_quality clip_;
};

// The pictures filtered with a time radius: the pipeline decodes them (with
// its noise) and each is filtered here, on the main thread, with the
// `radius` decoded before it and after it, fewer at the clip's ends; a
// window holds 2 radius + 1 pictures at most.
class window_frames {
public:
    window_frames(picture_pipeline& pipeline, const filter_setting& setting, std::int32_t radius,
                  filter_stage_options filter)
        : pipeline_(pipeline), setting_(setting), radius_(radius), stage_(filter) {}

    // As picture_pipeline::wait_next; a picture that could not be filtered
    // for want of memory comes as its decoded self.
    std::optional<rendered_picture> wait_next() {
        const std::size_t side = static_cast<std::size_t>(radius_);
        while (!ended_ && window_.size() < current_ + side + 1) {
            const std::optional<rendered_picture> next = pipeline_.wait_next();
            if (!next) {
                ended_ = true;
                break;
            }
            window_.push_back(next->decoded);
        }
        if (current_ >= window_.size()) return std::nullopt;
        const picture_ptr decoded = window_[current_];
        rendered_picture taken{decoded, filter(*decoded)};
        ++current_;
        if (current_ > side) {
            window_.pop_front();
            --current_;
        }
        return taken;
    }

private:
    picture_ptr filter(const picture& source) {
        const auto start = clock_type::now();
        try {
            auto made = std::make_shared<picture>();
            made->index = source.index;
            made->timestamp = source.timestamp;
            made->seconds = source.seconds;
            made->width = source.width;
            made->height = source.height;
            made->rgb.resize(source.rgb.size());
            const float threshold = setting_.threshold;
            made->thresholds =
                setting_.estimated_threshold
                    ? estimate_noise(source.rgb.data(), static_cast<std::uint64_t>(source.width),
                                     static_cast<std::uint64_t>(source.height))
                    : channel_values{threshold, threshold, threshold};
            // The decoder gives every picture the size the file opened with.
            std::vector<const std::uint8_t*> pictures;
            for (const picture_ptr& p : window_) pictures.push_back(p->rgb.data());
            stage_.filter_window(made->rgb.data(), pictures.data(), pictures.size(), current_,
                                 static_cast<std::uint64_t>(source.width),
                                 static_cast<std::uint64_t>(source.height), setting_.levels,
                                 made->thresholds, setting_.colour, radius_);
            made->device = stage_.device();
            made->work_ms = milliseconds(clock_type::now() - start);
            return made;
        } catch (const std::bad_alloc&) {
            return window_[current_];
        } catch (const std::exception&) {
            // A fault of the library's, which its log has said.
            throw output_error("the filter library could not filter picture " +
                               std::to_string(source.index));
        }
    }

    picture_pipeline& pipeline_;
    filter_setting setting_;
    std::int32_t radius_;
    rgb_frame_filter stage_;
    std::deque<picture_ptr> window_;  // the decoded pictures the next one's window takes
    std::size_t current_ = 0;         // the next picture's place in window_
    bool ended_ = false;
};

// The pictures --estimate's noise model is made of: the first few, enough
// for a steady estimate.
constexpr std::size_t model_picture_count = 8;

// --estimate's noise model of `pictures`, in words on standard output, and
// into --save's file. Pictures too small or too flat to tell their noise
// from are said on standard error; false then when --save asked for the
// model, which cannot be written.
bool report_model(const options& opts, const std::vector<std::vector<std::uint8_t>>& pictures,
                  int width, int height) {
    rgb_frame_filter stage({TREL_DEVICE_CPU, TREL_LOG_ERROR});
    std::vector<const std::uint8_t*> given;
    for (const auto& picture : pictures) given.push_back(picture.data());
    trel_noise_model model;
    if (stage.estimate_model(given.data(), given.size(), static_cast<std::uint64_t>(width),
                             static_cast<std::uint64_t>(height), opts.setting.colour,
                             model) != TREL_OK) {
        std::fputs(
            "brisel-frames: the pictures are too small or too flat to estimate their "
            "noise model\n",
            stderr);
        return opts.save.empty();
    }
    std::fputs(describe_noise_model(model).c_str(), stdout);
    if (!opts.save.empty()) {
        std::ofstream out(opts.save, std::ios::binary);
        out << format_noise_model(model);
        out.close();
        if (!out) throw output_error("Could not write " + opts.save);
    }
    return true;
}

// Decodes ahead on one worker and filters ahead on another, as the window
// does (with --radius, filters on the main thread, window_frames); the pictures come out in order,
// each once. A reference is decoded ahead beside them on a worker of its own.
int play(const options& opts) {
    // The library says which device it takes and what fails; with --time
    // also the filter's speed, once a second.
    const filter_stage_options filter{opts.filter ? opts.device : TREL_DEVICE_CPU,
                                      opts.time ? TREL_LOG_DEBUG : TREL_LOG_INFO};
    picture_pipeline pipeline({}, picture_pipeline::limits{}, filter);
    std::optional<window_frames> windows;
    if (opts.filter && opts.radius > 0) {
        windows.emplace(pipeline, opts.setting, opts.radius, filter);
    } else if (opts.filter) {
        pipeline.set_filter(opts.setting);
    }
    pipeline.set_noise(opts.noise);
    if (!open_video(pipeline, opts.file, opts.start)) return 1;
    const int width = pipeline.width();
    const int height = pipeline.height();
    std::optional<picture_pipeline> reference;
    std::optional<metrics_table> metrics;
    if (!opts.reference.empty()) {
        reference.emplace();
        if (!open_video(*reference, opts.reference, opts.start)) return 1;
        if (reference->width() != width || reference->height() != height) {
            std::fprintf(stderr,
                         "brisel-frames: the reference %s is %dx%d, but %s is %dx%d: pictures "
                         "of different sizes cannot be measured against each other\n",
                         opts.reference.c_str(), reference->width(), reference->height(),
                         opts.file.c_str(), width, height);
            return 1;
        }
        metrics.emplace(opts.metrics, std::vector<std::string>{opts.file, opts.reference});
    }
    std::optional<png_files> png;
    if (opts.mode == output_mode::png) {
        png.emplace(opts.png_directory);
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
        wanted.input = opts.file;
        wanted.remove_on_signal = true;
        if (!video->open(wanted)) throw output_error("Could not write: " + video->error());
    }

    const auto start = clock_type::now();
    // The pictures --estimate's model is made of.
    std::vector<std::vector<std::uint8_t>> model_pictures;
    double decoding_ms = 0.0;
    double filtering_ms = 0.0;
    long long delivered = 0;
    bool pictures_ended = false;   // before --count was reached
    bool reference_ended = false;  // before the pictures did
    {
        progress_line progress(start);
        while (!opts.count || delivered < *opts.count) {
            const std::optional<rendered_picture> next =
                windows ? windows->wait_next() : pipeline.wait_next();
            if (!next) {
                if (pipeline.short_of_memory()) {
                    std::fprintf(stderr, "brisel-frames: %s\n",
                                 not_enough_memory("decode another " + std::to_string(width) + "x" +
                                                   std::to_string(height) + " picture")
                                     .c_str());
                    return 1;
                }
                pictures_ended = true;
                break;
            }
            std::optional<rendered_picture> clean;
            if (reference) {
                clean = reference->wait_next();
                if (!clean) {
                    reference_ended = true;
                    break;
                }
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
                case output_mode::png: png->write(index, picture.data(), width, height); break;
                case output_mode::null: break;
                case output_mode::estimate: {
                    // The picture's noise as decoded, filtered or not.
                    const channel_values sigma =
                        estimate_noise(next->decoded->rgb.data(), static_cast<std::uint64_t>(width),
                                       static_cast<std::uint64_t>(height));
                    std::printf("%lld %s %s %s\n", index, format_fixed(sigma[0], 3).c_str(),
                                format_fixed(sigma[1], 3).c_str(),
                                format_fixed(sigma[2], 3).c_str());
                    if (model_pictures.size() < model_picture_count)
                        model_pictures.push_back(next->decoded->rgb);
                    break;
                }
            }
            if (opts.time && opts.setting.estimated_threshold) {
                const channel_values& used = next->filtered->thresholds;
                std::fprintf(stderr, "%lld threshold %s %s %s\n", index,
                             format_fixed(used[0], 3).c_str(), format_fixed(used[1], 3).c_str(),
                             format_fixed(used[2], 3).c_str());
            }
            if (metrics) {
                metrics->add(
                    index, next->decoded->seconds,
                    measure_picture(picture.data(), clean->decoded->rgb.data(), width, height));
            }
            if (video && !video->write(picture.data(), next->decoded->timestamp)) {
                throw output_error("Could not write: " + video->error());
            }
            ++delivered;
            progress.update(delivered, clock_type::now());
        }
    }
    if (pictures_ended && delivered == 0 && opts.start > 0) {
        const std::optional<std::int64_t> pictures = count_pictures(opts.file);
        // A file that has pictures from `start` on but gave none (a read
        // error before them) ends as a file cut short does, with status 0.
        if (pictures && *pictures <= opts.start) {
            std::fprintf(stderr, "brisel-frames: %s\n",
                         past_the_end(opts.start, opts.file, *pictures).c_str());
            return 1;
        }
    }
    // Measured over the part the two have in common, and said so.
    if (reference_ended) {
        std::fprintf(stderr,
                     "brisel-frames: the reference %s ends before %s: measured the %lld "
                     "pictures they have in common\n",
                     opts.reference.c_str(), opts.file.c_str(), delivered);
    } else if (reference && pictures_ended && reference->wait_next()) {
        std::fprintf(stderr,
                     "brisel-frames: %s ends before the reference %s: measured the %lld "
                     "pictures they have in common\n",
                     opts.file.c_str(), opts.reference.c_str(), delivered);
    }
    if (metrics) metrics->finish();
    if (opts.mode == output_mode::estimate && !model_pictures.empty() &&
        !report_model(opts, model_pictures, width, height))
        return 1;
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
        return play(opts);
    } catch (const output_error& error) {
        std::fprintf(stderr, "brisel-frames: %s\n", error.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fputs("brisel-frames: not enough memory for a buffer of its own\n", stderr);
        return 1;
    }
}
