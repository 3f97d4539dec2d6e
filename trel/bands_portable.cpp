// SPDX-License-Identifier: MIT
// The CPU path's bands for any x86-64 or other processor.
#define TREL_BANDS_NAMESPACE portable
#include "band_body.h"
