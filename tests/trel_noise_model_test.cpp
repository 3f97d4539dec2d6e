// SPDX-License-Identifier: MIT
// The noise model: its estimate from small seeded pictures of each kind of
// noise, the pictures it refuses, and the filter for a model on both paths.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trel.h"

namespace {

// The context's own destroy call takes the address of a handle, so the deleter passes its local
// copy. The unique_ptr has already let go of its pointer, so nothing else needs clearing, and an
// empty one never gets here.
struct context_deleter {
    void operator()(trel_context* c) const { trel_context_destroy(&c); }
};
using context_ptr = std::unique_ptr<trel_context, context_deleter>;

// Returns an empty pointer if the context can't be made, because `made` starts as null. Only a
// caller that passes `result` learns why; the CPU tests go on to use the context without looking.
context_ptr make_context(int32_t device, int* result = nullptr) {
    trel_options options;
    trel_options_default(&options);
    options.device = device;
    options.threads = 2;
    options.log_level = TREL_LOG_NONE;
    trel_context* made = nullptr;
    const int created = trel_context_create(&options, &made);
    if (result) *result = created;
    return context_ptr(made);
}

// Must stay a multiple of 8 and even: measured_deviation steps through whole 8x8 blocks (24 by 24
// of them, 576 in all) without a bounds check, and with_chroma_noise halves it for its 96x96
// sample grids.
constexpr int side = 192;

// The clean picture: each channel a gradient across from about 25 to 230
// (so every brightness level has blocks) and a different one down, with
// strong texture (stripes two pixels wide, 40 grey levels deep) over the
// bottom right quarter.
std::vector<double> clean_picture() {
    std::vector<double> rgb(3 * side * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c) {
                // Before the stripes, green runs from 25 at x = 0 to 230 at x = 191. Going down,
                // red falls by up to 6 and blue rises by up to 6, so the values stay between about
                // 19 and 236. The constants are doubles, which keeps the divisions from
                // truncating.
                double v = 25.0 + 205.0 * x / (side - 1) + 6.0 * (c - 1) * y / side;
                // x / 2 pairs the columns: 96 and 97 are shifted, 98 and 99 are not, and so on.
                // The shift goes up below 128 and down from there on, so the stripes never push a
                // value towards the clipping ends.
                if (x >= side / 2 && y >= side / 2 && (x / 2) % 2 == 0)
                    v += 20.0 * (v < 128 ? 1 : -1);
                rgb[3 * (y * side + x) + c] = v;
            }
    return rgb;
}

// Rounds halves up and clips: 100.5 becomes 101, -3.2 becomes 0 and 260 becomes 255. The clamp has
// to come before the cast, since converting a double that is out of a byte's range is undefined.
std::vector<std::uint8_t> to_bytes(const std::vector<double>& values) {
    std::vector<std::uint8_t> bytes(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(std::clamp(std::floor(values[i] + 0.5), 0.0, 255.0));
    return bytes;
}

// Gaussian noise of deviation sigma(c, value) in each channel.
std::vector<std::uint8_t> with_noise(const std::function<double(int, double)>& sigma,
                                     std::uint64_t seed) {
    // A fixed seed repeats the picture from run to run. The standard fixes the engine's numbers
    // but not how normal_distribution uses them, so another standard library may give other bytes;
    // the tests compare estimates within tolerances for that reason too.
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal;
    std::vector<double> rgb = clean_picture();
    // Values are interleaved R, G, B, so i % 3 is the channel. The deviation is taken from the
    // clean value, read before the noise is added to it.
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] += sigma(static_cast<int>(i % 3), rgb[i]) * normal(random);
    return to_bytes(rgb);
}

// Gaussian noise of deviation `sigma` added to each chroma sample of a
// full-range YCbCr 4:2:0 picture at its own resolution (bilinear back up),
// none to luma: noise in the colour differences alone, correlated over
// neighbouring pixels.
std::vector<std::uint8_t> with_chroma_noise(double sigma, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal;
    const int half = side / 2;
    // noise[0] holds the Cb samples and noise[1] the Cr samples, each a 96x96 grid with one sample
    // for every 2x2 pixels.
    std::vector<double> noise[2];
    for (auto& n : noise) {
        n.resize(half * half);
        for (double& v : n) v = sigma * normal(random);
    }
    // A chroma sample sits at the centre of its 2x2 pixels, so pixel x lies at (x - 0.5) / 2 on
    // the grid: pixel 1 at 0.25, pixel 2 at 0.75. Pixel 0 would be at -0.25 and pixel 191 at
    // 95.25, so both are clamped to the edge samples. Away from the edges the weights 0.75 and
    // 0.25 leave 0.625 of the deviation, about 3.1 for a sigma of 5.
    const auto at = [&](const std::vector<double>& n, int x, int y) {
        const double fx = std::clamp((x - 0.5) / 2.0, 0.0, half - 1.0);
        const double fy = std::clamp((y - 0.5) / 2.0, 0.0, half - 1.0);
        const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
        const int x1 = std::min(x0 + 1, half - 1), y1 = std::min(y0 + 1, half - 1);
        const double tx = fx - x0, ty = fy - y0;
        return (n[y0 * half + x0] * (1 - tx) + n[y0 * half + x1] * tx) * (1 - ty) +
               (n[y1 * half + x0] * (1 - tx) + n[y1 * half + x1] * tx) * ty;
    };
    std::vector<double> rgb = clean_picture();
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double cb = at(noise[0], x, y), cr = at(noise[1], x, y);
            double* p = &rgb[3 * (y * side + x)];
            // The chroma terms of the YCbCr to RGB conversion, with no luma term. Their weighted
            // sum 0.299 R + 0.587 G + 0.114 B cancels, but the plain sum R + G + B does not, so
            // the first opponent plane still receives some noise.
            p[0] += 1.402 * cr;
            p[1] += -0.344136 * cb - 0.714136 * cr;
            p[2] += 1.772 * cb;
        }
    return to_bytes(rgb);
}

