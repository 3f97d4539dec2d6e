// One level of the filter, or two, over a band of rows in a single pass: the
// code the CPU path runs on each core and the OpenCL path runs on CPU
// devices, one work-item a band. Internal to libtrel.
//
// It is written in what C++ and OpenCL C 1.2 share; TREL_GLOBAL marks memory
// an OpenCL device holds. A pass reads the coarser plane and the sum removed
// so far and writes the next plane and the new sum, each row once: the
// smoothing, the detail, its local variance and the shrinkage stay in a few
// rows of scratch that the cache keeps (and, for two levels, the plane
// between them in a ring of rows).

#ifndef TREL_BAND_LEVEL_H
#define TREL_BAND_LEVEL_H

// TREL_FUNCTION marks every function here: the CPU path compiles them once
// for each instruction set it is built for, so each is inlined into its
// caller.
#ifdef __OPENCL_VERSION__
#define TREL_FUNCTION static inline
#define TREL_GLOBAL global
#define TREL_RESTRICT restrict
#define TREL_SQRT sqrt
#else
#include <cmath>
#include <cstddef>
#define TREL_FUNCTION static inline __attribute__((always_inline))
#define TREL_GLOBAL
#define TREL_RESTRICT __restrict
#define TREL_SQRT std::sqrt
namespace trel {
#endif

// The local variance is taken over a (2r + 1) x (2r + 1) window, r = 3.
enum { trel_variance_radius = 3, trel_variance_window = 2 * trel_variance_radius + 1 };

// Rows of scratch one band needs, each as wide as the plane: the vertically
// smoothed row with room for a row's width of mirrored samples on each side
// (three rows), the next plane's row where it is not written out, a ring of
// detail rows and one of sums of two rows' sums of squares, a window's
// height each, and the last two rows' sums of squares.
enum { trel_band_scratch_rows = 6 + 2 * trel_variance_window };

#define TREL_VARIANCE_FLOOR 1e-6f

// Index `i` reflected into 0..n-1 about the end samples (whole-sample
// mirror), as often as needed. Most indices lie inside, and nearly all the
// others within one reflection; only the rest pay for a division.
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

// A row smoothed across the rows a..e (row - 2 step .. row + 2 step).
TREL_FUNCTION void trel_smooth_columns(TREL_GLOBAL const float* TREL_RESTRICT a,
                                       TREL_GLOBAL const float* TREL_RESTRICT b,
                                       TREL_GLOBAL const float* TREL_RESTRICT c,
                                       TREL_GLOBAL const float* TREL_RESTRICT d,
                                       TREL_GLOBAL const float* TREL_RESTRICT e,
                                       TREL_GLOBAL float* TREL_RESTRICT column, long width) {
    for (long x = 0; x < width; ++x) {
        column[x] = ((a[x] + e[x]) + 4.0f * (b[x] + d[x]) + 6.0f * c[x]) * (1.0f / 16.0f);
    }
}

// Pixels begin..end-1 of a row whose taps need no reflection: the row
// smoothing n of the column-smoothed row and the detail d = c - n.
TREL_FUNCTION void trel_smooth_row_span(TREL_GLOBAL const float* TREL_RESTRICT column,
                                        TREL_GLOBAL const float* TREL_RESTRICT c,
                                        TREL_GLOBAL float* TREL_RESTRICT n,
                                        TREL_GLOBAL float* TREL_RESTRICT d, long begin, long end,
                                        long step) {
    for (long x = begin; x < end; ++x) {
        const float smooth = ((column[x - 2 * step] + column[x + 2 * step]) +
                              4.0f * (column[x - step] + column[x + step]) + 6.0f * column[x]) *
                             (1.0f / 16.0f);
        n[x] = smooth;
        d[x] = c[x] - smooth;
    }
}

// The same, pixel by pixel, for pixels whose taps reflect at the ends.
TREL_FUNCTION void trel_smooth_row_mirrored(TREL_GLOBAL const float* column,
                                            TREL_GLOBAL const float* c, TREL_GLOBAL float* n,
                                            TREL_GLOBAL float* d, long begin, long end, long step,
                                            long width) {
    for (long x = begin; x < end; ++x) {
        n[x] =
            ((column[trel_mirror(x - 2 * step, width)] + column[trel_mirror(x + 2 * step, width)]) +
             4.0f * (column[trel_mirror(x - step, width)] + column[trel_mirror(x + step, width)]) +
             6.0f * column[x]) *
            (1.0f / 16.0f);
        d[x] = c[x] - n[x];
    }
}

// Sums of d^2 over the window's width along a row of details d, for pixels
// begin..end-1 whose window lies inside it (begin >= r, end <= width - r).
// Each sum of two neighbours' squares goes into `pairs` and serves three
// windows.
TREL_FUNCTION void trel_sum_squares_span(TREL_GLOBAL const float* TREL_RESTRICT d,
                                         TREL_GLOBAL float* TREL_RESTRICT pairs,
                                         TREL_GLOBAL float* TREL_RESTRICT sum, long begin,
                                         long end) {
    for (long x = begin - 3; x <= end; ++x) pairs[x] = d[x] * d[x] + d[x + 1] * d[x + 1];
    for (long x = begin; x < end; ++x)
        sum[x] = (pairs[x - 3] + pairs[x - 1]) + (pairs[x + 1] + d[x + 3] * d[x + 3]);
}

// The same for pixels whose window reflects at the ends.
TREL_FUNCTION void trel_sum_squares_mirrored(TREL_GLOBAL const float* d, TREL_GLOBAL float* sum,
                                             long begin, long end, long width) {
    for (long x = begin; x < end; ++x) {
        float s = 0.0f;
        for (long k = -trel_variance_radius; k <= trel_variance_radius; ++k) {
            const float v = d[trel_mirror(x + k, width)];
            s += v * v;
        }
        sum[x] = s;
    }
}

// Row `slot` of a ring of a window's height of rows.
TREL_FUNCTION TREL_GLOBAL float* trel_ring_row(TREL_GLOBAL float* ring, long slot, long width) {
    return ring + (slot % trel_variance_window) * width;
}

// What a pixel keeps of its detail, from the sum of d^2 over its window.
TREL_FUNCTION float trel_keep(float window_sum, float detail, float sigma2) {
    const float excess =
        window_sum * (1.0f / (float)(trel_variance_window * trel_variance_window)) - sigma2;
    const float signal = excess > TREL_VARIANCE_FLOOR ? excess : TREL_VARIANCE_FLOOR;
    const float t = sigma2 / TREL_SQRT(signal);
    return trel_clamp(detail, -t, t);
}

// out := a + b, a row at a time.
TREL_FUNCTION void trel_add_rows(TREL_GLOBAL const float* TREL_RESTRICT a,
                                 TREL_GLOBAL const float* TREL_RESTRICT b,
                                 TREL_GLOBAL float* TREL_RESTRICT out, long width) {
    for (long x = 0; x < width; ++x) out[x] = a[x] + b[x];
}

// One row's shrinkage from the row sums s0..s6 of its window (top to
// bottom), given as s01 = s0 + s1, s23 = s2 + s3, s45 = s4 + s5 and s6, and
// its detail: the kept detail starts or joins `removed`, or on the last
// level the result goes to `out`. A loop for each case, so that none holds
// a branch.
TREL_FUNCTION void trel_shrink_row(TREL_GLOBAL const float* TREL_RESTRICT s01,
                                   TREL_GLOBAL const float* TREL_RESTRICT s23,
                                   TREL_GLOBAL const float* TREL_RESTRICT s45,
                                   TREL_GLOBAL const float* TREL_RESTRICT s6,
                                   TREL_GLOBAL const float* TREL_RESTRICT detail,
                                   TREL_GLOBAL float* TREL_RESTRICT removed,
                                   TREL_GLOBAL const float* original, TREL_GLOBAL float* out,
                                   long width, float sigma2, int first, int last) {
#define TREL_KEPT(x) trel_keep((s01[x] + s23[x]) + (s45[x] + s6[x]), detail[x], sigma2)
    if (last && first) {
        for (long x = 0; x < width; ++x)
            out[x] = trel_clamp(original[x] - TREL_KEPT(x), 0.0f, 255.0f);
    } else if (last) {
        for (long x = 0; x < width; ++x) {
            out[x] = trel_clamp(original[x] - (removed[x] + TREL_KEPT(x)), 0.0f, 255.0f);
        }
    } else if (first) {
        for (long x = 0; x < width; ++x) removed[x] = TREL_KEPT(x);
    } else {
        for (long x = 0; x < width; ++x) removed[x] += TREL_KEPT(x);
    }
#undef TREL_KEPT
}

// One logical row y of level `step`'s pass over the band y0..y1-1, from the
// coarser plane's rows a..e (y - 2 step .. y + 2 step; c is row y itself):
// the row smoothed into `n`, and where y lies within the window's reach of
// the band, its detail and row sums of d^2 into `scratch`, with the sum of
// the row sums of rows y - 1 and y into a ring; then row y - r, once its
// window is whole, is shrunk into `removed` (or, when `last`, into `out`).
// Each pair of rows' sums is added once and serves three windows.
TREL_FUNCTION void trel_level_row(
    TREL_GLOBAL const float* TREL_RESTRICT a, TREL_GLOBAL const float* TREL_RESTRICT b,
    TREL_GLOBAL const float* TREL_RESTRICT c, TREL_GLOBAL const float* TREL_RESTRICT d,
    TREL_GLOBAL const float* TREL_RESTRICT e, TREL_GLOBAL float* TREL_RESTRICT n,
    TREL_GLOBAL float* TREL_RESTRICT scratch, TREL_GLOBAL float* TREL_RESTRICT removed,
    TREL_GLOBAL const float* original, TREL_GLOBAL float* out, long width, long y, long y0, long y1,
    long step, float sigma2, int first, int last) {
    const long r = trel_variance_radius;
    TREL_GLOBAL float* TREL_RESTRICT column = scratch + width;
    TREL_GLOBAL float* details = scratch + 4 * width;
    TREL_GLOBAL float* pair_sums = details + trel_variance_window * width;
    TREL_GLOBAL float* sums = pair_sums + trel_variance_window * width;
    trel_smooth_columns(a, b, c, d, e, column, width);

    // Where the row's taps stay within one reflection, its mirrored samples
    // are laid out beside it and one loop without index arithmetic does the
    // whole row; otherwise the ends reflect each tap.
    const int padded = 2 * step < width;
    const long inner_begin = padded ? 0 : (2 * step < width ? 2 * step : width);
    const long inner_end =
        padded ? width : (width - 2 * step > inner_begin ? width - 2 * step : inner_begin);
    if (padded) {
        for (long k = 1; k <= 2 * step; ++k) {
            column[-k] = column[k];
            column[width - 1 + k] = column[width - 1 - k];
        }
    }

    // The row smoothing and the detail d = c - n in one sweep. A row
    // outside the window comes before the window's first or after the last
    // shrinkage, so its detail may take any slot.
    const int in_window = y >= y0 - r && y < y1 + r;
    const long since = y - (y0 - r);  // rows of the window's reach before this one
    const long slot = in_window ? since % trel_variance_window : 0;
    TREL_GLOBAL float* TREL_RESTRICT dt = details + slot * width;
    trel_smooth_row_mirrored(column, c, n, dt, 0, inner_begin, step, width);
    trel_smooth_row_span(column, c, n, dt, inner_begin, inner_end, step);
    trel_smooth_row_mirrored(column, c, n, dt, inner_end, width, step, width);
    if (!in_window) return;
    TREL_GLOBAL float* TREL_RESTRICT sum = sums + (since % 2) * width;
    const long sum_begin = r < width ? r : width;
    const long sum_end = width - r > sum_begin ? width - r : sum_begin;
    // The column-smoothed row is spent by now, so its room holds the pairs
    // of squares.
    trel_sum_squares_mirrored(dt, sum, 0, sum_begin, width);
    if (sum_begin < sum_end) trel_sum_squares_span(dt, column, sum, sum_begin, sum_end);
    trel_sum_squares_mirrored(dt, sum, sum_end, width, width);
    if (since > 0) {
        trel_add_rows(sums + ((since + 1) % 2) * width, sum,
                      trel_ring_row(pair_sums, slot + trel_variance_window - 1, width), width);
    }

    if (y < y0 + r) return;
    const size_t offset = (size_t)(y - r) * width;
    // The window's rows y - 2r .. y in order, whichever slots hold them,
    // so that a pixel's sum does not depend on where its band begins.
    trel_shrink_row(trel_ring_row(pair_sums, slot + 1, width),
                    trel_ring_row(pair_sums, slot + 3, width),
                    trel_ring_row(pair_sums, slot + 5, width), sum,
                    trel_ring_row(details, slot + trel_variance_window - r, width),
                    removed + offset, original + offset, out + offset, width, sigma2, first, last);
}

// Row `y` of a width x height plane, reflected into it.
TREL_FUNCTION TREL_GLOBAL const float* trel_plane_row(TREL_GLOBAL const float* plane, long y,
                                                      long width, long height) {
    return plane + (size_t)trel_mirror(y, height) * width;
}

// trel_level_row for logical row y of the band, which is the plane's row
// `row`, with its taps from the coarser plane itself.
TREL_FUNCTION void trel_level_row_of_plane(
    TREL_GLOBAL const float* TREL_RESTRICT coarse, long row, TREL_GLOBAL float* TREL_RESTRICT n,
    TREL_GLOBAL float* TREL_RESTRICT scratch, TREL_GLOBAL float* TREL_RESTRICT removed,
    TREL_GLOBAL const float* original, TREL_GLOBAL float* out, long width, long height, long y,
    long y0, long y1, long step, float sigma2, int first, int last) {
    trel_level_row(trel_plane_row(coarse, row - 2 * step, width, height),
                   trel_plane_row(coarse, row - step, width, height), coarse + (size_t)row * width,
                   trel_plane_row(coarse, row + step, width, height),
                   trel_plane_row(coarse, row + 2 * step, width, height), n, scratch, removed,
                   original, out, width, y, y0, y1, step, sigma2, first, last);
}

// Level `step` = 2^(level - 1) over the rows y0..y1-1 of a width x height
// plane:
// - next (rows y0..y1-1) := coarse smoothed by [1 4 6 4 1]/16 with taps
//   `step` apart, columns first; not written when `last`;
// - with d = coarse - next and v the mean of d^2 over the window, each pixel
//   keeps k = clamp(d, -t, t), t = sigma2 / sqrt(max(v - sigma2, floor));
// - removed := k when `first`, else removed + k; when `last`, out :=
//   clamp(original - removed, 0, 255) instead, and removed is not written.
// Reads `coarse` over the band and the rows around it; `original`, `removed`
// and `out` only in the band's own rows, so `out` may be `original`.
// `scratch` holds trel_band_scratch_rows rows of `width`.
TREL_FUNCTION void trel_band_level(TREL_GLOBAL const float* TREL_RESTRICT coarse,
                                   TREL_GLOBAL float* TREL_RESTRICT next,
                                   TREL_GLOBAL float* TREL_RESTRICT removed,
                                   TREL_GLOBAL const float* original, TREL_GLOBAL float* out,
                                   TREL_GLOBAL float* TREL_RESTRICT scratch, long width,
                                   long height, long y0, long y1, long step, float sigma2,
                                   int first, int last) {
    const long r = trel_variance_radius;
    TREL_GLOBAL float* TREL_RESTRICT spare_next = scratch + 3 * width;
    // Logical rows from r above the band to r below it; those outside the
    // plane are the mirrored rows, whose taps are the row's own reflected.
    for (long y = y0 - r; y < y1 + r; ++y) {
        const long row = trel_mirror(y, height);
        TREL_GLOBAL float* TREL_RESTRICT n =
            (!last && y >= y0 && y < y1) ? next + (size_t)row * width : spare_next;
        trel_level_row_of_plane(coarse, row, n, scratch, removed, original, out, width, height, y,
                                y0, y1, step, sigma2, first, last);
    }
}

// Rows of the ring in which a band passes level `step`'s smoothed rows on to
// the next level (taps 2 step apart): the next level's row y needs the rows
// y - 4 step .. y + 4 step.
TREL_FUNCTION long trel_pair_ring_rows(long step) {
    return 8 * step + 1;
}

// A band takes two levels in one pass where the first's step is at most
// this (levels 1 and 2, 3 and 4): beyond, the ring outgrows the cache.
enum { trel_widest_pair_step = 4 };

// How many levels the pass that starts at `level` (1-based, of `levels`)
// takes.
TREL_FUNCTION int trel_pass_levels(int level, int levels) {
    return level < levels && (1L << (level - 1)) <= trel_widest_pair_step ? 2 : 1;
}

// Rows of scratch a band needs to take levels `step` and 2 step together.
TREL_FUNCTION long trel_pair_scratch_rows(long step) {
    return 2 * trel_band_scratch_rows + trel_pair_ring_rows(step);
}

// Levels `step` and 2 step over the band in one pass, as trel_band_level
// twice but without the plane between them: each row the first level
// smooths goes into a ring, and the second level takes its row y once the
// first has smoothed row y + 4 step. So the band reads `coarse` and writes
// `next` (the plane two levels on) once, and `removed` is touched twice
// within a few rows, while it is in cache. The first level runs 4 step rows
// further on each side than alone, within the band's own scratch; its
// neighbours' rows are not needed. Bit for bit the same as two passes:
// a mirrored row's taps come from the ring in reflected order, which the
// symmetric sums do not see. `first` belongs to the first level, `last` to
// the second; `scratch` holds trel_pair_scratch_rows(step) rows of `width`.
TREL_FUNCTION void trel_band_two_levels(TREL_GLOBAL const float* TREL_RESTRICT coarse,
                                        TREL_GLOBAL float* TREL_RESTRICT next,
                                        TREL_GLOBAL float* TREL_RESTRICT removed,
                                        TREL_GLOBAL const float* original, TREL_GLOBAL float* out,
                                        TREL_GLOBAL float* TREL_RESTRICT scratch, long width,
                                        long height, long y0, long y1, long step, float sigma2,
                                        float next_sigma2, int first, int last) {
    const long r = trel_variance_radius;
    const long step2 = 2 * step;
    const long reach = r + 2 * step2;  // how far beyond the band the first level runs
    const long ring_rows = trel_pair_ring_rows(step);
    TREL_GLOBAL float* TREL_RESTRICT first_scratch = scratch;
    TREL_GLOBAL float* TREL_RESTRICT second_scratch = scratch + trel_band_scratch_rows * width;
    TREL_GLOBAL float* TREL_RESTRICT spare_next = second_scratch + 3 * width;
    TREL_GLOBAL float* ring = scratch + 2 * trel_band_scratch_rows * width;
#define TREL_RING(k) (ring + (size_t)(((k) - (y0 - reach)) % ring_rows) * width)
    for (long y = y0 - reach; y < y1 + reach; ++y) {
        trel_level_row_of_plane(coarse, trel_mirror(y, height), TREL_RING(y), first_scratch,
                                removed, original, out, width, height, y, y0, y1, step, sigma2,
                                first, 0);
        const long y2 = y - 2 * step2;  // the second level's row, now that its taps are in
        if (y2 < y0 - r) continue;
        TREL_GLOBAL float* TREL_RESTRICT n =
            (!last && y2 >= y0 && y2 < y1) ? next + (size_t)y2 * width : spare_next;
        trel_level_row(TREL_RING(y2 - 2 * step2), TREL_RING(y2 - step2), TREL_RING(y2),
                       TREL_RING(y2 + step2), TREL_RING(y2 + 2 * step2), n, second_scratch, removed,
                       original, out, width, y2, y0, y1, step2, next_sigma2, 0, last);
    }
#undef TREL_RING
}

#ifndef __OPENCL_VERSION__
}  // namespace trel
#endif

#endif
