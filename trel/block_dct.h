// SPDX-License-Identifier: MIT
// The filter's block code: what the CPU path runs on each core and the
// OpenCL kernels run on any device. Internal to libtrel.
//
// The filter shrinks the 2-D DCT of overlapping 8x8 blocks, one every few
// pixels each way (a pass's step), and puts the blocks back together as a
// weighted mean. Its first pass shrinks each coefficient c with the
// non-negative garrote, c (1 - l^2 / c^2) where |c| > l, l = TREL_GARROTE_GAIN
// times the noise's standard deviation; each later pass is an empirical
// Wiener filter, each coefficient of the noisy block scaled by e^2 / (e^2 +
// sigma^2), e that of the estimate the pass before made. Both shrinkages, like the
// weights, are continuous in their input, so that rounding differences
// between two devices stay rounding differences. The DC coefficient passes
// unchanged.
//
// A block's weight is 1 / sum(g^2) over its gains g (DC counting 1), the
// inverse of its noise power, times a Kaiser window (beta 2) across it. What
// the blocks accumulate is their change to the noisy plane, the inverse
// transform of (g - 1) c, so the plane's value plus the mean change is the
// result. A flat block's AC coefficients come out of the butterflies exactly
// zero and its DC's change is zero, so a flat plane comes back exactly as it
// was.
//
// Blocks start at k step - (8 - step), k = 0, 1, ..., while inside the plane:
// every pixel lies in (8 / step)^2 blocks; outside the plane a block reads
// the plane mirrored about its end samples. Block rows k and k + 8 / step
// share no pixel, so rows of one phase (k mod 8 / step) run side by side on
// an OpenCL device; the CPU path runs bands of the plane's rows instead.
// The garrote takes a block every 4 pixels, the Wiener passes every 2. The
// block-matching pass, which stands in for the second Wiener pass from 4
// levels on, is described where it is written, below.
//
// It is written in what C++ and OpenCL C 1.2 share; TREL_GLOBAL marks memory
// an OpenCL device holds.

#ifndef TREL_BLOCK_DCT_H
#define TREL_BLOCK_DCT_H

// TREL_FUNCTION marks every function here: the CPU path compiles them once
// for each instruction set it is built for, so each is inlined into its
// caller.
//
// A block is eight rows of eight floats, each row a vector (trel_vec): the
// transforms work on whole rows, a butterfly down the columns, and turn the
// block over between their two halves. Vectors pass by pointer only, so no
// function's interface depends on the vector registers the processor has.
// TREL_UNROLL asks the compiler to unroll the loops over a block's rows
// (or a group's blocks), so that the block stays in registers (PoCL: 10%
// faster; the CPU path's group pass, which GCC at -O2 leaves rolled: 10%).
#ifdef __OPENCL_VERSION__
#pragma OPENCL FP_CONTRACT OFF
#define TREL_FUNCTION static inline
#define TREL_GLOBAL global
#define TREL_CONSTANT constant
#define TREL_RESTRICT restrict
typedef float8 trel_vec;
// Two blocks' rows side by side, as in the CPU path below: a device whose
// vectors hold sixteen floats runs two blocks' butterflies at once.
typedef float16 trel_pair;
#define TREL_LOAD(p) vload8(0, (p))
#define TREL_STORE(v, p) vstore8((v), 0, (p))
#define TREL_SPLAT(x) ((float8)(x))
#define TREL_LANES(a, b, c, d, e, f, g, h) ((float8)(a, b, c, d, e, f, g, h))
#define TREL_SHUFFLE(x, y, a, b, c, d, e, f, g, h) \
    shuffle2((x), (y), (uint8)(a, b, c, d, e, f, g, h))
#define TREL_POSITIVE_PART(v) fmax((v), 0.0f)
#define TREL_LANE_SUM(v) \
    ((((v).s0 + (v).s1) + ((v).s2 + (v).s3)) + (((v).s4 + (v).s5) + ((v).s6 + (v).s7)))