// The noise's deviation in each plane of `colour` as the model measures it:
// the mean power of the AC coefficients of the 8x8 blocks of the
// difference, side by side.
std::vector<double> measured_deviation(const std::vector<std::uint8_t>& noisy, int colour) {
    const std::vector<std::uint8_t> clean = to_bytes(clean_picture());
    const double pi = std::acos(-1.0);
    // The orthonormal 8-point DCT: sqrt(1/8) scales the constant row and 0.5 the others. With that
    // scaling white noise of deviation s has deviation s in every coefficient, so the result needs
    // no further correction.
    double basis[8][8];
    for (int k = 0; k < 8; ++k)
        for (int n = 0; n < 8; ++n)
            basis[k][n] = (k == 0 ? std::sqrt(0.125) : 0.5) * std::cos(pi * (2 * n + 1) * k / 16.0);
    std::vector<double> power(3, 0.0);
    long blocks = 0;
    for (int y0 = 0; y0 < side; y0 += 8)
        for (int x0 = 0; x0 < side; x0 += 8) {
            ++blocks;
            double planes[3][64];
            for (int i = 0; i < 64; ++i) {
                // Index of the red byte of the block's pixel i, with i / 8 as row and i % 8 as
                // column. In the block at x0 = 8, y0 = 0, i = 10 is pixel (10, 1), which gives 3 *
                // (192 + 10) = 606.
                const std::size_t p =
                    3 * static_cast<std::size_t>((y0 + i / 8) * side + x0 + i % 8);
                const double r = double(noisy[p]) - clean[p],
                             g = double(noisy[p + 1]) - clean[p + 1],
                             b = double(noisy[p + 2]) - clean[p + 2];
                // The divisors make the three opponent axes unit length and they are at right
                // angles, so equal independent noise in R, G and B keeps its deviation in each
                // plane. The bare sum r + g + b would read sqrt(3) times too high.
                if (colour == TREL_COLOUR_OPPONENT) {
                    planes[0][i] = (r + g + b) / std::sqrt(3.0);
                    planes[1][i] = (r - b) / std::sqrt(2.0);
                    planes[2][i] = (r - 2 * g + b) / std::sqrt(6.0);
                } else {
                    planes[0][i] = r;
                    planes[1][i] = g;
                    planes[2][i] = b;
                }
            }
            for (int c = 0; c < 3; ++c)
                for (int k = 1; k < 64; ++k) {
                    // The coefficient of vertical frequency k / 8 and horizontal frequency k % 8.
                    // The loop starts at k = 1 to leave out the block's mean, as only AC power
                    // counts.
                    double sum = 0;
                    for (int i = 0; i < 64; ++i)
                        sum += basis[k / 8][i / 8] * basis[k % 8][i % 8] * planes[c][i];
                    power[c] += sum * sum;
                }
        }
    // Each plane has summed 63 squares per block, 63 * 576 = 36288 here, so this is the root mean
    // square of the AC coefficients.
    for (double& p : power) p = std::sqrt(p / (63.0 * blocks));
    return power;
}

