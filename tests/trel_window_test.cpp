// SPDX-License-Identifier: MIT
// libtrel's window calls and its time radius: a window of one picture
// filters as the calls without one do, bad windows are refused, neighbours
// with the same scene remove more noise, a cut leaves the picture to
// itself, and both paths agree.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trel.h"

namespace {

struct context_deleter {
    void operator()(trel_context* context) const { trel_context_destroy(&context); }
};
using context_ptr = std::unique_ptr<trel_context, context_deleter>;
using bytes = std::vector<std::uint8_t>;

struct log_lines {
    std::vector<std::string> lines;
    static void take(void* user, int32_t, const char* message) {
        static_cast<log_lines*>(user)->lines.emplace_back(message);
    }
};

context_ptr make_context(int32_t device, int32_t threads = 2, log_lines* log = nullptr) {
    trel_options options;
    trel_options_default(&options);
    options.device = device;
    options.threads = threads;
    if (log) {
        options.log = log_lines::take;
        options.log_user = log;
        options.log_level = TREL_LOG_ERROR;
    }
    trel_context* made = nullptr;
    const int result = trel_context_create(&options, &made);
    EXPECT_GE(result, 0) << trel_result_name(result);
    return context_ptr(made);
}

constexpr int width = 80, height = 64;

// A clean RGB24 picture with edges, texture and flat parts, its scene
// moved `shift` pixels to the right; `scene` picks one of two unlike ones.
bytes clean_picture(int shift = 0, int scene = 0) {
    bytes rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double u = x - shift;
            for (int c = 0; c < 3; ++c) {
                double v =
                    scene == 0
                        ? 120 + 60 * std::sin(u / (3.0 + c)) * std::cos(y / 5.0) +
                              (((static_cast<int>(std::floor(u / 16)) + y / 16) % 2) ? 40 : -30)
                        : 200 - 1.5 * y + 50 * std::cos((u + y) / (2.0 + c));
                rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
            }
        }
    return rgb;
}

bytes noisy(const bytes& clean, float sigma, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, sigma);
    bytes out(clean);
    for (std::uint8_t& v : out)
        v = static_cast<std::uint8_t>(
            std::lround(std::fmin(255.0f, std::fmax(0.0f, v + noise(random)))));
    return out;
}

