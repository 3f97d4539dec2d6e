// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include <wx/string.h>

#include "noise_model_file.h"

namespace {

// GTK's options, as its option group declares them in GTK 3: whether each
// takes a value.
struct toolkit_option {
    // Compared with the whole part of an argument before any "=", so a shortened form such as
    // --disp is an unknown option.
    std::string_view name;
    // When true and the argument has no "=", the argument after it is taken as the value; when
    // false, a value after "=" is a usage error.
    bool takes_value;
};
constexpr std::array<toolkit_option, 5> toolkit_options = {{
    {"--display", true},
    {"--class", true},
    {"--name", true},
    {"--gtk-module", true},
    {"--g-fatal-warnings", false},
}};

// FromUTF8() gives an empty string for bytes that are not UTF-8, so an empty result from non-empty
// input marks them invalid. Empty input also converts to an empty string, and has to be let
// through first.
bool is_utf8(const std::string& bytes) {
    return bytes.empty() || !wxString::FromUTF8(bytes.data(), bytes.size()).empty();
}

// A prefix that no argument begins with, so that a stand-in cannot be
// taken for an argument the user gave.
std::string stand_in_prefix(const std::vector<std::string>& arguments) {
    // Grown by one "-" until no argument begins with it. With "brisel-argument-3" among the
    // arguments the result is "brisel-argument--". The loop ends at the latest when the prefix is
    // longer than the longest argument.
    std::string prefix = "brisel-argument-";
    // Captures the prefix by reference, so each call tests it as grown so far.
    const auto taken = [&] {
        return std::any_of(arguments.begin(), arguments.end(),
                           [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
    };
    while (taken()) prefix += '-';
    return prefix;
}

// A device's number, or -1 for the CPU path: --device's value.
bool read_device(const std::string& text, std::int32_t& device) {
    // strtoll() would read empty text as 0 and leave nothing after it, which would pass the tests
    // below as device 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll() sets errno on overflow but does not clear it on success, so an old error would be
    // taken for this one's.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // A character left over rejects "1x", and "abc" too, where nothing is read. The range is
    // tested before the cast: 4294967296 would otherwise narrow to device 0. On failure `device`
    // keeps its value.
    if (errno != 0 || *end != '\0' || value < TREL_DEVICE_CPU ||
        value > std::numeric_limits<std::int32_t>::max())
        return false;
    device = static_cast<std::int32_t>(value);
    return true;
}

// The options that judge the filter against something else, and --noise,
// each with a value.
constexpr std::array<std::string_view, 5> judging_options = {"--reference", "--add-noise", "--seed",
                                                             "--compare", "--noise"};

// Takes `value` as the option `name`'s; what is wrong with it otherwise.
std::string take_judging_value(command_line& read, const std::string& name,
                               const std::string& value) {
    // An empty name in command_line means the option was not given, and the number conversions
    // below would take empty text as 0; so neither kind may be empty.
    if (value.empty()) return "option '" + name + "' needs a value";
    if (name == "--reference") {
        read.reference = value;
    } else if (name == "--compare") {
        read.compare = value;
    } else if (name == "--noise") {
        read.noise_file = value;
    } else if (name == "--add-noise") {
        char* end = nullptr;
        errno = 0;
        const double sigma = std::strtod(value.c_str(), &end);
        // Written as a negated range so that "nan", for which both comparisons are false, is
        // refused as well. "inf" fails the upper bound.
        if (*end || errno || !(sigma >= 0.0 && sigma <= 255.0))
            return "option '--add-noise' takes a deviation from 0 to 255, not '" + value + "'";
        read.noise_sigma = sigma;
    } else {
        // Only --seed is left here: the branches above take the other four names of
        // judging_options.
        char* end = nullptr;
        errno = 0;
        const unsigned long long seed = std::strtoull(value.c_str(), &end, 10);
        // strtoull() accepts a sign and leading blanks, and turns "-1" into 18446744073709551615;
        // the digits test refuses those. errno catches a number beyond 64 bits.
        if (*end || errno || value.find_first_not_of("0123456789") != std::string::npos)
            return "option '--seed' takes a whole number, not '" + value + "'";
        read.seed = seed;
    }
    // An empty string is success; the caller fails on any other.
    return {};
}

}  // namespace

const char* usage_text() {
    return "usage: brisel [OPTION]... [VIDEO]\n"
           "Plays VIDEO in a window, as decoded and filtered, to judge the filter on it.\n"
           "  -h, --help               this text\n"
           "      --version            the program's version\n"
           "      --device N           the OpenCL device to filter on, or -1 for the filter\n"
           "                           library's CPU path (default: the first GPU, else the\n"
           "                           CPU path)\n"
           "      --reference CLEAN    measure the renderings against CLEAN (PSNR, SSIM)\n"
           "      --add-noise SIGMA    add white Gaussian noise of SIGMA grey levels to\n"
           "                           VIDEO, itself the reference unless --reference\n"
           "      --seed N             the noise's seed (0 unless given)\n"
           "      --compare OTHER      show OTHER as B, in step by the timestamps\n"
           "      --noise FILE         filter for the noise model in FILE (brisel-frames\n"
           "                           --estimate --save FILE), the threshold scaling it\n"
           "      --                   the end of the options: the video's name follows\n"
           "The toolkit's options are taken too: --display=DISPLAY, --name=NAME,\n"
           "--class=CLASS, --gtk-module=MODULES and --g-fatal-warnings.\n";
}

// One pass from left to right, where `i` also steps over a value given as a separate argument. The
// result depends on the arguments alone, so main() and app::OnInit(), reading the same
// g_arguments, get the same answer.
command_line read_command_line(const std::vector<std::string>& arguments) {
    command_line read;
    const auto fail = [&](std::string error) {
        read.asked = command_line::outcome::usage_error;
        read.error = std::move(error);
        return read;
    };
    // Needed beside read.seed, since 0 is both the default and a seed the user may give.
    bool seed_given = false;
    // Tested only at the end of the options, because --add-noise may follow --seed: `--seed 5
    // --add-noise 10` is accepted.
    const auto done = [&]() -> command_line {
        if (seed_given && !read.noise_sigma) return fail("option '--seed' needs --add-noise");
        return read;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            read.after_options.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      arguments.end());
            return done();
        }
        // Shorter than two characters covers "" and "-", both names; the length test also keeps
        // argument[0] from being read on an empty argument.
        if (argument.size() < 2 || argument[0] != '-') {
            read.for_toolkit.push_back(argument);
            continue;
        }
        // Without "=" find() gives npos and the name is the whole argument. "--device=2" gives the
        // name "--device", 8 of 10 characters, so it has a value; "--device=" has one too, an
        // empty one.
        const std::string name = argument.substr(0, argument.find('='));
        const bool has_value = name.size() < argument.size();
        if (name == "-h" || name == "--help" || name == "--version") {
            if (has_value) return fail("option '" + name + "' takes no value");
            read.asked =
                name == "--version" ? command_line::outcome::version : command_line::outcome::help;
            // Returns without done(), so `--seed 3 --help` shows the help instead of failing for
            // want of --add-noise.
            return read;
        }
        if (name == "--device") {
            std::string value;
            if (has_value) {
                value = argument.substr(name.size() + 1);
            } else if (i + 1 < arguments.size()) {
                // The next argument is the value whatever it looks like, which is what lets
                // `--device -1` work.
                value = arguments[++i];
            } else {
                return fail("option '--device' needs a value");
            }
            if (!read_device(value, read.device))
                return fail("option '--device' takes a device's number or -1, not '" + value + "'");
            continue;
        }
        if (std::find(judging_options.begin(), judging_options.end(), name) !=
            judging_options.end()) {
            // Must come before the ++i below, which would index past the end.
            if (!has_value && i + 1 == arguments.size())
                return fail("option '" + name + "' needs a value");
            const std::string value = has_value ? argument.substr(name.size() + 1) : arguments[++i];
            if (name == "--seed") seed_given = true;
            if (std::string wrong = take_judging_value(read, name, value); !wrong.empty())
                return fail(std::move(wrong));
            continue;
        }
        const auto option = std::find_if(toolkit_options.begin(), toolkit_options.end(),
                                         [&](const toolkit_option& o) { return o.name == name; });
        if (option == toolkit_options.end()) return fail("unknown option '" + name + "'");
        if (has_value && !option->takes_value) return fail("option '" + name + "' takes no value");
        // Passed on as typed, with a separate value following as its own argument, so that the
        // toolkit sees the same pair.
        read.for_toolkit.push_back(argument);
        if (option->takes_value && !has_value) {
            if (i + 1 == arguments.size()) return fail("option '" + name + "' needs a value");
            read.for_toolkit.push_back(arguments[++i]);
        }
    }
    return done();
}

