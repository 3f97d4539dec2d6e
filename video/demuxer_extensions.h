// SPDX-License-Identifier: MIT
// demuxer_extensions: the file name extensions that libavformat's demuxers
// say they read, for a file dialog's filter.
//
// Asked of the libavformat the program runs with, so a newer FFmpeg's
// formats come in with it. Any thread; nothing is kept between calls.
#pragma once

#include <string>
#include <vector>

// Every extension a demuxer names (without the dot, in lower case), sorted,
// each once. Empty only when no demuxer names one.
std::vector<std::string> demuxer_extensions();