double psnr(const bytes& a, const bytes& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

trel_params params_of(int32_t levels, float threshold, int32_t colour, int32_t radius) {
    trel_params p;
    trel_params_default(&p);
    p.levels = levels;
    p.threshold = threshold;
    p.colour = colour;
    p.radius = radius;
    return p;
}

// Picture `current` of `window` through trel_filter_packed_window.
int filter_window(trel_context* context, const trel_params& p, const std::vector<bytes>& window,
                  int32_t current, bytes& out) {
    std::vector<const std::uint8_t*> pictures;
    std::vector<std::size_t> strides;
    for (const bytes& picture : window) {
        pictures.push_back(picture.data());
        strides.push_back(width * 3);
    }
    out.assign(window[0].size(), 0);
    return trel_filter_packed_window(context, &p, width, height, TREL_FORMAT_RGB24, pictures.data(),
                                     strides.data(), static_cast<int32_t>(window.size()), current,
                                     out.data(), width * 3);
}

struct single_case {
    const char* name;
    int32_t levels;
    int32_t colour;
    int32_t radius;
};

// Regression: radius 0 (and a window of one picture at any radius) is the
// filter as it was, bit for bit, in every form of picture.
TEST(TrelWindow, AWindowOfOnePictureFiltersAsTheCallWithoutOne) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    const bytes picture = noisy(clean_picture(), 15.0f, 1);
    const single_case cases[] = {{"1 level, rgb, radius 0", 1, TREL_COLOUR_RGB, 0},
                                 {"4 levels, opponent, radius 0", 4, TREL_COLOUR_OPPONENT, 0},
                                 {"4 levels, rgb, radius 2", 4, TREL_COLOUR_RGB, 2},
                                 {"3 levels, opponent, radius 3", 3, TREL_COLOUR_OPPONENT, 3}};
    for (const single_case& row : cases) {
        SCOPED_TRACE(row.name);
        const trel_params p = params_of(row.levels, 15.0f, row.colour, row.radius);
        bytes expected(picture.size()), got;
        ASSERT_EQ(trel_filter_packed(context.get(), &p, width, height, TREL_FORMAT_RGB24,
                                     picture.data(), width * 3, expected.data(), width * 3),
                  TREL_OK);
        ASSERT_EQ(filter_window(context.get(), p, {picture}, 0, got), TREL_OK);
        EXPECT_EQ(got, expected);

        // Three planes of bytes, and of floats, and one plane of floats.
        const std::size_t size = static_cast<std::size_t>(width) * height;
        bytes planes(3 * size), filtered(3 * size);
        std::vector<float> floats(3 * size);
        for (std::size_t i = 0; i < size; ++i)
            for (int c = 0; c < 3; ++c) {
                planes[c * size + i] = picture[i * 3 + c];
                floats[c * size + i] = picture[i * 3 + c];
            }
        std::vector<float> floats_expected(floats);
        const std::uint8_t* const in[3] = {planes.data(), planes.data() + size,
                                           planes.data() + 2 * size};
        std::uint8_t* const out[3] = {filtered.data(), filtered.data() + size,
                                      filtered.data() + 2 * size};
        const std::size_t byte_strides[3] = {width, width, width};
        ASSERT_EQ(trel_filter_colour8_window(context.get(), &p, width, height, &in, &byte_strides,
                                             1, 0, out, byte_strides),
                  TREL_OK);
        for (std::size_t i = 0; i < size; ++i)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(filtered[c * size + i], expected[i * 3 + c]);
        float* const in_place[3] = {floats.data(), floats.data() + size, floats.data() + 2 * size};
        float* const reference[3] = {floats_expected.data(), floats_expected.data() + size,
                                     floats_expected.data() + 2 * size};
        const std::size_t float_strides[3] = {width * 4, width * 4, width * 4};
        ASSERT_EQ(trel_filter_colour(context.get(), &p, width, height, reference, float_strides),
                  TREL_OK);
        ASSERT_EQ(trel_filter_colour_window(context.get(), &p, width, height, &in_place,
                                            &float_strides, 1, 0),
                  TREL_OK);
        EXPECT_EQ(floats, floats_expected);
        ASSERT_EQ(trel_filter_plane(context.get(), &p, width, height, reference[1], width * 4),
                  TREL_OK);
        ASSERT_EQ(trel_filter_plane_window(context.get(), &p, width, height, &in_place[1],
                                           float_strides, 1, 0),
                  TREL_OK);
        EXPECT_EQ(floats, floats_expected);
    }
}

struct bad_case {
    const char* name;
    int32_t radius;
    int32_t count;  // pictures handed over (the array holds 3)
    int32_t current;
    int nulled;       // 0: nothing; 1: the pictures array; 2: the strides; 3: picture 1
    bool out_on_one;  // out is picture 1 while picture 0 is filtered
    int expected;
    const char* said;  // part of the log's line
};

