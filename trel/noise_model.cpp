// SPDX-License-Identifier: MIT
#include "noise_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

namespace trel {

namespace {

constexpr int block = 8, area = 64, ac_count = 63, levels = TREL_NOISE_LEVELS;
// Unclipped blocks below this, or flat blocks with some power below
// min_flat_blocks, and the noise cannot be seen.
constexpr std::size_t min_blocks = 32, min_flat_blocks = 16;
// A brightness level measured from fewer flat blocks' worth of weight takes
// its neighbour's deviation.
constexpr double min_level_weight = 16.0;
// Noise power below this (a deviation of 0.1 grey levels) is taken as this
// when blocks are compared with the model, so that a clean picture's
// quietest blocks do not make every other block look textured.
constexpr double variance_floor = 0.01;
constexpr int refinements = 6;
constexpr double wanted_blocks = 512.0;

// A block's coefficients in each channel (orthonormal 2-D DCT, row by
// row) and each channel's brightness.
struct measured_block {
    float coefficients[3][area];
    float brightness[3];
};

// The 8-point orthonormal DCT-II matrix: basis[k][n].
struct dct_basis {
    double basis[block][block];
    dct_basis() {
        const double pi = std::acos(-1.0);
        for (int k = 0; k < block; ++k)
            for (int n = 0; n < block; ++n)
                basis[k][n] = (k == 0 ? std::sqrt(1.0 / block) : std::sqrt(2.0 / block)) *
                              std::cos(pi * (2 * n + 1) * k / (2.0 * block));
    }
    void transform(const double in[area], float out[area]) const {
        double rows[area];
        for (int y = 0; y < block; ++y)
            for (int u = 0; u < block; ++u) {
                double sum = 0;
                for (int x = 0; x < block; ++x) sum += basis[u][x] * in[y * block + x];
                rows[y * block + u] = sum;
            }
        for (int v = 0; v < block; ++v)
            for (int u = 0; u < block; ++u) {
                double sum = 0;
                for (int y = 0; y < block; ++y) sum += basis[v][y] * rows[y * block + u];
                out[v * block + u] = static_cast<float>(sum);
            }
    }
};

// The hat functions of the levels: level i's weight at `brightness`, the
// ends flat beyond the outer levels.
void level_weights(float brightness, double weights[levels]) {
    for (int i = 0; i < levels; ++i) weights[i] = 0.0;
    const float first = TREL_NOISE_LEVEL_AT(0), last = TREL_NOISE_LEVEL_AT(levels - 1);
    if (brightness <= first) {
        weights[0] = 1.0;
        return;
    }
    if (brightness >= last) {
        weights[levels - 1] = 1.0;
        return;
    }
    const double at = (brightness - first) / (TREL_NOISE_LEVEL_AT(1) - first);
    const int below = std::min(levels - 2, static_cast<int>(at));
    const double t = at - below;
    weights[below] = 1.0 - t;
    weights[below + 1] = t;
}

// Every whole 8x8 block of the pictures with no channel at 0 or 255, in
// `colour`'s planes.
std::vector<measured_block> measure(const std::vector<packed_view>& pictures, int colour) {
    const dct_basis dct;
    std::vector<measured_block> blocks;
    const double r2 = 1.0 / std::sqrt(2.0), r3 = 1.0 / std::sqrt(3.0), r6 = 1.0 / std::sqrt(6.0);
    for (const packed_view& picture : pictures) {
        for (long y0 = 0; y0 + block <= picture.height; y0 += block)
            for (long x0 = 0; x0 + block <= picture.width; x0 += block) {
                double planes[3][area];
                bool clipped = false;
                double grey = 0;
                for (int y = 0; y < block && !clipped; ++y) {
                    const std::uint8_t* row = picture.pixels +
                                              static_cast<std::size_t>(y0 + y) * picture.stride +
                                              static_cast<std::size_t>(x0) * picture.step;
                    for (int x = 0; x < block; ++x) {
                        const std::uint8_t* pixel =
                            row + static_cast<std::size_t>(x) * picture.step;
                        double rgb[3];
                        for (int c = 0; c < 3; ++c) {
                            clipped = clipped || pixel[c] == 0 || pixel[c] == 255;
                            rgb[c] = pixel[c];
                        }
                        grey += rgb[0] + rgb[1] + rgb[2];
                        const int i = y * block + x;
                        if (colour == TREL_COLOUR_OPPONENT) {
                            planes[0][i] = (rgb[0] + rgb[1] + rgb[2]) * r3;
                            planes[1][i] = (rgb[0] - rgb[2]) * r2;
                            planes[2][i] = (rgb[0] - 2.0 * rgb[1] + rgb[2]) * r6;
                        } else {
                            for (int c = 0; c < 3; ++c) planes[c][i] = rgb[c];
                        }
                    }
                }
                if (clipped) continue;
                measured_block b;
                for (int c = 0; c < 3; ++c) {
                    dct.transform(planes[c], b.coefficients[c]);
                    // RGB: the channel's mean, its DC over 8; opponent
                    // colours: the grey level.
                    b.brightness[c] = colour == TREL_COLOUR_OPPONENT
                                          ? static_cast<float>(grey / (3.0 * area))
                                          : b.coefficients[c][0] / block;
                }
                blocks.push_back(b);
            }
    }
    return blocks;
}

// The chi-square's quantile for `dof` degrees of freedom at a standard
// normal deviate z (Wilson and Hilferty's approximation).
double chi_square_quantile(double dof, double z) {
    const double a = 2.0 / (9.0 * dof);
    const double t = 1.0 - a + z * std::sqrt(a);
    return dof * t * t * t;
}

// The model being refined: variance at each level, and the spectrum, for
// each channel.
struct working_model {
    double variance[3][levels];
    double spectrum[3][area];

