// SPDX-License-Identifier: MIT
// trel.so, the VapourSynth plug-in, in VapourSynth's core, driven by
// vapoursynth_host (a C host of the tests' own): trel.Denoise on RGB24
// gives brisel-frames' bytes at the same settings, on RGBS the same
// pictures within the bytes' truncation; several instances with different
// settings run in one graph on 8 core threads, each frame of each asked for
// at once; formats, colour modes and values it does not take are refused
// by name.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

constexpr int width = 96;
constexpr int height = 64;
constexpr int frames = 6;
constexpr int core_threads = 8;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A setting as trel.Denoise's arguments and as brisel-frames' options.
struct setting_case {
    const char* name;
    std::string arguments;  // the host's SETTING: "-" for the function's defaults
    std::string levels;
    std::string threshold;
    std::string colour;
    std::string radius = "0";
};

const std::vector<setting_case>& settings() {
    static const std::vector<setting_case> table = {
        {"defaults: levels 3, threshold 10, opponent colours", "-", "3", "10", "opponent"},
        {"one level, channel by channel", "levels=1,threshold=27,colour=rgb", "1", "27", "rgb"},
        {"block matching in opponent colours", "levels=5,threshold=10", "5", "10", "opponent"},
        {"sixteen levels, channel by channel", "levels=16,threshold=35,colour=rgb", "16", "35",
         "rgb"},
        {"threshold 0 leaves the pictures", "levels=4,threshold=0,colour=rgb", "4", "0", "rgb"},
        {"a fractional threshold", "levels=2,threshold=12.5,colour=opponent", "2", "12.5",
         "opponent"},
        {"radius 1: each frame with its neighbours", "levels=4,threshold=12,radius=1", "4", "12",
         "opponent", "1"},
        {"radius 3, channel by channel", "levels=4,threshold=12,colour=rgb,radius=3", "4", "12",
         "rgb", "3"},
    };
    return table;
}

// The pictures, made once: noisy patches and a noisy gradient in turn, as
// packed RGB24, and the same in a lossless clip for brisel-frames.
class VapoursynthPlugin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new scratch_dir;
        std::vector<std::vector<std::uint8_t>> pictures;
        for (int i = 0; i < frames; ++i) {
            const picture_kind kind = i % 2 ? picture_kind::gradient : picture_kind::patches;
            pictures.push_back(with_noise(make_picture(kind, width, height, i), 12.0, 31 + i));
        }
        std::ofstream raw(input().string(), std::ios::binary);
        for (const auto& picture : pictures) {
            raw.write(reinterpret_cast<const char*>(picture.data()),
                      static_cast<std::streamsize>(picture.size()));
        }
        raw.close();
        encode_pictures(clip(), pictures, width, height, {"-c:v", "ffv1", "-pix_fmt", "bgr0"});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path input() { return *dir_ / "pictures.rgb"; }
    static fs::path clip() { return *dir_ / "pictures.mkv"; }

    // brisel-frames' pictures of the clip at a setting, or as decoded.
    static const std::string& expected(const setting_case* setting) {
        static std::map<const setting_case*, std::string> made;
        auto found = made.find(setting);
        if (found != made.end()) return found->second;
        std::vector<std::string> argv = {BRISEL_FRAMES, "--raw"};
        if (setting) {
            argv.insert(argv.end(), {"--levels", setting->levels, "--threshold", setting->threshold,
                                     "--colour", setting->colour, "--radius", setting->radius});
        }
        argv.push_back(clip().string());
        const command_result result = run_command(argv);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return made[setting] = result.out;
    }

    // The host on `format` pictures with one output for each setting;
    // the outputs' files. It runs in `work`, where the arguments' file names
    // are found (the host takes a '/' between values).
    command_result host(const std::string& format, const std::vector<std::string>& arguments,
                        std::vector<fs::path>* outputs = nullptr) {
        std::vector<std::string> argv = {"env",
                                         "-C",
                                         work.path().string(),
                                         VAPOURSYNTH_HOST,
                                         TREL_VAPOURSYNTH_PLUGIN,
                                         std::to_string(core_threads),
                                         format,
                                         std::to_string(width),
                                         std::to_string(height),
                                         std::to_string(frames),
                                         input().string()};
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const fs::path out = work / ("out" + std::to_string(i));
            if (outputs) outputs->push_back(out);
            argv.push_back(out.string());
            argv.push_back(arguments[i]);
        }
        return run_command(argv);
    }

    static scratch_dir* dir_;
    scratch_dir work;
};

scratch_dir* VapoursynthPlugin::dir_ = nullptr;

