// SPDX-License-Identifier: MIT
// Pictures of bytes as the library takes them: their channels split into
// the float planes the filter works on and joined back, and the noise
// estimate. Internal to libtrel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "worker_pool.h"

namespace trel {

// A picture's three colour channels of bytes, red, green and blue: where
// each starts, the bytes from one row to the next, and from one pixel to
// the next, the same for the three: 1 for planes of their own, 3 for
// packed RGB, 4 for packed RGBA (whose alpha, the byte after blue, is no
// colour channel).
struct byte_picture {
    std::uint8_t* channels[3];
    std::size_t strides[3];
    std::size_t step;
};

// The byte a filtered value becomes: truncation toward zero to 64 bits,
// then the low 8 bits; values the conversion cannot represent (not a
// number, magnitudes of 2^63 or more) give 0.
std::uint8_t filtered_byte(float value);

// The channels of `in` (width x height pixels) as three planes of floats of
// the same values, width x height each, row after row, on the pool.
void bytes_to_planes(worker_pool& pool, const byte_picture& in, long width, long height,
                     float* const planes[3]);

// The planes back into the channels of `out` by filtered_byte, on the pool.
// With `alpha` (packed RGBA only) each pixel's alpha is copied from it, a
// picture of the same layout, to `out`; it may be `out` itself, which is
// then left as it is.
void planes_to_bytes(worker_pool& pool, const float* const planes[3], long width, long height,
                     const byte_picture& out, const byte_picture* alpha);

// The standard deviation of white noise in each colour channel of a picture
// of packed pixels (step 3 or 4), as trel_estimate_noise describes it, with
// its scratch kept from one call to the next. Throws std::bad_alloc when
// that cannot be had.
class noise_estimator {
public:
    void estimate(const byte_picture& picture, long width, long height, float sigma[3]);

private:
    std::vector<std::int32_t> ring_, detail_;
    std::vector<std::uint32_t> histograms_;
};

}  // namespace trel
