// SPDX-License-Identifier: MIT
// Whole files as bytes, for the benchmarks' material: read_file gives what
// `path` holds (nothing when it cannot be read); write_file replaces it
// with `data`. Neither reports a failure: a benchmark whose material is
// missing shows it in its figures.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}
