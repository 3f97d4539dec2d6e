// quality-bench: how well the filter removes Gaussian noise (standard
// deviation 10, seeded) from pictures whose clean original is known, against
// FFmpeg's wavelet denoiser vaguedenoiser and its non-local means nlmeans,
// each at its best settings from a small grid, all on the same frames in one
// run and with every core at their disposal. Prints PSNR and time. Then, at
// noise 5, 10 and 20, the filter with each frame's own noise estimate as its
// threshold (as --threshold auto filters) beside the best fixed threshold.
//
// usage: quality_bench WORK_DIR [DEVICE]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter_stage.h"
#include "trel.h"

namespace {

constexpr int width = 640;
constexpr int height = 360;
constexpr int frames = 6;

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

double psnr(const bytes& clean, const bytes& test) {
    if (clean.size() != test.size()) return 0.0;
    double square = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const double d = double(clean[i]) - double(test[i]);
        square += d * d;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (square / clean.size()));
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs the ffmpeg command on the noisy grey frames with `filter`; the
// filtered frames, and the seconds the filter took beyond a plain copy.
struct ffmpeg_result {
    bytes out;
    double seconds;
};

std::string ffmpeg_command(const std::string& dir, const std::string& filter) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt gray -s " + std::to_string(width) +
           "x" + std::to_string(height) + " -i '" + dir + "/noisy.raw' -filter_threads " +
           std::to_string(cores) + " -vf '" + filter + "' -f rawvideo -pix_fmt gray '" + dir +
           "/out.raw'";
}

ffmpeg_result run_ffmpeg(const std::string& dir, const std::string& filter, double copy_seconds) {
    const auto start = clock_type::now();
    if (std::system(ffmpeg_command(dir, filter).c_str()) != 0) return {{}, 0.0};
    const double seconds = seconds_since(start) - copy_seconds;
    return {read_file(dir + "/out.raw"), std::max(seconds, 0.0)};
}

struct best {
    std::string settings;
    double psnr = 0;
    double seconds = 0;
};

// `clean` with seeded Gaussian noise of standard deviation `sigma`.
bytes with_noise(const bytes& clean, double sigma) {
    bytes noisy(clean.size());
    std::mt19937 random(20261221);
    std::normal_distribution<double> noise(0.0, sigma);
    for (std::size_t i = 0; i < clean.size(); ++i) {
        noisy[i] =
            static_cast<std::uint8_t>(std::clamp(std::lround(clean[i] + noise(random)), 0L, 255L));
    }
    return noisy;
}

// The grey frames of `noisy` through the library at `levels`, frame f at
// threshold(f); `seconds` gets the library's time.
template <typename Threshold>
bytes filter_frames(const bytes& noisy, int levels, const Threshold& threshold, double& seconds) {
    const std::size_t plane_size = static_cast<std::size_t>(width) * height;
    std::vector<float> plane(plane_size);
    bytes out(noisy.size());
    seconds = 0;
    for (int f = 0; f < frames; ++f) {
        const std::uint8_t* in = noisy.data() + f * plane_size;
        std::copy(in, in + plane_size, plane.begin());
        const auto start = clock_type::now();
        gpu_trel_filter(plane.data(), width, height, levels, threshold(f));
        seconds += seconds_since(start);
        for (std::size_t i = 0; i < plane_size; ++i) {
            out[f * plane_size + i] = static_cast<std::uint8_t>(std::lround(plane[i]));
        }
    }
    return out;
}

// Each grey frame's noise as estimate_noise finds it (the three channels of
// a grey picture are the same).
std::vector<float> estimates(const bytes& noisy) {
    const std::size_t plane_size = static_cast<std::size_t>(width) * height;
    std::vector<float> sigma(frames);
    bytes rgb(3 * plane_size);
    for (int f = 0; f < frames; ++f) {
        for (std::size_t i = 0; i < plane_size; ++i) {
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = noisy[f * plane_size + i];
        }
        sigma[f] = estimate_noise(rgb.data(), width, height)[0];
    }
    return sigma;
}

