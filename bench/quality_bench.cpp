// SPDX-License-Identifier: MIT
// quality-bench: how well the filter removes Gaussian noise from real colour
// photographs whose clean original is known, in both colour modes, against
// FFmpeg's dctdnoiz, bm3d, nlmeans and vaguedenoiser, each at its best
// setting of a stated grid, all on the same noisy pictures in one run and
// with the same thread count. For each noise level (5, 10, 20, seeded) it
// prints, per method, the best mean PSNR over the photographs, the mean
// SSIM at that setting, the setting and the time a picture; then the
// filter's PSNR at threshold = sigma and with each picture's own noise
// estimate as its threshold (as --threshold auto filters), with the mean
// estimate, and the time of a 1920x1080 picture
// for the filter and for dctdnoiz, timed side by side. The filter's times
// are those of the library's call alone (the conversions to and from
// floats left out), ffmpeg's those of the whole command less one that only
// copies.
//
// usage: quality_bench WORK_DIR [DEVICE [speed | levels]]; `speed` times
// the 1920x1080 picture alone; `levels` prints the filter's PSNR and time at
// each level count from 1 to 10 at threshold = sigma, in both colour modes,
// beside dctdnoiz at its best, alone. WORK_DIR holds `photos` (lines of
// NAME WIDTH HEIGHT) and NAME.rgb (RGB24) for each, as quality-bench makes
// them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter_stage.h"
#include "trel.h"
#include "whole_files.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

struct photo {
    std::string name;
    int width = 0, height = 0;
    bytes clean, noisy;
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double psnr(const bytes& clean, const bytes& test) {
    if (clean.size() != test.size() || clean.empty()) return 0.0;
    double square = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const double d = double(clean[i]) - double(test[i]);
        square += d * d;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (square / clean.size()));
}

// SSIM with an 11x11 Gaussian window (deviation 1.5), K1 0.01, K2 0.03,
// over each colour channel, the three means averaged.
double ssim(const bytes& clean, const bytes& test, int width, int height) {
    if (clean.size() != test.size() || clean.empty()) return 0.0;
    const int radius = 5;
    double kernel[2 * radius + 1], total = 0;
    for (int k = -radius; k <= radius; ++k) total += kernel[k + radius] = std::exp(-k * k / 4.5);
    for (double& k : kernel) k /= total;
    const std::size_t size = static_cast<std::size_t>(width) * height;
    // The window's weighted mean of `p`, the window clipped at the edges
    // and renormalised.
    const auto blur = [&](const std::vector<double>& p) {
        std::vector<double> rows(size), out(size);
        for (int pass = 0; pass < 2; ++pass) {
            const std::vector<double>& in = pass == 0 ? p : rows;
            std::vector<double>& to = pass == 0 ? rows : out;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    double sum = 0, weight = 0;
                    for (int k = -radius; k <= radius; ++k) {
                        const int xx = pass == 0 ? x + k : x, yy = pass == 0 ? y : y + k;
                        if (xx < 0 || xx >= width || yy < 0 || yy >= height) continue;
                        sum += kernel[k + radius] * in[static_cast<std::size_t>(yy) * width + xx];
                        weight += kernel[k + radius];
                    }
                    to[static_cast<std::size_t>(y) * width + x] = sum / weight;
                }
        }
        return out;
    };
    const double c1 = std::pow(0.01 * 255, 2), c2 = std::pow(0.03 * 255, 2);
    double mean_ssim = 0;
    for (int channel = 0; channel < 3; ++channel) {
        std::vector<double> a(size), b(size), aa(size), bb(size), ab(size);
        for (std::size_t i = 0; i < size; ++i) {
            a[i] = clean[3 * i + channel];
            b[i] = test[3 * i + channel];
            aa[i] = a[i] * a[i];
            bb[i] = b[i] * b[i];
            ab[i] = a[i] * b[i];
        }
        const std::vector<double> ma = blur(a), mb = blur(b), maa = blur(aa), mbb = blur(bb),
                                  mab = blur(ab);
        double sum = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const double va = maa[i] - ma[i] * ma[i], vb = mbb[i] - mb[i] * mb[i],
                         cov = mab[i] - ma[i] * mb[i];
            sum += (2 * ma[i] * mb[i] + c1) * (2 * cov + c2) /
                   ((ma[i] * ma[i] + mb[i] * mb[i] + c1) * (va + vb + c2));
        }
        mean_ssim += sum / size / 3;
    }
    return mean_ssim;
}

