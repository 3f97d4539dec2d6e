// SPDX-License-Identifier: MIT
// The library as other programs find it once installed: its header, its
// pkg-config file and CMake package, and the example program built with
// each of them; and the installed frei0r plug-in finding the library.
//
// The build is installed once, with DESTDIR, into a scratch folder; the
// installed files name the real prefix, and pkg-config is told the scratch
// folder is the root (PKG_CONFIG_SYSROOT_DIR), CMake where to look. It is
// also installed with a prefix of its own that is then moved elsewhere:
// the example is built there from its installed copy, as a user would.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support.h"

namespace {

namespace fs = boost::filesystem;
using namespace testing_support;

class InstalledLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<scratch_dir>();
        const scoped_environment destdir("DESTDIR", root_->path().c_str());
        const command_result installed = run_command({CMAKE_COMMAND, "--install", BUILD_DIR});
        ASSERT_EQ(installed.exit_status, 0) << installed.err;
    }
    static void TearDownTestSuite() { root_.reset(); }

    // An installed path: under the scratch root, then the prefix.
    static fs::path installed(const std::string& relative) {
        return fs::path(root_->path().string() + INSTALL_PREFIX) / relative;
    }
    static fs::path libdir() { return installed(INSTALL_LIBDIR); }

    static std::unique_ptr<scratch_dir> root_;
    scratch_dir work;
};

std::unique_ptr<scratch_dir> InstalledLibrary::root_;

// Runs the built example with the installed library and says whether it
// filtered: it exits 0 when the filter took most of the noise away.
void expect_example_filters(const fs::path& program, const fs::path& libdir) {
    const scoped_environment library_path("LD_LIBRARY_PATH", libdir.c_str());
    const command_result ran = run_command({program.string()});
    EXPECT_EQ(ran.exit_status, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out.rfind("mean squared error: ", 0), 0u) << ran.out;
    EXPECT_NE(ran.err.find("trel: "), std::string::npos) << "the library says where it filters";
}

TEST_F(InstalledLibrary, PutsEachFileWhereItsUsersLook) {
    const std::vector<std::string> files = {
        std::string(INSTALL_LIBDIR) + "/libtrel.so.1",
        std::string(INSTALL_LIBDIR) + "/libtrel.so",
        std::string(INSTALL_INCLUDEDIR) + "/trel/trel.h",
        std::string(INSTALL_LIBDIR) + "/pkgconfig/trel.pc",
        std::string(INSTALL_LIBDIR) + "/cmake/trel/trelConfig.cmake",
        std::string(INSTALL_LIBDIR) + "/cmake/trel/trelConfigVersion.cmake",
        std::string(FREI0R_DIR) + "/trel.so",
        std::string(EXAMPLES_INSTALL_DIR) + "/denoise-plane.c",
        std::string(EXAMPLES_INSTALL_DIR) + "/CMakeLists.txt",
        std::string(EXAMPLES_INSTALL_DIR) + "/Makefile",
        std::string(INSTALL_MANDIR) + "/man3/trel.3",
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(installed(file)));
    }
#ifdef VAPOURSYNTH_DIR
    EXPECT_TRUE(fs::is_regular_file(installed(VAPOURSYNTH_DIR "/trel.so")));
#endif
    // The installed plug-in finds the installed library by itself.
    const scoped_environment plugins("FREI0R_PATH", installed(FREI0R_DIR).c_str());
    const scoped_environment library_path("LD_LIBRARY_PATH", nullptr);
    const command_result ffmpeg =
        run_command({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                     "testsrc2=size=64x48:rate=25:duration=0.12", "-vf",
                     "frei0r=filter_name=trel:filter_params=0.2|0.1", "-f", "null", "-"});
    EXPECT_EQ(ffmpeg.exit_status, 0) << ffmpeg.err;
}

TEST_F(InstalledLibrary, AProgramBuildsWithPkgConfig) {
    const scoped_environment search("PKG_CONFIG_PATH", (libdir() / "pkgconfig").c_str());
    const scoped_environment sysroot("PKG_CONFIG_SYSROOT_DIR", root_->path().c_str());
    const command_result version = run_command({PKG_CONFIG, "--modversion", "trel"});
    EXPECT_EQ(version.out, std::string(PROJECT_VERSION) + "\n") << version.err;
    const command_result flags = run_command({PKG_CONFIG, "--cflags", "--libs", "trel"});
    ASSERT_EQ(flags.exit_status, 0) << flags.err;

    const fs::path program = work / "denoise-plane";
    std::vector<std::string> compile = {
        C_COMPILER, "-std=c99",      "-Wall", "-Wextra", "-Werror", EXAMPLES_DIR "/denoise-plane.c",
        "-o",       program.string()};
    std::string flag;
    for (const char c : flags.out + " ") {
        if (c != ' ' && c != '\n') {
            flag += c;
        } else if (!flag.empty()) {
            compile.push_back(flag);
            flag.clear();
        }
    }
    const command_result compiled = run_command(compile);
    ASSERT_EQ(compiled.exit_status, 0) << flags.out << compiled.err;
    expect_example_filters(program, libdir());
}

