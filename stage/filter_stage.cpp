// SPDX-License-Identifier: MIT
#include "filter_stage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "trel.h"
#include "usable_cpus.h"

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
#ifdef BRISEL_ONE_INSTRUCTION_SET
#define PIXEL_LOOPS
#else
#define PIXEL_LOOPS __attribute__((target_clones("avx2", "default")))
#endif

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

PIXEL_LOOPS void bytes_to_plane(const std::uint8_t* bytes, float* plane, std::uint64_t pixels) {
    for (std::uint64_t i = 0; i < pixels; ++i) plane[i] = bytes[i];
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

// The threads that share the conversion passes with the calling thread. A
// pass is a run of blocks that every thread claims one at a time, so a
// thread that wakes late, or shares its core with another, holds up no one.
// Between passes they sleep rather than spin: the library runs between two
// passes, and threads spinning on the cores an OpenCL CPU device (PoCL)
// computes on would slow it far more than the passes cost.
class rgb_frame_filter::pass_workers {
public:
    explicit pass_workers(unsigned count) {
        // Fewer threads than asked for, when no more can be had, is fewer
        // cores for the passes, not a failure.
        threads_.reserve(count);  // so that only starting a thread can fail below
        try {
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
        }
    }

    ~pass_workers() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    // Calls work(block) for every block below `blocks`, on this thread and
    // the workers, and returns when every call has.
    void run(std::uint64_t blocks, const std::function<void(std::uint64_t)>& work) {
        if (blocks > 1 && !threads_.empty()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                work_ = &work;
                blocks_ = blocks;
                next_block_.store(0);
                ++pass_;
            }
            wake_.notify_all();
            claim(work, blocks);
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return busy_ == 0; });
            // A worker that wakes after this finds no work and sleeps again.
            work_ = nullptr;
        } else {
            for (std::uint64_t block = 0; block < blocks; ++block) work(block);
        }
    }

private:
    void claim(const std::function<void(std::uint64_t)>& work, std::uint64_t blocks) {
        for (std::uint64_t block; (block = next_block_.fetch_add(1)) < blocks;) work(block);
    }

    void serve() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || pass_ != seen; });
            if (stopping_) return;
            seen = pass_;
            if (!work_) continue;
            const std::function<void(std::uint64_t)>& work = *work_;
            const std::uint64_t blocks = blocks_;
            ++busy_;
            lock.unlock();
            claim(work, blocks);
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // The pass under way, set under mutex_: its work (null between passes),
    // its block count and its number; busy_ counts the workers inside it.
    const std::function<void(std::uint64_t)>* work_ = nullptr;
    std::uint64_t blocks_ = 0;
    std::uint64_t pass_ = 0;
    unsigned busy_ = 0;
    bool stopping_ = false;
    std::atomic<std::uint64_t> next_block_{0};
    std::vector<std::thread> threads_;
};

namespace {

// The picture is converted in blocks of this many pixels: a block's floats
// and its bytes stay in the core's cache from one loop over it to the next.
constexpr std::uint64_t block_pixels = 8192;

}  // namespace

std::mutex filter_library_mutex;

rgb_frame_filter::rgb_frame_filter() = default;
rgb_frame_filter::~rgb_frame_filter() = default;
rgb_frame_filter::rgb_frame_filter(rgb_frame_filter&&) noexcept = default;
rgb_frame_filter& rgb_frame_filter::operator=(rgb_frame_filter&&) noexcept = default;

const char* filter_colour_name(filter_colour colour) {
    return colour == filter_colour::opponent ? "opponent" : "rgb";
}

template <typename Work>
void rgb_frame_filter::for_each_block(std::uint64_t pixels, const Work& work) {
    const std::uint64_t blocks = (pixels + block_pixels - 1) / block_pixels;
    if (blocks > 1 && !workers_) {
        workers_ = std::make_unique<pass_workers>(static_cast<unsigned>(usable_cpus() - 1));
    }
    const auto block_work = [&](std::uint64_t block) {
        const std::uint64_t first = block * block_pixels;
        work(first, std::min(block_pixels, pixels - first));
    };
    if (workers_) {
        workers_->run(blocks, block_work);
    } else {
        for (std::uint64_t block = 0; block < blocks; ++block) block_work(block);
    }
}

void rgb_frame_filter::filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                              std::uint64_t height, std::int32_t levels, float threshold,
                              filter_colour colour) {
    filter(output, input, width, height, levels, channel_values{threshold, threshold, threshold},
           colour);
}

