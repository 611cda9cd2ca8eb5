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
inline bool wait_for(const std::function<bool()> &cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits at most timeout_ms for a line of file that contains text.
inline bool wait_for_log_line(const std::string &file, const std::string &text, int timeout_ms) {
    return wait_for([&] { return read_file(file).find(text) != std::string::npos; }, timeout_ms);
}

namespace detail {

// Ports that bind(0) and connect() hand out; a port taken from this range
// can be taken by any other process's next connection before the program
// meant to listen on it binds it.
inline void ephemeral_range(int &lo, int &hi) {
    lo = 32768;
    hi = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int a = 0, b = 0;
    if (in >> a >> b && a > 0 && b >= a) {
        lo = a;
        hi = b;
    }
}

// Reserves port against the other test processes of the machine with an
// abstract Unix socket named after it, until this process ends (the kernel
// drops the name with the process). False when another process holds it.
inline bool claim_port(int port, int type) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string name = std::string("miroz-test-port-") + (type == SOCK_DGRAM ? "udp-" : "tcp-") +
                       std::to_string(port);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract name
    socklen_t len = socklen_t(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, (struct sockaddr *)&a, len) != 0) {
        close(fd);
        return false;
    }
    return true;  // fd stays open for the life of the process
}

// True when nothing is bound to port (any address) for type now.
inline bool port_is_free(int port, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    bool ok = bind(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace detail

// A free loopback port (TCP, or UDP with SOCK_DGRAM) that this process has
// not handed out before. Taken below the kernel's ephemeral range, so that
// no connection of another process lands on it, and reserved against the
// other test processes running at the same time, so that two tests never
// pick the same port before their programs bind them.
inline int free_loopback_port(int type = SOCK_STREAM) {
    static std::mutex m;
    std::lock_guard<std::mutex> l(m);
    int lo = 0, hi = 0;
    detail::ephemeral_range(lo, hi);
    const int first = 10000, last = lo - 1;
    if (last - first >= 1000) {
        static unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr));
        for (int attempt = 0; attempt < 1000; attempt++) {
            seed = seed * 1103515245u + 12345u;
            int port = first + int((seed >> 8) % unsigned(last - first + 1));
            if (!detail::claim_port(port, type)) continue;
            if (detail::port_is_free(port, type)) return port;
        }
        return -1;
    }
    // No room below the ephemeral range: what the kernel hands out.
    static std::set<int> given;
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = socket(AF_INET, type, 0);
        if (fd < 0) return -1;
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0 &&
            getsockname(fd, (struct sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
        if (port > 0 && given.insert(port).second) return port;
    }
    return -1;
}

// A directory under /tmp, removed with its contents when the object goes.
class TempDir {
  public:
    explicit TempDir(const char *prefix = "mztest") {
        std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) _path = buf.data();
    }
    ~TempDir() {
        if (!_path.empty()) nftw(_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return _path; }

  private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
        return ::remove(p);
    }
    std::string _path;
};

