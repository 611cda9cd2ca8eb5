// The product user's start-up script, run by the shell as that user: the
// child drops to the user's groups and ids before the shell starts, so the
// script never runs as root. The shell is started from an argument vector
// ("/bin/sh", script); the script's path is never part of a command text.
#ifndef MASTER_MIROZRCPROCESS_H
#define MASTER_MIROZRCPROCESS_H

#include <sys/types.h>

#include <vector>

#include "coremz/runtime/Process.h"

class MirozrcProcess : public Process {
  public:
    MirozrcProcess(uid_t uid, gid_t gid, const char *user);
    // In the child: the user's groups, group id and user id; the child ends
    // with 126 when one cannot be set.
    void initialize() override;

    // Runs script with /bin/sh as uid (never 0) and waits at most timeout_ms
    // (then SIGKILL). The script's exit status; -1 when it could not be
    // run, was refused (uid 0), ended by a signal or ran too long.
    static int run(const char *script, uid_t uid, gid_t gid, const char *user, int timeout_ms);

  private:
    uid_t _uid;
    gid_t _gid;
    std::vector<gid_t> _groups;  // worked out before the fork
};

#endif