bytes add_noise(const bytes& clean, double sigma, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    bytes noisy(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        noisy[i] =
            static_cast<std::uint8_t>(std::clamp(std::lround(clean[i] + noise(random)), 0L, 255L));
    }
    return noisy;
}

unsigned threads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// A method's output for one picture, and the seconds it took.
struct run_result {
    bytes out;
    double seconds = 0;
};
using method = std::function<run_result(const photo&)>;

// The library's `filter` on the picture's three channels as float planes
// (red, green, blue, one after the other), timed, rounded back to bytes.
template <typename Filter>
run_result run_on_planes(const photo& p, Filter filter) {
    const std::size_t count = static_cast<std::size_t>(p.width) * p.height;
    std::vector<float> planes(3 * count);
    for (std::size_t i = 0; i < count; ++i)
        for (int c = 0; c < 3; ++c) planes[c * count + i] = p.noisy[3 * i + c];
    const auto start = clock_type::now();
    float* const channels[3] = {planes.data(), planes.data() + count, planes.data() + 2 * count};
    filter(channels);
    run_result r{bytes(p.noisy.size()), seconds_since(start)};
    for (std::size_t i = 0; i < count; ++i)
        for (int c = 0; c < 3; ++c)
            r.out[3 * i + c] =
                static_cast<std::uint8_t>(std::clamp(std::lround(planes[c * count + i]), 0L, 255L));
    return r;
}

run_result run_trel(const photo& p, int levels, float threshold, int colour) {
    return run_on_planes(p, [&](float* const channels[3]) {
        gpu_trel_filter_colour(channels[0], channels[1], channels[2], p.width, p.height, levels,
                               threshold, colour);
    });
}

// The library with the picture's own noise estimate (the filter stage's
// estimate_noise) as its threshold, as `brisel-frames --threshold auto`:
// each channel its own in rgb mode; in opponent mode one for the three,
// the channels' root mean square. The estimate's time is counted.
run_result run_trel_auto(const photo& p, int levels, int colour, channel_values& estimate) {
    return run_on_planes(p, [&](float* const channels[3]) {
        estimate = estimate_noise(p.noisy.data(), p.width, p.height);
        if (colour == TREL_COLOUR_OPPONENT) {
            const float rms = std::sqrt((estimate[0] * estimate[0] + estimate[1] * estimate[1] +
                                         estimate[2] * estimate[2]) /
                                        3.0f);
            gpu_trel_filter_colour(channels[0], channels[1], channels[2], p.width, p.height, levels,
                                   rms, colour);
        } else {
            for (int c = 0; c < 3; ++c)
                gpu_trel_filter(channels[c], p.width, p.height, levels, estimate[c]);
        }
    });
}

// The ffmpeg command on the picture, as RGB24 in and out; `graph` is a
// filter_complex graph (whose threads -filter_complex_threads sets) from
// [0:v] to [out]. Its time less that of the same command with a graph that
// only copies.
struct ffmpeg_runner {
    std::string dir;

    double run_seconds(const photo& p, const std::string& graph, const std::string& out) const {
        const std::string n = std::to_string(threads());
        const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb24 -s " +
                                    std::to_string(p.width) + "x" + std::to_string(p.height) +
                                    " -i '" + dir + "/noisy.rgb' -filter_threads " + n +
                                    " -filter_complex_threads " + n + " -filter_complex '" + graph +
                                    "' -map '[out]' -f rawvideo -pix_fmt rgb24 '" + out + "'";
        const auto start = clock_type::now();
        if (std::system(command.c_str()) != 0) return -1;
        return seconds_since(start);
    }

