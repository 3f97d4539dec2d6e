/* SPDX-License-Identifier: MIT */
/* Preloaded into a program (LD_PRELOAD) to make reads of one file fail
 * partway, as a failing disk or a dropped network share would.
 *
 * BRISEL_READ_FAULT_FILE: the file's absolute name, as /proc/self/fd shows it.
 * BRISEL_READ_FAULT_AT: byte offset from which every read of it fails with EIO;
 * a read that straddles the offset returns the bytes before it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int is_faulty(int fd) {
    const char* file = getenv("BRISEL_READ_FAULT_FILE");
    if (!file) return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char name[PATH_MAX];
    const ssize_t length = readlink(link, name, sizeof name - 1);
    if (length < 0) return 0;
    name[length] = '\0';
    return strcmp(name, file) == 0;
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real_read)(int, void*, size_t);
    if (!real_read) real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (is_faulty(fd)) {
        const char* at_text = getenv("BRISEL_READ_FAULT_AT");
        const long long at = at_text ? atoll(at_text) : 0;
        const off_t position = lseek(fd, 0, SEEK_CUR);
        if (position >= at) {
            errno = EIO;
            return -1;
        }
        if ((long long)(position + (off_t)count) > at) count = (size_t)(at - position);
    }
    return real_read(fd, buffer, count);
}
