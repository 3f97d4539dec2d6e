// SPDX-License-Identifier: MIT
// brisel-frames as scripts use it: its outputs, messages and exit statuses.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "filter_stage.h"
#include "noise_model_file.h"
#include "picture_metrics.h"
#include "picture_noise.h"
#include "support.h"
#include "video_decoder.h"

namespace {

// The filter's paths may differ by 1e-3 before truncation, so a filtered
// byte may differ by one between them: `got` is `expected` within that.
void expect_within_one(const std::string& got, const std::string& expected) {
    // The size check is fatal and returns from this helper, so the loop below cannot index `got`
    // past its end. Only the helper ends: the failure is recorded and the calling test goes on.
    ASSERT_EQ(got.size(), expected.size());
    int off_by_more = 0;
    // The bytes pass through uint8_t because plain char may be signed: 0x7f and 0x80 are one apart
    // as bytes, but read as 127 and -128 they would seem 255 apart. The wrong bytes are only
    // counted here.
    for (std::size_t i = 0; i < expected.size(); ++i)
        off_by_more += std::abs(int(std::uint8_t(got[i])) - int(std::uint8_t(expected[i]))) > 1;
    // One expectation on the count gives a single failure for a wrong picture instead of one for
    // each byte.
    EXPECT_EQ(off_by_more, 0);
}

namespace fs = boost::filesystem;
using namespace testing_support;

// Several expected messages below spell these numbers out ("20x14", "frames=5", "has 5 pictures,
// numbered 0 to 4"), so a change here needs those strings changed too. One picture is 20 * 14 * 3
// = 840 bytes of RGB24.
constexpr int width = 20;
constexpr int height = 14;
constexpr int frames = 5;

// Gives each test a scratch folder of its own with a small clip in it. The clip is FFV1 in an RGB
// format, so nothing is lost in coding: a decoded picture has the very bytes make_picture gives
// for the same index, and the tests compute their expected output instead of storing it.
class BriselFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion inside encode_clip returns only from encode_clip. The wrapper turns it
        // into a return from SetUp, after which googletest does not run the test's body on a clip
        // that is not there.
        ASSERT_NO_FATAL_FAILURE(encode_clip(clip, picture_kind::gradient, width, height, frames,
                                            {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    }

    // Runs the program under test and collects its exit status, standard output and standard
    // error. The list is taken by value because the program's path is put in front of it; the
    // caller's row stays as it was.
    command_result run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), BRISEL_FRAMES);
        return run_command(arguments);
    }

    // The lines of pictures `first` to `first + count - 1`.
    std::string expected_md5_lines(int count, int first = 0) {
        // Each line is the picture's index in the clip, its size and the MD5 of its RGB bytes. The
        // index counts from the clip's start, not from the first line printed: first = 2 with
        // count = 3 gives the lines of pictures 2, 3 and 4.
        std::ostringstream lines;
        for (int i = first; i < first + count; ++i) {
            lines << i << ' ' << width << 'x' << height << ' '
                  << md5_hex(make_picture(picture_kind::gradient, width, height, i)) << '\n';
        }
        return lines.str();
    }

    // Declared before `clip`, whose initializer uses it: members are initialized in the order of
    // their declaration. The paths that derived fixtures build from `dir` rely on the same order.
    scratch_dir dir;
    fs::path clip = dir / "clip.mkv";
};

struct md5_case {
    const char* name;
    std::vector<std::string> arguments;
    // How many lines are expected on standard output, which may be fewer than --count asks for
    // when the clip ends first.
    int lines;
    int first = 0;  // the index of the first line
};

