// SPDX-License-Identifier: MIT
// The filter library's conformance suite, run on both paths: OpenCL (PoCL
// here, with each shape of kernels) and the CPU path, each held to a
// double-precision reference.

#include "trel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_filter.h"
#include "device_choice.h"
#include "planes.h"
#include "worker_pool.h"

namespace {

using namespace testing_support;

// The threads the tests' direct runs of the CPU path share, as many as a
// context of the library would have.
trel::worker_pool& cpu_pool() {
    static trel::worker_pool pool(trel::default_threads());
    return pool;
}

// The filter written out plainly in double precision: the blocks' DCT by
// its definition, the passes its level's plan names (the garrote, Wiener
// passes, block-matching passes), each a weighted mean of the blocks'
// changes.
plane reference_filter(const plane& input, int width, int height, int levels, double threshold,
                       bool clamped = true, const plane* guide = nullptr) {
    const int n = trel::trel_block;
    const double pi = std::acos(-1.0);
    std::vector<double> basis(n * n);
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i)
            basis[k * n + i] =
                std::sqrt((k ? 2.0 : 1.0) / n) * std::cos(pi * (2 * i + 1) * k / (2 * n));
    std::vector<double> window(n);
    for (int i = 0; i < n; ++i) window[i] = trel::trel_block_window[i];
    const auto dct = [&](const std::vector<double>& block, bool inverse) {
        std::vector<double> out(n * n, 0.0);
        for (int u = 0; u < n; ++u)
            for (int v = 0; v < n; ++v)
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x) {
                        if (inverse) {
                            out[y * n + x] +=
                                basis[u * n + y] * basis[v * n + x] * block[u * n + v];
                        } else {
                            out[u * n + v] +=
                                basis[u * n + y] * basis[v * n + x] * block[y * n + x];
                        }
                    }
        return out;
    };
    const std::size_t size = input.size();
    // A plane that comes out clamped is taken into the grey levels on the
    // way in, as the library takes it, a value that is not a number as 0.
    std::vector<double> noisy(input.begin(), input.end());
    if (clamped)
        for (double& v : noisy) v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 255.0);
    // The plane the block-matching pass compares blocks in.
    const std::vector<double> matched =
        guide ? std::vector<double>(guide->begin(), guide->end()) : noisy;
    const auto block_at = [&](const std::vector<double>& p, long x0, long y0) {
        std::vector<double> block(n * n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                block[y * n + x] =
                    p[static_cast<std::size_t>(trel::trel_mirror(y0 + y, height)) * width +
                      trel::trel_mirror(x0 + x, width)];
        return block;
    };
    const double sigma2 = threshold * threshold;
    const double garrote2 = std::pow(double(trel::garrote_gain), 2) * sigma2;
    // `body` for the corner of each block of the grid `step` apart.
    const auto each_block = [&](int step, const auto& body) {
        const long columns = (width + n - 1) / step, rows = (height + n - 1) / step;
        for (long by = 0; by < rows; ++by)
            for (long bx = 0; bx < columns; ++bx)
                body(bx * step - (n - step), by * step - (n - step));
    };
    // A block's change, its result `back` less the noisy `block`, into the
    // sums, weighted by the window over the block's noise power.
    const auto add_change = [&](std::vector<double>& change, std::vector<double>& weight, long x0,
                                long y0, const std::vector<double>& back,
                                const std::vector<double>& block, double power) {
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                if (x0 + x < 0 || x0 + x >= width || y0 + y < 0 || y0 + y >= height) continue;
                const std::size_t at = static_cast<std::size_t>(y0 + y) * width + x0 + x;
                const double w = window[y] * window[x] / power;
                change[at] += w * (back[y * n + x] - block[y * n + x]);
                weight[at] += w;
            }
    };
    const auto pass = [&](long step, const std::vector<double>* estimate) {
        std::vector<double> change(size, 0.0), weight(size, 0.0);
        each_block(step, [&](long x0, long y0) {
            const std::vector<double> block = block_at(noisy, x0, y0);
            std::vector<double> c = dct(block, false);
            const std::vector<double> e =
                estimate ? dct(block_at(*estimate, x0, y0), false) : std::vector<double>();
            double power = 1.0;
            for (int i = 1; i < n * n; ++i) {
                const double gain = estimate                 ? e[i] * e[i] / (e[i] * e[i] + sigma2)
                                    : c[i] * c[i] > garrote2 ? 1.0 - garrote2 / (c[i] * c[i])
                                                             : 0.0;
                c[i] *= gain;
                power += gain * gain;
            }
            add_change(change, weight, x0, y0, dct(c, true), block, power);
        });
        std::vector<double> out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = noisy[i] + change[i] / weight[i];
        return out;
    };
    // The block-matching pass: each reference block of the garrote's grid
    // with the `group` - 1 blocks of the noisy plane nearest to it whose
    // corners lie within trel_match_radius each way (ties to the first in
    // scan order), their 2-D DCTs and across the group the orthonormal
    // Walsh-Hadamard transform, shrunk as the estimate's group guides.
    const auto group_pass = [&](const std::vector<double>& estimate, int group) {
        const int step = trel::trel_match_step, radius = trel::trel_match_radius;
        std::vector<double> change(size, 0.0), weight(size, 0.0);
        each_block(step, [&](long x0, long y0) {
            const std::vector<double> reference = block_at(matched, x0, y0);
            struct candidate {
                double distance;
                long x, y;
            };
            std::vector<candidate> candidates;
            for (long dy = -radius; dy <= radius; ++dy)
                for (long dx = -radius; dx <= radius; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    const std::vector<double> b = block_at(matched, x0 + dx, y0 + dy);
                    double d = 0;
                    for (int i = 0; i < n * n; ++i)
                        d += (b[i] - reference[i]) * (b[i] - reference[i]);
                    candidates.push_back({d, x0 + dx, y0 + dy});
                }
            std::stable_sort(
                candidates.begin(), candidates.end(),
                [](const candidate& a, const candidate& b) { return a.distance < b.distance; });
            candidates.insert(candidates.begin(), candidate{0.0, x0, y0});
            candidates.resize(group);
            std::vector<std::vector<double>> c(group), e(group), blocks(group);
            for (int j = 0; j < group; ++j) {
                blocks[j] = block_at(noisy, candidates[j].x, candidates[j].y);
                c[j] = dct(blocks[j], false);
                e[j] = dct(block_at(estimate, candidates[j].x, candidates[j].y), false);
            }
            const auto across = [&](const std::vector<std::vector<double>>& in) {
                std::vector<std::vector<double>> out(group, std::vector<double>(n * n, 0.0));
                for (int i = 0; i < group; ++i)
                    for (int j = 0; j < group; ++j) {
                        const double h =
                            (__builtin_popcount(i & j) % 2 ? -1.0 : 1.0) / std::sqrt(group);
                        for (int k = 0; k < n * n; ++k) out[i][k] += h * in[j][k];
                    }
                return out;
            };
            std::vector<std::vector<double>> cc = across(c);
            const std::vector<std::vector<double>> ee = across(e);
            double power = 0;
            for (int i = 0; i < group; ++i)
                for (int k = 0; k < n * n; ++k) {
                    const double gain = i == 0 && k == 0
                                            ? 1.0
                                            : ee[i][k] * ee[i][k] / (ee[i][k] * ee[i][k] + sigma2);
                    cc[i][k] *= gain;
                    power += gain * gain;
                }
            cc = across(cc);
            for (int j = 0; j < group; ++j)
                add_change(change, weight, candidates[j].x, candidates[j].y, dct(cc[j], true),
                           blocks[j], power);
        });
        std::vector<double> out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = noisy[i] + change[i] / weight[i];
        return out;
    };
    const trel::level_plan& plan = trel::plan_for(std::clamp(levels, 1, trel::max_levels));
    std::vector<double> result = pass(plan.pass[0].step, nullptr);
    for (int number = 2; number <= plan.count; ++number) {
        const trel::pass_plan& planned = plan.pass[number - 1];
        result = planned.kind == trel::pass_kind::matched ? group_pass(result, planned.group)
                                                          : pass(planned.step, &result);
    }
    plane out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = float(clamped ? std::clamp(result[i], 0.0, 255.0) : result[i]);
    return out;
}

