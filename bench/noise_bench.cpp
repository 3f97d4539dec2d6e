// SPDX-License-Identifier: MIT
// noise-bench: how well the noise estimate and the automatic setting do on
// real colour photographs made noisy in the ways cameras and codecs make
// them, each seeded. For each kind of noise it prints one row: the true
// noise in the filter's three opponent planes (its deviation as the 8x8
// blocks' AC coefficients see it, the measure the model uses), what
// today's estimate (trel_estimate_noise, one threshold for the three) and
// the noise model's estimate read, the PSNR with today's auto and with the
// model's, the best PSNR over a grid of fixed thresholds and over a grid of
// scales of the estimated model, and the gap between the model's auto and
// the better of those two bests. All means over the photographs.
//
// usage: noise_bench WORK_DIR [LEVELS [THREADS [ONLY [KEEP_DIR]]]]; ONLY: the
// kinds whose name holds it, the others left out. WORK_DIR holds `photos`
// (lines of NAME WIDTH HEIGHT) and NAME.rgb (RGB24), as noise-bench makes
// them; ffmpeg on the PATH encodes the x264 kinds. With KEEP_DIR, each
// photograph's clean, noisy and model-auto pictures of the last kind run
// are written there as NAME-clean.rgb, NAME-noisy.rgb and NAME-auto.rgb
// (RGB24), for a peer to be judged on the same pictures (cbm3d-bench).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "trel.h"
#include "whole_files.h"

namespace {

using bytes = std::vector<std::uint8_t>;

struct photo {
    std::string name;
    int width = 0, height = 0;
    bytes clean;
};

std::uint8_t to_byte(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
}

double psnr(const bytes& clean, const bytes& test) {
    double square = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const double d = double(clean[i]) - double(test[i]);
        square += d * d;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (square / clean.size()));
}

// A picture as floats, three a pixel, for the simulations.
using floats = std::vector<double>;

floats to_floats(const bytes& b) {
    return floats(b.begin(), b.end());
}

bytes to_bytes(const floats& f) {
    bytes b(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) b[i] = to_byte(f[i]);
    return b;
}

// Full-range BT.601 YCbCr and back.
void rgb_to_ycc(const double* rgb, double* ycc) {
    ycc[0] = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
    ycc[1] = (rgb[2] - ycc[0]) / 1.772;
    ycc[2] = (rgb[0] - ycc[0]) / 1.402;
}

void ycc_to_rgb(const double* ycc, double* rgb) {
    rgb[0] = ycc[0] + 1.402 * ycc[2];
    rgb[1] = ycc[0] - 0.344136 * ycc[1] - 0.714136 * ycc[2];
    rgb[2] = ycc[0] + 1.772 * ycc[1];
}

// A half-resolution plane (hw x hh) back to width x height, bilinear with
// chroma samples centred between the full-resolution pixels.
double upsampled(const std::vector<double>& half, int hw, int hh, int x, int y) {
    const double fx = std::clamp((x - 0.5) / 2.0, 0.0, hw - 1.0);
    const double fy = std::clamp((y - 0.5) / 2.0, 0.0, hh - 1.0);
    const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
    const int x1 = std::min(x0 + 1, hw - 1), y1 = std::min(y0 + 1, hh - 1);
    const double tx = fx - x0, ty = fy - y0;
    const auto at = [&](int xx, int yy) { return half[static_cast<std::size_t>(yy) * hw + xx]; };
    return (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) +
           (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
}

// The picture through 4:2:0: chroma averaged over 2x2 and brought back,
// with Gaussian noise of deviation luma_sigma added to Y and chroma_sigma
// to each chroma sample at its own resolution.
floats through_420(const floats& rgb, int width, int height, double luma_sigma, double chroma_sigma,
                   std::mt19937_64& random) {
    std::normal_distribution<double> normal;
    const int hw = (width + 1) / 2, hh = (height + 1) / 2;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    floats ycc(3 * n);
    for (std::size_t i = 0; i < n; ++i) rgb_to_ycc(&rgb[3 * i], &ycc[3 * i]);
    std::vector<double> half[2];
    for (int c = 0; c < 2; ++c) {
        half[c].assign(static_cast<std::size_t>(hw) * hh, 0.0);
        for (int y = 0; y < hh; ++y)
            for (int x = 0; x < hw; ++x) {
                double sum = 0;
                int count = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const int xx = 2 * x + dx, yy = 2 * y + dy;
                        if (xx >= width || yy >= height) continue;
                        sum += ycc[3 * (static_cast<std::size_t>(yy) * width + xx) + 1 + c];
                        ++count;
                    }
                half[c][static_cast<std::size_t>(y) * hw + x] =
                    sum / count + chroma_sigma * normal(random);
            }
    }
    floats out(3 * n);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const double v[3] = {ycc[3 * i] + luma_sigma * normal(random),
                                 upsampled(half[0], hw, hh, x, y),
                                 upsampled(half[1], hw, hh, x, y)};
            ycc_to_rgb(v, &out[3 * i]);
        }
    return out;
}

