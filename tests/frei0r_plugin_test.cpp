// SPDX-License-Identifier: MIT
// trel.so, the frei0r plug-in, in its hosts: FFmpeg's frei0r filter,
// GStreamer's frei0r elements, and instances on several threads of one
// process. Each gives the bytes brisel-frames gives with the same levels and
// threshold.

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

extern "C" {
#include <frei0r.h>
}

#include "support.h"
#include "trel.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

// Puts the program's path in front of the arguments, which are taken by value so that the caller's
// list stays as it was. Callers check exit_status before they use out.
command_result brisel_frames(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), BRISEL_FRAMES);
    return run_command(arguments);
}

// Reads in binary mode, so that no byte is translated. A file that cannot be opened gives an empty
// string, which the caller's size check then turns into a failure.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A clip of noisy pictures, which the filter visibly changes.
struct clip_case {
    // Also the source of the test's name, through row_name, so two rows need names that stay
    // different there.
    const char* name;
    picture_kind kind;
    int width;
    int height;
    std::vector<std::string> encoder;
    // Conversion options for ffmpeg, so that it turns the clip's pictures
    // into RGB as Brisel's decoder does.
    std::vector<std::string> conversion;
};

// The interface tests take rows 0 and 1 by index: both are lossless and need no conversion
// options, and their sizes differ (48x32 and 64x48), which the threads test relies on. New rows
// belong at the end.
const std::vector<clip_case>& clips() {
    static const std::vector<clip_case> table = {
        {"gradient FFV1 RGB",
         picture_kind::gradient,
         48,
         32,
         {"-c:v", "ffv1", "-pix_fmt", "bgr0"},
         {}},
        {"patches FFV1 RGB",
         picture_kind::patches,
         64,
         48,
         {"-c:v", "ffv1", "-pix_fmt", "bgr0"},
         {}},
        {"gradient H.264 4:2:0",
         picture_kind::gradient,
         64,
         32,
         {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "10"},
         {"-sws_flags", "lanczos+accurate_rnd"}},
    };
    return table;
}

// Pictures in each clip. The size check of the decoded bytes and the plug-in's picture loop count
// on the same number as make_clip.
constexpr int frames = 3;

// Returns nothing, so that fatal assertions can be used on the way. Such a failure only leaves the
// helper, which is why the callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void make_clip(const fs::path& file, const clip_case& clip) {
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < frames; ++i) {
        pictures.push_back(
            with_noise(make_picture(clip.kind, clip.width, clip.height, i), 12.0, 17 + i));
    }
    encode_pictures(file, pictures, clip.width, clip.height, clip.encoder);
}

// A setting as frei0r's parameters and as brisel-frames' options.
struct setting_case {
    const char* name;
    // The values stand in the order of the plug-in's parameters,
    // levels|threshold|colour|radius|auto, and those left out keep their defaults. Levels run from
    // 1 to 16 over 0..1 and the threshold is a hundredth of its value: "0.266667|0.1" is 1 + 15 *
    // 0.266667 = 5 levels and 100 * 0.1 = 10.
    std::string params;  // ffmpeg's filter_params; empty: the plug-in's defaults
    std::string levels;
    // Not passed on when noise is set. The auto rows hold 10 because the plug-in scales the
    // estimated model by threshold / 10, and 10 leaves it as brisel-frames uses it.
    std::string threshold;
    std::string colour = "rgb";  // brisel-frames' --colour
    std::string noise = "";      // brisel-frames' --noise, instead of --threshold
};

// The GStreamer test takes rows 0 and 3 by index and cuts their params at the first '|', so these
// two must hold exactly a levels value and a threshold. With a third value, as in
// "0.133333|0.12|y", the threshold would come out as "0.12|y".
const std::vector<setting_case>& settings() {
    static const std::vector<setting_case> table = {
        {"levels 5 threshold 10, the manual's example", "0.266667|0.1", "5", "10"},
        {"defaults: levels 3 threshold 10", "", "3", "10"},
        {"one level", "0|0.27", "1", "27"},
        {"sixteen levels", "1|0.35", "16", "35"},
        {"values past 0..1 are the ends: threshold 0 leaves the pictures", "2|-0.5", "16", "0"},
        {"opponent colours", "0.133333|0.12|y", "3", "12", "opponent"},
        {"colour off, as by default", "0.066667|0.2|n", "2", "20", "rgb"},
        {"auto: each picture's own noise model", "0.2|0.1|n|0|y", "4", "10", "rgb", "auto"},
        {"auto in opponent colours, each picture alone whatever the radius", "0.2|0.1|y|1|y", "4",
         "10", "opponent", "auto"},
    };
    return table;
}

