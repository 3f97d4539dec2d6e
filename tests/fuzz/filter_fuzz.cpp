// SPDX-License-Identifier: MIT
// Fuzz target for the filter library: random sizes, level counts, thresholds
// (every float bit pattern) and planes, of grey levels or of any floats, go
// through the public entry point, which runs on the OpenCL device when there
// is one. The plane must come out finite and within 0..255, be left exactly
// as it was when the arguments say so, and agree with the CPU path given the
// plane taken into the grey levels (clamped, NaN as 0) as the entry point
// takes it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu_filter.h"
#include "trel.h"
#include "worker_pool.h"

namespace {

// Input layout: width - 1 and height - 1 (one byte each, so up to 256 x
// 256), the level count (a signed byte, so below 1 and above 16 occur), the
// threshold's four bytes as a float, a byte whose lowest bit says how the
// plane's values follow: 0, as bytes (grey levels); 1, as four bytes each,
// a float of any bit pattern (NaN, infinities, values far outside 0..255);
// then the values, repeated to fill the plane.
struct filter_case {
    int width = 1;
    int height = 1;
    int levels = 0;
    float threshold = 0;
    std::vector<float> plane;
};

bool parse(const std::uint8_t* data, std::size_t size, filter_case& c) {
    constexpr std::size_t header = 8;
    if (size < header) return false;
    c.width = data[0] + 1;
    c.height = data[1] + 1;
    c.levels = static_cast<std::int8_t>(data[2]);
    std::memcpy(&c.threshold, data + 3, sizeof c.threshold);
    const bool floats = (data[7] & 1) != 0;
    const std::uint8_t* values = data + header;
    const std::size_t count = floats ? (size - header) / sizeof(float) : size - header;
    c.plane.assign(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height), 0.0f);
    for (std::size_t i = 0; count > 0 && i < c.plane.size(); ++i) {
        if (floats) {
            std::memcpy(&c.plane[i], values + i % count * sizeof(float), sizeof(float));
        } else {
            c.plane[i] = values[i % count];
        }
    }
    return true;
}

[[noreturn]] void fail(const filter_case& c, const char* what, std::size_t at) {
    std::fprintf(stderr, "filter_fuzz: %dx%d levels %d threshold %g: %s at %zu\n", c.width,
                 c.height, c.levels, static_cast<double>(c.threshold), what, at);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gpu_init(0);
    gpu_trel_init();
    std::atexit([] {
        gpu_trel_dinit();
        gpu_dinit();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    filter_case c;
    if (!parse(data, size, c)) return 0;

    std::vector<float> filtered = c.plane;
    gpu_trel_filter(filtered.data(), c.width, c.height, c.levels, c.threshold);

    const bool left_alone = c.levels <= 0 || !(c.threshold > 0) || std::isinf(c.threshold);
    if (left_alone) {
        if (std::memcmp(filtered.data(), c.plane.data(), filtered.size() * sizeof(float)) != 0) {
            fail(c, "plane changed although the arguments say leave it", 0);
        }
        return 0;
    }

    std::vector<float> reference(c.plane.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const float v = c.plane[i];
        reference[i] = std::isnan(v) ? 0.0f : v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v;
    }
    static trel::worker_pool pool(2);
    trel::cpu_filter cpu;
    cpu.run(pool, reference.data(), c.width, c.height,
            c.levels > trel::max_levels ? trel::max_levels : c.levels, c.threshold);
    for (std::size_t i = 0; i < filtered.size(); ++i) {
        const float v = filtered[i];
        if (!std::isfinite(v) || v < 0.0f || v > 255.0f) fail(c, "value out of range", i);
        if (!std::isfinite(reference[i]) || reference[i] < 0.0f || reference[i] > 255.0f) {
            fail(c, "CPU path value out of range", i);
        }
        if (std::fabs(v - reference[i]) > 1e-3f) fail(c, "paths disagree", i);
    }
    return 0;
}
