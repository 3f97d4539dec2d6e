#include "filter_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "trel.h"

std::uint8_t filtered_byte(float value) {
    // Truncation toward zero to 64 bits, then the low 8 bits; values the
    // conversion cannot represent (NaN, 2^63 or more) give 0 rather than
    // undefined behaviour.
    if (!(std::fabs(value) < 9223372036854775808.0f)) {
        return 0;
    }
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

namespace {

// The bytes of a plane by the rule of filtered_byte. Values below 2^31 in
// magnitude, all the library ever gives, take a loop the compiler
// vectorises; it gives the same low 8 bits.
// Built for AVX2 too, picked when the program loads: the byte shuffles that
// split and join the channels need more than the baseline has.
#define PIXEL_LOOPS __attribute__((target_clones("avx2", "default")))

PIXEL_LOOPS void split_channels(const std::uint8_t* rgb, std::uint8_t* red, std::uint8_t* green,
                                std::uint8_t* blue, std::uint64_t pixels) {
    for (std::uint64_t i = 0; i < pixels; ++i) {
        red[i] = rgb[3 * i];
        green[i] = rgb[3 * i + 1];
        blue[i] = rgb[3 * i + 2];
    }
}

PIXEL_LOOPS void join_channels(const std::uint8_t* red, const std::uint8_t* green,
                               const std::uint8_t* blue, std::uint8_t* rgb, std::uint64_t pixels) {
    for (std::uint64_t i = 0; i < pixels; ++i) {
        rgb[3 * i] = red[i];
        rgb[3 * i + 1] = green[i];
        rgb[3 * i + 2] = blue[i];
    }
}

PIXEL_LOOPS void plane_to_bytes(const float* plane, std::uint8_t* bytes, std::uint64_t pixels) {
    std::uint32_t large = 0;
    for (std::uint64_t i = 0; i < pixels; ++i) large |= !(std::fabs(plane[i]) < 2147483648.0f);
    if (!large) {
        for (std::uint64_t i = 0; i < pixels; ++i) {
            bytes[i] = static_cast<std::uint8_t>(
                static_cast<std::uint32_t>(static_cast<std::int32_t>(plane[i])));
        }
    } else {
        for (std::uint64_t i = 0; i < pixels; ++i) bytes[i] = filtered_byte(plane[i]);
    }
}

}  // namespace

void filter_rgb_frame(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                      std::uint64_t height, std::int32_t levels, float threshold) {
    const std::uint64_t pixels = width * height;
    // On a page boundary, so that a device sharing host memory reads the
    // plane where it lies instead of copying it.
    constexpr std::size_t page = 4096;
    const std::size_t bytes =
        std::max<std::size_t>(page, (pixels * sizeof(float) + page - 1) / page * page);
    const std::unique_ptr<float[], decltype(&std::free)> plane(
        static_cast<float*>(std::aligned_alloc(page, bytes)), &std::free);
    if (!plane) throw std::bad_alloc();
    // The channels side by side, so that every loop over a plane runs over
    // contiguous memory; only the two interleaving loops stride.
    std::vector<std::uint8_t> channels(3 * pixels);
    std::uint8_t* const red = channels.data();
    std::uint8_t* const green = red + pixels;
    std::uint8_t* const blue = green + pixels;
    split_channels(input, red, green, blue, pixels);
    for (std::uint8_t* channel : {red, green, blue}) {
        for (std::uint64_t i = 0; i < pixels; ++i) plane[i] = channel[i];
        gpu_trel_filter(plane.get(), static_cast<std::int32_t>(width),
                        static_cast<std::int32_t>(height), levels, threshold);
        plane_to_bytes(plane.get(), channel, pixels);
    }
    join_channels(red, green, blue, output, pixels);
}

void prefer_pinned_filter_threads() {
    // PoCL pins its worker i to CPU i whatever the process may use, so
    // pinning is asked for only when the process may use CPUs 0 to n-1, all
    // of them: a program restricted to some cores (taskset, a cpuset) must
    // not have its filter threads moved onto others.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0 || online > CPU_SETSIZE || CPU_COUNT(&allowed) != online) return;
    for (long cpu = 0; cpu < online; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) return;
    }
    setenv("POCL_AFFINITY", "1", 0);
}
