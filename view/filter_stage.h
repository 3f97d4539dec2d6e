// The filter stage of the filtered rendering: an RGB24 frame through the
// filter library, one colour channel at a time. It knows nothing of the
// window, so brisel-frames runs exactly the same stage.
//
// The library must have been set up (gpu_init, gpu_trel_init); otherwise it
// filters on its CPU path. GUI thread, or any one thread.
#pragma once

#include <cstdint>

// Fills `output` (width x height x 3 bytes) with `input` (an RGB24 frame of
// that size) after passing each colour channel, as a plane of floats,
// through the filter library with `levels` and `threshold`, which are handed
// over as they stand. Filtered values become bytes by truncation toward
// zero, keeping the low 8 bits: 256.0 gives 0, -1.0 gives 255; not a number
// and magnitudes of 2^63 or more give 0.
void filter_rgb_frame(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                      std::uint64_t height, std::int32_t levels, float threshold);

// The byte a filtered value becomes, as filter_rgb_frame stores it.
std::uint8_t filtered_byte(float value);

// Asks an OpenCL driver that runs on the CPU (PoCL) to keep each of its
// worker threads on one core, unless the environment already says or the
// calling thread may not run on every online CPU (PoCL would pin threads to
// CPUs outside its set): the filter's bands of rows then stay in a core's
// cache from one level to the next. Call first thing in main, before any
// thread exists, since it sets an environment variable.
void prefer_pinned_filter_threads();
