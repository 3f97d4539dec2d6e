// SPDX-License-Identifier: MIT
// What the view paints of a picture in each way of comparing, checked
// pixel by pixel against a plain reference: each client pixel worked out on
// its own from the pictures, the placement and the mode.

#include "compare_views.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A picture whose every byte differs from its neighbours' in a way the
// test can recompute: a cheap hash of position and channel.
picture patterned(int width, int height, int seed) {
    picture made;
    made.width = width;
    made.height = height;
    // Three bytes a pixel, rows packed with no padding, which is the layout that every index in
    // this test assumes.
    made.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < made.rgb.size(); ++i) {
        // Unsigned arithmetic, so the products wrap modulo 2^32 with a defined result, the same on
        // each run.
        std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u + seed * 40503u;
        // Only the low byte is kept, and before this step it depends on the low byte of i alone,
        // so the pattern would repeat every 256 bytes. The shift brings higher bits down into it.
        h ^= h >> 13;
        made.rgb[i] = static_cast<std::uint8_t>(h % 256);
    }
    return made;
}

// `base` with each byte moved by up to +-24, as a filter moves noise.
picture nudged(const picture& base, int seed) {
    picture made = base;
    // The offsets need a seed other than the base's: with the same one, each change would follow
    // from the byte it is added to.
    const picture offsets = patterned(base.width, base.height, seed);
    // The remainder 0..48 less 24 gives -24..24, and the clamp holds the sum in a byte: 250 with
    // +24 stays at 255 instead of wrapping to 18.
    for (std::size_t i = 0; i < made.rgb.size(); ++i)
        made.rgb[i] = static_cast<std::uint8_t>(
            std::clamp(static_cast<int>(base.rgb[i]) + offsets.rgb[i] % 49 - 24, 0, 255));
    return made;
}

// `source` shrunk to `size` by averaging areas, in doubles.
std::vector<double> area_average(const picture& source, const wxSize& size) {
    // Starts at zero, as the loops below add each source pixel's share to it.
    std::vector<double> out(static_cast<std::size_t>(size.x) * size.y * 3);
    // Source pixels to one output pixel, seldom whole: 400 columns shrunk to 133 give about
    // 3.0075.
    const double step_x = static_cast<double>(source.width) / size.x;
    const double step_y = static_cast<double>(source.height) / size.y;
    // The length of low..high that falls within one source pixel, or 0 where they do not meet. At
    // a step of 3.0075, output column 0 takes source columns 0 to 2 at weight 1 and column 3 at
    // 0.0075.
    const auto overlap = [](double low, double high, int pixel) {
        return std::max(0.0, std::min(high, pixel + 1.0) - std::max(low, double(pixel)));
    };
    for (int y = 0; y < size.y; ++y) {
        for (int x = 0; x < size.x; ++x) {
            // From the row holding the span's top edge to the last one it touches. The limit to
            // the height matters at the bottom, where rounding in the product could carry the
            // ceiling one row past the picture.
            for (int sy = static_cast<int>(y * step_y);
                 sy < std::min(source.height, int(std::ceil((y + 1) * step_y))); ++sy) {
                for (int sx = static_cast<int>(x * step_x);
                     sx < std::min(source.width, int(std::ceil((x + 1) * step_x))); ++sx) {
                    const double weight = overlap(x * step_x, (x + 1) * step_x, sx) *
                                          overlap(y * step_y, (y + 1) * step_y, sy);
                    // Divided by the span's area, the weights of one output pixel add up to 1, so
                    // a flat picture keeps its value.
                    for (int c = 0; c < 3; ++c)
                        out[(static_cast<std::size_t>(y) * size.x + x) * 3 + c] +=
                            weight *
                            source.rgb[(static_cast<std::size_t>(sy) * source.width + sx) * 3 + c] /
                            (step_x * step_y);
                }
            }
        }
    }
    return out;
}