#define TREL_UNROLL _Pragma("unroll")
#define TREL_ANY_LESS(a, b) any(isless((a), (b)))
#define TREL_IF_LESS(x, y, a, b) select((b), (a), isless((x), (y)))
#define TREL_INFINITY INFINITY
#define TREL_LAST_LANE(v) ((v).s7)
#define TREL_ROWS_FUNCTION TREL_FUNCTION
#define TREL_ROWS trel_vec
#else
#include <cstddef>
#include <cstring>
#define TREL_FUNCTION static inline __attribute__((always_inline))
#define TREL_GLOBAL
#define TREL_CONSTANT static const
#define TREL_RESTRICT __restrict
namespace trel {
typedef float trel_vec __attribute__((vector_size(8 * sizeof(float))));
#define TREL_UNROLL _Pragma("GCC unroll 8")
#define TREL_LOAD(p) trel_load(p)
#define TREL_STORE(v, p) trel_store((v), (p))
#define TREL_SPLAT(x) (trel_vec{} + (x))
#define TREL_LANES(a, b, c, d, e, f, g, h) (trel_vec{a, b, c, d, e, f, g, h})
// Two blocks' rows side by side, one in each half of a vector of sixteen:
// where the processor has such vectors, the transforms run on two blocks at
// once (trel_dct_two), each half as a trel_vec would.
typedef float trel_pair __attribute__((vector_size(16 * sizeof(float))));
// Lane i of (x, y) into half h of a pair's shuffle.
#define TREL_PAIR_LANE(i, h) ((i) < 8 ? 8 * (h) + (i) : 8 + 8 * (h) + (i))
template <int a, int b, int c, int d, int e, int f, int g, int h>
__attribute__((always_inline)) inline void trel_shuffle(const trel_vec* x, const trel_vec* y,
                                                        trel_vec* out) {
    *out = __builtin_shufflevector(*x, *y, a, b, c, d, e, f, g, h);
}
template <int a, int b, int c, int d, int e, int f, int g, int h>
__attribute__((always_inline)) inline void trel_shuffle(const trel_pair* x, const trel_pair* y,
                                                        trel_pair* out) {
    *out = __builtin_shufflevector(*x, *y, TREL_PAIR_LANE(a, 0), TREL_PAIR_LANE(b, 0),
                                   TREL_PAIR_LANE(c, 0), TREL_PAIR_LANE(d, 0), TREL_PAIR_LANE(e, 0),
                                   TREL_PAIR_LANE(f, 0), TREL_PAIR_LANE(g, 0), TREL_PAIR_LANE(h, 0),
                                   TREL_PAIR_LANE(a, 1), TREL_PAIR_LANE(b, 1), TREL_PAIR_LANE(c, 1),
                                   TREL_PAIR_LANE(d, 1), TREL_PAIR_LANE(e, 1), TREL_PAIR_LANE(f, 1),
                                   TREL_PAIR_LANE(g, 1), TREL_PAIR_LANE(h, 1));
}
// Through pointers, as every vector here passes, whatever the vectors'
// width: lanes of x numbered 0..7, of y 8..15, in each half of a pair.
#define TREL_SHUFFLE(x, y, a, b, c, d, e, f, g, h)                                  \
    __extension__({                                                                 \
        const auto shuffle_x_ = (x), shuffle_y_ = (y);                              \
        auto shuffled_ = shuffle_x_;                                                \
        trel_shuffle<a, b, c, d, e, f, g, h>(&shuffle_x_, &shuffle_y_, &shuffled_); \
        shuffled_;                                                                  \
    })
// The transforms are written once for rows of either width: templates here,
// plain functions on trel_vec in OpenCL C.
#define TREL_ROWS_FUNCTION        \
    template <typename trel_rows> \
    TREL_FUNCTION
#define TREL_ROWS trel_rows
#define TREL_POSITIVE_PART(v) ((v) > trel_vec{} ? (v) : trel_vec{})
#define TREL_LANE_SUM(v) \
    ((((v)[0] + (v)[1]) + ((v)[2] + (v)[3])) + (((v)[4] + (v)[5]) + ((v)[6] + (v)[7])))
#define TREL_ANY_LESS(a, b)                                                      \
    __extension__({                                                              \
        const auto less_ = (a) < (b);                                            \
        ((less_[0] | less_[1]) | (less_[2] | less_[3]) | (less_[4] | less_[5]) | \
         (less_[6] | less_[7])) != 0;                                            \
    })
// x < y ? a : b, lane by lane.
#define TREL_IF_LESS(x, y, a, b) ((x) < (y) ? (a) : (b))
#define TREL_INFINITY __builtin_inff()
#define TREL_LAST_LANE(v) ((v)[7])
#define trel_load(p)                                \
    __extension__({                                 \
        trel_vec loaded_;                           \
        std::memcpy(&loaded_, (p), sizeof loaded_); \
        loaded_;                                    \
    })
#define trel_store(v, p)                            \
    do {                                            \
        const trel_vec stored_ = (v);               \
        std::memcpy((p), &stored_, sizeof stored_); \
    } while (0)
#endif

enum {
    trel_block = 8,
    trel_block_area = trel_block * trel_block,
    // Pixels between blocks: the garrote's estimate needs fewer blocks than
    // the Wiener passes that make the result.
    trel_garrote_step = 4,
    trel_wiener_step = 2
};

// The garrote's threshold in noise deviations: the best PSNR on noisy
// photographs, and flat around it.
#define TREL_GARROTE_GAIN 2.0f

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
// vectors; a value that is not a number comes out as `low`, so whatever
// reaches a plane through here lies within low..high.
TREL_FUNCTION float trel_clamp(float v, float low, float high) {
    const float above_low = v > low ? v : low;
    return above_low < high ? above_low : high;
}

// Phases of a pass: block rows this many apart share no pixel.
TREL_FUNCTION long trel_block_phases(long step) {
    return trel_block / step;
}

// Block rows (or columns) along a side of n pixels, `step` apart.
TREL_FUNCTION long trel_block_count(long n, long step) {
    return (n + trel_block - 1) / step;
}

// Where block row (or column) k starts.
TREL_FUNCTION long trel_block_origin(long k, long step) {
    return k * step - (trel_block - step);
}

// The block at (x0, y0) of `plane` into `block`.
TREL_FUNCTION void trel_read_block(TREL_GLOBAL const float* TREL_RESTRICT plane, long width,
                                   long height, long x0, long y0, trel_vec* TREL_RESTRICT block) {
    if (x0 >= 0 && y0 >= 0 && x0 + trel_block <= width && y0 + trel_block <= height) {
        TREL_UNROLL
        for (int r = 0; r < trel_block; ++r) block[r] = TREL_LOAD(plane + (y0 + r) * width + x0);
        return;
    }
    TREL_UNROLL
    for (int r = 0; r < trel_block; ++r) {
        TREL_GLOBAL const float* row = plane + trel_mirror(y0 + r, height) * width;
        float values[trel_block];
        for (int c = 0; c < trel_block; ++c) values[c] = row[trel_mirror(x0 + c, width)];
        block[r] = TREL_LOAD(values);
    }
}

// The block turned over: row r becomes column r.
TREL_ROWS_FUNCTION void trel_transpose(TREL_ROWS* TREL_RESTRICT v) {
    TREL_ROWS a[trel_block], b[trel_block];
    TREL_UNROLL
    for (int i = 0; i < trel_block; i += 2) {
        a[i] = TREL_SHUFFLE(v[i], v[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        a[i + 1] = TREL_SHUFFLE(v[i], v[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    TREL_UNROLL
    for (int i = 0; i < trel_block; i += 4) TREL_UNROLL
    for (int j = 0; j < 2; ++j) {
        b[i + j] = TREL_SHUFFLE(a[i + j], a[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        b[i + j + 2] = TREL_SHUFFLE(a[i + j], a[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    TREL_UNROLL
    for (int j = 0; j < 4; ++j) {
        v[j] = TREL_SHUFFLE(b[j], b[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[j + 4] = TREL_SHUFFLE(b[j], b[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// The basis's values, sqrt(1/8) and cos(k pi / 16) / 2.
#define TREL_K0 0.353553391f
#define TREL_K1 0.490392640f
#define TREL_K2 0.461939766f
#define TREL_K3 0.415734806f
#define TREL_K5 0.277785117f
#define TREL_K6 0.191341716f
#define TREL_K7 0.097545161f

// The orthonormal 8-point DCT-II down each column of the block, as a
// butterfly: the sums of mirrored rows give the even coefficients, their
// differences the odd ones. Written once for rows of any width (`rows`),
// here and in its inverse.
#define TREL_DCT_COLUMNS(rows, v)                                                          \
    do {                                                                                   \
        const rows s0 = v[0] + v[7], s1 = v[1] + v[6], s2 = v[2] + v[5], s3 = v[3] + v[4]; \
        const rows d0 = v[0] - v[7], d1 = v[1] - v[6], d2 = v[2] - v[5], d3 = v[3] - v[4]; \
        const rows e0 = s0 + s3, e1 = s1 + s2, e2 = s0 - s3, e3 = s1 - s2;                 \
        v[0] = (e0 + e1) * TREL_K0;                                                        \
        v[4] = (e0 - e1) * TREL_K0;                                                        \
        v[2] = e2 * TREL_K2 + e3 * TREL_K6;                                                \
        v[6] = e2 * TREL_K6 - e3 * TREL_K2;                                                \
        v[1] = (d0 * TREL_K1 + d1 * TREL_K3) + (d2 * TREL_K5 + d3 * TREL_K7);              \
        v[3] = (d0 * TREL_K3 - d1 * TREL_K7) - (d2 * TREL_K1 + d3 * TREL_K5);              \
        v[5] = (d0 * TREL_K5 - d1 * TREL_K1) + (d2 * TREL_K7 + d3 * TREL_K3);              \
        v[7] = (d0 * TREL_K7 - d1 * TREL_K5) + (d2 * TREL_K3 - d3 * TREL_K1);              \
    } while (0)

// Its inverse, the same butterfly run backwards.
#define TREL_INVERSE_DCT_COLUMNS(rows, v)                                                      \
    do {                                                                                       \
        const rows e0 = (v[0] + v[4]) * TREL_K0, e1 = (v[0] - v[4]) * TREL_K0;                 \
        const rows e2 = v[2] * TREL_K2 + v[6] * TREL_K6, e3 = v[2] * TREL_K6 - v[6] * TREL_K2; \
        const rows s0 = e0 + e2, s3 = e0 - e2, s1 = e1 + e3, s2 = e1 - e3;                     \
        const rows d0 = (v[1] * TREL_K1 + v[3] * TREL_K3) + (v[5] * TREL_K5 + v[7] * TREL_K7); \
        const rows d1 = (v[1] * TREL_K3 - v[3] * TREL_K7) - (v[5] * TREL_K1 + v[7] * TREL_K5); \
        const rows d2 = (v[1] * TREL_K5 - v[3] * TREL_K1) + (v[5] * TREL_K7 + v[7] * TREL_K3); \
        const rows d3 = (v[1] * TREL_K7 - v[3] * TREL_K5) + (v[5] * TREL_K3 - v[7] * TREL_K1); \
        v[0] = s0 + d0;                                                                        \
        v[7] = s0 - d0;                                                                        \
        v[1] = s1 + d1;                                                                        \
        v[6] = s1 - d1;                                                                        \
        v[2] = s2 + d2;                                                                        \
        v[5] = s2 - d2;                                                                        \
        v[3] = s3 + d3;                                                                        \
        v[4] = s3 - d3;                                                                        \
    } while (0)

TREL_ROWS_FUNCTION void trel_dct_columns(TREL_ROWS* TREL_RESTRICT v) {
    TREL_DCT_COLUMNS(TREL_ROWS, v);
}

TREL_ROWS_FUNCTION void trel_inverse_dct_columns(TREL_ROWS* TREL_RESTRICT v) {
    TREL_INVERSE_DCT_COLUMNS(TREL_ROWS, v);
}

// The 2-D DCT of a block, in place: down the columns, turned over, down the
// columns again. The coefficients lie transposed, which neither shrinkage
// minds.
TREL_ROWS_FUNCTION void trel_dct(TREL_ROWS* TREL_RESTRICT block) {
    trel_dct_columns(block);
    trel_transpose(block);
    trel_dct_columns(block);
}

TREL_ROWS_FUNCTION void trel_inverse_dct(TREL_ROWS* TREL_RESTRICT block) {
    trel_inverse_dct_columns(block);
    trel_transpose(block);
    trel_inverse_dct_columns(block);
}

// Two blocks at once: `a` and `b` each as trel_dct and trel_inverse_dct
// would make them, bit for bit. Where the CPU path is built with vectors of
// sixteen, the blocks travel side by side through one transform.
#if !defined(__OPENCL_VERSION__) && defined(__AVX512F__)
#define TREL_PAIRED_TRANSFORM(transform, a, b)                                                   \
    do {                                                                                         \
        trel_pair pair_[trel_block];                                                             \
        for (int r = 0; r < trel_block; ++r)                                                     \
            pair_[r] = __builtin_shufflevector((a)[r], (b)[r], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, \
                                               11, 12, 13, 14, 15);                              \
        transform(pair_);                                                                        \
        for (int r = 0; r < trel_block; ++r) {                                                   \
            (a)[r] = __builtin_shufflevector(pair_[r], pair_[r], 0, 1, 2, 3, 4, 5, 6, 7);        \
            (b)[r] = __builtin_shufflevector(pair_[r], pair_[r], 8, 9, 10, 11, 12, 13, 14, 15);  \
        }                                                                                        \
    } while (0)
#elif defined(__OPENCL_VERSION__)
// On a device, the butterflies down the columns run on both blocks in one
// vector of sixteen, the turns (shuffles within each block) one block at a
// time: transform##_pair below.
#define TREL_PAIRED_TRANSFORM(transform, a, b) transform##_pair((a), (b))

// `a` and `b` side by side into `pair`, and back.
TREL_FUNCTION void trel_join_pair(const trel_vec* TREL_RESTRICT a, const trel_vec* TREL_RESTRICT b,
                                  trel_pair* TREL_RESTRICT pair) {
    TREL_UNROLL
    for (int r = 0; r < trel_block; ++r) pair[r] = (float16)(a[r], b[r]);
}

TREL_FUNCTION void trel_split_pair(const trel_pair* TREL_RESTRICT pair, trel_vec* TREL_RESTRICT a,
                                   trel_vec* TREL_RESTRICT b) {
    TREL_UNROLL
    for (int r = 0; r < trel_block; ++r) {
        a[r] = pair[r].lo;
        b[r] = pair[r].hi;
    }
}

TREL_FUNCTION void trel_dct_columns_pair(trel_vec* TREL_RESTRICT a, trel_vec* TREL_RESTRICT b) {
    trel_pair v[trel_block];
    trel_join_pair(a, b, v);
    TREL_DCT_COLUMNS(trel_pair, v);
    trel_split_pair(v, a, b);
}

TREL_FUNCTION void trel_inverse_dct_columns_pair(trel_vec* TREL_RESTRICT a,
                                                 trel_vec* TREL_RESTRICT b) {
    trel_pair v[trel_block];
    trel_join_pair(a, b, v);
    TREL_INVERSE_DCT_COLUMNS(trel_pair, v);
    trel_split_pair(v, a, b);
}

TREL_FUNCTION void trel_dct_pair(trel_vec* TREL_RESTRICT a, trel_vec* TREL_RESTRICT b) {
    trel_dct_columns_pair(a, b);
    trel_transpose(a);
    trel_transpose(b);
    trel_dct_columns_pair(a, b);
}

TREL_FUNCTION void trel_inverse_dct_pair(trel_vec* TREL_RESTRICT a, trel_vec* TREL_RESTRICT b) {
    trel_inverse_dct_columns_pair(a, b);
    trel_transpose(a);
    trel_transpose(b);
    trel_inverse_dct_columns_pair(a, b);
}

TREL_FUNCTION void trel_turned_dct_columns_pair(trel_vec* TREL_RESTRICT a,
                                                trel_vec* TREL_RESTRICT b) {
    trel_dct_columns_pair(a, b);
    trel_transpose(a);
    trel_transpose(b);
}

TREL_FUNCTION void trel_turned_inverse_dct_columns_pair(trel_vec* TREL_RESTRICT a,
                                                        trel_vec* TREL_RESTRICT b) {
    trel_transpose(a);
    trel_transpose(b);
    trel_inverse_dct_columns_pair(a, b);
}
#else
#define TREL_PAIRED_TRANSFORM(transform, a, b) \
    do {                                       \
        transform(a);                          \
        transform(b);                          \
    } while (0)
#endif

TREL_FUNCTION void trel_dct_two(trel_vec* TREL_RESTRICT a, trel_vec* TREL_RESTRICT b) {
    TREL_PAIRED_TRANSFORM(trel_dct, a, b);
}

TREL_FUNCTION void trel_inverse_dct_two(trel_vec* TREL_RESTRICT a, trel_vec* TREL_RESTRICT b) {
    TREL_PAIRED_TRANSFORM(trel_inverse_dct, a, b);
}

// The window across a block as a vector.
#define TREL_WINDOW                                                              \
    TREL_LANES(trel_block_window[0], trel_block_window[1], trel_block_window[2], \
               trel_block_window[3], trel_block_window[4], trel_block_window[5], \
               trel_block_window[6], trel_block_window[7])

// Adds eight rows of weighted change at (x0, y0), each times the window's
// value for its row, to `change_sum`, and the weights they carry (`weights`,
// one for each column, times the same) to `weight_sum`; pixels outside the
// plane's columns and its rows y_begin..y_end - 1 are left out.
TREL_FUNCTION void trel_add_rows(TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                 TREL_GLOBAL float* TREL_RESTRICT weight_sum, long width,
                                 long y_begin, long y_end, long x0, long y0,
                                 const trel_vec* TREL_RESTRICT rows,
                                 const trel_vec* TREL_RESTRICT weights) {
    const int whole_rows = x0 >= 0 && x0 + trel_block <= width;
    const int c0 = x0 < 0 ? (int)-x0 : 0;
    const int c1 = x0 + trel_block > width ? (int)(width - x0) : trel_block;
    TREL_UNROLL
    for (int r = 0; r < trel_block; ++r) {
        const long y = y0 + r;
        if (y < y_begin || y >= y_end) continue;
        TREL_GLOBAL float* sums = change_sum + y * width + x0;
        TREL_GLOBAL float* weight_row = weight_sum + y * width + x0;
        const trel_vec w = *weights * trel_block_window[r];
        const trel_vec weighted = rows[r] * trel_block_window[r];
        if (whole_rows) {
            TREL_STORE(TREL_LOAD(sums) + weighted, sums);
            TREL_STORE(TREL_LOAD(weight_row) + w, weight_row);
            continue;
        }
        float w_values[trel_block], values[trel_block];
        TREL_STORE(w, w_values);
        TREL_STORE(weighted, values);
        for (int c = c0; c < c1; ++c) {
            sums[c] += values[c];
            weight_row[c] += w_values[c];
        }
    }
}

// Added to the divisor of either shrinkage's gains, which is otherwise 0
// for a zero coefficient when the threshold is so small that its square is
// 0 in single precision (below about 1e-19, denormals among them): the gain
// is then 0 instead of 0 / 0. A normal float, so a device that flushes
// denormals to zero keeps it; against the squares of thresholds of any use
// (0.01 grey levels and up) it vanishes in the rounding.
#define TREL_GAIN_DIVISOR_FLOOR 1e-30f

// The noise's variance as the Wiener gains take it, the threshold squared
// with the floor above: computed once a call, by the host for both paths.
TREL_FUNCTION float trel_noise_variance(float threshold) {
    return threshold * threshold + TREL_GAIN_DIVISOR_FLOOR;
}

// The noise's power in each coefficient relative to `parameter`, the
// spectrum: trel_block_area floats in the coefficients' order (row r of the
// transformed block, lane by lane), all 1 for white noise, for which the
// products below are `parameter` itself, bit for bit. The caller's own
// (private memory on a device: the kernels take it by value).
#define TREL_SPECTRUM_ROW(spectrum, r) TREL_LOAD((spectrum) + (r)*trel_block)

// The garrote's gains for `coefficients`, threshold squared `threshold2`
// times the spectrum: max(c^2 - l^2, 0) / c^2.
TREL_FUNCTION void trel_garrote_gains(const trel_vec* TREL_RESTRICT coefficients, float threshold2,
                                      const float* TREL_RESTRICT spectrum,
                                      trel_vec* TREL_RESTRICT gains) {
    TREL_UNROLL
    for (int r = 0; r < trel_block; ++r) {
        const trel_vec c2 = coefficients[r] * coefficients[r];
        const trel_vec l2 = TREL_SPLAT(threshold2) * TREL_SPECTRUM_ROW(spectrum, r);
        gains[r] = TREL_POSITIVE_PART(c2 - l2) / (c2 + TREL_GAIN_DIVISOR_FLOOR);
    }
}

// The Wiener gains e^2 / (e^2 + sigma^2) from the estimate's coefficients,
// in place; sigma2 from trel_noise_variance, never 0, times the spectrum.
TREL_FUNCTION void trel_wiener_gains(trel_vec* TREL_RESTRICT estimate, float sigma2,
                                     const float* TREL_RESTRICT spectrum) {
    TREL_UNROLL
    for (int r = 0; r < trel_block; ++r) {
        const trel_vec e2 = estimate[r] * estimate[r];
        estimate[r] = e2 / (e2 + TREL_SPLAT(sigma2) * TREL_SPECTRUM_ROW(spectrum, r));
    }
}

// The gain 1 for the DC coefficient, the first of the first row.
TREL_FUNCTION void trel_keep_dc(trel_vec* TREL_RESTRICT gains) {
    gains[0] = gains[0] * TREL_LANES(0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f) +
               TREL_LANES(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
}

// The block's change in the DCT domain, (g - 1) c for each coefficient, in
// place of the coefficients, the DC kept; returns the block's weight,
// 1 / sum(g^2). The DC's change is exactly 0, so a flat block's is too.
TREL_FUNCTION float trel_change_coefficients(trel_vec* TREL_RESTRICT coefficients,
                                             trel_vec* TREL_RESTRICT gains) {
    trel_keep_dc(gains);
    trel_vec power = TREL_SPLAT(0.0f);
    TREL_UNROLL
    for (int r = 0; r < trel_block; ++r) {
        coefficients[r] *= gains[r] - 1.0f;
        power += gains[r] * gains[r];
    }
    return 1.0f / TREL_LANE_SUM(power);
}

// A block a call, the shape GPUs run: the block at (x0, y0), shrunk by the
// garrote with threshold squared `parameter`, or where `estimate` is given
// (non-null) by the Wiener filter it guides, for noise of variance
// `parameter`; its change goes to the sums.
TREL_FUNCTION void trel_filter_block(TREL_GLOBAL const float* TREL_RESTRICT noisy,
                                     TREL_GLOBAL const float* TREL_RESTRICT estimate, long width,
                                     long height, long x0, long y0, float parameter,
                                     const float* TREL_RESTRICT spectrum,
                                     TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                     TREL_GLOBAL float* TREL_RESTRICT weight_sum) {
    trel_vec coefficients[trel_block], gains[trel_block];
    trel_read_block(noisy, width, height, x0, y0, coefficients);
    trel_dct(coefficients);
    if (estimate) {
        trel_read_block(estimate, width, height, x0, y0, gains);
        trel_dct(gains);
        trel_wiener_gains(gains, parameter, spectrum);
    } else {
        trel_garrote_gains(coefficients, parameter, spectrum, gains);
    }
    const trel_vec weights = TREL_WINDOW * trel_change_coefficients(coefficients, gains);
    trel_inverse_dct(coefficients);
    TREL_UNROLL
    for (int r = 0; r < trel_block; ++r) coefficients[r] *= weights;
    trel_add_rows(change_sum, weight_sum, width, 0, height, x0, y0, coefficients, &weights);
}

// A row of blocks a call, the shape CPUs run. The blocks of a row share
// their columns' vertical transforms, forward and back: the row's scratch
// holds, for each column of the span the blocks cover, the eight vertical
// coefficients of the noisy plane and of the estimate, and the sum of the
// blocks' horizontally inverted changes, weighted; and each column's sum of
// weights. The vertical transforms are then made once a column, not once a
// block, and each block turns over nothing.
//
// The span starts 8 pixels left of the plane (the first block starts at
// most 6 left of it) and ends past the last block, in groups of eight
// columns.
TREL_FUNCTION long trel_row_span(long width) {
    return (width + trel_block + trel_block - 1 + trel_block - 1) / trel_block * trel_block;
}

// Floats of scratch a row of blocks needs.
TREL_FUNCTION long trel_block_row_scratch(long width) {
    return trel_row_span(width) * (3 * trel_block + 1);
}

// The vertical DCT of a block turned over: each row holds a column's eight
// coefficients.
TREL_ROWS_FUNCTION void trel_turned_dct_columns(TREL_ROWS* TREL_RESTRICT block) {
    trel_dct_columns(block);
    trel_transpose(block);
}

// Its inverse: columns' coefficients in rows, turned back and transformed
// down the columns.
TREL_ROWS_FUNCTION void trel_turned_inverse_dct_columns(TREL_ROWS* TREL_RESTRICT block) {
    trel_transpose(block);
    trel_inverse_dct_columns(block);
}

// The vertical DCT of rows y0..y0 + 7 of `plane` for each column of the
// span, a vector of eight coefficients a column, into `columns`; and the
// same of `other` into `other_columns`, where `other` is given (non-null).
TREL_FUNCTION void trel_column_transforms(TREL_GLOBAL const float* TREL_RESTRICT plane,
                                          TREL_GLOBAL const float* TREL_RESTRICT other, long width,
                                          long height, long y0,
                                          TREL_GLOBAL float* TREL_RESTRICT columns,
                                          TREL_GLOBAL float* TREL_RESTRICT other_columns) {
    const long span = trel_row_span(width);
    for (long g = 0; g < span; g += trel_block) {
        trel_vec block[trel_block], other_block[trel_block];
        trel_read_block(plane, width, height, g - trel_block, y0, block);
        if (other) {
            trel_read_block(other, width, height, g - trel_block, y0, other_block);
            TREL_PAIRED_TRANSFORM(trel_turned_dct_columns, block, other_block);
            TREL_UNROLL
            for (int c = 0; c < trel_block; ++c)
                TREL_STORE(other_block[c], other_columns + (g + c) * trel_block);
        } else {
            trel_turned_dct_columns(block);
        }
        TREL_UNROLL
        for (int c = 0; c < trel_block; ++c) TREL_STORE(block[c], columns + (g + c) * trel_block);
    }
}

// The row of blocks `block_row`, `step` apart, of either pass (as
// trel_filter_block), into the sums of rows y_begin..y_end - 1; `scratch`
// holds trel_block_row_scratch floats. The blocks go in phases across the row, each a block's width
// from the one before: a block that read a column sum the one before it had just written, a step to
// the side, would wait for those stores to reach the cache.
TREL_FUNCTION void trel_block_row(TREL_GLOBAL const float* TREL_RESTRICT noisy,
                                  TREL_GLOBAL const float* TREL_RESTRICT estimate, long width,
                                  long height, long block_row, long step, float parameter,
                                  const float* TREL_RESTRICT spectrum, long y_begin, long y_end,
                                  TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                  TREL_GLOBAL float* TREL_RESTRICT weight_sum,
                                  TREL_GLOBAL float* TREL_RESTRICT scratch) {
    const long y0 = trel_block_origin(block_row, step);
    const long span = trel_row_span(width);
    TREL_GLOBAL float* const noisy_columns = scratch;
    TREL_GLOBAL float* const estimate_columns = scratch + span * trel_block;
    TREL_GLOBAL float* const changes = scratch + 2 * span * trel_block;
    TREL_GLOBAL float* const weights = scratch + 3 * span * trel_block;
    trel_column_transforms(noisy, estimate, width, height, y0, noisy_columns, estimate_columns);
    for (long i = 0; i < span * trel_block; ++i) changes[i] = 0.0f;
    for (long i = 0; i < span; ++i) weights[i] = 0.0f;

    const trel_vec window = TREL_WINDOW;
    const long columns = trel_block_count(width, step);
    const long phases = trel_block_phases(step);
    for (long phase = 0; phase < phases; ++phase)
        for (long k = phase; k < columns; k += phases) {
            // The block's first column in the span.
            const long at = trel_block_origin(k, step) + trel_block;
            trel_vec coefficients[trel_block], gains[trel_block];
            TREL_UNROLL
            for (int c = 0; c < trel_block; ++c)
                coefficients[c] = TREL_LOAD(noisy_columns + (at + c) * trel_block);
            if (estimate) {
                TREL_UNROLL
                for (int c = 0; c < trel_block; ++c)
                    gains[c] = TREL_LOAD(estimate_columns + (at + c) * trel_block);
                TREL_PAIRED_TRANSFORM(trel_dct_columns, coefficients, gains);
                trel_wiener_gains(gains, parameter, spectrum);
            } else {
                trel_dct_columns(coefficients);
                trel_garrote_gains(coefficients, parameter, spectrum, gains);
            }
            const trel_vec w = window * trel_change_coefficients(coefficients, gains);
            trel_inverse_dct_columns(coefficients);
            float w_values[trel_block];
            TREL_STORE(w, w_values);
            TREL_UNROLL
            for (int c = 0; c < trel_block; ++c) {
                TREL_GLOBAL float* sum = changes + (at + c) * trel_block;
                TREL_STORE(TREL_LOAD(sum) + coefficients[c] * w_values[c], sum);
            }
            TREL_STORE(TREL_LOAD(weights + at) + w, weights + at);
        }

    // Each group of eight columns back down the columns, into the sums, two
    // groups at a time.
    for (long g = 0; g < span; g += 2 * trel_block) {
        const int two = g + trel_block < span;
        trel_vec rows[trel_block], next[trel_block];
        TREL_UNROLL
        for (int c = 0; c < trel_block; ++c) {
            rows[c] = TREL_LOAD(changes + (g + c) * trel_block);
            next[c] = two ? TREL_LOAD(changes + (g + trel_block + c) * trel_block) : rows[c];
        }
        TREL_PAIRED_TRANSFORM(trel_turned_inverse_dct_columns, rows, next);
        const trel_vec group_weights = TREL_LOAD(weights + g);
        trel_add_rows(change_sum, weight_sum, width, y_begin, y_end, g - trel_block, y0, rows,
                      &group_weights);
        if (!two) break;
        const trel_vec next_weights = TREL_LOAD(weights + g + trel_block);
        trel_add_rows(change_sum, weight_sum, width, y_begin, y_end, g, y0, next, &next_weights);
    }
}

// The block-matching pass, the third pass from 4 levels on, in the second
// Wiener pass's place. Its reference blocks lie on
// the garrote's grid; each gathers a group: itself, then the trel_group - 1
// blocks of the noisy plane nearest to it in squared distance among those
// whose corner lies at most trel_match_radius pixels from its own each way.
// The group's blocks, each by its 2-D DCT and then across the group by a
// Walsh-Hadamard transform, are shrunk together by the Wiener filter the
// estimate's blocks at the same places guide, and their changes go back to
// each block's place with the group's weight, 1 / sum(g^2), and the window.
// Similar blocks elsewhere stand in for the noise's other draws, which is
// what lets this pass keep texture the others blur.
//
// Matching reads the noisy plane, not an estimate, so that every device
// picks the same blocks: a distance is one sum of the plane's own values in
// a fixed order (exact for grey levels), and ties go to the candidate met
// first, row by row. The plane matched in (the guide) may be another noisy
// plane of the same picture: the colour differences of an opponent-colour
// picture match in its luminance, which carries most of the detail they
// share against noise of the same deviation.
enum {
    trel_match_step = trel_garrote_step,
    trel_match_radius = 4,
    trel_group = 8,
    // The most blocks a group holds, in lists of trel_group: the matching
    // pass of some levels gathers twice as many.
    trel_most_group = 16,
    trel_most_lists = trel_most_group / trel_group,
    // Reference rows this many apart reach no common pixel row: a group
    // spans trel_match_radius rows above its reference and as many below.
    trel_group_phases = (2 * trel_match_radius + trel_block + trel_match_step - 1) / trel_match_step
};

// A candidate's offset from its reference, numbered row by row: dy' *
// trel_match_across + dx', where dy' = dy + radius and dx' = dx + radius.
enum {
    trel_match_across = 2 * trel_match_radius + 1,
    trel_offsets = trel_match_across * trel_match_across,
    // The offset (0, 0): the reference itself.
    trel_centre_offset = trel_match_radius * trel_match_across + trel_match_radius
};

TREL_FUNCTION long trel_offset_dx(long offset) {
    return offset % trel_match_across - trel_match_radius;
}

TREL_FUNCTION long trel_offset_dy(long offset) {
    return offset / trel_match_across - trel_match_radius;
}

// The squared distance between two blocks, summed in one order everywhere:
// down each column, its top four rows and its bottom four each from the
// first, then the two halves, then the columns pairwise.
TREL_FUNCTION float trel_block_distance(const trel_vec* TREL_RESTRICT a,
                                        const trel_vec* TREL_RESTRICT b) {
    trel_vec top = TREL_SPLAT(0.0f), bottom = TREL_SPLAT(0.0f);
    TREL_UNROLL
    for (int r = 0; r < trel_block / 2; ++r) {
        const trel_vec d = a[r] - b[r];
        top += d * d;
    }
    TREL_UNROLL
    for (int r = trel_block / 2; r < trel_block; ++r) {
        const trel_vec d = a[r] - b[r];
        bottom += d * d;
    }
    const trel_vec columns = top + bottom;
    return TREL_LANE_SUM(columns);
}

// A reference's nearest blocks so far: their distances, ascending, and
// their offsets (as trel_match_row numbers them), a vector of each; the
// reference itself first at distance 0, the places not yet filled at
// infinity.
TREL_FUNCTION void trel_start_nearest(trel_vec* TREL_RESTRICT distances,
                                      trel_vec* TREL_RESTRICT offsets, float centre) {
    *distances = TREL_LANES(0.0f, TREL_INFINITY, TREL_INFINITY, TREL_INFINITY, TREL_INFINITY,
                            TREL_INFINITY, TREL_INFINITY, TREL_INFINITY);
    *offsets = TREL_SPLAT(centre);
}

// The candidate at `offset`, `distance` away, into the nearest blocks: after
// those no farther, the farthest dropped; one not nearer than the farthest
// (or whose distance is not a number) changes nothing. Without a branch, so
// that the same candidates are taken however they fall.
TREL_FUNCTION void trel_keep_nearest(trel_vec* TREL_RESTRICT distances,
                                     trel_vec* TREL_RESTRICT offsets, float distance,
                                     float offset) {
    const trel_vec d = TREL_SPLAT(distance), o = TREL_SPLAT(offset);
    const trel_vec before = TREL_SHUFFLE(*distances, *distances, 0, 0, 1, 2, 3, 4, 5, 6);
    const trel_vec offsets_before = TREL_SHUFFLE(*offsets, *offsets, 0, 0, 1, 2, 3, 4, 5, 6);
    const trel_vec kept = TREL_IF_LESS(d, *distances, d, *distances);
    const trel_vec kept_offsets = TREL_IF_LESS(d, *distances, o, *offsets);
    *distances = TREL_IF_LESS(d, before, before, kept);
    *offsets = TREL_IF_LESS(d, before, offsets_before, kept_offsets);
}

// As trel_keep_nearest, for a list whose first place is open too (the
// lists after the first, which hold no reference). A candidate met before
// those of its distance in the list (one pushed out of the list before it,
// `earlier`) goes in before them, others after them, so that among equal
// distances the first met stays first, as in one list.
TREL_FUNCTION void trel_keep_nearest_open(trel_vec* TREL_RESTRICT distances,
                                          trel_vec* TREL_RESTRICT codes, float distance, float code,
                                          int earlier) {
    const trel_vec d = TREL_SPLAT(distance), o = TREL_SPLAT(code);
    const trel_vec before =
        TREL_SHUFFLE(*distances, TREL_SPLAT(-TREL_INFINITY), 8, 0, 1, 2, 3, 4, 5, 6);
    const trel_vec codes_before = TREL_SHUFFLE(*codes, *codes, 0, 0, 1, 2, 3, 4, 5, 6);
    if (earlier) {
        const trel_vec kept = TREL_IF_LESS(*distances, d, *distances, d);
        const trel_vec kept_codes = TREL_IF_LESS(*distances, d, *codes, o);
        *distances = TREL_IF_LESS(before, d, kept, before);
        *codes = TREL_IF_LESS(before, d, kept_codes, codes_before);
        return;
    }
    const trel_vec kept = TREL_IF_LESS(d, *distances, d, *distances);
    const trel_vec kept_codes = TREL_IF_LESS(d, *distances, o, *codes);
    *distances = TREL_IF_LESS(d, before, before, kept);
    *codes = TREL_IF_LESS(d, before, codes_before, kept_codes);
}

// The nearest so far as `lists` of trel_keep_nearest's lists, the first the
// nearest: a candidate that enters a list pushes that list's farthest into
// the next one.
TREL_FUNCTION void trel_keep_nearest_lists(trel_vec* TREL_RESTRICT distances,
                                           trel_vec* TREL_RESTRICT codes, int lists, float distance,
                                           float code) {
    int pushed_out = 0;
    for (int i = 0; i < lists; ++i) {
        const float last = TREL_LAST_LANE(distances[i]);
        const int enters = pushed_out ? !(last < distance) : distance < last;
        const float pushed = enters ? last : distance;
        const float pushed_code = enters ? TREL_LAST_LANE(codes[i]) : code;
        if (i == 0) {
            trel_keep_nearest(&distances[i], &codes[i], distance, code);
        } else {
            trel_keep_nearest_open(&distances[i], &codes[i], distance, code, pushed_out);
        }
        pushed_out = enters || pushed_out;
        distance = pushed;
        code = pushed_code;
    }
}

// A reference's `lists` (1 to trel_most_lists) lists of nearest blocks
// at their start: the first as trel_start_nearest leaves it, the others
// empty.
TREL_FUNCTION void trel_start_lists(trel_vec* TREL_RESTRICT distances,
                                    trel_vec* TREL_RESTRICT offsets, int lists) {
    trel_start_nearest(distances, offsets, (float)trel_centre_offset);
    for (int i = 1; i < lists; ++i) {
        distances[i] = TREL_SPLAT(TREL_INFINITY);
        offsets[i] = TREL_SPLAT((float)trel_centre_offset);
    }
}

// The trel_group * `lists` nearest blocks of the reference block at
// (x0, y0), as trel_start_lists and trel_keep_nearest_lists keep them,
// candidates met row by row.
TREL_FUNCTION void trel_match_nearest(TREL_GLOBAL const float* TREL_RESTRICT noisy, long width,
                                      long height, long x0, long y0, int lists,
                                      trel_vec* TREL_RESTRICT distances,
                                      trel_vec* TREL_RESTRICT offsets) {
    trel_vec reference[trel_block], candidate[trel_block];
    trel_read_block(noisy, width, height, x0, y0, reference);
    trel_start_lists(distances, offsets, lists);
    for (int offset = 0; offset < trel_offsets; ++offset) {
        if (offset == trel_centre_offset) continue;
        trel_read_block(noisy, width, height, x0 + trel_offset_dx(offset),
                        y0 + trel_offset_dy(offset), candidate);
        trel_keep_nearest_lists(distances, offsets, lists,
                                trel_block_distance(reference, candidate), (float)offset);
    }
}

// The group's shrinkage in its 3-D transform, done a few block rows at a
// time: the transform across the group mixes only the blocks' rows of one
// index, so those rows of the group's blocks, noisy and estimate, are the
// whole of the work on them and stay in registers through the forward
// transforms, the gains and the transform back. Where there are vectors of
// sixteen, and on every OpenCL device (whose compiler splits them where the
// device's are narrower), two rows go side by side, each lane as a vector
// of eight would make it.
#if defined(__OPENCL_VERSION__) || defined(__AVX512F__)
typedef trel_pair trel_group_rows;
#else
typedef trel_vec trel_group_rows;
#endif
enum { trel_rows_at_once = (int)(sizeof(trel_group_rows) / sizeof(trel_vec)) };
#ifdef __OPENCL_VERSION__
// Two rows lie only as far apart as one row's alignment.
#define TREL_LOAD_GROUP_ROWS(p) vload16(0, (const float*)(p))
#define TREL_STORE_GROUP_ROWS(v, p) vstore16((v), 0, (float*)(p))
#else
#define TREL_LOAD_GROUP_ROWS(p)                     \
    __extension__({                                 \
        trel_group_rows loaded_;                    \
        std::memcpy(&loaded_, (p), sizeof loaded_); \
        loaded_;                                    \
    })
#define TREL_STORE_GROUP_ROWS(v, p)                 \
    do {                                            \
        const trel_group_rows stored_ = (v);        \
        std::memcpy((p), &stored_, sizeof stored_); \
    } while (0)
#endif

// The Walsh-Hadamard transform across a group's `size` blocks (trel_group
// or trel_most_group, a constant where it is called), one (or two) of each
// block's rows, unnormalised: applied twice it multiplies by `size`.
TREL_FUNCTION void trel_group_rows_transform(trel_group_rows* TREL_RESTRICT rows, int size) {
    TREL_UNROLL
    for (int span = 1; span < size; span *= 2) TREL_UNROLL
    for (int j = 0; j < size; j += 2 * span) TREL_UNROLL
    for (int k = j; k < j + span; ++k) {
        const trel_group_rows a = rows[k], b = rows[k + span];
        rows[k] = a + b;
        rows[k + span] = a - b;
    }
}

// The 2-D DCTs of a group's `size` noisy blocks (`coefficients`; trel_group
// or trel_most_group, a constant where it is called) and of its
// estimate's (`estimates`), the Wiener filter across the group that the
// estimate guides for noise of variance `group_noise` times the spectrum,
// the DC of the group kept: the blocks' changes in their 2-D DCTs go to
// `coefficients`, transformed back across the group (times `size`).
// Returns the group's weight, 1 / sum(g^2), its gains squared summed block
// by block and row by row.
TREL_FUNCTION float trel_shrink_group(trel_vec* TREL_RESTRICT coefficients,
                                      const trel_vec* TREL_RESTRICT estimates, int size,
                                      float group_noise, const float* TREL_RESTRICT spectrum) {
    trel_vec squares[trel_most_group * trel_block];
    TREL_UNROLL
    for (int r = 0; r < trel_block; r += trel_rows_at_once) {
        trel_group_rows c[trel_most_group], g[trel_most_group];
        TREL_UNROLL
        for (int j = 0; j < size; ++j) {
            c[j] = TREL_LOAD_GROUP_ROWS((trel_group_rows*)(coefficients + j * trel_block + r));
            g[j] = TREL_LOAD_GROUP_ROWS((const trel_group_rows*)(estimates + j * trel_block + r));
        }
        trel_group_rows_transform(c, size);
        trel_group_rows_transform(g, size);
        const trel_group_rows noise =
            group_noise * TREL_LOAD_GROUP_ROWS((const trel_group_rows*)(spectrum + r * trel_block));
        TREL_UNROLL
        for (int j = 0; j < size; ++j) {
            const trel_group_rows e2 = g[j] * g[j];
            trel_group_rows gain = e2 / (e2 + noise);
            if (j == 0 && r == 0) {
                // The DC, lane 0 of the first row, at gain 1.
                trel_vec first[trel_rows_at_once];
                TREL_STORE_GROUP_ROWS(gain, (trel_group_rows*)first);
                trel_keep_dc(first);
                gain = TREL_LOAD_GROUP_ROWS((const trel_group_rows*)first);
            }
            c[j] *= gain - 1.0f;
            TREL_STORE_GROUP_ROWS(gain * gain, (trel_group_rows*)(squares + j * trel_block + r));
        }
        trel_group_rows_transform(c, size);
        TREL_UNROLL
        for (int j = 0; j < size; ++j)
            TREL_STORE_GROUP_ROWS(c[j], (trel_group_rows*)(coefficients + j * trel_block + r));
    }
    trel_vec power = TREL_SPLAT(0.0f);
    for (int i = 0; i < size * trel_block; ++i) power += squares[i];
    return 1.0f / TREL_LANE_SUM(power);
}

// The group of `size` blocks (trel_group or trel_most_group) at corners
// (xs, ys), filtered for noise of variance `sigma2`
// as the estimate guides; its changes go to the sums of rows
// y_begin..y_end - 1, block by block in the group's order. The group's DC,
// the mean of its blocks' means, passes unchanged, so a flat plane's
// change is exactly 0 here too.
TREL_FUNCTION void trel_filter_group(TREL_GLOBAL const float* TREL_RESTRICT noisy,
                                     TREL_GLOBAL const float* TREL_RESTRICT estimate, long width,
                                     long height, int size, const long* TREL_RESTRICT xs,
                                     const long* TREL_RESTRICT ys, float sigma2,
                                     const float* TREL_RESTRICT spectrum, long y_begin, long y_end,
                                     TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                     TREL_GLOBAL float* TREL_RESTRICT weight_sum) {
    trel_vec coefficients[trel_most_group * trel_block], gains[trel_most_group * trel_block];
    for (int j = 0; j < size; ++j) {
        trel_read_block(noisy, width, height, xs[j], ys[j], coefficients + j * trel_block);
        trel_read_block(estimate, width, height, xs[j], ys[j], gains + j * trel_block);
        trel_dct_two(coefficients + j * trel_block, gains + j * trel_block);
    }
    // Unnormalised, each coefficient carries `size` times the noise; the
    // call passes its size as a constant of its own, so that each size's
    // shrinkage is unrolled.
    const trel_vec weights =
        size == trel_most_group
            ? TREL_WINDOW * trel_shrink_group(coefficients, gains, trel_most_group,
                                              trel_most_group * sigma2, spectrum)
            : TREL_WINDOW *
                  trel_shrink_group(coefficients, gains, trel_group, trel_group * sigma2, spectrum);
    // The inverse transform across the group is the same one over `size`.
    const trel_vec scaled = weights * (1.0f / (float)size);
    for (int j = 0; j < size; j += 2)
        trel_inverse_dct_two(coefficients + j * trel_block, coefficients + (j + 1) * trel_block);
    for (int j = 0; j < size; ++j) {
        trel_vec* const block = coefficients + j * trel_block;
        TREL_UNROLL
        for (int r = 0; r < trel_block; ++r) block[r] *= scaled;
        trel_add_rows(change_sum, weight_sum, width, y_begin, y_end, xs[j], ys[j], block, &weights);
    }
}

// A row of reference blocks matched at once, the shape CPUs run, with the
// same result as trel_match_nearest for each. The row's scratch holds a window of
// the plane's rows the row's candidates cover, mirrored where outside the
// plane; for one offset at a time, the sums of squared differences down a
// block's rows over each four columns, as trel_block_distance adds them;
// each reference's nearest blocks so far, and the farthest of them. A
// reference's distance at an offset is then the sum of two of those sums,
// the differences of columns that neighbouring references share are made
// once (and, running down the rows, those of rows they share), and eight
// references at a time are passed over where none has come nearer.
enum { trel_match_rows = 2 * trel_match_radius + trel_block };

// Column sums of a row: one for each plane column from 8 left of the plane
// to the last reference block's end, in groups of eight.
TREL_FUNCTION long trel_match_sums(long width) {
    const long last_end = trel_match_step * trel_block_count(width, trel_match_step) + trel_block;
    return (last_end + trel_block - 1) / trel_block * trel_block;
}

// The window's rows: trel_match_radius columns more each side.
TREL_FUNCTION long trel_match_span(long width) {
    return trel_match_sums(width) + 2 * trel_match_radius;
}

// The references of a row, in groups of eight.
TREL_FUNCTION long trel_match_references(long width) {
    return (trel_block_count(width, trel_match_step) + trel_block - 1) / trel_block * trel_block;
}

TREL_FUNCTION long trel_match_scratch(long width) {
    const long references = trel_match_references(width);
    return trel_match_rows * trel_match_span(width) + trel_match_sums(width) / 4 + trel_block +
           references + 2 * trel_most_group * references;
}

// Floats of scratch a row of blocks or of groups needs.
TREL_FUNCTION long trel_row_scratch(long width) {
    const long blocks = trel_block_row_scratch(width), groups = trel_match_scratch(width);
    return blocks > groups ? blocks : groups;
}

// Floats of `halves` for trel_match_row: a column's bottom-half sums for
// every offset.
TREL_FUNCTION long trel_match_halves(long width) {
    return trel_offsets * trel_match_sums(width);
}

// Matches reference row `row`, trel_group * `lists` (1 to trel_most_lists)
// nearest blocks a reference; afterwards the scratch's lists (returned)
// hold, for reference k, its group's offsets (numbered as above) at
// trel_group * lists * k, and just before them its nearest blocks'
// distances, as many. Rows of the grid lie half a block apart, so a row's top
// halves are the row before's bottom ones: where `halves` is given
// (trel_match_halves floats, or null) the row's bottom halves are kept
// there, and where `follows` they are taken from there as this row's top.
TREL_FUNCTION TREL_GLOBAL float* trel_match_row(TREL_GLOBAL const float* TREL_RESTRICT noisy,
                                                long width, long height, long row,
                                                TREL_GLOBAL float* TREL_RESTRICT scratch,
                                                TREL_GLOBAL float* TREL_RESTRICT halves,
                                                int follows, int lists) {
    const long y0 = trel_block_origin(row, trel_match_step);
    const long columns = trel_block_count(width, trel_match_step);
    const long references = trel_match_references(width);
    const long sums = trel_match_sums(width), span = trel_match_span(width);
    TREL_GLOBAL float* const window = scratch;
    TREL_GLOBAL float* const quads = window + trel_match_rows * span;
    TREL_GLOBAL float* const farthest = quads + sums / 4 + trel_block;
    TREL_GLOBAL float* const nearest = farthest + references;
    const long kept_a_reference = trel_group * lists;
    TREL_GLOBAL float* const offsets = nearest + kept_a_reference * references;
    // Window column j is plane column j - left; window row r plane row
    // y0 - radius + r.
    const long left = trel_block + trel_match_radius;
    for (int r = 0; r < trel_match_rows; ++r) {
        TREL_GLOBAL const float* source =
            noisy + trel_mirror(y0 - trel_match_radius + r, height) * width;
        TREL_GLOBAL float* to = window + r * span;
        for (long j = 0; j < span; ++j) {
            const long x = j - left;
            to[j] = source[x >= 0 && x < width ? x : trel_mirror(x, width)];
        }
    }
    for (long k = 0; k < references; ++k) {
        trel_vec distances[trel_most_lists], at_offsets[trel_most_lists];
        trel_start_lists(distances, at_offsets, lists);
        for (int i = 0; i < lists; ++i) {
            TREL_STORE(distances[i], nearest + kept_a_reference * k + trel_group * i);
            TREL_STORE(at_offsets[i], offsets + kept_a_reference * k + trel_group * i);
        }
        farthest[k] = TREL_INFINITY;
    }
    for (long q = sums / 4; q < sums / 4 + trel_block; ++q) quads[q] = 0.0f;
    for (int offset = 0; offset < trel_offsets; ++offset) {
        if (offset == trel_centre_offset) continue;
        const long dy = trel_offset_dy(offset), dx = trel_offset_dx(offset);
        // Column i of the sums is plane column i - 8, window column
        // i + radius; quad q covers columns 4q to 4q + 3.
        TREL_GLOBAL const float* const reference =
            window + trel_match_radius * span + trel_match_radius;
        TREL_GLOBAL const float* const candidate = reference + dy * span + dx;
        TREL_GLOBAL float* const kept = halves ? halves + offset * sums : 0;
        for (long g = 0; g < sums; g += trel_block) {
            trel_vec top = TREL_SPLAT(0.0f), bottom = TREL_SPLAT(0.0f);
            if (follows) {
                top = TREL_LOAD(kept + g);
            } else {
                TREL_UNROLL
                for (int r = 0; r < trel_block / 2; ++r) {
                    const trel_vec d =
                        TREL_LOAD(reference + r * span + g) - TREL_LOAD(candidate + r * span + g);
                    top += d * d;
                }
            }
            TREL_UNROLL
            for (int r = trel_block / 2; r < trel_block; ++r) {
                const trel_vec d =
                    TREL_LOAD(reference + r * span + g) - TREL_LOAD(candidate + r * span + g);
                bottom += d * d;
            }
            if (kept) TREL_STORE(bottom, kept + g);
            const trel_vec sum = top + bottom;
            const trel_vec pairs = sum + TREL_SHUFFLE(sum, sum, 1, 0, 3, 2, 5, 4, 7, 6);
            float four[trel_block];
            TREL_STORE(pairs + TREL_SHUFFLE(pairs, pairs, 2, 3, 0, 1, 6, 7, 4, 5), four);
            quads[g / 4] = four[0];
            quads[g / 4 + 1] = four[4];
        }
        // Reference k's block starts at column 4k + 4: quads k + 1 and k + 2.
        for (long k0 = 0; k0 < columns; k0 += trel_block) {
            const trel_vec d = TREL_LOAD(quads + k0 + 1) + TREL_LOAD(quads + k0 + 2);
            if (!TREL_ANY_LESS(d, TREL_LOAD(farthest + k0))) continue;
            float at[trel_block];
            TREL_STORE(d, at);
            for (int lane = 0; lane < trel_block; ++lane) {
                const long k = k0 + lane;
                TREL_GLOBAL float* const kept_distances = nearest + kept_a_reference * k;
                TREL_GLOBAL float* const kept_offsets = offsets + kept_a_reference * k;
                trel_vec distances[trel_most_lists], at_offsets[trel_most_lists];
                for (int i = 0; i < lists; ++i) {
                    distances[i] = TREL_LOAD(kept_distances + trel_group * i);
                    at_offsets[i] = TREL_LOAD(kept_offsets + trel_group * i);
                }
                trel_keep_nearest_lists(distances, at_offsets, lists, at[lane], (float)offset);
                for (int i = 0; i < lists; ++i) {
                    TREL_STORE(distances[i], kept_distances + trel_group * i);
                    TREL_STORE(at_offsets[i], kept_offsets + trel_group * i);
                }
                farthest[k] = kept_distances[kept_a_reference - 1];
            }
        }
    }
    return offsets;
}

// On the CPU path, asks the memory for the rows of the planes that the
// groups of a reference row will read and add to, `trel_ahead` pixels to
// the right of the group in hand (column x), so that they are in cache when
// their groups come: reading blocks is the group pass's largest share of
// time (11 % less time a picture at 4 levels). A device's memory is its own
// affair: nothing there.
enum { trel_ahead = 64 };
TREL_FUNCTION void trel_ask_ahead(TREL_GLOBAL const float* TREL_RESTRICT noisy,
                                  TREL_GLOBAL const float* TREL_RESTRICT estimate, long width,
                                  long height, long y0, long x, long y_begin, long y_end,
                                  TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                  TREL_GLOBAL float* TREL_RESTRICT weight_sum) {
#ifdef __OPENCL_VERSION__
    (void)noisy, (void)estimate, (void)width, (void)height, (void)y0, (void)x, (void)y_begin;
    (void)y_end, (void)change_sum, (void)weight_sum;
#else
    if (x >= width) return;
    const long top = y0 - trel_match_radius > 0 ? y0 - trel_match_radius : 0;
    const long bottom =
        y0 + trel_block + trel_match_radius < height ? y0 + trel_block + trel_match_radius : height;
    for (long y = top; y < bottom; ++y) {
        const long i = y * width + x;
        __builtin_prefetch(noisy + i);
        __builtin_prefetch(estimate + i);
        if (y >= y_begin && y < y_end) {
            __builtin_prefetch(change_sum + i, 1);
            __builtin_prefetch(weight_sum + i, 1);
        }
    }
#endif
}

// The groups of `size` blocks of reference row `row`, trel_match_row's
// lists `offsets` (`listed` a reference, `size` or more: a group is the
// first `size` of its reference's, as a matching of fewer lists keeps), each
// filtered into the sums of rows y_begin..y_end - 1, left to right, for
// noise of variance `sigma2` times `spectrum`. Planes matched in the same
// guide share the lists.
TREL_FUNCTION void trel_filter_row_groups(TREL_GLOBAL const float* TREL_RESTRICT noisy,
                                          TREL_GLOBAL const float* TREL_RESTRICT estimate,
                                          long width, long height, long row, int size, int listed,
                                          TREL_GLOBAL const float* TREL_RESTRICT offsets,
                                          float sigma2, const float* TREL_RESTRICT spectrum,
                                          long y_begin, long y_end,
                                          TREL_GLOBAL float* TREL_RESTRICT change_sum,
                                          TREL_GLOBAL float* TREL_RESTRICT weight_sum) {
    const long y0 = trel_block_origin(row, trel_match_step);
    const long columns = trel_block_count(width, trel_match_step);
    for (long k = 0; k < columns; ++k) {
        const long x0 = trel_block_origin(k, trel_match_step);
        if (k % 4 == 0)
            trel_ask_ahead(noisy, estimate, width, height, y0, x0 + trel_ahead, y_begin, y_end,
                           change_sum, weight_sum);
        long xs[trel_most_group], ys[trel_most_group];
        for (int j = 0; j < size; ++j) {
            const long offset = (long)offsets[listed * k + j];
            xs[j] = x0 + trel_offset_dx(offset);
            ys[j] = y0 + trel_offset_dy(offset);
        }
        trel_filter_group(noisy, estimate, width, height, size, xs, ys, sigma2, spectrum, y_begin,
                          y_end, change_sum, weight_sum);
    }
}

// The temporal filter (a radius of 1 or more): picture `current` of a
// window of `count` pictures, which lie one after the other in one buffer,
// `plane_size` floats each. Each reference block of the matching grid keeps
// its 8 nearest blocks of its own picture, as trel_match_row finds them,
// and gathers the other pictures' blocks nearest to it: within
// trel_temporal_search pixels of its place and of a followed place, outwards
// picture by picture; a side stops at the first picture whose best match is
// not near enough (a cut). The followed place is where the picture next to
// each one (towards `current`) had its best match, moved on by the step that
// the coarse motion of the block's tile takes between the two (`motion`:
// for each picture of the window, the displacement in pixels of each
// trel_temporal_tile square of `current` into that picture, across then
// down, tiles_x by tiles_y tiles row by row, zero for `current` itself), so
// that motion far beyond the search is followed too. A block of another picture
// is near enough when its squared distance is below trel_temporal_limit
// times the block's area times the noise's variance: two draws of noise of
// one block differ by twice that on average, and a picture across a cut by
// far more. The group is the trel_temporal_group nearest of them all,
// where that many are near enough, or else the 8 nearest.
//
// The group's 3-D transform is shrunk by the Wiener filter that the
// window's estimates guide: `current` as the first two passes (the garrote,
// then a Wiener pass) leave it, as in the spatial filter's matching pass,
// whose result this is where no other picture's block is near enough; the
// others after the garrote alone, which guides their few blocks as well at
// a third of the cost. The blocks of `current` are added to its sums. Groups of
// reference rows trel_temporal_phases(radius) apart touch no common row, so
// such rows run side by side.
enum {
    trel_temporal_search = 4,
    trel_temporal_stay = 2,
    trel_temporal_group = 16,
    // The side of the squares whose coarse motion is followed.
    trel_temporal_tile = 64,
    // The nearest blocks kept, in lists of trel_group.
    trel_temporal_lists = trel_temporal_group / trel_group,
    // Picture and offset in a float, exactly: (picture * 256 + dy + 128) *
    // 256 + dx + 128, the offsets below 128 each way.
    trel_temporal_code_base = 256,
    // How far a followed place lies from its reference at most, each way,
    // so that its candidates' offsets have their codes.
    trel_temporal_follow_limit = trel_temporal_code_base / 2 - 1 - trel_temporal_search,
    // A reference's stored group: its size, then the blocks' columns, rows
    // and pictures.
    trel_temporal_entries = 1 + 3 * trel_temporal_group
};
#define TREL_TEMPORAL_LIMIT 3.0f

// The margin, each way, kept between the references of rows that run side
// by side: at least the reach of the blocks of `current` (within
// trel_match_radius), the only ones added to the sums; other pictures'
// blocks, which follow the motion, are only read.
TREL_FUNCTION long trel_temporal_reach(long radius) {
    const long followed = radius * trel_temporal_search, own = trel_match_radius;
    return followed > own ? followed : own;
}

TREL_FUNCTION long trel_temporal_phases(long radius) {
    return (2 * trel_temporal_reach(radius) + trel_block + trel_match_step - 1) / trel_match_step;
}

// The squared distance below which another picture's block is taken, for
// noise of variance `sigma2`.
TREL_FUNCTION float trel_temporal_tau(float sigma2) {
    return TREL_TEMPORAL_LIMIT * (float)trel_block_area * sigma2;
}

TREL_FUNCTION float trel_temporal_code(long picture, long dx, long dy) {
    return (float)((picture * trel_temporal_code_base + dy + trel_temporal_code_base / 2) *
                       trel_temporal_code_base +
                   dx + trel_temporal_code_base / 2);
}

// The squared distance from `reference` to the block at (x0, y0) of
// `plane`, as trel_block_distance gives it; or infinity as soon as its top
// half alone reaches `bound`.
TREL_FUNCTION float trel_distance_below(const trel_vec* TREL_RESTRICT reference,
                                        TREL_GLOBAL const float* TREL_RESTRICT plane, long width,
                                        long height, long x0, long y0, float bound) {
    trel_vec candidate[trel_block];
    const int inside = x0 >= 0 && y0 >= 0 && x0 + trel_block <= width && y0 + trel_block <= height;
    if (!inside) trel_read_block(plane, width, height, x0, y0, candidate);
    trel_vec top = TREL_SPLAT(0.0f), bottom = TREL_SPLAT(0.0f);
    TREL_UNROLL
    for (int r = 0; r < trel_block / 2; ++r) {
        if (inside) candidate[r] = TREL_LOAD(plane + (y0 + r) * width + x0);
        const trel_vec d = reference[r] - candidate[r];
        top += d * d;
    }
    if (TREL_LANE_SUM(top) >= bound) return TREL_INFINITY;
    TREL_UNROLL
    for (int r = trel_block / 2; r < trel_block; ++r) {
        if (inside) candidate[r] = TREL_LOAD(plane + (y0 + r) * width + x0);
        const trel_vec d = reference[r] - candidate[r];
        bottom += d * d;
    }
    const trel_vec columns = top + bottom;
    return TREL_LANE_SUM(columns);
}

TREL_FUNCTION long trel_temporal_tiles(long n) {
    return (n + trel_temporal_tile - 1) / trel_temporal_tile;
}

TREL_FUNCTION long trel_temporal_limited(long v, long centre) {
    const long low = centre - trel_temporal_follow_limit,
               high = centre + trel_temporal_follow_limit;
    return v < low ? low : v > high ? high : v;
}

// The group of the reference block at (x0, y0) of picture `current` in
// `guides` (the window's pictures to match in), given its own picture's
// nearest blocks (`distances` and `offsets` as trel_match_row keeps them)
// and the window's `motion`, into `entries` (trel_temporal_entries ints).
TREL_FUNCTION void trel_temporal_match(TREL_GLOBAL const float* TREL_RESTRICT guides,
                                       long plane_size, long width, long height, long count,
                                       long current, long x0, long y0, float tau,
                                       const trel_vec* TREL_RESTRICT distances,
                                       const trel_vec* TREL_RESTRICT offsets,
                                       TREL_GLOBAL const int* TREL_RESTRICT motion,
                                       TREL_GLOBAL int* TREL_RESTRICT entries) {
    trel_vec reference[trel_block];
    trel_read_block(guides + current * plane_size, width, height, x0, y0, reference);
    float found[trel_group];
    TREL_STORE(*offsets, found);
    for (int j = 0; j < trel_group; ++j) {
        const long offset = (long)found[j];
        found[j] = trel_temporal_code(current, trel_offset_dx(offset), trel_offset_dy(offset));
    }
    trel_vec lists[trel_temporal_lists], codes[trel_temporal_lists];
    lists[0] = *distances;
    codes[0] = TREL_LOAD(found);
    for (int i = 1; i < trel_temporal_lists; ++i) {
        lists[i] = TREL_SPLAT(tau);
        codes[i] = TREL_SPLAT(-1.0f);
    }
    const long tiles_x = trel_temporal_tiles(width), tiles_y = trel_temporal_tiles(height);
    const long tile_x = (x0 + trel_block / 2) / trel_temporal_tile;
    const long tile_y = (y0 + trel_block / 2) / trel_temporal_tile;
    TREL_GLOBAL const int* const tile_motion =
        motion + 2 * ((tile_y < tiles_y ? tile_y : tiles_y - 1) * tiles_x +
                      (tile_x < tiles_x ? tile_x : tiles_x - 1));
    for (int side = -1; side <= 1; side += 2) {
        long previous_x = x0, previous_y = y0, moved_x = 0, moved_y = 0;
        for (long p = current + side; p >= 0 && p < count; p += side) {
            TREL_GLOBAL const float* const plane = guides + p * plane_size;
            TREL_GLOBAL const int* const moved = tile_motion + 2 * p * tiles_x * tiles_y;
            const long centre_x = trel_temporal_limited(previous_x + moved[0] - moved_x, x0);
            const long centre_y = trel_temporal_limited(previous_y + moved[1] - moved_y, y0);
            moved_x = moved[0];
            moved_y = moved[1];
            float best = TREL_INFINITY;
            long best_x = x0, best_y = y0;
            const int centres = centre_x != x0 || centre_y != y0 ? 2 : 1;
            // Beside a followed place, the block's own place is searched only
            // nearby, for what stays still while the tile moves.
            const long own = centres == 2 ? (long)trel_temporal_stay : (long)trel_temporal_search;
            for (int c = 0; c < centres; ++c) {
                const long cx = c ? centre_x : x0, cy = c ? centre_y : y0;
                const long reach = c ? (long)trel_temporal_search : own;
                for (long dy = -reach; dy <= reach; ++dy)
                    for (long dx = -reach; dx <= reach; ++dx) {
                        const long x = cx + dx, y = cy + dy;
                        // The place's own search has met this one already.
                        if (c && x - x0 <= own && x0 - x <= own && y - y0 <= own && y0 - y <= own)
                            continue;
                        const float last = TREL_LAST_LANE(lists[trel_temporal_lists - 1]);
                        const float d = trel_distance_below(reference, plane, width, height, x, y,
                                                            best > last ? best : last);
                        if (d < best) {
                            best = d;
                            best_x = x;
                            best_y = y;
                        }
                        if (d < tau && d < last)
                            trel_keep_nearest_lists(lists, codes, trel_temporal_lists, d,
                                                    trel_temporal_code(p, x - x0, y - y0));
                    }
            }
            if (!(best < tau)) break;
            previous_x = best_x;
            previous_y = best_y;
        }
    }
    // The largest group of 8, 16, ... blocks that the lists fill.
    int size = trel_group;
    for (int i = 1; i < trel_temporal_lists; ++i) {
        float list[trel_group];
        TREL_STORE(codes[i], list);
        if (list[trel_group - 1] >= 0.0f && 2 * size <= (i + 1) * trel_group) size *= 2;
    }
    entries[0] = size;
    for (int i = 0; i < trel_temporal_lists; ++i) {
        float list[trel_group];
        TREL_STORE(codes[i], list);
        for (int lane = 0; lane < trel_group; ++lane) {
            const int j = i * trel_group + lane;
            if (j >= size) break;
            const long code = (long)list[lane];
            const long across = code % trel_temporal_code_base - trel_temporal_code_base / 2;
            const long down = code / trel_temporal_code_base % trel_temporal_code_base -
                              trel_temporal_code_base / 2;
            entries[1 + j] = (int)(x0 + across);
            entries[1 + trel_temporal_group + j] = (int)(y0 + down);
            entries[1 + 2 * trel_temporal_group + j] =
                (int)(code / (trel_temporal_code_base * trel_temporal_code_base));
        }
    }
}

// The Walsh-Hadamard transform across `size` blocks (8, 16 or 32), as
// trel_group_rows_transform.
TREL_FUNCTION void trel_temporal_transform(trel_vec* TREL_RESTRICT blocks, int size) {
    for (int span = 1; span < size; span *= 2)
        for (int j = 0; j < size; j += 2 * span)
            for (int k = j; k < j + span; ++k) {
                TREL_UNROLL
                for (int r = 0; r < trel_block; ++r) {
                    const trel_vec a = blocks[k * trel_block + r];
                    const trel_vec b = blocks[(k + span) * trel_block + r];
                    blocks[k * trel_block + r] = a + b;
                    blocks[(k + span) * trel_block + r] = a - b;
                }
            }
}

// The group `entries` filtered by the Wiener filter that `estimates` (the
// window's pictures as the spatial passes estimate them) guide, for noise of
// variance `sigma2`; the changes of the blocks of `current` go to the sums
// (of that picture only), the noise's power in each coefficient `sigma2`
// times `spectrum` as for trel_wiener_gains. The group's DC passes
// unchanged, as in trel_filter_group, whose result this is for a group of
// `current` alone.
TREL_FUNCTION void trel_temporal_filter_group(
    TREL_GLOBAL const float* TREL_RESTRICT noisy, TREL_GLOBAL const float* TREL_RESTRICT estimates,
    long plane_size, long width, long height, long current,
    TREL_GLOBAL const int* TREL_RESTRICT entries, float sigma2, const float* TREL_RESTRICT spectrum,
    TREL_GLOBAL float* TREL_RESTRICT change_sum, TREL_GLOBAL float* TREL_RESTRICT weight_sum) {
    trel_vec coefficients[trel_temporal_group * trel_block];
    trel_vec gains[trel_temporal_group * trel_block];
    const int size = entries[0];
    TREL_GLOBAL const int* const xs = entries + 1;
    TREL_GLOBAL const int* const ys = xs + trel_temporal_group;
    TREL_GLOBAL const int* const pictures = ys + trel_temporal_group;
    for (int j = 0; j < size; ++j) {
        const long offset = pictures[j] * plane_size;
        trel_read_block(noisy + offset, width, height, xs[j], ys[j], coefficients + j * trel_block);
        trel_dct(coefficients + j * trel_block);
        trel_read_block(estimates + offset, width, height, xs[j], ys[j], gains + j * trel_block);
        trel_dct(gains + j * trel_block);
    }
    trel_temporal_transform(coefficients, size);
    trel_temporal_transform(gains, size);
    // Unnormalised, each coefficient carries `size` times the noise.
    const float group_noise = (float)size * sigma2;
    trel_vec power = TREL_SPLAT(0.0f);
    for (int j = 0; j < size; ++j) {
        trel_vec* const g = gains + j * trel_block;
        trel_wiener_gains(g, group_noise, spectrum);
        if (j == 0) trel_keep_dc(g);
        TREL_UNROLL
        for (int r = 0; r < trel_block; ++r) {
            coefficients[j * trel_block + r] *= g[r] - 1.0f;
            power += g[r] * g[r];
        }
    }
    trel_temporal_transform(coefficients, size);
    const trel_vec weights = TREL_WINDOW * (1.0f / TREL_LANE_SUM(power));
    const trel_vec scaled = weights * (1.0f / (float)size);
    for (int j = 0; j < size; ++j) {
        if (pictures[j] != current) continue;
        trel_vec* const block = coefficients + j * trel_block;
        trel_inverse_dct(block);
        TREL_UNROLL
        for (int r = 0; r < trel_block; ++r) block[r] *= scaled;
        trel_add_rows(change_sum, weight_sum, width, 0, height, xs[j], ys[j], block, &weights);
    }
}

#ifndef __OPENCL_VERSION__
}  // namespace trel
#endif

#endif
