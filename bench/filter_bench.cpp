// SPDX-License-Identifier: MIT
// filter-bench: milliseconds per 1920x1080 plane on each filter path, beside
// the floor set by this machine's copy bandwidth; then one table of the same
// work through libtrel 0's entry points and through a libtrel 1 context, so
// that what the context-based interface costs shows.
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
// The table's rows: a plane, gpu_trel_filter against trel_filter_plane; the
// three planes of a colour picture in opponent colours,
// gpu_trel_filter_colour against trel_filter_colour; and an RGB24 picture,
// its channels split into floats, filtered one by one and joined back by the
// caller around gpu_trel_filter (as Brisel's filter stage did before the
// library took pictures of bytes) against trel_filter_packed, and the same
// at threshold 0, where what is left is the conversions. Runs of the two
// interfaces are taken in turn, so that both see the machine alike.
//
// usage: filter_bench [RUNS [LEVELS]]; with LEVELS, only plane rows of that
// many levels.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "filter_stage.h"
#include "trel.h"
#include "trel_handles.h"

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

constexpr int width = 1920;
constexpr int height = 1080;
constexpr std::size_t pixels = std::size_t{width} * height;

struct free_memory {
    void operator()(void* memory) const { std::free(memory); }
};
using float_buffer = std::unique_ptr<float[], free_memory>;

// Floats on a page boundary, as the library's own planes are, so that a
// device sharing host memory reads them in place.
float_buffer page_aligned(std::size_t count) {
    float_buffer made(static_cast<float*>(
        std::aligned_alloc(4096, (count * sizeof(float) + 4095) / 4096 * 4096)));
    if (!made) throw std::bad_alloc();
    return made;
}

// Calls work(begin, end) over `count` items on `threads` threads, the
// caller's among them: how a caller of libtrel 0 spread its conversions.
void in_parallel(unsigned threads, std::size_t count,
                 const std::function<void(std::size_t, std::size_t)>& work) {
    std::vector<std::thread> helpers;
    const std::size_t each = (count + threads - 1) / threads;
    for (unsigned t = 1; t < threads; ++t) {
        const std::size_t begin = std::min(count, t * each);
        helpers.emplace_back([&, begin] { work(begin, std::min(count, begin + each)); });
    }
    work(0, std::min(count, each));
    for (std::thread& helper : helpers) helper.join();
}

// The threads a libtrel context runs by default, as the library counts
// them: TREL_THREADS, or the CPUs this process may run on.
unsigned thread_count() {
    if (const char* text = std::getenv("TREL_THREADS")) {
        const int given = std::atoi(text);
        if (given >= 1 && given <= 1024) return static_cast<unsigned>(given);
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
}

// An RGB24 picture around mid grey, the caller's float planes for it, and
// its filtered bytes.
struct picture {
    std::vector<std::uint8_t> rgb;
    std::vector<std::uint8_t> out;
    float_buffer planes[3] = {page_aligned(pixels), page_aligned(pixels), page_aligned(pixels)};
};

picture make_picture() {
    picture p;
    p.rgb.resize(3 * pixels);
    p.out.resize(3 * pixels);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(128.0f, 10.0f);
    for (std::uint8_t& byte : p.rgb) {
        byte = static_cast<std::uint8_t>(std::clamp(noise(random), 0.0f, 255.0f));
    }
    return p;
}

// The caller's conversions, built for AVX2 too as the library's are, so
// that the two interfaces differ in nothing but where the work is done.
#ifdef BRISEL_ONE_INSTRUCTION_SET
#define PIXEL_LOOPS
#else
#define PIXEL_LOOPS __attribute__((target_clones("avx2", "default")))
#endif

PIXEL_LOOPS void split(const std::uint8_t* rgb, float* red, float* green, float* blue,
                       std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        red[i] = rgb[3 * i];
        green[i] = rgb[3 * i + 1];
        blue[i] = rgb[3 * i + 2];
    }
}

PIXEL_LOOPS void join(const float* red, const float* green, const float* blue, std::uint8_t* rgb,
                      std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        rgb[3 * i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(red[i]));
        rgb[3 * i + 1] = static_cast<std::uint8_t>(static_cast<std::int32_t>(green[i]));
        rgb[3 * i + 2] = static_cast<std::uint8_t>(static_cast<std::int32_t>(blue[i]));
    }
}

