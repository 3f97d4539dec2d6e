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

constexpr int block = 8, area = 64, ac_count = 63;
// The estimate judges blocks against a finer ladder of brightness levels
// than the model has, twice as many, half as far apart, so that noise which
// changes fast with brightness (a camera's, toward black) does not make the
// blocks of one end of a level look textured against its other end; the
// model's levels are fitted to that ladder at the end.
constexpr int levels = 2 * TREL_NOISE_LEVELS;
constexpr float level_step = 42.5f, first_level = level_step / 2;
// Unclipped blocks below this, or flat blocks with some power below
// min_flat_blocks, and the noise cannot be seen.
constexpr std::size_t min_blocks = 32, min_flat_blocks = 16;
// How strongly neighbouring levels are pulled together, per flat block.
constexpr double smoothing = 0.002;
// Noise power below this (a deviation of 0.1 grey levels) is taken as this
// when blocks are compared with the model, so that a clean picture's
// quietest blocks do not make every other block look textured.
constexpr double variance_floor = 0.01;
constexpr int refinements = 16;
// Where blocks are cut, in standard deviations of noise's power from its
// median: above the median, so that a guess below the noise climbs to it in
// a few rounds, and well below what texture adds.
constexpr double cut_deviate = 0.5;
// AC power a block must have to count as showing noise: far below 8-bit
// rounding's, above a flat block's rounding in the transform.
constexpr double least_power = 1e-6;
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

// The hat functions of `count` levels, the first at `first` and each
// `step` above the last: level i's weight at `brightness`, the ends flat
// beyond the outer levels.
template <int count>
void hat_weights(float brightness, float first, float step, double (&weights)[count]) {
    for (int i = 0; i < count; ++i) weights[i] = 0.0;
    const float last = first + step * (count - 1);
    if (brightness <= first) {
        weights[0] = 1.0;
        return;
    }
    if (brightness >= last) {
        weights[count - 1] = 1.0;
        return;
    }
    const double at = (brightness - first) / step;
    const int below = std::min(count - 2, static_cast<int>(at));
    const double t = at - below;
    weights[below] = 1.0 - t;
    weights[below + 1] = t;
}

// The estimate's ladder.
void level_weights(float brightness, double (&weights)[levels]) {
    hat_weights(brightness, first_level, level_step, weights);
}

// The model's levels.
void model_weights(float brightness, double (&weights)[TREL_NOISE_LEVELS]) {
    hat_weights(brightness, TREL_NOISE_LEVEL_AT(0), TREL_NOISE_LEVEL_AT(1) - TREL_NOISE_LEVEL_AT(0),
                weights);
}

