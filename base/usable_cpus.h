// SPDX-License-Identifier: MIT
// usable_cpus: how many CPUs the calling thread may run on, the count by
// which the decoder and the filter stage size their threads.
//
// Any thread: it reads the calling thread's affinity mask and the system's
// count of online CPUs, nothing else.
#pragma once

// The CPUs in the calling thread's affinity mask, which `taskset` and
// cpusets narrow; the online CPUs when that mask cannot be read (more CPUs
// than a cpu_set_t holds). At least 1.
int usable_cpus();
