/*
 * Prepares a process to become another program and tests where a file may be created. mzsetpenv
 * looks up the user and builds the whole environment first, then calls closeDescriptorsAbove2 and
 * executes, so a failed lookup leaves the descriptors open. The two descriptor functions try
 * close_range and fall back to going through descriptors one at a time when it is not built in or
 * fails. checkParentDirectory stands apart and returns its error number directly.
 */
#include "coremz/runtime/LoginEnvironment.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

void closeDescriptorsAbove2() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    // Without close_range: the open descriptors as the process lists them,
    // or every number up to the limit.
    std::vector<int> open;
    if (DIR *d = opendir("/proc/self/fd")) {
        // The listing holds a descriptor of its own, which closedir releases. Numbers are
        // collected first so that the directory does not change while it is read; "." and ".."
        // become 0 and drop out.
        int self = dirfd(d);
        while (struct dirent *e = readdir(d)) {
            int fd = atoi(e->d_name);
            if (fd > 2 && fd != self) open.push_back(fd);
        }
        closedir(d);
        for (int fd : open) close(fd);
        return;
    }
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (long fd = 3; fd < max; fd++) close(int(fd));
}

void markDescriptorsCloseOnExec() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (syscall(SYS_close_range, 3U, ~0U, unsigned(CLOSE_RANGE_CLOEXEC)) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (long fd = 3; fd < max; fd++) {
        int fl = fcntl(int(fd), F_GETFD);
        if (fl >= 0 && !(fl & FD_CLOEXEC)) fcntl(int(fd), F_SETFD, fl | FD_CLOEXEC);
    }
}

int mzsetpenv(const char *user, int, char **env, char **argv) {
    if (!user || !argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    struct passwd pw, *found = nullptr;
    // The strings pw points to live in this buffer, so it must last until the entries are copied.
    std::vector<char> buf(16384);
    int rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) {
        // getpwnam_r returns its error number, and 0 with a null result for an unknown name.
        errno = rc ? rc : ENOENT;
        return -1;
    }
    std::vector<std::string> filled;
    std::vector<char *> out;
    if (env) {
        size_t n = 0;
        while (env[n]) n++;
        filled.reserve(n);
        for (size_t i = 0; i < n; i++) {
            // The comparison covers the whole entry: "HOME=" is filled in, "HOME=/tmp" passes
            // unchanged.
            const char *e = env[i];
            if (strcmp(e, "USER=") == 0)
                filled.push_back(std::string("USER=") + pw.pw_name);
            else if (strcmp(e, "LOGNAME=") == 0)
                filled.push_back(std::string("LOGNAME=") + pw.pw_name);
            else if (strcmp(e, "HOME=") == 0)
                filled.push_back(std::string("HOME=") + pw.pw_dir);
            else if (strcmp(e, "SHELL=") == 0)
                filled.push_back(std::string("SHELL=") + pw.pw_shell);
            else
                filled.push_back(e);
        }
    }
    // Pointers are taken once filled is complete, since a growing vector would move its strings.
    for (std::string &s : filled) out.push_back(s.data());
    out.push_back(nullptr);
    closeDescriptorsAbove2();
    execve(argv[0], argv, out.data());
    return -1;
}

int checkParentDirectory(const char *path, int) {
    if (!path || !*path) return ENOENT;
    // The directory is made whole, never written over: GCC 12 at -O3 takes
    // a literal assigned to a string for an overlapping copy and warns.
    const std::string whole(path);
    // "a/b/new" gives "a/b", "/tmp" gives "/", and "new" gives ".".
    const size_t slash = whole.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : whole.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (access(dir.c_str(), X_OK) != 0) return errno;
    // An existing entry needs no write permission on its directory; a symbolic link counts by
    // itself, whatever it points to.
    if (lstat(path, &st) == 0) return 0;
    if (errno != ENOENT) return errno;
    if (access(dir.c_str(), W_OK) != 0) return errno;
    return 0;
}
