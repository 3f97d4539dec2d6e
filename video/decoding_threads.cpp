#include "decoding_threads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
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

}  // namespace

int decoding_threads(const char* setting, int usable_cpus) {
    if (setting) {
        const char* end = setting + std::strlen(setting);
        int asked = 0;
        const auto parsed = std::from_chars(setting, end, asked);
        if (parsed.ec == std::errc() && parsed.ptr == end && asked >= 1 &&
            asked <= most_threads_asked) {
            return asked;
        }
    }
    return std::clamp(usable_cpus, 1, automatic_threads_cap);
}

int decoding_threads() {
    return decoding_threads(std::getenv("BRISEL_THREADS"), usable_cpus());
}