// MD5 lines are what the program prints when no output is named, so the rows with and without
// --md5 expect the same text.
TEST_F(BriselFrames, PrintsOneMd5LinePerPicture) {
    // A count past the end is cut to what is there (99 gives 5 lines), and --start 2 leaves 5 - 2
    // = 3 lines that begin with index 2. A start past the end is accepted only because the last
    // row asks for no picture; StartPastTheEndSaysHowManyPicturesThereAre has the rows where it is
    // an error.
    const std::vector<md5_case> cases = {
        {"default", {}, frames},
        {"--md5", {"--md5"}, frames},
        {"--count 2", {"--count", "2"}, 2},
        {"--count=3 --md5", {"--count=3", "--md5"}, 3},
        {"--count 0", {"--count", "0"}, 0},
        {"--count beyond the end", {"--count", "99"}, frames},
        {"--start 2", {"--start", "2"}, frames - 2, 2},
        {"--start=1 --count 2", {"--start=1", "--count", "2"}, 2, 1},
        {"--start at the last picture", {"--md5", "--start", "4"}, 1, 4},
        {"--start beyond the end, no picture asked for", {"--start", "99", "--count", "0"}, 0},
    };
    for (const md5_case& row : cases) {
        // Names the row in the message of any failure below, which otherwise would show only the
        // line of the loop's body.
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.arguments;
        arguments.push_back(clip.string());
        const command_result result = run(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, expected_md5_lines(row.lines, row.first));
        // An exact match with the empty string: a warning on standard error fails the row even
        // when the lines themselves are right.
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(BriselFrames, RawWritesThePicturesAndNothingElse) {
    const command_result result = run({"--raw", "--count", "4", clip.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The expected stream is the four pictures end to end, 4 * 840 = 3360 bytes, with no header,
    // separator or trailing newline. Comparing whole strings catches an extra byte at either end.
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        const auto picture = make_picture(picture_kind::gradient, width, height, i);
        expected.append(picture.begin(), picture.end());
    }
    EXPECT_EQ(result.out, expected);
}

TEST_F(BriselFrames, PngWritesOneFilePerPicture) {
    // Neither `pictures` nor `deeper` exists yet, so a zero exit status also shows that --png
    // makes the folder together with its missing parents.
    const fs::path out = dir / "pictures" / "deeper";
    const command_result result = run({"--png", out.string(), clip.string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    for (int i = 0; i < frames; ++i) {
        // "000000.png" takes 10 characters and a terminator, which fits in 16. The six digits are
        // the picture's index, padded with zeros so that names sort in picture order.
        char name[16];
        std::snprintf(name, sizeof name, "%06d.png", i);
        SCOPED_TRACE(name);
        video_decoder png;
        // The PNG is read back with the project's own decoder as a video of one picture. PNG is
        // lossless, so the decoded bytes must equal the source exactly.
        ASSERT_TRUE(png.open(out / name));
        std::vector<std::uint8_t> decoded(width * height * 3);
        ASSERT_TRUE(png.next_frame(decoded.data()));
        EXPECT_EQ(decoded, make_picture(picture_kind::gradient, width, height, i));
    }
    // The five pictures are 0 to 4; a file numbered 5 would mean that one too many was written.
    EXPECT_FALSE(fs::exists(out / "000005.png"));
}

std::string file_bytes(const fs::path& file) {
    // Read as binary and taken whole. A file that cannot be opened gives an empty string and no
    // error, so a missing file shows up as a mismatch in the comparison that follows.
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order; sorting lets callers compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// A PNG that cannot be written is said with the system's reason, exit
// status 1, and leaves no file under its name (an earlier one stays as it
// was) nor beside it; the pictures before it are whole. A full disk and a
// folder without permission come from file_fault, preloaded.
TEST_F(BriselFrames, APngThatCannotBeWrittenSaysWhyAndLeavesNoPart) {
    // A run without any fault supplies both the names and the exact bytes that whole pictures must
    // have, and its file sizes decide below where the disk is made to run full.
    const fs::path reference = dir / "reference";
    ASSERT_EQ(run({"--png", reference.string(), clip.string()}).exit_status, 0);
    std::vector<std::string> names, pictures;
    for (int i = 0; i < frames; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06d.png", i);
        names.push_back(name);
        pictures.push_back(file_bytes(reference / name));
    }
    const std::string earlier = "an earlier picture";
    std::ofstream((dir / "file").string()) << "not a folder";
    // One way for --png to fail. `folder` is relative to the scratch folder, `failed` is the file
    // that the message must name, and an empty `failed` means that the folder itself is named.
    struct png_failure_case {
        const char* name;
        std::string fault;  // BRISEL_FILE_FAULT on the folder; empty: none
        const char* folder;
        std::string failed;  // what could not be written, under the folder
        std::string reason;
        int whole;          // pictures written before
        bool earlier_file;  // an earlier 000000.png is there
    };
    // A budget in bytes that ends in the middle of the third file. With files of 300, 310 and 320
    // bytes, say, it would be 300 + 310 + 160 = 770: the first two fit whole and the third breaks
    // off. This needs the same pictures to encode to the same sizes in both runs.
    const std::size_t two_and_a_half =
        pictures[0].size() + pictures[1].size() + pictures[2].size() / 2;
    const std::vector<png_failure_case> cases = {
        // Regression: the third picture truncated under its name, and no reason.
        {"full at the third picture", "full:" + std::to_string(two_and_a_half), "full", names[2],
         "No space left on device", 2, false},
        {"full from the start, over an earlier picture", "full:0", "earlier", names[0],
         "No space left on device", 0, true},
        {"a folder without permission", "denied", "denied", names[0], "Permission denied", 0,
         false},
        // Regression: the folder's failure was passed over, and its first
        // picture said instead.
        {"a folder under a file", "", "file/pictures", "", "Not a directory", 0, false},
    };
    for (const png_failure_case& row : cases) {
        SCOPED_TRACE(row.name);
        // Only the scratch folder is made canonical, since canonical() fails on a path that does
        // not exist and the row's folder may not yet. The program and the fault library are then
        // given the same spelling of the folder, with no symbolic link in the part that exists.
        const fs::path folder = fs::canonical(dir.path()) / row.folder;
        // Only rows with a fault need the folder beforehand. In the row without one a regular file
        // stands where a parent folder should be, so creating it here would throw.
        if (!row.fault.empty()) fs::create_directories(folder);
        if (row.earlier_file) std::ofstream((folder / names[0]).string()) << earlier;
        // Declared outside the braces so that the result outlives the environment settings, which
        // are needed for the one run only.
        command_result result;
        {
            // A row without a fault gets no preloaded library; it fails for a real reason, a path
            // that goes through a regular file.
            const scoped_environment preload(
                "LD_PRELOAD", row.fault.empty() ? nullptr : BRISEL_FILE_FAULT_LIBRARY);
            const scoped_environment fault_folder("BRISEL_FILE_FAULT_DIR", folder.c_str());
            const scoped_environment fault("BRISEL_FILE_FAULT", row.fault.c_str());
            result = run({"--png", folder.string(), clip.string()});
        }
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        const fs::path failed = row.failed.empty() ? folder : folder / row.failed;
        // Takes the last line of standard error, newline included. The search starts at size - 2
        // to step over the final newline: in "a\nbc\n" it finds index 1 and the rest is "bc\n".
        // With a single line nothing is found, and npos + 1 wraps to 0, which gives the whole
        // text. Earlier lines are let pass.
        EXPECT_EQ(result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1),
                  "brisel-frames: Could not write: " + failed.string() + ": " + row.reason + "\n")
            << result.err;
        // The remaining checks list the folder, which does not exist in the row without a fault,
        // and listing it would throw.
        if (row.fault.empty()) continue;
        for (int i = 0; i < row.whole; ++i) {
            // Compared inside EXPECT_TRUE so that a failure prints the file's name and not the
            // bytes of two PNGs.
            EXPECT_TRUE(file_bytes(folder / names[i]) == pictures[i]) << names[i];
        }
        if (row.earlier_file) {
            EXPECT_EQ(file_bytes(folder / names[0]), earlier);
        }
        // The folder must hold exactly the whole pictures, or just the earlier 000000.png, so a
        // leftover under a temporary name fails here too. For the disk that fills at the third
        // picture the list is 000000.png and 000001.png; for the denied folder it is empty.
        EXPECT_EQ(names_in(folder),
                  std::vector<std::string>(names.begin(),
                                           names.begin() + (row.earlier_file ? 1 : row.whole)));
    }
}

// The PNGs get the mode that the umask leaves of 0666, as any file the
// program makes, although each is written under a temporary name first.
TEST_F(BriselFrames, PngFilesFollowTheUmask) {
    // The modes expected are 0666 without the mask's bits: 022 gives 0644, 027 gives 0640 and 077
    // gives 0600. A temporary file made by mkstemp has 0600, so the first two masks tell whether
    // the mode is set afterwards.
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // The number is printed in decimal, so mask 022 gives the folder "png18". It only has to
        // differ from one mask to the next.
        const fs::path folder = dir / ("png" + std::to_string(mask));
        // The umask belongs to the whole process and is inherited by the program run below. It is
        // put back right after the run, before any assertion can leave the test and pass the mask
        // on to later tests.
        const mode_t before = umask(mask);
        const command_result result =
            run({"--png", folder.string(), "--count", "2", clip.string()});
        umask(before);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(names_in(folder), (std::vector<std::string>{"000000.png", "000001.png"}));
        for (const std::string& name : names_in(folder)) {
            struct stat status;
            ASSERT_EQ(stat((folder / name).c_str(), &status), 0);
            // The mask 0777 drops the file type bits that st_mode also holds.
            EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << name;
        }
    }
}

TEST_F(BriselFrames, NullAndTimeReportOnlyTheTimes) {
    const command_result result = run({"--null", "--time", clip.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // The times vary from run to run, so only their form is checked. regex_match must match the
    // whole of standard error, which means that this one line is all the program says when no
    // filter is set.
    const std::regex line(
        "frames=5 decode_ms=[0-9]+\\.[0-9]+ filter_ms=[0-9]+\\.[0-9]+ "
        "total_ms=[0-9]+\\.[0-9]+ fps=[0-9]+\\.[0-9]+\n");
    EXPECT_TRUE(std::regex_match(result.err, line)) << result.err;
}

TEST_F(BriselFrames, AFileThatCannotBeOpenedIsStatusOne) {
    // Declared first and assigned inside the macro, because the macro runs its statement in a
    // scope of its own and a variable declared there would be gone afterwards.
    fs::path no_sizes;
    ASSERT_NO_FATAL_FAILURE(no_sizes = make_mp4_without_sample_sizes(dir.path()));
    const fs::path cut = make_cut_short_y4m(dir.path());
    // The path is canonical so that the folder given to the fault library and the file name given
    // to the program begin with the same text.
    const fs::path locked = fs::canonical(dir.path()) / "locked";
    fs::create_directories(locked);
    fs::copy_file(clip, locked / "clip.mkv");
    const std::string clip_name = fs::canonical(clip).string();
    // A file that cannot be opened, or that opens without giving a picture. `environment` holds
    // the settings that make an otherwise good file fail, and is empty where the file itself is
    // the cause.
    struct unopened_case {
        std::string name;
        std::string reason;  // after the name; empty: none
        std::vector<std::pair<const char*, std::string>> environment;
    };
    const std::vector<unopened_case> cases = {
        // Regression: these two gave no reason.
        {(dir / "missing.mkv").string(), ": No such file or directory", {}},
        {dir.path().string(), ": Is a directory", {}},
        {(locked / "clip.mkv").string(),
         ": Permission denied",
         {{"LD_PRELOAD", BRISEL_FILE_FAULT_LIBRARY},
          {"BRISEL_FILE_FAULT_DIR", locked.string()},
          {"BRISEL_FILE_FAULT", "denied"}}},
        {clip_name,
         ": Input/output error",
         {{"LD_PRELOAD", BRISEL_READ_FAULT_LIBRARY},
          {"BRISEL_READ_FAULT_FILE", clip_name},
          {"BRISEL_READ_FAULT_AT", "0"}}},
        // Regression: the last two open but yield no picture, and
        // brisel-frames printed nothing and exited 0. They read well: their
        // content is at fault, and no system reason is given.
        {no_sizes.string(), "", {}},
        {cut.string(), "", {}},
    };
    for (const unopened_case& row : cases) {
        SCOPED_TRACE(row.name + row.reason);
        command_result result;
        {
            // The settings are held by pointer because their number differs from row to row and
            // the vector may grow. They last until the closing brace, so they cover the run and
            // not the rows after it.
            std::vector<std::unique_ptr<scoped_environment>> environment;
            for (const auto& [name, value] : row.environment) {
                environment.push_back(std::make_unique<scoped_environment>(name, value.c_str()));
            }
            result = run({row.name});
        }
        EXPECT_EQ(result.exit_status, 1);
        // This message carries no "brisel-frames: " in front, unlike most of the others here. Only
        // the last line is compared, so lines that come before it on standard error do not matter.
        EXPECT_EQ(result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1),
                  "Could not open: " + row.name + row.reason + "\n")
            << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// One allocation failure, set through the three variables that alloc_fault.c reads when it is
// loaded. `calls` chooses the kinds of allocation, `above` the largest size that still succeeds,
// and `after` how many larger ones are let through first.
struct memory_case {
    const char* name;
    std::vector<std::string> arguments;
    const char* calls;  // BRISEL_ALLOC_FAULT_CALLS
    const char* above;  // BRISEL_ALLOC_FAULT_ABOVE
    const char* after;  // BRISEL_ALLOC_FAULT_AFTER
    int lines;          // MD5 lines before the end
    std::string said;   // the last line on standard error; empty: "Could not open: FILE"
};

// Whatever allocation fails, brisel-frames says what it could not allocate
// and exits 1, rather than ending on an uncaught std::bad_alloc.
TEST_F(BriselFrames, ShortOfMemoryItSaysWhatItLackedAndExitsOne) {
    // A sanitizer brings its own malloc, so the preloaded one would not be the one in use and no
    // allocation would fail.
    if (sanitizer_allocator) GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    // A picture is 921600 bytes of RGB24; the decoder's own buffers, of
    // 4:2:0, are smaller, and the filter stage's plane of floats larger.
    const fs::path large = dir / "large.mkv";
    // The size is chosen for the limits in the table: 640 * 480 * 3 = 921600 bytes for an RGB24
    // picture, against 460800 for one in 4:2:0.
    ASSERT_NO_FATAL_FAILURE(encode_clip(large, picture_kind::gradient, 640, 480, 5,
                                        {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}));
    // The library fails sizes strictly above the limit. At 921600 an RGB24 picture of exactly that
    // size still succeeds and only larger buffers fail; at 921599 the picture itself fails. With
    // "2" spared, the counter goes 2, 1, 0 for the first two large requests and falls below 0 at
    // the third, so two pictures come out.
    const std::vector<memory_case> cases = {
        {"filtering, without the plane",
         {"--levels", "3", "--threshold", "20"},
         "aligned",
         "921600",
         "0",
         0,
         "brisel-frames: not enough memory to filter a 640x480 picture"},
        {"filtering, without any large buffer",
         {"--levels", "3", "--threshold", "20"},
         "all",
         "921600",
         "0",
         0,
         "brisel-frames: not enough memory to filter a 640x480 picture"},
        // Regression: "Could not encode", as if the encoder had failed.
        {"the PNG writer",
         {"--png", (dir / "png").string()},
         "all",
         "921600",
         "0",
         0,
         "brisel-frames: not enough memory to encode a 640x480 picture as PNG: " +
             (dir / "png" / "000000.png").string()},
        // Regression: the pictures before it, then exit status 0.
        {"the third picture",
         {"--md5"},
         "all",
         "921599",
         "2",  // two pictures
         2,
         "brisel-frames: not enough memory to decode another 640x480 picture"},
        // Regression: nothing at all, and exit status 0.
        {"the first picture", {"--md5"}, "all", "921599", "0", 0, ""},
    };
    for (const memory_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.arguments;
        arguments.push_back(large.string());
        command_result result;
        {
            // alloc_fault.c reads its settings once, in a constructor that runs before the
            // program's main, so all four variables must be in the environment before the run
            // starts.
            const scoped_environment preload("LD_PRELOAD", BRISEL_ALLOC_FAULT_LIBRARY);
            const scoped_environment calls("BRISEL_ALLOC_FAULT_CALLS", row.calls);
            const scoped_environment above("BRISEL_ALLOC_FAULT_ABOVE", row.above);
            const scoped_environment after("BRISEL_ALLOC_FAULT_AFTER", row.after);
            result = run(arguments);
        }
        EXPECT_EQ(result.exit_status, 1) << result.err;
        const std::string said = row.said.empty() ? "Could not open: " + large.string() : row.said;
        EXPECT_EQ(result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1), said + "\n")
            << result.err;
        // Counts the newlines on standard output, and so the MD5 lines printed before memory ran
        // out. Pictures already delivered stay delivered: the row of the third picture expects two
        // lines along with its error.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), row.lines) << result.out;
    }
}

// `arguments` is what a user types; `levels`, `threshold` and `colour` are what those arguments
// must come to, and are handed to the filter directly. A row that leaves an option out therefore
// also states its default.
struct filter_case {
    const char* name;
    std::vector<std::string> arguments;
    int levels;
    float threshold;
    filter_colour colour = filter_colour::rgb;
};

// googletest finds this overload through the namespace of filter_case, so it has to stay beside
// the struct. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const filter_case& row, std::ostream* out) {
    *out << row.name;
}

// Joins the clip fixture with a parameter, so each row becomes a test of its own, with a fresh
// folder and clip.
class BriselFramesFilter : public BriselFrames,
                           public ::testing::WithParamInterface<filter_case> {};

// With --levels, --threshold or --colour each picture passes through the
// same filter stage as the filtered rendering, the other parameters at the
// window's start (levels 1, threshold 10, as its sliders; colours one by
// one).
TEST_P(BriselFramesFilter, FiltersLikeTheFilteredRendering) {
    const filter_case& row = GetParam();
    std::vector<std::string> arguments = row.arguments;
    // Two pictures rather than one, so that the stage is also seen to carry on correctly after its
    // first picture.
    arguments.insert(arguments.end(), {"--raw", "--count", "2", clip.string()});
    const command_result result = run(arguments);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::string expected;
    for (int i = 0; i < 2; ++i) {
        const auto decoded = make_picture(picture_kind::gradient, width, height, i);
        std::vector<std::uint8_t> filtered(decoded.size());
        // The same stage is called directly in this process on the undamaged source pictures. The
        // program may filter by another path than this process does, which is why the comparison
        // below allows a difference of one.
        filter_rgb_frame(filtered.data(), decoded.data(), width, height, row.levels, row.threshold,
                         row.colour);
        expected.append(filtered.begin(), filtered.end());
    }
    expect_within_one(result.out, expected);
    // With threshold 0 the filter has nothing to remove, so the rounding that can differ between
    // paths does not excuse a difference and the bytes must be equal.
    if (row.threshold == 0.0f) {
        EXPECT_EQ(result.out, expected);
    }
}

// Rows that set only one of the options check the default of the other: --levels alone must filter
// at threshold 10, --threshold alone at 1 level. The last argument makes a test name from the
// row's text, as googletest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    EachSetting, BriselFramesFilter,
    // Regression: "--levels alone" filtered with threshold 100 while the
    // window starts at 10.
    ::testing::Values(
        filter_case{"--levels alone", {"--levels", "3"}, 3, 10.0f},
        filter_case{"--threshold alone", {"--threshold", "12.5"}, 1, 12.5f},
        filter_case{
            "both, on the CPU path", {"--levels=2", "--threshold=30", "--device", "99"}, 2, 30.0f},
        filter_case{"threshold 0 gives the decoded pictures",
                    {"--levels", "4", "--threshold", "0"},
                    4,
                    0.0f},
        filter_case{"--colour alone", {"--colour", "opponent"}, 1, 10.0f, filter_colour::opponent},
        filter_case{"opponent colours with both",
                    {"--colour=opponent", "--levels", "2", "--threshold", "20"},
                    2,
                    20.0f,
                    filter_colour::opponent},
        filter_case{"rgb colours, named",
                    {"--levels", "2", "--colour", "rgb"},
                    2,
                    10.0f,
                    filter_colour::rgb}),
    [](const auto& info) { return row_name(info.param.name); });

// The short options, and the bounds of the library's levels and threshold.
INSTANTIATE_TEST_SUITE_P(
    ShortAndBounds, BriselFramesFilter,
    ::testing::Values(
        filter_case{"the most levels, short", {"-l", "16", "-t", "20"}, 16, 20.0f},
        filter_case{"the fewest levels and a small threshold", {"--levels=1", "-t0.5"}, 1, 0.5f}),
    [](const auto& info) { return row_name(info.param.name); });

// Once a filter is set, --time brings lines of the library in addition to the times, so both are
// searched for in standard error. The full match in NullAndTimeReportOnlyTheTimes works only
// because no filter is set there.
TEST_F(BriselFrames, FilteringWithTimesSaysWhereTheLibraryFilters) {
    const command_result timed = run({"--null", "--time", "--levels", "2", clip.string()});
    EXPECT_NE(timed.err.find("trel: "), std::string::npos) << "the library says where it filters";
    EXPECT_NE(timed.err.find("frames=5 "), std::string::npos) << timed.err;
}

// With no OpenCL at all (the ICD loader finds no vendor), the CPU path
// serves, says so, and gives what the CPU path gives in this process.
TEST_F(BriselFrames, WithoutOpenClFiltersOnTheCpu) {
    // The folder stays empty. Pointing the ICD loader at it hides each OpenCL driver installed on
    // the machine, so the test gives the same result with and without a GPU.
    const fs::path no_vendors = dir / "no-vendors";
    fs::create_directories(no_vendors);
    setenv("OCL_ICD_VENDORS", no_vendors.c_str(), 1);
    const command_result result = run({"--raw", "--count", "1", "--levels", "3", "--threshold",
                                       "20", "--device", "0", clip.string()});
    // Unset before the first assertion that can leave the test, and before the filter call below
    // in this same process, which would otherwise see the variable too.
    unsetenv("OCL_ICD_VENDORS");
    ASSERT_EQ(result.exit_status, 0);
    // Two messages are required: that OpenCL is missing, and that the CPU does the work. Asking
    // for --device 0 must not turn the lack of OpenCL into an error.
    EXPECT_NE(result.err.find("no OpenCL"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("runs on the CPU"), std::string::npos) << result.err;
    const auto decoded = make_picture(picture_kind::gradient, width, height, 0);
    std::vector<std::uint8_t> filtered(decoded.size());
    filter_rgb_frame(filtered.data(), decoded.data(), width, height, 3, 20.0f);
    // Exact equality, without the allowance of one that expect_within_one gives, since the CPU
    // path is expected on both sides.
    EXPECT_EQ(result.out, std::string(filtered.begin(), filtered.end()));
}

// Which path filters for what is asked: by default the library's choice,
// its CPU path where the only OpenCL devices are CPUs (PoCL here), said with
// --time's debug lines; --device names a device that is then taken.
TEST_F(BriselFrames, FiltersWhereTheLibraryChoosesUnlessADeviceIsNamed) {
    // `device` holds the extra arguments, either none or the option and its value; `said` is the
    // text by which the library tells the path it took.
    struct device_case {
        const char* name;
        std::vector<std::string> device;
        const char* said;
    };
    const std::vector<device_case> cases = {
        {"the default", {}, "filtering on the library's CPU path"},
        {"the CPU path named", {"--device", "-1"}, "on the CPU"},
        {"device 0 named", {"--device", "0"}, "filtering on OpenCL device 0"},
    };
    for (const device_case& row : cases) {
        SCOPED_TRACE(row.name);
        // --time is part of each run because the default row's message is among the debug lines
        // that appear only with it.
        std::vector<std::string> arguments = {"--raw", "--time", "--count", "1", "--levels", "1"};
        arguments.insert(arguments.end(), row.device.begin(), row.device.end());
        arguments.push_back(clip.string());
        const command_result result = run(arguments);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        // With a device that is not a CPU the library's default choice is a different one, and the
        // first row's text would be wrong. GTEST_SKIP returns from the whole test, so the rows
        // after it are not run either.
        if (result.err.find("is the first that is not a CPU") != std::string::npos)
            GTEST_SKIP() << "an OpenCL device here that is not a CPU";
        // The emptiness test comes first because the default row has no device[1] to look at. On a
        // machine without OpenCL the row that names device 0 has nothing to take, so it is passed
        // over without ending the test.
        if (!row.device.empty() && row.device[1] == "0" &&
            result.err.find("no OpenCL") != std::string::npos)
            continue;  // no device 0 to be taken here
        EXPECT_NE(result.err.find(row.said), std::string::npos) << result.err;
        EXPECT_EQ(result.out.size(), static_cast<std::size_t>(width) * height * 3);
    }
}

// A device that fails every call: each picture is still filtered, on the
// CPU path, exactly as with no OpenCL at all, and the fault is said once.
TEST_F(BriselFrames, ADeviceThatFailsStillGivesTheFilteredPictures) {
    const fs::path no_vendors = dir / "no-vendors";
    fs::create_directories(no_vendors);
    const std::vector<std::string> arguments = {"--raw", "--levels", "3", "--threshold",
                                                "20",    "--device", "0", clip.string()};
    // The first run hides all OpenCL drivers and so gives the CPU path's pictures, which the
    // faulty run is compared with. The variable is removed again before the second run, which
    // needs a driver to be found.
    setenv("OCL_ICD_VENDORS", no_vendors.c_str(), 1);
    const command_result on_cpu = run(arguments);
    unsetenv("OCL_ICD_VENDORS");
    ASSERT_EQ(on_cpu.exit_status, 0);

    // OPENCL_LAYERS makes the ICD loader put the named library between the program and the driver.
    // The second variable tells that library which call to fail, the one that starts a kernel.
    setenv("OPENCL_LAYERS", BRISEL_OPENCL_FAULT_LAYER, 1);
    setenv("BRISEL_CL_FAULT", "clEnqueueNDRangeKernel:1+", 1);
    const command_result faulty = run(arguments);
    unsetenv("OPENCL_LAYERS");
    unsetenv("BRISEL_CL_FAULT");
    ASSERT_EQ(faulty.exit_status, 0) << faulty.err;
    // This and the next expectation show that the failure really took place. Had no device been
    // taken, or had the layer not been loaded, the CPU would have done all the work and the
    // comparison of pictures at the end would pass without testing anything.
    EXPECT_NE(faulty.err.find("filtering on OpenCL device"), std::string::npos)
        << "a device was taken";
    EXPECT_NE(faulty.err.find("opencl_fault_layer: failing call"), std::string::npos);
    // Counts how often a text occurs on standard error. The search goes on one character after
    // each hit, and stops when find gives npos.
    const auto said = [&](const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = faulty.err.find(text); at != std::string::npos;
             at = faulty.err.find(text, at + 1))
            ++count;
        return count;
    };
    // Five pictures are filtered but the message may appear once only; a message for each picture
    // would give 5.
    EXPECT_EQ(said("this call is finished on the CPU"), 1u) << faulty.err;
    // All five pictures must come out, 840 * 5 = 4200 bytes. Checking the size apart from the
    // content tells a lost picture from a wrong one.
    EXPECT_EQ(faulty.out.size(), static_cast<std::size_t>(width) * height * 3 * frames);
    EXPECT_TRUE(faulty.out == on_cpu.out) << "the same pictures as the CPU path gives";
}

// There is no field for levels: each row asks for 4, and the call of filter_window below passes
// the same 4. A row with other levels would need a field for them.
struct radius_case {
    const char* name;
    std::vector<std::string> arguments;
    int radius;
    int first;  // the first picture delivered
    float threshold;
    filter_colour colour = filter_colour::rgb;
};

// With --radius each picture is filtered with the decoded pictures around
// it, as the filter stage's window call takes them: the clip's own at its
// ends, and none before --start.
TEST_F(BriselFrames, WithARadiusFiltersEachPictureWithItsNeighbours) {
    // A radius of 1 takes in one picture on each side, and 3 is the largest the program accepts.
    // The third row leaves the threshold at its default of 10, and the last shows that a radius of
    // 0 may be given openly.
    const radius_case cases[] = {
        {"radius 1", {"--radius", "1", "--levels", "4", "--threshold", "20"}, 1, 0, 20.0f},
        {"radius 2 in opponent colours",
         {"--radius=2", "--colour", "opponent", "-l", "4", "-t", "15"},
         2,
         0,
         15.0f,
         filter_colour::opponent},
        {"radius 3 from picture 2", {"--radius", "3", "-l", "4", "--start", "2"}, 3, 2, 10.0f},
        {"radius 0, as without it", {"--radius", "0", "-l", "4", "-t", "20"}, 0, 0, 20.0f}};
    for (const radius_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.end(), {"--raw", "--add-noise", "20", clip.string()});
        const command_result result = run(arguments);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        std::vector<std::vector<std::uint8_t>> decoded;
        // Only the pictures from `first` on are collected. With first = 2 the list holds pictures
        // 2, 3 and 4, so nothing before --start can enter a window.
        for (int i = row.first; i < frames; ++i) {
            std::vector<std::uint8_t> picture =
                make_picture(picture_kind::gradient, width, height, i);
            // The noise is set by the seed, 0 here as by default, and by the picture's index in
            // the clip. Hence `i` is passed and not the position in `decoded`: the picture at
            // position 0 of the third row gets the noise of picture 2.
            add_gaussian_noise(picture.data(), width, height, 20.0, 0, i);
            decoded.push_back(picture);
        }
        std::vector<const std::uint8_t*> pictures;
        for (const auto& picture : decoded) pictures.push_back(picture.data());
        // One stage on the CPU serves the whole row. The program may choose another device, so the
        // result is compared with the allowance of one.
        rgb_frame_filter stage(filter_stage_options{TREL_DEVICE_CPU, TREL_LOG_ERROR});
        std::string expected;
        for (std::size_t t = 0; t < decoded.size(); ++t) {
            std::vector<std::uint8_t> filtered(decoded[t].size());
            // The window call gets the whole list and the position `t` of the picture to filter,
            // and takes the neighbours from the list itself. With radius 1, t = 2 uses positions 1
            // to 3, while t = 0 has no picture before it.
            stage.filter_window(filtered.data(), pictures.data(), pictures.size(), t, width, height,
                                4, row.threshold, row.colour, row.radius);
            expected.append(filtered.begin(), filtered.end());
        }
        expect_within_one(result.out, expected);
    }
}

// A command line that must be refused, and the complaint that must come first on standard error.
struct usage_case {
    std::vector<std::string> arguments;
    std::string complaint;  // the first line on standard error
};

// Covers the spelling of options and values: unknown names, missing or unwanted values, and text
// that is no number. Numbers that parse but lie out of range are mostly in the next test.
TEST_F(BriselFrames, BadUsageIsStatusTwoWithTheUsage) {
    const std::string file = clip.string();
    const std::vector<usage_case> cases = {
        {{}, "brisel-frames: no FILE given"},
        {{"--bogus", file}, "brisel-frames: unknown option '--bogus'"},
        {{"--raw", "--md5", file},
         "brisel-frames: only one of --md5, --raw, --png, --null and --estimate may be given"},
        {{"--estimate", "--null", file},
         "brisel-frames: only one of --md5, --raw, --png, --null and --estimate may be given"},
        {{file, file}, "brisel-frames: more than one FILE given: '" + file + "'"},
        {{"--count", "many", file},
         "brisel-frames: --count needs a whole number of 0 or more, not 'many'"},
        {{"--count", "-1", file},
         "brisel-frames: --count needs a whole number of 0 or more, not '-1'"},
        {{file, "--count"}, "brisel-frames: --count needs a value"},
        {{"--start", "-3", file},
         "brisel-frames: --start needs a whole number of 0 or more, not '-3'"},
        {{"--start=2x", file},
         "brisel-frames: --start needs a whole number of 0 or more, not '2x'"},
        {{"--png=", file}, "brisel-frames: --png needs a directory"},
        {{"--raw=yes", file}, "brisel-frames: --raw takes no value"},
        {{"--levels", "three", file}, "brisel-frames: --levels needs a whole number, not 'three'"},
        {{"--radius", "one", file}, "brisel-frames: --radius needs a whole number, not 'one'"},
        {{"--radius", "4", file},
         "brisel-frames: --radius needs a whole number from 0 to 3, not '4'"},
        {{"--radius=-1", file},
         "brisel-frames: --radius needs a whole number from 0 to 3, not '-1'"},
        {{"--threshold", "1,5", file},
         "brisel-frames: --threshold needs a number or auto, not '1,5'"},
        {{"--threshold", "Auto", file},
         "brisel-frames: --threshold needs a number or auto, not 'Auto'"},
        {{"--device", "", file}, "brisel-frames: --device needs a whole number, not ''"},
        {{"--codec", "ffv1", file}, "brisel-frames: --codec needs --output"},
        {{"--output=", file}, "brisel-frames: --output needs a file name"},
        {{"--colour", "yuv", file}, "brisel-frames: --colour takes rgb or opponent, not 'yuv'"},
        {{file, "--colour"}, "brisel-frames: --colour needs a value"},
    };
    for (const usage_case& row : cases) {
        SCOPED_TRACE(row.complaint);
        // The row is run as it stands, without the clip added, because the presence, number and
        // place of FILE are themselves under test.
        const command_result result = run(row.arguments);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        // Cuts standard error at its first newline. If there is none, find gives npos and substr
        // returns the whole text.
        const std::string first_line = result.err.substr(0, result.err.find('\n'));
        EXPECT_EQ(first_line, row.complaint);
        // The newline in front of "usage:" requires the usage text to start a line of its own
        // after the complaint.
        EXPECT_NE(result.err.find("\nusage: brisel-frames "), std::string::npos) << result.err;
    }
}

// Values the filter library would take otherwise than asked (levels out of
// 1..16 clamped, a threshold below 0, not a number or infinite leaving the
// pictures unfiltered) and options that ignore one another are usage errors
// that name the value and what is allowed.
TEST_F(BriselFrames, ValuesOutOfRangeAndConflictingOptionsAreStatusTwo) {
    const std::string file = clip.string();
    // The range both levels complaints and their rows share. The value 4294967297 is 2^32 + 1 and
    // would become 1, a valid number of levels, if it were cut to 32 bits; it has to be refused
    // with the number as typed.
    const std::string levels = "a whole number from 1 to 16";
    // "nan" and "inf" parse as numbers but are not finite. 1e39 is finite as a double yet above
    // the largest float, about 3.4e38, and 1e400 is too large even for a double; both count as not
    // finite.
    const std::string threshold = "a finite number of 0 or more, or auto";
    // The end of the complaint for --estimate with a filter option. The name of that option is put
    // in front as the user typed it, so -t is answered with "-t" and not with "--threshold".
    const std::string estimate =
        " conflict: the estimates are of the pictures as decoded, and a filter with them is for "
        "the video of --output only";
    // Regression, each: filtered with the value clamped or not at all, and
    // exit status 0.
    const std::vector<usage_case> cases = {
        {{"--levels", "0", file}, "brisel-frames: --levels needs " + levels + ", not '0'"},
        {{"--levels", "-1", file}, "brisel-frames: --levels needs " + levels + ", not '-1'"},
        {{"--levels", "99", file}, "brisel-frames: --levels needs " + levels + ", not '99'"},
        {{"--levels=17", file}, "brisel-frames: --levels needs " + levels + ", not '17'"},
        {{"-l", "4294967297", file}, "brisel-frames: -l needs " + levels + ", not '4294967297'"},
        {{"--threshold", "-5", file},
         "brisel-frames: --threshold needs " + threshold + ", not '-5'"},
        {{"--threshold", "nan", file},
         "brisel-frames: --threshold needs " + threshold + ", not 'nan'"},
        {{"--threshold", "inf", file},
         "brisel-frames: --threshold needs " + threshold + ", not 'inf'"},
        {{"--threshold=-inf", file},
         "brisel-frames: --threshold needs " + threshold + ", not '-inf'"},
        {{"-t", "1e39", file}, "brisel-frames: -t needs " + threshold + ", not '1e39'"},
        {{"-t1e400", file}, "brisel-frames: -t needs " + threshold + ", not '1e400'"},
        {{"--estimate", "--levels", "3", file},
         "brisel-frames: --estimate and --levels" + estimate},
        {{"-t", "auto", "--estimate", file}, "brisel-frames: --estimate and -t" + estimate},
        {{"--colour", "opponent", "--levels", "2", "--estimate", file},
         "brisel-frames: --estimate and --colour" + estimate},
        // As getopt_long reads them.
        {{"--co", "2", file},
         "brisel-frames: ambiguous option '--co': --count, --colour or --codec"},
        {{"-x", file}, "brisel-frames: unknown option '-x'"},
        {{"--bogus=1", file}, "brisel-frames: unknown option '--bogus'"},
        {{file, "-n"}, "brisel-frames: -n needs a value"},
        {{"--time=1", file}, "brisel-frames: --time takes no value"},
        {{"-s", "-2", file}, "brisel-frames: -s needs a whole number of 0 or more, not '-2'"},
        {{"-o", "", file}, "brisel-frames: -o needs a file name"},
        {{"--metrics", "-", file}, "brisel-frames: --metrics needs --reference"},
        {{"--reference", file, file}, "brisel-frames: --reference needs --metrics"},
        {{"--reference=", "--metrics", "-", file}, "brisel-frames: --reference needs a file name"},
        {{"--reference", file, "--metrics=", file},
         "brisel-frames: --metrics needs a file name, or -"},
        {{"--reference", file, "--metrics", "-", "--md5", file},
         "brisel-frames: --metrics - and --md5 conflict: both write to standard output"},
        {{"--raw", "--reference", file, "--metrics", "-", file},
         "brisel-frames: --metrics - and --raw conflict: both write to standard output"},
        {{"--add-noise", "-1", file},
         "brisel-frames: --add-noise needs a number from 0 to 255, not '-1'"},
        {{"--add-noise", "256", file},
         "brisel-frames: --add-noise needs a number from 0 to 255, not '256'"},
        {{"--add-noise", "nan", file},
         "brisel-frames: --add-noise needs a number from 0 to 255, not 'nan'"},
        {{"--add-noise", "ten", file}, "brisel-frames: --add-noise needs a number, not 'ten'"},
        {{"--seed", "3", file}, "brisel-frames: --seed needs --add-noise"},
        {{"--add-noise", "5", "--seed", "-3", file},
         "brisel-frames: --seed needs a whole number of 0 or more, not '-3'"},
        {{"--add-noise", "5", "--seed", "18446744073709551616", file},
         "brisel-frames: --seed needs a whole number from 0 to 18446744073709551615, not "
         "'18446744073709551616'"},
    };
    // The rows at the end of the table test the limits of the other numbers: noise of 256 is one
    // above the largest allowed, and the seed 18446744073709551616 is 2^64, one above the largest
    // 64-bit value. A wrapped seed would be 0 and pass unnoticed.
    for (const usage_case& row : cases) {
        SCOPED_TRACE(row.complaint);
        const command_result result = run(row.arguments);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), row.complaint);
        EXPECT_NE(result.err.find("\nusage: brisel-frames "), std::string::npos) << result.err;
    }
}

// The short options, a long option's unambiguous prefix and options after
// FILE give what the long options give.
TEST_F(BriselFrames, ShortOptionsAreTheLongOnes) {
    const std::string file = clip.string();
    // Two command lines that must do the same; the long one serves as the reference.
    struct spelling_case {
        std::vector<std::string> short_form;
        std::vector<std::string> long_form;
    };
    // A value may be joined to its short option ("-n3", "-l16", "-tauto"). "--cou" is long enough
    // to mean --count alone, while the "--co" of the test before fits three options. The last row
    // writes one video for each spelling, and they are compared after the loop.
    const std::vector<spelling_case> cases = {
        {{"-s", "1", "-n", "2", file}, {"--start", "1", "--count", "2", file}},
        {{"-n3", file}, {"--count=3", file}},
        {{"--raw", "-l", "2", "-t", "30", "-n", "1", file},
         {"--raw", "--levels", "2", "--threshold", "30", "--count", "1", file}},
        {{"--raw", "-l16", "-n", "1", file}, {"--raw", "--levels=16", "--count", "1", file}},
        {{"--raw", "-tauto", "-n", "1", file}, {"--raw", "--threshold", "auto", "--count=1", file}},
        {{file, "--cou", "2", "--sta=1"}, {"--count", "2", "--start", "1", file}},
        {{"--estimate", "-l", "2", "-o", (dir / "short.mkv").string(), file},
         {"--estimate", "--levels", "2", "--output", (dir / "long.mkv").string(), file}},
    };
    for (const spelling_case& row : cases) {
        std::string name;
        for (const std::string& argument : row.short_form) name += argument + " ";
        SCOPED_TRACE(name);
        const command_result short_form = run(row.short_form);
        const command_result long_form = run(row.long_form);
        // The long form has to work by itself, or the comparison would mean nothing; hence the
        // fatal assertion here and the ordinary one for the short form.
        ASSERT_EQ(long_form.exit_status, 0) << long_form.err;
        EXPECT_EQ(short_form.exit_status, 0) << short_form.err;
        // Two empty outputs would be equal, so each row must print something before equality
        // counts.
        EXPECT_FALSE(long_form.out.empty());
        EXPECT_TRUE(short_form.out == long_form.out);
    }
    // -o wrote the video --output did.
    const command_result short_video = run({"--raw", (dir / "short.mkv").string()});
    const command_result long_video = run({"--raw", (dir / "long.mkv").string()});
    ASSERT_EQ(long_video.exit_status, 0) << long_video.err;
    // The whole clip is expected, 4200 bytes. Without this check two videos that both lack
    // pictures would still be found equal.
    EXPECT_EQ(long_video.out.size(), std::size_t{3} * width * height * frames);
    EXPECT_TRUE(short_video.out == long_video.out);
}

// A --start at or past the end of the pictures is an error that says how
// many there are, and leaves no video and no PNG.
TEST_F(BriselFrames, StartPastTheEndSaysHowManyPicturesThereAre) {
    const fs::path raw_h264 = dir / "raw.h264";  // counted by decoding: no timestamps
    ASSERT_NO_FATAL_FAILURE(encode_clip(raw_h264, picture_kind::gradient, width, height, 30,
                                        {"-c:v", "libx264", "-bf", "2"}));
    // A clip of one picture, for the singular wording: "has 1 picture, numbered 0" in place of a
    // range.
    const fs::path single = dir / "single.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(single, picture_kind::gradient, width, height, 1,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    // The text common to the rows that use the fixture's clip. Pictures are numbered from 0, so
    // --start 5 is already past the end of five pictures.
    const std::string five = ": " + clip.string() + " has 5 pictures, numbered 0 to 4";
    struct past_case {
        const char* name;
        std::vector<std::string> arguments;
        std::string said;
    };
    // Regression, each: no picture, and exit status 0.
    const std::vector<past_case> cases = {
        {"at the end", {"--start", "5", clip.string()}, "--start 5 is past the end" + five},
        {"beyond it",
         {"--start", "99", "--count", "3", clip.string()},
         "--start 99 is past the end" + five},
        {"raw, short", {"--raw", "-s", "7", clip.string()}, "--start 7 is past the end" + five},
        {"with --output",
         {"--start", "6", "--output", (dir / "out.mkv").string(), clip.string()},
         "--start 6 is past the end" + five},
        {"with --png",
         {"--start", "5", "--png", (dir / "png").string(), clip.string()},
         "--start 5 is past the end" + five},
        {"filtered, from a stream without timestamps",
         {"--start", "30", "--levels", "2", raw_h264.string()},
         "--start 30 is past the end: " + raw_h264.string() + " has 30 pictures, numbered 0 to 29"},
        {"one picture",
         {"--start", "1", single.string()},
         "--start 1 is past the end: " + single.string() + " has 1 picture, numbered 0"},
    };
    for (const past_case& row : cases) {
        SCOPED_TRACE(row.name);
        const command_result result = run(row.arguments);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1),
                  "brisel-frames: " + row.said + "\n")
            << result.err;
        // The scratch folder is shared by all rows, so these two checks hold after each of them:
        // an output left by one row would also fail the ones after it.
        EXPECT_FALSE(fs::exists(dir / "out.mkv"));
        // The program may have made the PNG folder before it finds that no picture follows, so an
        // empty folder is accepted and only a file in it is a failure.
        EXPECT_TRUE(!fs::exists(dir / "png") || fs::is_empty(dir / "png"));
    }
    std::vector<std::string> left;
    // Folders are left out of the list because the PNG folder may be there or not. What remains
    // must be the three inputs, so a temporary file beside the wanted video is noticed as well.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
        if (!fs::is_directory(entry.path())) left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"clip.mkv", "raw.h264", "single.mkv"}));
}