TEST(TrelWindow, RefusesBadRadiiAndWindowsLeavingTheResultAlone) {
    log_lines log;
    const context_ptr context = make_context(TREL_DEVICE_CPU, 2, &log);
    const bad_case cases[] = {
        {"a negative radius", -1, 1, 0, 0, false, TREL_ERROR_INVALID_PARAMS,
         "radius -1 is not 0 to 3"},
        {"a radius above the most", 4, 3, 1, 0, false, TREL_ERROR_INVALID_PARAMS,
         "radius 4 is not 0 to 3"},
        {"no pictures", 1, 0, 0, 0, false, TREL_ERROR_INVALID_PARAMS, "holds none"},
        {"current before the window", 1, 3, -1, 0, false, TREL_ERROR_INVALID_PARAMS,
         "picture -1 is not 0 to 2"},
        {"current past the window", 1, 3, 3, 0, false, TREL_ERROR_INVALID_PARAMS,
         "picture 3 is not 0 to 2"},
        {"more after than the radius", 1, 3, 0, 0, false, TREL_ERROR_INVALID_PARAMS,
         "more than radius 1 on a side"},
        {"neighbours at radius 0", 0, 2, 1, 0, false, TREL_ERROR_INVALID_PARAMS,
         "more than radius 0 on a side"},
        {"a null array of pictures", 1, 3, 1, 1, false, TREL_ERROR_NULL_POINTER,
         "pictures is null"},
        {"a null array of strides", 1, 3, 1, 2, false, TREL_ERROR_NULL_POINTER, "strides is null"},
        {"a null picture", 1, 3, 1, 3, false, TREL_ERROR_NULL_POINTER, "picture 1 is null"},
        {"out on a neighbour", 1, 2, 0, 0, true, TREL_ERROR_OVERLAP, "picture 1 and out overlap"},
    };
    const std::vector<bytes> window(3, noisy(clean_picture(), 10.0f, 2));
    for (const bad_case& row : cases) {
        SCOPED_TRACE(row.name);
        log.lines.clear();
        const trel_params p = params_of(4, 10.0f, TREL_COLOUR_OPPONENT, row.radius);
        std::vector<bytes> copies(window);
        std::vector<const std::uint8_t*> pictures;
        for (const bytes& picture : copies) pictures.push_back(picture.data());
        if (row.nulled == 3) pictures[1] = nullptr;
        const std::vector<std::size_t> strides(3, width * 3);
        bytes out(window[0].size(), 7);
        std::uint8_t* const target = row.out_on_one ? copies[1].data() : out.data();
        const int result = trel_filter_packed_window(
            context.get(), &p, width, height, TREL_FORMAT_RGB24,
            row.nulled == 1 ? nullptr : pictures.data(), row.nulled == 2 ? nullptr : strides.data(),
            row.count, row.current, target, width * 3);
        EXPECT_EQ(result, row.expected) << trel_result_name(result);
        EXPECT_EQ(out, bytes(window[0].size(), 7));
        EXPECT_EQ(copies, window);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find(row.said), std::string::npos) << log.lines[0];
    }
}

struct gain_case {
    const char* name;
    float sigma;
    int32_t radius;
    int shift;    // pixels the scene moves a picture
    double gain;  // at least this many dB over radius 0
};

// A scene that stays (or moves a little) with independent noise in each
// picture: the neighbours stand in for more draws of the noise.
TEST(TrelWindow, NeighboursOfOneSceneRemoveMoreNoise) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    const gain_case cases[] = {{"still, sigma 20, radius 1", 20.0f, 1, 0, 1.0},
                               {"still, sigma 20, radius 2", 20.0f, 2, 0, 1.3},
                               {"still, sigma 10, radius 1", 10.0f, 1, 0, 0.7},
                               {"panning 3 a picture, radius 2", 20.0f, 2, 3, 1.0},
                               // Regression: motion beyond the blocks' own
                               // search was not followed, and gained nothing.
                               {"panning 20 a picture, radius 1", 20.0f, 1, 20, 0.7},
                               {"panning 20 a picture, radius 2", 20.0f, 2, 20, 1.1},
                               {"panning 20 a picture, sigma 10, radius 2", 10.0f, 2, 20, 0.9}};
    for (const gain_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<bytes> window;
        for (int i = 0; i < 2 * row.radius + 1; ++i)
            window.push_back(noisy(clean_picture(i * row.shift), row.sigma, 10 + i));
        const bytes clean = clean_picture(row.radius * row.shift);
        bytes alone, together;
        ASSERT_EQ(filter_window(context.get(), params_of(4, row.sigma, TREL_COLOUR_OPPONENT, 0),
                                {window[row.radius]}, 0, alone),
                  TREL_OK);
        ASSERT_EQ(
            filter_window(context.get(), params_of(4, row.sigma, TREL_COLOUR_OPPONENT, row.radius),
                          window, row.radius, together),
            TREL_OK);
        EXPECT_GE(psnr(clean, together), psnr(clean, alone) + row.gain)
            << psnr(clean, together) << " against " << psnr(clean, alone);
    }
}

