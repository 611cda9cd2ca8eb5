/*
 * Runs a script through the shell under another user's ids. The group list is built in the parent,
 * initialize drops the privileges in the child, and run waits and turns the end into a status.
 */
#include "master/supervision/MirozrcProcess.h"

#include <grp.h>
#include <unistd.h>

#include <csignal>

#include "coremz/runtime/ArgList.h"
#include "coremz/runtime/debug.h"

MirozrcProcess::MirozrcProcess(uid_t uid, gid_t gid, const char *user) : _uid(uid), _gid(gid) {
    int n = 32;
    _groups.resize(size_t(n));
    // getgrouplist writes the needed count to n when the buffer is too small: with 40 groups the
    // first call fails, the list grows to 40 and the second call fills it.
    if (user && getgrouplist(user, gid, _groups.data(), &n) < 0 && n > 0) {
        _groups.resize(size_t(n));
        if (getgrouplist(user, gid, _groups.data(), &n) < 0) n = 0;
    }
    if (!user) n = 0;
    _groups.resize(size_t(n > 0 ? n : 0));
    if (_groups.empty()) _groups.push_back(gid);
}

void MirozrcProcess::initialize() {
    // The user id goes last, since setgroups and setgid need the privileges that setuid gives up.
    // For a non-root user, a setuid(0) that succeeds means root could be regained, so the child
    // ends.
    if (setgroups(_groups.size(), _groups.data()) != 0 || setgid(_gid) != 0 || setuid(_uid) != 0 ||
        getuid() != _uid || geteuid() != _uid || (_uid != 0 && setuid(0) == 0))
        _exit(126);
}

int MirozrcProcess::run(const char *script, uid_t uid, gid_t gid, const char *user,
                        int timeout_ms) {
    if (!script || uid == 0) return -1;
    MirozrcProcess p(uid, gid, user);
    ArgList args;
    args.add("/bin/sh", 7);
    std::string s(script);
    if (args.add(s.c_str(), int(s.size())) != 0) return -1;
    if (p.spawnv(nullptr, -1, nullptr, "/bin/sh", args.argv()) < 0) {
        dprintfx(D_ALWAYS, "Cannot run %s as %s.\n", script, user ? user : "");
        return -1;
    }
    if (p.wait_for_exit(timeout_ms) != 1) {
        dprintfx(D_ALWAYS, "%s did not end within %d seconds; killed.\n", script,
                 timeout_ms / 1000);
        p.kill(SIGKILL);
        p.wait_for_exit(5000);
        return -1;
    }
    return p.exited_normally() ? p.exit_status() : -1;
}