// Each test gets a scratch directory with the clip encoded into it, and an environment in which
// the hosts find the plug-in. Both host tests then compare a host's raw RGB24 output with what
// expected() gets from brisel-frames for the same clip and setting.
class Frei0rPlugin : public ::testing::TestWithParam<clip_case> {
protected:
    void SetUp() override {
        // The sanitizers' runtimes must be loaded first, so the
        // uninstrumented ffmpeg and gst-launch-1.0 cannot load a plug-in
        // built with one.
        if (sanitizer_allocator) GTEST_SKIP() << "the hosts cannot load a sanitized plug-in";
        // Passes a fatal failure in make_clip on to SetUp, so that the test's body does not run
        // without a clip.
        ASSERT_NO_FATAL_FAILURE(make_clip(clip_file, GetParam()));
    }

    // brisel-frames' filtered pictures of the clip.
    std::string expected(const setting_case& setting) {
        // Exactly one of --threshold and --noise is given: the row "one level" runs with
        // --threshold 27, the auto rows with --noise auto.
        const command_result result = brisel_frames(
            {"--raw", "--levels", setting.levels, setting.noise.empty() ? "--threshold" : "--noise",
             setting.noise.empty() ? setting.threshold : setting.noise, "--colour", setting.colour,
             clip_file.string()});
        // EXPECT and not ASSERT, as a fatal assertion can only stand in a function returning void.
        // After a failure the output is still returned, and the caller's comparison goes on with
        // it.
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return result.out;
    }

    // Declared before clip_file, whose initialiser uses it; members are initialised in the order
    // of their declaration.
    scratch_dir dir;
    fs::path clip_file = dir / "clip.mkv";
    // Set in this process before the test's body runs, for the hosts started from there to
    // inherit.
    scoped_environment plugin_path{"FREI0R_PATH", TREL_FREI0R_DIR};
};