struct cut_case {
    const char* name;
    int32_t radius;
    int32_t count;
    int32_t current;
};

// Regression: neighbours of another scene (a cut on both sides, or on one)
// do not smear into the picture: it comes out as it does alone.
TEST(TrelWindow, ACutLeavesThePictureToItself) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    const cut_case cases[] = {{"the other scene on both sides", 1, 3, 1},
                              {"the other scene after, at the clip's start", 2, 3, 0},
                              {"the other scene two on each side", 2, 5, 2}};
    const bytes clean = clean_picture(0, 0);
    const bytes picture = noisy(clean, 20.0f, 30);
    bytes alone;
    ASSERT_EQ(filter_window(context.get(), params_of(4, 20.0f, TREL_COLOUR_OPPONENT, 0), {picture},
                            0, alone),
              TREL_OK);
    for (const cut_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<bytes> window;
        for (int i = 0; i < row.count; ++i)
            window.push_back(i == row.current ? picture
                                              : noisy(clean_picture(0, 1), 20.0f, 40 + i));
        bytes cut;
        ASSERT_EQ(
            filter_window(context.get(), params_of(4, 20.0f, TREL_COLOUR_OPPONENT, row.radius),
                          window, row.current, cut),
            TREL_OK);
        // The groups alone has, but for a few blocks of the other scene that
        // happen to be near enough: bytes more than a truncation apart are
        // few (some 100 of these 15360; without the distance limit, 4200).
        int off_by_more = 0;
        for (std::size_t i = 0; i < cut.size(); ++i) off_by_more += std::abs(cut[i] - alone[i]) > 1;
        EXPECT_LE(off_by_more, 300);
        EXPECT_GE(psnr(clean, cut), psnr(clean, alone) - 0.05)
            << psnr(clean, cut) << " against " << psnr(clean, alone);
    }
}

// At a clip's ends the window holds fewer pictures; each picture is read
// where the caller keeps it (each in an allocation of its own, so that a
// sanitizer sees any read past one), and what there is still helps.
TEST(TrelWindow, AtTheClipsEndsUsesWhatThereIs) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    const bytes clean = clean_picture();
    std::vector<bytes> clip;
    for (int i = 0; i < 3; ++i) clip.push_back(noisy(clean, 20.0f, 50 + i));
    bytes first_alone, last_alone, first, last;
    ASSERT_EQ(filter_window(context.get(), params_of(4, 20.0f, TREL_COLOUR_RGB, 0), {clip[0]}, 0,
                            first_alone),
              TREL_OK);
    ASSERT_EQ(filter_window(context.get(), params_of(4, 20.0f, TREL_COLOUR_RGB, 0), {clip[2]}, 0,
                            last_alone),
              TREL_OK);
    ASSERT_EQ(filter_window(context.get(), params_of(4, 20.0f, TREL_COLOUR_RGB, 3), clip, 0, first),
              TREL_OK);
    EXPECT_GE(psnr(clean, first), psnr(clean, first_alone) + 1.0);
    ASSERT_EQ(filter_window(context.get(), params_of(4, 20.0f, TREL_COLOUR_RGB, 2), clip, 2, last),
              TREL_OK);
    EXPECT_GE(psnr(clean, last), psnr(clean, last_alone) + 1.0);
}

// Regression: a neighbour before the picture counts as the same neighbour
// after it (the groups' second list never filled its first place, so groups
// of 16 held a block from nowhere, and more so on one side).
TEST(TrelWindow, ANeighbourBeforeCountsAsOneAfter) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    const bytes picture = noisy(clean_picture(), 20.0f, 90);
    const trel_params p = params_of(4, 20.0f, TREL_COLOUR_RGB, 1);
    bytes before, after;
    ASSERT_EQ(filter_window(context.get(), p, {picture, picture}, 1, before), TREL_OK);
    ASSERT_EQ(filter_window(context.get(), p, {picture, picture}, 0, after), TREL_OK);
    EXPECT_EQ(before, after);
}

