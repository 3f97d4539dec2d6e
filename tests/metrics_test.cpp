// SPDX-License-Identifier: MIT
// The metrics module: PSNR and SSIM against FFmpeg's psnr and ssim filters on
// the same pictures, and the seeded noise's repeatability and deviation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture_metrics.h"
#include "picture_noise.h"
#include "support.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;
using picture_bytes = std::vector<std::uint8_t>;

void write_raw(const fs::path& file, const std::vector<picture_bytes>& pictures) {
    std::ofstream out(file.string(), std::ios::binary);
    for (const picture_bytes& picture : pictures)
        out.write(reinterpret_cast<const char*>(picture.data()),
                  static_cast<std::streamsize>(picture.size()));
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<picture_bytes> read_raw(const fs::path& file, int width, int height) {
    const std::string bytes = read_text(file);
    const std::size_t size = std::size_t(width) * height * 3;
    std::vector<picture_bytes> pictures;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size)
        pictures.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    return pictures;
}

std::vector<std::string> raw_input(const fs::path& file, int width, int height) {
    return {"-f",    "rawvideo",   "-pix_fmt",
            "rgb24", "-s",         std::to_string(width) + "x" + std::to_string(height),
            "-i",    file.string()};
}

// The figures FFmpeg's filter `name` (psnr or ssim) gives `distorted`
// against `reference` on gbrp: each picture's `key` from the frame metadata
// (printed to six decimals), and the summary's `summary_key` on stderr.
struct ffmpeg_figures {
    std::vector<double> pictures;
    double clip = std::numeric_limits<double>::quiet_NaN();
};

ffmpeg_figures ffmpeg_measure(const std::string& name, const std::string& key,
                              const std::string& summary_key, const fs::path& distorted,
                              const fs::path& reference, int width, int height,
                              const fs::path& dir) {
    const fs::path printed = dir / (name + ".txt");
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-hide_banner", "-y"};
    for (const fs::path& input : {distorted, reference})
        for (const std::string& argument : raw_input(input, width, height))
            command.push_back(argument);
    command.insert(command.end(), {"-lavfi",
                                   "[0:v]format=gbrp[a];[1:v]format=gbrp[b];[a][b]" + name +
                                       ",metadata=mode=print:file=" + printed.string(),
                                   "-f", "null", "-"});
    const command_result result = run_command(command);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    ffmpeg_figures figures;
    const std::string text = read_text(printed);
    const std::regex line("lavfi\\." + name + "\\." + key + "=(\\S+)");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        figures.pictures.push_back(std::strtod((*it)[1].str().c_str(), nullptr));
    std::smatch summary;
    if (std::regex_search(result.err, summary, std::regex(summary_key + ":(\\S+)")))
        figures.clip = std::strtod(summary[1].str().c_str(), nullptr);
    return figures;
}

// FFmpeg prints six decimals: the agreement asked for is 0.01 dB and 0.0001.
void expect_psnr_near(double ours, double theirs) {
    if (std::isinf(theirs)) {
        EXPECT_EQ(ours, theirs);
    } else {
        EXPECT_NEAR(ours, theirs, 0.01);
    }
}

struct metrics_row {
    const char* name;
    picture_kind kind;
    int width, height, pictures;
    // What ffmpeg does to the reference to make the picture measured.
    std::string distortion;
};