// The pictures the plug-in is handed are brisel-frames' decoded ones, and
// the filter changes them (unless the threshold is 0).
TEST_F(VapoursynthPlugin, TheClipHoldsTheHostsPictures) {
    const std::string decoded = expected(nullptr);
    ASSERT_EQ(decoded.size(), std::size_t{3} * width * height * frames);
    EXPECT_TRUE(decoded == read_bytes(input()));
    for (const setting_case& setting : settings()) {
        SCOPED_TRACE(setting.name);
        EXPECT_EQ(expected(&setting) == decoded, setting.threshold == "0");
    }
}

TEST_F(VapoursynthPlugin, EachSettingGivesBriselFramesBytes) {
    for (const setting_case& setting : settings()) {
        SCOPED_TRACE(setting.name);
        std::vector<fs::path> outputs;
        const command_result ran = host("RGB24", {setting.arguments}, &outputs);
        ASSERT_EQ(ran.exit_status, 0) << ran.err;
        const std::string got = read_bytes(outputs[0]);
        const std::string& wanted = expected(&setting);
        ASSERT_EQ(got.size(), wanted.size());
        EXPECT_TRUE(got == wanted) << "trel.Denoise's pictures differ from brisel-frames'";
    }
}

// Every setting an instance of its own in one graph, every frame of every
// instance asked for at once on 8 threads.
TEST_F(VapoursynthPlugin, InstancesWithDifferentSettingsShareAGraph) {
    std::vector<std::string> arguments;
    for (const setting_case& setting : settings()) arguments.push_back(setting.arguments);
    std::vector<fs::path> outputs;
    const command_result ran = host("RGB24", arguments, &outputs);
    ASSERT_EQ(ran.exit_status, 0) << ran.err;
    for (std::size_t i = 0; i < settings().size(); ++i) {
        SCOPED_TRACE(settings()[i].name);
        const std::string got = read_bytes(outputs[i]);
        const std::string& wanted = expected(&settings()[i]);
        ASSERT_EQ(got.size(), wanted.size());
        EXPECT_TRUE(got == wanted) << "trel.Denoise's pictures differ from brisel-frames'";
    }
}

// On RGBS (0 to 1) the plug-in filters the values as grey levels 0 to 255:
// each value, times 255, is brisel-frames' byte before its truncation.
TEST_F(VapoursynthPlugin, FloatPicturesAreTheBytesBeforeTruncation) {
    const std::vector<const setting_case*> rows = {&settings()[0], &settings()[1], &settings()[2],
                                                   &settings()[6], &settings()[7]};
    std::vector<std::string> arguments;
    for (const setting_case* setting : rows) arguments.push_back(setting->arguments);
    std::vector<fs::path> outputs;
    const command_result ran = host("RGBS", arguments, &outputs);
    ASSERT_EQ(ran.exit_status, 0) << ran.err;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]->name);
        const std::string got = read_bytes(outputs[i]);
        const std::string& wanted = expected(rows[i]);
        ASSERT_EQ(got.size(), wanted.size() * sizeof(float));
        std::size_t outside = 0;
        double worst = 0.0;
        for (std::size_t j = 0; j < wanted.size(); ++j) {
            float value;
            std::memcpy(&value, got.data() + j * sizeof(float), sizeof(float));
            const double grey = 255.0 * value;
            const double byte = static_cast<unsigned char>(wanted[j]);
            // truncation: byte <= grey < byte + 1, give or take the rounding
            // of the division by 255 and back
            const double off = grey < byte ? byte - grey : std::max(0.0, grey - byte - 1.0);
            if (off > 1e-3) ++outside;
            worst = std::max(worst, off);
        }
        EXPECT_EQ(outside, 0u) << "furthest " << worst << " grey levels from the byte";
    }
}

