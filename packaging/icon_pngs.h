// SPDX-License-Identifier: MIT
// brisel_icon: the program's icon as PNG files, rendered from brisel.svg at
// build time at each size the package installs, and compiled into the
// program for its window.
//
// Any thread: the data is constant.
#pragma once

#include <cstddef>
#include <vector>

struct icon_png {
    int size;  // width and height in pixels
    const unsigned char* data;
    std::size_t length;
};

// The icon at every size, smallest first. The bytes are static: never freed.
const std::vector<icon_png>& brisel_icon_pngs();