// A simulated camera: the scene's linear light seen through a colour
// matrix's inverse on an RGGB Bayer mosaic, shot noise of `electrons` at
// full scale and read noise of `read` electrons, demosaicked bilinearly,
// the colour matrix, gamma 1 / 2.2 and 4:2:0. With 0 electrons, no noise:
// the clean picture the camera makes.
floats camera(const floats& scene, int width, int height, double electrons, double read,
              std::mt19937_64& random) {
    const double matrix[3][3] = {{1.6, -0.4, -0.2}, {-0.3, 1.5, -0.2}, {0.0, -0.5, 1.5}};
    // Its inverse, to the sensor's colours.
    double inverse[3][3];
    {
        const auto& m = matrix;
        const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
                inverse[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
            }
    }
    std::normal_distribution<double> normal;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    std::vector<double> mosaic(n);
    const auto colour_at = [](int x, int y) {
        return (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            double linear[3];
            for (int c = 0; c < 3; ++c) linear[c] = std::pow(scene[3 * i + c] / 255.0, 2.2);
            const int c = colour_at(x, y);
            double sensor = 0;
            for (int k = 0; k < 3; ++k) sensor += inverse[c][k] * linear[k];
            sensor = std::max(sensor, 0.0);
            if (electrons > 0) {
                const double count = sensor * electrons;
                sensor = (count + std::sqrt(count + read * read) * normal(random)) / electrons;
            }
            mosaic[i] = sensor;
        }
    // Bilinear demosaicking: each missing colour the mean of its nearest
    // samples of that colour.
    floats rgb(3 * n);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double sums[3] = {}, counts[3] = {};
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    if (xx < 0 || yy < 0 || xx >= width || yy >= height) continue;
                    const int c = colour_at(xx, yy);
                    // Green from the four beside it, or itself.
                    if (c == 1 && dx != 0 && dy != 0) continue;
                    sums[c] += mosaic[static_cast<std::size_t>(yy) * width + xx];
                    counts[c] += 1;
                }
            const int own = colour_at(x, y);
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            double sensor[3];
            for (int c = 0; c < 3; ++c)
                sensor[c] = c == own ? mosaic[i] : sums[c] / std::max(counts[c], 1.0);
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int k = 0; k < 3; ++k) v += matrix[c][k] * sensor[k];
                rgb[3 * i + c] = 255.0 * std::pow(std::clamp(v, 0.0, 1.0), 1.0 / 2.2);
            }
        }
    return through_420(rgb, width, height, 0.0, 0.0, random);
}