// The same bits on one thread as on several, in place as into another
// picture.
TEST(TrelWindow, GivesTheSameBitsOnAnyThreadCountAndInPlace) {
    const context_ptr one = make_context(TREL_DEVICE_CPU, 1),
                      three = make_context(TREL_DEVICE_CPU, 3);
    std::vector<bytes> window;
    for (int i = 0; i < 5; ++i) window.push_back(noisy(clean_picture(2 * i), 15.0f, 60 + i));
    const trel_params p = params_of(4, 15.0f, TREL_COLOUR_OPPONENT, 2);
    bytes on_one, on_three;
    ASSERT_EQ(filter_window(one.get(), p, window, 2, on_one), TREL_OK);
    ASSERT_EQ(filter_window(three.get(), p, window, 2, on_three), TREL_OK);
    EXPECT_EQ(on_one, on_three);
    std::vector<const std::uint8_t*> pictures;
    for (const bytes& picture : window) pictures.push_back(picture.data());
    const std::vector<std::size_t> strides(5, width * 3);
    ASSERT_EQ(trel_filter_packed_window(three.get(), &p, width, height, TREL_FORMAT_RGB24,
                                        pictures.data(), strides.data(), 5, 2, window[2].data(),
                                        width * 3),
              TREL_OK);
    EXPECT_EQ(window[2], on_one);
}

struct paths_case {
    const char* name;
    int32_t colour;
    int32_t radius;
    int32_t count;
    int32_t current;
    bool coloured_model = false;  // a noise model whose spectrum is not flat
    int shift = 2;                // pixels the scene moves a picture
};

// A model of deviation `sigma` in `colour`, flat in brightness, whose
// spectrum is white or, where `coloured`, twice as strong in the low
// frequencies (u + v below 4) as in the others.
trel_noise_model model_of(int32_t colour, float sigma, bool coloured) {
    trel_noise_model model;
    trel_noise_model_default(&model, colour, sigma);
    if (coloured)
        for (auto& spectrum : model.spectrum)
            for (int k = 1; k < 64; ++k) spectrum[k] = k / 8 + k % 8 < 4 ? 2.0f : 0.5f;
    return model;
}

struct model_case {
    const char* name;
    int32_t colour;
    bool coloured;
    bool dark_is_quieter;  // the deviation changes with brightness
    int expected;
    bool as_threshold;  // the result is the threshold's, bit for bit
};

// The window calls take a model flat in brightness (a white one filters as
// its threshold does, a coloured spectrum reaches the temporal filter) and
// refuse one whose deviation changes with brightness, leaving `out`.
TEST(TrelWindow, TakesANoiseModelFlatInBrightness) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    const model_case cases[] = {
        {"white, opponent", TREL_COLOUR_OPPONENT, false, false, TREL_OK, true},
        {"white, rgb", TREL_COLOUR_RGB, false, false, TREL_OK, true},
        {"coloured, opponent", TREL_COLOUR_OPPONENT, true, false, TREL_OK, false},
        {"brighter is noisier", TREL_COLOUR_RGB, false, true, TREL_ERROR_INVALID_PARAMS, false}};
    std::vector<bytes> window;
    for (int i = 0; i < 3; ++i) window.push_back(noisy(clean_picture(i), 15.0f, 90 + i));
    for (const model_case& row : cases) {
        SCOPED_TRACE(row.name);
        bytes by_threshold, by_model;
        ASSERT_EQ(filter_window(context.get(), params_of(4, 15.0f, row.colour, 1), window, 1,
                                by_threshold),
                  TREL_OK);
        trel_params p = params_of(4, 3.0f, row.colour, 1);
        p.use_noise_model = 1;
        p.noise_model = model_of(row.colour, 15.0f, row.coloured);
        if (row.dark_is_quieter) p.noise_model.sigma[0][0] = 5.0f;
        EXPECT_EQ(filter_window(context.get(), p, window, 1, by_model), row.expected);
        if (row.expected != TREL_OK) {
            EXPECT_EQ(by_model, bytes(by_model.size(), 0)) << "out untouched";
        } else if (row.as_threshold) {
            EXPECT_EQ(by_model, by_threshold);
        } else {
            EXPECT_NE(by_model, by_threshold);
        }
    }
}

