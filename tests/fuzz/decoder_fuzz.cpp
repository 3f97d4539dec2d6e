// SPDX-License-Identifier: MIT
// Fuzz target for the decoder: any bytes, saved as a file, are opened and
// read to the end into a buffer whose every byte outside width x height x 3
// is either an inaccessible page or a canary that is checked afterwards;
// then a seek back to the middle and one past the end read into it too.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "support.h"
#include "video_decoder.h"

namespace fs = boost::filesystem;

namespace {

const fs::path& input_file() {
    static const fs::path path =
        fs::temp_directory_path() / ("brisel-decoder-fuzz-" + std::to_string(getpid()));
    return path;
}

void remove_input_file() {
    boost::system::error_code ignored;
    fs::remove(input_file(), ignored);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decoder_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    std::atexit(remove_input_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(input_file().string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fail("cannot write the input file");
    }

    video_decoder decoder;
    if (!decoder.open(input_file())) {
        if (decoder.codec_context || decoder.format_context)
            fail("a failed open left the record open");
        return 0;
    }
    if (decoder.width() <= 0 || decoder.height() <= 0) fail("open accepted an empty picture size");

    testing_support::guarded_buffer picture(static_cast<std::size_t>(decoder.width()) *
                                            static_cast<std::size_t>(decoder.height()) * 3);
    while (decoder.next_frame(picture.data())) {
        if (!picture.slack_intact()) fail("a picture was written before its buffer");
    }
    if (!picture.slack_intact()) fail("a picture was written before its buffer");
    if (decoder.next_frame(picture.data())) fail("a picture came after the end");

    // Seeks back to the middle and beyond the end write no more than a
    // picture either, and leave the record open.
    const std::int64_t delivered = decoder.next_index();
    if (decoder.seek(delivered / 2)) decoder.next_frame(picture.data());
    if (decoder.seek(delivered + 1)) decoder.next_frame(picture.data());
    if (!picture.slack_intact()) fail("a picture was written before its buffer after a seek");
    if (!decoder.codec_context) fail("a seek closed the record");
    decoder.close();
    if (decoder.codec_context || decoder.format_context) fail("close left the record open");
    return 0;
}
