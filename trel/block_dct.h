// The filter's block code: what the CPU path runs on each core and the
// OpenCL kernels run on any device. Internal to libtrel.
//
// The filter shrinks the 2-D DCT of overlapping 8x8 blocks, one every
// trel_block_step pixels each way, and puts the blocks back together as a
// weighted mean. Its first pass shrinks each coefficient c with the
// non-negative garrote, c (1 - l^2 / c^2) where |c| > l, l = trel_garrote_gain
// times the noise's standard deviation; its second pass is an empirical
// Wiener filter, each coefficient of the noisy block scaled by e^2 / (e^2 +
// sigma^2), e that of the first pass's estimate. Both shrinkages, like the
// weights, are continuous in their input, so that rounding differences
// between two devices stay rounding differences. The DC coefficient passes
// unchanged, and each block works on its pixels less the first one: a flat
// block is then exactly zero and comes back exactly as it was.
//
// A block's weight is 1 / sum(g^2) over its gains g (DC counting 1), the
// inverse of its noise power, times a Kaiser window (beta 2) across it. What
// the blocks accumulate is their change to the noisy plane, so the plane's
// value plus the mean change is the result.
//
// Blocks start at k step - (8 - step), k = 0, 1, ..., while inside the plane:
// every pixel lies in (8 / step)^2 blocks; outside the plane a block reads
// the plane mirrored about its end samples. Block rows k and k + 8 / step
// share no pixel, so rows of one phase (k mod 8 / step) run side by side.
//
// It is written in what C++ and OpenCL C 1.2 share; TREL_GLOBAL marks memory
// an OpenCL device holds.

#ifndef TREL_BLOCK_DCT_H
#define TREL_BLOCK_DCT_H