TEST_P(Frei0rPlugin, FfmpegGivesBriselFramesBytes) {
    const clip_case& clip = GetParam();
    // Without levels or threshold: the unfiltered pictures, against which the end of the loop
    // checks that a setting had an effect.
    const command_result decoded = brisel_frames({"--raw", clip_file.string()});
    ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
    // Three bytes a pixel with no padding: the 48x32 clip gives 3 * 48 * 32 * 3 = 13824 bytes.
    ASSERT_EQ(decoded.out.size(), std::size_t{3} * clip.width * clip.height * frames);
    for (const setting_case& setting : settings()) {
        SCOPED_TRACE(setting.name);
        std::string filter = "frei0r=filter_name=trel";
        // For empty params the option is left out altogether, so that the plug-in's own defaults
        // are what is tested.
        if (!setting.params.empty()) filter += ":filter_params=" + setting.params;
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v",
                                         "error",  "-i",       clip_file.string()};
        // After the input file, so ffmpeg takes these as options of the output, where the
        // conversion to RGB happens.
        argv.insert(argv.end(), clip.conversion.begin(), clip.conversion.end());
        // The rgb24 output drops the alpha the plug-in works with, and rawvideo on standard output
        // adds no headers, so out holds the same layout as brisel-frames --raw.
        argv.insert(argv.end(),
                    {"-map", "0:v:0", "-vf", filter, "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
        const command_result ffmpeg = run_command(argv);
        ASSERT_EQ(ffmpeg.exit_status, 0) << ffmpeg.err;
        const std::string wanted = expected(setting);
        ASSERT_EQ(ffmpeg.out.size(), wanted.size());
        // Compared inside EXPECT_TRUE, as EXPECT_EQ would print thousands of raw bytes on a
        // difference.
        EXPECT_TRUE(ffmpeg.out == wanted) << "FFmpeg's pictures differ from brisel-frames'";
        // Unless the threshold is 0, the filter changed the pictures (auto
        // leaves a clip too small to tell its noise from).
        if (setting.noise.empty()) {
            // Checks both ways: threshold "0" must give the decoded pictures back, and any other
            // must not. Without this, a filter that did nothing in both programs would pass the
            // comparison above.
            EXPECT_EQ(wanted == decoded.out, setting.threshold == "0");
        }
    }
}

// One pipeline with two instances on two streaming threads at once, each
// with its own setting; the element is listed with both parameters.
TEST_P(Frei0rPlugin, GstreamerGivesBriselFramesBytes) {
    const clip_case& clip = GetParam();
    // A registry file of the test's own makes GStreamer scan for plug-ins afresh, so neither a
    // cached list from an earlier run nor the user's own registry comes into it.
    const scoped_environment registry("GST_REGISTRY", (dir / "registry.bin").c_str());
    const command_result listed = run_command({"gst-inspect-1.0", "frei0r"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    // GStreamer builds the element's name from the plug-in's kind and the name it reports, here
    // "filter" and "trel".
    EXPECT_NE(listed.out.find("frei0r-filter-trel"), std::string::npos) << listed.out;
    const command_result element = run_command({"gst-inspect-1.0", "frei0r-filter-trel"});
    ASSERT_EQ(element.exit_status, 0) << element.err;
    EXPECT_NE(element.out.find("levels "), std::string::npos) << element.out;
    EXPECT_NE(element.out.find("threshold "), std::string::npos) << element.out;

    // The pipeline starts from brisel-frames' decoded pixels and not from the clip, so a
    // difference in decoding or colour conversion cannot be taken for one in the filter.
    const fs::path decoded = dir / "decoded.rgb";
    {
        const command_result raw = brisel_frames({"--raw", clip_file.string()});
        ASSERT_EQ(raw.exit_status, 0) << raw.err;
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // gst-launch-1.0 opens the file.
        std::ofstream(decoded.string(), std::ios::binary) << raw.out;
    }
    const setting_case& first = settings()[0];
    const setting_case& second = settings()[3];
    // One arm of the tee. Its queue gives the arm a streaming thread of its own; without one, both
    // filters would run on the source's thread, and the first sink could hold up the other while
    // the pipeline starts.
    const auto branch = [&](const setting_case& setting, const fs::path& out) {
        // Row 3, "1|0.35", becomes levels=1 threshold=0.35.
        const std::string levels = setting.params.substr(0, setting.params.find('|'));
        const std::string threshold = setting.params.substr(setting.params.find('|') + 1);
        return "t. ! queue ! frei0r-filter-trel levels=" + levels + " threshold=" + threshold +
               " ! videoconvert ! video/x-raw,format=RGB ! filesink location=" + out.string();
    };
    const fs::path first_out = dir / "first.rgb";
    const fs::path second_out = dir / "second.rgb";
    // rawvideoparse cuts the bare bytes into pictures by the width and height given, and RGBA is
    // the layout the plug-in takes. GStreamer pads RGB rows to a multiple of 4 bytes, so a clip's
    // 3 * width must be one already: 48 gives 144 and 64 gives 192, while 50 would give 150,
    // padded to 152, and the sizes would no longer match.
    const std::string pipeline =
        "filesrc location=" + decoded.string() +
        " ! rawvideoparse format=rgb width=" + std::to_string(clip.width) +
        " height=" + std::to_string(clip.height) +
        " framerate=25/1 ! videoconvert ! video/x-raw,format=RGBA ! tee name=t " +
        branch(first, first_out) + " " + branch(second, second_out);
    std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
    // No shell is involved, so the line is split into arguments here, at single spaces; the paths
    // in it must therefore hold none. At the last word find gives npos: substr then takes the
    // rest, and at moves to the end, which stops the loop.
    for (std::size_t at = 0; at < pipeline.size();) {
        const std::size_t space = pipeline.find(' ', at);
        argv.push_back(pipeline.substr(at, space - at));
        at = space == std::string::npos ? pipeline.size() : space + 1;
    }
    const command_result launched = run_command(argv);
    ASSERT_EQ(launched.exit_status, 0) << launched.err;
    for (const auto& [setting, out] :
         {std::pair{&first, first_out}, std::pair{&second, second_out}}) {
        SCOPED_TRACE(setting->name);
        const std::string wanted = expected(*setting);
        const std::string got = read_bytes(out);
        // Checked first, so that a picture lost or padded on the way is told apart from one
        // filtered differently.
        ASSERT_EQ(got.size(), wanted.size());
        EXPECT_TRUE(got == wanted) << "GStreamer's pictures differ from brisel-frames'";
    }
}

INSTANTIATE_TEST_SUITE_P(EachClip, Frei0rPlugin, ::testing::ValuesIn(clips()),
                         [](const auto& info) { return row_name(info.param.name); });

// The plug-in loaded as a host loads it.
struct plugin_functions {
    // unique_ptr does not call its deleter for a null pointer, so a failed dlopen leads to no
    // dlclose.
    struct closer {
        void operator()(void* handle) const { dlclose(handle); }
    };
    // Must stay the first data member: the function pointers below are initialised in order by
    // find(), which reads it. RTLD_NOW makes an unresolved symbol fail here and not at the first
    // call into the plug-in, and RTLD_LOCAL keeps its symbols from later loaded libraries.
    std::unique_ptr<void, closer> handle{dlopen(TREL_FREI0R_PLUGIN, RTLD_NOW | RTLD_LOCAL)};

    // Gives null when the library did not load or lacks the symbol, so the constructor does not
    // fail; complete() tells afterwards.
    template <typename Function>
    Function* find(const char* name) {
        return reinterpret_cast<Function*>(handle ? dlsym(handle.get(), name) : nullptr);
    }
    // The member's type comes from frei0r.h and the type given to find() is written out by hand.
    // If the two disagree the initialiser does not compile, so a wrong signature cannot slip
    // through the cast.
    decltype(&f0r_init) init = find<int()>("f0r_init");
    decltype(&f0r_deinit) deinit = find<void()>("f0r_deinit");
    decltype(&f0r_get_plugin_info) plugin_info =
        find<void(f0r_plugin_info_t*)>("f0r_get_plugin_info");
    decltype(&f0r_get_param_info) param_info =
        find<void(f0r_param_info_t*, int)>("f0r_get_param_info");
    decltype(&f0r_construct) construct = find<f0r_instance_t(unsigned, unsigned)>("f0r_construct");
    decltype(&f0r_destruct) destruct = find<void(f0r_instance_t)>("f0r_destruct");
    decltype(&f0r_set_param_value) set_param =
        find<void(f0r_instance_t, f0r_param_t, int)>("f0r_set_param_value");
    decltype(&f0r_get_param_value) get_param =
        find<void(f0r_instance_t, f0r_param_t, int)>("f0r_get_param_value");
    decltype(&f0r_update) update =
        find<void(f0r_instance_t, double, const std::uint32_t*, std::uint32_t*)>("f0r_update");

    // To be asserted before any call through the pointers. The handle needs no check of its own,
    // as without it every pointer is null.
    bool complete() const {
        return init && deinit && plugin_info && param_info && construct && destruct && set_param &&
               get_param && update;
    }
};

TEST(Frei0rPluginInterface, DescribesItselfAndMapsItsParameters) {
    plugin_functions plugin;
    ASSERT_TRUE(plugin.complete()) << dlerror();
    ASSERT_EQ(plugin.init(), 1);
    f0r_plugin_info_t info{};
    plugin.plugin_info(&info);
    EXPECT_STREQ(info.name, "trel");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    ASSERT_EQ(info.num_params, 5);
    const char* names[] = {"levels", "threshold", "colour", "radius", "auto"};
    for (int i = 0; i < 5; ++i) {
        f0r_param_info_t param{};
        plugin.param_info(&param, i);
        EXPECT_STREQ(param.name, names[i]);
        // The on/off parameters, colour and auto; the others are numbers, whose explanation has to
        // say how 0..1 maps to the real value.
        const bool is_bool = i == 2 || i == 4;
        EXPECT_EQ(param.type, is_bool ? F0R_PARAM_BOOL : F0R_PARAM_DOUBLE);
        if (!is_bool) {
            EXPECT_NE(std::string(param.explanation).find("x value"), std::string::npos)
                << "the explanation gives the mapping";
        }
    }

    // One instance serves all the rows below, so what a row sets is still there for the next.
    f0r_instance_t instance = plugin.construct(16, 8);
    ASSERT_NE(instance, nullptr);
    struct value_case {
        const char* name;
        int param;
        std::optional<double> set;  // none: read only
        double got;
    };
    // The order matters. "not a number leaves it" expects 0.0 because the row before it set the
    // threshold to -0.25, held at 0; "not a number leaves auto" expects 1.0 because auto was just
    // turned on.
    const value_case cases[] = {
        {"levels' default is 3", 0, std::nullopt, 2.0 / 15.0},
        {"threshold's default is 10", 1, std::nullopt, 0.1},
        {"within 0..1 kept", 0, 0.5, 0.5},
        {"above 1 is 1", 0, 7.0, 1.0},
        {"below 0 is 0", 1, -0.25, 0.0},
        {"not a number leaves it", 1, NAN, 0.0},
        {"colour is off at first", 2, std::nullopt, 0.0},
        {"colour on from 0.5", 2, 0.5, 1.0},
        {"colour off below 0.5", 2, 0.49, 0.0},
        {"not a number leaves colour", 2, NAN, 0.0},
        {"radius is 0 at first", 3, std::nullopt, 0.0},
        {"radius within 0..1 kept", 3, 2.0 / 3.0, 2.0 / 3.0},
        {"auto is off at first", 4, std::nullopt, 0.0},
        {"auto on from 0.5", 4, 0.5, 1.0},
        {"not a number leaves auto", 4, NAN, 1.0},
        {"auto off below 0.5", 4, 0.2, 0.0},
    };
    for (const value_case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.set) {
            // A double for the on/off parameters too, which is how frei0r passes a bool.
            double value = *row.set;
            plugin.set_param(instance, &value, row.param);
        }
        // No parameter can have this value, so a get_param that wrote nothing would show.
        double value = -1.0;
        plugin.get_param(instance, &value, row.param);
        // Allows a few units in the last place of a double, so 2.0 / 3.0 has to be kept as a
        // double: rounded to float it would be off by about 2e-8 and fail.
        EXPECT_DOUBLE_EQ(value, row.got);
    }
    plugin.destruct(instance);
    plugin.deinit();
}

// Instances of two sizes, two of each, on four threads at once, a plug-in
// initialised twice as FFmpeg does for two filters: every picture is
// brisel-frames' picture, with the alpha it came with.
TEST(Frei0rPluginInterface, InstancesOnSeveralThreadsAgree) {
    scratch_dir dir;
    struct stream {
        clip_case clip;
        std::string expected;  // brisel-frames' filtered pictures, RGB24
        std::string decoded;   // its unfiltered ones
    };
    std::vector<stream> streams;
    for (const clip_case& clip : {clips()[0], clips()[1]}) {
        // The count of streams so far names the file: 0.mkv, then 1.mkv.
        const fs::path file = dir / (std::to_string(streams.size()) + ".mkv");
        ASSERT_NO_FATAL_FAILURE(make_clip(file, clip));
        // The same setting as the 0.266667 and 0.1 the threads give the plug-in below.
        const command_result filtered =
            brisel_frames({"--raw", "--levels", "5", "--threshold", "10", file.string()});
        const command_result decoded = brisel_frames({"--raw", file.string()});
        ASSERT_EQ(filtered.exit_status, 0) << filtered.err;
        ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
        // If the filter left the pictures alone, threads that copied their input would pass.
        ASSERT_NE(filtered.out, decoded.out);
        streams.push_back({clip, filtered.out, decoded.out});
    }

    plugin_functions plugin;
    ASSERT_TRUE(plugin.complete()) << dlerror();
    ASSERT_EQ(plugin.init(), 1);
    ASSERT_EQ(plugin.init(), 1);
    // A first instance, made here, sets the library up on this thread and
    // lives while the others come and go. PoCL's kernel compiler gives the
    // thread that builds the kernels an alternate signal stack of its own,
    // from malloc, which AddressSanitizer would unmap as its own when that
    // thread ends.
    const f0r_instance_t first = plugin.construct(16, 8);
    ASSERT_NE(first, nullptr);
    constexpr int rounds = 4;
    // Sized before the threads start, so the vector does not move while they run; thread t writes
    // only the string results[t].
    std::vector<std::string> results(4);
    std::vector<bool> alpha_kept(4, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 share the first clip, 1 and 3 the second, so both equal and
            // different sizes run side by side.
            const stream& s = streams[t % 2];
            const std::size_t pixels = std::size_t{1} * s.clip.width * s.clip.height;
            f0r_instance_t instance = plugin.construct(s.clip.width, s.clip.height);
            // Leaves results[t] empty, which cannot equal the expected pictures, so the failure is
            // reported after the join.
            if (!instance) return;
            double levels = 0.266667, threshold = 0.1;
            plugin.set_param(instance, &levels, 0);
            plugin.set_param(instance, &threshold, 1);
            std::vector<std::uint32_t> in(pixels), out(pixels);
            for (int round = 0; round < rounds; ++round) {
                std::string got;
                for (int picture = 0; picture < frames; ++picture) {
                    auto* bytes = reinterpret_cast<std::uint8_t*>(in.data());
                    // Spreads packed RGB24 into RGBA. For pixel 5 of picture 1 in the 48x32 clip,
                    // red is at byte (1 * 1536 + 5) * 3 = 4623 of decoded and goes to byte 20 of
                    // in.
                    for (std::size_t i = 0; i < pixels; ++i) {
                        for (int c = 0; c < 3; ++c) {
                            bytes[4 * i + c] = static_cast<std::uint8_t>(
                                s.decoded[(picture * pixels + i) * 3 + c]);
                        }
                        // An alpha that changes from pixel to pixel and from thread to thread, so
                        // that a constant, shifted or foreign one shows. Pixel 40 on thread 1 gets
                        // 281, cut to 25.
                        bytes[4 * i + 3] = static_cast<std::uint8_t>(i * 7 + t);
                    }
                    plugin.update(instance, picture / 25.0, in.data(), out.data());
                    const auto* filtered = reinterpret_cast<const std::uint8_t*>(out.data());
                    for (std::size_t i = 0; i < pixels; ++i) {
                        // Only the three colour bytes are gathered, so got ends up in
                        // brisel-frames' layout; the alpha is checked apart.
                        got.append(reinterpret_cast<const char*>(filtered + 4 * i), 3);
                        if (filtered[4 * i + 3] != static_cast<std::uint8_t>(i * 7 + t)) {
                            alpha_kept[t] = false;
                        }
                    }
                }
                // The first round's pictures are the ones compared with brisel-frames'. If a later
                // round differs, the text takes their place, and the comparison after the join
                // fails.
                if (round == 0) results[t] = got;
                if (got != results[t]) results[t] = "differs from round to round";
            }
            plugin.destruct(instance);
        });
    }
    // The threads hold references to the locals of this test, so they must end before the results
    // are read and the plug-in is shut down.
    for (std::thread& thread : threads) thread.join();
    plugin.destruct(first);
    // One for each init above, after the last instance is gone.
    plugin.deinit();
    plugin.deinit();
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_TRUE(results[t] == streams[t % 2].expected) << "not brisel-frames' pictures";
        EXPECT_TRUE(alpha_kept[t]);
    }
}