TEST_F(InstalledLibrary, AProgramBuildsWithFindPackage) {
    const fs::path build = work / "build";
    const std::string prefix = "-DCMAKE_PREFIX_PATH=" + installed("").string();
    const command_result configured =
        run_command({CMAKE_COMMAND, "-S", EXAMPLES_DIR, "-B", build.string(), prefix,
                     "-DCMAKE_C_COMPILER=" C_COMPILER});
    ASSERT_EQ(configured.exit_status, 0) << configured.out << configured.err;
    const command_result built = run_command({CMAKE_COMMAND, "--build", build.string()});
    ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
    expect_example_filters(build / "denoise-plane", libdir());

    // Another major version is not this one.
    const fs::path later = work / "later";
    fs::create_directories(later);
    {
        std::ofstream lists((later / "CMakeLists.txt").string());
        lists << "cmake_minimum_required(VERSION 3.16)\nproject(later LANGUAGES C)\n"
                 "find_package(trel 2.0 REQUIRED)\n";
    }
    const command_result refused = run_command(
        {CMAKE_COMMAND, "-S", later.string(), "-B", (later / "build").string(), prefix});
    EXPECT_NE(refused.exit_status, 0);
    EXPECT_NE(refused.err.find("version: " PROJECT_VERSION), std::string::npos) << refused.err;
}

// Installed with --prefix into one folder, then moved to another: the
// pkg-config file and the CMake package find the library where it now is,
// and the example builds from its installed copy with either and runs.
TEST_F(InstalledLibrary, AMovedPrefixBuildsItsOwnExample) {
    const fs::path first = work / "first";
    const fs::path moved = work / "moved";
    const command_result installed =
        run_command({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", first.string()});
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    fs::rename(first, moved);
    const fs::path examples = moved / EXAMPLES_INSTALL_DIR;
    const fs::path moved_libdir = moved / INSTALL_LIBDIR;

    {
        SCOPED_TRACE("pkg-config, through the installed Makefile");
        // The moved tree's files alone, none of the system's.
        const scoped_environment search("PKG_CONFIG_LIBDIR", (moved_libdir / "pkgconfig").c_str());
        const scoped_environment unset_path("PKG_CONFIG_PATH", nullptr);
        const command_result flags = run_command({PKG_CONFIG, "--cflags", "--libs", "trel"});
        ASSERT_EQ(flags.exit_status, 0) << flags.err;
        EXPECT_EQ(flags.out.find(first.string()), std::string::npos) << flags.out;
        EXPECT_EQ(flags.out.find(INSTALL_PREFIX "/"), std::string::npos) << flags.out;
        const fs::path build = work / "make";
        fs::create_directories(build);
        const command_result made = run_command(
            {"make", "-C", build.string(), "-f", (examples / "Makefile").string(), "CC=" C_COMPILER,
             "PKG_CONFIG=" PKG_CONFIG, "CFLAGS=-Wall -Wextra -Werror"});
        ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
        expect_example_filters(build / "denoise-plane", moved_libdir);
    }
    {
        SCOPED_TRACE("CMake, through the installed CMakeLists.txt");
        const fs::path build = work / "cmake";
        const command_result configured = run_command(
            {CMAKE_COMMAND, "-S", examples.string(), "-B", build.string(),
             "-DCMAKE_PREFIX_PATH=" + moved.string(), "-DCMAKE_C_COMPILER=" C_COMPILER});
        ASSERT_EQ(configured.exit_status, 0) << configured.out << configured.err;
        const command_result built = run_command({CMAKE_COMMAND, "--build", build.string()});
        ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
        expect_example_filters(build / "denoise-plane", moved_libdir);
    }
#ifdef VAPOURSYNTH_HOST
    {
        // The moved VapourSynth plug-in finds the moved library by itself,
        // and filters.
        SCOPED_TRACE("the VapourSynth plug-in");
        const scoped_environment library_path("LD_LIBRARY_PATH", nullptr);
        const fs::path pictures = work / "pictures.rgb";
        {
            std::ofstream raw(pictures.string(), std::ios::binary);
            for (int i = 0; i < 32 * 24 * 3; ++i) raw.put(static_cast<char>(i * 37 % 251));
        }
        const fs::path out = work / "denoised.rgb";
        const command_result ran =
            run_command({VAPOURSYNTH_HOST, (moved / VAPOURSYNTH_DIR / "trel.so").string(), "2",
                         "RGB24", "32", "24", "1", pictures.string(), out.string(), "levels=2"});
        EXPECT_EQ(ran.exit_status, 0) << ran.err;
        const auto bytes = [](const fs::path& path) {
            std::ifstream in(path.string(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        EXPECT_EQ(bytes(out).size(), bytes(pictures).size());
        EXPECT_NE(bytes(out), bytes(pictures)) << "the pictures came back unfiltered";
    }
#endif
}

}  // namespace
