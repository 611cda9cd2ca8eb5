// Password and group entries looked up with the reentrant calls, kept by
// value. The plain getpwnam / getgrgid return one static record shared by
// every thread of the process: a daemon's connection threads and its
// reconfiguration thread look users up at the same time.
#ifndef COREMZ_USERENTRY_H
#define COREMZ_USERENTRY_H

#include <sys/types.h>

#include <string>

struct UserEntry {
    bool found = false;
    std::string name;
    std::string dir;
    std::string shell;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

// The password entry of name (found false for a null or empty name, an
// unknown user or a failed lookup).
UserEntry lookup_user(const char *name);
// The name of group gid; empty when it has none.
std::string group_name(gid_t gid);

#endif
