// SPDX-License-Identifier: MIT
// PNG files as png_writer writes them: read back by the ffmpeg command, and
// nothing left of a file that could not be written.

#include "png_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

// The RGB24 bytes of a PNG file as the ffmpeg command decodes it; empty
// when it cannot.
std::vector<std::uint8_t> decoded(const fs::path& png) {
    const command_result result =
        run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", png.string(), "-f", "rawvideo",
                     "-pix_fmt", "rgb24", "-"});
    if (result.exit_status != 0) return {};
    return std::vector<std::uint8_t>(result.out.begin(), result.out.end());
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct picture_case {
    const char* name;
    picture_kind kind;
    int width, height;
};

// Each picture comes back byte for byte, one writer writing pictures of
// several sizes in turn, over a file of the name already there too; the
// file has the permissions of any new file, and no other file is left.
TEST(PngWriter, WritesPicturesThatReadBackTheSame) {
    const std::vector<picture_case> cases = {
        {"gradient", picture_kind::gradient, 64, 48},
        {"noisy patches, odd size", picture_kind::noisy_patches, 37, 21},
        {"one pixel", picture_kind::patches, 1, 1},
        {"back to the first size", picture_kind::noisy_patches, 64, 48},
    };
    scratch_dir dir;
    png_writer writer;
    const mode_t mask = umask(0);
    umask(mask);
    for (const picture_case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::vector<std::uint8_t> rgb = make_picture(row.kind, row.width, row.height, 3);
        const fs::path path = dir / "picture.png";
        ASSERT_TRUE(writer.write(path, rgb.data(), row.width, row.height)) << writer.error();
        EXPECT_EQ(decoded(path), rgb);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"picture.png"});
        struct stat made {};
        ASSERT_EQ(stat(path.c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 0777, 0666 & ~mask);
    }
}

struct failure_case {
    const char* name;
    const char* target;  // in the scratch folder
    const char* error;
};

// A file that cannot be written says why in the system's words and leaves
// nothing behind; what stood in its way stays.
TEST(PngWriter, SaysWhyAFileCannotBeWrittenAndLeavesNothing) {
    const std::vector<failure_case> cases = {
        {"no such folder", "missing/picture.png", "No such file or directory"},
        {"a folder where the file should be", "taken.png", "Is a directory"},
    };
    const std::vector<std::uint8_t> rgb = make_picture(picture_kind::gradient, 16, 8, 0);
    for (const failure_case& row : cases) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        fs::create_directory(dir / "taken.png");
        png_writer writer;
        EXPECT_FALSE(writer.write(dir / row.target, rgb.data(), 16, 8));
        EXPECT_EQ(writer.error(), row.error);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.png"});
        EXPECT_TRUE(fs::is_empty(dir / "taken.png"));
        // The writer writes on after a failure.
        EXPECT_TRUE(writer.write(dir / "after.png", rgb.data(), 16, 8)) << writer.error();
        EXPECT_EQ(decoded(dir / "after.png"), rgb);
    }
}

}  // namespace
