// SPDX-License-Identifier: MIT
// decoding_threads: how many threads libavcodec and libswscale each run for
// one video, so that decoding and the conversion to RGB24 use every core the
// process may use.
//
// Thread-safety: both functions may be called from any thread. The one that
// reads the environment must not race with a thread that changes it.
#pragma once

// The libraries' threads never go above this by themselves: libavcodec's own
// automatic count stops at 16 and it warns above that for frame threading
// (H.264, HEVC), and each frame thread holds a picture in flight of its own,
// one picture of delay and of memory more, for little speed beyond it.
constexpr int automatic_threads_cap = 16;

// Above this a setting is taken for a mistake rather than a count to try.
constexpr int most_threads_asked = 64;

// The rule: `setting` (null: none given) when it is a whole number from 1 to
// most_threads_asked, in decimal digits with nothing else around them;
// otherwise `usable_cpus` limited to 1 .. automatic_threads_cap. Always at
// least 1.
int decoding_threads(const char* setting, int usable_cpus);

// Automatic counts give a video no more than one thread for each this many
// pixels of its picture: a small picture decodes in well under a
// millisecond, and every thread costs its start, its stop and a picture of
// delay at each open (some 30 ms for 16 threads), for nothing.
constexpr long long pixels_per_thread = 65536;

// The rule for a video of `pixels` pixels a picture: `setting` as above
// when it is a count; otherwise the automatic count, limited to one thread
// for each pixels_per_thread pixels. Always at least 1.
int decoding_threads(const char* setting, int usable_cpus, long long pixels);

// The same for this process and a `width` x `height` video.
int decoding_threads(int width, int height);

// The rule for this process: BRISEL_THREADS from the environment as the
// setting, and as usable CPUs the ones the calling thread may run on
// (usable_cpus: its affinity mask, which `taskset` and cpusets narrow, or
// the online CPUs when the mask cannot be read).
int decoding_threads();
