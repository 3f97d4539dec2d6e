/* SPDX-License-Identifier: MIT */
/* Preloaded into a program (LD_PRELOAD) to make the files of one folder
 * fail as a full disk or a folder without permission would, without root
 * and without a file system of their own.
 *
 * BRISEL_FILE_FAULT_DIR: the folder's absolute name, as /proc/self/fd shows
 * it; the files directly in it are affected.
 * BRISEL_FILE_FAULT: "denied": opening any of them, to read or to write,
 * fails with EACCES. "full:N": writes to them take N bytes in all; the
 * write that reaches past them writes what room is left, and every write
 * after it fails with ENOSPC.
 *
 * Only the calls made through the C library's exported open, open64,
 * openat, openat64 and write are seen (not stdio's own), and an open only
 * by the name it is given: an absolute one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long long room_used = 0; /* bytes written into the folder so far */

/* The fault asked for: 'd' for denied, 'f' for full (with its room), 0 for none. */
static char fault(long long* room) {
    const char* kind = getenv("BRISEL_FILE_FAULT");
    if (!kind || !getenv("BRISEL_FILE_FAULT_DIR")) return 0;
    if (strcmp(kind, "denied") == 0) return 'd';
    if (strncmp(kind, "full:", 5) == 0) {
        *room = atoll(kind + 5);
        return 'f';
    }
    return 0;
}

/* `name` lies directly in the folder. */
static int in_folder(const char* name) {
    const char* folder = getenv("BRISEL_FILE_FAULT_DIR");
    const size_t length = strlen(folder);
    return strncmp(name, folder, length) == 0 && name[length] == '/' &&
           strchr(name + length + 1, '/') == NULL;
}

static int denied(const char* name) {
    long long room;
    return fault(&room) == 'd' && name && in_folder(name);
}

/* Refuses an open, as a folder without permission does. */
static int refuse(void) {
    errno = EACCES;
    return -1;
}

/* Each open takes its mode exactly when its flags may create a file. */
static int creates(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

typedef int (*open_call)(const char*, int, ...);
typedef int (*openat_call)(int, const char*, int, ...);

int open(const char* name, int flags, ...) {
    static open_call real;
    if (!real) real = (open_call)dlsym(RTLD_NEXT, "open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = creates(flags) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return denied(name) ? refuse() : real(name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    static open_call real;
    if (!real) real = (open_call)dlsym(RTLD_NEXT, "open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = creates(flags) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return denied(name) ? refuse() : real(name, flags, mode);
}

int openat(int folder, const char* name, int flags, ...) {
    static openat_call real;
    if (!real) real = (openat_call)dlsym(RTLD_NEXT, "openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = creates(flags) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return denied(name) ? refuse() : real(folder, name, flags, mode);
}

int openat64(int folder, const char* name, int flags, ...) {
    static openat_call real;
    if (!real) real = (openat_call)dlsym(RTLD_NEXT, "openat64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = creates(flags) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return denied(name) ? refuse() : real(folder, name, flags, mode);
}

/* The file open as `descriptor` lies directly in the folder. */
static int written_in_folder(int descriptor) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char name[PATH_MAX];
    const ssize_t length = readlink(link, name, sizeof name - 1);
    if (length < 0) return 0;
    name[length] = '\0';
    return in_folder(name);
}

ssize_t write(int descriptor, const void* buffer, size_t count) {
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    long long room;
    if (count > 0 && fault(&room) == 'f' && written_in_folder(descriptor)) {
        const long long left = room - __atomic_load_n(&room_used, __ATOMIC_RELAXED);
        if (left <= 0) {
            errno = ENOSPC;
            return -1;
        }
        if ((long long)count > left) count = (size_t)left;
        const ssize_t written = real_write(descriptor, buffer, count);
        if (written > 0) __atomic_add_fetch(&room_used, written, __ATOMIC_RELAXED);
        return written;
    }
    return real_write(descriptor, buffer, count);
}