// The mean relative power over the coarse (u + v of 1 to 4) and the fine
// (10 to 14) coefficients of a channel's spectrum.
double band_power(const trel_noise_model& model, int c, bool fine) {
    double sum = 0;
    int count = 0;
    // The coarse band holds 14 coefficients and the fine band 15, so neither mean can divide by
    // zero. k = 0, the block mean, is in neither. White noise should give about 1 in both.
    for (int k = 1; k < 64; ++k) {
        const int frequency = k % 8 + k / 8;
        if (fine ? frequency >= 10 : frequency <= 4) {
            sum += model.spectrum[c][k];
            ++count;
        }
    }
    return sum / count;
}

// Hands over a single tightly packed RGB24 picture, so `picture` must hold 3 * width * height
// bytes. The caller has to check the result before it reads the model.
int estimate(trel_context* context, int colour, const std::vector<std::uint8_t>& picture, int width,
             int height, trel_noise_model& model) {
    const trel_packed_picture given{width, height, TREL_FORMAT_RGB24, picture.data(),
                                    3 * static_cast<std::size_t>(width)};
    return trel_estimate_noise_model(context, colour, &given, 1, &model);
}

// Each row's estimate is held against the deviation measured from the same picture's bytes, since
// clipping, rounding and chroma interpolation all change the nominal figure the noise was made
// with.
TEST(TrelNoiseModel, EstimatesEachKindOfNoiseWithinATenth) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    struct estimate_case {
        const char* name;
        int colour;
        std::vector<std::uint8_t> picture;
        // Whether the spectrum should come out flat; if not, the row is checked for noise gathered
        // in the coarse coefficients instead.
        bool white;
        // The estimate's allowed error, a share of the truth: noise
        // correlated over neighbouring pixels reads up to some 12 % low, its
        // ramp coefficients (1, 0) and (0, 1) being taken from their
        // neighbours.
        double tolerance;
    };
    const std::vector<estimate_case> cases = {
        {"white, equal, rgb", TREL_COLOUR_RGB, with_noise([](int, double) { return 6.0; }, 1), true,
         0.1},
        {"white, equal, opponent", TREL_COLOUR_OPPONENT,
         with_noise([](int, double) { return 6.0; }, 2), true, 0.1},
        {"white, 3/6/12 in R/G/B", TREL_COLOUR_RGB,
         with_noise([](int c, double) { return 3.0 * (1 << c); }, 3), true, 0.1},
        {"weak white noise under strong texture", TREL_COLOUR_RGB,
         with_noise([](int, double) { return 2.5; }, 4), true, 0.1},
        {"chroma noise of 4:2:0", TREL_COLOUR_OPPONENT, with_chroma_noise(5.0, 5), false, 0.15},
    };
    for (const estimate_case& row : cases) {
        SCOPED_TRACE(row.name);
        trel_noise_model model;
        // The model is uninitialised until this succeeds, so a failure has to end the test here
        // and not only be recorded.
        ASSERT_EQ(estimate(context.get(), row.colour, row.picture, side, side, model), TREL_OK);
        EXPECT_EQ(model.colour, row.colour);
        EXPECT_GT(model.blocks, 16);
        EXPECT_GT(model.confidence, 0.0f);
        EXPECT_LE(model.confidence, 1.0f);
        const std::vector<double> truth = measured_deviation(row.picture, row.colour);
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE("channel " + std::to_string(c));
            // Level 1 can stand for the whole picture because the noise in these rows does not
            // depend on brightness. The fixed 0.1 gives room where the deviation is small: a truth
            // of 2.5 at a tolerance of 0.1 allows an error of 0.35.
            EXPECT_NEAR(model.sigma[c][1], truth[c], row.tolerance * truth[c] + 0.1);
            if (row.white) {
                EXPECT_NEAR(band_power(model, c, false), 1.0, 0.25);
                EXPECT_NEAR(band_power(model, c, true), 1.0, 0.25);
            }
        }
        if (!row.white) {
            // The colour differences' noise lies in the coarse coefficients.
            for (int c = 1; c < 3; ++c)
                EXPECT_GT(band_power(model, c, false), 4.0 * band_power(model, c, true)) << c;
        }
    }
}