struct history_case {
    const char* name;
    // The parameter's 0..1 value, a third for each picture of radius: 2.0 / 3.0 is radius 2.
    double radius_p;
    std::vector<double> times;  // one a picture
    int window;                 // the pictures the last one is filtered with, itself included
};

// With a radius, each picture is filtered with the pictures before it that
// the instance kept, as the library's window call takes them; time going
// back or skipping starts afresh.
TEST(Frei0rPluginInterface, WithARadiusFiltersWithThePicturesBefore) {
    plugin_functions plugin;
    ASSERT_TRUE(plugin.complete()) << dlerror();
    ASSERT_EQ(plugin.init(), 1);
    // A row of times may have at most as many entries as there are pictures, four, since picture t
    // goes with time t.
    constexpr unsigned w = 48, h = 32;
    std::vector<std::vector<std::uint32_t>> pictures;
    for (int i = 0; i < 4; ++i) {
        // The same patches each time under noise of their own, so filtering with a different set
        // of neighbours gives different bytes.
        const auto rgb = with_noise(make_picture(picture_kind::patches, w, h, 0), 20.0, 80 + i);
        // Red goes into the lowest byte, so on a little-endian machine the bytes lie in memory as
        // R, G, B, A: red 1, green 2, blue 3 pack to 0xff030201.
        std::vector<std::uint32_t> rgba(w * h);
        for (std::size_t k = 0; k < rgba.size(); ++k)
            rgba[k] = rgb[3 * k] | rgb[3 * k + 1] << 8 | rgb[3 * k + 2] << 16 | 0xff000000u;
        pictures.push_back(rgba);
    }
    // A step is judged by the one before it. In {0.0, 0.04, 0.16} the last step is 0.12, three
    // times the first, so the last picture stands alone. With 0.2 added, the next step is 0.04
    // again and picture 3 is filtered with picture 2. {1.0, 1.5} has no earlier step to compare
    // with, and both pictures count.
    const history_case cases[] = {
        {"radius 2, steady times", 2.0 / 3.0, {0.0, 0.04, 0.08}, 3},
        {"radius 1 keeps one", 1.0 / 3.0, {0.0, 0.04, 0.08}, 2},
        {"radius 3 at the clip's start", 1.0, {1.0, 1.5}, 2},
        {"time went back", 2.0 / 3.0, {0.0, 0.04, 0.0}, 1},
        {"time skipped two pictures", 2.0 / 3.0, {0.0, 0.04, 0.16}, 1},
        {"a skip, then the next picture", 1.0, {0.0, 0.04, 0.16, 0.2}, 2},
        {"radius 0", 0.0, {0.0, 0.04, 0.08}, 1},
    };
    trel_options options;
    trel_options_default(&options);
    trel_context* made = nullptr;
    ASSERT_GE(trel_context_create(&options, &made), 0);
    // trel_context_destroy takes the address of the pointer, hence the lambda around it. The
    // context is freed even when an assertion leaves the test early.
    const std::unique_ptr<trel_context, void (*)(trel_context*)> context(
        made, [](trel_context* c) { trel_context_destroy(&c); });
    for (const history_case& row : cases) {
        SCOPED_TRACE(row.name);
        // A new instance for each row, as the pictures kept from the row before would otherwise
        // enter its window.
        f0r_instance_t instance = plugin.construct(w, h);
        ASSERT_NE(instance, nullptr);
        double levels = 0.2, threshold = 0.2, radius = row.radius_p;  // 4 levels, 20
        plugin.set_param(instance, &levels, 0);
        plugin.set_param(instance, &threshold, 1);
        plugin.set_param(instance, &radius, 3);
        // Written over at every update, so what is compared is the picture for the last time.
        std::vector<std::uint32_t> out(w * h);
        for (std::size_t t = 0; t < row.times.size(); ++t)
            plugin.update(instance, row.times[t], pictures[t].data(), out.data());
        plugin.destruct(instance);

        trel_params params;
        trel_params_default(&params);
        params.levels = 4;
        params.use_channel_thresholds = 1;
        for (float& c : params.channel_thresholds) c = 20.0f;
        // The same mapping from 0..1 as the plug-in's parameter: 3 * (1.0 / 3.0) rounds to 1.
        params.radius = static_cast<int32_t>(std::lround(3 * row.radius_p));
        const std::size_t last = row.times.size() - 1;
        std::vector<const std::uint8_t*> window;
        // The last row.window pictures up to the final one: with four times and a window of 2,
        // last is 3 and t runs over 2 and 3.
        for (std::size_t t = last + 1 - static_cast<std::size_t>(row.window); t <= last; ++t)
            window.push_back(reinterpret_cast<const std::uint8_t*>(pictures[t].data()));
        const std::vector<std::size_t> strides(window.size(), 4 * w);
        std::vector<std::uint32_t> expected(w * h);
        // The current picture is the window's last, index row.window - 1, because the plug-in has
        // only seen pictures up to it.
        ASSERT_GE(
            trel_filter_packed_window(context.get(), &params, w, h, TREL_FORMAT_RGBA, window.data(),
                                      strides.data(), row.window, row.window - 1,
                                      reinterpret_cast<std::uint8_t*>(expected.data()), 4 * w),
            0);
        EXPECT_TRUE(out == expected) << "the plug-in's picture is not the window's";
    }
    plugin.deinit();
}

