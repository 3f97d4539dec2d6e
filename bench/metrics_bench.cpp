// SPDX-License-Identifier: MIT
// metrics_bench [PICTURES]: the time PSNR, SSIM and the seeded noise take a
// 1920x1080 RGB24 picture on one thread, beside the time FFmpeg's psnr and
// ssim filters take the same pictures on one thread (the ffmpeg command's
// run with the filter, less its run with the two inputs read and converted
// to gbrp alone), and that both give the same clip figures.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "picture_metrics.h"
#include "picture_noise.h"

namespace {

// Builds a synthetic clip in memory and times the in-process metrics on it, then writes the same
// bytes to disk so ffmpeg measures identical input. The noise timing comes first because it also
// fills the noisy buffers that every later step reads. Repeated timings are reduced to a median,
// and ffmpeg's cost per picture is a difference between two such medians. The clip figures it logs
// are scraped from its stderr and printed beside the local ones.
constexpr int width = 1920;
constexpr int height = 1080;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Sorts its own copy, so the caller's order is kept. Needs at least one value; with three, index 3
// / 2 = 1 is the middle one.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median over `runs` of the milliseconds `work` takes a picture.
template <typename Work>
double ms_a_picture(int runs, int pictures, Work work) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = clock_type::now();
        for (int i = 0; i < pictures; ++i) work(i);
        // One sample is a whole pass averaged over its pictures, so the median discards slow
        // passes, not slow pictures.
        times.push_back(seconds_since(start) * 1000.0 / pictures);
    }
    return median(times);
}

// The wall time of `command` (a shell line), the median of `runs`.
double command_seconds(const std::string& command, int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = clock_type::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "metrics_bench: failed: %s\n", command.c_str());
            std::exit(1);
        }
        times.push_back(seconds_since(start));
    }
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number reads as 0 and is raised to 1, which keeps the divisions by
    // `pictures` valid.
    const int pictures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::size_t size = std::size_t(width) * height * 3;
    // Smooth ramps with a moving edge: something for SSIM to see.
    std::vector<std::vector<std::uint8_t>> clean(static_cast<std::size_t>(pictures));
    std::vector<std::vector<std::uint8_t>> noisy;
    for (int i = 0; i < pictures; ++i) {
        std::vector<std::uint8_t>& picture = clean[std::size_t(i)];
        picture.resize(size);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &picture[(std::size_t(y) * width + x) * 3];
                // Integer division keeps the ramp within a byte: x = 1919 gives 489345 / 1920 =
                // 254.
                p[0] = std::uint8_t(x * 255 / width);
                p[1] = std::uint8_t(y * 255 / height);
                // Stripes 200 pixels wide that move 16 pixels left a picture: the edge at x = 200
                // in picture 0 is at x = 184 in picture 1.
                p[2] = std::uint8_t((x + 16 * i) % 400 < 200 ? 60 : 190);
            }
    }
    // One run only, since the work appends to `noisy`: a second would add another set of pictures.
    // The time includes copying each clean picture.
    const double noise_ms = ms_a_picture(1, pictures, [&](int i) {
        noisy.push_back(clean[std::size_t(i)]);
        add_gaussian_noise(noisy.back().data(), width, height, 10.0, 1, i);
    });
    clip_quality ours;
    for (int i = 0; i < pictures; ++i)
        ours.add(measure_picture(noisy[std::size_t(i)].data(), clean[std::size_t(i)].data(), width,
                                 height));
    // Volatile, so the compiler can't drop the measurements as unused results.
    volatile double sink = 0;
    const double psnr_ms = ms_a_picture(3, pictures, [&](int i) {
        sink = sink +
               rgb_mse(noisy[std::size_t(i)].data(), clean[std::size_t(i)].data(), width, height);
    });
    const double ssim_ms = ms_a_picture(3, pictures, [&](int i) {
        sink = sink +
               rgb_ssim(noisy[std::size_t(i)].data(), clean[std::size_t(i)].data(), width, height);
    });

    // A writable array, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/metrics_bench.XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("metrics_bench: mkdtemp");
        return 1;
    }
    const std::string dir = folder;
    for (const auto& [name, set] : {std::pair{"clean", &clean}, std::pair{"noisy", &noisy}}) {
        // The stream closes at the end of each pass, so both files are complete before ffmpeg
        // opens them.
        std::ofstream out(dir + "/" + name + ".rgb", std::ios::binary);
        for (const auto& picture : *set)
            out.write(reinterpret_cast<const char*>(picture.data()), std::streamsize(size));
    }
    // Raw video has no header, so this size must match `width` and `height`.
    const std::string input = " -f rawvideo -pix_fmt rgb24 -s 1920x1080 -i ";
    const std::string head = "ffmpeg -nostdin -hide_banner -threads 1 -filter_threads 1" + input +
                             dir + "/noisy.rgb" + input + dir +
                             "/clean.rgb -lavfi \"[0:v]format=gbrp[a];[1:v]format=gbrp[b];";
    // Closes the quote that `head` opens. Appending lets all nine runs share one log.
    const std::string tail = "\" -f null - 2>>" + dir + "/log";
    // Both converted inputs still need a consumer here, so one is discarded and the other passed
    // through.
    const double baseline = command_seconds(head + "[b]nullsink;[a]null" + tail, 3);
    const double psnr_run = command_seconds(head + "[a][b]psnr" + tail, 3);
    const double ssim_run = command_seconds(head + "[a][b]ssim" + tail, 3);
    std::ifstream log(dir + "/log");
    std::string line, ffmpeg_psnr = "?", ffmpeg_ssim = "?";
    // The last match wins, and "?" stays if there is none. "average:28.13 min:" yields "28.13", 8
    // being the length of the label.
    while (std::getline(log, line)) {
        const auto average = line.find("average:");
        if (average != std::string::npos)
            ffmpeg_psnr = line.substr(average + 8, line.find(' ', average) - average - 8);
        const auto all = line.find("All:");
        if (all != std::string::npos)
            ffmpeg_ssim = line.substr(all + 4, line.find(' ', all) - all - 4);
    }
    std::system(("rm -rf " + dir).c_str());

    const auto ffmpeg_ms = [&](double run) {
        // Timing jitter can put a run below the baseline, hence the floor at zero. With 20
        // pictures, 2.5 s against 1.5 s gives 50 ms.
        return std::max(0.0, run - baseline) * 1000.0 / pictures;
    };
    std::printf("metrics of %d 1920x1080 RGB24 pictures, sigma 10 noise, one thread each\n",
                pictures);
    std::printf("%-8s %12s %12s %8s %14s %14s\n", "figure", "brisel ms", "ffmpeg ms", "ratio",
                "brisel clip", "ffmpeg clip");
    // A ratio above 1 means ffmpeg's filter took longer.
    std::printf("%-8s %12.2f %12.2f %8.2f %14.6f %14s\n", "psnr", psnr_ms, ffmpeg_ms(psnr_run),
                ffmpeg_ms(psnr_run) / psnr_ms, ours.mean_psnr(), ffmpeg_psnr.c_str());
    std::printf("%-8s %12.2f %12.2f %8.2f %14.6f %14s\n", "ssim", ssim_ms, ffmpeg_ms(ssim_run),
                ffmpeg_ms(ssim_run) / ssim_ms, ours.mean_ssim(), ffmpeg_ssim.c_str());
    std::printf("%-8s %12.2f %12s\n", "noise", noise_ms, "-");
    std::printf("ffmpeg: reading and converting both inputs alone %.2f ms a picture\n",
                baseline * 1000.0 / pictures);
    return 0;
}