TEST(TrelNoiseModel, FollowsNoiseThatGrowsWithBrightness) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    // Poisson-Gaussian: variance 0.5 value + 4.
    const auto sigma = [](int, double value) {
        // The deviation grows from about 4.1 at value 25 to 8.2 at 128 and 10.9 at 230. The max
        // keeps the square root's argument positive for any value passed in.
        return std::sqrt(0.5 * std::max(value, 0.0) + 4.0);
    };
    trel_noise_model model;
    ASSERT_EQ(estimate(context.get(), TREL_COLOUR_RGB, with_noise(sigma, 6), side, side, model),
              TREL_OK);
    for (int c = 0; c < 3; ++c)
        for (int level = 0; level < TREL_NOISE_LEVELS; ++level) {
            SCOPED_TRACE("channel " + std::to_string(c) + ", level " + std::to_string(level));
            // The function that made the noise also gives the expected value, at the brightness
            // each level stands for. A model with one deviation for all levels would fail at the
            // ends.
            const double truth = sigma(c, TREL_NOISE_LEVEL_AT(level));
            EXPECT_NEAR(model.sigma[c][level], truth, 0.15 * truth);
        }
}

TEST(TrelNoiseModel, ReadsNoiseNearBlackAndWhiteAsItIsBeforeClipping) {
    // Noise clipped at 0 or 255 reads low; the blocks with no pixel clipped
    // must still give the deviation the noise had, though near the ends
    // they are the few whose noise happened to stay in range.
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    struct clipping_case {
        const char* name;
        int colour;
        // The clean values run from `low` at the left edge to `high` at the right. The dark and
        // bright rows mirror each other: 7 to 23 lies as far from 0 as 248 to 232 does from 255.
        // With a deviation of 8, a pixel at 248 is less than one deviation from clipping.
        double low, high, sigma;
        // The model's level nearest the clipped end, the only one checked, as the picture has no
        // brightness near the others.
        int level;
    };
    const std::vector<clipping_case> cases = {
        {"near white, rgb", TREL_COLOUR_RGB, 232.0, 248.0, 8.0, TREL_NOISE_LEVELS - 1},
        {"near white, opponent", TREL_COLOUR_OPPONENT, 232.0, 248.0, 8.0, TREL_NOISE_LEVELS - 1},
        {"near black, rgb", TREL_COLOUR_RGB, 7.0, 23.0, 8.0, 0},
        {"near black, opponent", TREL_COLOUR_OPPONENT, 7.0, 23.0, 8.0, 0},
    };
    for (const clipping_case& row : cases) {
        SCOPED_TRACE(row.name);
        // Seeded anew for each row, so all rows get the same noise and differ only in range and
        // colour space.
        std::mt19937_64 random(11);
        std::normal_distribution<double> normal;
        std::vector<double> rgb(3 * side * side);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[3 * (y * side + x) + c] = row.low + (row.high - row.low) * x / (side - 1) +
                                                  row.sigma * normal(random);
        trel_noise_model model;
        // to_bytes does the clipping under test: everything beyond 0 or 255 is cut off here,
        // before the estimator sees the picture.
        ASSERT_EQ(estimate(context.get(), row.colour, to_bytes(rgb), side, side, model), TREL_OK);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(model.sigma[c][row.level], row.sigma, 0.1 * row.sigma) << "channel " << c;
    }
}

