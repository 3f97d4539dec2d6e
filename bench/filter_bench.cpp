// SPDX-License-Identifier: MIT
// filter-bench: milliseconds per 1920x1080 plane on each filter path, beside
// the floor set by this machine's copy bandwidth; then, at 5 levels, the
// library's three planes of an RGB24 picture against the whole filter stage
// around them, so that the stage's own cost shows.
//
// A pass of the filter (one for each level, three at most) must at least
// read the noisy plane and the estimate it refines, and write and read back
// its two sums: about three plane copies' worth of traffic. The floor for P
// passes is 3P + 1 plane copies (the last for the result), timed with a copy
// spread over every core, as both paths are. The filter is bound by its
// arithmetic far more than by that traffic, so the ratio says how much. The
// copy is timed anew just before each row's filter runs, so that the two see
// the machine alike: on a shared machine its speed drifts from one second to
// the next.
//
// usage: filter_bench [RUNS [LEVELS]]; with LEVELS, only rows of that many
// levels.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter_stage.h"
#include "trel.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The median and the best of `runs` timings: on a shared machine the
// median says what a user sees, the best what the code can do.
struct timing {
    double median_ms, best_ms;
};

timing summary(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

template <typename Work>
double time_ms(Work work) {
    const auto start = clock_type::now();
    work();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The machine's CPU time so far from /proc/stat: all of it, and the part a
// hypervisor gave to other guests ("steal"), in clock ticks.
struct cpu_ticks {
    unsigned long long total = 0, stolen = 0;
};

cpu_ticks read_cpu_ticks() {
    cpu_ticks ticks;
    if (std::FILE* stat = std::fopen("/proc/stat", "r")) {
        unsigned long long field[8] = {};
        if (std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &field[0], &field[1],
                        &field[2], &field[3], &field[4], &field[5], &field[6], &field[7]) == 8) {
            for (unsigned long long f : field) ticks.total += f;
            ticks.stolen = field[7];
        }
        std::fclose(stat);
    }
    return ticks;
}

// An RGB24 picture of noise about mid grey, and its channels as the
// page-aligned float planes the stage hands to the library.
struct stage_input {
    std::vector<std::uint8_t> rgb;
    std::vector<std::unique_ptr<float[], decltype(&std::free)>> planes;
};

stage_input make_stage_input(int width, int height) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    stage_input input;
    input.rgb.resize(3 * pixels);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(128.0f, 10.0f);
    for (std::uint8_t& byte : input.rgb) {
        byte = static_cast<std::uint8_t>(std::clamp(noise(random), 0.0f, 255.0f));
    }
    for (int channel = 0; channel < 3; ++channel) {
        input.planes.emplace_back(static_cast<float*>(std::aligned_alloc(
                                      4096, (pixels * sizeof(float) + 4095) / 4096 * 4096)),
                                  &std::free);
        for (std::size_t i = 0; i < pixels; ++i) {
            input.planes.back()[i] = input.rgb[3 * i + channel];
        }
    }
    return input;
}

// The library's three planes alone against the whole stage on the same
// picture, runs of the two taken in turn so that both see the machine alike.
// Each run starts after a pause: idle OpenMP threads spin for a few
// milliseconds before they sleep, and one run's must not slow the next.
void time_stage(const char* name, int runs, int width, int height, int levels,
                const stage_input& input) {
    std::vector<std::uint8_t> output(input.rgb.size());
    rgb_frame_filter stage;  // as a stream of pictures uses it: buffers made once
    const auto planes = [&] {
        for (const auto& plane : input.planes) {
            gpu_trel_filter(plane.get(), width, height, levels, 10.0f);
        }
    };
    const auto whole = [&] {
        stage.filter(output.data(), input.rgb.data(), static_cast<std::uint64_t>(width),
                     static_cast<std::uint64_t>(height), levels, 10.0f);
    };
    // At threshold 0 the library hands the plane back at once: what is left
    // is the stage's own work, a steadier figure on a busy machine than the
    // difference of two larger ones.
    const auto conversions = [&] {
        stage.filter(output.data(), input.rgb.data(), static_cast<std::uint64_t>(width),
                     static_cast<std::uint64_t>(height), levels, 0.0f);
    };
    planes();  // warm up
    whole();
    std::vector<double> planes_ms, whole_ms, conversions_ms;
    for (int run = 0; run < runs; ++run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        planes_ms.push_back(time_ms(planes));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        whole_ms.push_back(time_ms(whole));
        conversions_ms.push_back(time_ms(conversions));
    }
    const timing p = summary(planes_ms);
    const timing w = summary(whole_ms);
    const timing c = summary(conversions_ms);
    std::printf(
        "  %-6s stage, levels %d: three planes %6.2f (%6.2f) ms, whole stage %6.2f (%6.2f) ms, "
        "stage overhead %5.2f (%5.2f) ms, %4.1f%% (%4.1f%%) of the planes\n",
        name, levels, p.median_ms, p.best_ms, w.median_ms, w.best_ms, w.median_ms - p.median_ms,
        w.best_ms - p.best_ms, 100.0 * (w.median_ms - p.median_ms) / p.median_ms,
        100.0 * (w.best_ms - p.best_ms) / p.best_ms);
    std::printf("  %-6s stage, levels %d: the stage alone (threshold 0) %5.2f (%5.2f) ms\n", name,
                levels, c.median_ms, c.best_ms);
}

}  // namespace

