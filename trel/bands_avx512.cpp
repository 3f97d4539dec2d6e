// SPDX-License-Identifier: MIT
// The CPU path's bands for processors with AVX-512 (F, VL, DQ, BW): the transforms run on two
// blocks at once.
#define TREL_BANDS_NAMESPACE avx512
#include "band_body.h"