// Three planes of a colour picture.
struct colour_planes {
    plane red, green, blue;
    bool operator==(const colour_planes& o) const {
        return red == o.red && green == o.green && blue == o.blue;
    }
};

// A picture whose channels share one smooth texture (waves across a ramp)
// under seeded noise of their own: what real colour pictures look like to
// the filter.
colour_planes shared_texture_picture(int width, int height, double noise, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> own(0.0, noise);
    const std::size_t size = static_cast<std::size_t>(width) * height;
    colour_planes p{plane(size), plane(size), plane(size)};
    const double base[3] = {70, 110, 140};
    plane* const channels[3] = {&p.red, &p.green, &p.blue};
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const double texture =
                    30 * std::sin(x / 3.0) * std::cos(y / 4.0) + 40.0 * x / std::max(width, 1);
                (*channels[c])[static_cast<std::size_t>(y) * width + x] =
                    float(std::clamp(std::round(base[c] + texture + own(random)), 0.0, 255.0));
            }
    return p;
}

// The opponent-colour filter written out in double precision: the
// transform, the reference filter unclamped on each plane, the transform
// back, clamped.
colour_planes reference_opponent(const colour_planes& in, int width, int height, int levels,
                                 double threshold) {
    const std::size_t size = in.red.size();
    const double r2 = std::sqrt(2.0), r3 = std::sqrt(3.0), r6 = std::sqrt(6.0);
    plane y(size), u(size), v(size);
    const auto taken = [](float value) {
        return std::isnan(value) ? 0.0 : std::clamp(double(value), 0.0, 255.0);
    };
    for (std::size_t i = 0; i < size; ++i) {
        const double r = taken(in.red[i]), g = taken(in.green[i]), b = taken(in.blue[i]);
        y[i] = float((r + g + b) / r3);
        u[i] = float((r - b) / r2);
        v[i] = float((r - 2 * g + b) / r6);
    }
    // The colour differences match their blocks in the noisy luminance.
    u = reference_filter(u, width, height, levels, threshold, false, &y);
    v = reference_filter(v, width, height, levels, threshold, false, &y);
    y = reference_filter(y, width, height, levels, threshold, false);
    colour_planes out{plane(size), plane(size), plane(size)};
    for (std::size_t i = 0; i < size; ++i) {
        const double l = y[i] / r3, a = u[i] / r2, b = v[i] / r6;
        out.red[i] = float(std::clamp(l + a + b, 0.0, 255.0));
        out.green[i] = float(std::clamp(l - 2 * b, 0.0, 255.0));
        out.blue[i] = float(std::clamp(l - a + b, 0.0, 255.0));
    }
    return out;
}

double squared_error(const plane& a, const plane& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum;
}

// Every value finite and within 0..255.
bool within_grey_levels(const plane& p) {
    return std::all_of(p.begin(), p.end(), [](float v) { return v >= 0.0f && v <= 255.0f; });
}

double deviation(const plane& p) {
    double mean = 0, square = 0;
    for (float v : p) mean += v;
    mean /= p.size();
    for (float v : p) square += (v - mean) * (v - mean);
    return std::sqrt(square / p.size());
}

// The OpenCL path with each shape of kernels (a band of rows a work-item, a
// pixel a work-item), and the CPU path.
enum class path { opencl_bands, opencl_pixels, cpu };

std::string path_name(path on) {
    return on == path::opencl_bands    ? "OpenCLBands"
           : on == path::opencl_pixels ? "OpenCLPixels"
                                       : "Cpu";
}

void PrintTo(path on, std::ostream* out) {
    *out << path_name(on);
}

// Sets the library up on one path for each test and releases it after.
class trel_on_a_path : public ::testing::Test {
protected:
    void set_up(path on) {
        testing::internal::CaptureStderr();
        const bool opencl = on != path::cpu;
        if (opencl) setenv("TREL_KERNELS", on == path::opencl_bands ? "bands" : "pixels", 1);
        gpu_init(opencl ? 0 : 1000);
        unsetenv("TREL_KERNELS");
        gpu_trel_init();
        const std::string said = testing::internal::GetCapturedStderr();
        const std::string taken = "filtering on OpenCL device 0, ";
        const std::size_t at = said.find(taken);
        if (opencl && at == std::string::npos) {
            GTEST_SKIP() << "no OpenCL device: " << said;
        }
        // "<device> (<platform>)"; the device's own name may hold brackets.
        if (opencl)
            device_name = said.substr(at + taken.size(), said.rfind(" (") - at - taken.size());
    }
    void TearDown() override {
        gpu_trel_dinit();
        gpu_dinit();
    }

    plane filtered(plane p, int width, int height, int levels, float threshold) {
        gpu_trel_filter(p.data(), width, height, levels, threshold);
        return p;
    }

    colour_planes filtered(colour_planes p, int width, int height, int levels, float threshold,
                           int colour) {
        gpu_trel_filter_colour(p.red.data(), p.green.data(), p.blue.data(), width, height, levels,
                               threshold, colour);
        return p;
    }

    // A libtrel 1 context on the same path, whose log at `level` is
    // gathered in `said` as "trel: " lines.
    trel_context* context_on_path(path on, int level, std::string& said) {
        trel_options options;
        trel_options_default(&options);
        options.device = on == path::cpu ? TREL_DEVICE_CPU : 0;
        options.log_level = level;
        options.log_user = &said;
        options.log = [](void* user, int32_t, const char* message) {
            *static_cast<std::string*>(user) += std::string("trel: ") + message + "\n";
        };
        if (on != path::cpu)
            setenv("TREL_KERNELS", on == path::opencl_bands ? "bands" : "pixels", 1);
        trel_context* context = nullptr;
        EXPECT_GE(trel_context_create(&options, &context), 0);
        unsetenv("TREL_KERNELS");
        return context;
    }