int main(int argc, char** argv) {
    prefer_pinned_filter_threads();  // the filter alone runs best on pinned threads
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::vector<int> level_counts =
        argc > 2 ? std::vector<int>{std::max(1, std::atoi(argv[2]))} : std::vector<int>{1, 5, 10};
    constexpr int width = 1920;
    constexpr int height = 1080;
    std::vector<float> source(static_cast<std::size_t>(width) * height);
    std::mt19937 random(42);
    std::normal_distribution<float> noise(128.0f, 10.0f);
    for (float& v : source) v = std::clamp(noise(random), 0.0f, 255.0f);

    // Copy bandwidth over every core, on buffers far larger than the caches,
    // so the floor is what memory can move, not what a cache can.
    std::vector<float> from(std::size_t{64} << 20, 1.0f), to(from.size(), 0.0f);
    const long count = static_cast<long>(from.size());
    const auto parallel_copy = [&] {
#pragma omp parallel for schedule(static)
        for (long i = 0; i < count; ++i) to[i] = from[i];
    };
    parallel_copy();  // pages touched, threads started
    parallel_copy();
    const double bytes_ratio =
        static_cast<double>(source.size()) / static_cast<double>(from.size());
    std::printf("filter-bench: 1920x1080 float plane, %d runs, median (best)\n", runs);

    // On a page boundary, as Brisel's planes are, so that a device sharing
    // host memory reads it in place.
    const std::unique_ptr<float[], decltype(&std::free)> plane(
        static_cast<float*>(
            std::aligned_alloc(4096, (source.size() * sizeof(float) + 4095) / 4096 * 4096)),
        &std::free);
    const stage_input picture = make_stage_input(width, height);
    std::vector<double> all_copies;
    const cpu_ticks before = read_cpu_ticks();
    for (const auto& [name, device] : {std::pair{"OpenCL", 0}, std::pair{"CPU", 1000}}) {
        gpu_init(device);
        gpu_trel_init();
        for (int levels : level_counts) {
            // Each run filters the last result again: the same work.
            std::copy(source.begin(), source.end(), plane.get());
            std::vector<double> filter_ms, copy_ms;
            for (int run = 0; run < runs; ++run) {
                copy_ms.push_back(time_ms(parallel_copy) * bytes_ratio);
                all_copies.push_back(copy_ms.back());
            }
            // OpenMP's idle threads spin for a while before they sleep; the
            // OpenCL path must not share the cores with them.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            gpu_trel_filter(plane.get(), width, height, levels, 10.0f);  // warm up
            for (int run = 0; run < runs; ++run) {
                filter_ms.push_back(
                    time_ms([&] { gpu_trel_filter(plane.get(), width, height, levels, 10.0f); }));
            }
            const timing t = summary(filter_ms);
            const timing copy = summary(copy_ms);
            const int copies = 3 * std::min(levels, 3) + 1;
            std::printf(
                "  %-6s levels %2d: %7.2f (%6.2f) ms a plane, floor %6.2f (%6.2f) ms, ratio %.2f "
                "(%.2f)\n",
                name, levels, t.median_ms, t.best_ms, copies * copy.median_ms,
                copies * copy.best_ms, t.median_ms / (copies * copy.median_ms),
                t.best_ms / (copies * copy.best_ms));
        }
        time_stage(name, runs, width, height, 5, picture);
        gpu_trel_dinit();
        gpu_dinit();
    }
    const timing copy = summary(all_copies);
    std::printf("  copy bandwidth %.1f (%.1f) GB/s: one plane copy %.3f (%.3f) ms\n",
                2.0 * source.size() * sizeof(float) / copy.median_ms / 1e6,
                2.0 * source.size() * sizeof(float) / copy.best_ms / 1e6, copy.median_ms,
                copy.best_ms);
    // On a virtual machine the host may run other guests on these cores; the
    // timings above are only as good as this figure is small.
    const cpu_ticks after = read_cpu_ticks();
    if (after.total > before.total) {
        std::printf("  CPU time taken by the host for other guests meanwhile: %.1f%%\n",
                    100.0 * (after.stolen - before.stolen) / (after.total - before.total));
    }
    return 0;
}
