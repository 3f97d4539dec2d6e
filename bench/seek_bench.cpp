// SPDX-License-Identifier: MIT
// seek-bench's program: the time video_decoder takes to seek to a random
// picture of a clip and deliver it (seek, then next_frame), against the
// time a forward decode from open takes to reach the same picture.
//
// The forward decode runs once, timing every picture, so that the time to
// reach any index is known; it also keeps the MD5 of each picture to be
// sought, and every seek's picture is checked against it. The one-time read
// of the packets that the first seek needs is timed on its own
// (picture_count makes it).
//
// usage: seek_bench FILE [SEEKS [SEED]]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

#include "video_decoder.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// CPU time of the whole process, every thread's: on a shared machine a
// steadier measure of the work than the wall time.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string md5_of(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t digest[16];
    av_md5_sum(digest, bytes.data(), bytes.size());
    std::string text;
    static constexpr char hex[] = "0123456789abcdef";
    for (const std::uint8_t byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

struct summary {
    double mean = 0.0;
    double worst = 0.0;
    double median = 0.0;
};

summary summarise(std::vector<double> values) {
    summary result;
    if (values.empty()) return result;
    std::sort(values.begin(), values.end());
    for (const double v : values) result.mean += v;
    result.mean /= static_cast<double>(values.size());
    result.worst = values.back();
    const std::size_t middle = values.size() / 2;
    result.median =
        values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: seek_bench FILE [SEEKS [SEED]]\n");
        return 2;
    }
    const std::string file = argv[1];
    const int seeks = argc > 2 ? std::atoi(argv[2]) : 30;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;

    video_decoder decoder;
    if (!decoder.open(file)) {
        std::fprintf(stderr, "seek_bench: cannot open %s\n", file.c_str());
        return 1;
    }
    const int threads = decoder.codec_context->thread_count;
    auto started = clock_type::now();
    const std::int64_t count = decoder.picture_count();
    const double scan_seconds = seconds_since(started);
    if (count <= 0) {
        std::fprintf(stderr, "seek_bench: %s has no usable timestamps\n", file.c_str());
        return 1;
    }

    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> pick(0, count - 1);
    std::vector<std::int64_t> targets(static_cast<std::size_t>(seeks));
    for (std::int64_t& target : targets) target = pick(random);
    std::map<std::int64_t, std::string> wanted;
    for (const std::int64_t target : targets) wanted[target];

    // The forward decode from open: the time at which each picture is there.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(decoder.width()) * decoder.height() *
                                     3);
    std::vector<double> reached;
    {
        video_decoder forward;
        forward.open(file);
        started = clock_type::now();
        while (forward.next_frame(buffer.data())) {
            reached.push_back(seconds_since(started));
            const auto found = wanted.find(static_cast<std::int64_t>(reached.size()) - 1);
            if (found != wanted.end()) found->second = md5_of(buffer);
        }
    }
    if (static_cast<std::int64_t>(reached.size()) != count) {
        std::fprintf(stderr, "seek_bench: the forward decode gave %zu pictures, the count %lld\n",
                     reached.size(), static_cast<long long>(count));
        return 1;
    }

    std::vector<double> seek_times;
    std::vector<double> forward_times;
    int wrong = 0;
    const double cpu_before = cpu_seconds();
    for (const std::int64_t target : targets) {
        started = clock_type::now();
        const bool delivered = decoder.seek(target) && decoder.next_frame(buffer.data());
        seek_times.push_back(seconds_since(started));
        forward_times.push_back(reached[static_cast<std::size_t>(target)]);
        if (!delivered || md5_of(buffer) != wanted[target]) ++wrong;
    }

    const double cpu_per_seek = (cpu_seconds() - cpu_before) / seeks;
    const summary sought = summarise(seek_times);
    const summary forward = summarise(forward_times);
    std::printf("  %lld pictures, %d decoding threads; reading the packets once: %.3f s\n",
                static_cast<long long>(count), threads, scan_seconds);
    std::printf(
        "  seek and deliver, %d random pictures: mean %.3f s, median %.3f s, worst %.3f s;"
        " CPU time %.3f s a seek\n",
        seeks, sought.mean, sought.median, sought.worst, cpu_per_seek);
    std::printf(
        "  forward from open to the same pictures: mean %.3f s, median %.3f s, worst %.3f s"
        " (whole clip %.1f s, %.1f pictures a second)\n",
        forward.mean, forward.median, forward.worst, reached.back(),
        static_cast<double>(count) / reached.back());
    std::printf("  goal, a random seek within 0.5 s: worst %s, mean %s\n",
                sought.worst <= 0.5 ? "met" : "missed", sought.mean <= 0.5 ? "met" : "missed");
    if (wrong > 0) {
        std::printf("  %d of the pictures sought differ from the forward decode's\n", wrong);
        return 1;
    }
    std::printf("  every picture sought is the forward decode's\n");
    return 0;
}
