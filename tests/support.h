// SPDX-License-Identifier: MIT
// Helpers shared by Brisel's tests: scratch folders, running programs, and
// video fixtures whose pixels the tests can predict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace testing_support {

namespace fs = boost::filesystem;

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct command_result {
    int exit_status = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with the given arguments, no shell in
// between, standard input from /dev/null; collects both output streams.
command_result run_command(const std::vector<std::string>& argv);

// The pictures the fixtures are made of, as RGB24 frames.
enum class picture_kind {
    // Red rises left to right, green top to bottom; blue is flat and tells
    // the picture's index (40 + 8 x index, modulo 200).
    gradient,
    // Six flat patches, three columns by two rows: red, green, blue over
    // dark grey (32), mid grey (128), light grey (224).
    patches,
    // The patches with fixed noise of up to +-40 on every byte (the same in
    // every picture): what the filter visibly changes.
    noisy_patches,
};

std::vector<std::uint8_t> make_picture(picture_kind kind, int width, int height, int index);

// The colour at the centre of patch `column`, `row` of a patches picture.
struct rgb {
    int r, g, b;
};
rgb patch_colour(int column, int row);

// Encodes `frames` pictures of `kind` at `width` x `height` and 25 pictures a
// second into `out` with the ffmpeg command: the raw pictures are its first
// input, and `arguments` (further inputs, maps, codec options) follow it.
// Fails the calling test when ffmpeg fails.
void encode_clip(const fs::path& out, picture_kind kind, int width, int height, int frames,
                 const std::vector<std::string>& arguments);

// The same for pictures the caller made, RGB24 frames of `width` x `height`.
void encode_pictures(const fs::path& out, const std::vector<std::vector<std::uint8_t>>& pictures,
                     int width, int height, const std::vector<std::string>& arguments);

// `picture` with white Gaussian noise of standard deviation `sigma` added to
// every byte, rounded and clipped to 0..255; the same noise for the same
// seed.
std::vector<std::uint8_t> with_noise(std::vector<std::uint8_t> picture, double sigma,
                                     unsigned seed);

// Files that open but yield no picture, made in `dir`; each returns its
// name. An MP4 of five 64x48 H.264 pictures whose sample size table is
// renamed, so that its pictures' sizes, and so their pixel format, are
// unknown; and a 16000x16000 Y4M cut short in its first picture.
fs::path make_mp4_without_sample_sizes(const fs::path& dir);
fs::path make_cut_short_y4m(const fs::path& dir);

// The MD5s, in lowercase hex, that the ffmpeg command gives the RGB24
// pictures of `clip` when it converts them as Brisel does. With a `size`
// ("WIDTHxHEIGHT", the size at open) every picture is scaled into it on the
// way, as Brisel scales pictures of another size.
std::vector<std::string> ffmpeg_rgb_md5s(const fs::path& clip, const std::string& size = {});

// MD5 of a byte range, lowercase hex, as libavutil computes it.
std::string md5_hex(const std::vector<std::uint8_t>& bytes);

// Mean absolute difference between two frames of equal size, over all bytes.
double mean_abs_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// Sets an environment variable (`value` null: unsets it) for this process
// and the programs it starts while the object lives; then puts back what was
// there before.
class scoped_environment {
public:
    scoped_environment(const char* name, const char* value);
    ~scoped_environment();
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

private:
    std::string name_;
    bool was_set_ = false;
    std::string previous_;
};

// A row's description as the name of a parameterised test: each run of
// characters other than letters and digits between two words becomes one
// underscore ("MJPEG (full range)": "MJPEG_full_range").
std::string row_name(const std::string& description);

// Open file descriptors of this process.
int open_descriptor_count();

// Resident memory of this process, in bytes.
std::size_t resident_bytes();

// Built with AddressSanitizer, whose quarantine of freed memory makes
// resident memory no measure of leaks (its leak checker is, instead).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// Built with a sanitizer that brings its own allocator, into the programs
// too: a preloaded library cannot make their allocations fail.
#if defined(__SANITIZE_THREAD__)
constexpr bool sanitizer_allocator = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool sanitizer_allocator = true;
#else
constexpr bool sanitizer_allocator = address_sanitizer;
#endif
#else
constexpr bool sanitizer_allocator = address_sanitizer;
#endif

// How many times longer the programs take to answer when built with a
// sanitizer (its checks, and a leak check at exit that scans the whole
// heap: a 1080p playback's exit takes some 8 times as long under
// AddressSanitizer), for the limits of tests that time what a user waits
// for.
constexpr int sanitizer_slowdown = sanitizer_allocator ? 5 : 1;

// A byte buffer of exactly `size` usable bytes whose end touches an
// inaccessible page, so that any write past it ends the process.
class guarded_buffer {
public:
    explicit guarded_buffer(std::size_t size);
    ~guarded_buffer();
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    std::vector<std::uint8_t> copy() const { return {data_, data_ + size_}; }
    // The buffer ends at an inaccessible page; the accessible bytes before it
    // hold a canary. False when any of them was written.
    bool slack_intact() const;

private:
    static constexpr std::uint8_t slack_canary = 0xa5;
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace testing_support

#include <sys/types.h>

#include <memory>
#include <thread>

namespace testing_support {

// A program started in the background; ended (SIGTERM, then SIGKILL) and
// reaped when the object goes.
class child_process {
public:
    enum class streams {
        terminal,  // standard input, output and error on a fresh pseudo-terminal
        files,     // standard input from /dev/null, output and error into files
    };

    // Starts argv[0] (looked up on PATH) in `directory` (empty: ours).
    child_process(const std::vector<std::string>& argv, const fs::path& directory, streams kind,
                  const fs::path& out_file = {}, const fs::path& err_file = {});
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to `ms` (< 0: as long as it takes) for the program to end;
    // its exit status, or -1.
    int wait_for_exit(int ms);

private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
    int terminal_ = -1;
    std::thread drain_;
};

}  // namespace testing_support