// Solves the symmetric positive definite system m x = m[.][count] by
// Gauss-Jordan elimination, x in m[i][count] / m[i][i].
template <int count>
void eliminate(double (&m)[count][count + 1]) {
    for (int p = 0; p < count; ++p)
        for (int r = 0; r < count; ++r) {
            if (r == p) continue;
            const double f = m[r][p] / m[p][p];
            for (int k = p; k <= count; ++k) m[r][k] -= f * m[p][k];
        }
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

// The model being refined: variance at each level, and the spectrum, for
// each channel.
struct working_model {
    double variance[3][levels];
    double spectrum[3][area];

    // The ladder's variance at `brightness`, as fitted.
    double ladder_variance(int c, float brightness) const {
        double w[levels];
        level_weights(brightness, w);
        double v = 0;
        for (int i = 0; i < levels; ++i) v += w[i] * variance[c][i];
        return v;
    }
    // The same with the floor blocks are compared with.
    double variance_at(int c, float brightness) const {
        return std::max(ladder_variance(c, brightness), variance_floor);
    }
};

// The coefficients blocks are judged and measured by: those of the finer
// detail (u + v of 6 or more, 43 of them), where a picture's texture has
// less of its power than noise has of its own; the spectrum carries the
// noise's power over to the others.
constexpr bool fine(int k) {
    return k % block + k / block >= 6;
}
constexpr int fine_count = 43;

// A block's fine power in channel c, each coefficient over its spectrum, a
// coefficient's mean: the noise's variance for a block of noise alone.
double block_power(const measured_block& b, int c, const double spectrum[area]) {
    double sum = 0;
    for (int k = 1; k < area; ++k) {
        if (!fine(k)) continue;
        const double v = b.coefficients[c][k];
        sum += v * v / spectrum[k];
    }
    return sum / fine_count;
}

// The two coefficients of the first frequency, (1, 0) and (0, 1), hold a
// brightness ramp across a block, which a smooth gradient puts in every
// block: they are not measured, and take their spectrum from their
// neighbours.
constexpr bool ramp(int k) {
    return k == 1 || k == block;
}
constexpr int measured_count = ac_count - 2;

// The same over all the other AC coefficients: what tells a block of noise
// alone from one with texture at any frequency.
double ac_power(const measured_block& b, int c, const double spectrum[area]) {
    double sum = 0;
    for (int k = 1; k < area; ++k) {
        if (ramp(k)) continue;
        const double v = b.coefficients[c][k];
        sum += v * v / spectrum[k];
    }
    return sum / measured_count;
}

// Each channel's variance levels fitted to the chosen blocks' powers by
// least squares over the levels' hat functions, with a light pull of
// neighbouring levels toward each other: a level few blocks reach takes its
// neighbours' value, and blocks all of one brightness give every level the
// same.
void fit_levels(const std::vector<measured_block>& blocks,
                const std::vector<std::size_t> (&chosen_in)[3], double kept_mean,
                working_model& model) {
    for (int c = 0; c < 3; ++c) {
        const std::vector<std::size_t>& chosen = chosen_in[c];
        double m[levels][levels + 1] = {};
        for (std::size_t i : chosen) {
            double w[levels];
            level_weights(blocks[i].brightness[c], w);
            const double power = block_power(blocks[i], c, model.spectrum[c]) / kept_mean;
            for (int a = 0; a < levels; ++a) {
                m[a][levels] += w[a] * power;
                for (int b = 0; b < levels; ++b) m[a][b] += w[a] * w[b];
            }
        }
        const double pull = smoothing * static_cast<double>(chosen.size()) + 1e-9;
        for (int a = 0; a + 1 < levels; ++a) {
            m[a][a] += pull;
            m[a + 1][a + 1] += pull;
            m[a][a + 1] -= pull;
            m[a + 1][a] -= pull;
        }
        // A tiny pull toward 0 keeps the matrix positive definite with no
        // blocks at all.
        for (int a = 0; a < levels; ++a) m[a][a] += 1e-12;
        eliminate(m);
        for (int l = 0; l < levels; ++l)
            model.variance[c][l] = std::max(0.0, m[l][levels] / m[l][l]);
    }
}

// Each channel's spectrum from the chosen blocks: each coefficient's power
// over the block's modelled variance, made relative to the AC mean.
void fit_spectrum(const std::vector<measured_block>& blocks,
                  const std::vector<std::size_t> (&chosen_in)[3], working_model& model) {
    // The median of a chi-square of one degree of freedom.
    constexpr double median_square = 0.454936;
    std::vector<double> squares;
    for (int c = 0; c < 3; ++c) {
        const std::vector<std::size_t>& chosen = chosen_in[c];
        // Each coefficient's median power over the blocks: the texture left
        // in a few of them does not move it.
        double power[area] = {};
        for (int k = 1; k < area; ++k) {
            if (ramp(k)) continue;
            squares.clear();
            for (std::size_t i : chosen) {
                const measured_block& b = blocks[i];
                const double v = b.coefficients[c][k];
                squares.push_back(v * v / model.variance_at(c, b.brightness[c]));
            }
            if (squares.empty()) continue;
            std::nth_element(squares.begin(),
                             squares.begin() + static_cast<long>(squares.size() / 2),
                             squares.end());
            power[k] = squares[squares.size() / 2] / median_square;
        }
        // (0, 1) carried on from (0, 3) and (0, 2) along its row, at most
        // four times (0, 2) and at least (1, 1); (1, 0) likewise.
        const auto carried = [&](int next, int after, int diagonal) {
            const double ratio = power[after] > 0 ? power[next] / power[after] : 1.0;
            return std::max(power[diagonal], power[next] * std::min(ratio, 4.0));
        };
        power[1] = carried(2, 3, block + 1);
        power[block] = carried(2 * block, 3 * block, block + 1);
        const double mean = std::accumulate(power + 1, power + area, 0.0) / ac_count;
        model.spectrum[c][0] = 1.0;
        for (int k = 1; k < area; ++k)
            // A coefficient no block has power in stays usable as a divisor.
            model.spectrum[c][k] = mean > 0 ? std::max(power[k] / mean, 1e-6) : 1.0;
    }
}

// The blocks of channel c whose power, against the model, lies below
// `cut` times what noise gives on the mean: noise alone puts half its
// blocks there, and texture or edges, whose power is added to it, few.
std::vector<std::size_t> choose_flat(const std::vector<measured_block>& blocks,
                                     const working_model& model, int c, double cut) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (ac_power(blocks[i], c, model.spectrum[c]) <
            cut * model.variance_at(c, blocks[i].brightness[c]))
            chosen.push_back(i);
    return chosen;
}

