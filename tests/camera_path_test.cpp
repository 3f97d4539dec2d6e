// SPDX-License-Identifier: MIT
// camera_path, the benchmarks' maker of moving pictures: paths whose
// pictures are known exactly (no shift of a fraction of a pixel, no turn
// but by a quarter), and the path lines it refuses.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;
using bytes = std::vector<std::uint8_t>;

// A photograph of `width` x `height` whose every byte differs from its
// neighbours', so that a picture one pixel off shows.
bytes photograph(int width, int height) {
    bytes rgb(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t((i * 37 + i / 7) % 251);
    return rgb;
}

const std::uint8_t* pixel(const bytes& rgb, int width, int x, int y) {
    return &rgb[(std::size_t(y) * width + x) * 3];
}

struct path_result {
    command_result ran;
    bytes pictures;
};

// camera_path on the photograph with the path's lines, a picture of
// width x height a line.
path_result run_path(const scratch_dir& dir, const bytes& photo, int photo_width, int photo_height,
                     int width, int height, const std::string& lines) {
    const fs::path photo_file = dir / "photo.rgb", path_file = dir / "path.txt",
                   out_file = dir / "out.rgb";
    std::ofstream(photo_file.string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(photo.data()), std::streamsize(photo.size()));
    std::ofstream(path_file.string()) << lines;
    path_result result;
    result.ran =
        run_command({"sh", "-c", std::string("\"$0\" \"$1\" \"$2\" \"$3\" < \"$4\" > \"$5\""),
                     CAMERA_PATH, std::to_string(width), std::to_string(height),
                     photo_file.string() + ":" + std::to_string(photo_width) + ":" +
                         std::to_string(photo_height),
                     path_file.string(), out_file.string()});
    std::ifstream in(out_file.string(), std::ios::binary);
    result.pictures.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

TEST(CameraPath, PicturesOfWholePixelMovesAndQuarterTurnsAreThePhotographs) {
    struct move_row {
        const char* name;
        std::string line;
        // The photograph's pixel shown at picture pixel (x, y).
        int (*source_x)(int x, int y);
        int (*source_y)(int x, int y);
    };
    // A 16x16 picture of a 40x30 photograph, centred on its point (20, 15)
    // or one pixel right and two down of it.
    const move_row rows[] = {
        {"centred", "0 20 15 1 0\n", [](int x, int) { return x + 12; },
         [](int, int y) { return y + 7; }},
        {"moved by whole pixels", "0 21 17 1 0\n", [](int x, int) { return x + 13; },
         [](int, int y) { return y + 9; }},
        // The camera turned a quarter counter-clockwise: the photograph's
        // top row runs down the picture's right column.
        {"a quarter turn", "0 20 15 1 90\n", [](int, int y) { return 20 + (y - 8); },
         [](int x, int) { return 15 + (7 - x); }},
    };
    const int photo_width = 40, photo_height = 30, size = 16;
    const bytes photo = photograph(photo_width, photo_height);
    for (const move_row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const path_result result =
            run_path(dir, photo, photo_width, photo_height, size, size, row.line);
        ASSERT_EQ(result.ran.exit_status, 0) << result.ran.err;
        ASSERT_EQ(result.pictures.size(), std::size_t(size) * size * 3);
        int wrong = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const std::uint8_t* shown = pixel(result.pictures, size, x, y);
                const std::uint8_t* wanted =
                    pixel(photo, photo_width, row.source_x(x, y), row.source_y(x, y));
                for (int c = 0; c < 3; ++c) wrong += shown[c] != wanted[c];
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(CameraPath, RefusesWhatIsNotAPath) {
    struct refusal_row {
        const char* name;
        std::string lines;
    };
    const refusal_row rows[] = {
        {"no such photograph", "1 20 15 1 0\n"},
        {"a zoom of 0", "0 20 15 0 0\n"},
        {"not a number", "0 20 fifteen 1 0\n"},
    };
    const bytes photo = photograph(40, 30);
    for (const refusal_row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const path_result result = run_path(dir, photo, 40, 30, 8, 8, row.lines);
        EXPECT_EQ(result.ran.exit_status, 1);
        EXPECT_NE(result.ran.err.find("camera_path: "), std::string::npos) << result.ran.err;
    }
}

}  // namespace
