// The filter on an OpenCL device. band_level.h comes before this file in the
// program's source.

// CPU devices: one work-item a band of rows, each level in one pass, as the
// CPU path runs it on each core; with `pair`, two levels in one pass.
// `scratch` holds `scratch_rows` rows for every work-item.
kernel void filter_band_level(global const float* coarse, global float* next, global float* removed,
                              global const float* original, global float* out,
                              global float* scratch, int scratch_rows, int width, int height,
                              int band_rows, int step, float sigma2, float next_sigma2, int first,
                              int last, int pair) {
    const long band = get_global_id(0);
    const long y0 = band * band_rows;
    const long y1 = min(y0 + band_rows, (long)height);
    if (y0 >= y1) return;
    global float* own_scratch = scratch + (size_t)band * scratch_rows * width;
    if (pair) {
        trel_band_two_levels(coarse, next, removed, original, out, own_scratch, width, height, y0,
                             y1, step, sigma2, next_sigma2, first, last);
    } else {
        trel_band_level(coarse, next, removed, original, out, own_scratch, width, height, y0, y1,
                        step, sigma2, first, last);
    }
}

// Other devices (GPUs): a pass a step, a work-item a pixel.

kernel void smooth_rows(global const float* in, global float* out, int width, int step) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    global const float* row = in + (size_t)y * width;
    out[(size_t)y * width + x] =
        ((row[trel_mirror(x - 2 * step, width)] + row[trel_mirror(x + 2 * step, width)]) +
         4.0f * (row[trel_mirror(x - step, width)] + row[trel_mirror(x + step, width)]) +
         6.0f * row[x]) *
        (1.0f / 16.0f);
}

kernel void smooth_columns(global const float* in, global float* out, int width, int height,
                           int step) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const float a = in[(size_t)trel_mirror(y - 2 * step, height) * width + x];
    const float b = in[(size_t)trel_mirror(y - step, height) * width + x];
    const float c = in[(size_t)y * width + x];
    const float d = in[(size_t)trel_mirror(y + step, height) * width + x];
    const float e = in[(size_t)trel_mirror(y + 2 * step, height) * width + x];
    out[(size_t)y * width + x] = ((a + e) + 4.0f * (b + d) + 6.0f * c) * (1.0f / 16.0f);
}

kernel void detail(global const float* coarse, global const float* next, global float* detail,
                   global float* square) {
    const size_t i = get_global_id(0);
    const float d = coarse[i] - next[i];
    detail[i] = d;
    square[i] = d * d;
}

kernel void box_rows(global const float* in, global float* out, int width, int radius) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    global const float* row = in + (size_t)y * width;
    float sum = 0.0f;
    for (int k = -radius; k <= radius; ++k) sum += row[trel_mirror(x + k, width)];
    out[(size_t)y * width + x] = sum;
}

kernel void box_columns(global const float* in, global float* out, int width, int height,
                        int radius) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    float sum = 0.0f;
    for (int k = -radius; k <= radius; ++k)
        sum += in[(size_t)trel_mirror(y + k, height) * width + x];
    out[(size_t)y * width + x] = sum;
}

kernel void shrink(global const float* detail, global const float* box_sum, global float* removed,
                   float sigma2, float inverse_window, float variance_floor, int first) {
    const size_t i = get_global_id(0);
    const float signal = fmax(box_sum[i] * inverse_window - sigma2, variance_floor);
    const float t = sigma2 / sqrt(signal);
    const float kept = clamp(detail[i], -t, t);
    removed[i] = first ? kept : removed[i] + kept;
}

kernel void finish(global const float* plane, global const float* removed, global float* out) {
    const size_t i = get_global_id(0);
    out[i] = clamp(plane[i] - removed[i], 0.0f, 255.0f);
}