    std::string device_name;  // on the OpenCL path
};

class TrelFilter : public trel_on_a_path, public ::testing::WithParamInterface<path> {
protected:
    void SetUp() override { set_up(GetParam()); }
};

struct size_case {
    int width, height;
};
// The widest and tallest planes are rows and columns of 16K pixels.
const std::vector<size_case> sizes = {{1, 1},   {1, 7},     {7, 1},     {3, 5},      {16, 16},
                                      {33, 17}, {16384, 1}, {1, 16384}, {1920, 1080}};
const std::vector<int> level_counts = {1, 5, 10, 16};

void PrintTo(const size_case& size, std::ostream* out) {
    *out << size.width << "x" << size.height;
}

// A row for each path and plane size, so that the large planes of the three
// paths run side by side and a failure names its path and size.
class TrelFilterBySize : public trel_on_a_path,
                         public ::testing::WithParamInterface<std::tuple<path, size_case>> {
protected:
    void SetUp() override { set_up(std::get<0>(GetParam())); }
};

TEST_P(TrelFilterBySize, LeavesWhatItShouldAlone) {
    const size_case size = std::get<1>(GetParam());
    for (int levels : level_counts) {
        SCOPED_TRACE("levels " + std::to_string(levels));
        const plane noisy = noisy_plane(size.width, size.height, 128, 40, 7);
        EXPECT_EQ(filtered(noisy, size.width, size.height, levels, 0.0f), noisy) << "threshold 0";
        const plane constant(noisy.size(), 77.0f);
        EXPECT_EQ(filtered(constant, size.width, size.height, levels, 25.0f), constant)
            << "constant";
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, TrelFilterBySize,
                         ::testing::Combine(::testing::Values(path::opencl_bands,
                                                              path::opencl_pixels, path::cpu),
                                            ::testing::ValuesIn(sizes)),
                         [](const auto& info) {
                             const size_case size = std::get<1>(info.param);
                             return path_name(std::get<0>(info.param)) + "_" +
                                    std::to_string(size.width) + "x" + std::to_string(size.height);
                         });

TEST_P(TrelFilter, AgreesWithTheReferenceAndTheCpuPath) {
    for (const size_case& size : sizes) {
        if (size.width * size.height > 100000) continue;  // the reference is slow
        for (int levels : level_counts) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         " levels " + std::to_string(levels));
            const plane noisy = noisy_plane(size.width, size.height, 128, 30, 11);
            const plane ours = filtered(noisy, size.width, size.height, levels, 12.0f);
            EXPECT_LE(max_difference(
                          ours, reference_filter(noisy, size.width, size.height, levels, 12.0)),
                      1e-3f);
            plane cpu = noisy;
            trel::cpu_filter direct;
            direct.run(cpu_pool(), cpu.data(), size.width, size.height, levels, 12.0f);
            EXPECT_LE(max_difference(ours, cpu), 1e-3f);
        }
    }
    // The full-size frame against the CPU path alone.
    const plane big = noisy_plane(1920, 1080, 128, 30, 12);
    plane cpu = big;
    trel::cpu_filter direct;
    direct.run(cpu_pool(), cpu.data(), 1920, 1080, 5, 10.0f);
    EXPECT_LE(max_difference(filtered(big, 1920, 1080, 5, 10.0f), cpu), 1e-3f);
}

// The speed line, in a context's log at TREL_LOG_DEBUG: the first at once,
// then at most one a second, each with the size, the level count, the mean
// time of the planes since the line before and where they ran; a new size
// starts a new mean. On a device asked to profile (TREL_PROFILE=1) each is
// followed by the device's time in each kernel that ran.
TEST_P(TrelFilter, SaysItsSpeedAtMostOnceASecond) {
    using clock = std::chrono::steady_clock;
    const std::regex speed_line(
        "trel: ([0-9]+)x([0-9]+) plane, ([0-9]+) levels?: ([0-9]+\\.[0-9]+) ms a plane, "
        "mean of ([0-9]+), on (.+)");
    const std::regex kernel_line("trel: the device's kernels a plane: (.+)");
    struct line {
        std::string size, where;
        int levels;
        double mean_ms;
        long planes;
        std::string kernels;  // the line after it, on a device
    };
    const auto lines_of = [&](const std::string& said) {
        std::vector<line> lines;
        std::istringstream in(said);
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (std::regex_match(text, m, kernel_line) && !lines.empty() &&
                lines.back().kernels.empty()) {
                lines.back().kernels = m[1];
                continue;
            }
            if (!std::regex_match(text, m, speed_line)) {
                ADD_FAILURE() << "not a speed line: " << text;
                continue;
            }
            lines.push_back({m[1].str() + "x" + m[2].str(), m[6], std::stoi(m[3]), std::stod(m[4]),
                             std::stol(m[5]), ""});
        }
        return lines;
    };
    const std::string where = GetParam() == path::cpu ? "the CPU" : device_name;
    std::string said;
    setenv("TREL_PROFILE", "1", 1);
    const std::unique_ptr<trel_context, void (*)(trel_context*)> context(
        context_on_path(GetParam(), TREL_LOG_DEBUG, said),
        [](trel_context* c) { trel_context_destroy(&c); });
    unsetenv("TREL_PROFILE");
    ASSERT_NE(context, nullptr);
    const auto taken = [&] {
        std::string lines;
        // The device's name, said once the context is made, is no speed line.
        for (std::size_t at = 0; at < said.size();) {
            const std::size_t end = said.find('\n', at) + 1;
            const std::string text = said.substr(at, end - at);
            if (text.find("filtering on OpenCL device") == std::string::npos) lines += text;
            at = end;
        }
        said.clear();
        return lines;
    };
    taken();
    trel_params params;
    trel_params_default(&params);
    params.levels = 2;
    params.threshold = 10.0f;
    plane p = noisy_plane(40, 30, 128, 20, 2);
    const auto filter_for = [&](int width, int height, clock::duration how_long) {
        long calls = 0;
        const auto start = clock::now();
        do {
            trel_filter_plane(context.get(), &params, width, height, p.data(),
                              sizeof(float) * width);
            ++calls;
        } while (clock::now() - start < how_long);
        return std::pair{calls, clock::now() - start};
    };

    trel_filter_plane(context.get(), &params, 40, 30, p.data(), sizeof(float) * 40);
    std::vector<line> first = lines_of(taken());
    ASSERT_EQ(first.size(), 1u) << "the first plane is said at once";
    EXPECT_EQ(first[0].size, "40x30");
    EXPECT_EQ(first[0].levels, 2);
    EXPECT_EQ(first[0].planes, 1);
    EXPECT_EQ(first[0].where, where);
    EXPECT_EQ(first[0].kernels.empty(), GetParam() == path::cpu) << first[0].kernels;

    const auto [calls, took] = filter_for(40, 30, std::chrono::milliseconds(2300));
    const auto [new_calls, new_took] = filter_for(30, 40, std::chrono::milliseconds(1100));
    const std::vector<line> lines = lines_of(taken());
    const double seconds = std::chrono::duration<double>(took + new_took).count();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds))
        << "at most one a second after the first";
    long planes = 0;
    const std::regex kernel_times(
        "(clear_sums [0-9]+\\.[0-9]+ ms \\(1\\), )?(block_rows|blocks) [0-9]+\\.[0-9]+ ms "
        "\\([0-9]+\\), finish [0-9]+\\.[0-9]+ ms \\(2\\)");
    for (const line& l : lines) {
        EXPECT_EQ(l.levels, 2);
        EXPECT_EQ(l.where, where);
        if (GetParam() == path::cpu) {
            EXPECT_EQ(l.kernels, "");
        } else {
            EXPECT_TRUE(std::regex_match(l.kernels, kernel_times)) << l.kernels;
        }
        EXPECT_GT(l.mean_ms, 0.0);
        EXPECT_LT(l.mean_ms, 1000.0 * seconds / l.planes)
            << "a mean of the planes since the line before";
        planes += l.planes;
    }
    EXPECT_LE(planes, calls + new_calls);
    EXPECT_EQ(lines.front().size, "40x30");
    EXPECT_EQ(lines.back().size, "30x40") << "the new size, after a second of it";
    EXPECT_LE(lines.back().planes, new_calls) << "its mean counts the new size alone";
}

