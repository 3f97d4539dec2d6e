// SPDX-License-Identifier: MIT
#include "device_choice.h"

#include <cstddef>

#include "trel.h"

namespace trel {

// Settles the automatic choice by one scan in list order: {host_cpu, other, other} gives 1, an
// empty list TREL_DEVICE_CPU.
std::int32_t device_to_take(std::int32_t asked, const std::vector<device_kind>& devices) {
    if (asked != TREL_DEVICE_AUTO) return asked;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i] == device_kind::other) return static_cast<std::int32_t>(i);
    }
    return TREL_DEVICE_CPU;
}

}  // namespace trel