    double variance_at(int c, float brightness) const {
        double w[levels];
        level_weights(brightness, w);
        double v = 0;
        for (int i = 0; i < levels; ++i) v += w[i] * variance[c][i];
        return std::max(v, variance_floor);
    }
};

// A block's AC power in channel c, each coefficient over its spectrum, a
// coefficient's mean.
double block_power(const measured_block& b, int c, const double spectrum[area]) {
    double sum = 0;
    for (int k = 1; k < area; ++k) {
        const double v = b.coefficients[c][k];
        sum += v * v / spectrum[k];
    }
    return sum / ac_count;
}

// Each channel's variance levels fitted to the chosen blocks' powers by
// least squares over the levels' hat functions; a level with too little
// weight is tied to its nearest neighbour with enough.
void fit_levels(const std::vector<measured_block>& blocks, const std::vector<std::size_t>& chosen,
                working_model& model) {
    for (int c = 0; c < 3; ++c) {
        double support[levels] = {};
        for (std::size_t i : chosen) {
            double w[levels];
            level_weights(blocks[i].brightness[c], w);
            for (int l = 0; l < levels; ++l) support[l] += w[l];
        }
        // Each level's representative: itself, or the nearest with support.
        int representative[levels];
        for (int l = 0; l < levels; ++l) {
            representative[l] = -1;
            for (int d = 0; d < levels && representative[l] < 0; ++d) {
                if (l - d >= 0 && support[l - d] >= min_level_weight)
                    representative[l] = l - d;
                else if (l + d < levels && support[l + d] >= min_level_weight)
                    representative[l] = l + d;
            }
            // No level has enough: all take the one fit.
            if (representative[l] < 0) representative[l] = 0;
        }
        double normal[levels][levels] = {}, right[levels] = {};
        for (std::size_t i : chosen) {
            double w[levels], merged[levels] = {};
            level_weights(blocks[i].brightness[c], w);
            for (int l = 0; l < levels; ++l) merged[representative[l]] += w[l];
            const double power = block_power(blocks[i], c, model.spectrum[c]);
            for (int a = 0; a < levels; ++a) {
                right[a] += merged[a] * power;
                for (int b = 0; b < levels; ++b) normal[a][b] += merged[a] * merged[b];
            }
        }
        // The unknowns are the representatives'; the others' rows are empty.
        std::vector<int> unknowns;
        for (int l = 0; l < levels; ++l)
            if (representative[l] == l) unknowns.push_back(l);
        if (unknowns.empty()) unknowns.push_back(0);
        const std::size_t n = unknowns.size();
        std::vector<double> m(n * (n + 1));
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t b = 0; b < n; ++b)
                m[a * (n + 1) + b] = normal[unknowns[a]][unknowns[b]];
            m[a * (n + 1) + n] = right[unknowns[a]];
        }
        // Gaussian elimination; the normal matrix is symmetric and, with
        // support on every unknown, positive definite.
        for (std::size_t p = 0; p < n; ++p) {
            const double pivot = m[p * (n + 1) + p];
            if (!(std::fabs(pivot) > 1e-12)) continue;
            for (std::size_t r = 0; r < n; ++r) {
                if (r == p) continue;
                const double f = m[r * (n + 1) + p] / pivot;
                for (std::size_t k = p; k <= n; ++k) m[r * (n + 1) + k] -= f * m[p * (n + 1) + k];
            }
        }
        double solved[levels] = {};
        for (std::size_t a = 0; a < n; ++a) {
            const double pivot = m[a * (n + 1) + a];
            solved[unknowns[a]] =
                std::fabs(pivot) > 1e-12 ? std::max(0.0, m[a * (n + 1) + n] / pivot) : 0.0;
        }
        for (int l = 0; l < levels; ++l) model.variance[c][l] = solved[representative[l]];
    }
}

