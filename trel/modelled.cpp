// SPDX-License-Identifier: MIT
// The filter for a noise model: each plane with its own deviation, noise
// that grows with brightness evened out by a gain that follows the local
// brightness, and the library's calibration of threshold against deviation.

#include <algorithm>
#include <cstddef>
#include <new>

#include "engine.h"
#include "noise_model.h"

namespace trel {

namespace {

// The filter's threshold for noise of deviation sigma, in deviations: where
// the filter is at its best on photographs with white noise of a known
// deviation (bench/noise-bench: at 4 levels in opponent colours the best of
// 0.75, 1 and 1.25 is 1 for deviations 5 to 20).
constexpr float calibration = 1.0f;

// Below this share of a plane's largest deviation a place's deviation is
// taken as this, so that the gain stays finite where the model has no noise.
constexpr float least_deviation_share = 0.1f;

constexpr float inverse_sqrt3 = 0.577350269f;

// The mean of an 8x8 window about each pixel (columns x - 3 .. x + 4, rows
// likewise), the plane mirrored about its end samples: the brightness a
// block around the pixel has.
void local_mean(const float* plane, long width, long height, float* rows, float* out) {
    const auto mirror = [](long i, long n) {
        if (n == 1) return 0L;
        while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
        return i;
    };
    for (long y = 0; y < height; ++y) {
        const float* in = plane + y * width;
        for (long x = 0; x < width; ++x) {
            float sum = 0.0f;
            for (long d = -3; d <= 4; ++d) sum += in[mirror(x + d, width)];
            rows[y * width + x] = sum;
        }
    }
    for (long y = 0; y < height; ++y)
        for (long x = 0; x < width; ++x) {
            float sum = 0.0f;
            for (long d = -3; d <= 4; ++d) sum += rows[mirror(y + d, height) * width + x];
            out[y * width + x] = sum * (1.0f / 64.0f);
        }
}

float largest_deviation(const trel_noise_model& model, int channel) {
    return *std::max_element(model.sigma[channel], model.sigma[channel] + TREL_NOISE_LEVELS);
}

}  // namespace

void colour_noise::channel(int c, bool opponent, float& threshold, const float*& spectrum) const {
    if (!model) {
        threshold = thresholds[opponent ? 0 : c];
        spectrum = nullptr;
        return;
    }
    threshold = calibration * scale * largest_deviation(*model, c);
    spectrum = white_spectrum(*model, c) ? nullptr : model->spectrum[c];
}

bool colour_noise::window_takes() const {
    if (!model) return true;
    for (int c = 0; c < 3; ++c)
        if (!flat_in_brightness(*model, c)) return false;
    return true;
}

int engine::run_plane_modelled(float* plane, long width, long height, int levels,
                               const trel_noise_model& model, int channel, float scale,
                               const float* brightness, bool clamped, const float* guide) {
    const float largest = largest_deviation(model, channel);
    const float threshold = calibration * scale * largest;
    if (!(threshold > 0.0f)) return TREL_OK;
    const float* const spectrum =
        white_spectrum(model, channel) ? nullptr : model.spectrum[channel];
    if (flat_in_brightness(model, channel))
        return run_plane(plane, width, height, levels, threshold, clamped, guide, spectrum);
    // The plane times largest / sigma(brightness) has noise of deviation
    // `largest` everywhere; the gain changes over a block's width or more,
    // so the picture's detail keeps its shape.
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    float* const maps = noise_maps_.get(2 * count);
    float* const gains = maps + count;
    local_mean(brightness ? brightness : plane, width, height, maps, gains);
    const float least = least_deviation_share * largest;
    for (std::size_t i = 0; i < count; ++i) {
        const float sigma = std::max(model_sigma(model, channel, gains[i]), least);
        gains[i] = largest / sigma;
        plane[i] *= gains[i];
    }
    const int result = run_plane(plane, width, height, levels, threshold, false, guide, spectrum);
    for (std::size_t i = 0; i < count; ++i) {
        const float v = plane[i] / gains[i];
        plane[i] = clamped ? trel_clamp(v, 0.0f, 255.0f) : v;
    }
    return result;
}

int engine::run_modelled(float* const planes[3], long width, long height, int levels,
                         const trel_noise_model& model, float scale, bool opponent) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Had before anything is written, so that a shortage leaves the planes.
    noise_maps_.get(2 * count);
    int result = TREL_OK;
    if (!opponent) {
        // The worse of the planes' results: a fallback outweighs success.
        for (int c = 0; c < 3; ++c)
            result = std::max(result, run_plane_modelled(planes[c], width, height, levels, model, c,
                                                         scale, nullptr, true, nullptr));
        return result;
    }
    float* const channels = scratch_.get(4 * count);
    float* const transformed[3] = {channels, channels + count, channels + 2 * count};
    float* const grey = channels + 3 * count;
    to_opponent(pool_, planes[0], planes[1], planes[2], transformed, count);
    for (std::size_t i = 0; i < count; ++i) grey[i] = transformed[0][i] * inverse_sqrt3;
    // The colour differences match their blocks in the luminance, before
    // it is filtered.
    const float* const guide = matches_any(levels) ? transformed[0] : nullptr;
    for (int c : {1, 2, 0})
        result = std::max(result, run_plane_modelled(transformed[c], width, height, levels, model,
                                                     c, scale, grey, false, c ? guide : nullptr));
    from_opponent(pool_, transformed, planes[0], planes[1], planes[2], count);
    return result;
}

int engine::filter_plane_modelled(float_plane plane, long width, long height, int levels,
                                  const trel_noise_model& model, float scale) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t count = w * static_cast<std::size_t>(height);
    noise_maps_.get(2 * count);
    // Taken into the grey levels in scratch, filtered, and put back only
    // once filtered, so that a shortage of memory leaves the plane.
    float* const gathered = gathered_.get(count);
    take_grey_levels(pool_, plane.data, plane.stride, w, static_cast<std::size_t>(height),
                     gathered);
    const int result = run_plane_modelled(gathered, width, height, levels, model, 0, scale, nullptr,
                                          true, nullptr);
    for (long y = 0; y < height; ++y)
        std::copy(gathered + static_cast<std::size_t>(y) * w,
                  gathered + static_cast<std::size_t>(y + 1) * w,
                  plane.data + static_cast<std::size_t>(y) * plane.stride);
    return result;
}

}  // namespace trel