// `noisy` through libx264 at `crf` in 4:2:0 and decoded, by the ffmpeg
// program.
bytes through_x264(const bytes& noisy, int width, int height, int crf, const std::string& work) {
    const std::string in = work + "/x264-in.rgb", out = work + "/x264-out.rgb",
                      video = work + "/x264.mkv";
    write_file(in, noisy);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string encode = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb24 -s " + size +
                               " -i " + in + " -c:v libx264 -preset medium -crf " +
                               std::to_string(crf) + " -pix_fmt yuv420p -threads 2 " + video;
    const std::string decode =
        "ffmpeg -nostdin -v error -y -i " + video + " -f rawvideo -pix_fmt rgb24 -threads 2 " + out;
    if (std::system(encode.c_str()) != 0 || std::system(decode.c_str()) != 0) {
        std::fprintf(stderr, "noise_bench: ffmpeg failed\n");
        std::exit(1);
    }
    return read_file(out);
}

// A noise's true deviation in each opponent plane as the model measures it:
// the AC power of the 8x8 DCT of (noisy - clean), a coefficient's mean.
std::array<double, 3> true_deviation(const bytes& clean, const bytes& noisy, int width,
                                     int height) {
    const double pi = std::acos(-1.0);
    double basis[8][8];
    for (int k = 0; k < 8; ++k)
        for (int n = 0; n < 8; ++n)
            basis[k][n] = (k == 0 ? std::sqrt(0.125) : 0.5) * std::cos(pi * (2 * n + 1) * k / 16.0);
    std::array<double, 3> power{};
    long blocks = 0;
    for (int y0 = 0; y0 + 8 <= height; y0 += 8)
        for (int x0 = 0; x0 + 8 <= width; x0 += 8) {
            ++blocks;
            double planes[3][64];
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const std::size_t i = 3 * (static_cast<std::size_t>(y0 + y) * width + x0 + x);
                    const double r = double(noisy[i]) - clean[i],
                                 g = double(noisy[i + 1]) - clean[i + 1],
                                 b = double(noisy[i + 2]) - clean[i + 2];
                    planes[0][y * 8 + x] = (r + g + b) / std::sqrt(3.0);
                    planes[1][y * 8 + x] = (r - b) / std::sqrt(2.0);
                    planes[2][y * 8 + x] = (r - 2 * g + b) / std::sqrt(6.0);
                }
            for (int c = 0; c < 3; ++c)
                for (int v = 0; v < 8; ++v)
                    for (int u = 0; u < 8; ++u) {
                        if (u == 0 && v == 0) continue;
                        double sum = 0;
                        for (int y = 0; y < 8; ++y)
                            for (int x = 0; x < 8; ++x)
                                sum += basis[v][y] * basis[u][x] * planes[c][y * 8 + x];
                        power[c] += sum * sum;
                    }
        }
    for (double& p : power) p = std::sqrt(p / (63.0 * blocks));
    return power;
}

// The model's deviation of each plane as the truth is measured: the root
// mean square of its deviation at each 8x8 block's grey level.
std::array<double, 3> model_deviation(const trel_noise_model& model, const bytes& noisy, int width,
                                      int height) {
    std::array<double, 3> sum{};
    long blocks = 0;
    for (int y0 = 0; y0 + 8 <= height; y0 += 8)
        for (int x0 = 0; x0 + 8 <= width; x0 += 8) {
            double grey = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    for (int c = 0; c < 3; ++c)
                        grey += noisy[3 * (static_cast<std::size_t>(y0 + y) * width + x0 + x) + c];
            grey /= 192.0;
            ++blocks;
            for (int c = 0; c < 3; ++c) {
                const float* s = model.sigma[c];
                double v;
                if (grey <= TREL_NOISE_LEVEL_AT(0)) {
                    v = s[0];
                } else if (grey >= TREL_NOISE_LEVEL_AT(TREL_NOISE_LEVELS - 1)) {
                    v = s[TREL_NOISE_LEVELS - 1];
                } else {
                    const double at = (grey - TREL_NOISE_LEVEL_AT(0)) / 85.0;
                    const int below = std::min(TREL_NOISE_LEVELS - 2, static_cast<int>(at));
                    v = s[below] + (at - below) * (s[below + 1] - s[below]);
                }
                sum[c] += v * v;
            }
        }
    for (double& s : sum) s = std::sqrt(s / blocks);
    return sum;
}

