// SPDX-License-Identifier: MIT
// compare_views: what the frame view paints of a picture in each of its
// ways of comparing the renderings, as an image of just the part in view.
//
// A picture is placed on the view's client area as a rectangle: magnified
// a whole number of times (each picture pixel a block of client pixels,
// nearest neighbour) or shrunk to the rectangle's size by area averaging.
// Only the client pixels asked for are made, so the cost of a paint follows
// the view's size, not the picture's.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>

#include <wx/gdicmn.h>
#include <wx/image.h>

#include "picture.h"

// How the view shows the current picture.
enum class compare_mode {
    whole,       // one rendering over the whole view
    split,       // unfiltered left of a divider, filtered right of it
    difference,  // filtered minus unfiltered, times a gain, about mid-grey
};

// The difference view's gains: doubled and halved between these.
constexpr int smallest_difference_gain = 1;
constexpr int largest_difference_gain = 64;
constexpr int first_difference_gain = 4;

// One byte of the difference view: 128 + gain x (filtered - unfiltered),
// clamped to 0..255; 128, mid-grey, where the filter changed nothing.
inline std::uint8_t difference_byte(std::uint8_t unfiltered, std::uint8_t filtered, int gain) {
    const int value = 128 + gain * (static_cast<int>(filtered) - static_cast<int>(unfiltered));
    return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The whole difference picture of two renderings of one size, at its own
// resolution (what is saved). Throws std::bad_alloc without memory for it.
picture difference_picture(const picture& unfiltered, const picture& filtered, int gain);

// What to paint and where.
struct view_part {
    compare_mode mode = compare_mode::whole;
    // whole: the rendering shown; split and difference: the picture as
    // decoded.
    const picture* first = nullptr;
    // split and difference: the filtered rendering, of first's size;
    // unused in the whole view.
    const picture* second = nullptr;
    int gain = first_difference_gain;  // the difference view's
    int divider = 0;  // split: client columns left of this show `first`, the rest `second`

    wxRect placed;          // where the picture lies, in client pixels
    int magnification = 1;  // client pixels a picture pixel; 0: shrunk to placed's size
    wxRect shown;           // the client pixels to make, within `placed`
};

// The client pixels `part.shown` of the picture as `part` places it. A
// failed image (not IsOk) when memory for it cannot be had.
wxImage paint_view_part(const view_part& part);