// A plane on a page boundary is read where it lies by a device that shares
// host memory, any other is copied in: the two give the same result.
TEST_P(TrelFilter, GivesTheSameResultWhereverThePlaneLies) {
    const int width = 97, height = 61;
    const plane noisy = noisy_plane(width, height, 128, 30, 9);
    const std::size_t count = noisy.size();
    const std::unique_ptr<float[], decltype(&std::free)> memory(
        static_cast<float*>(
            std::aligned_alloc(4096, 4096 * ((count + 1) * sizeof(float) / 4096 + 1))),
        &std::free);
    ASSERT_NE(memory, nullptr);
    plane results[2];
    for (int shift : {0, 1}) {
        float* p = memory.get() + shift;
        std::copy(noisy.begin(), noisy.end(), p);
        gpu_trel_filter(p, width, height, 4, 12.0f);
        results[shift].assign(p, p + count);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_GT(max_difference(results[0], noisy), 1.0f) << "the plane was filtered";
}

TEST_P(TrelFilter, RemovesNoiseAndKeepsEdges) {
    const plane noise = noisy_plane(256, 256, 128, 8, 3);
    const plane denoised = filtered(noise, 256, 256, 5, 8.0f);
    EXPECT_LT(deviation(denoised), 0.35 * deviation(noise));

    plane step(256 * 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 256; ++x) step[y * 256 + x] = x < 128 ? 64.0f : 192.0f;
    const plane kept = filtered(step, 256, 64, 5, 8.0f);
    for (int y = 0; y < 64; ++y) {
        EXPECT_NEAR(kept[y * 256 + 125], 64.0f, 4.0f);
        EXPECT_NEAR(kept[y * 256 + 130], 192.0f, 4.0f);
    }
}

// A texture that repeats, under noise: from 4 levels the blocks that match
// each other are filtered together, each standing in for another draw of
// the noise, and leave clearly less error than three passes block by block.
TEST_P(TrelFilter, FiltersRepeatedTextureBetterWithMatchedBlocks) {
    const int width = 192, height = 128;
    plane clean(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            clean[static_cast<std::size_t>(y) * width + x] =
                float(std::round(128 + 50 * std::sin(x * 0.9) * std::cos(y * 0.7)));
    plane noisy = clean;
    std::mt19937 random(4);
    std::normal_distribution<double> noise(0.0, 15.0);
    for (float& v : noisy) v = float(std::clamp(std::round(v + noise(random)), 0.0, 255.0));
    const double blocks = squared_error(filtered(noisy, width, height, 3, 15.0f), clean);
    const double matched = squared_error(filtered(noisy, width, height, 4, 15.0f), clean);
    EXPECT_LT(matched, 0.8 * blocks) << "levels 3: " << blocks << ", levels 4: " << matched;
}

// From 5 levels on, each level count is a filter of its own: on both paths
// it agrees with the CPU path and the double reference and differs from the
// level below, in either colour mode. Where it moves the garrote to finer
// grids (5 and 6) it leaves no more error than the level below on a seeded
// texture under noise; the Wiener pass at every pixel (7) and the further
// block-matching passes (8 to 10) gain on photographs and most moving
// footage (docs/filter.md) but not on every plane, so they are held to
// agreeing and differing alone.
TEST_P(TrelFilter, EachLevelFromFiveIsAFilterOfItsOwn) {
    struct level_case {
        int levels;
        bool gains_here;
    };
    const std::vector<level_case> rows = {{5, true},  {6, true},  {7, false},
                                          {8, false}, {9, false}, {10, false}};
    const int width = 96, height = 64;
    plane clean(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            clean[static_cast<std::size_t>(y) * width + x] =
                float(std::round(128 + 50 * std::sin(x * 0.9) * std::cos(y * 0.7)));
    plane noisy = clean;
    std::mt19937 random(23);
    std::normal_distribution<double> noise(0.0, 18.0);
    for (float& v : noisy) v = float(std::clamp(std::round(v + noise(random)), 0.0, 255.0));
    const colour_planes picture = shared_texture_picture(width, height, 15, 8);
    // Its noise far below half a grey level: the texture as rounded, clean.
    const colour_planes picture_clean = shared_texture_picture(width, height, 1e-6, 8);
    const auto colour_error = [&](const colour_planes& p) {
        return squared_error(p.red, picture_clean.red) +
               squared_error(p.green, picture_clean.green) +
               squared_error(p.blue, picture_clean.blue);
    };
    plane below = filtered(noisy, width, height, 4, 18.0f);
    colour_planes colours_below = filtered(picture, width, height, 4, 15.0f, TREL_COLOUR_OPPONENT);
    for (const level_case& row : rows) {
        SCOPED_TRACE("levels " + std::to_string(row.levels));
        const plane out = filtered(noisy, width, height, row.levels, 18.0f);
        plane cpu = noisy;
        trel::cpu_filter().run(cpu_pool(), cpu.data(), width, height, row.levels, 18.0f);
        EXPECT_LE(max_difference(out, cpu), 1e-3f);
        EXPECT_LE(max_difference(out, reference_filter(noisy, width, height, row.levels, 18.0)),
                  1e-3f);
        EXPECT_NE(out, below);
        const colour_planes colours =
            filtered(picture, width, height, row.levels, 15.0f, TREL_COLOUR_OPPONENT);
        EXPECT_FALSE(colours == colours_below);
        if (row.gains_here) {
            EXPECT_LE(squared_error(out, clean), squared_error(below, clean));
            EXPECT_LE(colour_error(colours), colour_error(colours_below));
        }
        below = out;
        colours_below = colours;
    }
}

// Matching compares the noisy plane's values in one order of sums, so a
// device picks the blocks the CPU path picks on planes of any values, not
// only of whole grey levels where every sum is exact.
TEST_P(TrelFilter, MatchesTheSameBlocksAsTheCpuPath) {
    for (const size_case& size : {size_case{33, 17}, size_case{160, 120}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        plane p = noisy_plane(size.width, size.height, 120, 25, 31);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = p[i] * 0.731f + float(i % 7) / 9.0f;
        plane cpu = p;
        trel::cpu_filter direct;
        direct.run(cpu_pool(), cpu.data(), size.width, size.height, 4, 11.0f);
        EXPECT_LE(max_difference(filtered(p, size.width, size.height, 4, 11.0f), cpu), 1e-3f);
    }
}

// The blocks lie alike seen from either side where a side is a whole number
// of block steps: 44 wide, flipped left to right; any side, transposed.
TEST_P(TrelFilter, CommutesWithTransposingAndFlipping) {
    const int width = 44, height = 29;
    const plane p = noisy_plane(width, height, 120, 35, 5);
    const plane out = filtered(p, width, height, 4, 15.0f);
    plane transposed(p.size()), flipped(p.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            transposed[x * height + y] = p[y * width + x];
            flipped[y * width + (width - 1 - x)] = p[y * width + x];
        }
    const plane out_t = filtered(transposed, height, width, 4, 15.0f);
    const plane out_f = filtered(flipped, width, height, 4, 15.0f);
    float worst_t = 0, worst_f = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            worst_t = std::max(worst_t, std::abs(out_t[x * height + y] - out[y * width + x]));
            worst_f = std::max(worst_f,
                               std::abs(out_f[y * width + (width - 1 - x)] - out[y * width + x]));
        }
    EXPECT_LE(worst_t, 1e-3f);
    EXPECT_LE(worst_f, 1e-3f);
}

struct argument_case {
    const char* name;
    int levels;
    float threshold;
};

TEST_P(TrelFilter, TakesItsArgumentsAsTheyCome) {
    const plane p = noisy_plane(20, 10, 128, 30, 9);
    const std::vector<argument_case> untouched = {
        {"levels 0", 0, 10.0f},
        {"levels -3", -3, 10.0f},
        {"threshold 0", 3, 0.0f},
        {"threshold -5", 3, -5.0f},
        {"threshold NaN", 3, std::nanf("")},
    };
    for (const argument_case& row : untouched) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(filtered(p, 20, 10, row.levels, row.threshold), p);
    }
    EXPECT_EQ(filtered(p, 20, 10, 40, 10.0f), filtered(p, 20, 10, 16, 10.0f))
        << "levels above 16 count as 16";
    EXPECT_NE(filtered(p, 20, 10, 2, 10.0f), p);

    testing::internal::CaptureStderr();
    gpu_trel_filter(nullptr, 20, 10, 3, 10.0f);
    plane q = p;
    gpu_trel_filter(q.data(), 0, 10, 3, 10.0f);
    gpu_trel_filter(q.data(), 20, -1, 3, 10.0f);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(q, p);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "said once: " << said;
}

struct threshold_case {
    const char* name;
    float threshold;
};

// The level counts whose passes differ, where the opponent colours are
// held to what the planes are held to at every level count.
bool passes_differ_from_before(int levels) {
    return levels <= 10 || levels == 16;
}

// Every threshold the filter takes gives grey levels, finite, within 1e-3
// of the double reference's, at every level count and in opponent colours
// too; regression rows: a threshold whose square is 0 in single precision
// made Wiener gains of 0 / 0 and, from 2 levels on, pixels of NaN, black on
// the screen.
TEST_P(TrelFilter, GivesGreyLevelsForEveryThreshold) {
    const int width = 24, height = 20;
    const std::vector<threshold_case> cases = {
        {"1e-30", 1e-30f},
        {"the smallest denormal, 1e-45", std::numeric_limits<float>::denorm_min()},
        {"a denormal, 1e-40", 1e-40f},
        {"the smallest normal float", std::numeric_limits<float>::min()},
        {"1e-20, whose square is a denormal", 1e-20f},
        {"1e20, whose square is infinite", 1e20f},
        {"the largest float", std::numeric_limits<float>::max()},
    };
    const plane noisy = noisy_plane(width, height, 128, 30, 17);
    const colour_planes picture = shared_texture_picture(width, height, 12, 5);
    for (const threshold_case& row : cases) {
        for (int levels = 1; levels <= 16; ++levels) {
            SCOPED_TRACE(std::string(row.name) + ", levels " + std::to_string(levels));
            const plane out = filtered(noisy, width, height, levels, row.threshold);
            EXPECT_TRUE(within_grey_levels(out));
            EXPECT_LE(
                max_difference(out, reference_filter(noisy, width, height, levels, row.threshold)),
                1e-3f);
            if (!passes_differ_from_before(levels)) continue;
            const colour_planes colours =
                filtered(picture, width, height, levels, row.threshold, TREL_COLOUR_OPPONENT);
            EXPECT_TRUE(within_grey_levels(colours.red) && within_grey_levels(colours.green) &&
                        within_grey_levels(colours.blue));
        }
    }
}

struct bad_value_case {
    const char* name;
    float value;
    float taken;  // the grey level it is taken as
};

// A pixel that is no grey level (not a number, infinite, far out of range)
// is taken as the nearest one, NaN as 0: the plane comes out as with that
// grey level there, the double reference's within 1e-3, changed only near
// the pixel, and opponent colours likewise; regression rows: a NaN or
// infinite pixel made NaN of every pixel its blocks reached, 1e30 of the
// whole plane.
TEST_P(TrelFilter, TakesAPixelOutsideTheGreyLevelsAsTheNearestOne) {
    const std::vector<bad_value_case> cases = {
        {"NaN", std::nanf(""), 0.0f}, {"+inf", INFINITY, 255.0f}, {"-inf", -INFINITY, 0.0f},
        {"1e30", 1e30f, 255.0f},      {"-1e30", -1e30f, 0.0f},
    };
    // The pixel (x, y) of a plane, and the middle one of a small plane for
    // the reference and of a picture's green plane.
    const int width = 96, height = 96, x = 40, y = 44, small = 20;
    const auto at = [](int w, int px, int py) { return static_cast<std::size_t>(py) * w + px; };
    const std::size_t bad_at = at(width, x, y), small_bad_at = at(small, small / 2, small / 2);
    const plane clean = noisy_plane(width, height, 128, 20, 23);
    const plane clean_small = noisy_plane(small, small, 128, 20, 24);
    const colour_planes picture = shared_texture_picture(small, small, 12, 6);
    const auto with = [](plane p, std::size_t i, float value) {
        p[i] = value;
        return p;
    };
    const auto picture_with = [&](float value) {
        colour_planes p = picture;
        p.green = with(p.green, small_bad_at, value);
        return p;
    };
    for (int levels = 1; levels <= 16; ++levels) {
        const plane clean_out = filtered(clean, width, height, levels, 15.0f);
        // Black and white there, what the bad values are held to.
        std::map<float, plane> as_taken;
        std::map<float, colour_planes> colours_as_taken;
        for (float taken : {0.0f, 255.0f}) {
            as_taken[taken] = filtered(with(clean, bad_at, taken), width, height, levels, 15.0f);
            colours_as_taken[taken] =
                filtered(picture_with(taken), small, small, levels, 12.0f, TREL_COLOUR_OPPONENT);
        }
        for (const bad_value_case& row : cases) {
            SCOPED_TRACE(std::string(row.name) + ", levels " + std::to_string(levels));
            const plane out =
                filtered(with(clean, bad_at, row.value), width, height, levels, 15.0f);
            EXPECT_TRUE(within_grey_levels(out));
            EXPECT_EQ(out, as_taken.at(row.taken))
                << "as with grey level " << row.taken << " there";
            // A pass changes pixels at most a block's reach (7) from what it
            // reads, a block-matching pass twice its radius (4) further:
            // three passes reach less than 32 pixels, more passes further.
            const trel::level_plan& plan = trel::plan_for(levels);
            int reach = 0;
            for (int pass = 0; pass < plan.count; ++pass)
                reach +=
                    trel::trel_block - 1 +
                    (plan.pass[pass].kind == trel::pass_kind::matched ? 2 * trel::trel_match_radius
                                                                      : 0);
            reach = std::max(reach, 32);
            long changed_far = 0;
            for (int py = 0; py < height; ++py)
                for (int px = 0; px < width; ++px)
                    if (std::max(std::abs(px - x), std::abs(py - y)) > reach &&
                        out[at(width, px, py)] != clean_out[at(width, px, py)])
                        ++changed_far;
            EXPECT_EQ(changed_far, 0) << "pixels changed more than " << reach << " pixels away";

            const plane bad_small = with(clean_small, small_bad_at, row.value);
            EXPECT_LE(max_difference(filtered(bad_small, small, small, levels, 15.0f),
                                     reference_filter(bad_small, small, small, levels, 15.0)),
                      1e-3f);
            EXPECT_EQ(filtered(picture_with(row.value), small, small, levels, 12.0f,
                               TREL_COLOUR_OPPONENT),
                      colours_as_taken.at(row.taken))
                << "opponent colours as with grey level " << row.taken << " there";
        }
    }
}

TEST_P(TrelFilter, FollowsAChangeOfSize) {
    for (const size_case& size :
         {size_case{33, 17}, size_case{16, 16}, size_case{64, 3}, size_case{33, 17}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const plane p = noisy_plane(size.width, size.height, 100, 30, 21);
        plane cpu = p;
        trel::cpu_filter fresh;
        fresh.run(cpu_pool(), cpu.data(), size.width, size.height, 3, 9.0f);
        EXPECT_LE(max_difference(filtered(p, size.width, size.height, 3, 9.0f), cpu), 1e-3f);
    }
}

// RGB mode is gpu_trel_filter on each plane; opponent mode agrees with the
// double-precision reference (its planes' errors summed by the transform
// back, so within 2e-3) at the sizes of the conformance rows.
TEST_P(TrelFilter, FiltersColoursOneByOneOrAsOpponentColours) {
    for (const size_case& size : sizes) {
        if (size.width * size.height > 100000) continue;  // the reference is slow
        for (int levels : {1, 2, 4}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         " levels " + std::to_string(levels));
            const colour_planes p = shared_texture_picture(size.width, size.height, 12, 3);
            const colour_planes rgb =
                filtered(p, size.width, size.height, levels, 12.0f, TREL_COLOUR_RGB);
            EXPECT_EQ(rgb.red, filtered(p.red, size.width, size.height, levels, 12.0f));
            EXPECT_EQ(rgb.green, filtered(p.green, size.width, size.height, levels, 12.0f));
            EXPECT_EQ(rgb.blue, filtered(p.blue, size.width, size.height, levels, 12.0f));
            const colour_planes opponent =
                filtered(p, size.width, size.height, levels, 12.0f, TREL_COLOUR_OPPONENT);
            const colour_planes expected =
                reference_opponent(p, size.width, size.height, levels, 12.0);
            EXPECT_LE(max_difference(opponent.red, expected.red), 2e-3f);
            EXPECT_LE(max_difference(opponent.green, expected.green), 2e-3f);
            EXPECT_LE(max_difference(opponent.blue, expected.blue), 2e-3f);
        }
    }
}

struct opponent_case {
    int width, height, levels;
};

// Opponent colours as the CPU path gives them, for two pictures in turn on
// one context (the three planes of a picture match their blocks in its
// luminance once, and the next picture matches anew): sizes not a multiple
// of a block or of the matching's rows, one-pixel strips, the full frame
// and the largest level count.
TEST_P(TrelFilter, AgreesWithTheCpuPathInOpponentColours) {
    if (GetParam() == path::cpu) GTEST_SKIP() << "the CPU path is the oracle";
    const std::vector<opponent_case> cases = {
        {1920, 1080, 4}, {1920, 1080, 16}, {1, 300, 4}, {300, 1, 5},
        {37, 23, 4},     {8, 8, 10},       {1, 1, 4},   {61, 45, 3},
    };
    std::string said;
    const std::unique_ptr<trel_context, void (*)(trel_context*)> cpu(
        context_on_path(path::cpu, TREL_LOG_NONE, said),
        [](trel_context* c) { trel_context_destroy(&c); });
    ASSERT_NE(cpu, nullptr);
    for (const opponent_case& row : cases) {
        trel_params params;
        trel_params_default(&params);
        params.levels = row.levels;
        params.threshold = 12.0f;
        params.colour = TREL_COLOUR_OPPONENT;
        const std::size_t w = sizeof(float) * static_cast<std::size_t>(row.width);
        const std::size_t strides[3] = {w, w, w};
        for (unsigned seed : {31u, 32u}) {
            SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " levels " +
                         std::to_string(row.levels) + " seed " + std::to_string(seed));
            const colour_planes p = shared_texture_picture(row.width, row.height, 12, seed);
            const colour_planes ours =
                filtered(p, row.width, row.height, row.levels, 12.0f, TREL_COLOUR_OPPONENT);
            colour_planes expected = p;
            float* const planes[3] = {expected.red.data(), expected.green.data(),
                                      expected.blue.data()};
            ASSERT_EQ(
                trel_filter_colour(cpu.get(), &params, row.width, row.height, planes, strides),
                TREL_OK);
            EXPECT_LE(max_difference(ours.red, expected.red), 1e-3f);
            EXPECT_LE(max_difference(ours.green, expected.green), 1e-3f);
            EXPECT_LE(max_difference(ours.blue, expected.blue), 1e-3f);
        }
    }
}

// Noise of each channel's own over a texture the channels share: the
// opponent colours put the texture in the luminance and most of the noise
// in the colour differences, so they leave less error than the channels
// filtered one by one.
TEST_P(TrelFilter, OpponentColoursTellSharedDetailFromNoise) {
    const int width = 128, height = 96;
    const colour_planes clean = shared_texture_picture(width, height, 0, 8);
    colour_planes noisy = clean;
    std::mt19937 random(9);
    std::normal_distribution<double> noise(0.0, 10.0);
    for (plane* p : {&noisy.red, &noisy.green, &noisy.blue})
        for (float& v : *p) v = float(std::clamp(v + noise(random), 0.0, 255.0));
    const auto error = [&](const colour_planes& p) {
        return squared_error(p.red, clean.red) + squared_error(p.green, clean.green) +
               squared_error(p.blue, clean.blue);
    };
    const double rgb = error(filtered(noisy, width, height, 2, 10.0f, TREL_COLOUR_RGB));
    const double opponent = error(filtered(noisy, width, height, 2, 10.0f, TREL_COLOUR_OPPONENT));
    EXPECT_LT(rgb, 0.5 * error(noisy)) << "the channels one by one remove noise";
    EXPECT_LT(opponent, 0.8 * rgb) << "the opponent colours remove more";
}

TEST_P(TrelFilter, LeavesColoursAloneWhereItShould) {
    const colour_planes p = shared_texture_picture(20, 10, 10, 4);
    const std::vector<argument_case> untouched = {
        {"levels 0", 0, 10.0f},
        {"threshold 0", 3, 0.0f},
        {"threshold infinite", 3, INFINITY},
        {"threshold NaN", 3, std::nanf("")},
    };
    for (const argument_case& row : untouched) {
        for (int colour : {TREL_COLOUR_RGB, TREL_COLOUR_OPPONENT}) {
            SCOPED_TRACE(std::string(row.name) + ", colour mode " + std::to_string(colour));
            EXPECT_EQ(filtered(p, 20, 10, row.levels, row.threshold, colour), p);
        }
    }
    EXPECT_EQ(filtered(p, 20, 10, 40, 10.0f, TREL_COLOUR_OPPONENT),
              filtered(p, 20, 10, 16, 10.0f, TREL_COLOUR_OPPONENT))
        << "levels above 16 count as 16";

    testing::internal::CaptureStderr();
    colour_planes q = p;
    for (int colour : {2, -1}) {
        gpu_trel_filter_colour(q.red.data(), q.green.data(), q.blue.data(), 20, 10, 2, 10.0f,
                               colour);
    }
    const std::string said_colour = testing::internal::GetCapturedStderr();
    EXPECT_EQ(q, p);
    EXPECT_EQ(std::count(said_colour.begin(), said_colour.end(), '\n'), 1)
        << "an unknown colour mode said once: " << said_colour;

    testing::internal::CaptureStderr();
    gpu_trel_filter_colour(q.red.data(), nullptr, q.blue.data(), 20, 10, 2, 10.0f,
                           TREL_COLOUR_OPPONENT);
    gpu_trel_filter_colour(q.red.data(), q.green.data(), q.blue.data(), 20, 0, 2, 10.0f,
                           TREL_COLOUR_RGB);
    const std::string said_plane = testing::internal::GetCapturedStderr();
    EXPECT_EQ(q, p);
    EXPECT_EQ(std::count(said_plane.begin(), said_plane.end(), '\n'), 1)
        << "a bad plane said once: " << said_plane;
}

INSTANTIATE_TEST_SUITE_P(BothPaths, TrelFilter,
                         ::testing::Values(path::opencl_bands, path::opencl_pixels, path::cpu),
                         [](const auto& info) { return path_name(info.param); });

// Each band of rows recomputes the rows around it that it reads, in the same
// order as the band that owns them, so the result is the same bit for bit
// whatever the number of threads, including bands thinner than the variance
// window and more bands than rows.
// What runs for what a context asks, given the devices there are (in
// trel_options' order): the library's choice takes the first device that
// is not a CPU and the CPU path where there is none, since the CPU path
// outruns an OpenCL driver on the same cores; a device asked for by its
// number is taken whatever it is.
TEST(DeviceChoice, TakesTheFirstDeviceThatIsNoCpuUnlessOneIsNamed) {
    using trel::device_kind;
    const device_kind cpu = device_kind::host_cpu, gpu = device_kind::other;
    struct choice_case {
        const char* name;
        std::int32_t asked;
        std::vector<device_kind> devices;
        std::int32_t taken;
    };
    const std::vector<choice_case> cases = {
        {"auto, no OpenCL", TREL_DEVICE_AUTO, {}, TREL_DEVICE_CPU},
        {"auto, PoCL alone", TREL_DEVICE_AUTO, {cpu}, TREL_DEVICE_CPU},
        {"auto, two CPU devices", TREL_DEVICE_AUTO, {cpu, cpu}, TREL_DEVICE_CPU},
        {"auto, a GPU and PoCL", TREL_DEVICE_AUTO, {gpu, cpu}, 0},
        {"auto, two GPUs", TREL_DEVICE_AUTO, {gpu, gpu, cpu}, 0},
        {"auto, an accelerator after PoCL", TREL_DEVICE_AUTO, {cpu, gpu}, 1},
        {"device 0 named, PoCL alone", 0, {cpu}, 0},
        {"device 1 named, a GPU and PoCL", 1, {gpu, cpu}, 1},
        {"the CPU path named, a GPU", TREL_DEVICE_CPU, {gpu}, TREL_DEVICE_CPU},
        {"a device that is not there", 5, {gpu}, 5},
    };
    for (const choice_case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(trel::device_to_take(row.asked, row.devices), row.taken);
    }
}

TEST(TrelCpuPath, GivesTheSameResultOnAnyNumberOfThreads) {
    for (const size_case& size : {size_case{33, 17}, size_case{5, 3}, size_case{640, 360}}) {
        for (int levels : {1, 2, 6}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         " levels " + std::to_string(levels));
            const plane noisy = noisy_plane(size.width, size.height, 128, 30, 4);
            std::vector<plane> results;
            for (unsigned threads : {1u, 2u, 7u, 24u}) {
                trel::worker_pool pool(threads);
                plane p = noisy;
                trel::cpu_filter cpu;
                cpu.run(pool, p.data(), size.width, size.height, levels, 10.0f);
                results.push_back(p);
            }
            for (std::size_t i = 1; i < results.size(); ++i)
                EXPECT_EQ(results[i], results[0]) << "run " << i;
        }
    }
}

