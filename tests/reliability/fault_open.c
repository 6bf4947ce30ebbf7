/* Preloaded into the command harness to make one file impossible to open
 * for reading or for reading and writing, while a write that creates it new
 * or truncates it (the ways files are copied) still works. The file is named
 * by the suffix in FERROWYN_FAULT_OPEN_SUFFIX.
 *
 * With FERROWYN_FAULT_MODE_ERRNO set to an errno value, every mode call
 * (chmod, fchmod, fchmodat) fails with it, as on a FUSE file system without
 * a chmod (ENOSYS) or a FAT stick (EPERM); SQLite's own calls included. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

/* Returns nonzero only when the suffix variable is set and non-empty, `path` ends with it, and the
   open neither truncates nor demands a new file. For example, with the suffix "/t/ferrowyn.db",
   opening "/a/t/ferrowyn.db" with O_RDWR is refused, but O_WRONLY|O_CREAT|O_TRUNC passes. */
static int refused(const char *path, int flags) {
    /* The variable is read on every call, so a caller that changes the environment later changes
       what is refused. */
    const char *suffix = getenv("FERROWYN_FAULT_OPEN_SUFFIX");
    if (!suffix || !*suffix || !path) return 0;
    size_t n = strlen(path), m = strlen(suffix);
    /* The length test comes first, so `path + n - m` never points before the start of `path`. */
    if (n < m || strcmp(path + n - m, suffix) != 0) return 0;
    /* O_CREAT alone does not pass: opening an existing file to create-or-reuse it is still
       refused. */
    return (flags & (O_TRUNC | O_EXCL)) == 0;
}

/* The mode argument exists only with O_CREAT or O_TMPFILE, so va_arg reads it only then. A refused
   open fails with EACCES before the real function is ever looked up. RTLD_NEXT finds the next
   definition after this library, and the lookup is cached in `real`. Passing a mode of zero when
   no file is created is harmless, because open ignores the mode in that case. */
#define FORWARD_OPEN(name)                                                   \
    int name(const char *path, int flags, ...) {                             \
        static int (*real)(const char *, int, ...);                          \
        mode_t mode = 0;                                                      \
        if (flags & (O_CREAT | O_TMPFILE)) {                                  \
            va_list ap;                                                       \
            va_start(ap, flags);                                              \
            mode = (mode_t)va_arg(ap, int);                                   \
            va_end(ap);                                                       \
        }                                                                     \
        if (refused(path, flags)) {                                           \
            errno = EACCES;                                                   \
            return -1;                                                        \
        }                                                                     \
        if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(path, flags, mode);                                       \
    }

/* Each wrapper is defined under both the plain and the 64 name, so callers bound to either name go
   through the same check. */
FORWARD_OPEN(open)
FORWARD_OPEN(open64)

#define FORWARD_OPENAT(name)                                                 \
    int name(int dirfd, const char *path, int flags, ...) {                   \
        static int (*real)(int, const char *, int, ...);                     \
        mode_t mode = 0;                                                      \
        if (flags & (O_CREAT | O_TMPFILE)) {                                  \
            va_list ap;                                                       \
            va_start(ap, flags);                                              \
            mode = (mode_t)va_arg(ap, int);                                   \
            va_end(ap);                                                       \
        }                                                                     \
        if (refused(path, flags)) {                                           \
            errno = EACCES;                                                   \
            return -1;                                                        \
        }                                                                     \
        if (!real) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(dirfd, path, flags, mode);                                \
    }

FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)

static int mode_refusal(void) {
    const char *e = getenv("FERROWYN_FAULT_MODE_ERRNO");
    /* An unset variable, an empty one or a non-numeric one gives 0, which lets every mode call
       through. Any other number becomes the errno of every refusal. */
    return e && *e ? atoi(e) : 0;
}

int fchmod(int fd, mode_t mode) {
    static int (*real)(int, mode_t);
    /* The environment is read twice, once to decide and once to set errno, so both reads see the
       same value unless it changes in between. */
    if (mode_refusal()) {
        errno = mode_refusal();
        return -1;
    }
    if (!real) real = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
    return real(fd, mode);
}

int chmod(const char *path, mode_t mode) {
    static int (*real)(const char *, mode_t);
    if (mode_refusal()) {
        errno = mode_refusal();
        return -1;
    }
    if (!real) real = (int (*)(const char *, mode_t))dlsym(RTLD_NEXT, "chmod");
    return real(path, mode);
}

/* Uses the same pattern as fchmod and chmod: the call is refused as a whole, without regard to
   `path` or `flags`. */
int fchmodat(int dir, const char *path, mode_t mode, int flags) {
    static int (*real)(int, const char *, mode_t, int);
    if (mode_refusal()) {
        errno = mode_refusal();
        return -1;
    }
    if (!real) real = (int (*)(int, const char *, mode_t, int))dlsym(RTLD_NEXT, "fchmodat");
    return real(dir, path, mode, flags);
}