TEST(PictureMetrics, AgreeWithFfmpegsPsnrAndSsim) {
    const std::vector<metrics_row> rows = {
        {"identical", picture_kind::gradient, 64, 48, 3, "null"},
        {"noisy", picture_kind::patches, 64, 48, 3, "noise=alls=25:allf=t"},
        {"blurred", picture_kind::noisy_patches, 64, 48, 3, "gblur=sigma=1.5"},
        {"shifted two right and one down", picture_kind::gradient, 64, 48, 3,
         "crop=iw-2:ih-1:0:0,pad=iw+2:ih+1:2:1:color=gray"},
        {"odd size, noisy", picture_kind::gradient, 37, 29, 3, "noise=alls=15:allf=t"},
        {"odd size, blurred", picture_kind::noisy_patches, 37, 29, 3, "boxblur=2"},
        // The clip's PSNR comes from the mean MSE: a mean of the pictures'
        // dB would be infinite here.
        {"identical, then noisy", picture_kind::patches, 64, 48, 3,
         "noise=alls=30:allf=t:enable='gte(n,1)'"},
        // The narrowest FFmpeg measures: 8 to 11 pixels across, one window
        // wide, it reports 1 whatever the pictures.
        {"twelve by eight", picture_kind::noisy_patches, 12, 8, 2, "gblur=sigma=1"},
    };
    for (const metrics_row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        std::vector<picture_bytes> references;
        for (int i = 0; i < row.pictures; ++i)
            references.push_back(make_picture(row.kind, row.width, row.height, i));
        const fs::path reference = dir / "reference.rgb";
        const fs::path distorted = dir / "distorted.rgb";
        write_raw(reference, references);
        std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
        for (const std::string& argument : raw_input(reference, row.width, row.height))
            command.push_back(argument);
        command.insert(command.end(), {"-vf", row.distortion, "-f", "rawvideo", "-pix_fmt", "rgb24",
                                       distorted.string()});
        const command_result made = run_command(command);
        ASSERT_EQ(made.exit_status, 0) << made.err;
        const std::vector<picture_bytes> pictures = read_raw(distorted, row.width, row.height);
        ASSERT_EQ(pictures.size(), references.size());

        const ffmpeg_figures psnr = ffmpeg_measure("psnr", "psnr_avg", "average", distorted,
                                                   reference, row.width, row.height, dir.path());
        const ffmpeg_figures ssim = ffmpeg_measure("ssim", "All", "All", distorted, reference,
                                                   row.width, row.height, dir.path());
        ASSERT_EQ(psnr.pictures.size(), pictures.size());
        ASSERT_EQ(ssim.pictures.size(), pictures.size());
        clip_quality clip;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const picture_quality ours =
                measure_picture(pictures[i].data(), references[i].data(), row.width, row.height);
            expect_psnr_near(ours.psnr, psnr.pictures[i]);
            EXPECT_NEAR(ours.ssim, ssim.pictures[i], 0.0001);
            clip.add(ours);
        }
        SCOPED_TRACE("the clip");
        EXPECT_EQ(clip.pictures(), row.pictures);
        expect_psnr_near(clip.mean_psnr(), psnr.clip);
        EXPECT_NEAR(clip.mean_ssim(), ssim.clip, 0.0001);
    }
}

TEST(PictureMetrics, PicturesWithoutAWindowHaveNoSsim) {
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{7, 8}, {8, 7}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const picture_bytes picture(std::size_t(width) * height * 3, 100);
        EXPECT_TRUE(std::isnan(rgb_ssim(picture.data(), picture.data(), width, height)));
    }
}

picture_bytes grey_picture(int width, int height, std::uint8_t level) {
    return picture_bytes(std::size_t(width) * height * 3, level);
}

picture_bytes noisy(picture_bytes picture, int width, int height, double sigma, std::uint64_t seed,
                    std::int64_t index) {
    EXPECT_TRUE(add_gaussian_noise(picture.data(), width, height, sigma, seed, index));
    return picture;
}

// The change between consecutive pictures against the clean clip's: each
// row two pictures of a filtered clip and of its clean original, made of
// constants and offsets whose figure is known.
TEST(PictureMetrics, ChangeBetweenPicturesAgainstTheCleanClips) {
    struct change_row {
        const char* name;
        int width, height;
        int previous_offset, offset;  // the filtered pictures' offsets from the clean ones
        int reference_change;         // clean picture minus the clean previous one
        bool filtered_still;          // the filtered picture is its previous one again
        double mse;
    };
    const change_row rows[] = {
        {"the same error in both pictures counts nothing", 40, 30, 7, 7, 12, false, 0.0},
        {"the clean clip's own change counts nothing", 40, 30, 0, 0, -20, false, 0.0},
        {"an error that changes sign counts twice", 40, 30, 3, -3, 0, false, 36.0},
        {"a still picture where the clean one moves", 40, 30, 0, 0, 5, true, 25.0},
        {"an empty picture", 0, 0, 3, -3, 0, false, 0.0},
    };
    for (const change_row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t bytes = std::size_t(row.width) * row.height * 3;
        const picture_bytes previous_reference = make_picture(
            picture_kind::gradient, std::max(row.width, 1), std::max(row.height, 1), 0);
        picture_bytes reference(bytes), previous(bytes), picture(bytes), clean_previous(bytes);
        for (std::size_t i = 0; i < bytes; ++i) {
            // Kept away from 0 and 255, so that no offset is clipped.
            clean_previous[i] = std::uint8_t(40 + previous_reference[i] / 2);
            reference[i] = std::uint8_t(clean_previous[i] + row.reference_change);
            previous[i] = std::uint8_t(clean_previous[i] + row.previous_offset);
            picture[i] = row.filtered_still ? previous[i] : std::uint8_t(reference[i] + row.offset);
        }
        EXPECT_DOUBLE_EQ(rgb_change_mse(previous.data(), picture.data(), clean_previous.data(),
                                        reference.data(), row.width, row.height),
                         row.mse);
    }
}

