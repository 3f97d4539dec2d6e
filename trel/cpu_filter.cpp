// SPDX-License-Identifier: MIT
#include "cpu_filter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

namespace trel {

std::vector<instruction_set> runnable_instruction_sets() {
    std::vector<instruction_set> sets{instruction_set::portable};
#ifdef TREL_X86_BANDS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) sets.push_back(instruction_set::avx2);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw"))
        sets.push_back(instruction_set::avx512);
#endif
    return sets;
}

instruction_set fastest_instruction_set() {
    return runnable_instruction_sets().back();
}

band_function bands_for(instruction_set set) {
    switch (set) {
#ifdef TREL_X86_BANDS
        case instruction_set::avx2: return avx2::band;
        case instruction_set::avx512: return avx512::band;
#endif
        default: return portable::band;
    }
}

const char* instruction_set_name(instruction_set set) {
    switch (set) {
        case instruction_set::avx2: return "avx2";
        case instruction_set::avx512: return "avx512";
        default: return "portable";
    }
}

// Everything is had before the first write, so a shortage leaves the planes
// as they were; and lets go of what was had, for the rest of the program.
// Pass p writes estimates[(p - 1) % 2] while it reads the other, and the
// plane, around each band.
void cpu_filter::make_scratch(int count, std::size_t size, int levels, std::size_t row_scratch,
                              std::size_t halves) {
    try {
        for (int p = 0; p < count; ++p) {
            plane_scratch& s = planes_[p];
            s.change_sum.resize(size);
            s.weight_sum.resize(size);
            s.estimates[0].resize(size);
            if (passes(levels) > 1) s.estimates[1].resize(size);
        }
        row_scratch_.resize(row_scratch);
        match_halves_.resize(halves);
    } catch (const std::bad_alloc&) {
        for (plane_scratch& s : planes_)
            for (std::vector<float>* scratch :
                 {&s.change_sum, &s.weight_sum, &s.estimates[0], &s.estimates[1]})
                std::vector<float>().swap(*scratch);
        std::vector<float>().swap(row_scratch_);
        std::vector<float>().swap(match_halves_);
        throw;
    }
}

namespace {

// The rows of a band: as few bands as keep every thread busy, where a band
// costs its rows and about 16 more, those of the blocks and groups around
// it that it makes again; at least 16 rows.
long band_rows_for(long height, unsigned threads, int planes) {
    long best_rows = height, best_cost = -1;
    for (long bands = 1; bands <= static_cast<long>(threads); ++bands) {
        const long rows = std::max<long>(16, (height + bands - 1) / bands);
        const long tasks = planes * ((height + rows - 1) / rows);
        const long rounds = (tasks + threads - 1) / threads;
        const long cost = rounds * (rows + 16);
        if (best_cost < 0 || cost < best_cost) {
            best_cost = cost;
            best_rows = rows;
        }
    }
    return best_rows;
}

}  // namespace

void cpu_filter::run(worker_pool& pool, const plane_job* jobs, int count, int width, int height,
                     int levels, bool clamped) {
    const std::size_t size = static_cast<std::size_t>(width) * height;
    const int pass_count = passes(levels);
    const unsigned threads = pool.size();
    const std::size_t row_scratch = static_cast<std::size_t>(trel_row_scratch(width));
    // Each thread's column half-sums for matching down its band's rows.
    const std::size_t halves =
        matches_any(levels) ? static_cast<std::size_t>(trel_match_halves(width)) : 0;
    make_scratch(count, size, levels, row_scratch * threads, halves * threads);
    float tables[most_planes][trel_block_area];
    for (int j = 0; j < count; ++j) spectrum_table(jobs[j].spectrum, tables[j]);
    // Planes matched in one guide (an opponent-colour picture's three match
    // in its luminance) go through the block-matching pass together, each
    // row matched once for all of them.
    const auto guide_of = [&](int j) { return jobs[j].guide ? jobs[j].guide : jobs[j].plane; };
    bool one_guide = true;
    for (int j = 1; j < count; ++j) one_guide = one_guide && guide_of(j) == guide_of(0);

    // The passes one after the other, each a band of a plane (or of the
    // planes together) a task; only the passes wait for each other. The rows
    // of blocks across a band's edges are made twice, once for each side,
    // so that where the plane is cut changes nothing.
    const level_plan& plan = plan_for(levels);
    for (int number = 1; number <= pass_count; ++number) {
        const bool last = number == pass_count;
        const pass_plan& pass = plan.pass[number - 1];
        const bool garrote = pass.kind == pass_kind::garrote;
        const int together = pass.group && one_guide ? count : 1;
        const long band_rows = band_rows_for(height, threads, count / together);
        const std::size_t bands = static_cast<std::size_t>((height + band_rows - 1) / band_rows);
        pool.run(bands * static_cast<std::size_t>(count / together), [&](std::size_t task,
                                                                         unsigned thread) {
            const int first_plane = static_cast<int>(task / bands) * together;
            const long first = static_cast<long>(task % bands) * band_rows;
            band_plane parts[most_planes];
            for (int p = 0; p < together; ++p) {
                const plane_job& job = jobs[first_plane + p];
                plane_scratch& s = planes_[first_plane + p];
                const float sigma2 = trel_noise_variance(job.threshold);
                parts[p] = {job.plane,
                            garrote ? nullptr : s.estimates[number % 2].data(),
                            garrote ? garrote_gain * garrote_gain * sigma2 : sigma2,
                            tables[first_plane + p],
                            s.change_sum.data(),
                            s.weight_sum.data(),
                            s.estimates[(number - 1) % 2].data()};
            }
            band_(parts, together, guide_of(first_plane), width, height, pass.step, pass.group,
                  first, std::min<long>(height, first + band_rows),
                  row_scratch_.data() + row_scratch * thread,
                  halves ? match_halves_.data() + halves * thread : nullptr, clamped && last);
        });
    }
    pool.run_ranges(size * count, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        // The planes' results one after the other: a range may run across a
        // plane's end.
        for (std::size_t i = begin; i < end;) {
            const std::size_t p = i / size, in_plane = i % size;
            const std::size_t until = std::min(end - p * size, size);
            const float* const result = planes_[p].estimates[(pass_count - 1) % 2].data();
            std::copy(result + in_plane, result + until, jobs[p].plane + in_plane);
            i = p * size + until;
        }
    });
}