// A noise model instead of a threshold: noise="auto" gives brisel-frames'
// --noise auto bytes (each frame's own model), noise_file its --noise FILE
// bytes, and noise_scale=0 leaves the frames as they are.
TEST_F(VapoursynthPlugin, TakesANoiseModelAsBriselFramesDoes) {
    const fs::path model = work / "model.txt";
    std::ofstream(model.string()) << "brisel-noise-model 1\ncolour opponent\nsigma 0 9 10 12\n"
                                     "sigma 1 5 5 5\nsigma 2 4 4 4\n";
    const fs::path rgb_model = work / "rgb-model.txt";
    std::ofstream(rgb_model.string()) << "brisel-noise-model 1\ncolour rgb\nsigma 0 9 9 9\n"
                                         "sigma 1 12 12 12\nsigma 2 6 6 6\n";
    struct model_case {
        const char* name;
        std::string arguments;
        std::vector<std::string> frames_options;  // brisel-frames'; empty: as decoded
    };
    const std::vector<model_case> cases = {
        {"auto, opponent colours",
         "noise=auto",
         {"--levels", "3", "--noise", "auto", "--colour", "opponent"}},
        {"auto, channel by channel",
         "levels=4,noise=auto,colour=rgb",
         {"--levels", "4", "--noise", "auto", "--colour", "rgb"}},
        {"a model file",
         "levels=4,noise_file=model.txt",
         {"--levels", "4", "--noise", model.string(), "--colour", "opponent"}},
        {"a model file in its own colours",
         "levels=2,noise_file=rgb-model.txt",
         {"--levels", "2", "--noise", rgb_model.string(), "--colour", "rgb"}},
        {"a scale of 0 leaves the frames", "noise=auto,noise_scale=0.0,colour=rgb", {}},
    };
    const std::string decoded = expected(nullptr);
    for (const model_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<fs::path> outputs;
        const command_result ran = host("RGB24", {row.arguments}, &outputs);
        ASSERT_EQ(ran.exit_status, 0) << ran.err;
        std::string wanted = decoded;
        if (!row.frames_options.empty()) {
            std::vector<std::string> argv = {BRISEL_FRAMES, "--raw"};
            argv.insert(argv.end(), row.frames_options.begin(), row.frames_options.end());
            argv.push_back(clip().string());
            const command_result frames_ran = run_command(argv);
            ASSERT_EQ(frames_ran.exit_status, 0) << frames_ran.err;
            wanted = frames_ran.out;
            EXPECT_NE(wanted, decoded) << "the model changes the frames";
        }
        const std::string got = read_bytes(outputs[0]);
        ASSERT_EQ(got.size(), wanted.size());
        EXPECT_TRUE(got == wanted) << "trel.Denoise's pictures differ from brisel-frames'";
    }
}

// What trel.Denoise refuses, each by name, before any frame is made.
TEST_F(VapoursynthPlugin, RefusesWhatItDoesNotTake) {
    struct refusal_case {
        const char* name;
        std::string format;
        std::string arguments;
        std::string message;  // a part of what the host reports
    };
    const fs::path bad_model = work / "bad.txt";
    std::ofstream(bad_model.string()) << "brisel-noise-model 1\nsigma 0 1\n";
    const refusal_case cases[] = {
        {"grey", "GRAY8", "-", "Gray8"},
        {"YUV 4:2:0", "YUV420P8", "-", "YUV420P8"},
        {"16-bit RGB", "RGB48", "-", "RGB48"},
        {"half floats", "RGBH", "-", "RGBH"},
        {"float YUV", "YUV444PS", "-", "YUV444PS"},
        {"no such colour mode", "RGB24", "colour=lab", "lab"},
        {"0 levels", "RGB24", "levels=0", "levels"},
        {"17 levels", "RGB24", "levels=17", "levels"},
        {"a negative threshold", "RGB24", "threshold=-1", "threshold"},
        {"an infinite threshold", "RGB24", "threshold=inf", "threshold"},
        {"not a number", "RGB24", "threshold=nan", "threshold"},
        {"a negative radius", "RGB24", "radius=-1", "radius must be a whole number from 0 to 3"},
        {"a radius above 3", "RGB24", "radius=4", "radius must be a whole number from 0 to 3"},
        {"no such noise", "RGB24", "noise=loud", "noise must be \"auto\", not \"loud\""},
        {"no model file", "RGB24", "noise_file=none.txt", "none.txt cannot be read"},
        {"a model file that does not parse", "RGB24", "noise_file=bad.txt", "bad.txt: line 2: "},
        {"auto and a model file", "RGB24", "noise=auto,noise_file=bad.txt", "conflict"},
        {"auto and a threshold", "RGB24", "noise=auto,threshold=10.0",
         "threshold and a noise model conflict"},
        {"auto and a radius", "RGB24", "noise=auto,radius=1",
         "radius is not taken with a noise model"},
        {"a scale without a model", "RGB24", "noise_scale=2.0",
         "noise_scale needs noise=\"auto\" or noise_file"},
        {"a negative scale", "RGB24", "noise=auto,noise_scale=-1.0", "noise_scale must be"},
    };
    for (const refusal_case& row : cases) {
        SCOPED_TRACE(row.name);
        const command_result ran = host(row.format, {row.arguments});
        EXPECT_EQ(ran.exit_status, 1);
        EXPECT_NE(ran.err.find("trel.Denoise: "), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find(row.message), std::string::npos) << ran.err;
    }
}

}  // namespace
