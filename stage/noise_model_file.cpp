// SPDX-License-Identifier: MIT
#include "noise_model_file.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads, writes and describes a noise model as lines of text, each a keyword followed by its
// values. parse_noise_model splits lines with words_of, converts values with read_number and fills
// a local model that replaces the caller's only when the whole text is accepted.
// format_noise_model writes the same keywords in the same layout, so a change to one must be
// matched in the other. describe_noise_model makes text for people instead, summing up each
// spectrum through band_powers and noise_looks_white.
constexpr const char* header = "brisel-noise-model";
constexpr int format_version = 1;
constexpr int spectrum_size = 64;

// A value as the file holds it: a number the whole word is.
bool read_number(const std::string& word, double& value) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // strtod stops at the first character it can't use, so "1.5x" leaves `end` short of the word's
    // end and is refused. It also accepts "nan" and "inf", which is why the callers check ranges
    // themselves.
    value = std::strtod(word.c_str(), &end);
    return end == word.c_str() + word.size() && errno == 0;
}

std::vector<std::string> words_of(const std::string& line) {
    // Without a '#', find gives npos and substr keeps the whole line. A blank or comment-only line
    // yields no words, and the parser skips it.
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The three bands of frequencies the description compares: coarse
// (u + v of 1 to 4), middle (5 to 9) and fine (10 to 14), each one's mean
// relative power.
std::array<double, 3> band_powers(const float spectrum[spectrum_size]) {
    std::array<double, 3> sums{}, counts{};
    for (int k = 1; k < spectrum_size; ++k) {
        // The 64 powers are taken as an 8x8 grid, index k being row k / 8 and column k % 8: k = 19
        // gives 3 + 2 = 5, the middle band. The loop starts at 1, leaving out k = 0, whose
        // frequency is 0. The bands hold 14, 34 and 15 entries, so no count is 0 in the division
        // below.
        const int frequency = k % 8 + k / 8;
        const int band = frequency <= 4 ? 0 : frequency <= 9 ? 1 : 2;
        sums[band] += spectrum[k];
        counts[band] += 1;
    }
    for (int b = 0; b < 3; ++b) sums[b] /= counts[b];
    return sums;
}

}  // namespace

// The header must be the first line with words; the other lines may come in any order. Colour and
// the three sigma lines are required, while spectrum, confidence and blocks keep the defaults set
// here when absent. On failure `error` names the line and `model` is left untouched.
bool parse_noise_model(const std::string& text, trel_noise_model& model, std::string& error) {
    trel_noise_model read;
    trel_noise_model_default(&read, TREL_COLOUR_RGB, 0.0f);
    bool seen_header = false, seen_colour = false, seen_confidence = false, seen_blocks = false;
    bool seen_sigma[3] = {}, seen_spectrum[3] = {};
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    const auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        const std::vector<std::string> words = words_of(line);
        if (words.empty()) continue;
        const std::string& key = words[0];
        if (!seen_header) {
            if (key != header)
                return fail(std::string("expected \"") + header + " 1\", not '" + key + "'");
            if (words.size() != 2 || words[1] != std::to_string(format_version))
                return fail(std::string("this program reads ") + header + " " +
                            std::to_string(format_version) + " only");
            seen_header = true;
            continue;
        }
        // Each value after the keyword as a number.
        std::vector<double> values;
        // Runs before the keyword is looked at, so an unknown keyword with a bad value is reported
        // for the value. Values sit one place before their words: values[0] is words[1].
        for (std::size_t i = 1; i < words.size(); ++i) {
            double v = 0;
            if (key != "colour" && !read_number(words[i], v))
                return fail("'" + words[i] + "' is not a number");
            values.push_back(v);
        }
        // Checks the channel that sigma and spectrum lines start with and marks it as seen. It
        // returns false with `error` already set, so callers just return. The comparison is by
        // number, so "1.0" also means channel 1.
        const auto channel = [&](bool seen[3], int& c) {
            if (values.empty()) return fail(key + " needs a channel, 0, 1 or 2");
            if (values[0] != 0 && values[0] != 1 && values[0] != 2)
                return fail(key + "'s channel '" + words[1] + "' is not 0, 1 or 2");
            c = static_cast<int>(values[0]);
            if (seen[c]) return fail(key + " " + words[1] + " given twice");
            seen[c] = true;
            return true;
        };
        if (key == "colour") {
            if (seen_colour) return fail("colour given twice");
            if (words.size() != 2 || (words[1] != "rgb" && words[1] != "opponent"))
                return fail("colour takes rgb or opponent");
            read.colour = words[1] == "rgb" ? TREL_COLOUR_RGB : TREL_COLOUR_OPPONENT;
            seen_colour = true;
        } else if (key == "sigma") {
            int c = 0;
            if (!channel(seen_sigma, c)) return false;
            if (values.size() != 1 + TREL_NOISE_LEVELS)
                return fail("sigma takes a channel and 3 deviations, dark, mid and bright");
            for (int l = 0; l < TREL_NOISE_LEVELS; ++l) {
                const double v = values[1 + l];
                // Written as a negated acceptance, so that a NaN, which fails every comparison, is
                // refused. The message takes words[2 + l] because the keyword and the channel come
                // first.
                if (!(std::isfinite(v) && v >= 0 && v <= 255))
                    return fail("deviation '" + words[2 + l] + "' is not from 0 to 255");
                read.sigma[c][l] = static_cast<float>(v);
            }
        } else if (key == "spectrum") {
            int c = 0;
            if (!channel(seen_spectrum, c)) return false;
            if (values.size() != 1 + spectrum_size)
                return fail("spectrum takes a channel and 64 powers, not " +
                            std::to_string(values.size() - 1));
            for (int k = 0; k < spectrum_size; ++k) {
                // Converted before the test, so a power too small for a float, such as 1e-60, has
                // become 0 and is refused.
                const float v = static_cast<float>(values[1 + k]);
                if (!(std::isfinite(v) && v > 0))
                    return fail("power '" + words[2 + k] + "' is not a finite number above 0");
                read.spectrum[c][k] = v;
            }
        } else if (key == "confidence") {
            if (seen_confidence) return fail("confidence given twice");
            if (values.size() != 1 || !(values[0] >= 0 && values[0] <= 1))
                return fail("confidence takes one number from 0 to 1");
            read.confidence = static_cast<float>(values[0]);
            seen_confidence = true;
        } else if (key == "blocks") {
            if (seen_blocks) return fail("blocks given twice");
            // The upper limit is the largest 32-bit signed integer, checked before the cast
            // because converting a double out of range is undefined. The floor test refuses 2.5.
            if (values.size() != 1 || !(values[0] >= 0 && values[0] <= 2147483647.0) ||
                values[0] != std::floor(values[0]))
                return fail("blocks takes one whole number of 0 or more");
            read.blocks = static_cast<std::int32_t>(values[0]);
            seen_blocks = true;
        } else {
            return fail("unknown keyword '" + key + "'");
        }
    }
    ++number;
    if (!seen_header) return fail(std::string("the file ends before \"") + header + " 1\"");
    if (!seen_colour) return fail("the file ends without a colour line");
    for (int c = 0; c < 3; ++c)
        if (!seen_sigma[c])
            return fail("the file ends without a sigma line for channel " + std::to_string(c));
    model = read;
    return true;
}