std::vector<std::string> arguments_for_toolkit(const std::vector<std::string>& arguments) {
    const std::string prefix = stand_in_prefix(arguments);
    std::vector<std::string> handed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        handed.push_back(is_utf8(arguments[i]) ? arguments[i] : prefix + std::to_string(i));
    }
    return handed;
}

// `handed` matches `arguments` index by index, so a text found in the one gives the original bytes
// in the other.
std::vector<std::string> arguments_left_by_toolkit(const std::vector<std::string>& arguments,
                                                   const wxArrayString& left) {
    const std::vector<std::string> handed = arguments_for_toolkit(arguments);
    std::vector<std::string> kept;
    for (const wxString& text : left) {
        // The argument the toolkit made this text of, converting as it did:
        // distinct arguments give distinct texts, so the first one that
        // gives it has the bytes.
        const auto original = std::find_if(handed.begin(), handed.end(), [&](const std::string& h) {
            return wxString(h.c_str(), wxConvLocal) == text;
        });
        if (original == handed.end()) continue;  // not one of ours
        kept.push_back(arguments[static_cast<std::size_t>(original - handed.begin())]);
    }
    return kept;
}

std::vector<std::string> resolved_against(const boost::filesystem::path& directory,
                                          std::vector<std::string> names) {
    // app::OnInit() has an empty directory when the current one could not be read; names then stay
    // relative.
    if (directory.empty()) return names;
    for (std::string& name : names) {
        // "clip.mp4" against /home/u gives "/home/u/clip.mp4". An empty name must stay empty: it
        // stands for an option not given, and joined it would name the directory.
        if (!name.empty() && name.front() != '/') name = (directory / name).string();
    }
    return names;
}

bool read_noise_model_file(const std::string& path, trel_noise_model& model, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // An empty file sets the failure bit of `text`, not of `file`, so it goes on to the parser as
    // empty text.
    if (file) text << file.rdbuf();
    if (!file || file.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    if (!parse_noise_model(text.str(), model, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}
