// What the kernel says of a process in /proc/<pid>/stat: the fields the
// daemons read to follow their children (state, parent, group, session,
// flags, CPU ticks, start time).
//
//     ProcStat s;
//     if (readProcStat(pid, s) && s.ended()) ...
#ifndef COREMZ_PROCSTAT_H
#define COREMZ_PROCSTAT_H

#include <sys/types.h>

struct ProcStat {
    pid_t pid = 0;
    char state = 0;  // 'R', 'S', 'Z', ...
    pid_t ppid = 0, pgrp = 0, session = 0;
    unsigned long flags = 0;           // PF_* (field 9)
    long long utime = 0, stime = 0;    // clock ticks (fields 14 and 15)
    unsigned long long starttime = 0;  // clock ticks after boot (field 22)

    // A zombie or a dead process: it runs no more.
    bool ended() const { return state == 'Z' || state == 'X'; }
};

// Reads the process's line; false when there is no such process or the
// line cannot be read.
bool readProcStat(pid_t pid, ProcStat &out);

// Parses one /proc/<pid>/stat line (the command name in parentheses may
// hold anything: the fields follow its last ')').
bool parseProcStat(const char *line, ProcStat &out);

#endif
