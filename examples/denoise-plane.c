/* SPDX-License-Identifier: MIT */
/* denoise-plane: the smallest program on libtrel. A plane of a smooth ramp
 * with noise of standard deviation 10 grey levels goes through the filter;
 * the program prints the mean squared error against the clean ramp before
 * and after, and exits 0 when the filter took away at least three quarters
 * of it.
 *
 * Built against an installed libtrel with pkg-config:
 *   cc denoise-plane.c $(pkg-config --cflags --libs trel) -o denoise-plane
 * or by the Makefile beside it (the same through make), or with CMake, by
 * the CMakeLists.txt beside it (find_package(trel)). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <trel/trel.h>

enum { width = 256, height = 128 };

/* Roughly Gaussian noise of standard deviation 1 from a fixed sequence: the
 * sum of twelve uniform values less six. */
static double next_noise(uint32_t* state) {
    double sum = 0.0;
    for (int i = 0; i < 12; ++i) {
        *state = *state * 1664525u + 1013904223u;
        sum += (*state >> 8) / 16777216.0;
    }
    return sum - 6.0;
}

int main(void) {
    float* clean = malloc(sizeof(float) * width * height);
    float* plane = malloc(sizeof(float) * width * height);
    if (!clean || !plane) return 2;
    uint32_t state = 1;
    double before = 0.0;
    for (int i = 0; i < width * height; ++i) {
        clean[i] = 40.0f + 160.0f * (float)(i % width) / width;
        plane[i] = clean[i] + (float)(10.0 * next_noise(&state));
        before += (plane[i] - clean[i]) * (plane[i] - clean[i]);
    }

    gpu_init(0);
    gpu_trel_init();
    gpu_trel_filter(plane, width, height, 4, 10.0f);
    gpu_trel_dinit();
    gpu_dinit();

    double after = 0.0;
    for (int i = 0; i < width * height; ++i) {
        after += (plane[i] - clean[i]) * (plane[i] - clean[i]);
    }
    before /= width * height;
    after /= width * height;
    printf("mean squared error: %.2f before, %.2f after\n", before, after);
    free(plane);
    free(clean);
    return after < before / 4 ? 0 : 1;
}