// A picture's planes filtered in one call, their passes side by side (and,
// matched in one guide, their groups matched once), each come out as that
// plane filtered alone: as an opponent-colour picture's planes, all matched
// in the first one's noisy values, and as red, green and blue, each matched
// in itself with a threshold of its own.
TEST(TrelCpuPath, GivesEachPlaneOfAPictureAsFilteredAlone) {
    const int width = 203, height = 77;
    for (int levels : {2, 4, 6}) {
        for (bool opponent : {true, false}) {
            SCOPED_TRACE("levels " + std::to_string(levels) + (opponent ? " opponent" : " rgb"));
            std::vector<plane> noisy;
            for (unsigned seed : {31u, 32u, 33u})
                noisy.push_back(noisy_plane(width, height, 128, 25, seed));
            const float thresholds[3] = {10.0f, opponent ? 10.0f : 7.0f, opponent ? 10.0f : 13.0f};
            std::vector<plane> together = noisy;
            // In opponent colours the first plane is its own guide and the others'.
            const float* const shared_guide = together[0].data();
            trel::cpu_filter::plane_job jobs[3];
            for (int c = 0; c < 3; ++c)
                jobs[c] = {together[c].data(), thresholds[c],
                           opponent && c > 0 ? shared_guide : nullptr, nullptr};
            // The guide's plane last, as the library orders them, so that it
            // changes only once the others are done.
            std::swap(jobs[0], jobs[2]);
            trel::cpu_filter().run(cpu_pool(), jobs, 3, width, height, levels, false);
            for (int c = 0; c < 3; ++c) {
                SCOPED_TRACE("plane " + std::to_string(c));
                plane alone = noisy[c];
                trel::cpu_filter().run(cpu_pool(), alone.data(), width, height, levels,
                                       thresholds[c], false,
                                       opponent && c > 0 ? noisy[0].data() : nullptr);
                EXPECT_EQ(together[c], alone);
                EXPECT_GT(max_difference(alone, noisy[c]), 1.0f) << "filtered";
            }
        }
    }
}