// TREL_FUNCTION marks every function here: the CPU path compiles them once
// for each instruction set it is built for, so each is inlined into its
// caller.
#ifdef __OPENCL_VERSION__
#pragma OPENCL FP_CONTRACT OFF
#define TREL_FUNCTION static inline
#define TREL_GLOBAL global
#define TREL_CONSTANT constant
#define TREL_RESTRICT restrict
#else
#include <cstddef>
#define TREL_FUNCTION static inline __attribute__((always_inline))
#define TREL_GLOBAL
#define TREL_CONSTANT static const
#define TREL_RESTRICT __restrict
namespace trel {
#endif

enum {
    trel_block = 8,
    trel_block_area = trel_block * trel_block,
    trel_block_step = 4,
    trel_block_phases = trel_block / trel_block_step
};

// The garrote's threshold in noise deviations: the best PSNR on noisy
// photographs, and flat around it.
#define TREL_GARROTE_GAIN 2.0f

// Row k of the orthonormal 8-point DCT-II, sqrt(2/8) cos(pi (2n + 1) k / 16)
// (sqrt(1/8) for k = 0).
TREL_CONSTANT float trel_dct_basis[trel_block_area] = {
    0.353553391f,  0.353553391f,  0.353553391f,  0.353553391f,  0.353553391f,  0.353553391f,
    0.353553391f,  0.353553391f,  0.490392640f,  0.415734806f,  0.277785117f,  0.097545161f,
    -0.097545161f, -0.277785117f, -0.415734806f, -0.490392640f, 0.461939766f,  0.191341716f,
    -0.191341716f, -0.461939766f, -0.461939766f, -0.191341716f, 0.191341716f,  0.461939766f,
    0.415734806f,  -0.097545161f, -0.490392640f, -0.277785117f, 0.277785117f,  0.490392640f,
    0.097545161f,  -0.415734806f, 0.353553391f,  -0.353553391f, -0.353553391f, 0.353553391f,
    0.353553391f,  -0.353553391f, -0.353553391f, 0.353553391f,  0.277785117f,  -0.490392640f,
    0.097545161f,  0.415734806f,  -0.415734806f, -0.097545161f, 0.490392640f,  -0.277785117f,
    0.191341716f,  -0.461939766f, 0.461939766f,  -0.191341716f, -0.191341716f, 0.461939766f,
    -0.461939766f, 0.191341716f,  0.097545161f,  -0.277785117f, 0.415734806f,  -0.490392640f,
    0.490392640f,  -0.415734806f, 0.277785117f,  -0.097545161f};

// The Kaiser window (beta 2) across a block, I0(2 sqrt(1 - (2n/7 - 1)^2)) / I0(2).
TREL_CONSTANT float trel_block_window[trel_block] = {0.438676280f, 0.681324263f, 0.876839905f,
                                                     0.985822506f, 0.985822506f, 0.876839905f,
                                                     0.681324263f, 0.438676280f};

// Index `i` reflected into 0..n-1 about the end samples (whole-sample
// mirror), as often as needed.
TREL_FUNCTION long trel_mirror(long i, long n) {
    if (i >= 0 && i < n) return i;
    if (n == 1) return 0;
    if (i < 0 && -i < n) return -i;
    if (i >= n && i < 2 * n - 1) return 2 * (n - 1) - i;
    const long period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

// In two steps, each a single maximum or minimum instruction where there are
// vectors; NaN passes through either way.
TREL_FUNCTION float trel_clamp(float v, float low, float high) {
    const float above_low = v < low ? low : v;
    return above_low > high ? high : above_low;
}

// Block rows (or columns) along a side of n pixels.
TREL_FUNCTION long trel_block_count(long n) {
    return (n + trel_block - 2) / trel_block_step;
}

// Where block row (or column) k starts.
TREL_FUNCTION long trel_block_origin(long k) {
    return k * trel_block_step - (trel_block - trel_block_step);
}

// The block at (x0, y0) of `plane`, less `reference`, into `block`.
TREL_FUNCTION void trel_read_block(TREL_GLOBAL const float* TREL_RESTRICT plane, long width,
                                   long height, long x0, long y0, float reference,
                                   float* TREL_RESTRICT block) {
    if (x0 >= 0 && y0 >= 0 && x0 + trel_block <= width && y0 + trel_block <= height) {
        for (int r = 0; r < trel_block; ++r) {
            TREL_GLOBAL const float* row = plane + (y0 + r) * width + x0;
            for (int c = 0; c < trel_block; ++c) block[r * trel_block + c] = row[c] - reference;
        }
        return;
    }
    for (int r = 0; r < trel_block; ++r) {
        TREL_GLOBAL const float* row = plane + trel_mirror(y0 + r, height) * width;
        for (int c = 0; c < trel_block; ++c)
            block[r * trel_block + c] = row[trel_mirror(x0 + c, width)] - reference;
    }
}

// out = M in, column by column, M the DCT basis or, `transposed`, its
// transpose (the inverse).
TREL_FUNCTION void trel_columns(const float* TREL_RESTRICT in, float* TREL_RESTRICT out,
                                int transposed) {
    for (int i = 0; i < trel_block; ++i) {
        float sum[trel_block];
        for (int c = 0; c < trel_block; ++c) sum[c] = 0.0f;
        for (int k = 0; k < trel_block; ++k) {
            const float m = transposed ? trel_dct_basis[k * trel_block + i]
                                       : trel_dct_basis[i * trel_block + k];
            for (int c = 0; c < trel_block; ++c) sum[c] += m * in[k * trel_block + c];
        }
        for (int c = 0; c < trel_block; ++c) out[i * trel_block + c] = sum[c];
    }
}

TREL_FUNCTION void trel_transpose(const float* TREL_RESTRICT in, float* TREL_RESTRICT out) {
    for (int r = 0; r < trel_block; ++r)
        for (int c = 0; c < trel_block; ++c) out[c * trel_block + r] = in[r * trel_block + c];
}

// The 2-D DCT of `block` (or, `inverse`, the block of coefficients), in
// place. The coefficients lie transposed, which neither shrinkage minds.
TREL_FUNCTION void trel_dct(float* TREL_RESTRICT block, int inverse) {
    float a[trel_block_area], b[trel_block_area];
    trel_columns(block, a, inverse);
    trel_transpose(a, b);
    trel_columns(b, block, inverse);
}

// Adds the block's change `change` with `weight` times the window to the
// pixels of the plane it covers.
TREL_FUNCTION void trel_add_block(TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                  TREL_GLOBAL float* TREL_RESTRICT weight_sum, long width,
                                  long height, long x0, long y0, const float* TREL_RESTRICT change,
                                  float weight) {
    const int c0 = x0 < 0 ? (int)-x0 : 0;
    const int c1 = x0 + trel_block > width ? (int)(width - x0) : trel_block;
    for (int r = 0; r < trel_block; ++r) {
        const long y = y0 + r;
        if (y < 0 || y >= height) continue;
        TREL_GLOBAL float* sums = change_sum + y * width + x0;
        TREL_GLOBAL float* weights = weight_sum + y * width + x0;
        const float row_weight = weight * trel_block_window[r];
        for (int c = c0; c < c1; ++c) {
            const float w = row_weight * trel_block_window[c];
            sums[c] += w * change[r * trel_block + c];
            weights[c] += w;
        }
    }
}

// The first pass on the block at (x0, y0): garrote shrinkage with threshold
// squared `threshold2`.
TREL_FUNCTION void trel_garrote_block(TREL_GLOBAL const float* TREL_RESTRICT noisy, long width,
                                      long height, long x0, long y0, float threshold2,
                                      TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                      TREL_GLOBAL float* TREL_RESTRICT weight_sum) {
    const float reference = noisy[trel_mirror(y0, height) * width + trel_mirror(x0, width)];
    float block[trel_block_area], shrunk[trel_block_area];
    trel_read_block(noisy, width, height, x0, y0, reference, block);
    for (int i = 0; i < trel_block_area; ++i) shrunk[i] = block[i];
    trel_dct(shrunk, 0);
    float power = 1.0f;
    for (int i = 1; i < trel_block_area; ++i) {
        const float c2 = shrunk[i] * shrunk[i];
        const float gain = c2 > threshold2 ? (c2 - threshold2) / c2 : 0.0f;
        shrunk[i] *= gain;
        power += gain * gain;
    }
    trel_dct(shrunk, 1);
    for (int i = 0; i < trel_block_area; ++i) shrunk[i] -= block[i];
    trel_add_block(change_sum, weight_sum, width, height, x0, y0, shrunk, 1.0f / power);
}

// The second pass on the block at (x0, y0): the Wiener filter of the noisy
// block guided by `estimate`, for noise of variance `sigma2`.
TREL_FUNCTION void trel_wiener_block(TREL_GLOBAL const float* TREL_RESTRICT noisy,
                                     TREL_GLOBAL const float* TREL_RESTRICT estimate, long width,
                                     long height, long x0, long y0, float sigma2,
                                     TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                     TREL_GLOBAL float* TREL_RESTRICT weight_sum) {
    const float reference = noisy[trel_mirror(y0, height) * width + trel_mirror(x0, width)];
    float block[trel_block_area], shrunk[trel_block_area], guide[trel_block_area];
    trel_read_block(noisy, width, height, x0, y0, reference, block);
    trel_read_block(estimate, width, height, x0, y0, reference, guide);
    for (int i = 0; i < trel_block_area; ++i) shrunk[i] = block[i];
    trel_dct(shrunk, 0);
    trel_dct(guide, 0);
    float power = 1.0f;
    for (int i = 1; i < trel_block_area; ++i) {
        const float e2 = guide[i] * guide[i];
        const float gain = e2 / (e2 + sigma2);
        shrunk[i] *= gain;
        power += gain * gain;
    }
    trel_dct(shrunk, 1);
    for (int i = 0; i < trel_block_area; ++i) shrunk[i] -= block[i];
    trel_add_block(change_sum, weight_sum, width, height, x0, y0, shrunk, 1.0f / power);
}

// A row of blocks of either pass: the Wiener pass where `estimate` is given
// (non-null), with `parameter` the noise's variance; otherwise the garrote,
// with `parameter` its threshold squared.
TREL_FUNCTION void trel_block_row(TREL_GLOBAL const float* TREL_RESTRICT noisy,
                                  TREL_GLOBAL const float* TREL_RESTRICT estimate, long width,
                                  long height, long block_row, float parameter,
                                  TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                  TREL_GLOBAL float* TREL_RESTRICT weight_sum) {
    const long y0 = trel_block_origin(block_row);
    const long columns = trel_block_count(width);
    for (long k = 0; k < columns; ++k) {
        const long x0 = trel_block_origin(k);
        if (estimate) {
            trel_wiener_block(noisy, estimate, width, height, x0, y0, parameter, change_sum,
                              weight_sum);
        } else {
            trel_garrote_block(noisy, width, height, x0, y0, parameter, change_sum, weight_sum);
        }
    }
}

#ifndef __OPENCL_VERSION__
}  // namespace trel
#endif

#endif
