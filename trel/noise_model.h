// SPDX-License-Identifier: MIT
// The noise model: its estimate from flat blocks (as trel_estimate_noise_model
// describes it) and what the filter reads of it. Internal to libtrel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trel.h"

namespace trel {

// One picture of packed pixels: `step` bytes a pixel (3 or 4), red first.
struct packed_view {
    const std::uint8_t* pixels;
    std::size_t stride, step;
    long width, height;
};

// Estimates the model of `pictures` in `colour` (TREL_COLOUR_*). TREL_OK
// with `model` filled, or TREL_ERROR_NOT_ESTIMABLE with `why` saying what
// was short and `model` untouched. Throws std::bad_alloc.
int estimate_noise_model(const std::vector<packed_view>& pictures, int colour,
                         trel_noise_model& model, std::string& why);

// Channel c's deviation at `brightness` (grey levels): linear between the
// model's levels, flat beyond them.
float model_sigma(const trel_noise_model& model, int channel, float brightness);

// Whether channel c's deviation is the same at every level.
bool flat_in_brightness(const trel_noise_model& model, int channel);

// Whether channel c's spectrum is flat over the 63 AC coefficients.
bool white_spectrum(const trel_noise_model& model, int channel);

}  // namespace trel
