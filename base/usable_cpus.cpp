// SPDX-License-Identifier: MIT
#include "usable_cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

int usable_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        return std::max(1, CPU_COUNT(&allowed));
    }
    // A mask wider than a cpu_set_t, or none to be had.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}