TEST(TrelNoiseModel, AChannelWithoutNoiseIsNoReasonToRefuse) {
    // Regression: the estimate was refused when any channel was exactly
    // flat. Grey 100 with noise of deviation 5 in green alone.
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal;
    std::vector<std::uint8_t> picture(3 * side * side, 100);
    // Starts at 1 and steps by 3 to touch green alone. Nothing is clamped: a value would have to
    // stray 20 deviations to reach 0.
    for (std::size_t i = 1; i < picture.size(); i += 3)
        picture[i] = static_cast<std::uint8_t>(std::lround(100 + 5.0 * normal(random)));
    trel_noise_model model;
    ASSERT_EQ(estimate(context.get(), TREL_COLOUR_RGB, picture, side, side, model), TREL_OK);
    EXPECT_NEAR(model.sigma[1][1], 5.0, 0.5);
    // Red and blue are constant, so their deviation should be next to nothing while green's is
    // still found. RGB is used because opponent colours would spread green's noise over other
    // planes.
    EXPECT_LT(model.sigma[0][1], 0.01f);
    EXPECT_LT(model.sigma[2][1], 0.01f);
}

TEST(TrelNoiseModel, RefusesPicturesThatShowNoNoise) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    struct refusal_case {
        const char* name;
        int width, height;
        std::vector<std::uint8_t> picture;
    };
    // The first two are too small even with all blocks used: 9 blocks at 24x24, and 25 at 40x40,
    // where there is noise but not enough of it. The last two have 144 blocks each, but show no
    // variation, and the white one is clipped throughout.
    const std::vector<refusal_case> cases = {
        {"too small: 24x24, 9 blocks", 24, 24, std::vector<std::uint8_t>(3 * 24 * 24, 100)},
        {"too small, noisy", 40, 40,
         [] {
             std::mt19937_64 random(8);
             std::vector<std::uint8_t> p(3 * 40 * 40);
             for (auto& v : p) v = static_cast<std::uint8_t>(100 + random() % 20);
             return p;
         }()},
        {"flat", 96, 96, std::vector<std::uint8_t>(3 * 96 * 96, 100)},
        {"clipped white", 96, 96, std::vector<std::uint8_t>(3 * 96 * 96, 255)},
    };
    for (const refusal_case& row : cases) {
        SCOPED_TRACE(row.name);
        trel_noise_model model;
        // A pattern other than zero, so that a refused estimate that clears or partly fills the
        // model shows up in the comparison below.
        std::memset(&model, 0x5a, sizeof model);
        trel_noise_model before = model;
        EXPECT_EQ(estimate(context.get(), TREL_COLOUR_OPPONENT, row.picture, row.width, row.height,
                           model),
                  TREL_ERROR_NOT_ESTIMABLE);
        EXPECT_EQ(std::memcmp(&model, &before, sizeof model), 0) << "the model is untouched";
    }
    EXPECT_STREQ(trel_result_name(TREL_ERROR_NOT_ESTIMABLE), "TREL_ERROR_NOT_ESTIMABLE");
}

// `noisy` filtered by `params` on `context`, as bytes.
std::vector<std::uint8_t> filtered(trel_context* context, const trel_params& params,
                                   const std::vector<std::uint8_t>& noisy) {
    std::vector<std::uint8_t> out(noisy.size());
    EXPECT_GE(trel_filter_packed(context, &params, side, side, TREL_FORMAT_RGB24, noisy.data(),
                                 3 * side, out.data(), 3 * side),
              0);
    return out;
}

// A default model has one deviation and a flat spectrum, so it should act as a plain threshold of
// the same size. The outputs must match byte for byte, not just closely.
TEST(TrelNoiseModel, AWhiteModelFiltersAsItsThresholdDoes) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    const std::vector<std::uint8_t> noisy = with_noise([](int, double) { return 8.0; }, 9);
    for (int colour : {TREL_COLOUR_RGB, TREL_COLOUR_OPPONENT})
        for (int levels : {1, 3, 4}) {
            SCOPED_TRACE("colour " + std::to_string(colour) + ", levels " + std::to_string(levels));
            trel_params threshold;
            trel_params_default(&threshold);
            threshold.levels = levels;
            threshold.colour = colour;
            threshold.threshold = 8.0f;
            // Copied so that the two runs differ in the noise model alone. The model's colour must
            // match the filter's, or the filter refuses it; the scale stays at its default.
            trel_params modelled = threshold;
            modelled.use_noise_model = 1;
            trel_noise_model_default(&modelled.noise_model, colour, 8.0f);
            EXPECT_EQ(filtered(context.get(), modelled, noisy),
                      filtered(context.get(), threshold, noisy));
        }
}

