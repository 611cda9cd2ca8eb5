/*
 * Tries a TCP connection to each address of a host in turn and reports true only when every one is
 * refused. The first address with another outcome settles the answer as false.
 */
#include "coremz/net/PortProbe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

bool mz_nothing_listens(const char *host, int port) {
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
    bool refused = true;
    for (struct addrinfo *a = res; a != nullptr && refused; a = a->ai_next) {
        // A nonblocking connect returns at once with EINPROGRESS, which lets poll bound the wait.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            refused = false;
            break;
        }
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        int e = rc == 0 ? 0 : errno;
        if (e == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) == 1) {
                socklen_t len = sizeof e;
                // Writability only says that the attempt has ended; SO_ERROR tells how, with 0 for
                // a connection made.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = 0;
            } else {
                // An interrupted poll lands here too and is likewise not a refusal.
                e = ETIMEDOUT;
            }
        }
        close(fd);
        if (e != ECONNREFUSED) refused = false;
    }
    freeaddrinfo(res);
    return refused;
}