struct context_deleter {
    void operator()(trel_context* c) const { trel_context_destroy(&c); }
};
using context_ptr = std::unique_ptr<trel_context, context_deleter>;

bytes filtered(trel_context* context, const trel_params& params, const bytes& noisy, int width,
               int height) {
    bytes out(noisy.size());
    const int result = trel_filter_packed(context, &params, width, height, TREL_FORMAT_RGB24,
                                          noisy.data(), 3 * static_cast<std::size_t>(width),
                                          out.data(), 3 * static_cast<std::size_t>(width));
    if (result < 0) {
        std::fprintf(stderr, "noise_bench: %s\n", trel_strerror(result));
        std::exit(1);
    }
    return out;
}

struct kind {
    std::string name;
    // Makes the noisy picture and the clean one it is judged against.
    std::function<void(const photo&, std::mt19937_64&, bytes& clean, bytes& noisy)> make;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: noise_bench WORK_DIR [LEVELS [THREADS [ONLY [KEEP_DIR]]]]\n");
        return 2;
    }
    const std::string work = argv[1];
    const int levels = argc > 2 ? std::atoi(argv[2]) : 4;
    trel_options options;
    trel_options_default(&options);
    options.device = TREL_DEVICE_CPU;
    options.threads = argc > 3 ? std::atoi(argv[3]) : 0;
    trel_context* made = nullptr;
    if (trel_context_create(&options, &made) < 0) return 1;
    const context_ptr context(made);

    std::vector<photo> photos;
    {
        std::ifstream list(work + "/photos");
        photo p;
        while (list >> p.name >> p.width >> p.height) {
            const bytes whole = read_file(work + "/" + p.name + ".rgb");
            // Cut to even sizes, which x264's 4:2:0 needs.
            const int width = p.width & ~1, height = p.height & ~1;
            p.clean.clear();
            for (int y = 0; y < height; ++y) {
                const auto row = whole.begin() + 3 * static_cast<long>(y) * p.width;
                p.clean.insert(p.clean.end(), row, row + 3 * width);
            }
            p.width = width;
            p.height = height;
            photos.push_back(p);
        }
    }
    const auto gaussian = [](double r, double g, double b) {
        return [=](const photo& p, std::mt19937_64& random, bytes& clean, bytes& noisy) {
            std::normal_distribution<double> normal;
            clean = p.clean;
            noisy.resize(clean.size());
            const double sigma[3] = {r, g, b};
            for (std::size_t i = 0; i < clean.size(); ++i)
                noisy[i] = to_byte(clean[i] + sigma[i % 3] * normal(random));
        };
    };
    const auto camera_kind = [](const photo& p, std::mt19937_64& random, bytes& clean,
                                bytes& noisy) {
        const floats scene = to_floats(p.clean);
        clean = to_bytes(camera(scene, p.width, p.height, 0.0, 0.0, random));
        noisy = to_bytes(camera(scene, p.width, p.height, 600.0, 3.0, random));
    };
    const auto x264 = [&](decltype(camera_kind) make, int crf) {
        return [=](const photo& p, std::mt19937_64& random, bytes& clean, bytes& noisy) {
            make(p, random, clean, noisy);
            noisy = through_x264(noisy, p.width, p.height, crf, work);
        };
    };
    using maker = std::function<void(const photo&, std::mt19937_64&, bytes&, bytes&)>;
    const maker white10 = gaussian(10, 10, 10);
    const auto white_then = [&](int crf) {
        return maker([=](const photo& p, std::mt19937_64& random, bytes& clean, bytes& noisy) {
            white10(p, random, clean, noisy);
            noisy = through_x264(noisy, p.width, p.height, crf, work);
        });
    };
    const std::vector<kind> kinds = {
        {"(a) white 5", gaussian(5, 5, 5)},
        {"(a) white 10", white10},
        {"(a) white 20", gaussian(20, 20, 20)},
        {"(b) R5 G10 B20", gaussian(5, 10, 20)},
        {"(c) YUV420 6",
         [](const photo& p, std::mt19937_64& random, bytes& clean, bytes& noisy) {
             clean = p.clean;
             // The chroma's noise at its own resolution, the clean chroma
             // kept at full resolution (the noise alone is 4:2:0's).
             const floats rgb = to_floats(p.clean);
             const floats blurred = through_420(rgb, p.width, p.height, 0.0, 0.0, random);
             const floats noisy420 = through_420(rgb, p.width, p.height, 6.0, 6.0, random);
             floats out(rgb.size());
             for (std::size_t i = 0; i < rgb.size(); ++i)
                 out[i] = rgb[i] + noisy420[i] - blurred[i];
             noisy = to_bytes(out);
         }},
        {"(d) Poisson-Gaussian",
         [](const photo& p, std::mt19937_64& random, bytes& clean, bytes& noisy) {
             std::normal_distribution<double> normal;
             clean = p.clean;
             noisy.resize(clean.size());
             // variance = 0.4 value + 4
             for (std::size_t i = 0; i < clean.size(); ++i)
                 noisy[i] = to_byte(clean[i] + std::sqrt(0.4 * clean[i] + 4.0) * normal(random));
         }},
        {"(e) camera", camera_kind},
        {"(f) white 10, crf 18", white_then(18)},
        {"(f) white 10, crf 26", white_then(26)},
        {"(f) camera, crf 18", x264(camera_kind, 18)},
        {"(f) camera, crf 26", x264(camera_kind, 26)},
        {"(g) none", [](const photo& p, std::mt19937_64&, bytes& clean,
                        bytes& noisy) { clean = noisy = p.clean; }},
    };
    const double threshold_grid[] = {0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
    const double scale_grid[] = {0.6, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 2.0};

    std::printf("levels %d, opponent colours, %zu photographs; deviations Y/RB/GM\n", levels,
                photos.size());
    std::printf("%-22s %-17s %-6s %-17s %-6s %-6s %-6s %-6s %-6s %-5s %-6s %-5s %-6s\n", "noise",
                "truth", "today", "model", "err%", "err%", "today", "model", "grid", "at", "scale",
                "at", "gap");
    std::printf("%-22s %-17s %-6s %-17s %-6s %-6s %-6s %-6s %-6s %-5s %-6s %-5s %-6s\n", "", "",
                "est.", "est.", "today", "model", "auto", "auto", "best", "x", "best", "x", "dB");
    const std::string only = argc > 4 ? argv[4] : "";
    const std::string keep = argc > 5 ? argv[5] : "";
    for (const kind& k : kinds) {
        if (k.name.find(only) == std::string::npos) continue;
        std::array<double, 3> truth{}, model_read{};
        double today_read = 0, today_psnr = 0, model_psnr = 0, worst_today = 0, worst_model = 0;
        std::vector<double> grid_psnr(std::size(threshold_grid)), scale_psnr(std::size(scale_grid));
        for (std::size_t n = 0; n < photos.size(); ++n) {
            const photo& p = photos[n];
            std::mt19937_64 random(1000 + n);
            bytes clean, noisy;
            k.make(p, random, clean, noisy);
            const std::size_t stride = 3 * static_cast<std::size_t>(p.width);
            const std::array<double, 3> t = true_deviation(clean, noisy, p.width, p.height);
            float old[3];
            trel_estimate_noise(context.get(), p.width, p.height, TREL_FORMAT_RGB24, noisy.data(),
                                stride, old);
            trel_params params;
            trel_params_default(&params);
            params.levels = levels;
            params.colour = TREL_COLOUR_OPPONENT;
            params.use_channel_thresholds = 1;
            for (int c = 0; c < 3; ++c) params.channel_thresholds[c] = old[c];
            const double today =
                std::sqrt((old[0] * old[0] + old[1] * old[1] + old[2] * old[2]) / 3);
            today_psnr += psnr(clean, filtered(context.get(), params, noisy, p.width, p.height));
            const trel_packed_picture picture{p.width, p.height, TREL_FORMAT_RGB24, noisy.data(),
                                              stride};
            trel_params modelled;
            trel_params_default(&modelled);
            modelled.levels = levels;
            modelled.colour = TREL_COLOUR_OPPONENT;
            modelled.use_noise_model = 1;
            const int estimated = trel_estimate_noise_model(context.get(), TREL_COLOUR_OPPONENT,
                                                            &picture, 1, &modelled.noise_model);
            std::array<double, 3> m{};
            const bytes automatic =
                estimated == TREL_OK ? filtered(context.get(), modelled, noisy, p.width, p.height)
                                     : noisy;
            if (estimated == TREL_OK)
                m = model_deviation(modelled.noise_model, noisy, p.width, p.height);
            model_psnr += psnr(clean, automatic);
            if (!keep.empty()) {
                write_file(keep + "/" + p.name + "-clean.rgb", clean);
                write_file(keep + "/" + p.name + "-noisy.rgb", noisy);
                write_file(keep + "/" + p.name + "-auto.rgb", automatic);
            }
            const double reference =
                std::max(1.0, std::sqrt((t[0] * t[0] + t[1] * t[1] + t[2] * t[2]) / 3));
            params.use_channel_thresholds = 0;
            for (std::size_t g = 0; g < std::size(threshold_grid); ++g) {
                params.threshold = static_cast<float>(threshold_grid[g] * reference);
                grid_psnr[g] +=
                    psnr(clean, filtered(context.get(), params, noisy, p.width, p.height));
            }
            for (std::size_t g = 0; g < std::size(scale_grid); ++g) {
                modelled.noise_scale = static_cast<float>(scale_grid[g]);
                scale_psnr[g] +=
                    estimated == TREL_OK
                        ? psnr(clean, filtered(context.get(), modelled, noisy, p.width, p.height))
                        : psnr(clean, noisy);
            }
            for (int c = 0; c < 3; ++c) {
                truth[c] += t[c] / photos.size();
                model_read[c] += m[c] / photos.size();
                if (t[c] > 0.5) {
                    worst_today = std::max(worst_today, std::fabs(today / t[c] - 1));
                    worst_model = std::max(worst_model, std::fabs(m[c] / t[c] - 1));
                }
            }
            today_read += today / photos.size();
        }
        const double count = static_cast<double>(photos.size());
        const auto best = [&](const std::vector<double>& v) {
            return std::max_element(v.begin(), v.end()) - v.begin();
        };
        const auto gbest = best(grid_psnr), sbest = best(scale_psnr);
        const double best_psnr = std::max(grid_psnr[gbest], scale_psnr[sbest]) / count;
        char truth_text[32], model_text[32];
        std::snprintf(truth_text, sizeof truth_text, "%.2f/%.2f/%.2f", truth[0], truth[1],
                      truth[2]);
        std::snprintf(model_text, sizeof model_text, "%.2f/%.2f/%.2f", model_read[0], model_read[1],
                      model_read[2]);
        std::printf(
            "%-22s %-17s %-6.2f %-17s %-6.0f %-6.0f %-6.2f %-6.2f %-6.2f %-5.2f %-6.2f %-5.2f "
            "%-6.2f\n",
            k.name.c_str(), truth_text, today_read, model_text, 100 * worst_today,
            100 * worst_model, today_psnr / count, model_psnr / count, grid_psnr[gbest] / count,
            threshold_grid[gbest], scale_psnr[sbest] / count, scale_grid[sbest],
            best_psnr - model_psnr / count);
        std::fflush(stdout);
    }
    return 0;
}