std::string format_noise_model(const trel_noise_model& model) {
    std::string out = std::string(header) + " " + std::to_string(format_version) + "\n";
    out += model.colour == TREL_COLOUR_OPPONENT ? "colour opponent\n" : "colour rgb\n";
    char number[32];
    // Nine significant digits give a float back exactly.
    const auto put = [&](double v) {
        // The leading space separates values, which is why the keywords are appended without one.
        std::snprintf(number, sizeof number, " %.9g", v);
        out += number;
    };
    for (int c = 0; c < 3; ++c) {
        out += "sigma " + std::to_string(c);
        for (float v : model.sigma[c]) put(v);
        out += "\n";
    }
    for (int c = 0; c < 3; ++c) {
        out += "spectrum " + std::to_string(c);
        for (float v : model.spectrum[c]) put(v);
        out += "\n";
    }
    out += "confidence";
    put(model.confidence);
    out += "\nblocks " + std::to_string(model.blocks) + "\n";
    return out;
}

// White means each band's mean power is strictly less than 0.2 away from 1: bands of 1.15, 0.9 and
// 1.0 pass, while 1.25 in one of them fails.
bool noise_looks_white(const trel_noise_model& model, int channel) {
    bool white = true;
    for (double b : band_powers(model.spectrum[channel])) white = white && std::fabs(b - 1.0) < 0.2;
    return white;
}

// `text` is reused for the heading and for each channel's row, so it is appended to `out` before
// the next snprintf overwrites it.
std::string describe_noise_model(const trel_noise_model& model) {
    const bool opponent = model.colour == TREL_COLOUR_OPPONENT;
    static const char* const rgb_names[3] = {"red", "green", "blue"};
    static const char* const opponent_names[3] = {"luminance", "red-blue", "green-magenta"};
    char text[256];
    std::snprintf(text, sizeof text,
                  "noise model (%s colours, %d flat blocks, confidence %.2f): deviation at "
                  "dark, mid, bright\n",
                  opponent ? "opponent" : "rgb", static_cast<int>(model.blocks),
                  static_cast<double>(model.confidence));
    std::string out = text;
    for (int c = 0; c < 3; ++c) {
        const std::array<double, 3> bands = band_powers(model.spectrum[c]);
        char spectrum[96];
        if (noise_looks_white(model, c)) {
            std::snprintf(spectrum, sizeof spectrum, "white");
        } else {
            std::snprintf(spectrum, sizeof spectrum,
                          "correlated: coarse, middle, fine detail %.2f, %.2f, %.2f of the mean",
                          bands[0], bands[1], bands[2]);
        }
        std::snprintf(text, sizeof text, "  %-14s %6.2f %6.2f %6.2f  %s\n",
                      (opponent ? opponent_names : rgb_names)[c],
                      static_cast<double>(model.sigma[c][0]),
                      static_cast<double>(model.sigma[c][1]),
                      static_cast<double>(model.sigma[c][2]), spectrum);
        out += text;
    }
    return out;
}