void rgb_frame_filter::filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                              std::uint64_t height, std::int32_t levels,
                              const channel_values& thresholds, filter_colour colour) {
    const std::uint64_t pixels = width * height;
    const bool three = colour == filter_colour::opponent;
    if (pixels > capacity_ || !plane_ || (three && !three_planes_)) {
        constexpr std::size_t page = 4096;
        const std::uint64_t floats = three ? 3 : 1;
        if (pixels > (std::numeric_limits<std::size_t>::max() - page) / sizeof(float) / floats) {
            throw std::bad_alloc();
        }
        const std::size_t bytes =
            std::max<std::size_t>(page, (floats * pixels * sizeof(float) + page - 1) / page * page);
        // Both are had before either replaces the old one, so a shortage
        // leaves the object as it was. Neither is cleared: every byte is
        // written before it is read.
        std::unique_ptr<float[], free_memory> plane(
            static_cast<float*>(std::aligned_alloc(page, bytes)));
        if (!plane) throw std::bad_alloc();
        std::unique_ptr<std::uint8_t[]> channels(new std::uint8_t[2 * pixels]);
        plane_ = std::move(plane);
        channels_ = std::move(channels);
        capacity_ = pixels;
        three_planes_ = three;
    }
    if (three) {
        // One threshold for the three opponent channels: the root mean
        // square of the channels', the noise of the luminance channel when
        // the channels' noises are independent.
        const float threshold =
            std::sqrt((thresholds[0] * thresholds[0] + thresholds[1] * thresholds[1] +
                       thresholds[2] * thresholds[2]) /
                      3.0f);
        filter_opponent(output, input, width, height, levels, threshold);
        return;
    }
    float* const plane = plane_.get();
    std::uint8_t* const first_slot = channels_.get();
    std::uint8_t* const second_slot = first_slot + pixels;
    const auto run_library = [&](float threshold) {
        gpu_trel_filter(plane, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                        levels, threshold);
    };
    // Each pass over the picture takes what the library gave and gives it
    // the next channel in the same sweep, so the plane is read and written
    // once between two calls: red into the plane, green and blue set aside;
    // then the filtered red set aside for green in the plane, and the
    // filtered green for blue; last the three joined.
    for_each_block(pixels, [&](std::uint64_t first, std::uint64_t count) {
        std::uint8_t red[block_pixels];
        split_channels(input + 3 * first, red, first_slot + first, second_slot + first, count);
        bytes_to_plane(red, plane + first, count);
    });
    const auto exchange = [&](std::uint8_t* slot) {
        for_each_block(pixels, [&](std::uint64_t first, std::uint64_t count) {
            std::uint8_t filtered[block_pixels];
            plane_to_bytes(plane + first, filtered, count);
            bytes_to_plane(slot + first, plane + first, count);
            std::memcpy(slot + first, filtered, count);
        });
    };
    {
        const std::lock_guard<std::mutex> library(filter_library_mutex);
        run_library(thresholds[0]);
        exchange(first_slot);  // red filtered, green in the plane
        run_library(thresholds[1]);
        exchange(second_slot);  // green filtered, blue in the plane
        run_library(thresholds[2]);
        device_ = gpu_trel_device();
    }
    for_each_block(pixels, [&](std::uint64_t first, std::uint64_t count) {
        std::uint8_t blue[block_pixels];
        plane_to_bytes(plane + first, blue, count);
        join_channels(first_slot + first, second_slot + first, blue, output + 3 * first, count);
    });
}

// The three channels as floats side by side in the plane buffer, through
// the library in one call, then back to bytes.
void rgb_frame_filter::filter_opponent(std::uint8_t* output, const std::uint8_t* input,
                                       std::uint64_t width, std::uint64_t height,
                                       std::int32_t levels, float threshold) {
    const std::uint64_t pixels = width * height;
    float* const red = plane_.get();
    float* const green = red + pixels;
    float* const blue = green + pixels;
    for_each_block(pixels, [&](std::uint64_t first, std::uint64_t count) {
        std::uint8_t r[block_pixels], g[block_pixels], b[block_pixels];
        split_channels(input + 3 * first, r, g, b, count);
        bytes_to_plane(r, red + first, count);
        bytes_to_plane(g, green + first, count);
        bytes_to_plane(b, blue + first, count);
    });
    {
        const std::lock_guard<std::mutex> library(filter_library_mutex);
        gpu_trel_filter_colour(red, green, blue, static_cast<std::int32_t>(width),
                               static_cast<std::int32_t>(height), levels, threshold,
                               TREL_COLOUR_OPPONENT);
    }
    for_each_block(pixels, [&](std::uint64_t first, std::uint64_t count) {
        std::uint8_t r[block_pixels], g[block_pixels], b[block_pixels];
        plane_to_bytes(red + first, r, count);
        plane_to_bytes(green + first, g, count);
        plane_to_bytes(blue + first, b, count);
        join_channels(r, g, b, output + 3 * first, count);
    });
}