// Each channel's spectrum from the chosen blocks: each coefficient's power
// over the block's modelled variance, made relative to the AC mean.
void fit_spectrum(const std::vector<measured_block>& blocks, const std::vector<std::size_t>& chosen,
                  working_model& model) {
    for (int c = 0; c < 3; ++c) {
        double sum[area] = {};
        for (std::size_t i : chosen) {
            const measured_block& b = blocks[i];
            const double v = model.variance_at(c, b.brightness[c]);
            for (int k = 1; k < area; ++k)
                sum[k] += double(b.coefficients[c][k]) * b.coefficients[c][k] / v;
        }
        const double mean = std::accumulate(sum + 1, sum + area, 0.0) / ac_count;
        model.spectrum[c][0] = 1.0;
        for (int k = 1; k < area; ++k)
            // A coefficient no block has power in stays usable as a divisor.
            model.spectrum[c][k] = mean > 0 ? std::max(sum[k] / mean, 1e-3) : 1.0;
    }
}

// The blocks whose power, against the model, noise alone would give.
std::vector<std::size_t> choose_flat(const std::vector<measured_block>& blocks,
                                     const working_model& model, double limit) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        double sum = 0;
        for (int c = 0; c < 3; ++c)
            sum += block_power(blocks[i], c, model.spectrum[c]) * ac_count /
                   model.variance_at(c, blocks[i].brightness[c]);
        if (sum < limit) chosen.push_back(i);
    }
    return chosen;
}

}  // namespace

int estimate_noise_model(const std::vector<packed_view>& pictures, int colour,
                         trel_noise_model& result, std::string& why) {
    const std::vector<measured_block> blocks = measure(pictures, colour);
    if (blocks.size() < min_blocks) {
        why = "the pictures hold " + std::to_string(blocks.size()) +
              " whole 8x8 blocks unclipped, fewer than " + std::to_string(min_blocks);
        return TREL_ERROR_NOT_ESTIMABLE;
    }
    // A first guess from the quietest tenth of the blocks, their power all
    // three channels together; the tenth's mean is about 0.82 of noise's.
    working_model model;
    for (auto& s : model.spectrum) std::fill(s, s + area, 1.0);
    std::vector<double> total(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i)
        for (int c = 0; c < 3; ++c) total[i] += block_power(blocks[i], c, model.spectrum[c]);
    std::vector<std::size_t> order(blocks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t tenth = std::max<std::size_t>(min_flat_blocks, blocks.size() / 10);
    std::nth_element(order.begin(), order.begin() + static_cast<long>(tenth - 1), order.end(),
                     [&](std::size_t a, std::size_t b) { return total[a] < total[b]; });
    std::vector<std::size_t> chosen(order.begin(), order.begin() + static_cast<long>(tenth));
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (std::size_t i : chosen) sum += block_power(blocks[i], c, model.spectrum[c]);
        std::fill(model.variance[c], model.variance[c] + levels, sum / chosen.size() / 0.82);
    }
    fit_spectrum(blocks, chosen, model);
    // 3 x 63 coefficients; the 99.9th percentile.
    const double limit = chi_square_quantile(3.0 * ac_count, 3.09);
    for (int round = 0; round < refinements; ++round) {
        chosen = choose_flat(blocks, model, limit);
        if (chosen.size() < min_flat_blocks) break;
        fit_levels(blocks, chosen, model);
        fit_spectrum(blocks, chosen, model);
    }
    std::size_t with_power = 0;
    for (std::size_t i : chosen) {
        double sum = 0;
        for (int c = 0; c < 3; ++c) sum += block_power(blocks[i], c, model.spectrum[c]);
        with_power += sum > 0;
    }
    if (with_power < min_flat_blocks) {
        why = std::to_string(with_power) + " flat blocks with any noise in them, fewer than " +
              std::to_string(min_flat_blocks) + ": the pictures are too flat to see their noise";
        return TREL_ERROR_NOT_ESTIMABLE;
    }
    result.colour = colour;
    for (int c = 0; c < 3; ++c) {
        for (int l = 0; l < levels; ++l)
            result.sigma[c][l] = static_cast<float>(std::sqrt(model.variance[c][l]));
        for (int k = 0; k < area; ++k)
            result.spectrum[c][k] = static_cast<float>(model.spectrum[c][k]);
    }
    result.blocks = static_cast<std::int32_t>(chosen.size());
    result.confidence = static_cast<float>(std::min(1.0, chosen.size() / wanted_blocks));
    return TREL_OK;
}

float model_sigma(const trel_noise_model& model, int channel, float brightness) {
    double w[levels];
    level_weights(brightness, w);
    double sigma = 0;
    for (int l = 0; l < levels; ++l) sigma += w[l] * model.sigma[channel][l];
    return static_cast<float>(sigma);
}

bool flat_in_brightness(const trel_noise_model& model, int channel) {
    for (int l = 1; l < levels; ++l)
        if (model.sigma[channel][l] != model.sigma[channel][0]) return false;
    return true;
}

bool white_spectrum(const trel_noise_model& model, int channel) {
    for (int k = 1; k < area; ++k)
        if (model.spectrum[channel][k] != 1.0f) return false;
    return true;
}

}  // namespace trel
