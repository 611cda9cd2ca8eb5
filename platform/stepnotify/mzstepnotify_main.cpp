// mzstepnotify: the step notifier that mzsubmit -s names as the job's
// monitor program. The schedd runs it as
//
//   mzstepnotify <step id> <host>:<port>:<token> <state name> <completion code>
//
// For a state a step ends in it connects to host and port and sends the
// token and the step id on one line; for the other states it does
// nothing. Exit 0 when there was nothing to send or it was sent, 1 on a
// usage error, 2 when the waiting command could not be reached.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "coremz/api/StepNotify.h"

namespace {

bool sendAll(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr,
                "Usage: mzstepnotify <step id> <host>:<port>:<token> <state name> "
                "<completion code>\n");
        return 1;
    }
    string host, token;
    int port = 0;
    if (!stepnotify::parseEndpoint(argv[2], host, port, token)) {
        fprintf(stderr, "mzstepnotify: \"%s\" is not an endpoint of the form host:port:token.\n",
                argv[2]);
        return 1;
    }
    if (!stepnotify::hasEnded(argv[3])) return 0;

    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string port_text = std::to_string(port);
    int rc = getaddrinfo(host.data(), port_text.c_str(), &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "mzstepnotify: Cannot find host %s: %s\n", host.data(), gai_strerror(rc));
        return 2;
    }
    bool sent = false;
    for (struct addrinfo *a = res; a != nullptr && !sent; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        struct timeval tv = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            sent = sendAll(fd, std::string(token.data()) + " " + argv[1] + "\n");
        close(fd);
    }
    freeaddrinfo(res);
    if (!sent) {
        fprintf(stderr, "mzstepnotify: Cannot reach the waiting command on %s port %d.\n",
                host.data(), port);
        return 2;
    }
    return 0;
}