void rgb_frame_filter::release() {
    plane_.reset();
    channels_.reset();
    capacity_ = 0;
    three_planes_ = false;
}

void filter_rgb_frame(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                      std::uint64_t height, std::int32_t levels, float threshold,
                      filter_colour colour) {
    rgb_frame_filter().filter(output, input, width, height, levels, threshold, colour);
}

namespace {

// The detail of the finest band, in 1/256 grey levels: 256 x a value less
// the 5x5 sum of its neighbours weighted [1 4 6 4 1] each way, which lies
// within +-255 x 256.
constexpr std::int32_t detail_limit = 255 * 256;
constexpr std::size_t detail_values = 2 * detail_limit + 1;

// The lower median of the values counted in `histogram` (value v at
// v + detail_limit), and the lower median of their distances from it.
std::int32_t median_absolute_deviation(const std::uint32_t* histogram, std::uint64_t count) {
    const std::uint64_t half = (count + 1) / 2;
    std::uint64_t seen = 0;
    std::int32_t median = 0;
    for (std::size_t i = 0; i < detail_values; ++i) {
        seen += histogram[i];
        if (seen >= half) {
            median = static_cast<std::int32_t>(i) - detail_limit;
            break;
        }
    }
    const std::int64_t centre = median + detail_limit;
    seen = histogram[centre];
    std::int32_t distance = 0;
    while (seen < half) {
        ++distance;
        if (centre + distance < static_cast<std::int64_t>(detail_values)) {
            seen += histogram[centre + distance];
        }
        if (centre - distance >= 0) seen += histogram[centre - distance];
    }
    return distance;
}

// The weighted sum [1 4 6 4 1] along a row of interleaved RGB, for every
// value two or more pixels from either end.
PIXEL_LOOPS void smooth_row(const std::uint8_t* rgb, std::int32_t* out, std::uint64_t values) {
    for (std::uint64_t i = 6; i + 6 < values; ++i) {
        out[i] = rgb[i - 6] + 4 * rgb[i - 3] + 6 * rgb[i] + 4 * rgb[i + 3] + rgb[i + 6];
    }
}

PIXEL_LOOPS void detail_row(const std::uint8_t* rgb, const std::int32_t* const* smoothed,
                            std::int32_t* out, std::uint64_t values) {
    for (std::uint64_t i = 6; i + 6 < values; ++i) {
        out[i] = 256 * rgb[i] - (smoothed[0][i] + 4 * smoothed[1][i] + 6 * smoothed[2][i] +
                                 4 * smoothed[3][i] + smoothed[4][i]);
    }
}

}  // namespace

channel_values estimate_noise(const std::uint8_t* rgb, std::uint64_t width, std::uint64_t height) {
    if (width < 5 || height < 5) return {0.0f, 0.0f, 0.0f};
    const std::uint64_t values = 3 * width;
    // The smoothed rows two above to two below the row at hand, a ring.
    std::vector<std::int32_t> ring(5 * values);
    std::vector<std::int32_t> detail(values);
    std::vector<std::uint32_t> histograms(3 * detail_values);
    const auto ring_row = [&](std::uint64_t y) { return ring.data() + (y % 5) * values; };
    for (std::uint64_t y = 0; y < 4; ++y) smooth_row(rgb + y * values, ring_row(y), values);
    for (std::uint64_t y = 2; y + 2 < height; ++y) {
        smooth_row(rgb + (y + 2) * values, ring_row(y + 2), values);
        const std::int32_t* const smoothed[5] = {ring_row(y - 2), ring_row(y - 1), ring_row(y),
                                                 ring_row(y + 1), ring_row(y + 2)};
        detail_row(rgb + y * values, smoothed, detail.data(), values);
        for (std::uint64_t i = 6; i + 6 < values; i += 3) {
            for (std::uint64_t c = 0; c < 3; ++c) {
                ++histograms[c * detail_values + detail[i + c] + detail_limit];
            }
        }
    }
    // 0.6745: the MAD of a Gaussian in standard deviations; 0.8908: the
    // standard deviation of the band for white noise of 1, the norm of
    // (unit impulse - the 5x5 B3 spline).
    constexpr double band_gain = 0.890796;
    const std::uint64_t count = (width - 4) * (height - 4);
    channel_values sigma{};
    for (std::size_t c = 0; c < 3; ++c) {
        const std::int32_t mad = median_absolute_deviation(&histograms[c * detail_values], count);
        sigma[c] = static_cast<float>(mad / 256.0 / 0.6745 / band_gain);
    }
    return sigma;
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
