// SPDX-License-Identifier: MIT
// The CPU path's bands for processors with AVX2.
#define TREL_BANDS_NAMESPACE avx2
#include "band_body.h"
