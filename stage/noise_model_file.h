// SPDX-License-Identifier: MIT
// The noise model as a small text file (brisel-frames --estimate --save,
// --noise FILE; packaging/brisel-frames.1 documents the format), and in
// words for people.
//
// The file: lines of a keyword and its values, separated by blanks; '#'
// starts a comment to the end of its line, and blank lines are skipped.
// The first line that is not is "brisel-noise-model 1". Then, each once:
//   colour rgb|opponent        the channels' colour space (required)
//   sigma C DARK MID BRIGHT    channel C's (0, 1 or 2) deviations at the
//                              dark, mid and bright levels (required for
//                              each channel), finite and 0 or more
//   spectrum C P0 ... P63      channel C's 64 relative powers, row by row,
//                              finite and above 0 (default: all 1, white)
//   confidence X               0 to 1 (default 1)
//   blocks N                   a whole number of 0 or more (default 0)
//
// Pure functions: any thread.
#pragma once

#include <string>

#include "trel.h"

// Reads a model from `text`. True with `model` filled; false with `error`
// saying why, "line N: ...", N counting from 1, and `model` untouched.
bool parse_noise_model(const std::string& text, trel_noise_model& model, std::string& error);

// The model as a file parse_noise_model reads back to the same floats.
std::string format_noise_model(const trel_noise_model& model);

// The model for people, a line a channel after a heading: each channel's
// deviation at dark, mid and bright, and whether its noise looks white or
// how correlated it is.
std::string describe_noise_model(const trel_noise_model& model);

// Whether channel `channel` (0 to 2) of `model` looks white: its noise power
// in the coarse, middle and fine detail of the 8x8 DCT each within 20 % of
// the mean, as describe_noise_model says it.
bool noise_looks_white(const trel_noise_model& model, int channel);
