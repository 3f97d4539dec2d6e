// SPDX-License-Identifier: MIT
// png_writer: RGB24 pictures written as PNG files with libavcodec's PNG
// encoder; the one way Brisel writes a picture to a file (the view's saves,
// brisel-frames' --png).
//
// Nothing appears under a file's name unless the whole file could be
// written: the picture is encoded in memory, written under a fresh name
// beside the file (".NAME." and a number the process has not used, with the
// permissions any new file gets) and renamed to its name at the end,
// replacing any file of that name then. On failure nothing of it is left.
//
// Errors: write() returns false and error() then says why, in the
// system's words where the system refused ("No space left on device",
// "Permission denied"), else "not enough memory to encode a WIDTHxHEIGHT
// picture as PNG" or what the encoder said. Nothing is thrown, nothing is
// printed.
//
// Thread-safety: one thread uses a writer; distinct writers are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

class png_writer {
public:
    png_writer();
    ~png_writer();
    png_writer(const png_writer&) = delete;
    png_writer& operator=(const png_writer&) = delete;

    // Writes `rgb`, width x height pixels of 3 bytes each, rows without
    // gaps, as the PNG file `path` (a local file name, taken as its bytes).
    // The encoder made for one size is kept for the pictures after it of
    // that size. False when anything fails.
    bool write(const boost::filesystem::path& path, const std::uint8_t* rgb, int width, int height);

    // Why the last write() failed.
    const std::string& error() const { return error_; }
    // The errno value of the system call that failed it, or 0 when the
    // system did not refuse (no memory, or the encoder failed).
    int system_error() const { return system_error_; }
    // It failed for want of memory.
    bool short_of_memory() const { return short_of_memory_; }

private:
    struct encoder;
    bool fail(std::string reason, int system_error = 0, bool short_of_memory = false);

    std::unique_ptr<encoder> encoder_;
    std::string error_;
    int system_error_ = 0;
    bool short_of_memory_ = false;
};
