// SPDX-License-Identifier: MIT
#include "compare_views.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <omp.h>

namespace {

// The rows of the picture a part shows: one rendering's own rows, or rows
// of the difference of two made on demand, only the columns asked for.
class row_reader {
public:
    row_reader(const picture& first, const picture* second, int gain)
        : first_(first), second_(second), gain_(gain) {
        if (second_) scratch_.resize(static_cast<std::size_t>(first.width) * 3);
    }

    // Row `y`; its bytes for columns [begin, end) are valid until the next call.
    const std::uint8_t* row(int y, int begin, int end) {
        const std::size_t offset = static_cast<std::size_t>(y) * first_.width * 3;
        const std::uint8_t* unfiltered = first_.rgb.data() + offset;
        if (!second_) return unfiltered;
        const std::uint8_t* filtered = second_->rgb.data() + offset;
        for (std::size_t i = static_cast<std::size_t>(begin) * 3;
             i < static_cast<std::size_t>(end) * 3; ++i)
            scratch_[i] = difference_byte(unfiltered[i], filtered[i], gain_);
        return scratch_.data();
    }

private:
    const picture& first_;
    const picture* second_;
    int gain_;
    std::vector<std::uint8_t> scratch_;
};

// An image's pixels addressed in client pixels: `origin` is where its
// top-left pixel lies on the client area.
struct canvas {
    std::uint8_t* data;
    std::size_t stride;  // bytes a row
    wxPoint origin;

    std::uint8_t* at(int x, int y) const {
        return data + static_cast<std::size_t>(y - origin.y) * stride +
               static_cast<std::size_t>(x - origin.x) * 3;
    }
};

// Fills the client pixels `area` of `out` from the picture magnified
// `magnification` times with its top-left corner at `placed`.
void magnify_into(const canvas& out, row_reader& rows, int magnification, const wxPoint& placed,
                  const wxRect& area) {
    if (area.IsEmpty()) return;
    const int first_column = (area.x - placed.x) / magnification;
    const int end_column = (area.GetRight() - placed.x) / magnification + 1;
    std::vector<std::size_t> columns(static_cast<std::size_t>(area.width));
    for (int x = 0; x < area.width; ++x)
        columns[x] = static_cast<std::size_t>((area.x + x - placed.x) / magnification) * 3;
    const std::size_t row_bytes = static_cast<std::size_t>(area.width) * 3;
    int made_row = -1;  // the picture row the client row above was made from
    for (int y = area.y; y <= area.GetBottom(); ++y) {
        std::uint8_t* line = out.at(area.x, y);
        const int picture_row = (y - placed.y) / magnification;
        if (picture_row == made_row) {
            std::memcpy(line, line - out.stride, row_bytes);  // the same row of blocks
            continue;
        }
        made_row = picture_row;
        const std::uint8_t* row = rows.row(picture_row, first_column, end_column);
        if (magnification == 1) {
            std::memcpy(line, row + static_cast<std::size_t>(first_column) * 3, row_bytes);
            continue;
        }
        for (int x = 0; x < area.width; ++x, line += 3) std::memcpy(line, row + columns[x], 3);
    }
}

// How the pixels of one axis shrink from `source` to `size` by averaging
// areas: output pixel i is the sum over k < taps of weight(i, k) times
// source pixel first[i] + k, each weight the share of i's span that source
// pixel covers. Every pixel has the same number of taps (zero weights pad
// the short ones, their pixel clamped inside the picture), so that the
// loops over them have a fixed length.
struct box_taps {
    int taps = 1;
    std::vector<int> first;
    std::vector<float> weights;  // taps a pixel

