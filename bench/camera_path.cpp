// SPDX-License-Identifier: MIT
// camera_path: moving pictures from still photographs, for the benchmarks'
// material. A camera looks at one photograph a picture, its centre, zoom
// and turn given picture by picture, so that a script can make a pan, a
// zoom, a little rotation and a cut to another photograph, with motion that
// is not a whole number of pixels. Each output pixel is the photograph
// sampled at the point under it with Catmull-Rom's cubic in both directions
// (the edge pixels repeated past the border).
//
//   camera_path WIDTH HEIGHT PHOTO.rgb:W:H [PHOTO.rgb:W:H]... < PATH > PICTURES.rgb
//
// PATH: one line a picture, "PHOTO X Y ZOOM ANGLE": the photograph's index
// (from 0, in the order given), the point of it at the picture's centre in
// its pixels, output pixels a photograph pixel, and the camera's turn in
// degrees, counter-clockwise (the photograph turns clockwise in the picture). PICTURES: RGB24,
// WIDTH x HEIGHT, one after another. Exit status 0, or 1 with the reason on standard error.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct photograph {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// "FILE:W:H"; empty pixels when the file does not hold W x H x 3 bytes.
photograph read_photograph(const std::string& argument) {
    photograph photo;
    const std::size_t last = argument.rfind(':');
    const std::size_t middle = last == std::string::npos ? last : argument.rfind(':', last - 1);
    if (middle == std::string::npos) return photo;
    photo.width = std::atoi(argument.c_str() + middle + 1);
    photo.height = std::atoi(argument.c_str() + last + 1);
    std::ifstream in(argument.substr(0, middle), std::ios::binary);
    photo.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (photo.width <= 0 || photo.height <= 0 ||
        photo.rgb.size() != std::size_t(photo.width) * photo.height * 3)
        photo.rgb.clear();
    return photo;
}

// Catmull-Rom's weights of the four samples around fraction t.
std::array<double, 4> cubic_weights(double t) {
    const double t2 = t * t, t3 = t2 * t;
    return {0.5 * (-t3 + 2 * t2 - t), 0.5 * (3 * t3 - 5 * t2 + 2), 0.5 * (-3 * t3 + 4 * t2 + t),
            0.5 * (t3 - t2)};
}

// The photograph at (x, y), pixel centres at whole numbers, into `out`.
void sample(const photograph& photo, double x, double y, std::uint8_t* out) {
    const double fx = std::floor(x), fy = std::floor(y);
    const std::array<double, 4> wx = cubic_weights(x - fx), wy = cubic_weights(y - fy);
    double sums[3] = {0, 0, 0};
    for (int j = 0; j < 4; ++j) {
        const int row = std::clamp(int(fy) - 1 + j, 0, photo.height - 1);
        for (int i = 0; i < 4; ++i) {
            const int column = std::clamp(int(fx) - 1 + i, 0, photo.width - 1);
            const std::uint8_t* pixel = &photo.rgb[(std::size_t(row) * photo.width + column) * 3];
            for (int c = 0; c < 3; ++c) sums[c] += wx[i] * wy[j] * pixel[c];
        }
    }
    for (int c = 0; c < 3; ++c) out[c] = std::uint8_t(std::clamp(std::lround(sums[c]), 0L, 255L));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: camera_path WIDTH HEIGHT PHOTO.rgb:W:H [PHOTO.rgb:W:H]... < PATH > "
                     "PICTURES.rgb\n");
        return 1;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "camera_path: a picture size above 0, please\n");
        return 1;
    }
    std::vector<photograph> photos;
    for (int i = 3; i < argc; ++i) {
        photos.push_back(read_photograph(argv[i]));
        if (photos.back().rgb.empty()) {
            std::fprintf(stderr, "camera_path: %s is not FILE:W:H of W x H RGB24 pixels\n",
                         argv[i]);
            return 1;
        }
    }
    std::vector<std::uint8_t> picture(std::size_t(width) * height * 3);
    int index = 0;
    double x = 0, y = 0, zoom = 0, angle = 0;
    for (long line = 1; std::cin >> index >> x >> y >> zoom >> angle; ++line) {
        if (index < 0 || std::size_t(index) >= photos.size() || !(zoom > 0)) {
            std::fprintf(stderr, "camera_path: line %ld: no photograph %d, or zoom not above 0\n",
                         line, index);
            return 1;
        }
        const photograph& photo = photos[std::size_t(index)];
        const double turn = angle * M_PI / 180.0;
        const double c = std::cos(turn) / zoom, s = std::sin(turn) / zoom;
        for (int v = 0; v < height; ++v) {
            const double dv = v + 0.5 - height / 2.0;
            for (int u = 0; u < width; ++u) {
                const double du = u + 0.5 - width / 2.0;
                // The point under the picture's pixel: its offset from the
                // centre turned by the camera's angle, in photograph pixels.
                sample(photo, x + c * du + s * dv - 0.5, y - s * du + c * dv - 0.5,
                       &picture[(std::size_t(v) * width + u) * 3]);
            }
        }
        if (std::fwrite(picture.data(), 1, picture.size(), stdout) != picture.size()) {
            std::fprintf(stderr, "camera_path: cannot write the pictures\n");
            return 1;
        }
    }
    if (!std::cin.eof()) {
        std::fprintf(stderr, "camera_path: a path line is not PHOTO X Y ZOOM ANGLE\n");
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