// A scale of 0 leaves the picture as it is, as a threshold of 0 does, in
// either colour mode, alone or in a window of pictures.
TEST(TrelNoiseModel, AScaleOfZeroLeavesThePicture) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    const std::vector<std::uint8_t> noisy = with_noise([](int, double) { return 8.0; }, 11);
    // Another seed gives the neighbouring pictures different noise, so if the window mixed in even
    // a little of them, the output would differ from `noisy`.
    const std::vector<std::uint8_t> after = with_noise([](int, double) { return 8.0; }, 12);
    struct scale_case {
        const char* name;
        int colour;
        int levels;
        int radius;  // 0: trel_filter_packed, else a window of 1 + 2 radius
    };
    const std::vector<scale_case> cases = {
        // Regression: opponent colours' transform and back moved bytes by 1.
        {"opponent, 1 level", TREL_COLOUR_OPPONENT, 1, 0},
        {"opponent, 4 levels", TREL_COLOUR_OPPONENT, 4, 0},
        {"opponent, a window", TREL_COLOUR_OPPONENT, 4, 1},
        {"RGB, 4 levels", TREL_COLOUR_RGB, 4, 0},
        {"RGB, a window", TREL_COLOUR_RGB, 4, 1},
    };
    for (const scale_case& row : cases) {
        SCOPED_TRACE(row.name);
        trel_params params;
        trel_params_default(&params);
        params.levels = row.levels;
        params.colour = row.colour;
        params.radius = row.radius;
        params.use_noise_model = 1;
        params.noise_scale = 0.0f;
        trel_noise_model_default(&params.noise_model, row.colour, 8.0f);
        // Filled with zeros, so a call that reports success without writing anything fails the
        // comparison.
        std::vector<std::uint8_t> out(noisy.size(), 0);
        if (row.radius == 0) {
            ASSERT_EQ(trel_filter_packed(context.get(), &params, side, side, TREL_FORMAT_RGB24,
                                         noisy.data(), 3 * side, out.data(), 3 * side),
                      TREL_OK);
        } else {
            // The picture to filter is in the middle, at index 1, with a neighbour on either side:
            // 1 + 2 * 1 = 3 pictures. This array fits a radius of 1 only; a row with a larger
            // radius needs more entries here.
            const std::uint8_t* const pictures[] = {after.data(), noisy.data(), after.data()};
            const std::size_t strides[] = {3 * side, 3 * side, 3 * side};
            ASSERT_EQ(
                trel_filter_packed_window(context.get(), &params, side, side, TREL_FORMAT_RGB24,
                                          pictures, strides, 3, 1, out.data(), 3 * side),
                TREL_OK);
        }
        EXPECT_TRUE(out == noisy);
    }
}

// Filters one picture twice with the same estimated deviations, once with the estimated spectrum
// and once with a flat one, so any gain comes from the spectrum's shape.
TEST(TrelNoiseModel, TheModelsSpectrumRemovesCorrelatedNoiseBetter) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    const std::vector<std::uint8_t> noisy = with_chroma_noise(5.0, 10);
    const std::vector<std::uint8_t> clean = to_bytes(clean_picture());
    trel_params modelled;
    trel_params_default(&modelled);
    modelled.levels = 3;
    modelled.colour = TREL_COLOUR_OPPONENT;
    modelled.use_noise_model = 1;
    ASSERT_EQ(
        estimate(context.get(), TREL_COLOUR_OPPONENT, noisy, side, side, modelled.noise_model),
        TREL_OK);
    // The same deviations, the spectrum taken as white.
    trel_params white = modelled;
    // Changes only the copy in `white`; the estimate in `modelled` keeps its own spectrum.
    for (auto& channel : white.noise_model.spectrum) std::fill(channel, channel + 64, 1.0f);
    // Mean squared difference from the clean bytes, over all three channels. The test asks for at
    // least a fifth less of it with the estimated spectrum.
    const auto error = [&](const std::vector<std::uint8_t>& picture) {
        double sum = 0;
        for (std::size_t i = 0; i < picture.size(); ++i)
            sum += (double(picture[i]) - clean[i]) * (double(picture[i]) - clean[i]);
        return sum / picture.size();
    };
    EXPECT_LT(error(filtered(context.get(), modelled, noisy)),
              0.8 * error(filtered(context.get(), white, noisy)));
}