    box_taps(int source, int size) : first(static_cast<std::size_t>(size)) {
        const double step = static_cast<double>(source) / size;
        taps = static_cast<int>(std::ceil(step)) + 1;
        weights.assign(static_cast<std::size_t>(size) * taps, 0.0f);
        for (int i = 0; i < size; ++i) {
            const double low = i * step;
            const double high = std::min<double>(source, (i + 1) * step);
            // Where the span ends, the taps end too, clamped inside.
            first[i] = std::min(static_cast<int>(low), std::max(0, source - taps));
            for (int k = 0; k < taps; ++k) {
                const int pixel = first[i] + k;
                const double covered =
                    std::min<double>(high, pixel + 1) - std::max<double>(low, pixel);
                if (covered > 0.0)
                    weights[static_cast<std::size_t>(i) * taps + k] =
                        static_cast<float>(covered / step);
            }
        }
    }
};

// Fills the client rows [first_row, end_row) of `area` in `out` from the
// picture shrunk to `placed` by `across` and `down`: for each, the picture
// rows its span covers are averaged down first, over the columns under
// `area` only (contiguous, so the loop runs on vectors), then the one row
// that makes is averaged across.
void shrink_rows(const canvas& out, row_reader rows, const box_taps& across, const box_taps& down,
                 const wxRect& placed, const wxRect& area, int first_row, int end_row) {
    const int first_out = area.x - placed.x;
    const int count = area.width;
    const int first_column = across.first[first_out];
    const int end_column = across.first[first_out + count - 1] + across.taps;
    const std::size_t span_floats = static_cast<std::size_t>(end_column - first_column) * 3;
    std::vector<float> column_sums(span_floats);
    for (int y = first_row; y < end_row; ++y) {
        const int output_row = y - placed.y;
        const float* w = &down.weights[static_cast<std::size_t>(output_row) * down.taps];
        float* const sum = column_sums.data();
        std::fill(sum, sum + span_floats, 0.0f);
        for (int k = 0; k < down.taps; ++k) {
            if (w[k] == 0.0f) continue;
            const std::uint8_t* in =
                rows.row(down.first[output_row] + k, first_column, end_column) +
                static_cast<std::size_t>(first_column) * 3;
            const float weight = w[k];
            for (std::size_t i = 0; i < span_floats; ++i) sum[i] += weight * in[i];
        }
        std::uint8_t* line = out.at(area.x, y);
        const int taps = across.taps;
        for (int i = 0; i < count; ++i, line += 3) {
            const int x = first_out + i;
            const float* p = sum + static_cast<std::size_t>(across.first[x] - first_column) * 3;
            const float* wx = &across.weights[static_cast<std::size_t>(x) * taps];
            float r = 0.5f, g = 0.5f, b = 0.5f;  // rounds to nearest below
            for (int k = 0; k < taps; ++k, p += 3) {
                r += wx[k] * p[0];
                g += wx[k] * p[1];
                b += wx[k] * p[2];
            }
            line[0] = static_cast<std::uint8_t>(std::min(255.0f, r));
            line[1] = static_cast<std::uint8_t>(std::min(255.0f, g));
            line[2] = static_cast<std::uint8_t>(std::min(255.0f, b));
        }
    }
}

// Fills the client pixels `area` of `out` from the picture (width x height)
// shrunk to `placed` by area averaging: each pixel the mean of the picture
// pixels its span covers, weighed by how much of each (down, then across).
// Bands of rows are
// made on up to four cores: Fit's shrinking is the one paint that reads
// every pixel of the picture, and more threads than that gain little
// while the filter wants the other cores.
void shrink_into(const canvas& out, const row_reader& rows, int width, int height,
                 const wxRect& placed, const wxRect& area) {
    if (area.IsEmpty()) return;
    const box_taps across(width, placed.width);
    const box_taps down(height, placed.height);
    constexpr int band = 32;
    const int bands = (area.height + band - 1) / band;
    std::atomic<bool> short_of_memory{false};  // no exception may leave a parallel loop
    const int threads = std::max(1, std::min({4, omp_get_max_threads(), bands}));
#pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (int i = 0; i < bands; ++i) {
        const int first_row = area.y + i * band;
        try {
            shrink_rows(out, rows, across, down, placed, area, first_row,
                        std::min(first_row + band, area.y + area.height));
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
        }
    }
    if (short_of_memory) throw std::bad_alloc();
}

}  // namespace

picture difference_picture(const picture& unfiltered, const picture& filtered, int gain) {
    picture made;
    made.index = unfiltered.index;
    made.width = unfiltered.width;
    made.height = unfiltered.height;
    made.seconds = unfiltered.seconds;
    made.rgb.resize(unfiltered.rgb.size());
    for (std::size_t i = 0; i < made.rgb.size(); ++i)
        made.rgb[i] = difference_byte(unfiltered.rgb[i], filtered.rgb[i], gain);
    return made;
}

wxImage paint_view_part(const view_part& part) {
    wxImage image;
    if (part.shown.IsEmpty()) return image;
    try {
        image.Create(part.shown.width, part.shown.height, false);
        if (!image.IsOk()) return image;
        const canvas out{image.GetData(), static_cast<std::size_t>(part.shown.width) * 3,
                         part.shown.GetTopLeft()};
        const picture& first = *part.first;
        const auto fill = [&](row_reader& rows, const wxRect& area) {
            if (part.magnification > 0) {
                magnify_into(out, rows, part.magnification, part.placed.GetTopLeft(), area);
            } else {
                shrink_into(out, rows, first.width, first.height, part.placed, area);
            }
        };
        switch (part.mode) {
            case compare_mode::whole: {
                row_reader rows(first, nullptr, 0);
                fill(rows, part.shown);
                break;
            }
            case compare_mode::difference: {
                row_reader rows(first, part.second, part.gain);
                fill(rows, part.shown);
                break;
            }
            case compare_mode::split: {
                const wxRect left = part.shown.Intersect(
                    wxRect(part.shown.x, part.shown.y, std::max(0, part.divider - part.shown.x),
                           part.shown.height));
                const wxRect right = part.shown.Intersect(wxRect(
                    part.divider, part.shown.y,
                    std::max(0, part.shown.GetRight() + 1 - part.divider), part.shown.height));
                row_reader unfiltered(first, nullptr, 0);
                fill(unfiltered, left);
                row_reader filtered(*part.second, nullptr, 0);
                fill(filtered, right);
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        image.Destroy();
    }
    return image;
}
