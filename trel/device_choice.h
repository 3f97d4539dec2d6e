// SPDX-License-Identifier: MIT
// Which OpenCL device, if any, a context takes for the device its options
// ask for. Internal to libtrel; a plain function of the devices' kinds, so
// that its table can be read, and tested, without the devices themselves.
#pragma once

#include <cstdint>
#include <vector>

namespace trel {

// What a device is to the choice: one that runs on the host's cores
// (CL_DEVICE_TYPE_CPU, as PoCL's is), where the library's CPU path is the
// faster, or any other (a GPU, an accelerator).
enum class device_kind { host_cpu, other };

// The device to filter on, as an index into `devices` (trel_options'
// order), or TREL_DEVICE_CPU for the library's CPU path. TREL_DEVICE_AUTO:
// the first device that is not a host CPU, else the CPU path. Any other
// `asked` is taken as it is, a device that does not exist included (the
// engine says so and falls back). Any thread.
std::int32_t device_to_take(std::int32_t asked, const std::vector<device_kind>& devices);

}  // namespace trel
