// The bodies of testing/ClusterWatchdog.h's helpers, compiled once into the test-helper
// library instead of into every test that includes the header.
#include "testing/ClusterWatchdog.h"

namespace mztest {

bool ClusterWatchdog::start(const std::vector<std::string> &namespaces,
                            const std::vector<int> &pins, const std::string &dir,
                            std::string &why) {
    std::string watched_ns;
    for (const std::string &ns : namespaces) {
        if (ns.size() < 6 || ns.find_first_of(" \t\n'") != std::string::npos) {
            why = "no network namespace to watch";
            return false;
        }
        watched_ns += (watched_ns.empty() ? "" : " ") + ns;
    }
    if (dir.size() < 6 || dir[0] != '/' || watched_ns.empty()) {
        why = "nothing to watch";
        return false;
    }
    // The inner shell runs in the background of the outer one, which
    // ends at once: the watchdog is then nobody's child in the test's
    // process tree, and a kill of that tree leaves it to do its work.
    // Each round lists the processes to kill with one ls and one grep
    // over all of /proc (a program per process made a round take
    // longer than a test waits on a loaded machine).
    std::string script =
        "(\n"
        "read word\n"
        "[ \"$word\" = done ] && exit 0\n"
        "i=0\n"
        "while [ $i -lt 600 ]; do\n"
        "  left=0\n"
        "  for pid in $( { LC_ALL=C ls -l /proc/[0-9]*/ns/net 2>/dev/null |\n"
        "      awk -v want=\"$MZ_WATCH_NS\" 'BEGIN { n = split(want, w, \" \");\n"
        "        for (i = 1; i <= n; i++) ns[w[i]] = 1 }\n"
        "        ($NF in ns) { split($(NF-2), f, \"/\"); print f[3] }'\n"
        "    grep -lsF \"$MZ_WATCH_DIR/\" /proc/[0-9]*/cmdline | cut -d/ -f3; } ); do\n"
        "    kill -9 \"$pid\" 2>/dev/null && left=1\n"
        "  done\n"
        "  [ $left = 0 ] && break\n"
        "  sleep 0.1\n"
        "  i=$((i+1))\n"
        "done\n"
        // The private /etc and its layers, where they are
        // mounted in this (the test's) mount namespace.
        "if grep -qF \" $MZ_WATCH_DIR/etc-layers \" "
        "/proc/self/mountinfo; then\n"
        "  umount -l /etc; umount -l \"$MZ_WATCH_DIR/etc-layers\"\n"
        "fi\n"
        "rm -rf --one-file-system \"$MZ_WATCH_DIR\"\n"
        ") 0<&3 3<&- >/dev/null 2>&1 &\n";
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 3);
    // Above the shell's own descriptors; dup2 clears close-on-exec.
    for (size_t i = 0; i < pins.size(); i++)
        posix_spawn_file_actions_adddup2(&fa, pins[i], int(20 + i));
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string sh = "/bin/sh", c = "-c";
    char *argv[] = {sh.data(), c.data(), script.data(), nullptr};
    // The directory goes in the environment, so that the watchdog's own
    // command line does not name it.
    std::string path = "PATH=/usr/bin:/bin", watched = "MZ_WATCH_DIR=" + dir,
                ns_list = "MZ_WATCH_NS=" + watched_ns;
    char *envp[] = {path.data(), watched.data(), ns_list.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    if (rc != 0) {
        close(p[1]);
        why = std::string("the watchdog cannot be started: ") + strerror(rc);
        return false;
    }
    // The outer shell ends once the watchdog runs in its background.
    int st = 0;
    waitpid(pid, &st, 0);
    _fd = p[1];
    return true;
}

void ClusterWatchdog::dismiss() {
    if (_fd < 0) return;
    // A watchdog that is gone already must not end this process with
    // SIGPIPE.
    struct sigaction ignore, old;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    ssize_t n = write(_fd, "done\n", 5);
    (void)n;
    sigaction(SIGPIPE, &old, nullptr);
    close(_fd);
    _fd = -1;
}

}  // namespace mztest