// The OpenCL path gives the CPU path's values within 1e-3, as the spatial
// filter's two paths do; no device is a skip.
TEST(TrelWindow, BothPathsAgree) {
    trel_options options;
    trel_options_default(&options);
    options.device = 0;
    options.threads = 2;
    // The first OpenCL device by its number: left to the library, a device
    // that runs on the CPUs (PoCL) is passed over for the CPU path.
    options.device = 0;
    trel_context* made = nullptr;
    const int created = trel_context_create(&options, &made);
    const context_ptr device(made);
    if (created != TREL_OK) GTEST_SKIP() << "no OpenCL device";
    const context_ptr cpu = make_context(TREL_DEVICE_CPU);
    const paths_case cases[] = {
        {"opponent, radius 1", TREL_COLOUR_OPPONENT, 1, 3, 1},
        {"rgb, radius 2", TREL_COLOUR_RGB, 2, 5, 2},
        {"opponent, radius 2 at the clip's start", TREL_COLOUR_OPPONENT, 2, 3, 0},
        {"opponent, radius 1, a coloured model", TREL_COLOUR_OPPONENT, 1, 3, 1, true},
        {"opponent, radius 2, panning 20 a picture", TREL_COLOUR_OPPONENT, 2, 5, 2, false, 20},
        {"rgb, radius 3, panning 20 a picture", TREL_COLOUR_RGB, 3, 7, 3, false, 20}};
    const std::size_t size = static_cast<std::size_t>(width) * height;
    for (const paths_case& row : cases) {
        SCOPED_TRACE(row.name);
        trel_params p = params_of(4, 20.0f, row.colour, row.radius);
        if (row.coloured_model) {
            p.use_noise_model = 1;
            p.noise_model = model_of(row.colour, 20.0f, true);
        }
        std::vector<std::vector<float>> on_cpu, on_device;
        for (int i = 0; i < row.count; ++i) {
            const bytes picture = noisy(clean_picture(row.shift * i), 20.0f, 70 + i);
            std::vector<float> planes(3 * size);
            for (std::size_t k = 0; k < size; ++k)
                for (int c = 0; c < 3; ++c) planes[c * size + k] = picture[k * 3 + c];
            on_cpu.push_back(planes);
        }
        on_device = on_cpu;
        const auto run = [&](trel_context* context, std::vector<std::vector<float>>& window) {
            std::vector<std::array<float*, 3>> pictures;
            std::vector<std::array<std::size_t, 3>> strides;
            for (std::vector<float>& planes : window) {
                pictures.push_back({planes.data(), planes.data() + size, planes.data() + 2 * size});
                strides.push_back({width * 4, width * 4, width * 4});
            }
            return trel_filter_colour_window(
                context, &p, width, height, reinterpret_cast<float* const(*)[3]>(pictures.data()),
                reinterpret_cast<const std::size_t(*)[3]>(strides.data()), row.count, row.current);
        };
        ASSERT_EQ(run(cpu.get(), on_cpu), TREL_OK);
        ASSERT_EQ(run(device.get(), on_device), TREL_OK);
        float largest = 0.0f;
        for (std::size_t k = 0; k < 3 * size; ++k)
            largest =
                std::fmax(largest, std::fabs(on_cpu[row.current][k] - on_device[row.current][k]));
        EXPECT_LE(largest, 1e-3f);
    }
}

}  // namespace