    run_result operator()(const photo& p, const std::string& graph) const {
        write_file(dir + "/noisy.rgb", p.noisy);
        const double copy = run_seconds(p, "[0:v]null[out]", dir + "/copy.rgb");
        const double seconds = run_seconds(p, graph, dir + "/out.rgb");
        if (seconds < 0) return {};
        return {read_file(dir + "/out.rgb"), std::max(seconds - std::max(copy, 0.0), 0.0)};
    }
};

struct score {
    std::string setting;
    double psnr = 0, ssim = 0, ms = 0;
};

// Mean PSNR, SSIM and milliseconds a picture of `m` over the photographs.
score measure(const std::vector<photo>& photos, const method& m, const std::string& setting) {
    score s{setting};
    for (const photo& p : photos) {
        const run_result r = m(p);
        s.psnr += psnr(p.clean, r.out) / photos.size();
        s.ms += 1000.0 * r.seconds / photos.size();
    }
    return s;
}

void fill_ssim(const std::vector<photo>& photos, const method& m, score& s) {
    s.ssim = 0;
    for (const photo& p : photos)
        s.ssim += ssim(p.clean, m(p).out, p.width, p.height) / photos.size();
}

struct candidate {
    std::string setting;
    method run;
};

// The best PSNR of the grid, with its SSIM.
score best_of(const std::vector<photo>& photos, const std::vector<candidate>& grid) {
    score best;
    const method* best_method = nullptr;
    for (const candidate& c : grid) {
        const score s = measure(photos, c.run, c.setting);
        if (s.psnr > best.psnr) {
            best = s;
            best_method = &c.run;
        }
    }
    if (best_method) fill_ssim(photos, *best_method, best);
    return best;
}

std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

