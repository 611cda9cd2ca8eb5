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
    static bool private_mounts(std::string &why);

    // Makes the hosts (name, IPv4 address) with their scratch files in dir:
    // the namespaces, the veth pairs and routes, and the hosts file naming
    // them all (and localhost). Call private_mounts first. False, with the
    // reason, when a piece cannot be made; what was made goes with stop().
    bool make(const std::vector<std::pair<std::string, std::string>> &names, const std::string &dir,
              std::string &why);

    // Ends the holders (their namespaces and links go with them) and puts
    // the machine's /etc back. Stop what runs in the namespaces first.
    void stop();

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
    std::string ns_path(size_t i, const char *ns) const;
    // Whether host i's holder has ended before stop() (its wait status in
    // *status): something killed a process it should not have.
    bool ended(size_t i, int *status = nullptr) const;

    // nsenter's arguments that run program with args on host i.
    std::vector<std::string> enter_args(size_t i, const std::string &program,
                                        const std::vector<std::string> &args = {}) const;

    // Moves the calling thread or forked child into host i's network and
    // host-name namespaces. False when either cannot be joined.
    bool enter(size_t i) const;

  private:
    struct Host {
        std::string name;
        std::string address;
        std::string out;
        std::unique_ptr<Child> holder;
        int net = -1, uts = -1;  // the namespaces, held open here
        std::string net_id;
    };

    static bool run(const std::vector<std::string> &words, std::string &why);
    // The address of host x on link v, up, with the route to host y over it.
    bool link_up(size_t x, size_t y, const std::string &v, std::string &why) const;

    // True once a TCP connection from host a to a closed port of host b is
    // refused by b: the route works both ways. The probe runs on a thread
    // of its own, which alone enters a's network namespace.
    bool reaches(size_t a, size_t b, int timeout_ms, std::string &why) const;

    std::vector<Host> _hosts;
    PrivateEtc _etc;
};

}  // namespace mztest

#endif