// One picture, its placement and the part of it to paint. The rectangles and the divider are in
// client pixels, and `shown` must lie within `placed`, since the reference indexes the picture
// with no bounds check.
struct part_case {
    const char* name;
    compare_mode mode;
    int width, height;  // of the picture
    // The whole picture's place, with a negative corner when it is panned.
    wxRect placed;
    int magnification;  // 0: shrunk to placed's size
    wxRect shown;
    // Columns left of this client x show the unfiltered picture, the rest the filtered one; read
    // in split mode only.
    int divider;
    int gain;
};

TEST(CompareViews, EachClientPixelIsThePicturesPixelUnderIt) {
    // At 4x and x = -37, client column 0 lies one pixel into a block. The divider at 102 cuts the
    // block of picture column 34, which covers client columns 99 to 102: three show unfiltered,
    // the last filtered.
    const std::vector<part_case> cases = {
        {"whole, 1:1, larger than the view", compare_mode::whole, 400, 300,
         wxRect(-50, -30, 400, 300), 1, wxRect(0, 0, 300, 200), 0, 4},
        {"whole, 1:1, smaller than the view", compare_mode::whole, 30, 20, wxRect(0, 0, 30, 20), 1,
         wxRect(0, 0, 30, 20), 0, 4},
        {"whole, 4x, panned off a block edge", compare_mode::whole, 100, 80,
         wxRect(-37, -21, 400, 320), 4, wxRect(0, 0, 300, 200), 0, 4},
        {"whole, Fit", compare_mode::whole, 400, 300, wxRect(10, 0, 133, 100), 0,
         wxRect(10, 0, 133, 100), 0, 4},
        {"split, 1:1", compare_mode::split, 400, 300, wxRect(-50, -30, 400, 300), 1,
         wxRect(0, 0, 300, 200), 150, 4},
        {"split, 4x, divider inside a block", compare_mode::split, 100, 80,
         wxRect(-37, -21, 400, 320), 4, wxRect(0, 0, 300, 200), 102, 4},
        {"split, Fit", compare_mode::split, 400, 300, wxRect(10, 0, 133, 100), 0,
         wxRect(10, 0, 133, 100), 60, 4},
        {"split, divider at the left: all filtered", compare_mode::split, 60, 40,
         wxRect(0, 0, 60, 40), 1, wxRect(0, 0, 60, 40), 0, 4},
        {"split, divider past the picture: all unfiltered", compare_mode::split, 60, 40,
         wxRect(0, 0, 60, 40), 1, wxRect(0, 0, 60, 40), 200, 4},
        {"difference, 1:1, gain 4", compare_mode::difference, 400, 300, wxRect(-50, -30, 400, 300),
         1, wxRect(0, 0, 300, 200), 0, 4},
        {"difference, 4x, gain 64 clamps", compare_mode::difference, 100, 80,
         wxRect(-37, -21, 400, 320), 4, wxRect(0, 0, 300, 200), 0, 64},
        {"difference, Fit, gain 1", compare_mode::difference, 400, 300, wxRect(10, 0, 133, 100), 0,
         wxRect(10, 0, 133, 100), 0, 1},
    };
    for (const part_case& row : cases) {
        SCOPED_TRACE(row.name);
        const picture unfiltered = patterned(row.width, row.height, 1);
        const picture filtered = nudged(unfiltered, 2);
        // Made at full size, so in the Fit row the expected pixel is the mean of the differences,
        // not the difference of two means.
        const picture difference = difference_picture(unfiltered, filtered, row.gain);
        view_part part;
        part.mode = row.mode;
        part.first = &unfiltered;
        part.second = &filtered;
        part.gain = row.gain;
        part.divider = row.divider;
        part.placed = row.placed;
        part.magnification = row.magnification;
        part.shown = row.shown;
        const wxImage image = paint_view_part(part);
        // These must stop the test, as the loops below index the image's data by the size of
        // `shown`.
        ASSERT_TRUE(image.IsOk());
        ASSERT_EQ(image.GetWidth(), row.shown.width);
        ASSERT_EQ(image.GetHeight(), row.shown.height);

        // Which picture a client column shows.
        const auto source_at = [&](int x) -> const picture& {
            // The result is a reference because the Fit branch recognises the picture by its
            // address; a copy would match neither of the first two.
            switch (row.mode) {
                case compare_mode::whole: return unfiltered;
                case compare_mode::split: return x < row.divider ? unfiltered : filtered;
                case compare_mode::difference: return difference;
            }
            return unfiltered;
        };
        std::vector<double> shrunk[3];
        if (row.magnification == 0) {
            for (const picture* p : {&unfiltered, &filtered, &difference})
                shrunk[p == &unfiltered ? 0
                       : p == &filtered ? 1
                                        : 2] = area_average(*p, row.placed.GetSize());
        }
        // Counts every wrong byte but reports the first five in detail, so a wholly wrong image
        // does not flood the log.
        int mismatches = 0;
        // GetBottom and GetRight name the last pixel inside the rectangle, hence <=.
        for (int y = row.shown.y; y <= row.shown.GetBottom(); ++y) {
            for (int x = row.shown.x; x <= row.shown.GetRight(); ++x) {
                const picture& source = source_at(x);
                for (int c = 0; c < 3; ++c) {
                    // The image begins at the corner of `shown`: with `shown` at x = 10, client
                    // column 10 is image column 0.
                    const int got = image.GetData()[((static_cast<std::size_t>(y - row.shown.y)) *
                                                         row.shown.width +
                                                     (x - row.shown.x)) *
                                                        3 +
                                                    c];
                    int expected = 0;
                    if (row.magnification > 0) {
                        // With the picture at -37 and 4x, client columns 0 to 2 give picture
                        // column 9 and column 3 gives 10. The division truncates towards zero, so
                        // x must not lie left of `placed`.
                        const int px = (x - row.placed.x) / row.magnification;
                        const int py = (y - row.placed.y) / row.magnification;
                        expected =
                            source.rgb[(static_cast<std::size_t>(py) * source.width + px) * 3 + c];
                    } else {
                        const std::vector<double>& mean = shrunk[&source == &unfiltered ? 0
                                                                 : &source == &filtered ? 1
                                                                                        : 2];
                        expected = static_cast<int>(std::lround(
                            mean[(static_cast<std::size_t>(y - row.placed.y) * row.placed.width +
                                  x - row.placed.x) *
                                     3 +
                                 c]));
                    }
                    // Fit's float sums may round the other way.
                    if (std::abs(got - expected) > (row.magnification == 0 ? 1 : 0) &&
                        mismatches++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": "
                                      << got << " not " << expected;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

struct difference_case {
    int unfiltered, filtered, gain;
    int expected;
};

TEST(CompareViews, TheDifferenceIsMidGreyPlusTheGainTimesTheChangeClamped) {
    // From 100 to 110 at gain 4 is 128 + 40 = 168. At gain 64 one step moves the byte by 64, and
    // 50 to 52 would reach 256, so it is held at 255.
    const std::vector<difference_case> cases = {
        {100, 100, 4, 128}, {100, 110, 4, 168}, {110, 100, 4, 88}, {0, 255, 1, 255},
        {255, 0, 1, 0},     {10, 9, 64, 64},    {9, 10, 64, 192},  {50, 52, 64, 255},
    };
    for (const difference_case& row : cases) {
        SCOPED_TRACE(std::to_string(row.unfiltered) + " to " + std::to_string(row.filtered) +
                     " at gain " + std::to_string(row.gain));
        EXPECT_EQ(difference_byte(static_cast<std::uint8_t>(row.unfiltered),
                                  static_cast<std::uint8_t>(row.filtered), row.gain),
                  row.expected);
    }
}

}  // namespace
