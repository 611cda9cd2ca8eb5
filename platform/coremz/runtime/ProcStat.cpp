/*
 * Turns the kernel's one-line process record into a ProcStat. readProcStat fetches the line into a
 * stack buffer and hands it to parseProcStat, which replaces the result only when all eight wanted
 * fields convert.
 */
#include "coremz/runtime/ProcStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool parseProcStat(const char *line, ProcStat &out) {
    // With "7 (a (b) c) Z 6 5 4" the scan starts after the second ')', at " Z".
    const char *p = line ? strrchr(line, ')') : nullptr;
    if (!p) return false;
    ProcStat s;
    long long ppid = 0, pgrp = 0, session = 0;
    // state(3) ppid pgrp session tty_nr tpgid flags(9) minflt cminflt majflt
    // cmajflt utime(14) stime(15) cutime cstime priority nice num_threads
    // itrealvalue starttime(22).
    if (sscanf(p + 1,
               " %c %lld %lld %lld %*d %*d %lu %*u %*u %*u %*u %lld %lld %*d %*d %*d %*d %*d %*d "
               "%llu",
               &s.state, &ppid, &pgrp, &session, &s.flags, &s.utime, &s.stime, &s.starttime) != 8)
        return false;
    s.ppid = pid_t(ppid);
    s.pgrp = pid_t(pgrp);
    s.session = pid_t(session);
    // The pid comes from the caller, not the line: keep it before out is overwritten.
    s.pid = out.pid;
    out = s;
    return true;
}

bool readProcStat(pid_t pid, ProcStat &out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    out.pid = pid;
    return parseProcStat(buf, out);
}
