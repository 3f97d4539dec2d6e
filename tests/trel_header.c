/* SPDX-License-Identifier: MIT */
/* The filter library's header compiles on its own as C. */
#include "trel.h"
