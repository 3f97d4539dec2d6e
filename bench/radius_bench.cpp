// SPDX-License-Identifier: MIT
// radius_bench: what the filter's time radius gains on a moving clip whose
// clean pictures are known. The clip is a photograph panned a few pixels a
// picture (3 across, 1 down), 960x540, with seeded white Gaussian noise of
// sigma 10 and 20 in RGB; each radius (0, 1, 2) filters every picture with
// its window (fewer pictures at the clip's ends) at 4 levels in opponent
// colours, threshold = sigma. It prints the mean PSNR over the pictures
// that have a full window at radius 2, the steadiness (the PSNR of the
// difference of consecutive filtered pictures against that of the clean
// ones) and the time a picture of the library's call alone.
//
// usage: radius_bench PHOTO.rgb WIDTH HEIGHT [THREADS]; PHOTO is RGB24 and
// at least 993x551 (make one with ffmpeg from python3-skimage's
// photographs).

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "trel.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr int clip_width = 960, clip_height = 540, pictures = 12;
constexpr int pan_x = 3, pan_y = 1;

double psnr_of(double square_sum, std::size_t count) {
    return 10.0 * std::log10(255.0 * 255.0 / (square_sum / static_cast<double>(count)));
}

double square_error(const bytes& a, const bytes& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum;
}

// Consecutive differences of `test` against those of `clean`.
double steadiness(const std::vector<bytes>& clean, const std::vector<bytes>& test, int first,
                  int last) {
    double sum = 0;
    std::size_t count = 0;
    for (int t = first + 1; t <= last; ++t)
        for (std::size_t i = 0; i < clean[t].size(); ++i) {
            const double c = double(clean[t][i]) - double(clean[t - 1][i]);
            const double f = double(test[t][i]) - double(test[t - 1][i]);
            sum += (c - f) * (c - f);
            ++count;
        }
    return psnr_of(sum, count);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: radius_bench PHOTO.rgb WIDTH HEIGHT [THREADS]\n");
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    const int threads = argc > 4 ? std::atoi(argv[4]) : 0;
    std::ifstream in(argv[1], std::ios::binary);
    const bytes photo{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (photo.size() != static_cast<std::size_t>(width) * height * 3 ||
        width < clip_width + pan_x * pictures || height < clip_height + pan_y * pictures) {
        std::fprintf(stderr, "radius_bench: %s is not a large enough %dx%d RGB24 picture\n",
                     argv[1], width, height);
        return 2;
    }
    const std::size_t row = clip_width * 3, size = row * clip_height;
    std::vector<bytes> clean(pictures, bytes(size));
    for (int t = 0; t < pictures; ++t)
        for (int y = 0; y < clip_height; ++y) {
            const std::uint8_t* from =
                photo.data() + (static_cast<std::size_t>(y + t * pan_y) * width + t * pan_x) * 3;
            std::copy(from, from + row, clean[t].data() + y * row);
        }

    trel_options options;
    trel_options_default(&options);
    options.device = TREL_DEVICE_CPU;
    options.threads = threads;
    trel_context* context = nullptr;
    if (trel_context_create(&options, &context) < 0) return 1;

    const int first = 2, last = pictures - 3;
    std::printf("%-6s %-7s %-10s %-12s %-10s\n", "sigma", "radius", "PSNR dB", "steadiness", "ms");
    for (const float sigma : {10.0f, 20.0f}) {
        std::mt19937 random(static_cast<unsigned>(sigma));
        std::normal_distribution<float> noise(0.0f, sigma);
        std::vector<bytes> noisy(clean);
        for (bytes& picture : noisy)
            for (std::uint8_t& v : picture)
                v = static_cast<std::uint8_t>(
                    std::lround(std::fmin(255.0f, std::fmax(0.0f, v + noise(random)))));
        for (int radius = 0; radius <= 2; ++radius) {
            trel_params params;
            trel_params_default(&params);
            params.levels = 4;
            params.threshold = sigma;
            params.colour = TREL_COLOUR_OPPONENT;
            params.radius = radius;
            std::vector<bytes> filtered(pictures, bytes(size));
            double seconds = 0, square = 0;
            for (int t = 0; t < pictures; ++t) {
                const int begin = std::max(0, t - radius), end = std::min(pictures - 1, t + radius);
                std::vector<const std::uint8_t*> window;
                std::vector<std::size_t> strides;
                for (int i = begin; i <= end; ++i) {
                    window.push_back(noisy[i].data());
                    strides.push_back(row);
                }
                const auto start = std::chrono::steady_clock::now();
                const int result = trel_filter_packed_window(
                    context, &params, clip_width, clip_height, TREL_FORMAT_RGB24, window.data(),
                    strides.data(), end - begin + 1, t - begin, filtered[t].data(), row);
                seconds +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (result < 0) {
                    std::fprintf(stderr, "radius_bench: %s\n", trel_result_name(result));
                    return 1;
                }
                if (t >= first && t <= last) square += square_error(clean[t], filtered[t]);
            }
            std::printf("%-6.0f %-7d %-10.2f %-12.2f %-10.1f\n", sigma, radius,
                        psnr_of(square, size * (last - first + 1)),
                        steadiness(clean, filtered, first, last), 1000.0 * seconds / pictures);
            std::fflush(stdout);
        }
    }
    trel_context_destroy(&context);
    return 0;
}