TEST(TrelNoiseModel, BothPathsAgreeOnAModel) {
    int created = 0;
    const context_ptr device = make_context(0, &created);
    // Any failure to create the context for device 0 skips the test, so on a machine without such
    // a device a pass of the suite says nothing about this path.
    if (created != TREL_OK) GTEST_SKIP() << "no OpenCL device";
    const context_ptr cpu = make_context(TREL_DEVICE_CPU);
    const std::vector<std::uint8_t> noisy = with_chroma_noise(5.0, 11);
    for (int levels : {1, 3, 4}) {
        SCOPED_TRACE("levels " + std::to_string(levels));
        trel_params params;
        trel_params_default(&params);
        params.levels = levels;
        params.colour = TREL_COLOUR_OPPONENT;
        params.use_noise_model = 1;
        // Estimated once on the CPU and used for both paths, so a difference in the output can
        // only come from the filtering.
        ASSERT_EQ(estimate(cpu.get(), TREL_COLOUR_OPPONENT, noisy, side, side, params.noise_model),
                  TREL_OK);
        // Noise that grows with brightness too.
        for (auto& channel : params.noise_model.sigma) {
            // Halves the lowest level and raises the third by half, so a deviation of 4 throughout
            // would become 2, 4 and 6. Without this, a path that ignored brightness could still
            // agree with the other.
            channel[0] *= 0.5f;
            channel[2] *= 1.5f;
        }
        std::vector<float> planes[2][3];
        for (int path = 0; path < 2; ++path) {
            for (int c = 0; c < 3; ++c) {
                planes[path][c].resize(side * side);
                // Splits the interleaved bytes into one float plane per channel. The filter works
                // in place, so each path needs a fresh copy of the input.
                for (int i = 0; i < side * side; ++i) planes[path][c][i] = noisy[3 * i + c];
            }
            float* const given[3] = {planes[path][0].data(), planes[path][1].data(),
                                     planes[path][2].data()};
            const size_t strides[3] = {side * sizeof(float), side * sizeof(float),
                                       side * sizeof(float)};
            // Path 0 is the CPU and path 1 the device. The results stay in `planes`, indexed by
            // path.
            ASSERT_EQ(trel_filter_colour(path ? device.get() : cpu.get(), &params, side, side,
                                         given, strides),
                      TREL_OK);
        }
        // The largest difference at any pixel in any channel, in grey levels. The planes are
        // floats, so rounding to bytes can't hide a small disagreement.
        float most = 0.0f;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < side * side; ++i)
                most = std::max(most, std::fabs(planes[0][c][i] - planes[1][c][i]));
        EXPECT_LE(most, 1e-3f);
    }
}

TEST(TrelNoiseModel, RefusesAModelOutOfRange) {
    const context_ptr context = make_context(TREL_DEVICE_CPU);
    std::vector<std::uint8_t> picture(3 * side * side, 100);
    struct model_case {
        const char* name;
        // Damages one field of otherwise valid parameters, so the refusal can be put down to that
        // field.
        std::function<void(trel_params&)> spoil;
    };
    const std::vector<model_case> cases = {
        {"another colour space", [](trel_params& p) { p.colour = TREL_COLOUR_OPPONENT; }},
        {"a negative deviation", [](trel_params& p) { p.noise_model.sigma[1][2] = -1.0f; }},
        {"a deviation not a number", [](trel_params& p) { p.noise_model.sigma[0][0] = NAN; }},
        {"a spectrum of 0", [](trel_params& p) { p.noise_model.spectrum[2][63] = 0.0f; }},
        {"an infinite scale", [](trel_params& p) { p.noise_scale = INFINITY; }},
    };
    for (const model_case& row : cases) {
        SCOPED_TRACE(row.name);
        trel_params params;
        // Fresh defaults for every row keep one row's damage out of the next. They also supply the
        // model that each row then spoils, so the test relies on the default model being valid for
        // the default colour.
        trel_params_default(&params);
        params.use_noise_model = 1;
        row.spoil(params);
        EXPECT_EQ(trel_filter_packed(context.get(), &params, side, side, TREL_FORMAT_RGB24,
                                     picture.data(), 3 * side, picture.data(), 3 * side),
                  TREL_ERROR_INVALID_PARAMS);
    }
}

}  // namespace