void report(const char* name, const best& b, double frames_count) {
    std::printf("  %-14s PSNR %6.2f dB  %8.2f ms a frame  at %s\n", name, b.psnr,
                1000.0 * b.seconds / frames_count, b.settings.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    prefer_pinned_filter_threads();  // the filter alone runs best on pinned threads
    if (argc < 2) {
        std::fprintf(stderr, "usage: quality_bench WORK_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];

    // Clean pictures: a zooming fractal, grey, without grain.
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'mandelbrot=s=" + std::to_string(width) + "x" +
        std::to_string(height) + ":r=25:start_scale=1.5:end_scale=0.2' -frames:v " +
        std::to_string(frames) + " -vf format=gray -f rawvideo '" + dir + "/clean.raw'";
    if (std::system(make.c_str()) != 0) return 1;
    const bytes clean = read_file(dir + "/clean.raw");
    const bytes noisy = with_noise(clean, 10.0);
    write_file(dir + "/noisy.raw", noisy);
    std::printf("quality-bench: %d grey frames of %dx%d, Gaussian noise of 10, seeded\n", frames,
                width, height);
    std::printf("  %-14s PSNR %6.2f dB\n", "noisy input", psnr(clean, noisy));

    // What the ffmpeg command costs without filtering, taken off its times.
    const auto copy_start = clock_type::now();
    std::system(ffmpeg_command(dir, "null").c_str());
    const double copy_seconds = seconds_since(copy_start);

    best ours;
    gpu_init(argc > 2 ? std::atoi(argv[2]) : 0);
    gpu_trel_init();
    for (int levels = 2; levels <= 6; ++levels) {
        for (float threshold : {6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f}) {
            double seconds = 0;
            const bytes out = filter_frames(
                noisy, levels, [&](int) { return threshold; }, seconds);
            const double score = psnr(clean, out);
            if (score > ours.psnr) {
                ours = {"levels " + std::to_string(levels) + ", threshold " +
                            std::to_string(int(threshold)),
                        score, seconds};
            }
        }
    }

    // The auto threshold against the best fixed one, each at its best levels.
    struct noise_row {
        double sigma;
        best fixed, automatic;
        double mean_estimate = 0;
    };
    std::vector<noise_row> rows;
    for (const double sigma : {5.0, 10.0, 20.0}) {
        noise_row row{sigma, {}, {}};
        const bytes noisy_frames = with_noise(clean, sigma);
        const std::vector<float> found = estimates(noisy_frames);
        for (const float estimate : found) row.mean_estimate += estimate / frames;
        for (int levels = 2; levels <= 6; ++levels) {
            double seconds = 0;
            for (int tenths = 4; tenths <= 20; ++tenths) {
                const float threshold = static_cast<float>(sigma * tenths / 10.0);
                const double score =
                    psnr(clean, filter_frames(
                                    noisy_frames, levels, [&](int) { return threshold; }, seconds));
                if (score > row.fixed.psnr) {
                    char settings[64];
                    std::snprintf(settings, sizeof settings, "levels %d, threshold %.1f", levels,
                                  threshold);
                    row.fixed = {settings, score, seconds};
                }
            }
            const double score =
                psnr(clean, filter_frames(
                                noisy_frames, levels, [&](int f) { return found[f]; }, seconds));
            if (score > row.automatic.psnr) {
                row.automatic = {"levels " + std::to_string(levels), score, seconds};
            }
        }
        rows.push_back(row);
    }
    gpu_trel_dinit();
    gpu_dinit();

    best vague;
    for (const char* method : {"hard", "soft", "garrote"}) {
        for (double threshold : {4.0, 8.0, 12.0, 16.0, 20.0, 28.0, 36.0}) {
            for (int percent : {85, 100}) {
                const std::string filter = "vaguedenoiser=threshold=" + std::to_string(threshold) +
                                           ":method=" + method +
                                           ":nsteps=6:percent=" + std::to_string(percent);
                const ffmpeg_result r = run_ffmpeg(dir, filter, copy_seconds);
                const double score = psnr(clean, r.out);
                if (score > vague.psnr) vague = {filter, score, r.seconds};
            }
        }
    }

    best nlmeans;
    for (double strength : {4.0, 6.0, 8.0, 10.0, 12.0, 15.0}) {
        const std::string filter = "nlmeans=s=" + std::to_string(strength) + ":p=7:r=15";
        const ffmpeg_result r = run_ffmpeg(dir, filter, copy_seconds);
        const double score = psnr(clean, r.out);
        if (score > nlmeans.psnr) nlmeans = {filter, score, r.seconds};
    }

    report("trel", ours, frames);
    report("vaguedenoiser", vague, frames);
    report("nlmeans", nlmeans, frames);
    std::printf("  trel - vaguedenoiser: %+.2f dB;  trel - nlmeans: %+.2f dB at %.3fx its time\n",
                ours.psnr - vague.psnr, ours.psnr - nlmeans.psnr, ours.seconds / nlmeans.seconds);
    std::printf("auto threshold (each frame's noise estimate) against the best fixed threshold:\n");
    for (const noise_row& row : rows) {
        std::printf(
            "  noise %4.1f: fixed PSNR %6.2f dB at %-26s auto PSNR %6.2f dB at %s (estimates "
            "%.2f on average), auto - fixed %+.2f dB\n",
            row.sigma, row.fixed.psnr, (row.fixed.settings + ";").c_str(), row.automatic.psnr,
            row.automatic.settings.c_str(), row.mean_estimate, row.automatic.psnr - row.fixed.psnr);
    }
    return 0;
}
