// Password and group entries looked up with the reentrant calls, kept by
// value. The plain getpwnam / getgrgid return one static record shared by
// every thread of the process: a daemon's connection threads and its
// reconfiguration thread look users up at the same time.
#ifndef COREMZ_USERENTRY_H
#define COREMZ_USERENTRY_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

struct UserEntry {
    bool found = false;
    std::string name;
    std::string dir;
    std::string shell;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

// Runs a reentrant database call (getpwnam_r, getgrgid_r, ...) for key into
// *record, whose texts then lie in buf: buf grows while the call finds it too
// small, up to 1 MiB. True when the entry was found.
template <class Key, class Record>
bool reentrant_lookup(int (*call)(Key, Record *, char *, size_t, Record **),
                      std::type_identity_t<Key> key, Record *record, std::vector<char> &buf) {
    Record *found = nullptr;
    int rc;
    while ((rc = call(key, record, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return rc == 0 && found != nullptr;
}

// The password entry of name (found false for a null or empty name, an
// unknown user or a failed lookup).
UserEntry lookup_user(const char *name);
// The name of group gid; empty when it has none.
std::string group_name(gid_t gid);

#endif