// A started program in its own process group; stopped when the object goes.
class Child {
  public:
    Child() {}
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts path with args (argv[0] is path) and the environment of this
    // process plus env ("NAME=value"; a later entry replaces an earlier
    // one). Standard output and error go to output_file ("" = inherited).
    // False when the program could not be started.
    bool start(const std::string &path, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {}, const std::string &output_file = "") {
        std::vector<std::string> words{path};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> envs;
        for (char **e = environ; *e; e++) envs.push_back(*e);
        for (const std::string &add : env) {
            std::string name = add.substr(0, add.find('='));
            for (auto it = envs.begin(); it != envs.end();)
                it = it->compare(0, name.size() + 1, name + "=") == 0 ? envs.erase(it) : it + 1;
            envs.push_back(add);
        }
        std::vector<char *> argv, envp;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string &e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out = -1;
        if (!output_file.empty()) {
            out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out < 0) return false;
        }
        int report[2];  // tells the parent whether exec worked
        if (pipe2(report, O_CLOEXEC) != 0) {
            if (out >= 0) close(out);
            return false;
        }
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execve(argv[0], argv.data(), envp.data());
            int err = errno;
            ssize_t w = write(report[1], &err, sizeof err);
            (void)w;
            _exit(127);
        }
        close(report[1]);
        if (out >= 0) close(out);
        if (pid < 0) {
            close(report[0]);
            return false;
        }
        int err = 0;
        ssize_t n;
        do {
            n = read(report[0], &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        close(report[0]);
        _pid = pid;
        if (n > 0) {  // exec failed
            wait_exit(5000);
            return false;
        }
        return true;
    }

    pid_t pid() const { return _pid; }
    bool running() {
        poll();
        return _pid > 0 && !_ended;
    }
    // Waits at most timeout_ms for the child to end; true when it has.
    bool wait_exit(int timeout_ms) {
        return wait_for([&] { return poll(); }, timeout_ms);
    }
    int wait_status() const { return _status; }

    // SIGTERM to the process group; SIGKILL after timeout_ms.
    void stop(int timeout_ms = 5000) {
        if (_pid <= 0 || poll()) return;
        kill(-_pid, SIGTERM);
        if (!wait_for([&] { return exited(); }, timeout_ms)) {
            kill(-_pid, SIGKILL);
            wait_for([&] { return exited(); }, timeout_ms);
        }
        // Helpers the child left behind in its group. Only while the child
        // is not reaped: after that its group's id may be another's.
        if (!_ended) kill(-_pid, SIGKILL);
        wait_exit(timeout_ms);
    }

  private:
    // True once the child has ended, leaving it unreaped (a zombie keeps
    // its pid and its group's id from being given again).
    bool exited() {
        if (_pid <= 0 || _ended) return true;
        siginfo_t si;
        memset(&si, 0, sizeof si);
        if (waitid(P_PID, id_t(_pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == ECHILD) _ended = true;  // reaped by someone else
            return errno == ECHILD;
        }
        return si.si_pid == _pid;
    }
    // True once the child has ended (reaped here).
    bool poll() {
        if (_pid <= 0) return true;
        if (_ended) return true;
        int st;
        pid_t r = waitpid(_pid, &st, WNOHANG);
        if (r == _pid) {
            _status = st;
            _ended = true;
        } else if (r < 0 && errno == ECHILD) {
            _ended = true;  // reaped by someone else
        }
        return _ended;
    }

    pid_t _pid = -1;
    bool _ended = false;
    int _status = 0;
};

// A one-machine cluster in a temporary directory: configuration and
// administration files, directories, free ports, a private munged, and the
// programs a test starts.
class TestCluster {
  public:
    TestCluster() : _tmp("mzcluster") {
        chmod(dir().c_str(), 0711);  // munged wants its socket directory searchable by all
        for (const char *d : {"spool", "execute", "log", "comm", "mail", "munge"})
            mkdir((dir() + "/" + d).c_str(), d == std::string("munge") ? 0711 : 0700);
        char host[256] = "localhost";
        gethostname(host, sizeof host);
        host[sizeof host - 1] = '\0';
        _host = host;
        for (const char *name : {"NEGOTIATOR_PORT", "NEGOTIATOR_UPDATE_PORT", "SCHEDD_PORT",
                                 "SCHEDD_UPDATE_PORT", "MASTER_PORT"})
            _ports.push_back({name, free_loopback_port(SOCK_STREAM)});
        _ports.push_back({"MASTER_HEARTBEAT_PORT", free_loopback_port(SOCK_DGRAM)});
    }
    ~TestCluster() {
        // Programs first (newest first), munged last.
        while (!_children.empty()) _children.pop_back();
        _munged.reset();
        // Every program ran clean: a sanitizer's report (a leak found at its
        // exit among them) in its output fails the test.
        for (const std::string &out : _outputs) {
            std::string text = read_file(out);
            if (has_sanitizer_report(text)) ADD_FAILURE() << out << ":\n" << text;
        }
    }

    // Whether a program's output holds a report of AddressSanitizer,
    // LeakSanitizer or UndefinedBehaviorSanitizer.
    static bool has_sanitizer_report(const std::string &text) {
        for (const char *mark :
             {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
            if (text.find(mark) != std::string::npos) return true;
        return false;
    }
    TestCluster(const TestCluster &) = delete;
    TestCluster &operator=(const TestCluster &) = delete;

    const std::string &dir() const { return _tmp.path(); }
    const std::string &host() const { return _host; }
    std::string config_file() const { return dir() + "/Miroz_config"; }
    std::string admin_file() const { return dir() + "/Miroz_admin"; }
    std::string munge_socket() const { return dir() + "/munge/socket"; }
    // The port chosen for a port keyword (-1 when there is none).
    int port(const std::string &keyword) const {
        for (const auto &p : _ports)
            if (p.first == keyword) return p.second;
        return -1;
    }

    // Writes the configuration (base directory, administration file, ports,
    // munge socket, mail drop) followed by extra_global, and the
    // administration file: a machine stanza for this host, then extra_admin.
    void write_config(const std::string &extra_global = "",
                      const std::string &extra_admin = "") const {
        std::ofstream g(config_file());
        g << "MIROZ_BASE = " << dir() << "\n"
          << "ADMIN_FILE = " << admin_file() << "\n"
          << "CENTRAL_MANAGERS = " << _host << "\n"
          << "MUNGE_SOCKET = " << munge_socket() << "\n"
          << "MAIL_DROP_DIR = " << dir() << "/mail\n";
        for (const auto &p : _ports) g << p.first << " = " << p.second << "\n";
        g << extra_global;
        std::ofstream a(admin_file());
        a << _host << ": type = machine\n" << extra_admin;
    }

    // Starts munged on munge_socket() with a fresh key; waits at most
    // timeout_ms for it to accept connections.
    bool start_munge(int timeout_ms = 5000) {
        std::string key = dir() + "/munge/key";
        if (!make_key(key)) return false;
        auto m = std::make_unique<Child>();
        std::string d = dir() + "/munge/";
        if (!m->start(munged_path(),
                      {"-F", "--force", "--socket=" + munge_socket(), "--key-file=" + key,
                       "--pid-file=" + d + "pid", "--seed-file=" + d + "seed",
                       "--log-file=" + d + "log", "--num-threads=2"},
                      {}, d + "output"))
            return false;
        _munged = std::move(m);
        std::string sock = munge_socket();
        return wait_for([&] { return !_munged->running() ? true : connectable(sock); },
                        timeout_ms) &&
               _munged->running();
    }
    Child *munged() { return _munged.get(); }

    // Starts a program with MIROZ_CONFIG naming this cluster's file, its
    // output into <dir>/<name>.out. Null when it could not be started.
    Child *start(const std::string &path, const std::vector<std::string> &args = {},
                 std::vector<std::string> env = {}) {
        env.insert(env.begin(), "MIROZ_CONFIG=" + config_file());
        std::string base = path.substr(path.rfind('/') + 1);
        auto c = std::make_unique<Child>();
        _outputs.insert(dir() + "/" + base + ".out");
        if (!c->start(path, args, env, dir() + "/" + base + ".out")) return nullptr;
        _children.push_back(std::move(c));
        return _children.back().get();
    }

    bool wait_for_log(const std::string &file, const std::string &text, int timeout_ms) const {
        return wait_for_log_line(file, text, timeout_ms);
    }

    static void write_file(const std::string &path, const std::string &text) {
        std::ofstream(path) << text;
    }

  private:
    static std::string munged_path() {
        for (const char *p : {"/usr/sbin/munged", "/usr/bin/munged", "/sbin/munged"})
            if (access(p, X_OK) == 0) return p;
        return "/usr/sbin/munged";
    }
    static bool make_key(const std::string &path) {
        // 1024 random bytes, readable by the owner only.
        int in = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        char buf[1024];
        ssize_t n = read(in, buf, sizeof buf);
        close(in);
        if (n != ssize_t(sizeof buf)) return false;
        int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) return false;
        bool ok = write(out, buf, sizeof buf) == ssize_t(sizeof buf);
        return close(out) == 0 && ok;
    }
    static bool connectable(const std::string &path) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
        close(fd);
        return ok;
    }

    TempDir _tmp;
    std::string _host;
    std::vector<std::pair<std::string, int>> _ports;
    std::unique_ptr<Child> _munged;
    std::vector<std::unique_ptr<Child>> _children;
    std::set<std::string> _outputs;  // of the programs started
};

}  // namespace mztest

#endif
