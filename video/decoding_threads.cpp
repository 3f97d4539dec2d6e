// SPDX-License-Identifier: MIT
#include "decoding_threads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace {

int usable_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
    // More CPUs than a cpu_set_t holds, or no affinity to be had.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min<long>(online, automatic_threads_cap)) : 1;
}

// The count `setting` asks for, if it is one.
std::optional<int> asked_threads(const char* setting) {
    if (!setting) return std::nullopt;
    const char* end = setting + std::strlen(setting);
    int asked = 0;
    const auto parsed = std::from_chars(setting, end, asked);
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
    if (const std::optional<int> asked = asked_threads(setting)) return *asked;
    const long long by_size = std::max(1LL, pixels / pixels_per_thread);
    return static_cast<int>(std::min<long long>(decoding_threads(nullptr, usable_cpus), by_size));
}

int decoding_threads(int width, int height) {
    return decoding_threads(std::getenv("BRISEL_THREADS"), usable_cpus(),
                            static_cast<long long>(width) * height);
}

int decoding_threads() {
    return decoding_threads(std::getenv("BRISEL_THREADS"), usable_cpus());
}
