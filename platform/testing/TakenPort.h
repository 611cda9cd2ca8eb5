// A TCP port held by the test: listening on every address, so that a daemon
// that wants the port finds it in use.
#ifndef TESTING_TAKENPORT_H
#define TESTING_TAKENPORT_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mztest {

class TakenPort {
  public:
    explicit TakenPort(int port) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(uint16_t(port));
        if (_fd >= 0 && (bind(_fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(_fd, 4) != 0)) {
            close(_fd);
            _fd = -1;
        }
    }
    ~TakenPort() {
        if (_fd >= 0) close(_fd);
    }
    TakenPort(const TakenPort &) = delete;
    TakenPort &operator=(const TakenPort &) = delete;
    bool held() const { return _fd >= 0; }

  private:
    int _fd;
};

}  // namespace mztest

#endif