void spectrum_table(const float* spectrum, float table[trel_block_area]) {
    // Row r of a transformed block holds horizontal frequency r, its lanes
    // the vertical frequencies.
    for (int u = 0; u < trel_block; ++u)
        for (int v = 0; v < trel_block; ++v)
            table[u * trel_block + v] = spectrum && (u || v) ? spectrum[v * trel_block + u] : 1.0f;
}

namespace {
constexpr float sqrt2 = 1.41421356f, sqrt3 = 1.73205081f, sqrt6 = 2.44948974f;
}

bool within_grey_levels(worker_pool& pool, const float* values, std::size_t count) {
    std::atomic<bool> outside{false};
    pool.run_ranges(count, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        // Counted rather than and-ed, which the vectoriser does not take.
        std::size_t out_of_range = 0;
        for (std::size_t i = begin; i < end; ++i)
            out_of_range += !((values[i] >= 0.0f) & (values[i] <= 255.0f));
        if (out_of_range) outside.store(true, std::memory_order_relaxed);
    });
    return !outside.load(std::memory_order_relaxed);
}

void take_grey_levels(worker_pool& pool, const float* values, std::size_t stride, std::size_t width,
                      std::size_t rows, float* out) {
    const std::size_t rows_a_task = std::max<std::size_t>(1, copy_grain / width);
    pool.run_ranges(rows, rows_a_task, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t y = begin; y < end; ++y)
            for (std::size_t x = 0; x < width; ++x)
                out[y * width + x] = trel_clamp(values[y * stride + x], 0.0f, 255.0f);
    });
}

void to_opponent(worker_pool& pool, const float* red, const float* green, const float* blue,
                 float* const out[3], std::size_t count) {
    float* const luminance = out[0];
    float* const red_blue = out[1];
    float* const green_magenta = out[2];
    pool.run_ranges(count, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            const float r = trel_clamp(red[i], 0.0f, 255.0f);
            const float g = trel_clamp(green[i], 0.0f, 255.0f);
            const float b = trel_clamp(blue[i], 0.0f, 255.0f);
            luminance[i] = (r + g + b) * (1.0f / sqrt3);
            red_blue[i] = (r - b) * (1.0f / sqrt2);
            green_magenta[i] = (r - 2.0f * g + b) * (1.0f / sqrt6);
        }
    });
}

void from_opponent(worker_pool& pool, const float* const in[3], float* red, float* green,
                   float* blue, std::size_t count) {
    const float* const luminance = in[0];
    const float* const red_blue = in[1];
    const float* const green_magenta = in[2];
    pool.run_ranges(count, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            const float y = luminance[i] * (1.0f / sqrt3);
            const float u = red_blue[i] * (1.0f / sqrt2);
            const float v = green_magenta[i] * (1.0f / sqrt6);
            red[i] = trel_clamp(y + u + v, 0.0f, 255.0f);
            green[i] = trel_clamp(y - 2.0f * v, 0.0f, 255.0f);
            blue[i] = trel_clamp(y - u + v, 0.0f, 255.0f);
        }
    });
}

}  // namespace trel