// Each build of the bands this processor runs (bands.h) gives the portable
// build's result, plane by plane, on every pass and with a guide: the wider
// vectors and the paired transforms change where the work is done, not its
// arithmetic.
TEST(TrelCpuPath, GivesThePortableResultInEveryInstructionSetItRuns) {
    const std::vector<trel::instruction_set> sets = trel::runnable_instruction_sets();
    ASSERT_EQ(sets.front(), trel::instruction_set::portable);
    EXPECT_EQ(sets.back(), trel::fastest_instruction_set());
    for (const size_case& size : {size_case{37, 21}, size_case{640, 360}}) {
        const plane noisy = noisy_plane(size.width, size.height, 128, 30, 21);
        const plane guide = noisy_plane(size.width, size.height, 100, 30, 22);
        for (int levels : {1, 2, 3, 4, 6}) {
            for (bool guided : {false, true}) {
                plane portable = noisy;
                trel::cpu_filter(trel::instruction_set::portable)
                    .run(cpu_pool(), portable.data(), size.width, size.height, levels, 10.0f, true,
                         guided ? guide.data() : nullptr);
                for (trel::instruction_set set : sets) {
                    SCOPED_TRACE(std::string(trel::instruction_set_name(set)) + " " +
                                 std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 " levels " + std::to_string(levels) + (guided ? " guided" : ""));
                    plane p = noisy;
                    trel::cpu_filter(set).run(cpu_pool(), p.data(), size.width, size.height, levels,
                                              10.0f, true, guided ? guide.data() : nullptr);
                    EXPECT_LE(max_difference(p, portable), 1e-4f);
                    EXPECT_GT(max_difference(p, noisy), 1.0f) << "filtered";
                }
            }
        }
    }
}