void print_row(const char* name, const score& s) {
    std::printf("  %-16s PSNR %6.2f dB  SSIM %.4f  %9.1f ms a picture  at %s\n", name, s.psnr,
                s.ssim, s.ms, s.setting.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    prefer_pinned_filter_threads();  // the filter alone runs best on pinned threads
    if (argc < 2) {
        std::fprintf(stderr, "usage: quality_bench WORK_DIR [DEVICE [speed | levels]]\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<photo> photos;
    {
        std::ifstream list(dir + "/photos");
        for (photo p; list >> p.name >> p.width >> p.height;) {
            p.clean = read_file(dir + "/" + p.name + ".rgb");
            if (p.clean.size() != 3u * p.width * p.height) {
                std::fprintf(stderr, "quality_bench: %s.rgb is not %dx%d RGB24\n", p.name.c_str(),
                             p.width, p.height);
                return 1;
            }
            photos.push_back(p);
        }
    }
    if (photos.empty()) {
        std::fprintf(stderr, "quality_bench: no photographs in %s/photos\n", dir.c_str());
        return 1;
    }
    gpu_init(argc > 2 ? std::atoi(argv[2]) : 0);
    gpu_trel_init();
    const ffmpeg_runner ffmpeg{dir};

    std::printf("quality-bench: %zu photographs of python3-skimage (", photos.size());
    for (const photo& p : photos) std::printf(" %s %dx%d", p.name.c_str(), p.width, p.height);
    std::printf(" ), %u threads for every method\n", threads());
    std::printf(
        "  best mean PSNR over each method's grid; SSIM at that setting (11x11 Gaussian, "
        "per channel); trel rounds its floats to bytes\n");

    const bool speed_only = argc > 3 && std::string(argv[3]) == "speed";
    const bool levels_only = argc > 3 && std::string(argv[3]) == "levels";
    for (const double sigma : {5.0, 10.0, 20.0}) {
        if (speed_only) break;
        for (std::size_t i = 0; i < photos.size(); ++i)
            photos[i].noisy =
                add_noise(photos[i].clean, sigma, 1000u * unsigned(sigma) + unsigned(i));
        double noisy_psnr = 0;
        for (const photo& p : photos) noisy_psnr += psnr(p.clean, p.noisy) / photos.size();
        std::printf("\nsigma %g (noisy input: PSNR %.2f dB)\n", sigma, noisy_psnr);

        // trel: 1 to 4 levels (the fourth matching blocks), thresholds about
        // sigma.
        const double factors[] = {0.7, 0.85, 1.0, 1.15, 1.3};
        for (const int colour : {TREL_COLOUR_RGB, TREL_COLOUR_OPPONENT}) {
            if (levels_only) {
                // Each level count's own filter, at the threshold it is meant for.
                for (int levels = 1; levels <= 10; ++levels) {
                    const score at_sigma = measure(
                        photos,
                        [=](const photo& p) { return run_trel(p, levels, float(sigma), colour); },
                        "levels " + std::to_string(levels) + ", threshold = sigma");
                    std::printf("  %-16s PSNR %6.2f dB  %9.1f ms a picture  at %s\n",
                                colour == TREL_COLOUR_RGB ? "trel rgb" : "trel opponent",
                                at_sigma.psnr, at_sigma.ms, at_sigma.setting.c_str());
                }
                continue;
            }
            std::vector<candidate> grid;
            for (int levels : {1, 2, 3, 4})
                for (double f : factors) {
                    const float threshold = float(f * sigma);
                    grid.push_back(
                        {"levels " + std::to_string(levels) + ", threshold " + number(threshold),
                         [=](const photo& p) { return run_trel(p, levels, threshold, colour); }});
                }
            print_row(colour == TREL_COLOUR_RGB ? "trel rgb" : "trel opponent",
                      best_of(photos, grid));
            for (int levels : {3, 4}) {
                const score at_sigma = measure(
                    photos,
                    [=](const photo& p) { return run_trel(p, levels, float(sigma), colour); },
                    "levels " + std::to_string(levels) + ", threshold = sigma");
                std::printf("  %-16s PSNR %6.2f dB  %9.1f ms a picture  at %s\n", "  at sigma",
                            at_sigma.psnr, at_sigma.ms, at_sigma.setting.c_str());
            }
            double estimated = 0;  // the mean of every picture's channels' estimates
            const score automatic = measure(
                photos,
                [&](const photo& p) {
                    channel_values estimate{};
                    run_result r = run_trel_auto(p, 4, colour, estimate);
                    estimated += (estimate[0] + estimate[1] + estimate[2]) / (3.0 * photos.size());
                    return r;
                },
                "levels 4, threshold auto");
            std::printf("  %-16s PSNR %6.2f dB  %9.1f ms a picture  at %s (mean estimate %.2f)\n",
                        "  auto", automatic.psnr, automatic.ms, automatic.setting.c_str(),
                        estimated);
        }

        std::vector<candidate> dct;
        for (int n : {3, 4})
            for (double f : {0.6, 0.8, 1.0}) {
                const std::string graph = "[0:v]dctdnoiz=sigma=" + number(f * sigma) +
                                          ":n=" + std::to_string(n) + "[out]";
                dct.push_back({graph, [=](const photo& p) { return ffmpeg(p, graph); }});
            }
        print_row("dctdnoiz", best_of(photos, dct));
        if (levels_only) continue;

        // Both of bm3d's steps: the basic estimate guides the final one. Its
        // planes as RGB, or as YUV (BT.601) for some colour decorrelation.
        // Its sigma is on a scale of its own: the best lies at 3 to 5 times
        // the noise's deviation for RGB planes, 2 to 4 times for YUV.
        std::vector<candidate> bm3d;
        for (const char* format : {"gbrp", "yuv444p"})
            for (double f : {2.0, 3.0, 4.0, 5.0}) {
                const bool yuv = format[0] == 'y';
                if ((yuv && f > 4.0) || (!yuv && f < 3.0)) continue;
                const std::string s = number(f * sigma);
                const std::string graph = std::string("[0:v]format=") + format +
                                          ",split[a][b];[a]bm3d=sigma=" + s +
                                          ":estim=basic[basic];[b][basic]bm3d=sigma=" + s +
                                          ":estim=final:ref=1,format=rgb24[out]";
                bm3d.push_back({graph, [=](const photo& p) { return ffmpeg(p, graph); }});
            }
        print_row("bm3d", best_of(photos, bm3d));

        std::vector<candidate> nlmeans;
        for (double f : {0.6, 0.8, 1.0, 1.2}) {
            const std::string graph = "[0:v]nlmeans=s=" + number(f * sigma) + ":p=7:r=15[out]";
            nlmeans.push_back({graph, [=](const photo& p) { return ffmpeg(p, graph); }});
        }
        print_row("nlmeans", best_of(photos, nlmeans));

        std::vector<candidate> vague;
        for (const char* how : {"soft", "garrote"})
            for (double f : {1.0, 1.5, 2.0, 2.5, 3.0}) {
                const std::string graph = "[0:v]vaguedenoiser=threshold=" + number(f * sigma) +
                                          ":method=" + how + ":nsteps=6:percent=100[out]";
                vague.push_back({graph, [=](const photo& p) { return ffmpeg(p, graph); }});
            }
        print_row("vaguedenoiser", best_of(photos, vague));
        std::fflush(stdout);
    }

    // The speed goal's measure: a 1920x1080 picture (the first photograph
    // stretched) with noise of 10, the filter at 3 and 4 levels (with
    // `levels`, 1 to 10) in both modes and dctdnoiz at both block sizes, side
    // by side, best of three.
    photo big;
    big.name = "1080p";
    big.width = 1920;
    big.height = 1080;
    {
        const photo& p = photos.front();
        big.clean.resize(3u * big.width * big.height);
        for (int y = 0; y < big.height; ++y)
            for (int x = 0; x < big.width; ++x) {
                const int sx = x * p.width / big.width, sy = y * p.height / big.height;
                for (int c = 0; c < 3; ++c)
                    big.clean[3u * (y * big.width + x) + c] = p.clean[3u * (sy * p.width + sx) + c];
            }
        big.noisy = add_noise(big.clean, 10.0, 7);
    }
    const auto best_ms = [&](const method& m) {
        double best = 1e30;
        for (int run = 0; run < 3; ++run) best = std::min(best, 1000.0 * m(big).seconds);
        return best;
    };
    const double dct3 =
        best_ms([&](const photo& p) { return ffmpeg(p, "[0:v]dctdnoiz=sigma=8:n=3[out]"); });
    const double dct4 =
        best_ms([&](const photo& p) { return ffmpeg(p, "[0:v]dctdnoiz=sigma=8:n=4[out]"); });
    std::printf("\n1920x1080 picture, %u threads, best of 3:\n", threads());
    std::printf("  dctdnoiz n=3              %8.1f ms\n", dct3);
    std::printf("  dctdnoiz n=4              %8.1f ms\n", dct4);
    const std::vector<int> timed =
        levels_only ? std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10} : std::vector<int>{3, 4};
    for (const int colour : {TREL_COLOUR_RGB, TREL_COLOUR_OPPONENT})
        for (int levels : timed) {
            const double ms =
                best_ms([=](const photo& p) { return run_trel(p, levels, 10.0f, colour); });
            std::printf(
                "  trel %-8s levels %-2d  %8.1f ms  (1/%.0f of dctdnoiz n=3, 1/%.0f of n=4)\n",
                colour == TREL_COLOUR_RGB ? "rgb" : "opponent", levels, ms, dct3 / ms, dct4 / ms);
        }
    gpu_trel_dinit();
    gpu_dinit();
    return 0;
}
