// Clean-up after a test process that died without stopping its cluster (a
// crash, a SIGKILL, an exit past the destructors): a small shell process,
// detached from the test process, that waits on a pipe. When the test
// stops its cluster it dismisses the watchdog ("done"); when the pipe ends
// without that, the watchdog kills every process in the cluster's network
// namespaces and every process whose command line names the cluster's
// scratch directory (munged, nsenter), takes the private /etc away and
// removes that directory (not crossing into other file systems). It keeps
// the namespaces open itself (descriptors given at its start), so their
// identities cannot pass to another test's namespaces while it looks.
//
//     mztest::ClusterWatchdog dog;
//     dog.start({"net:[4026532...]", ...}, {net_fd, uts_fd, ...}, scratch_dir, why);
//     ...
//     dog.dismiss();   // everything was stopped the ordinary way
#ifndef TESTING_CLUSTERWATCHDOG_H
#define TESTING_CLUSTERWATCHDOG_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace mztest {

class ClusterWatchdog {
  public:
    ClusterWatchdog() {}
    ~ClusterWatchdog() { dismiss(); }
    ClusterWatchdog(const ClusterWatchdog &) = delete;
    ClusterWatchdog &operator=(const ClusterWatchdog &) = delete;

    // Watches the network namespaces named (as /proc/<pid>/ns/net reads)
    // and dir; the watchdog keeps pins (namespace descriptors) open while
    // it lives. False, with the reason, when it cannot be started.
    bool start(const std::vector<std::string> &namespaces, const std::vector<int> &pins,
               const std::string &dir, std::string &why);

    bool running() const { return _fd >= 0; }

    // Everything was stopped: the watchdog ends without doing anything.
    void dismiss();

  private:
    int _fd = -1;  // the pipe's write end; its end without "done" sets the watchdog off
};

}  // namespace mztest

#endif
