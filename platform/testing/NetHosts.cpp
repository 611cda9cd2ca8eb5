// The bodies of testing/NetHosts.h's helpers, compiled once into the test-helper
// library instead of into every test that includes the header.
#include "testing/NetHosts.h"

namespace mztest {

// Builds several network hosts on one machine out of Linux namespaces. private_mounts comes first,
// because make later replaces /etc/hosts through a mount. make starts a sleeping holder process
// for each host, opens descriptors on its network and host-name namespaces, joins each pair of
// hosts by a veth link and waits until all reach one another. The methods that enter a host go by
// those descriptors, which stay valid until stop closes them. Host indexes follow the order of the
// names given to make and are not checked.
bool NetHosts::private_mounts(std::string &why) {
    if (geteuid() != 0) {
        why = "namespaces are made by root only";
        return false;
    }
    for (const char *p : {ip_program, nsenter_program, unshare_program})
        if (access(p, X_OK) != 0) {
            why = std::string(p) + " is not there";
            return false;
        }
    // Only the calling thread moves to the new mount namespace; threads and children started later
    // inherit it, so this has to come before them.
    if (unshare(CLONE_NEWNS) != 0) {
        why = std::string("no mount namespace can be made: ") + strerror(errno);
        return false;
    }
    // A new mount namespace can still pass mounts on to the one it was copied from; the recursive
    // private setting stops that for later mounts.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("mounts cannot be made private: ") + strerror(errno);
        return false;
    }
    return true;
}

bool NetHosts::make(const std::vector<std::pair<std::string, std::string>> &names,
                    const std::string &dir, std::string &why) {
    for (const auto &[name, address] : names) {
        Host h;
        h.name = name;
        h.address = address;
        h.holder = std::make_unique<Child>();
        std::string out = dir + "/holder_" + name + ".out";
        std::string script =
            "hostname " + name + " && " + ip_program + " link set lo up && exec sleep 3600";
        if (!h.holder->start(unshare_program, {"-n", "-u", "--", "/bin/sh", "-c", script}, {},
                             out)) {
            why = "unshare cannot be started";
            return false;
        }
        h.out = out;
        _hosts.push_back(std::move(h));
    }
    // A holder has its namespaces once it has set its host name.
    for (Host &h : _hosts) {
        std::string comm = "/proc/" + std::to_string(h.holder->pid()) + "/comm";
        // The script's steps are chained with && and end in exec, so the command name turns to
        // sleep only after the host name is set and the loopback link is up.
        if (!wait_for([&] { return read_file(comm) == "sleep\n"; }, 5000)) {
            why = "no network and host-name namespaces: " + read_file(h.out);
            return false;
        }
        std::string ns = "/proc/" + std::to_string(h.holder->pid()) + "/ns/";
        // The open descriptors keep both namespaces alive even if the holder ends later. The
        // running() check comes after opening, so the pid in the path was still the holder's.
        h.net = open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
        h.uts = open((ns + "uts").c_str(), O_RDONLY | O_CLOEXEC);
        char id[64];
        ssize_t n = readlink((ns + "net").c_str(), id, sizeof id - 1);
        if (h.net < 0 || h.uts < 0 || n <= 0 || !h.holder->running()) {
            why = "the namespaces of " + h.name + " cannot be held open";
            return false;
        }
        h.net_id.assign(id, size_t(n));
    }
    for (size_t a = 0; a < _hosts.size(); a++) {
        for (size_t b = a + 1; b < _hosts.size(); b++) {
            // In host a the link towards b is v<b>, and the other way round.
            std::string va = "v" + std::to_string(b), vb = "v" + std::to_string(a);
            // Both ends are created directly inside their hosts' namespaces. The pairs (0,1) and
            // (0,2) each have an end called v0, and two links of one name cannot exist in the same
            // namespace.
            if (!run({ip_program, "link", "add", va, "netns", pid(a), "type", "veth", "peer",
                      "name", vb, "netns", pid(b)},
                     why))
                return false;
            if (!link_up(a, b, va, why) || !link_up(b, a, vb, why)) return false;
        }
    }
    // The network stack may take the new links and routes in a while
    // after ip has returned: until then a connection from one host to
    // another fails with "Network is unreachable" (seen for seconds on
    // a loaded machine). Every host must reach every other before the
    // cluster is handed over.
    for (size_t a = 0; a < _hosts.size(); a++)
        for (size_t b = 0; b < _hosts.size(); b++)
            if (a != b && !reaches(a, b, 60000, why)) {
                why = name(a) + " cannot reach " + name(b) + " (" + address(b) + "): " + why;
                return false;
            }
    std::string text = "127.0.0.1 localhost\n";
    for (const Host &h : _hosts) text += h.address + " " + h.name + "\n";
    if (!_etc.mount(dir, why) || !_etc.write("hosts", text, why)) {
        why = "/etc/hosts cannot be replaced: " + why;
        return false;
    }
    return true;
}

