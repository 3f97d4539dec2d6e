// SPDX-License-Identifier: MIT
#include "demuxer_extensions.h"

#include <algorithm>
#include <cctype>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
}

// Walks the demuxers libavformat offers, splits each one's comma-separated list and lower-cases
// the pieces. Sorting then brings a name shared by several demuxers together, which std::unique
// needs in order to drop the repeats.
std::vector<std::string> demuxer_extensions() {
    std::vector<std::string> extensions;
    void* position = nullptr;
    while (const AVInputFormat* demuxer = av_demuxer_iterate(&position)) {
        if (!demuxer->extensions) continue;
        std::istringstream list(demuxer->extensions);  // "mkv,mk3d,mka"
        for (std::string extension; std::getline(list, extension, ',');) {
            // Going through unsigned char matters: std::tolower is undefined for negative values
            // other than EOF.
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!extension.empty()) extensions.push_back(extension);
        }
    }
    std::sort(extensions.begin(), extensions.end());
    extensions.erase(std::unique(extensions.begin(), extensions.end()), extensions.end());
    return extensions;
}
