// Test support for daemon and end-to-end tests; never linked into programs.
//
//     mztest::TestCluster cluster;              // private temporary directory
//     ASSERT_TRUE(cluster.start_munge());       // private munged in it
//     cluster.write_config();                   // one-machine configuration
//     mztest::Child &d = cluster.start(MIROZ_BINARY_DIR "/schedd/Miroz_schedd", {"-f"});
//     ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "STARTING UP", 5000));
//
// Everything the cluster started is stopped (SIGTERM to the child's process
// group, SIGKILL after a bounded wait) and the directory removed when the
// object goes, also when a test fails half-way. Every wait is bounded.
#ifndef TESTING_MZTESTCLUSTER_H
#define TESTING_MZTESTCLUSTER_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace mztest {

// Polls cond every 10 ms for at most timeout_ms; true once it holds.
bool wait_for(const std::function<bool()> &cond, int timeout_ms);

std::string read_file(const std::string &path);

// Waits at most timeout_ms for a line of file that contains text.
bool wait_for_log_line(const std::string &file, const std::string &text, int timeout_ms);

namespace detail {

// Ports that bind(0) and connect() hand out; a port taken from this range
// can be taken by any other process's next connection before the program
// meant to listen on it binds it.
void ephemeral_range(int &lo, int &hi);

// Reserves port against the other test processes of the machine with an
// abstract Unix socket named after it, until this process ends (the kernel
// drops the name with the process). False when another process holds it.
bool claim_port(int port, int type);

// True when nothing is bound to port (any address) for type now.
bool port_is_free(int port, int type);

}  // namespace detail

// A free loopback port (TCP, or UDP with SOCK_DGRAM) that this process has
// not handed out before. Taken below the kernel's ephemeral range, so that
// no connection of another process lands on it, and reserved against the
// other test processes running at the same time, so that two tests never
// pick the same port before their programs bind them.
int free_loopback_port(int type = SOCK_STREAM);

// A directory under /tmp, removed with its contents when the object goes.
class TempDir {
  public:
    explicit TempDir(const char *prefix = "mztest");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return _path; }

  private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *);
    std::string _path;
};

// A started program in its own process group; stopped when the object goes.
class Child {
  public:
    Child() {}
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts path with args (argv[0] is path) and the environment of this
    // process plus env ("NAME=value"; a later entry replaces an earlier
    // one). Standard output and error go to output_file ("" = inherited).
    // False when the program could not be started.
    bool start(const std::string &path, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {}, const std::string &output_file = "");

    pid_t pid() const { return _pid; }
    bool running();
    // Waits at most timeout_ms for the child to end; true when it has.
    bool wait_exit(int timeout_ms);
    int wait_status() const { return _status; }

    // SIGTERM to the process group; SIGKILL after timeout_ms.
    void stop(int timeout_ms = 5000);

  private:
    // True once the child has ended, leaving it unreaped (a zombie keeps
    // its pid and its group's id from being given again).
    bool exited();
    // True once the child has ended (reaped here).
    bool poll();

    pid_t _pid = -1;
    bool _ended = false;
    int _status = 0;
};

// A one-machine cluster in a temporary directory: configuration and
// administration files, directories, free ports, a private munged, and the
// programs a test starts.
class TestCluster {
  public:
    TestCluster();
    ~TestCluster();

    // Whether a program's output holds a report of AddressSanitizer,
    // LeakSanitizer or UndefinedBehaviorSanitizer.
    static bool has_sanitizer_report(const std::string &text);
    TestCluster(const TestCluster &) = delete;
    TestCluster &operator=(const TestCluster &) = delete;

    const std::string &dir() const { return _tmp.path(); }
    const std::string &host() const { return _host; }
    std::string config_file() const { return dir() + "/Miroz_config"; }
    std::string admin_file() const { return dir() + "/Miroz_admin"; }
    std::string munge_socket() const { return dir() + "/munge/socket"; }
    // The port chosen for a port keyword (-1 when there is none).
    int port(const std::string &keyword) const;

    // Writes the configuration (base directory, administration file, ports,
    // munge socket, mail drop) followed by extra_global, and the
    // administration file: a machine stanza for this host, then extra_admin.
    void write_config(const std::string &extra_global = "",
                      const std::string &extra_admin = "") const;

    // Starts munged on munge_socket() with a fresh key; waits at most
    // timeout_ms for it to accept connections.
    bool start_munge(int timeout_ms = 5000);
    Child *munged() { return _munged.get(); }

    // Starts a program with MIROZ_CONFIG naming this cluster's file, its
    // output into <dir>/<name>.out. Null when it could not be started.
    Child *start(const std::string &path, const std::vector<std::string> &args = {},
                 std::vector<std::string> env = {});

    bool wait_for_log(const std::string &file, const std::string &text, int timeout_ms) const;

    static void write_file(const std::string &path, const std::string &text);

  private:
    static std::string munged_path();
    static bool make_key(const std::string &path);
    static bool connectable(const std::string &path);

    TempDir _tmp;
    std::string _host;
    std::vector<std::pair<std::string, int>> _ports;
    std::unique_ptr<Child> _munged;
    std::vector<std::unique_ptr<Child>> _children;
    std::set<std::string> _outputs;  // of the programs started
};

}  // namespace mztest

#endif
