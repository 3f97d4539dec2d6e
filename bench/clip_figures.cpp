// SPDX-License-Identifier: MIT
// clip_figures: the figures temporal-bench gives a filtered clip against its
// clean original, both RGB24 files of WIDTH x HEIGHT pictures: over the
// pictures FIRST to LAST (from 0, both counted; those whose window of
// neighbours is whole), the PSNR of their mean MSE, their mean SSIM, and the
// steadiness: the PSNR of the mean, over the pairs of consecutive pictures
// among them, of the change from one filtered picture to the next against
// the clean clip's change (rgb_change_mse; higher is steadier).
//
//   clip_figures WIDTH HEIGHT FIRST LAST CLEAN.rgb FILTERED.rgb
//
// Prints "psnr P ssim S steadiness T pictures N"; exit status 1 with the
// reason when a file holds fewer pictures than LAST + 1, or sizes differ.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "picture_metrics.h"

namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: clip_figures WIDTH HEIGHT FIRST LAST CLEAN.rgb FILTERED.rgb\n");
        return 1;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    const long first = std::atol(argv[3]), last = std::atol(argv[4]);
    const std::size_t size = std::size_t(width) * std::size_t(height) * 3;
    const std::vector<std::uint8_t> clean = read_file(argv[5]);
    const std::vector<std::uint8_t> filtered = read_file(argv[6]);
    if (size == 0 || first < 0 || last < first || clean.size() != filtered.size() ||
        clean.size() < size * std::size_t(last + 1)) {
        std::fprintf(stderr,
                     "clip_figures: %s and %s must be as long, with pictures %ld to %ld of "
                     "%dx%d\n",
                     argv[5], argv[6], first, last, width, height);
        return 1;
    }
    clip_quality quality;
    double change_sum = 0.0;
    for (long t = first; t <= last; ++t) {
        const std::uint8_t* picture = filtered.data() + size * std::size_t(t);
        const std::uint8_t* reference = clean.data() + size * std::size_t(t);
        quality.add(measure_picture(picture, reference, width, height));
        if (t > first)
            change_sum +=
                rgb_change_mse(picture - size, picture, reference - size, reference, width, height);
    }
    const double steadiness =
        last > first ? psnr_of_mse(change_sum / double(last - first)) : psnr_of_mse(0.0);
    std::printf("psnr %.3f ssim %.5f steadiness %.3f pictures %lld\n", quality.mean_psnr(),
                quality.mean_ssim(), steadiness, quality.pictures());
    return 0;
}
