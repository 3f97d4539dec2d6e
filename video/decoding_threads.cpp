// SPDX-License-Identifier: MIT
#include "decoding_threads.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "usable_cpus.h"

namespace {

// The count `setting` asks for, if it is one.
std::optional<int> asked_threads(const char* setting) {
    if (!setting) return std::nullopt;
    const char* end = setting + std::strlen(setting);
    int asked = 0;
    const auto parsed = std::from_chars(setting, end, asked);
    // "8x" parses as 8 but stops short of the end, "" and " 8" fail to parse, and a number too big
    // for int sets ec, so each counts as no setting.
    if (parsed.ec == std::errc() && parsed.ptr == end && asked >= 1 &&
        asked <= most_threads_asked) {
        return asked;
    }
    return std::nullopt;
}

}  // namespace

int decoding_threads(const char* setting, int usable_cpus) {
    return asked_threads(setting).value_or(std::clamp(usable_cpus, 1, automatic_threads_cap));
}

int decoding_threads(const char* setting, int usable_cpus, long long pixels) {
    // A valid setting returns before the size limit, so it holds even for a tiny picture.
    if (const std::optional<int> asked = asked_threads(setting)) return *asked;
    // 640 x 360 is 230400 pixels, which gives 3; under 65536 the division gives 0, raised to 1.
    const long long by_size = std::max(1LL, pixels / pixels_per_thread);
    return static_cast<int>(std::min<long long>(decoding_threads(nullptr, usable_cpus), by_size));
}

int decoding_threads(int width, int height) {
    // Widened before multiplying, so the product cannot overflow int.
    return decoding_threads(std::getenv("BRISEL_THREADS"), usable_cpus(),
                            static_cast<long long>(width) * height);
}

int decoding_threads() {
    return decoding_threads(std::getenv("BRISEL_THREADS"), usable_cpus());
}
