#include "compare_views.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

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

// How the source pixels `first` onwards make up one pixel of a box
// downscale: each weighs the share of the pixel's span it covers.
struct box_span {
    int first = 0;
    std::vector<float> weights;
};
std::vector<box_span> box_spans(int source, int size) {
    std::vector<box_span> spans(static_cast<std::size_t>(size));
    const double step = static_cast<double>(source) / size;
    for (int i = 0; i < size; ++i) {
        const double low = i * step;
        const double high = std::min<double>(source, (i + 1) * step);
        box_span& span = spans[i];
        span.first = static_cast<int>(low);
        for (int k = span.first; k < high; ++k) {
            const double covered = std::min<double>(high, k + 1) - std::max<double>(low, k);
            span.weights.push_back(static_cast<float>(covered / step));
        }
    }
    return spans;
}

// Fills the client pixels `area` of `out` from the picture (width x height)
// shrunk to `placed` by area averaging: each pixel the mean of the picture
// pixels its span covers, weighed by how much of each. Only the picture
// columns under `area` are read.
void shrink_into(const canvas& out, row_reader& rows, int width, int height, const wxRect& placed,
                 const wxRect& area) {
    if (area.IsEmpty()) return;
    const std::vector<box_span> all_columns = box_spans(width, placed.width);
    const std::vector<box_span> all_rows = box_spans(height, placed.height);
    const int first_out = area.x - placed.x;
    const int end_out = first_out + area.width;
    const int first_column = all_columns[first_out].first;
    const int end_column =
        all_columns[end_out - 1].first + static_cast<int>(all_columns[end_out - 1].weights.size());
    std::vector<float> sum(static_cast<std::size_t>(width) * 3);
    for (int y = area.y; y <= area.GetBottom(); ++y) {
        const box_span& span = all_rows[y - placed.y];
        float* const across = sum.data();
        std::fill(across + first_column * 3, across + end_column * 3, 0.0f);
        for (std::size_t k = 0; k < span.weights.size(); ++k) {
            const std::uint8_t* const in =
                rows.row(span.first + static_cast<int>(k), first_column, end_column);
            const float weight = span.weights[k];
            for (int i = first_column * 3; i < end_column * 3; ++i) across[i] += weight * in[i];
        }
        std::uint8_t* line = out.at(area.x, y);
        for (int x = first_out; x < end_out; ++x) {
            const box_span& column = all_columns[x];
            float pixel[3] = {0.0f, 0.0f, 0.0f};
            for (std::size_t k = 0; k < column.weights.size(); ++k) {
                const float* in = &sum[(column.first + k) * 3];
                for (int c = 0; c < 3; ++c) pixel[c] += column.weights[k] * in[c];
            }
            for (int c = 0; c < 3; ++c)
                *line++ = static_cast<std::uint8_t>(std::min(255.0f, pixel[c] + 0.5f));
        }
    }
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