// With auto on, each picture is filtered for the noise model the library
// estimates from it, the threshold scaling it (threshold / 10), whatever
// the radius; a picture too flat to tell passes through as it is.
TEST(Frei0rPluginInterface, AutoFiltersForEachPicturesEstimatedModel) {
    plugin_functions plugin;
    ASSERT_TRUE(plugin.complete()) << dlerror();
    ASSERT_EQ(plugin.init(), 1);
    constexpr unsigned w = 96, h = 64;
    struct auto_case {
        const char* name;
        double sigma;  // the noise added; 0: one grey
        double threshold_p;
        double colour_p;
        double radius_p;
        // threshold_p * 100 / 10: 0.15 is threshold 15 and scales the model by 1.5.
        float scale;  // 0: passed through
    };
    const auto_case cases[] = {
        {"the model as it is", 8.0, 0.1, 0.0, 0.0, 1.0f},
        {"threshold 15 scales it 1.5 times", 8.0, 0.15, 0.0, 0.0, 1.5f},
        {"opponent colours, a radius not taken", 8.0, 0.1, 1.0, 1.0, 1.0f},
        {"a flat picture passes through", 0.0, 0.1, 0.0, 0.0, 0.0f},
    };
    trel_options options;
    trel_options_default(&options);
    options.log_level = TREL_LOG_NONE;
    trel_context* made = nullptr;
    ASSERT_GE(trel_context_create(&options, &made), 0);
    const std::unique_ptr<trel_context, void (*)(trel_context*)> context(
        made, [](trel_context* c) { trel_context_destroy(&c); });
    for (const auto_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint32_t> in(w * h);
        // Patches, or one grey all over: no noise to be seen.
        std::vector<std::uint8_t> rgb(std::size_t{3} * w * h, 128);
        if (row.sigma > 0.0)
            rgb = with_noise(make_picture(picture_kind::patches, w, h, 0), row.sigma, 40);
        // An alpha of 0x80 and not full, so the comparisons of whole pixels below also fail if the
        // plug-in sets alpha to opaque.
        for (std::size_t k = 0; k < in.size(); ++k)
            in[k] = rgb[3 * k] | rgb[3 * k + 1] << 8 | rgb[3 * k + 2] << 16 | 0x80000000u;
        f0r_instance_t instance = plugin.construct(w, h);
        ASSERT_NE(instance, nullptr);
        double levels = 0.2, threshold = row.threshold_p, colour = row.colour_p,
               radius = row.radius_p, on = 1.0;
        plugin.set_param(instance, &levels, 0);
        plugin.set_param(instance, &threshold, 1);
        plugin.set_param(instance, &colour, 2);
        plugin.set_param(instance, &radius, 3);
        plugin.set_param(instance, &on, 4);
        std::vector<std::uint32_t> out(w * h);
        // Two pictures a step apart: with a radius, the second would take
        // the first with it.
        plugin.update(instance, 0.0, in.data(), out.data());
        plugin.update(instance, 0.04, in.data(), out.data());
        plugin.destruct(instance);
        if (row.scale == 0.0f) {
            EXPECT_TRUE(out == in) << "passed through";
            // For a flat picture there is no model to filter with, so the library's own calls are
            // skipped.
            continue;
        }
        trel_params params;
        trel_params_default(&params);
        params.levels = 4;
        // Set before the estimate, which is made for these colours and must be the one the filter
        // then uses.
        params.colour = row.colour_p > 0.5 ? TREL_COLOUR_OPPONENT : TREL_COLOUR_RGB;
        const trel_packed_picture picture = {
            w, h, TREL_FORMAT_RGBA, reinterpret_cast<const std::uint8_t*>(in.data()), 4 * w};
        // Has to succeed outright: the model goes straight into params, and the expected picture
        // rests on it.
        ASSERT_EQ(trel_estimate_noise_model(context.get(), params.colour, &picture, 1,
                                            &params.noise_model),
                  TREL_OK);
        // The estimate fills in noise_model only; using it and scaling it are set here.
        params.use_noise_model = 1;
        params.noise_scale = row.scale;
        std::vector<std::uint32_t> expected(w * h);
        ASSERT_GE(trel_filter_packed(context.get(), &params, w, h, TREL_FORMAT_RGBA,
                                     reinterpret_cast<const std::uint8_t*>(in.data()), 4 * w,
                                     reinterpret_cast<std::uint8_t*>(expected.data()), 4 * w),
                  0);
        EXPECT_TRUE(out == expected) << "not the library's picture for the estimated model";
        // Had the plug-in and the library both passed the picture through, the check above would
        // hold just as well.
        EXPECT_TRUE(out != in) << "the filter changed it";
    }
    plugin.deinit();
}

}  // namespace
