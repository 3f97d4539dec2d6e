/* SPDX-License-Identifier: MIT */
/* Preloaded into a program (LD_PRELOAD) to make large allocations fail, as
 * a machine short of memory (or a process under `ulimit -v`) would.
 *
 * BRISEL_ALLOC_FAULT_ABOVE: an allocation of more than this many bytes
 * fails with ENOMEM; unset, none fails.
 * BRISEL_ALLOC_FAULT_CALLS: "aligned" fails only the aligned allocations
 * (aligned_alloc, posix_memalign, memalign: the filter stage's plane);
 * anything else, or unset, fails malloc, calloc and realloc as well.
 * BRISEL_ALLOC_FAULT_AFTER: so many of the allocations that would fail are
 * made first (the file's first pictures, say); unset, none.
 *
 * A test that runs with this file preloaded into itself sets the limit and
 * the count as it goes, through brisel_alloc_fault_set (found with dlsym,
 * so that it can tell whether the file is there).
 *
 * The real allocator is glibc's, reached by its exported __libc_ names, so
 * nothing here allocates; free is left alone. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

// Read by every thread that allocates, and set by one: atomic.
static size_t limit = SIZE_MAX;
static int aligned_only = 0;
static long long spared = 0;  // large allocations still to be made

__attribute__((constructor)) static void read_settings(void) {
    const char* above = getenv("BRISEL_ALLOC_FAULT_ABOVE");
    if (above && *above)
        __atomic_store_n(&limit, (size_t)strtoull(above, NULL, 10), __ATOMIC_RELAXED);
    const char* calls = getenv("BRISEL_ALLOC_FAULT_CALLS");
    aligned_only = calls && strcmp(calls, "aligned") == 0;
    const char* after = getenv("BRISEL_ALLOC_FAULT_AFTER");
    if (after && *after) __atomic_store_n(&spared, atoll(after), __ATOMIC_RELAXED);
}

/* From now on, allocations of more than `above` bytes fail once `after` of
 * them have been made; `above` SIZE_MAX: none fails. */
__attribute__((visibility("default"))) void brisel_alloc_fault_set(size_t above, long long after) {
    __atomic_store_n(&spared, after, __ATOMIC_RELAXED);
    __atomic_store_n(&limit, above, __ATOMIC_RELEASE);
}

static int fails(size_t size, int aligned) {
    if (size <= __atomic_load_n(&limit, __ATOMIC_ACQUIRE) || (!aligned && aligned_only)) return 0;
    return __atomic_sub_fetch(&spared, 1, __ATOMIC_RELAXED) < 0;
}

void* malloc(size_t size) {
    if (fails(size, 0)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    if (fails(count * size, 0)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
    if (fails(size, 0)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(memory, size);
}

void* memalign(size_t alignment, size_t size) {
    if (fails(size, 1)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** memory, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* made = memalign(alignment, size);
    if (!made) return ENOMEM;
    *memory = made;
    return 0;
}
