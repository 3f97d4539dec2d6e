// SPDX-License-Identifier: MIT
// The owning handle for a filter library context: released exactly once,
// by the unique_ptr that holds it.
#pragma once

#include <memory>

#include "trel.h"

struct trel_context_deleter {
    void operator()(trel_context* context) const { trel_context_destroy(&context); }
};

using trel_context_ptr = std::unique_ptr<trel_context, trel_context_deleter>;
