// mzvipserver: the simulated virtual-IP server for tests and trial
// installations. It listens on one address and port and serves the pools
// it is given, one per network (see VipPools.h).
//
//   mzvipserver -a address -p port -n network=netmask=first-last [-n ...]
//
// With port 0 it takes a free one. Once it listens it writes
// "listening on port N" on standard output. It ends at SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VipPools.h"

namespace {

volatile sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

// One request line from fd (bounded in time and size); false when none
// came.
bool read_line(int fd, std::string &line) {
    char buf[1024];
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        line.append(buf, size_t(n));
    }
    size_t end = line.find('\n');
    if (end == std::string::npos) return false;
    line.resize(end);
    return true;
}

int usage() {
    fprintf(stderr,
            "Usage: mzvipserver -a address -p port -n network=netmask=first-last [-n ...]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string address = "127.0.0.1";
    int port = -1;
    VipPools pools;
    int pools_given = 0;
    for (int c; (c = getopt(argc, argv, "a:p:n:")) != -1;) {
        std::string why;
        switch (c) {
            case 'a':
                address = optarg;
                break;
            case 'p':
                port = atoi(optarg);
                break;
            case 'n':
                if (!pools.addPool(optarg, why)) {
                    fprintf(stderr, "mzvipserver: %s\n", why.c_str());
                    return 1;
                }
                pools_given++;
                break;
            default:
                return usage();
        }
    }
    if (port < 0 || port > 65535 || pools_given == 0 || optind < argc) return usage();
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        fprintf(stderr, "mzvipserver: %s is not an IPv4 address\n", address.c_str());
        return 1;
    }
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ls < 0 || bind(ls, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 16) != 0) {
        fprintf(stderr, "mzvipserver: cannot listen on %s port %d: %s\n", address.c_str(), port,
                strerror(errno));
        return 1;
    }
    socklen_t len = sizeof sa;
    getsockname(ls, (struct sockaddr *)&sa, &len);
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = on_signal;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    signal(SIGPIPE, SIG_IGN);
    printf("listening on port %d\n", ntohs(sa.sin_port));
    fflush(stdout);
    while (!stopping) {
        struct pollfd p = {ls, POLLIN, 0};
        int n = poll(&p, 1, 500);
        if (n != 1) continue;
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string line;
        if (read_line(fd, line)) {
            std::string out = pools.answer(line) + "\n";
            ssize_t ignored = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            (void)ignored;
        }
        close(fd);
    }
    close(ls);
    return 0;
}
