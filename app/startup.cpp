// SPDX-License-Identifier: MIT
#include "startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <locale>
#include <string>

#include <boost/filesystem.hpp>

extern char** environ;

namespace {

// Closes a descriptor when it goes out of scope, unless released.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void unbuffer_standard_streams() {
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::ios::sync_with_stdio(true);
}

// In its slave mode xterm first writes its window id and a newline to the
// terminal; that line is not the program's, so it is read and dropped, with
// the terminal's echo off meanwhile so that xterm does not show it either.
class echo_off {
public:
    explicit echo_off(int terminal)
        : terminal_(terminal), saved_(tcgetattr(terminal, &settings_) == 0) {
        if (!saved_) return;
        termios quiet = settings_;
        quiet.c_lflag &= ~(ECHO | ECHONL);
        tcsetattr(terminal_, TCSANOW, &quiet);
    }
    ~echo_off() {
        if (saved_) tcsetattr(terminal_, TCSANOW, &settings_);
    }
    echo_off(const echo_off&) = delete;
    echo_off& operator=(const echo_off&) = delete;

private:
    int terminal_;
    termios settings_{};
    bool saved_;
};

bool skip_window_id_line(int terminal) {
    char byte = 0;
    for (int i = 0; i < 64; ++i) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0 || read(terminal, &byte, 1) != 1) {
            return false;
        }
        if (byte == '\n') {
            return true;
        }
    }
    return false;
}

}  // namespace

void use_executable_directory() {
    boost::system::error_code error;
    const boost::filesystem::path executable =
        boost::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) {
        return;
    }
    boost::filesystem::current_path(executable.parent_path(), error);
}

void use_preferred_locale() {
    std::locale preferred = std::locale::classic();
    try {
        preferred = std::locale("");
    } catch (const std::runtime_error&) {
        // LANG or LC_* names a locale this machine lacks: keep the classic one.
    }
    std::locale::global(preferred);
    std::wcout.imbue(preferred);
    std::wcout.precision(4);
}

void open_console() {
    if (isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1) {
        unbuffer_standard_streams();
        return;
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        return;
    }

    descriptor master(posix_openpt(O_RDWR | O_NOCTTY));
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        return;
    }
    char slave_name[128];
    if (ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) {
        return;
    }
    descriptor slave(open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) {
        return;
    }

    // xterm inherits the master side and shows what is written to the slave.
    const std::string slave_option =
        "-S" + std::string(slave_name) + "/" + std::to_string(master.get());
    const char* argv[] = {"xterm", "-T", "Brisel console", "-sl", "9999", slave_option.c_str(),
                          nullptr};
    const echo_off quiet(slave.get());  // until the window id has been read
    // xterm's own complaints (a missing font, say) are not the program's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t xterm = 0;
    const int spawned =
        posix_spawnp(&xterm, "xterm", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return;
    }
    ::close(master.release());
    if (!skip_window_id_line(slave.get())) {
        kill(xterm, SIGTERM);
        waitpid(xterm, nullptr, 0);
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        dup2(slave.get(), stream);
    }
    unbuffer_standard_streams();
}
