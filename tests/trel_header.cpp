// SPDX-License-Identifier: MIT
// The filter library's header compiles on its own as C++, and its version
// is the project's, as the package and pkg-config file give it.
#include "trel.h"

static_assert(TREL_VERSION_MAJOR == PROJECT_VERSION_MAJOR &&
                  TREL_VERSION_MINOR == PROJECT_VERSION_MINOR &&
                  TREL_VERSION_PATCH == PROJECT_VERSION_PATCH,
              "gpu/trel.h's version differs from the project's");
