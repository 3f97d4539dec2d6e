// SPDX-License-Identifier: MIT
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

extern "C" {
#include <libavutil/md5.h>
}

// Makes the tests' pictures and clips, runs external programs and measures this process. Pictures
// are computed from pixel positions, written as raw RGB24 by encode_pictures and handed to ffmpeg
// through run_command, which starts a child_process with its output sent to files in a scratch_dir
// and reads them back once the program has ended. A program gets the environment as it is when it
// starts, so a scoped_environment meant for it has to be alive by then. The classes that hold a
// folder, a variable, a mapping or a program give it up or put it back in their destructors.
extern char** environ;

namespace testing_support {

// mkdtemp overwrites the six X characters in place, so it gets the string's own writable buffer,
// and afterwards pattern holds the real folder name.
scratch_dir::scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "brisel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

// The overload that takes an error code is used because the other one throws, and an exception
// leaving a destructor would end the test process.
scratch_dir::~scratch_dir() {
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Output goes to files, not pipes, so a program that writes a lot to both streams cannot block on
// a full pipe while we wait for it. A program that cannot be started leaves exit_status at -1 and
// puts the reason in err, so callers check one result for both kinds of failure.
command_result run_command(const std::vector<std::string>& argv) {
    scratch_dir outputs;
    const fs::path out_path = outputs / "out";
    const fs::path err_path = outputs / "err";
    command_result result;
    try {
        child_process program(argv, {}, child_process::streams::files, out_path, err_path);
        // The files are read after this wait, when the program has written all it will.
        result.exit_status = program.wait_for_exit(-1);
    } catch (const std::runtime_error& error) {
        result.err = error.what();
        return result;
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// Fills the picture from position alone, so a test can compute the same pixels again. The index
// changes the gradient's blue; pictures of the other two kinds are the same for every index.
std::vector<std::uint8_t> make_picture(picture_kind kind, int width, int height, int index) {
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &picture[(static_cast<std::size_t>(y) * width + x) * 3];
            if (kind == picture_kind::gradient) {
                // The last column reaches exactly 255: at width 64, x = 63 gives 255 and x = 32
                // gives 129. A picture one pixel wide would divide by zero, so it gets 128
                // instead; the same holds for the height below.
                p[0] = static_cast<std::uint8_t>(width > 1 ? 255 * x / (width - 1) : 128);
                p[1] = static_cast<std::uint8_t>(height > 1 ? 255 * y / (height - 1) : 128);
                // Index 3 gives 64 and index 24 gives 232; index 25 comes back to 40, so blue
                // tells at most 25 successive pictures apart.
                p[2] = static_cast<std::uint8_t>(40 + (8 * index) % 200);
            } else {
                // Integer division splits the picture into thirds and halves even when the size
                // does not divide evenly: at width 37, columns 0 to 12 are patch 0, 13 to 24 patch
                // 1 and 25 to 36 patch 2. As x stays below width, the result stays below 3.
                const rgb c = patch_colour(x * 3 / width, y * 2 / height);
                const int colour[3] = {c.r, c.g, c.b};
                for (int k = 0; k < 3; ++k) {
                    int value = colour[k];
                    if (kind == picture_kind::noisy_patches) {
                        // The noise is a hash of the byte's position, so it needs no generator and
                        // repeats exactly. The unsigned product wraps by definition, and the shift
                        // below mixes its high bits into the low ones that the remainder depends
                        // on.
                        std::uint32_t h =
                            static_cast<std::uint32_t>((y * width + x) * 3 + k) * 2654435761u;
                        h ^= h >> 15;
                        // The remainder is 0 to 80, so the offset is -40 to 40. The clamp keeps
                        // 255 + 40 at 255 where a plain conversion would wrap to 39.
                        value = std::clamp(value + static_cast<int>(h % 81) - 40, 0, 255);
                    }
                    p[k] = static_cast<std::uint8_t>(value);
                }
            }
        }
    }
    return picture;
}

// Indexes the table without a check: column must be 0 to 2 and row 0 to 1.
rgb patch_colour(int column, int row) {
    static constexpr rgb colours[2][3] = {
        {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
        {{32, 32, 32}, {128, 128, 128}, {224, 224, 224}},
    };
    return colours[row][column];
}

// The picture is taken by value, so the caller's copy stays clean. One generator serves the bytes
// in order, which ties each byte's noise to its place as well as to the seed.
std::vector<std::uint8_t> with_noise(std::vector<std::uint8_t> picture, double sigma,
                                     unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (std::uint8_t& byte : picture) {
        // lround gives a long, hence the long limits, as clamp needs three arguments of one type.
        // A byte of 250 with noise of 12.6 rounds to 263 and is stored as 255.
        byte =
            static_cast<std::uint8_t>(std::clamp(std::lround(byte + noise(generator)), 0L, 255L));
    }
    return picture;
}

void encode_clip(const fs::path& out, picture_kind kind, int width, int height, int frames,
                 const std::vector<std::string>& arguments) {
    std::vector<std::vector<std::uint8_t>> pictures;
    // The loop counter becomes the picture's index, which is what makes successive gradient frames
    // differ.
    for (int i = 0; i < frames; ++i) pictures.push_back(make_picture(kind, width, height, i));
    encode_pictures(out, pictures, width, height, arguments);
}

void encode_pictures(const fs::path& out, const std::vector<std::vector<std::uint8_t>>& pictures,
                     int width, int height, const std::vector<std::string>& arguments) {
    // The raw pictures lie beside the output under its name plus .rgb, so two encodings at once
    // need different output names.
    const fs::path raw = out.string() + ".rgb";
    {
        // The block closes the stream, and so flushes it, before ffmpeg opens the file.
        std::ofstream file(raw.string(), std::ios::binary);
        for (const std::vector<std::uint8_t>& picture : pictures) {
            file.write(reinterpret_cast<const char*>(picture.data()),
                       static_cast<std::streamsize>(picture.size()));
        }
    }
    std::vector<std::string> argv = {"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "rgb24",
                                     "-s",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "-r",
                                     "25",
                                     "-i",
                                     raw.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(out.string());
    const command_result result = run_command(argv);
    // Removed before the check below, because a failed ASSERT returns from the function at once
    // and would leave the raw file behind.
    fs::remove(raw);
    ASSERT_EQ(result.exit_status, 0) << "ffmpeg failed for " << out << ":\n" << result.err;
}

fs::path make_mp4_without_sample_sizes(const fs::path& dir) {
    const fs::path whole = dir / "whole.mp4";
    encode_clip(whole, picture_kind::gradient, 64, 48, 5,
                {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    std::ifstream in(whole.string(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t table = bytes.find("stsz");
    // An EXPECT, since ASSERT works only in functions that return nothing and this one returns a
    // path.
    EXPECT_NE(table, std::string::npos) << "no sample size table in " << whole;
    // Turns stsz into stsx. The name keeps its four characters, so every box size and offset in
    // the file still holds and only this table becomes unknown to a reader.
    if (table != std::string::npos) bytes[table + 3] = 'x';
    const fs::path renamed = dir / "stsx.mp4";
    std::ofstream(renamed.string(), std::ios::binary) << bytes;
    return renamed;
}

// A whole 4:2:0 picture of this size takes 16000 x 16000 x 1.5 = 384,000,000 bytes; after the
// valid header, 1000 are there.
fs::path make_cut_short_y4m(const fs::path& dir) {
    const fs::path cut = dir / "cut.y4m";
    std::ofstream(cut.string(), std::ios::binary)
        << "YUV4MPEG2 W16000 H16000 F25:1 Ip A1:1 C420jpeg\nFRAME\n"
        << std::string(1000, '\x80');
    return cut;
}

std::vector<std::string> ffmpeg_rgb_md5s(const fs::path& clip, const std::string& size) {
    std::vector<std::string> argv = {
        "ffmpeg",      "-nostdin", "-v",    "error",      "-i",
        clip.string(), "-map",     "0:v:0", "-sws_flags", "lanczos+accurate_rnd"};
    if (!size.empty()) {
        argv.insert(argv.end(), {"-s", size});
    }
    // With passthrough, ffmpeg neither repeats nor drops pictures to even out the rate, so there
    // is one hash for each decoded picture.
    argv.insert(argv.end(),
                {"-pix_fmt", "rgb24", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
    const command_result result = run_command(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> md5s;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last field of a framemd5 line, so everything after the last space is
        // taken. Lines starting with # are the listing's header and were passed over above.
        md5s.push_back(line.substr(line.rfind(' ') + 1));
    }
    return md5s;
}

std::string md5_hex(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t digest[16];
    av_md5_sum(digest, bytes.data(), bytes.size());
    char text[33];
    for (int i = 0; i < 16; ++i) {
        // Each call writes two digits and a terminating zero, which the next call overwrites; the
        // last zero lands in text[32], the final byte of the array.
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return text;
}

double mean_abs_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) {
        // Real differences cannot exceed 255, so this value fails any test that expects frames to
        // be close, where a 0 for mismatched or empty frames would pass it.
        return 1e9;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum += std::abs(int(a[i]) - int(b[i]));
    }
    return sum / static_cast<double>(a.size());
}

scoped_environment::scoped_environment(const char* name, const char* value) : name_(name) {
    if (const char* before = std::getenv(name)) {
        was_set_ = true;
        // Copied before the variable is changed, since the pointer from getenv may not outlive
        // that change. was_set_ keeps a variable that was empty apart from one that was not set at
        // all.
        previous_ = before;
    }
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

scoped_environment::~scoped_environment() {
    if (was_set_) {
        setenv(name_.c_str(), previous_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

// Descriptions that differ only in punctuation give the same name ("a-b" and "a b" both give a_b),
// while gtest wants the names in a suite to be unique.
std::string row_name(const std::string& description) {
    std::string name;
    for (const char c : description) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            // Skips the entries for the folder itself and its parent, which are not descriptors.
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
        --count;  // the descriptor of the listing itself
    }
    return count;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    // The first two fields of statm are the total and the resident size, both in pages.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Places the bytes against the end of their pages. With 4096-byte pages, a size of 5000 takes 2
// data pages in a mapping of 4; data_ starts 3192 bytes into the first data page, and those 3192
// bytes get the canary.
guarded_buffer::guarded_buffer(std::size_t size) : size_(size) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t data_pages = (size + page - 1) / page;
    mapping_size_ = (data_pages + 2) * page;
    // Everything is mapped inaccessible first and the middle opened afterwards, which leaves one
    // closed page at each end.
    mapping_ = mmap(nullptr, mapping_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        throw std::runtime_error("mmap failed");
    }
    auto* base = static_cast<std::uint8_t*>(mapping_);
    mprotect(base + page, data_pages * page, PROT_READ | PROT_WRITE);
    data_ = base + page + data_pages * page - size;
    std::memset(base + page, slack_canary, static_cast<std::size_t>(data_ - (base + page)));
}

// Finds writes just before the buffer, which land in accessible memory and so do not end the
// process as writes past its end do.
bool guarded_buffer::slack_intact() const {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (const std::uint8_t* p = static_cast<const std::uint8_t*>(mapping_) + page; p < data_;
         ++p) {
        if (*p != slack_canary) return false;
    }
    return true;
}

guarded_buffer::~guarded_buffer() {
    munmap(mapping_, mapping_size_);
}

}  // namespace testing_support

namespace testing_support {

// argv must hold at least the program's name. The child carries out the file actions in the order
// they are added, so relative output names are resolved in our folder, before the change of
// directory. In terminal mode the child opens the pseudo-terminal by name and the parent holds
// only the master side, which lets reads on the master end when the program is gone.
child_process::child_process(const std::vector<std::string>& argv, const fs::path& directory,
                             streams kind, const fs::path& out_file, const fs::path& err_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string slave_name;
    if (kind == streams::terminal) {
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0 ||
            ptsname_r(terminal_, name, sizeof name) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_name = name;
        for (int fd : {0, 1, 2}) {
            posix_spawn_file_actions_addopen(&actions, fd, slave_name.c_str(), O_RDWR | O_NOCTTY,
                                             0);
        }
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // The destructor does not run for an object whose constructor throws, so the terminal is
        // closed here.
        pid_ = -1;
        if (terminal_ >= 0) close(terminal_);
        terminal_ = -1;
        throw std::runtime_error("could not start " + argv[0]);
    }
    if (terminal_ >= 0) {
        // Whatever the program writes is read and dropped, so it never blocks.
        const int master = terminal_;
        // The descriptor is captured by value, so the thread does not touch the object's members.
        drain_ = std::thread([master] {
            char buffer[4096];
            while (read(master, buffer, sizeof buffer) > 0) {
            }
        });
    }
}

// A program that has ended is reaped here once, and pid_ is then cleared so that no later call
// waits for or signals a number the system may have given to another process. An end by a signal
// is stored as -1.
bool child_process::running() {
    if (pid_ < 0) return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
    }
    return true;
}

// A result of -1 can mean still running or ended by a signal; running() tells them apart. With a
// limit it polls every 10 ms, so 2000 ms is up to 200 steps, and a limit of 0 looks without
// sleeping.
int child_process::wait_for_exit(int ms) {
    if (ms < 0 && pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0) {
        }
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
    }
    for (int waited = 0; running() && waited < ms; waited += 10) usleep(10000);
    return running() ? -1 : exit_status_;
}

child_process::~child_process() {
    if (running()) {
        kill(pid_, SIGTERM);
        // wait_for_exit also returns -1 for a program that SIGTERM has ended, so running() is
        // asked before SIGKILL is sent.
        if (wait_for_exit(2000) < 0 && running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (drain_.joinable()) {
        drain_.join();  // its read ends once the program's side is closed
    }
    // Closed after the join, because the thread reads from this descriptor until the program's
    // side is gone.
    if (terminal_ >= 0) {
        ::close(terminal_);
    }
}

}  // namespace testing_support