// A chi-square of `dof` degrees of freedom over `dof`: its quantile at the
// standard normal deviate `z`, and its mean below that quantile (Wilson and
// Hilferty's cube of a normal deviate, integrated numerically).
struct chi_square_cut {
    double cut = 0, kept_mean = 0;
    chi_square_cut(double dof, double z_cut) {
        const double a = 2.0 / (9.0 * dof);
        const auto scaled = [&](double z) {
            const double t = 1.0 - a + z * std::sqrt(a);
            return t * t * t;
        };
        cut = scaled(z_cut);
        double sum = 0, weight = 0;
        for (int i = 0; i < 4000; ++i) {
            const double z = -8.0 + (i + 0.5) * ((z_cut + 8.0) / 4000);
            const double density = std::exp(-0.5 * z * z);
            sum += density * scaled(z);
            weight += density;
        }
        kept_mean = sum / weight;
    }
};
}  // namespace

int estimate_noise_model(const std::vector<packed_view>& pictures, int colour,
                         trel_noise_model& result, std::string& why) {
    const std::vector<measured_block> blocks = measure(pictures, colour);
    if (blocks.size() < min_blocks) {
        why = "the pictures hold " + std::to_string(blocks.size()) +
              " whole 8x8 blocks unclipped, fewer than " + std::to_string(min_blocks);
        return TREL_ERROR_NOT_ESTIMABLE;
    }
    // A first guess from each channel's quietest tenth of the blocks of
    // each brightness level (those nearest to it), so that noise which grows
    // with brightness is seen from the start; made twice, the second time
    // with the spectrum the first gave. Made on the model's levels, which
    // have more blocks each than the ladder's, a level with too few blocks
    // taking its neighbour's, and carried over to the ladder, where a level
    // with blocks enough of its own takes their quietest tenth instead.
    working_model model;
    for (auto& spectrum : model.spectrum) std::fill(spectrum, spectrum + area, 1.0);
    const chi_square_cut quietest(fine_count, -1.2816);
    std::vector<std::size_t> chosen[3];
    for (int guess = 0; guess < 2; ++guess) {
        for (int c = 0; c < 3; ++c) {
            // The quietest tenth of `near` in fine power, appended to
            // `into`: their variance, or a negative one when a tenth is
            // fewer than min_flat_blocks (or than `least`).
            const auto quietest_tenth = [&](std::vector<std::size_t> near, std::size_t least,
                                            std::vector<std::size_t>& into) {
                const std::size_t tenth = std::max(least, near.size() / 10);
                if (tenth < min_flat_blocks || tenth > near.size()) return -1.0;
                std::vector<double> power(blocks.size());
                for (std::size_t i : near) power[i] = block_power(blocks[i], c, model.spectrum[c]);
                std::nth_element(near.begin(), near.begin() + static_cast<long>(tenth - 1),
                                 near.end(),
                                 [&](std::size_t a, std::size_t b) { return power[a] < power[b]; });
                double sum = 0;
                for (std::size_t k = 0; k < tenth; ++k) sum += power[near[k]];
                into.insert(into.end(), near.begin(), near.begin() + static_cast<long>(tenth));
                return sum / static_cast<double>(tenth) / quietest.kept_mean;
            };
            // The blocks whose nearest level, by `weights`, is l.
            const auto nearest = [&](auto weights, int count, int l) {
                std::vector<std::size_t> near;
                for (std::size_t i = 0; i < blocks.size(); ++i) {
                    const double* w = weights(blocks[i].brightness[c]);
                    if (std::max_element(w, w + count) - w == l) near.push_back(i);
                }
                return near;
            };
            constexpr int coarse = TREL_NOISE_LEVELS;
            double coarse_w[coarse], ladder_w[levels];
            const auto of_model = [&](float b) {
                model_weights(b, coarse_w);
                return static_cast<const double*>(coarse_w);
            };
            const auto of_ladder = [&](float b) {
                level_weights(b, ladder_w);
                return static_cast<const double*>(ladder_w);
            };
            chosen[c].clear();
            bool measured[coarse] = {};
            double guessed[coarse] = {};
            for (int l = 0; l < coarse; ++l) {
                guessed[l] = quietest_tenth(nearest(of_model, coarse, l), 0, chosen[c]);
                measured[l] = guessed[l] >= 0.0;
            }
            if (std::none_of(measured, measured + coarse, [](bool m) { return m; })) {
                // Too few blocks for any level alone: the quietest tenth of all.
                std::vector<std::size_t> all(blocks.size());
                std::iota(all.begin(), all.end(), std::size_t{0});
                std::fill(model.variance[c], model.variance[c] + levels,
                          quietest_tenth(all, min_flat_blocks, chosen[c]));
                continue;
            }
            for (int l = 0; l < coarse; ++l) {
                for (int d = 1; !measured[l] && d < coarse; ++d) {
                    if (l - d >= 0 && measured[l - d]) {
                        guessed[l] = guessed[l - d];
                        break;
                    }
                    if (l + d < coarse && measured[l + d]) {
                        guessed[l] = guessed[l + d];
                        break;
                    }
                }
            }
            std::vector<std::size_t> ladder_chosen;
            for (int l = 0; l < levels; ++l) {
                const double own = quietest_tenth(nearest(of_ladder, levels, l), 0, ladder_chosen);
                const double* w = of_model(first_level + level_step * static_cast<float>(l));
                model.variance[c][l] = 0.0;
                for (int k = 0; k < coarse; ++k) model.variance[c][l] += w[k] * guessed[k];
                if (own >= 0.0) model.variance[c][l] = own;
            }
            if (!ladder_chosen.empty()) chosen[c].swap(ladder_chosen);
        }
        fit_spectrum(blocks, chosen, model);
    }
    // The levels and the spectrum from the blocks below noise's median
    // power: a median of every coefficient over them, where few blocks with
    // texture are left.
    const chi_square_cut cut(measured_count, cut_deviate);
    bool enough = true;
    for (int round = 0; round < refinements && enough; ++round) {
        std::vector<std::size_t> next[3];
        for (int c = 0; c < 3; ++c) {
            next[c] = choose_flat(blocks, model, c, cut.cut);
            enough = enough && next[c].size() >= min_flat_blocks;
        }
        if (!enough) break;
        for (int c = 0; c < 3; ++c) chosen[c].swap(next[c]);
        fit_levels(blocks, chosen, cut.kept_mean, model);
        fit_spectrum(blocks, chosen, model);
    }
    // A channel may have no noise; the pictures must show some in one.
    std::size_t with_power = 0, fewest = blocks.size();
    for (int c = 0; c < 3; ++c) {
        std::size_t some = 0;
        for (std::size_t i : chosen[c])
            some += block_power(blocks[i], c, model.spectrum[c]) > least_power;
        with_power = std::max(with_power, some);
        fewest = std::min(fewest, chosen[c].size());
    }
    if (with_power < min_flat_blocks) {
        why = std::to_string(with_power) + " flat blocks with any noise in them, fewer than " +
              std::to_string(min_flat_blocks) + ": the pictures are too flat to see their noise";
        return TREL_ERROR_NOT_ESTIMABLE;
    }
    result.colour = colour;
    for (int c = 0; c < 3; ++c) {
        // The model's levels fitted by least squares to the ladder's
        // variance at every block's brightness: the variance the picture's
        // blocks have, as near as the model's levels give it.
        constexpr int count = TREL_NOISE_LEVELS;
        double m[count][count + 1] = {};
        for (const measured_block& b : blocks) {
            double w[count];
            model_weights(b.brightness[c], w);
            const double variance = model.ladder_variance(c, b.brightness[c]);
            for (int a = 0; a < count; ++a) {
                m[a][count] += w[a] * variance;
                for (int k = 0; k < count; ++k) m[a][k] += w[a] * w[k];
            }
        }
        // Levels no block reaches take their neighbours' variance.
        const double pull = smoothing * static_cast<double>(blocks.size()) + 1e-9;
        for (int a = 0; a + 1 < count; ++a) {
            m[a][a] += pull;
            m[a + 1][a + 1] += pull;
            m[a][a + 1] -= pull;
            m[a + 1][a] -= pull;
        }
        for (int a = 0; a < count; ++a) m[a][a] += 1e-12;
        eliminate(m);
        for (int l = 0; l < count; ++l)
            result.sigma[c][l] =
                static_cast<float>(std::sqrt(std::max(0.0, m[l][count] / m[l][l])));
        for (int k = 0; k < area; ++k)
            result.spectrum[c][k] = static_cast<float>(model.spectrum[c][k]);
    }
    result.blocks = static_cast<std::int32_t>(fewest);
    result.confidence = static_cast<float>(std::min(1.0, fewest / wanted_blocks));
    return TREL_OK;
}

float model_sigma(const trel_noise_model& model, int channel, float brightness) {
    double w[TREL_NOISE_LEVELS];
    model_weights(brightness, w);
    double sigma = 0;
    for (int l = 0; l < TREL_NOISE_LEVELS; ++l) sigma += w[l] * model.sigma[channel][l];
    return static_cast<float>(sigma);
}

bool flat_in_brightness(const trel_noise_model& model, int channel) {
    for (int l = 1; l < TREL_NOISE_LEVELS; ++l)
        if (model.sigma[channel][l] != model.sigma[channel][0]) return false;
    return true;
}

bool white_spectrum(const trel_noise_model& model, int channel) {
    for (int k = 1; k < area; ++k)
        if (model.spectrum[channel][k] != 1.0f) return false;
    return true;
}

}  // namespace trel
