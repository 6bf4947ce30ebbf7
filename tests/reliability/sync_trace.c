/* Preloaded into the command harness to record, in order, what decides what
 * a power loss leaves: every flush to the disk (fsync, fdatasync: the path
 * of the flushed descriptor), every rename, every write to a regular file,
 * every removal and every folder made, one line each ("sync PATH",
 * "rename FROM<TAB>TO", "write PATH", "unlink PATH", "mkdir PATH") appended to
 * the file named by FERROWYN_SYNC_LOG. Paths given relative to a folder
 * descriptor are written whole. Writes are recorded only for paths that begin
 * with FERROWYN_SYNC_ROOT when that is set, and a write right after one to the
 * same path is not recorded again. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* A path made of a folder's and a name, each up to PATH_MAX. */
#define LONG_PATH (2 * PATH_MAX + 2)

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_last_write[PATH_MAX];

static void record(const char *kind, const char *a, const char *b) {
    const char *log = getenv("FERROWYN_SYNC_LOG");
    if (!log || !*log) return;
    char line[2 * LONG_PATH + 32];
    int n = snprintf(line, sizeof line, "%s %s%s%s\n", kind, a, b ? "\t" : "", b ? b : "");
    if (n <= 0) return;
    if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
    /* The raw system calls: write() itself is recorded here. */
    int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    long w = syscall(SYS_write, fd, line, (size_t)n);
    (void)w;
    syscall(SYS_close, fd);
}

static int fd_path(int fd, char *path) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, PATH_MAX - 1);
    if (n < 0) return -1;
    path[n] = '\0';
    return 0;
}

/* `name` relative to the folder descriptor `dir`, made whole. */
static void at_path(int dir, const char *name, char *out) {
    char base[PATH_MAX];
    if (name[0] == '/' || dir == AT_FDCWD || fd_path(dir, base) != 0) {
        if (name[0] != '/' && getcwd(base, sizeof base)) {
            snprintf(out, LONG_PATH, "%s/%s", base, name);
        } else {
            snprintf(out, LONG_PATH, "%s", name);
        }
        return;
    }
    snprintf(out, LONG_PATH, "%s/%s", base, name);
}

static void record_fd(int fd) {
    char path[PATH_MAX];
    if (fd_path(fd, path) != 0) return;
    pthread_mutex_lock(&g_lock);
    g_last_write[0] = '\0';
    record("sync", path, NULL);
    pthread_mutex_unlock(&g_lock);
}

static void record_write(int fd) {
    if (!getenv("FERROWYN_SYNC_LOG")) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    char path[PATH_MAX];
    if (fd_path(fd, path) != 0) return;
    const char *root = getenv("FERROWYN_SYNC_ROOT");
    if (root && *root && strncmp(path, root, strlen(root)) != 0) return;
    pthread_mutex_lock(&g_lock);
    if (strcmp(path, g_last_write) != 0) {
        snprintf(g_last_write, sizeof g_last_write, "%s", path);
        record("write", path, NULL);
    }
    pthread_mutex_unlock(&g_lock);
}

static void record_path(const char *kind, int dir, const char *name, const char *to_name, int to_dir) {
    char a[LONG_PATH], b[LONG_PATH];
    at_path(dir, name, a);
    if (to_name) at_path(to_dir, to_name, b);
    pthread_mutex_lock(&g_lock);
    g_last_write[0] = '\0';
    record(kind, a, to_name ? b : NULL);
    pthread_mutex_unlock(&g_lock);
}

#define REAL(name) \
    static __typeof__(&name) real; \
    if (!real) real = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int fsync(int fd) {
    REAL(fsync);
    int rc = real(fd);
    if (rc == 0) record_fd(fd);
    return rc;
}

int fdatasync(int fd) {
    REAL(fdatasync);
    int rc = real(fd);
    if (rc == 0) record_fd(fd);
    return rc;
}

ssize_t write(int fd, const void *buf, size_t n) {
    REAL(write);
    ssize_t rc = real(fd, buf, n);
    if (rc > 0) record_write(fd);
    return rc;
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
    REAL(pwrite);
    ssize_t rc = real(fd, buf, n, at);
    if (rc > 0) record_write(fd);
    return rc;
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at) {
    REAL(pwrite64);
    ssize_t rc = real(fd, buf, n, at);
    if (rc > 0) record_write(fd);
    return rc;
}

int rename(const char *from, const char *to) {
    REAL(rename);
    int rc = real(from, to);
    if (rc == 0) record_path("rename", AT_FDCWD, from, to, AT_FDCWD);
    return rc;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    REAL(renameat);
    int rc = real(from_dir, from, to_dir, to);
    if (rc == 0) record_path("rename", from_dir, from, to, to_dir);
    return rc;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    REAL(renameat2);
    int rc = real(from_dir, from, to_dir, to, flags);
    if (rc == 0) record_path("rename", from_dir, from, to, to_dir);
    return rc;
}

int unlink(const char *path) {
    REAL(unlink);
    int rc = real(path);
    if (rc == 0) record_path("unlink", AT_FDCWD, path, NULL, AT_FDCWD);
    return rc;
}

int unlinkat(int dir, const char *path, int flags) {
    REAL(unlinkat);
    int rc = real(dir, path, flags);
    if (rc == 0) record_path("unlink", dir, path, NULL, AT_FDCWD);
    return rc;
}

int mkdir(const char *path, mode_t mode) {
    REAL(mkdir);
    int rc = real(path, mode);
    if (rc == 0) record_path("mkdir", AT_FDCWD, path, NULL, AT_FDCWD);
    return rc;
}

int mkdirat(int dir, const char *path, mode_t mode) {
    REAL(mkdirat);
    int rc = real(dir, path, mode);
    if (rc == 0) record_path("mkdir", dir, path, NULL, AT_FDCWD);
    return rc;
}