// The RGB24 picture through libtrel 0: split into the three float planes,
// each filtered, and joined back by truncation.
void rgb24_through_libtrel0(picture& p, int levels, float threshold, unsigned threads) {
    float* const red = p.planes[0].get();
    float* const green = p.planes[1].get();
    float* const blue = p.planes[2].get();
    in_parallel(threads, pixels, [&](std::size_t begin, std::size_t end) {
        split(p.rgb.data() + 3 * begin, red + begin, green + begin, blue + begin, end - begin);
    });
    for (const float_buffer& plane : p.planes)
        gpu_trel_filter(plane.get(), width, height, levels, threshold);
    in_parallel(threads, pixels, [&](std::size_t begin, std::size_t end) {
        join(red + begin, green + begin, blue + begin, p.out.data() + 3 * begin, end - begin);
    });
}

// One row of the table: the same work through each interface.
struct api_row {
    std::string work;
    std::function<void()> libtrel0, libtrel1;
};

void print_row(const char* path, const api_row& row, int runs) {
    row.libtrel0();  // warm up: buffers made, kernels run once
    row.libtrel1();
    std::vector<double> old_ms, new_ms;
    for (int run = 0; run < runs; ++run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        old_ms.push_back(time_ms(row.libtrel0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        new_ms.push_back(time_ms(row.libtrel1));
    }
    const timing o = summary(old_ms);
    const timing n = summary(new_ms);
    std::printf("  %-6s  %-41s %8.2f (%7.2f) %8.2f (%7.2f) %+7.2f (%+6.2f) %+6.1f%%\n", path,
                row.work.c_str(), o.median_ms, o.best_ms, n.median_ms, n.best_ms,
                n.median_ms - o.median_ms, n.best_ms - o.best_ms,
                100.0 * (n.median_ms - o.median_ms) / o.median_ms);
}

trel_context_ptr make_context(int32_t device) {
    trel_options options;
    trel_options_default(&options);
    options.device = device;
    trel_context* made = nullptr;
    if (trel_context_create(&options, &made) < 0) {
        std::fprintf(stderr, "filter-bench: no libtrel context\n");
        std::exit(1);
    }
    return trel_context_ptr(made);
}

trel_params params_of(int levels, float threshold, int colour = TREL_COLOUR_RGB) {
    trel_params params;
    trel_params_default(&params);
    params.levels = levels;
    params.threshold = threshold;
    params.colour = colour;
    return params;
}

}  // namespace

int main(int argc, char** argv) {
    prefer_pinned_filter_threads();  // the filter alone runs best on pinned threads
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::vector<int> level_counts =
        argc > 2 ? std::vector<int>{std::max(1, std::atoi(argv[2]))} : std::vector<int>{1, 5, 10};
    const unsigned threads = thread_count();
    std::vector<float> source(pixels);
    std::mt19937 random(42);
    std::normal_distribution<float> noise(128.0f, 10.0f);
    for (float& v : source) v = std::clamp(noise(random), 0.0f, 255.0f);

    // Copy bandwidth over as many threads as the filter's, on buffers far
    // larger than the caches, so the floor is what memory can move, not
    // what a cache can.
    std::vector<float> from(std::size_t{64} << 20, 1.0f), to(from.size(), 0.0f);
    const auto parallel_copy = [&] {
        in_parallel(threads, from.size(), [&](std::size_t begin, std::size_t end) {
            std::copy(from.begin() + static_cast<std::ptrdiff_t>(begin),
                      from.begin() + static_cast<std::ptrdiff_t>(end),
                      to.begin() + static_cast<std::ptrdiff_t>(begin));
        });
    };
    parallel_copy();  // pages touched
    parallel_copy();
    const double bytes_ratio =
        static_cast<double>(source.size()) / static_cast<double>(from.size());
    std::printf("filter-bench: 1920x1080 float plane, %d runs, %u threads, median (best)\n", runs,
                threads);

    const float_buffer plane = page_aligned(pixels);
    picture rgb = make_picture();
    std::vector<double> all_copies;
    const cpu_ticks before = read_cpu_ticks();
    struct path {
        const char* name;
        int32_t device;
    };
    const path paths[] = {{"OpenCL", 0}, {"CPU", TREL_DEVICE_CPU}};
    for (const path& on : paths) {
        const trel_context_ptr context = make_context(on.device);
        for (int levels : level_counts) {
            // Each run filters the last result again: the same work.
            std::copy(source.begin(), source.end(), plane.get());
            const trel_params params = params_of(levels, 10.0f);
            const auto filter = [&] {
                trel_filter_plane(context.get(), &params, width, height, plane.get(),
                                  sizeof(float) * width);
            };
            std::vector<double> filter_ms, copy_ms;
            for (int run = 0; run < runs; ++run) {
                copy_ms.push_back(time_ms(parallel_copy) * bytes_ratio);
                all_copies.push_back(copy_ms.back());
            }
            filter();  // warm up
            for (int run = 0; run < runs; ++run) filter_ms.push_back(time_ms(filter));
            const timing t = summary(filter_ms);
            const timing copy = summary(copy_ms);
            const int copies = 3 * std::min(levels, 3) + 1;
            std::printf(
                "  %-6s levels %2d: %7.2f (%6.2f) ms a plane, floor %6.2f (%6.2f) ms, ratio %.2f "
                "(%.2f)\n",
                on.name, levels, t.median_ms, t.best_ms, copies * copy.median_ms,
                copies * copy.best_ms, t.median_ms / (copies * copy.median_ms),
                t.best_ms / (copies * copy.best_ms));
        }
    }
    const timing copy = summary(all_copies);
    std::printf("  copy bandwidth %.1f (%.1f) GB/s: one plane copy %.3f (%.3f) ms\n",
                2.0 * source.size() * sizeof(float) / copy.median_ms / 1e6,
                2.0 * source.size() * sizeof(float) / copy.best_ms / 1e6, copy.median_ms,
                copy.best_ms);

    std::printf(
        "libtrel 0's entry points against a libtrel 1 context, 1920x1080, median (best) ms a "
        "picture:\n");
    std::printf("  %-6s  %-41s %18s %18s %24s\n", "path", "work", "libtrel 0", "libtrel 1",
                "libtrel 1 - libtrel 0");
    for (const path& on : paths) {
        gpu_init(on.device == TREL_DEVICE_CPU ? 1000 : on.device);
        gpu_trel_init();
        const trel_context_ptr context = make_context(on.device);
        const std::size_t stride = sizeof(float) * width;
        std::vector<api_row> rows;
        for (int levels : {1, 5}) {
            const trel_params p = params_of(levels, 10.0f);
            rows.push_back(
                {"one plane, levels " + std::to_string(levels),
                 [&, levels] { gpu_trel_filter(plane.get(), width, height, levels, 10.0f); },
                 [&, p] {
                     trel_filter_plane(context.get(), &p, width, height, plane.get(), stride);
                 }});
        }
        const trel_params opponent = params_of(5, 10.0f, TREL_COLOUR_OPPONENT);
        rows.push_back({"three planes, opponent, levels 5",
                        [&] {
                            gpu_trel_filter_colour(rgb.planes[0].get(), rgb.planes[1].get(),
                                                   rgb.planes[2].get(), width, height, 5, 10.0f,
                                                   TREL_COLOUR_OPPONENT);
                        },
                        [&] {
                            float* const planes[3] = {rgb.planes[0].get(), rgb.planes[1].get(),
                                                      rgb.planes[2].get()};
                            const size_t strides[3] = {stride, stride, stride};
                            trel_filter_colour(context.get(), &opponent, width, height, planes,
                                               strides);
                        }});
        for (const float threshold : {10.0f, 0.0f}) {
            const trel_params p = params_of(5, threshold);
            rows.push_back({threshold > 0 ? "RGB24 picture, levels 5"
                                          : "RGB24 picture, threshold 0 (conversions)",
                            [&, threshold] { rgb24_through_libtrel0(rgb, 5, threshold, threads); },
                            [&, p] {
                                trel_filter_packed(context.get(), &p, width, height,
                                                   TREL_FORMAT_RGB24, rgb.rgb.data(), 3 * width,
                                                   rgb.out.data(), 3 * width);
                            }});
        }
        std::copy(source.begin(), source.end(), plane.get());
        for (const api_row& row : rows) print_row(on.name, row, runs);
        gpu_trel_dinit();
        gpu_dinit();
    }
    // On a virtual machine the host may run other guests on these cores; the
    // timings above are only as good as this figure is small.
    const cpu_ticks after = read_cpu_ticks();
    if (after.total > before.total) {
        std::printf("  CPU time taken by the host for other guests meanwhile: %.1f%%\n",
                    100.0 * (after.stolen - before.stolen) / (after.total - before.total));
    }
    return 0;
}