// The clip of the fixture as the clean reference, and the same pictures
// with noise of their own as a second clip.
class BriselFramesMetrics : public BriselFrames {
protected:
    // Runs the base SetUp first, which makes `clip`, the reference. The noisy pictures are then
    // encoded without loss, so the program measures the very bytes that expected() measures in
    // this process.
    void SetUp() override {
        BriselFrames::SetUp();
        for (int i = 0; i < frames; ++i) {
            clean.push_back(make_picture(picture_kind::gradient, width, height, i));
            // The picture's index is also the seed, so the noise differs from picture to picture
            // and each line of the table has values of its own.
            noisy_pictures.push_back(with_noise(clean.back(), 12.0, unsigned(i)));
        }
        ASSERT_NO_FATAL_FAILURE(encode_pictures(noisy, noisy_pictures, width, height,
                                                {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    }

    // The CSV of `pictures` against the clean ones from `first`, and the
    // mean line.
    struct table {
        // The header line is there from the start, and expected() adds one line for each picture.
        std::string csv = "picture,time,psnr,ssim\n";
        std::string mean;
    };
    // Computes what the program should report, with the same measuring functions but without the
    // program. pictures[0] belongs to clean[first]: for first = 2 the first line has index 2 and
    // is measured against clean[2].
    table expected(const std::vector<std::vector<std::uint8_t>>& pictures, int first = 0) const {
        table made;
        clip_quality clip;
        for (int i = first; i < first + int(pictures.size()); ++i) {
            const picture_quality quality =
                measure_picture(pictures[std::size_t(i - first)].data(),
                                clean[std::size_t(i)].data(), width, height);
            // `clip` is here the local running total, which hides the fixture's path of the same
            // name inside this function.
            clip.add(quality);
            char line[96];
            // The time is the index over 25, the clip's pictures a second, so picture 2 is written
            // as 2,0.080. The digits given here are part of the format that the comparison relies
            // on.
            std::snprintf(line, sizeof line, "%d,%.3f,%.4f,%.6f\n", i, i / 25.0, quality.psnr,
                          quality.ssim);
            made.csv += line;
        }
        char line[96];
        // The means are computed from the collected qualities, not from the rounded numbers in the
        // lines above. In the tests this line is expected on standard error, apart from the table.
        std::snprintf(line, sizeof line, "mean: psnr %.4f ssim %.6f over %lld pictures\n",
                      clip.mean_psnr(), clip.mean_ssim(), clip.pictures());
        made.mean = line;
        return made;
    }

    // Takes the picture by value and returns the noisy copy, so the clean one can be used again
    // for another seed. The result depends on sigma, seed and index together.
    std::vector<std::uint8_t> with_added_noise(std::vector<std::uint8_t> picture, double sigma,
                                               std::uint64_t seed, int index) const {
        EXPECT_TRUE(add_gaussian_noise(picture.data(), width, height, sigma, seed, index));
        return picture;
    }

    std::vector<std::vector<std::uint8_t>> clean;
    std::vector<std::vector<std::uint8_t>> noisy_pictures;
    fs::path noisy = dir / "noisy.mkv";
};

// The table goes to standard output and the line of means to standard error. Both are compared
// whole, so an MD5 line or a further message would fail the row.
TEST_F(BriselFramesMetrics, WritesOneCsvLinePerPictureAndTheMeans) {
    std::vector<std::vector<std::uint8_t>> noise_10_seed_3, noise_10_seed_0;
    for (int i = 0; i < frames; ++i) {
        noise_10_seed_3.push_back(with_added_noise(clean[std::size_t(i)], 10, 3, i));
        noise_10_seed_0.push_back(with_added_noise(clean[std::size_t(i)], 10, 0, i));
    }
    // Copies `count` pictures from `first` on. The caller has to keep the range inside the list,
    // as nothing here checks it.
    const auto from = [](const std::vector<std::vector<std::uint8_t>>& all, int first, int count) {
        return std::vector<std::vector<std::uint8_t>>(all.begin() + first,
                                                      all.begin() + first + count);
    };
    // `file` is kept apart from `arguments` because it goes last on the command line, while the
    // reference is an option's value.
    struct metrics_case {
        const char* name;
        std::vector<std::string> arguments;  // before FILE
        fs::path file;
        table wanted;
    };
    const std::string reference = clip.string();
    // In the last row --start 3 leaves pictures 3 and 4, and their noise is cut from the list made
    // for the whole clip. The row passes only if the noise depends on the index in the clip and
    // not on how many pictures the run has delivered.
    const std::vector<metrics_case> cases = {
        {"noisy against clean",
         {"--reference", reference, "--metrics", "-"},
         noisy,
         expected(noisy_pictures)},
        {"clean against itself",
         {"--reference", reference, "--metrics", "-"},
         clip,
         expected(clean)},
        {"--start and --count",
         {"--start", "2", "-n", "2", "--reference", reference, "--metrics", "-"},
         noisy,
         expected(from(noisy_pictures, 2, 2), 2)},
        {"--add-noise with --seed",
         {"--add-noise", "10", "--seed", "3", "--reference", reference, "--metrics", "-"},
         clip,
         expected(noise_10_seed_3)},
        {"--add-noise, seed 0 by default",
         {"--add-noise=10", "--reference", reference, "--metrics", "-"},
         clip,
         expected(noise_10_seed_0)},
        // Each picture's noise is its own, wherever the run starts.
        {"--add-noise from --start",
         {"--start", "3", "--add-noise", "10", "--seed", "3", "--reference", reference, "--metrics",
          "-"},
         clip,
         expected(from(noise_10_seed_3, 3, 2), 3)},
    };
    for (const metrics_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.arguments;
        arguments.push_back(row.file.string());
        const command_result result = run(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, row.wanted.csv);
        EXPECT_EQ(result.err, row.wanted.mean);
    }
}

TEST_F(BriselFramesMetrics, IntoAFileLeavesStandardOutputToTheOutputAsked) {
    const fs::path csv = dir / "metrics.csv";
    // Naming --metrics alone also turns off the MD5 lines that are otherwise the default, so
    // standard output has to stay empty. The second run below asks for them with --md5 and gets
    // them beside the table.
    const command_result quiet =
        run({"--reference", clip.string(), "--metrics", csv.string(), noisy.string()});
    EXPECT_EQ(quiet.exit_status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    std::ifstream written(csv.string());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
              expected(noisy_pictures).csv);
    EXPECT_EQ(quiet.err, expected(noisy_pictures).mean);

    const command_result with_md5 =
        run({"--md5", "--reference", clip.string(), "--metrics", csv.string(), clip.string()});
    EXPECT_EQ(with_md5.exit_status, 0) << with_md5.err;
    EXPECT_EQ(with_md5.out, expected_md5_lines(frames));

    // Neither video is ever the CSV: it would be truncated before it is read.
    const fs::path link = dir / "link.mkv";
    // The link leads to the video being measured, so a comparison of names alone would not notice
    // that they are the same file.
    fs::create_symlink(noisy, link);
    for (const fs::path& video : {clip, link}) {
        SCOPED_TRACE(video.string());
        const command_result refused =
            run({"--reference", clip.string(), "--metrics", video.string(), noisy.string()});
        EXPECT_EQ(refused.exit_status, 1);
        // The message gives the refused path as typed, then the video it stands for under the name
        // that video had on the command line: for the link this is noisy.mkv.
        const std::string named = video == clip ? clip.string() : noisy.string();
        EXPECT_EQ(refused.err, "brisel-frames: Could not write: " + video.string() +
                                   ": it is the video " + named + "\n");
        EXPECT_EQ(refused.out, "");
    }
    std::vector<std::uint8_t> decoded;
    video_decoder decoder;
    // Decoding the first picture of the measured video shows that the refused runs did not empty
    // or overwrite it through the link.
    ASSERT_TRUE(decoder.open(noisy));
    decoded.resize(std::size_t(width) * height * 3);
    ASSERT_TRUE(decoder.next_frame(decoded.data()));
    EXPECT_EQ(decoded, noisy_pictures[0]) << "the video as it was";
}

// Measured is what is delivered: the filtered picture when a filter is set.
TEST_F(BriselFramesMetrics, MeasuresTheFilteredPicture) {
    // Used unchanged for both runs, so the pictures that --raw writes are the ones that the second
    // run measures.
    const std::vector<std::string> setting = {"--levels", "2",           "--threshold",
                                              "10",       "--add-noise", "10"};
    std::vector<std::string> raw_run = setting;
    raw_run.insert(raw_run.end(), {"--raw", clip.string()});
    const command_result raw = run(raw_run);
    ASSERT_EQ(raw.exit_status, 0) << raw.err;
    const std::size_t size = std::size_t(width) * height * 3;
    ASSERT_EQ(raw.out.size(), size * frames);
    std::vector<std::vector<std::uint8_t>> filtered;
    // Cuts the raw stream into pictures of 840 bytes; picture 1 is the range from 840 up to 1680.
    // The size assertion above makes sure that the last cut still lies inside the stream.
    for (int i = 0; i < frames; ++i)
        filtered.emplace_back(raw.out.begin() + std::ptrdiff_t(i * size),
                              raw.out.begin() + std::ptrdiff_t((i + 1) * size));
    std::vector<std::string> metrics_run = setting;
    metrics_run.insert(metrics_run.end(),
                       {"--reference", clip.string(), "--metrics", "-", clip.string()});
    const command_result measured = run(metrics_run);
    ASSERT_EQ(measured.exit_status, 0) << measured.err;
    // The expected table is computed from the program's own filtered bytes. Both runs filter
    // alike, so the numbers can be compared exactly, without the allowance of one that a filter
    // call in this process would need.
    EXPECT_EQ(measured.out, expected(filtered).csv);
    EXPECT_NE(measured.out, expected(noisy_pictures).csv);
}

TEST_F(BriselFramesMetrics, AddNoiseIsRepeatable) {
    // Runs --raw with the given options on the clean clip and returns the bytes. A failed run is
    // recorded here, and its output still goes to the comparison.
    const auto raw = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--raw");
        arguments.push_back(clip.string());
        const command_result result = run(arguments);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return result.out;
    };
    const std::string seed_1 = raw({"--add-noise", "10", "--seed", "1"});
    std::string expected_bytes;
    for (int i = 0; i < frames; ++i) {
        const auto picture = with_added_noise(clean[std::size_t(i)], 10, 1, i);
        expected_bytes.append(picture.begin(), picture.end());
    }
    // The noise made in this process with the same sigma, seed and indices must give the same
    // bytes, so repeatability holds between programs and not only between two runs. The lines
    // after it check a second run, another seed, and noise of 0, which must change nothing.
    EXPECT_EQ(seed_1, expected_bytes);
    EXPECT_EQ(raw({"--add-noise", "10", "--seed", "1"}), seed_1);
    EXPECT_NE(raw({"--add-noise", "10", "--seed", "2"}), seed_1);
    EXPECT_EQ(raw({"--add-noise", "0"}), raw({}));
}

// Unequal lengths are reported but are no error: the table stops at the shorter video and the exit
// status stays 0.
TEST_F(BriselFramesMetrics, DifferentLengthsAreMeasuredOverTheCommonPart) {
    const fs::path short_clip = dir / "short.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_pictures(short_clip, {clean[0], clean[1], clean[2]}, width,
                                            height, {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    struct length_case {
        const char* name;
        fs::path reference, file;
        std::string said;
    };
    const std::vector<length_case> cases = {
        {"the reference shorter", short_clip, clip,
         "brisel-frames: the reference " + short_clip.string() + " ends before " + clip.string() +
             ": measured the 3 pictures they have in common\n"},
        {"the reference longer", clip, short_clip,
         "brisel-frames: " + short_clip.string() + " ends before the reference " + clip.string() +
             ": measured the 3 pictures they have in common\n"},
    };
    // One table serves both rows, because the three common pictures are the same whichever of the
    // two videos is the reference.
    const table wanted = expected({clean[0], clean[1], clean[2]});
    for (const length_case& row : cases) {
        SCOPED_TRACE(row.name);
        const command_result result =
            run({"--reference", row.reference.string(), "--metrics", "-", row.file.string()});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, wanted.csv);
        // Compares the whole of standard error, which also fixes the order: first which video
        // ended early, then the means.
        EXPECT_EQ(result.err, row.said + wanted.mean);
    }
}

TEST_F(BriselFramesMetrics, AReferenceOfAnotherSizeOrNoneIsStatusOne) {
    // A size of 37x29 instead of 20x14, so the pictures cannot be compared byte by byte at all.
    const fs::path other = dir / "other.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(other, picture_kind::gradient, 37, 29, 2,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    const fs::path missing = dir / "missing.mkv";
    struct failure_case {
        fs::path reference;
        std::string said;
    };
    const std::vector<failure_case> cases = {
        {other, "brisel-frames: the reference " + other.string() + " is 37x29, but " +
                    clip.string() +
                    " is 20x14: pictures of different sizes cannot be measured "
                    "against each other\n"},
        {missing, "Could not open: " + missing.string() + ": No such file or directory\n"},
    };
    for (const failure_case& row : cases) {
        SCOPED_TRACE(row.said);
        const command_result result =
            run({"--reference", row.reference.string(), "--metrics", "-", clip.string()});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        // Standard error must be this one message, so no line of means may follow when nothing was
        // measured.
        EXPECT_EQ(result.err, row.said);
    }
}

TEST_F(BriselFrames, HelpAndVersion) {
    const command_result help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // rfind with position 0 looks at the start of the text only, so this asks whether the help
    // begins with the usage line.
    EXPECT_EQ(help.out.rfind("usage: brisel-frames ", 0), 0u) << help.out;
    // A fixed list of options, not the program's own. An option added to the program is checked
    // here only once it is added to this list.
    for (const char* flag :
         {"--md5", "--raw", "--png", "--null", "--start", "--count", "--time", "--levels",
          "--threshold", "--device", "--output", "--codec", "--estimate", "--version"}) {
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    }
    const command_result version = run({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // The version comes from the build through a macro, so a new release needs no change here.
    EXPECT_EQ(version.out, std::string("brisel-frames ") + BRISEL_VERSION + "\n");
}

// --start N goes through the decoder's seek: on clips with B-frames and
// open GOPs, and one without timestamps, its output is the plain run's from
// picture N on, in every mode.
TEST_F(BriselFrames, StartGivesThePlainRunsPicturesFromThere) {
    // Up to three B-frames and a keyframe at least every 8 pictures. A picture may then depend on
    // ones stored elsewhere in the file, so a start in the middle cannot simply begin decoding at
    // that picture.
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-bf", "3", "-g", "8", "-crf", "20"};
    std::vector<std::string> open_gop = h264;
    // In an open group, pictures shown before a keyframe may refer to the group before it. After a
    // seek to that keyframe they cannot be decoded properly and must not be delivered in place of
    // the right ones.
    open_gop.insert(open_gop.end(), {"-x264-params", "open-gop=1"});
    struct clip_case {
        const char* name;
        const char* file;
        std::vector<std::string> encoder;
    };
    const std::vector<clip_case> clips = {
        {"h264 open GOPs in MP4", "open.mp4", open_gop},
        {"MPEG-2 with B-frames in MPEG-TS",
         "mpeg2.ts",
         {"-c:v", "mpeg2video", "-bf", "2", "-g", "6"}},
        {"raw h264, no timestamps", "raw.h264", h264},
    };
    constexpr int pictures = 30;
    for (const clip_case& row : clips) {
        SCOPED_TRACE(row.name);
        const fs::path file = dir / row.file;
        ASSERT_NO_FATAL_FAILURE(
            encode_clip(file, picture_kind::gradient, width, height, pictures, row.encoder));
        // These codecs lose detail, so make_picture cannot supply the expected bytes. The run from
        // the beginning is the reference instead.
        const command_result plain = run({"--md5", file.string()});
        ASSERT_EQ(plain.exit_status, 0) << plain.err;
        std::vector<std::string> lines;
        std::istringstream in(plain.out);
        // getline drops the newline; it is put back so that the lines joined from `start` on equal
        // the program's output exactly.
        for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(pictures));
        const command_result raw = run({"--raw", file.string()});
        const std::size_t picture_bytes = static_cast<std::size_t>(width) * height * 3;
        ASSERT_EQ(raw.out.size(), picture_bytes * pictures);

        // The starts 7, 8 and 9 lie around a boundary of the groups of 8, 17 lies just after
        // another, 1 is next to the beginning and 29 is the last picture.
        for (const int start : {1, 7, 8, 9, 17, 29}) {
            SCOPED_TRACE("--start " + std::to_string(start));
            std::string expected;
            for (int i = start; i < pictures; ++i) expected += lines[i];
            const command_result md5 = run({"--start", std::to_string(start), file.string()});
            EXPECT_EQ(md5.exit_status, 0) << md5.err;
            EXPECT_EQ(md5.out, expected);
            const command_result some =
                run({"--raw", "--start", std::to_string(start), "--count", "2", file.string()});
            // Two pictures are asked for, but from 29 only one is left. substr stops at the end of
            // the string, so the expected text is then 840 bytes and no special case is needed.
            EXPECT_EQ(some.out, raw.out.substr(start * picture_bytes, 2 * picture_bytes));
        }
        // The folder is named after the clip, so each row has a new one and files of an earlier
        // row cannot be taken for its own.
        const fs::path out = dir / (std::string(row.file) + ".png");
        ASSERT_EQ(run({"--png", out.string(), "--start", "26", file.string()}).exit_status, 0);
        for (int i = 0; i < pictures; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%06d.png", i);
            SCOPED_TRACE(name);
            // Exactly the files 000026.png to 000029.png may exist: a PNG keeps the picture's
            // index in the clip and is not renumbered from the start.
            ASSERT_EQ(fs::exists(out / name), i >= 26);
            if (i < 26) continue;
            video_decoder png;
            ASSERT_TRUE(png.open(out / name));
            std::vector<std::uint8_t> decoded(picture_bytes);
            ASSERT_TRUE(png.next_frame(decoded.data()));
            EXPECT_EQ(std::string(decoded.begin(), decoded.end()),
                      raw.out.substr(i * picture_bytes, picture_bytes));
        }
    }
}

// Pictures whose noise differs from one to the next, from a little to much.
class BriselFramesNoise : public BriselFrames {
protected:
    // Does not call the base SetUp, so `clip` is only a path in these tests and no file is there.
    // They read `noisy` instead.
    void SetUp() override {
        for (std::size_t i = 0; i < sigmas.size(); ++i) {
            pictures.push_back(
                with_noise(make_picture(picture_kind::gradient, noisy_width, noisy_height, int(i)),
                           sigmas[i], 40 + unsigned(i)));
        }
        ASSERT_NO_FATAL_FAILURE(encode_pictures(noisy, pictures, noisy_width, noisy_height,
                                                {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    }

    // "INDEX R G B" with the estimates of each picture, as --estimate prints them.
    std::string estimate_lines(const char* between) {
        // Computes each picture's line with the same estimator as the program. `between` is the
        // text after the index: a blank for --estimate, " threshold " for the lines that --time
        // prints with --threshold auto.
        std::string lines;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const channel_values sigma =
                estimate_noise(pictures[i].data(), noisy_width, noisy_height);
            char line[96];
            std::snprintf(line, sizeof line, "%zu%s%.3f %.3f %.3f\n", i, between, sigma[0],
                          sigma[1], sigma[2]);
            lines += line;
        }
        return lines;
    }

    // Larger than the 20x14 clip of the base fixture, which is too small for a noise model, as
    // EstimateSaysWhenThePicturesShowNoModel expects.
    static constexpr int noisy_width = 96, noisy_height = 64;
    const std::vector<double> sigmas = {3.0, 10.0, 25.0};
    std::vector<std::vector<std::uint8_t>> pictures;
    fs::path noisy = dir / "noisy.mkv";
};

TEST_F(BriselFramesNoise, EstimatePrintsEachPicturesNoise) {
    const command_result result = run({"--estimate", noisy.string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Then the noise model of the pictures.
    const std::string each = estimate_lines(" ");
    // The output has two parts, the line of each picture and then the description of the model.
    // The first is cut off by its length here and the second compared below.
    EXPECT_EQ(result.out.substr(0, each.size()), each);
    std::vector<const std::uint8_t*> given;
    for (const auto& picture : pictures) given.push_back(picture.data());
    trel_noise_model model;
    // The model is estimated from all three pictures together, not from one, and in rgb, which is
    // what the program uses when --colour is not given.
    ASSERT_EQ(rgb_frame_filter().estimate_model(given.data(), given.size(), noisy_width,
                                                noisy_height, filter_colour::rgb, model),
              TREL_OK);
    // The offset is limited to the output's length because substr throws when it starts past the
    // end; a short output then fails as a mismatch.
    EXPECT_EQ(result.out.substr(std::min(each.size(), result.out.size())),
              describe_noise_model(model));
    // The estimates are the noise added, within 10 %.
    std::istringstream lines(result.out);
    for (const double sigma : sigmas) {
        SCOPED_TRACE("sigma " + std::to_string(sigma));
        int index;
        double red, green, blue;
        // Reads the lines of the first part again as numbers, in the order of `sigmas`. The
        // assertion stops the test if fewer lines are there or the format is not numeric.
        ASSERT_TRUE(lines >> index >> red >> green >> blue);
        // Up to here the program was only compared with the same estimator. This is the check
        // against the truth: 25 may be off by 2.5, but 3 only by 0.3.
        for (const double found : {red, green, blue}) EXPECT_NEAR(found, sigma, 0.1 * sigma);
    }
}

// --threshold auto filters each picture's channels with their estimates,
// which --time says picture by picture.
TEST_F(BriselFramesNoise, AutoThresholdFiltersWithEachPicturesEstimate) {
    const command_result result =
        run({"--raw", "--time", "--levels", "3", "--threshold", "auto", noisy.string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::string said;
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
        // Keeps only the lines with the thresholds. --time also prints times and the library's own
        // lines, which have no fixed content.
        if (line.find(" threshold ") != std::string::npos) said += line + "\n";
    }
    EXPECT_EQ(said, estimate_lines(" threshold "));

    std::string expected;
    rgb_frame_filter stage;
    for (const std::vector<std::uint8_t>& picture : pictures) {
        std::vector<std::uint8_t> filtered(picture.size());
        // The estimate supplies a threshold for each of the three channels, and is made anew for
        // each picture: these run from a noise of 3 to 25, so one value for all would not match.
        stage.filter(filtered.data(), picture.data(), noisy_width, noisy_height, 3,
                     estimate_noise(picture.data(), noisy_width, noisy_height));
        expected.append(filtered.begin(), filtered.end());
    }
    expect_within_one(result.out, expected);
}

// --estimate --save writes the model it prints, which --noise FILE then
// filters every picture for; --noise auto filters each for its own.
TEST_F(BriselFramesNoise, NoiseFiltersForASavedOrEstimatedModel) {
    const fs::path saved = dir / "model.txt";
    // The model is estimated in opponent colours here so that its colour space differs from the
    // default and is seen to survive the way through the file.
    const command_result estimated =
        run({"--estimate", "--colour", "opponent", "--save", saved.string(), noisy.string()});
    ASSERT_EQ(estimated.exit_status, 0) << estimated.err;
    std::ifstream in(saved.string());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    trel_noise_model model;
    std::string error;
    ASSERT_TRUE(parse_noise_model(text, model, error)) << error;
    EXPECT_EQ(model.colour, TREL_COLOUR_OPPONENT);
    // The description made from the parsed file must appear in what the program printed, so the
    // saved model and the printed one are the same.
    EXPECT_NE(estimated.out.find(describe_noise_model(model)), std::string::npos);

    // No --colour is given: the model brings its own colour space, and the filter takes the
    // opponent colours from the file.
    const command_result from_file =
        run({"--raw", "--levels", "3", "--noise", saved.string(), noisy.string()});
    ASSERT_EQ(from_file.exit_status, 0) << from_file.err;
    const command_result automatic =
        run({"--raw", "--levels", "3", "--noise", "auto", noisy.string()});
    ASSERT_EQ(automatic.exit_status, 0) << automatic.err;
    std::string expected_file, expected_auto;
    int estimated_pictures = 0;
    rgb_frame_filter stage;
    for (const std::vector<std::uint8_t>& picture : pictures) {
        std::vector<std::uint8_t> filtered(picture.size());
        // `model` is the one parsed from the file, used for each of the pictures. The call further
        // down uses `own`, estimated from the single picture, as --noise auto does.
        stage.filter(filtered.data(), picture.data(), noisy_width, noisy_height, 3, model);
        expected_file.append(filtered.begin(), filtered.end());
        // A picture too clipped to estimate from is left as decoded.
        trel_noise_model own;
        const std::uint8_t* const one[1] = {picture.data()};
        // The estimate is asked for one picture alone and may fail. Then the decoded picture
        // itself is expected, in place of what the earlier call left in `filtered`.
        if (stage.estimate_model(one, 1, noisy_width, noisy_height, filter_colour::rgb, own) ==
            TREL_OK) {
            ++estimated_pictures;
            stage.filter(filtered.data(), picture.data(), noisy_width, noisy_height, 3, own);
        } else {
            filtered = picture;
        }
        expected_auto.append(filtered.begin(), filtered.end());
    }
    // At least two of the three pictures must have given a model. Otherwise the comparison for
    // --noise auto could consist mostly of unfiltered copies and show little about the filter.
    EXPECT_GE(estimated_pictures, 2);
    expect_within_one(from_file.out, expected_file);
    expect_within_one(automatic.out, expected_auto);
}

// A model file that does not parse is a usage error naming the file and
// the line; so are --noise with --threshold, --save without --estimate and
// a model in another colour space than --colour's.
TEST_F(BriselFramesNoise, ABadModelOrItsConflictsAreStatusTwo) {
    const fs::path bad = dir / "bad.txt";
    std::ofstream(bad.string()) << "brisel-noise-model 1\ncolour rgb\nsigma 0 1 2\n";
    const fs::path good = dir / "good.txt";
    // The smallest file that parses: the heading, the colour space and one sigma line for each
    // channel. The rows that use it therefore fail for the conflict of options and not for the
    // file.
    std::ofstream(good.string())
        << "brisel-noise-model 1\ncolour rgb\nsigma 0 1 1 1\nsigma 1 1 1 1\nsigma 2 1 1 1\n";
    const std::string file = noisy.string();
    // A model file that is missing or does not parse is a usage error with status 2, like a wrong
    // option, while a video that cannot be opened gives status 1. The message for --colour can
    // come only after the file is read, as the file holds the model's colours.
    const std::vector<usage_case> cases = {
        {{"--noise", bad.string(), file},
         "brisel-frames: " + bad.string() +
             ": line 3: sigma takes a channel and 3 deviations, dark, mid and bright"},
        {{"--noise", (dir / "none.txt").string(), file},
         "brisel-frames: --noise: cannot read '" + (dir / "none.txt").string() + "'"},
        {{"--noise", "auto", "-t", "5", file},
         "brisel-frames: -t and --noise conflict: the filter takes a threshold or a noise model"},
        {{"--save", good.string(), file}, "brisel-frames: --save needs --estimate"},
        {{"--radius", "1", "--noise", good.string(), file},
         "brisel-frames: --radius and --noise conflict: the filter with a time radius takes a "
         "threshold"},
        {{"--colour", "opponent", "--noise", good.string(), file},
         "brisel-frames: the noise model is in rgb colours, but --colour says opponent"},
        {{"--estimate", "--noise", "auto", file},
         "brisel-frames: --estimate and --noise conflict: the estimates are of the pictures as "
         "decoded, and a filter with them is for the video of --output only"},
    };
    for (const usage_case& row : cases) {
        SCOPED_TRACE(row.complaint);
        const command_result result = run(row.arguments);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), row.complaint);
    }
}

// Pictures too small to estimate a model from: their lines and a message,
// and with --save, which cannot write the model, exit status 1.
TEST_F(BriselFrames, EstimateSaysWhenThePicturesShowNoModel) {
    const std::string said =
        "brisel-frames: the pictures are too small or too flat to estimate their noise model";
    // Without --save the missing model is only a message: the estimates of the pictures are still
    // printed and the exit status is 0.
    const command_result plain = run({"--estimate", clip.string()});
    EXPECT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_NE(plain.out.find("0 "), std::string::npos) << "the pictures' lines";
    EXPECT_NE(plain.err.find(said), std::string::npos) << plain.err;
    const fs::path saved = dir / "none.txt";
    // With --save the file was asked for and cannot be made, so the same message now goes with
    // status 1, and no empty or partial file may be left.
    const command_result saving = run({"--estimate", "--save", saved.string(), clip.string()});
    EXPECT_EQ(saving.exit_status, 1);
    EXPECT_NE(saving.err.find(said), std::string::npos) << saving.err;
    EXPECT_FALSE(fs::exists(saved));
}

// The presentation times of a file's video pictures as ffprobe reads them,
// in presentation order.
std::vector<std::string> picture_times(const fs::path& file) {
    // ffprobe is used so that the times are read by a program other than the one under test. They
    // stay text, so comparing two lists asks for the same digits and not for nearly equal numbers.
    const command_result probe =
        run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "frame=pts_time", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(probe.exit_status, 0) << probe.err;
    std::vector<std::string> times;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        // Some files make ffprobe add further fields after the time, or a comma at the end; only
        // the part before the first comma is kept. Empty lines are dropped.
        if (!line.empty()) times.push_back(line.substr(0, line.find(',')));
    }
    return times;
}

// --output writes the delivered pictures as a video: FFV1 decodes to exactly
// --raw's bytes, at the input's timestamps and frame rate, whatever else is
// asked for at the same time.
TEST_F(BriselFrames, OutputWritesThePicturesAsAVideo) {
    // Two B-frames in a row and 30000/1001 pictures a second, a rate that is no whole number:
    // rounded to 30 or 29.97 it would change the timestamps.
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-bf",        "2",        "-g",
                                           "6",    "-r",      "30000/1001", "-pix_fmt", "yuv420p"};
    // `first` and `count` say which of the input's pictures must be in the output, in agreement
    // with the --start and --count among `arguments`.
    struct output_case {
        const char* name;
        const char* input;  // made from the gradient at 25 pictures a second
        std::vector<std::string> encoder;
        std::vector<std::string> arguments;
        const char* output;
        int first;  // the input's first picture written
        int count;  // how many are; -1: all from there
    };
    const std::vector<output_case> cases = {
        {"FFV1 in Matroska, unfiltered", "ffv1.mkv", {"-c:v", "ffv1"}, {}, "out.mkv", 0, -1},
        // Regression: refused, "the mov container cannot hold ffv1".
        {"FFV1, the default, in QuickTime", "ffv1.mkv", {"-c:v", "ffv1"}, {}, "out.mov", 0, -1},
        {"filtered, from H.264 with B-frames at 29.97",
         "h264.mkv",
         h264,
         {"--levels", "3", "--threshold", "12"},
         "filtered.mkv",
         0,
         -1},
        {"from MP4 into NUT, from picture 3 for 5, with MD5 lines",
         "h264.mp4",
         h264,
         {"--start", "3", "--count", "5", "--md5", "--threshold", "20"},
         "part.nut",
         3,
         5},
    };
    for (const output_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path input = dir / row.input;
        ASSERT_NO_FATAL_FAILURE(
            encode_clip(input, picture_kind::gradient, width, height, 12, row.encoder));
        const fs::path output = dir / row.output;
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.end(), {"--output", output.string(), input.string()});
        // 12 pictures at 25 a second, more at 29.97.
        const std::vector<std::string> input_times = picture_times(input);
        // The list is indexed with `first` and `count` below, so a probe that found too few
        // pictures has to stop the test here.
        ASSERT_GE(input_times.size(), 12u);
        // With -1 the count is taken from the input itself, because the number of pictures at
        // 29.97 is ffmpeg's choice: 12 / 25 of a second holds about 14.4 of them.
        const int count = row.count < 0 ? int(input_times.size()) - row.first : row.count;
        const command_result written = run(arguments);
        ASSERT_EQ(written.exit_status, 0) << written.err;
        // The other outputs as without --output: MD5 lines only when asked for.
        std::vector<std::string> plain = row.arguments;
        plain.push_back(input.string());
        // Without --md5 in the row nothing may appear on standard output, as --output replaces the
        // default MD5 lines. With it, the lines must equal those of the same run without --output.
        EXPECT_EQ(written.out, std::find(plain.begin(), plain.end(), "--md5") == plain.end()
                                   ? std::string()
                                   : run(plain).out);

        std::vector<std::string> raw = row.arguments;
        // Turns the row into the same run with --raw. --md5 has to give way to it, since only one
        // of these outputs may be given; if the row has neither, --raw is added below.
        std::replace(raw.begin(), raw.end(), std::string("--md5"), std::string("--raw"));
        if (std::find(raw.begin(), raw.end(), "--raw") == raw.end()) raw.push_back("--raw");
        raw.push_back(input.string());
        const command_result expected = run(raw);
        ASSERT_EQ(expected.exit_status, 0) << expected.err;
        const command_result decoded = run({"--raw", output.string()});
        ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
        // For the row of five pictures from picture 3 this is 840 * 5 = 4200 bytes. A wrong number
        // of pictures is thus reported as a number, before the bytes are compared.
        EXPECT_EQ(decoded.out.size(), std::size_t{3} * width * height * count);
        EXPECT_TRUE(decoded.out == expected.out) << "not --raw's pictures";

        // The times are those of the input from `first` on and are not moved to begin at 0: the
        // output that starts at picture 3 keeps picture 3's time for its first picture.
        EXPECT_EQ(picture_times(output),
                  std::vector<std::string>(input_times.begin() + row.first,
                                           input_times.begin() + row.first + count));
        video_decoder in, out;
        ASSERT_TRUE(in.open(input));
        ASSERT_TRUE(out.open(output));
        EXPECT_DOUBLE_EQ(out.frame_rate(), in.frame_rate());
    }
    // Nothing but the inputs and the outputs is left beside them.
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // Each row writes under a name of its own, and the first two share the input ffv1.mkv. Any
    // other name here would be a temporary file that was not renamed or removed.
    EXPECT_EQ(left, (std::vector<std::string>{"clip.mkv", "ffv1.mkv", "filtered.mkv", "h264.mkv",
                                              "h264.mp4", "out.mkv", "out.mov", "part.nut"}));
}

// A video that cannot be written is said, exit status 1, and leaves nothing
// under its name (a file already there stays as it was) nor beside it.
TEST_F(BriselFrames, AnOutputThatCannotBeWrittenLeavesNothing) {
    const fs::path kept = dir / "kept.mkv";
    // Stands for an output of an earlier run. The rows with a wrong encoder write to this name,
    // and its text must be unchanged after each of them.
    std::ofstream(kept.string()) << "an earlier file";
    fs::create_directories(dir / "folder.mkv");
    struct failure_case {
        const char* name;
        std::vector<std::string> arguments;
        fs::path output;
        std::string reason;
    };
    // The rows fail at different stages: the folder, the container, the encoder's name, the
    // container's support for the codec, and the encoder's own limits. Where FFmpeg gives a reason
    // in its log, that wording is part of the message, so these two texts depend on the FFmpeg in
    // use.
    const std::vector<failure_case> cases = {
        {"no such folder", {}, dir / "missing" / "out.mkv", "No such file or directory"},
        {"an extension of no container",
         {},
         dir / "out.unknown",
         "no container format for its extension"},
        {"no such encoder", {"--codec", "nonesuch"}, kept, "no video encoder named 'nonesuch'"},
        {"an encoder that is no video encoder",
         {"--codec", "flac"},
         kept,
         "no video encoder named 'flac'"},
        {"a container that cannot hold the codec, in the muxer's words",
         {"--codec", "ffv1"},
         dir / "out.mp4",
         "the mp4 container cannot hold ffv1: Could not find tag for codec ffv1 in stream #0, "
         "codec not currently supported in container"},
        // Regression: found only at the end, after all the work.
        {"a folder of that name",
         {"--levels", "2"},
         dir / "folder.mkv",
         "a directory, not a regular file"},
        // Regression: "Invalid argument", where FFmpeg's log says why.
        {"an encoder that refuses the size, in its own words",
         {"--codec", "h263"},
         dir / "out.avi",
         "the h263 encoder cannot be opened for 20x14 yuv420p: width and height must be a "
         "multiple of 4"},
    };
    for (const failure_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.end(), {"--output", row.output.string(), clip.string()});
        const command_result result = run(arguments);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        const std::string said =
            result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
        // FFmpeg may log lines of its own before it, so only the last line of standard error is
        // compared.
        EXPECT_EQ(said, "brisel-frames: Could not write: " + row.output.string() + ": " +
                            row.reason + "\n")
            << result.err;
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        // The list is checked after each row, so a temporary file is reported with the row that
        // left it.
        EXPECT_EQ(left, (std::vector<std::string>{"clip.mkv", "folder.mkv", "kept.mkv"}));
        std::ifstream earlier(kept.string());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier file");
        EXPECT_TRUE(fs::is_empty(dir / "folder.mkv"));
    }
}

// The bytes of a file.
std::string contents(const fs::path& file) {
    // Gives an empty string for a file that cannot be opened, which is enough for its uses here:
    // comparing the input with its earlier bytes, and adding the program's messages to a failure.
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// --output never replaces the video it reads, by whatever name, nor
// anything but a regular file (which it replaces, as ffmpeg -y does): it
// says so, exit status 1, before anything is written.
TEST_F(BriselFrames, NeverReplacesTheInputNorAnythingButARegularFile) {
    // Read before any run, as the measure for "unchanged" after each row.
    const std::string input = contents(clip);
    // Needed for the path sub/../clip.mkv, which resolves only if `sub` exists; it also serves as
    // the directory in the last row.
    fs::create_directories(dir / "sub");
    // A hard link has a path of its own and nothing to resolve, so only the file's identity on
    // disk, its device and inode, tells that it is the input.
    fs::create_hard_link(clip, dir / "hard.mkv");
    fs::create_symlink("clip.mkv", dir / "link.mkv");
    fs::create_symlink("/dev/null", dir / "null.mkv");
    // Opening a FIFO for writing waits until someone reads it. No one does here, so the program
    // has to look at the type before it opens the file.
    ASSERT_EQ(mkfifo((dir / "fifo.mkv").c_str(), 0644), 0);
    const std::vector<std::string> there = {"clip.mkv", "fifo.mkv", "hard.mkv",
                                            "link.mkv", "null.mkv", "sub"};
    struct destination_case {
        const char* name;
        fs::path output;
        std::string reason;
    };
    const std::string same = "the same file as the input (" + clip.string() + ")";
    const std::vector<destination_case> cases = {
        // Regression: the input replaced by its own output, exit status 0.
        {"the input's own name", clip, same},
        {"another name of the input", dir / "sub" / ".." / "clip.mkv", same},
        {"a hard link to the input", dir / "hard.mkv", same},
        {"a symbolic link to the input", dir / "link.mkv", same},
        // Regression: the FIFO replaced by a regular file.
        {"a FIFO", dir / "fifo.mkv", "a FIFO, not a regular file"},
        // Regression: the link replaced by a regular file.
        {"a symbolic link to a device", dir / "null.mkv", "a character device, not a regular file"},
        {"a directory", dir / "sub", "a directory, not a regular file"},
    };
    for (const destination_case& row : cases) {
        SCOPED_TRACE(row.name);
        const command_result result = run({"--output", row.output.string(), clip.string()});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        // The whole of standard error is this one line: the refusal comes before any other
        // message. A path given with ".." is repeated as typed.
        EXPECT_EQ(result.err, "brisel-frames: Could not write: " + row.output.string() + ": " +
                                  row.reason + "\n");
        EXPECT_TRUE(contents(clip) == input) << "the input as it was";
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, there);
        // The types are checked as well as the names, because a regular file renamed over the FIFO
        // or over a link would leave the list of names the same.
        EXPECT_EQ(fs::status(dir / "fifo.mkv").type(), fs::fifo_file);
        EXPECT_TRUE(fs::is_symlink(dir / "null.mkv"));
        EXPECT_TRUE(fs::is_symlink(dir / "link.mkv"));
        EXPECT_TRUE(fs::is_empty(dir / "sub"));
    }
}

// A signal that ends brisel-frames while it writes a video removes the
// unfinished file, then ends it as it would have: also a signal that comes
// the moment the file appears, sent as soon as inotify tells of it.
TEST_F(BriselFrames, ASignalWhileWritingAVideoRemovesTheUnfinishedFile) {
    // 50 pictures of --raw, 460 800 bytes, more than a pipe holds: with no
    // one reading it, brisel-frames waits with its video half written.
    const fs::path input = dir / "long.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(input, picture_kind::gradient, 64, 48, 50,
                                        {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    // `number` is the signal sent. In the row with 0 none is sent: closing the reading end makes
    // the program's next write raise SIGPIPE.
    struct signal_case {
        const char* name;
        int number;         // 0: the reader of standard output goes away
        bool at_its_start;  // sent as the file appears, else once it is written to
    };
    const std::vector<signal_case> cases = {
        // Regression: the temporary file left beside the output.
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGPIPE, from standard output", 0, false},
        // Regression: a signal between the file's making and its name's
        // keeping left it behind.
        {"SIGTERM as the file appears", SIGTERM, true},
        {"SIGINT as the file appears", SIGINT, true},
    };
    for (const signal_case& row : cases) {
        SCOPED_TRACE(row.name);
        // The FIFO and the messages are kept in a folder apart from the video's, so that in the
        // watched folder the only thing to appear is the video's file.
        const scratch_dir streams;
        const scratch_dir where;
        const fs::path output = where / "out.mkv";
        const fs::path out = streams / "out";
        ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // The watch is set before the program starts, so the creation cannot happen unseen. It
        // stays queued until it is read, even if it comes before the call of poll.
        ASSERT_GE(inotify_add_watch(watch, where.path().c_str(), IN_CREATE), 0);
        // Open for reading first, so that the program's opening for writing
        // does not wait.
        const int reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        child_process program({BRISEL_FRAMES, "--raw", "--output", output.string(), input.string()},
                              {}, child_process::streams::files, out, streams / "err");
        // Tells whether an unfinished video is there: a name that starts with "out.mkv." and goes
        // on. The finished out.mkv has no second dot and does not count; it is checked separately
        // at the end.
        const auto temporary = [&] {
            for (const fs::directory_entry& entry : fs::directory_iterator(where.path())) {
                if (entry.path().filename().string().rfind("out.mkv.", 0) == 0) return true;
            }
            return false;
        };
        pollfd created = {watch, POLLIN, 0};
        // poll gives 1 when the event is there and 0 after 30 seconds, so a program that makes no
        // file fails the test and does not hang it.
        ASSERT_EQ(poll(&created, 1, 30000), 1) << "the video's file made";
        // Bytes in the FIFO show that pictures are being delivered. The FIFO is not read, so the
        // program soon stops in a write with its video unfinished, and the signal meets it there.
        if (!row.at_its_start) {
            pollfd written = {reader, POLLIN, 0};
            ASSERT_EQ(poll(&written, 1, 30000), 1) << "the pictures written";
        }
        // For a real signal the kill comes before the reader is closed. Closing it in each case
        // also means that the program cannot stay blocked on a full FIFO while the test waits for
        // its end.
        if (row.number != 0) {
            kill(program.pid(), row.number);
        }
        ::close(reader);
        ::close(watch);
        // The value -1 stands for an end by a signal. An ordinary exit status, even after a proper
        // clean-up, would fail: the program has to end as the signal would have ended it.
        EXPECT_EQ(program.wait_for_exit(30000), -1) << "ended by the signal";
        EXPECT_FALSE(program.running());
        EXPECT_FALSE(temporary()) << "the unfinished video removed; it said:\n"
                                  << contents(streams / "err");
        // The finished name must not exist either, as the video was cut short.
        EXPECT_FALSE(fs::exists(output));
    }
}

// The deprecated yuvj formats of MJPEG reach swscale as their yuv twins with
// full range, so swscale has no reason to warn about them.
TEST_F(BriselFrames, FullRangeMjpegGivesNoPixelFormatWarning) {
    // ffmpeg's MJPEG encoder works with full range colours, which is the case that the deprecated
    // formats were made for.
    const fs::path mjpeg = dir / "full.avi";
    ASSERT_NO_FATAL_FAILURE(
        encode_clip(mjpeg, picture_kind::gradient, 32, 24, 3, {"-c:v", "mjpeg", "-q:v", "2"}));
    const command_result result = run({"--null", mjpeg.string()});
    EXPECT_EQ(result.exit_status, 0);
    // Looks for this one warning only, so other messages on standard error do not fail the test.
    EXPECT_EQ(result.err.find("deprecated pixel format"), std::string::npos) << result.err;
}

// A file name that starts with a dash is still a file after "--".
TEST_F(BriselFrames, DoubleDashEndsTheOptions) {
    fs::copy_file(clip, dir / "--raw");
    const command_result result = run({"--count", "1", "--", (dir / "--raw").string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, expected_md5_lines(1));
}

// A read error halfway through the file ends the pictures there, as the end
// of the file would: the ones before it, each whole, then a clean exit.
TEST_F(BriselFrames, AReadErrorHalfwayEndsThePicturesThere) {
    // Long enough that half of the file holds whole pictures and leaves others missing, well
    // beyond what is read when the file is opened.
    constexpr int long_width = 64, long_height = 48, long_frames = 200;
    const fs::path long_clip = dir / "long.mkv";
    ASSERT_NO_FATAL_FAILURE(encode_clip(long_clip, picture_kind::gradient, long_width, long_height,
                                        long_frames, {"-c:v", "ffv1", "-pix_fmt", "bgr0"}));
    // The canonical path goes both to the fault library and to the program, so that the two name
    // the file in the same way.
    const std::string file = fs::canonical(long_clip).string();
    setenv("LD_PRELOAD", BRISEL_READ_FAULT_LIBRARY, 1);
    setenv("BRISEL_READ_FAULT_FILE", file.c_str(), 1);
    // Reads fail from the middle of the file on. The offset is taken from the real size, as the
    // size of the encoded clip is not known beforehand.
    setenv("BRISEL_READ_FAULT_AT", std::to_string(fs::file_size(long_clip) / 2).c_str(), 1);
    const command_result result = run({"--md5", file});
    // All three are unset before the first expectation, so the programs that later tests start run
    // without the fault.
    unsetenv("LD_PRELOAD");
    unsetenv("BRISEL_READ_FAULT_FILE");
    unsetenv("BRISEL_READ_FAULT_AT");

    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line;
    int count = 0;
    // Each line is compared with the source picture of its own index, so a damaged, repeated or
    // skipped picture before the error is found, not only a wrong number of them.
    while (std::getline(lines, line)) {
        std::ostringstream expected;
        expected << count << ' ' << long_width << 'x' << long_height << ' '
                 << md5_hex(make_picture(picture_kind::gradient, long_width, long_height, count));
        EXPECT_EQ(line, expected.str());
        ++count;
    }
    // How many pictures lie before the error depends on their compressed sizes and on the buffers
    // used for reading, so only the limits are fixed: at least one picture, and fewer than all
    // 200.
    EXPECT_GT(count, 0) << "the pictures before the error";
    EXPECT_LT(count, long_frames) << "none after it";
}

}  // namespace