// Calls before set-up, after release and repeated do nothing harmful; a
// filter call then runs on the CPU path.
struct release_case {
    const char* name;
    std::vector<const char*> calls;  // after the first set-up and a plane filtered
    bool on_device;                  // where the next plane is filtered
};

// Releasing the kernels keeps the device: set up again, the filter runs on
// it, as gpu_trel_device says after a plane; regression row: after
// gpu_trel_dinit then gpu_trel_init it stayed on the CPU path, saying nothing.
TEST(TrelLifecycle, KernelsReleasedAndBuiltAgainRunOnTheDeviceAgain) {
    const std::vector<release_case> cases = {
        {"kernels released, built again", {"gpu_trel_dinit", "gpu_trel_init"}, true},
        {"kernels released only", {"gpu_trel_dinit"}, false},
        {"released twice, built twice",
         {"gpu_trel_dinit", "gpu_trel_dinit", "gpu_trel_init", "gpu_trel_init"},
         true},
        {"everything released, set up again",
         {"gpu_trel_dinit", "gpu_dinit", "gpu_init", "gpu_trel_init"},
         true},
    };
    const auto where_filtered = [&](int width) {
        const plane p = noisy_plane(width, 24, 128, 20, 3);
        plane q = p;
        gpu_trel_filter(q.data(), width, 24, 2, 10.0f);
        return std::string(gpu_trel_device());
    };
    const std::string taken = "filtering on OpenCL device 0, ";
    for (const release_case& row : cases) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        gpu_init(0);
        gpu_trel_init();
        const std::string said = testing::internal::GetCapturedStderr();
        const std::size_t at = said.find(taken);
        if (at == std::string::npos) {
            gpu_dinit();
            GTEST_SKIP() << "no OpenCL device: " << said;
        }
        // "<device> (<platform>)", as the library said when it took it.
        const std::string device =
            said.substr(at + taken.size(), said.rfind(" (") - at - taken.size());
        ASSERT_EQ(where_filtered(40), device);
        for (const std::string call : row.calls) {
            if (call == "gpu_trel_dinit") gpu_trel_dinit();
            if (call == "gpu_trel_init") gpu_trel_init();
            if (call == "gpu_dinit") gpu_dinit();
            if (call == "gpu_init") {
                testing::internal::CaptureStderr();
                gpu_init(0);
                testing::internal::GetCapturedStderr();
            }
        }
        EXPECT_EQ(where_filtered(41), row.on_device ? device : std::string("the CPU"));
        gpu_trel_dinit();
        gpu_dinit();
    }
}

TEST(TrelLifecycle, ToleratesOddOrders) {
    const plane p = noisy_plane(16, 8, 128, 30, 1);
    plane cpu = p;
    trel::cpu_filter direct;
    direct.run(cpu_pool(), cpu.data(), 16, 8, 2, 10.0f);
    const auto check = [&](const char* when) {
        plane q = p;
        gpu_trel_filter(q.data(), 16, 8, 2, 10.0f);
        EXPECT_LE(max_difference(q, cpu), 1e-3f) << when;
    };
    testing::internal::CaptureStderr();
    gpu_trel_dinit();
    gpu_dinit();
    check("before any set-up");
    gpu_trel_init();
    check("kernels before device");
    gpu_dinit();
    gpu_init(0);
    gpu_init(0);
    gpu_trel_init();
    gpu_trel_init();
    check("set up twice");
    gpu_dinit();
    check("device released before the kernels");
    gpu_trel_dinit();
    gpu_dinit();
    check("after release");
    testing::internal::GetCapturedStderr();
}

}  // namespace
