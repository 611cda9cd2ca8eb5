/*
 * Turns a forked child into a given user before it executes a program. The constructors settle the
 * ids and the group list in the parent; execIt in the child only applies them, checks the result
 * and hands over to run_as_user. Each failure on that path writes a line through identity_failure
 * and leaves with _exit, so the parent's exit handlers do not run in the child.
 */
#include "coremz/runtime/MirozProcess.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coremz/runtime/UserEntry.h"

int mz_getUserID(const char *name, int &uid, int &gid) {
    uid = gid = -1;
    UserEntry e = lookup_user(name);
    if (!e.found) return -1;
    uid = int(e.uid);
    gid = int(e.gid);
    return 0;
}

MirozProcess::MirozProcess(const char *user) : _user(user ? user : ""), _uid(-1), _gid(-1) {
    mz_getUserID(user, _uid, _gid);
    find_groups();
}

MirozProcess::MirozProcess(const char *user, int uid, int gid)
    : _user(user ? user : ""), _uid(uid), _gid(gid) {
    if (_uid < 0 || _gid < 0) _uid = _gid = -1;
    find_groups();
}

MirozProcess::~MirozProcess() {}

void MirozProcess::find_groups() {
    _groups.clear();
    if (!resolved()) return;
    int n = 32;
    _groups.resize(size_t(n));
    // Room for 32 groups is tried first. With 40 groups the call fails and sets n to 40, and the
    // second call gets a list of that size. If that fails too, the user's own group alone remains.
    if (!_user.empty() && getgrouplist(_user.data(), gid_t(_gid), _groups.data(), &n) < 0) {
        if (n > 0) {
            _groups.resize(size_t(n));
            if (getgrouplist(_user.data(), gid_t(_gid), _groups.data(), &n) < 0) n = 0;
        } else {
            n = 0;
        }
    }
    if (_user.empty()) n = 0;
    _groups.resize(size_t(n > 0 ? n : 0));
    if (_groups.empty()) _groups.push_back(gid_t(_gid));
}

void MirozProcess::write_stderr(const char *text) {
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(2, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= size_t(n);
    }
}

void MirozProcess::identity_failure(int err) {
    char line[512];
    snprintf(line, sizeof line, "Error: cannot set user to %s. errno = %d\n", _user.data(), err);
    write_stderr(line);
}

// The qualified call matters: a plain execIt() would dispatch back to MirozProcess::execIt and
// recurse.
void MirozProcess::run_as_user() { Process::execIt(); }

void MirozProcess::execIt() {
    if (!resolved()) {
        identity_failure(0);
        _exit(255);
    }
    const uid_t uid = uid_t(_uid);
    const gid_t gid = gid_t(_gid);
    // A process whose effective id was switched away from root takes root
    // back first; one that never had root can only stay who it is.
    if (geteuid() != 0 && getuid() == 0 && seteuid(0) != 0) {
        identity_failure(errno);
        _exit(255);
    }
    if (geteuid() == 0) {
        // The user id goes last, because without root the groups could no longer be changed.
        if (setgroups(_groups.size(), _groups.data()) != 0 || setgid(gid) != 0 ||
            setuid(uid) != 0) {
            identity_failure(errno);
            _exit(255);
        }
    }
    // This also stops a process without root that was asked for another user. For a user other
    // than root, a setuid(0) that succeeds means root could be regained.
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid ||
        (uid != 0 && setuid(0) == 0)) {
        identity_failure(EPERM);
        _exit(255);
    }
    run_as_user();
}

void MirozProcess::exec_failure() {
    // Saved first, since the calls below may change errno.
    int e = errno;
    char text[129];
    snprintf(text, sizeof text, "%s", strerror(e));
    char line[512];
    snprintf(line, sizeof line, "Error: exec failed. errno = %d (%s)\n", e, text);
    write_stderr(line);
}
