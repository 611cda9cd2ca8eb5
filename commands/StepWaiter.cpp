/*
 * Lets a command wait for its job steps by listening on a TCP socket for messages that start with
 * a token. open must succeed first: it fills in endpoint, the text with host, port and token that
 * a notifier needs to reach this socket. waitFor then takes connections one at a time and counts
 * those with the right token, and the destructor closes the socket.
 */
#include "commands/StepWaiter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "coremz/api/ApiClient.h"
#include "coremz/api/StepNotify.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;

void cannotListen(const char *program) {
    dprintfx(MSG, 56, 35, "%s2539-860 %s cannot create a listen socket.\n", "", program);
}

}  // namespace

StepWaiter::~StepWaiter() {
    if (_fd >= 0) {
        shutdown(_fd, SHUT_RDWR);
        close(_fd);
    }
}

bool StepWaiter::open(const char *program) {
    bool ok = true;
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        cannotListen(program);
        ok = false;
    }
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose a free port; getsockname below reads back which one it was,
    // for the endpoint.
    a.sin_port = 0;
    if (bind(_fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(_fd, 5) != 0) {
        cannotListen(program);
        return false;
    }
    char host[256];
    memset(host, 0, sizeof host);
    // The last byte is left out of the size, so the zeroed buffer stays terminated even if the
    // name is cut short.
    if (gethostname(host, sizeof host - 1) != 0) {
        cannotListen(program);
        ok = false;
    }
    socklen_t len = sizeof a;
    if (getsockname(_fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
        cannotListen(program);
        ok = false;
    }
    _token = stepnotify::newToken();
    if (_token.empty()) {
        cannotListen(program);
        ok = false;
    }
    if (ok) endpoint = stepnotify::endpoint(string(host), ntohs(a.sin_port), _token);
    return ok;
}

// Blocks with no time limit of its own. With steps at 0 or below it returns true without accepting
// anything.
bool StepWaiter::waitFor(int steps, const char *program) {
    int counted = 0;
    while (counted < steps) {
        int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // An interrupted call or a connection dropped before it was accepted says nothing
            // about the socket, so the wait goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            dprintfx(MSG, 2, 106,
                     "%1s: 2512-096 Error receiving notification of job step completion.\n",
                     program);
            return false;
        }
        // One byte more than recv may fill, so buf[t] below stays inside the array even when the
        // token takes up all 256 bytes.
        char buf[257];
        memset(buf, 0, sizeof buf);
        ssize_t n = recv(c, buf, 256, 0);
        if (n < 0) {
            close(c);
            dprintfx(MSG, 2, 106,
                     "%1s: 2512-096 Error receiving notification of job step completion.\n",
                     program);
            return false;
        }
        size_t t = strlen(_token.data());
        // The token must be the whole message or be followed by a blank or newline. With the token
        // abc, "abc" and "abc 0" count, but "abcd" and "ab" do not.
        if (size_t(n) >= t && memcmp(buf, _token.data(), t) == 0 &&
            (size_t(n) == t || buf[t] == ' ' || buf[t] == '\n'))
            counted++;
        shutdown(c, SHUT_RDWR);
        close(c);
    }
    return true;
}

string StepWaiter::notifierProgram() {
    MzError *why = nullptr;
    mzapi::configuredProcess(&why);
    // The error is dropped on purpose: without a configuration the default program is returned.
    delete why;
    MzConfig *c = MzNetProcess::theConfig;
    if (c == nullptr) return string(MZ_STEP_NOTIFIER_DEFAULT);
    // The setting names it; without one it is the installation's program
    // in the configured BIN folder.
    string named = c->param_string(MZ_STEP_NOTIFIER_KEYWORD);
    if (named.length() > 0) return named;
    string bin = c->param_string("BIN");
    if (bin.length() > 0) return bin + "/mzstepnotify";
    return string(MZ_STEP_NOTIFIER_DEFAULT);
}