// The largest difference of differences, 510, over more bytes than one run
// of 32-bit sums holds at 255^2 a square: the sums must not wrap.
TEST(PictureMetrics, ChangeOfTheWholeRangeDoesNotOverflow) {
    const int width = 200, height = 150;
    const picture_bytes zeros(std::size_t(width) * height * 3, 0);
    const picture_bytes full(zeros.size(), 255);
    EXPECT_DOUBLE_EQ(
        rgb_change_mse(zeros.data(), full.data(), full.data(), zeros.data(), width, height),
        510.0 * 510.0);
    EXPECT_NEAR(psnr_of_mse(510.0 * 510.0), -6.0206, 1e-4);
}

TEST(GaussianNoise, IsTheSameForTheSameSeedAndIndexOnly) {
    const int width = 37, height = 29;
    const picture_bytes clean = make_picture(picture_kind::gradient, width, height, 0);
    const picture_bytes once = noisy(clean, width, height, 10, 7, 3);
    EXPECT_NE(once, clean);
    EXPECT_EQ(noisy(clean, width, height, 10, 7, 3), once);
    EXPECT_NE(noisy(clean, width, height, 10, 8, 3), once);
    EXPECT_NE(noisy(clean, width, height, 10, 7, 4), once);
    EXPECT_EQ(noisy(clean, width, height, 0, 7, 3), clean);
    // The stream is part of the contract: a clip made noisy once is made so
    // again by any later build on any machine.
    EXPECT_EQ(md5_hex(noisy(grey_picture(16, 8, 128), 16, 8, 20, 1, 0)),
              "ae8f89fa840c71a620fb7ce27e30101d");
}

TEST(GaussianNoise, RefusesSigmaOutOfRange) {
    for (const double sigma : {-1.0, 255.5, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(sigma);
        picture_bytes picture = grey_picture(8, 8, 128);
        EXPECT_FALSE(add_gaussian_noise(picture.data(), 8, 8, sigma, 0, 0));
        EXPECT_EQ(picture, grey_picture(8, 8, 128));
    }
}

// Over a flat grey picture far from 0 and 255, the noise is sigma's normal
// deviate rounded: its deviation is sqrt(sigma^2 + 1/12), a third of it
// beyond one sigma, and its mean 0.
TEST(GaussianNoise, HasTheDeviationAsked) {
    const int width = 512, height = 256;
    for (const double sigma : {1.0, 5.0, 10.0, 25.0}) {
        SCOPED_TRACE(sigma);
        const picture_bytes picture =
            noisy(grey_picture(width, height, 128), width, height, sigma, 42, 5);
        double sum = 0, squares = 0;
        // Those at sigma exactly count half, as the rounded deviates there
        // came from either side of it.
        double beyond_sigma = 0;
        for (const std::uint8_t byte : picture) {
            const double d = double(byte) - 128.0;
            sum += d;
            squares += d * d;
            beyond_sigma += std::abs(d) > sigma ? 1.0 : std::abs(d) == sigma ? 0.5 : 0.0;
        }
        const double n = double(picture.size());
        EXPECT_NEAR(sum / n, 0.0, 0.02 * sigma);
        const double expected = std::sqrt(sigma * sigma + 1.0 / 12.0);
        EXPECT_NEAR(std::sqrt(squares / n - (sum / n) * (sum / n)), expected, 0.02 * expected);
        if (sigma >= 10.0) {
            EXPECT_NEAR(beyond_sigma / n, 0.3173, 0.01);
        }
    }
}

}  // namespace
