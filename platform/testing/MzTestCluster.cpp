// The test cluster's helpers, compiled once into the test-helper library
// instead of into every test that includes MzTestCluster.h.
#include "testing/MzTestCluster.h"

namespace mztest {

// Runs real programs for a test inside a private temporary directory and takes them down again. A
// TestCluster picks its ports and directories on construction, write_config puts them into files,
// and start and start_munge hand programs to Child objects, which fork, exec, signal and reap.
// Waiting goes through wait_for, which tests its condition before looking at the clock, so a
// timeout of 0 still gives one try. Port reservations last as long as the test process, while
// programs and files go with the cluster object.
bool wait_for(const std::function<bool()> &cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for_log_line(const std::string &file, const std::string &text, int timeout_ms) {
    return wait_for([&] { return read_file(file).find(text) != std::string::npos; }, timeout_ms);
}

namespace detail {

// The preset bounds stay in force when the file is missing or its numbers make no sense, so
// callers get a usable range either way.
void ephemeral_range(int &lo, int &hi) {
    lo = 32768;
    hi = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int a = 0, b = 0;
    if (in >> a >> b && a > 0 && b >= a) {
        lo = a;
        hi = b;
    }
}

// A second claim of the same port and type fails inside this process too, because the first socket
// is still bound to the name. That is what keeps free_loopback_port from returning a port twice.
// TCP and UDP have separate names, so one number can be claimed once for each.
bool claim_port(int port, int type) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string name = std::string("miroz-test-port-") + (type == SOCK_DGRAM ? "udp-" : "tcp-") +
                       std::to_string(port);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract name
    // Every byte within the length is part of an abstract name, so the length stops right after
    // the text. For "miroz-test-port-tcp-10000" that is the offset of sun_path plus 1 plus 25;
    // sizeof a would add trailing zeros and make a different name.
    socklen_t len = socklen_t(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, (struct sockaddr *)&a, len) != 0) {
        close(fd);
        return false;
    }
    return true;  // fd stays open for the life of the process
}

bool port_is_free(int port, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // Binding to the wildcard address also collides with a socket bound to one specific address,
    // so a listener on loopback alone is noticed.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    bool ok = bind(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace detail

int free_loopback_port(int type) {
    static std::mutex m;
    std::lock_guard<std::mutex> l(m);
    int lo = 0, hi = 0;
    detail::ephemeral_range(lo, hi);
    const int first = 10000, last = lo - 1;
    // With the preset range, lo is 32768, so last is 32767 and there are 22768 candidates. If lo
    // were 10500, only 500 would remain and the kernel's choice is used below.
    if (last - first >= 1000) {
        // Set once per process, and a forked child inherits the current value. Parent and child
        // then draw the same candidates, and claim_port decides who gets each one.
        static unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr));
        for (int attempt = 0; attempt < 1000; attempt++) {
            seed = seed * 1103515245u + 12345u;
            // The low bits of this kind of generator repeat after short cycles, so the lowest
            // eight are dropped before the remainder is taken.
            int port = first + int((seed >> 8) % unsigned(last - first + 1));
            // Claim before probing: once the name is held, no other process using claim_port can
            // pick the port between the probe and the return. A port that is claimed but busy
            // stays claimed and is not tried again here.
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
        // The port was left at 0 for bind, so the kernel chose it. It may choose a number again
        // after the close, and the set turns such repeats away.
        if (port > 0 && given.insert(port).second) return port;
    }
    return -1;
}

TempDir::TempDir(const char *prefix) {
    std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    // mkdtemp fills in the X's in place, hence the writable copy. If it fails, _path stays empty
    // and the destructor removes nothing.
    if (mkdtemp(buf.data())) _path = buf.data();
}

TempDir::~TempDir() {
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed.
    // FTW_PHYS does not follow symbolic links, so a link goes and its target stays.
    if (!_path.empty()) nftw(_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int TempDir::remove_entry(const char *p, const struct stat *, int, struct FTW *) {
    return ::remove(p);
}

Child::~Child() { stop(); }

bool Child::start(const std::string &path, const std::vector<std::string> &args,
                  const std::vector<std::string> &env, const std::string &output_file) {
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
    // These arrays point into words and envs, which must not change from here on. They are built
    // before the fork so that the child need not allocate memory.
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
    // Close-on-exec makes the pipe tell the two outcomes apart: a successful exec closes the write
    // end and the parent reads 0 bytes, while a failed one sends errno.
    if (pipe2(report, O_CLOEXEC) != 0) {
        if (out >= 0) close(out);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Done before the exec, and start returns only after the exec, so the group already exists
        // when stop signals -_pid.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives exec. A SIGTERM blocked in the test would otherwise stay
        // blocked in the program.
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
    // The parent's copy must be closed before the read, or end of file would never arrive.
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
        // Reaps the forked process that could not become the program.
        wait_exit(5000);
        return false;
    }
    return true;
}

bool Child::running() {
    poll();
    return _pid > 0 && !_ended;
}

bool Child::wait_exit(int timeout_ms) {
    return wait_for([&] { return poll(); }, timeout_ms);
}

// Uses exited rather than poll while waiting, so the child remains a zombie and its group id stays
// valid for the last SIGKILL. The timeout applies to each wait separately: stop(200) can take
// about 600 ms.
void Child::stop(int timeout_ms) {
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

bool Child::exited() {
    if (_pid <= 0 || _ended) return true;
    siginfo_t si;
    // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid is then still 0 and the
    // final comparison is false.
    memset(&si, 0, sizeof si);
    if (waitid(P_PID, id_t(_pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == ECHILD) _ended = true;  // reaped by someone else
        return errno == ECHILD;
    }
    return si.si_pid == _pid;
}

// A Child that was never started counts as ended, so wait_exit returns true for it at once. When
// someone else did the reaping, _status keeps its earlier value.
bool Child::poll() {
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

TestCluster::TestCluster() : _tmp("mzcluster") {
    chmod(dir().c_str(), 0711);  // munged wants its socket directory searchable by all
    for (const char *d : {"spool", "execute", "log", "comm", "mail", "munge"})
        mkdir((dir() + "/" + d).c_str(), d == std::string("munge") ? 0711 : 0700);
    char host[256] = "localhost";
    gethostname(host, sizeof host);
    // gethostname may leave a truncated name without its terminator.
    host[sizeof host - 1] = '\0';
    _host = host;
    for (const char *name : {"NEGOTIATOR_PORT", "NEGOTIATOR_UPDATE_PORT", "SCHEDD_PORT",
                             "SCHEDD_UPDATE_PORT", "MASTER_PORT"})
        _ports.push_back({name, free_loopback_port(SOCK_STREAM)});
    _ports.push_back({"MASTER_HEARTBEAT_PORT", free_loopback_port(SOCK_DGRAM)});
}

TestCluster::~TestCluster() {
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

bool TestCluster::has_sanitizer_report(const std::string &text) {
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

int TestCluster::port(const std::string &keyword) const {
    for (const auto &p : _ports)
        if (p.first == keyword) return p.second;
    return -1;
}

// Each call rewrites both files from scratch. The streams close on return, so call it before
// starting a program that reads them.
void TestCluster::write_config(const std::string &extra_global,
                               const std::string &extra_admin) const {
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

bool TestCluster::start_munge(int timeout_ms) {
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
    // A munged that died ends the wait early instead of using up the timeout; the second running()
    // turns that case into false.
    return wait_for([&] { return !_munged->running() ? true : connectable(sock); }, timeout_ms) &&
           _munged->running();
}

Child *TestCluster::start(const std::string &path, const std::vector<std::string> &args,
                          std::vector<std::string> env) {
    // Put first so that a MIROZ_CONFIG passed by the caller replaces it.
    env.insert(env.begin(), "MIROZ_CONFIG=" + config_file());
    std::string base = path.substr(path.rfind('/') + 1);
    auto c = std::make_unique<Child>();
    // "/bin/sh" gives "sh.out". Programs with the same base name append to one file, which the set
    // lists once.
    _outputs.insert(dir() + "/" + base + ".out");
    if (!c->start(path, args, env, dir() + "/" + base + ".out")) return nullptr;
    _children.push_back(std::move(c));
    // The cluster keeps ownership. The pointer survives later starts, because the vector moves
    // only the unique_ptrs.
    return _children.back().get();
}

bool TestCluster::wait_for_log(const std::string &file, const std::string &text,
                               int timeout_ms) const {
    return wait_for_log_line(file, text, timeout_ms);
}

void TestCluster::write_file(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

std::string TestCluster::munged_path() {
    for (const char *p : {"/usr/sbin/munged", "/usr/bin/munged", "/sbin/munged"})
        if (access(p, X_OK) == 0) return p;
    return "/usr/sbin/munged";
}

bool TestCluster::make_key(const std::string &path) {
    // 1024 random bytes, readable by the owner only.
    int in = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char buf[1024];
    ssize_t n = read(in, buf, sizeof buf);
    close(in);
    if (n != ssize_t(sizeof buf)) return false;
    // O_EXCL refuses an existing key, so a second start_munge on the same cluster returns false.
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return false;
    bool ok = write(out, buf, sizeof buf) == ssize_t(sizeof buf);
    // close comes first in the condition so that it also runs after a failed write.
    return close(out) == 0 && ok;
}

bool TestCluster::connectable(const std::string &path) {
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

}  // namespace mztest
