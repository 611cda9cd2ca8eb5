/*
 * Each request gets a connection of its own: call connects, sends the line, shuts down its sending
 * side, reads to the end of the stream and splits the answer at the first newline. Nothing is kept
 * between calls. The path functions fix the file names under a simulator's directory, and
 * config_value reads single settings back from the configuration file.
 */
#include "ZbSimProtocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "zbridge.h"

namespace zbsim {

std::string socket_path(const std::string &dir) { return dir + "/zbsim.sock"; }
std::string config_path(const std::string &dir) { return dir + "/bridge.conf"; }

int call(const std::string &socket_name, const std::string &request, std::string &payload) {
    payload.clear();
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // One byte of sun_path stays for the ending zero, which the memset has put there: with 108
    // bytes, as on Linux, 107 characters fit.
    if (socket_name.empty() || socket_name.size() >= sizeof addr.sun_path) return RM_NO_BRIDGE;
    std::memcpy(addr.sun_path, socket_name.c_str(), socket_name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RM_NO_BRIDGE;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return RM_NO_BRIDGE;
    }
    std::string line = request + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return RM_NO_BRIDGE;
        }
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t nl = answer.find('\n');
    // The newline shows that the rc line arrived whole. In "rc 0\nwire" it is at 4, so the number
    // is substr(3, 1) and the payload starts at 5.
    if (answer.compare(0, 3, "rc ") != 0 || nl == std::string::npos) return RM_NO_BRIDGE;
    int rc = std::atoi(answer.substr(3, nl - 3).c_str());
    payload = answer.substr(nl + 1);
    return rc;
}

std::string config_value(const std::string &file, const std::string &key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Comparing the '=' too keeps SOCKET from matching a longer key such as SOCKET_X.
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return std::string();
}

}  // namespace zbsim