void NetHosts::stop() {
    // A failed make leaves the hosts it had already added, so this also clears a partly built set.
    for (Host &h : _hosts) {
        h.holder.reset();
        for (int *fd : {&h.net, &h.uts})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }
    _hosts.clear();
    _etc.unmount();
}

// The path names this process's pid because the program that opens it is another process, where
// /proc/self would mean itself and these close-on-exec descriptors are gone.
std::string NetHosts::ns_path(size_t i, const char *ns) const {
    int fd = std::string(ns) == "uts" ? _hosts[i].uts : _hosts[i].net;
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

bool NetHosts::ended(size_t i, int *status) const {
    Child &h = *_hosts[i].holder;
    if (h.running()) return false;
    if (status) *status = h.wait_status();
    return true;
}

std::vector<std::string> NetHosts::enter_args(size_t i, const std::string &program,
                                              const std::vector<std::string> &args) const {
    std::vector<std::string> words{"--net=" + ns_path(i, "net"), "--uts=" + ns_path(i, "uts"), "--",
                                   program};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

bool NetHosts::enter(size_t i) const {
    // setns moves only the calling thread. If the second call fails, the thread is already in the
    // host's network namespace although the result is false.
    return setns(_hosts[i].net, CLONE_NEWNET) == 0 && setns(_hosts[i].uts, CLONE_NEWUTS) == 0;
}

bool NetHosts::run(const std::vector<std::string> &words, std::string &why) {
    std::vector<std::string> args(words.begin() + 1, words.end());
    Outcome o = run_command(words[0], args, "");
    if (o.status != 0) why = words[0] + " failed: " + o.out;
    return o.status == 0;
}

bool NetHosts::link_up(size_t x, size_t y, const std::string &v, std::string &why) const {
    std::string ip = ip_program;
    // There is no common subnet: x has its one /32 address on each of its links, and a /32 route
    // for y picks the link. The link must be up before the route is added, or the kernel refuses
    // it.
    std::string cmd = ip + " addr add " + address(x) + "/32 dev " + v + " && " + ip + " link set " +
                      v + " up && " + ip + " route add " + address(y) + "/32 dev " + v;
    return run({nsenter_program, "--net=" + ns_path(x, "net"), "--", "/bin/sh", "-c", cmd}, why);
}

bool NetHosts::reaches(size_t a, size_t b, int timeout_ms, std::string &why) const {
    int ns = _hosts[a].net;
    std::string target = address(b);
    bool ok = false;
    int attempts = 0;
    std::string last = "no attempt";
    // The probe has its own thread because setns changes the thread that calls it; the caller
    // stays in its own network. The join makes the captured locals valid to use and then to read.
    std::thread probe([&] {
        if (setns(ns, CLONE_NEWNET) != 0) {
            last = std::string("cannot enter the namespace: ") + strerror(errno);
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1);
        if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) {
            last = "not an IPv4 address";
            return;
        }
        ok = wait_for(
            [&] {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (fd < 0) {
                    last = strerror(errno);
                    return false;
                }
                int err = 0;
                if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                    err = errno;
                    if (err == EINPROGRESS) {
                        pollfd p = {fd, POLLOUT, 0};
                        // A connection in progress gets one second to finish. SO_ERROR then
                        // replaces EINPROGRESS with the real outcome, 0 when connected; no event
                        // in time counts as ETIMEDOUT.
                        int n = poll(&p, 1, 1000);
                        socklen_t len = sizeof err;
                        if (n != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                            err = ETIMEDOUT;
                    }
                }
                close(fd);
                attempts++;
                last = err ? strerror(err) : "connected";
                // Nothing needs to listen on port 1: a refusal is itself a reply from the other
                // host, so it proves the path in both directions as well as a connection does.
                return err == 0 || err == ECONNREFUSED;
            },
            timeout_ms);
    });
    probe.join();
    if (!ok) why = last;
    // Seen only on a loaded machine: leave a trace of it in the output.
    if (ok && attempts > 1)
        fprintf(stderr, "%s reached %s after %d attempts\n", name(a).c_str(), name(b).c_str(),
                attempts);
    return ok;
}

}  // namespace mztest
