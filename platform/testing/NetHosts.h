// Machines of a test cluster on one machine: each host has a network and a
// host-name namespace of its own, held open by a sleeping process, and a
// veth pair to every other host with a /32 route over it. Their names are in
// the hosts file of a private /etc (testing/PrivateEtc.h: an overlay on the
// whole directory inside this test process's own mount namespace), so the
// machine's network and /etc are never touched; everything goes with the
// namespaces when the holders end. etc() gives the private /etc, for more
// files (test accounts).
//
// Process ids come round again within minutes on a busy machine, so a
// holder's pid names its host only while the holder lives. Once the
// namespaces are made this process keeps each of them open (a descriptor
// per namespace): programs enter a host through those descriptors, a host
// is told by its namespace's identity taken then, and a namespace cannot be
// freed (and its identity given to another test's) while the descriptor is
// open, even should the holder be killed. ended() says whether a holder has
// gone before stop(), and how.
//
//     std::string why;
//     if (!mztest::NetHosts::private_mounts(why)) GTEST_SKIP() << why;
//     mztest::NetHosts hosts;
//     if (!hosts.make({{"cm", "10.77.0.1"}, {"ex1", "10.77.0.2"}}, dir, why)) GTEST_SKIP() << why;
//     child.start(mztest::NetHosts::nsenter_program, hosts.enter_args(1, program), ...);
//
// Unix-domain sockets are not separated by network namespaces: give each
// host directories of its own.
#ifndef TESTING_NETHOSTS_H
#define TESTING_NETHOSTS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/PrivateEtc.h"
#include "testing/RunCommand.h"

namespace mztest {

class NetHosts {
  public:
    static constexpr const char *ip_program = "/usr/sbin/ip";
    static constexpr const char *nsenter_program = "/usr/bin/nsenter";
    static constexpr const char *unshare_program = "/usr/bin/unshare";

    NetHosts() {}
    ~NetHosts() { stop(); }
    NetHosts(const NetHosts &) = delete;
    NetHosts &operator=(const NetHosts &) = delete;

    // Gives this process a mount namespace of its own with private mounts,
    // so that /etc can be overlaid for it and its children only.
    // False, with the reason, where that cannot be done (not root, no tools).
    static bool private_mounts(std::string &why) {
        if (geteuid() != 0) {
            why = "namespaces are made by root only";
            return false;
        }
        for (const char *p : {ip_program, nsenter_program, unshare_program})
            if (access(p, X_OK) != 0) {
                why = std::string(p) + " is not there";
                return false;
            }
        if (unshare(CLONE_NEWNS) != 0) {
            why = std::string("no mount namespace can be made: ") + strerror(errno);
            return false;
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("mounts cannot be made private: ") + strerror(errno);
            return false;
        }
        return true;
    }

    // Makes the hosts (name, IPv4 address) with their scratch files in dir:
    // the namespaces, the veth pairs and routes, and the hosts file naming
    // them all (and localhost). Call private_mounts first. False, with the
    // reason, when a piece cannot be made; what was made goes with stop().
    bool make(const std::vector<std::pair<std::string, std::string>> &names, const std::string &dir,
              std::string &why) {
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
            if (!wait_for([&] { return read_file(comm) == "sleep\n"; }, 5000)) {
                why = "no network and host-name namespaces: " + read_file(h.out);
                return false;
            }
            std::string ns = "/proc/" + std::to_string(h.holder->pid()) + "/ns/";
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

    // Ends the holders (their namespaces and links go with them) and puts
    // the machine's /etc back. Stop what runs in the namespaces first.
    void stop() {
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

    // The private /etc (mounted by make()).
    PrivateEtc &etc() { return _etc; }

    size_t size() const { return _hosts.size(); }
    const std::string &name(size_t i) const { return _hosts[i].name; }
    const std::string &address(size_t i) const { return _hosts[i].address; }
    // The holder's pid. It names the host only while the holder lives:
    // use the descriptors below to reach the namespaces.
    std::string pid(size_t i) const { return std::to_string(_hosts[i].holder->pid()); }
    // This process's descriptors of host i's network and host-name
    // namespaces (close-on-exec; a forked child may setns() them).
    int net_fd(size_t i) const { return _hosts[i].net; }
    int uts_fd(size_t i) const { return _hosts[i].uts; }
    // The identity of host i's network namespace ("net:[4026532...]"), as
    // /proc/<pid>/ns/net of each process in it reads.
    const std::string &net_id(size_t i) const { return _hosts[i].net_id; }
    // A path that opens host i's namespace ns ("net", "uts") while this
    // process lives, for nsenter and ip.
    std::string ns_path(size_t i, const char *ns) const {
        int fd = std::string(ns) == "uts" ? _hosts[i].uts : _hosts[i].net;
        return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    }
    // Whether host i's holder has ended before stop() (its wait status in
    // *status): something killed a process it should not have.
    bool ended(size_t i, int *status = nullptr) const {
        Child &h = *_hosts[i].holder;
        if (h.running()) return false;
        if (status) *status = h.wait_status();
        return true;
    }

    // nsenter's arguments that run program with args on host i.
    std::vector<std::string> enter_args(size_t i, const std::string &program,
                                        const std::vector<std::string> &args = {}) const {
        std::vector<std::string> words{"--net=" + ns_path(i, "net"), "--uts=" + ns_path(i, "uts"),
                                       "--", program};
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }

    // Moves the calling thread or forked child into host i's network and
    // host-name namespaces. False when either cannot be joined.
    bool enter(size_t i) const {
        return setns(_hosts[i].net, CLONE_NEWNET) == 0 && setns(_hosts[i].uts, CLONE_NEWUTS) == 0;
    }

  private:
    struct Host {
        std::string name;
        std::string address;
        std::string out;
        std::unique_ptr<Child> holder;
        int net = -1, uts = -1;  // the namespaces, held open here
        std::string net_id;
    };

    static bool run(const std::vector<std::string> &words, std::string &why) {
        std::vector<std::string> args(words.begin() + 1, words.end());
        Outcome o = run_command(words[0], args, "");
        if (o.status != 0) why = words[0] + " failed: " + o.out;
        return o.status == 0;
    }
    // The address of host x on link v, up, with the route to host y over it.
    bool link_up(size_t x, size_t y, const std::string &v, std::string &why) const {
        std::string ip = ip_program;
        std::string cmd = ip + " addr add " + address(x) + "/32 dev " + v + " && " + ip +
                          " link set " + v + " up && " + ip + " route add " + address(y) +
                          "/32 dev " + v;
        return run({nsenter_program, "--net=" + ns_path(x, "net"), "--", "/bin/sh", "-c", cmd},
                   why);
    }

    // True once a TCP connection from host a to a closed port of host b is
    // refused by b: the route works both ways. The probe runs on a thread
    // of its own, which alone enters a's network namespace.
    bool reaches(size_t a, size_t b, int timeout_ms, std::string &why) const {
        int ns = _hosts[a].net;
        std::string target = address(b);
        bool ok = false;
        int attempts = 0;
        std::string last = "no attempt";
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
                            int n = poll(&p, 1, 1000);
                            socklen_t len = sizeof err;
                            if (n != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                                err = ETIMEDOUT;
                        }
                    }
                    close(fd);
                    attempts++;
                    last = err ? strerror(err) : "connected";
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

    std::vector<Host> _hosts;
    PrivateEtc _etc;
};

}  // namespace mztest

#endif
