/*
 * Asks a network's virtual-IP server for its state, netmask and addresses over short TCP
 * connections. findVipserver picks the host from the configuration. Each request method then
 * checks its words, builds one line and hands it to ask(), which connects, sends, reads one line
 * back, closes and splits the answer into words. No connection or answer is kept between calls, so
 * a client object holds just host, port and network. Failures come back as -1 with a text in why.
 */
#include "coremz/net/HarvaneVipClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/debug.h"

namespace {

// The limit of one wait in wait_io, not of a whole request: it starts anew for each piece sent or
// received.
const int IO_TIMEOUT_MS = 10000;

int connect_to(const std::string &host, int port, std::string &why) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        why = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // Tries the resolved addresses in order until one connects, closing each failed socket before
    // the next try. After a success why may still hold an earlier address's failure, so callers
    // must judge by the returned descriptor alone.
    for (struct addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            why = "cannot connect to " + host + " port " + service + ": " + strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

bool wait_io(int fd, short what) {
    struct pollfd p = {fd, what, 0};
    int n;
    do {
        n = poll(&p, 1, IO_TIMEOUT_MS);
    } while (n < 0 && errno == EINTR);
    // A timeout gives 0 and so false. An error or hang-up on the socket also counts as ready; the
    // send or recv that follows then meets it and ends the caller's loop.
    return n == 1;
}

}  // namespace

bool HarvaneVipClient::plainWord(const std::string &w) {
    if (w.empty() || w.size() > 255) return false;
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, compare
    // below a blank and be refused.
    for (unsigned char c : w)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

namespace {

// Adds the addresses to a request line, each after a blank; false with why
// set for one that may not travel.
bool append_addresses(std::string &line, const std::vector<std::string> &addresses,
                      std::string &why) {
    // When this gives false, line may already hold some of the addresses, so the caller must drop
    // it unsent.
    for (const std::string &a : addresses) {
        if (!HarvaneVipClient::plainWord(a)) {
            why = "an address holds a blank or control character";
            return false;
        }
        line += " " + a;
    }
    return true;
}

}  // namespace

std::unique_ptr<HarvaneVipClient> HarvaneVipClient::findVipserver(const MzConfig *config,
                                                                  const std::string &network) {
    if (!config || !plainWord(network)) return nullptr;
    int port = config->param_int("QUIESCOR_VIPSERVER_PORT", 0, 0, 65535);
    if (port <= 0) return nullptr;
    std::istringstream words(config->param_string("QUIESCOR_VIPSERVER_HOSTS").data());
    std::string w, fallback;
    while (words >> w) {
        size_t colon = w.find(':');
        // Splits at the first colon, so a host may hold colons itself: "net1:fe80::1" gives
        // network net1 and host fe80::1. Words with no colon or with an empty side are passed
        // over.
        if (colon == std::string::npos || colon == 0 || colon + 1 >= w.size()) continue;
        std::string net = w.substr(0, colon), host = w.substr(colon + 1);
        // An exact network match wins at once, even after a "*" word. The first "*" host is merely
        // remembered and serves when the whole list has no match.
        if (net == network) return std::make_unique<HarvaneVipClient>(host, port, network);
        if (net == "*" && fallback.empty()) fallback = host;
    }
    if (fallback.empty()) return nullptr;
    return std::make_unique<HarvaneVipClient>(fallback, port, network);
}

std::unique_ptr<HarvaneVipClient> MzCluster::findVipserver(const string &network) const {
    return HarvaneVipClient::findVipserver(MzConfig::installed(), network.data());
}

namespace {

// The time-of-day lines around each server call (status, get, use and
// release), under D_CKPT.
class CallTimer {
  public:
    explicit CallTimer(const std::string &line) {
        // A line that starts with none of these, such as NETMASK, leaves _call null, and stamp()
        // then prints nothing.
        static const char *const calls[][2] = {
            {"STATUS ", "status"}, {"GET ", "get"}, {"USE ", "use"}, {"RELEASE ", "release"}};
        for (const auto &c : calls)
            if (line.compare(0, strlen(c[0]), c[0]) == 0) _call = c[1];
        stamp("before");
    }
    ~CallTimer() { stamp("after"); }
    CallTimer(const CallTimer &) = delete;
    CallTimer &operator=(const CallTimer &) = delete;

  private:
    void stamp(const char *when) const {
        if (!_call) return;
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        dprintfx(D_CKPT, "CKPT_VIP: %d.%d %s %s.\n", int(tv.tv_sec), int(tv.tv_usec), when, _call);
    }
    const char *_call = nullptr;
};

}  // namespace

int HarvaneVipClient::ask(const std::string &line, std::vector<std::string> &words,
                          std::string &why) {
    // Lives until ask() returns, so the "after" line is printed on the failing paths too.
    CallTimer timer(line);
    words.clear();
    int fd = connect_to(_host, _port, why);
    if (fd < 0) return -1;
    std::string out = line + "\n";
    size_t sent = 0;
    while (sent < out.size()) {
        if (!wait_io(fd, POLLOUT)) break;
        // send may take part of the line, so sent moves on by what was taken. MSG_NOSIGNAL turns a
        // connection closed by the server into an error return instead of a SIGPIPE that could end
        // the process.
        ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    std::string in;
    if (sent == out.size()) {
        char buf[4096];
        // The size is tested before each read, so the text can pass 65536 by less than one buffer.
        // Reading ends at the first newline, and anything after it is ignored.
        while (in.find('\n') == std::string::npos && in.size() < 65536) {
            if (!wait_io(fd, POLLIN)) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
        }
    }
    close(fd);
    size_t end = in.find('\n');
    // A send that broke off, a timeout, an early close and an overlong line all end here, since
    // each leaves in without a newline.
    if (end == std::string::npos) {
        why = "the virtual-IP server on " + _host + " did not answer";
        return -1;
    }
    std::istringstream answer(in.substr(0, end));
    std::string first, w;
    answer >> first;
    if (first != "OK") {
        std::getline(answer, w);
        // For "ERR pool empty" the rest is " pool empty", and substr(1) drops its leading blank. A
        // bare "ERR" has no rest, so the first word itself is shown.
        why =
            "the virtual-IP server on " + _host + " refused: " + (w.empty() ? first : w.substr(1));
        return -1;
    }
    while (answer >> w) words.push_back(w);
    return 0;
}

int HarvaneVipClient::status(std::string &why) {
    std::vector<std::string> words;
    return ask("STATUS " + _network, words, why);
}

int HarvaneVipClient::getVipserverNetmask(std::string &mask, std::string &why) {
    std::vector<std::string> words;
    if (ask("NETMASK " + _network, words, why) != 0) return -1;
    // The answer must be exactly one word; mask keeps its old value on any failure.
    if (words.size() != 1) {
        why = "the virtual-IP server on " + _host + " gave no netmask";
        return -1;
    }
    mask = words[0];
    return 0;
}

int HarvaneVipClient::get(int count, std::vector<std::string> &addresses, const std::string &stepId,
                          std::string &why) {
    addresses.clear();
    if (count < 1 || !plainWord(stepId)) {
        why = "a count above 0 and a step id without blanks are needed";
        return -1;
    }
    std::vector<std::string> words;
    if (ask("GET " + _network + " " + std::to_string(count) + " " + stepId, words, why) != 0)
        return -1;
    // A wrong number of addresses is never passed on. What the server did hand out is released
    // again, with that call's own error ignored so that why keeps the mismatch.
    if (int(words.size()) != count) {
        why = "the virtual-IP server on " + _host + " gave " + std::to_string(words.size()) +
              " addresses for " + std::to_string(count);
        if (!words.empty()) {
            std::string ignored;
            release(words, ignored);
        }
        return -1;
    }
    addresses = words;
    return 0;
}

int HarvaneVipClient::use(const std::vector<std::string> &addresses, const std::string &stepId,
                          std::string &why) {
    std::string line = "USE " + _network + " " + stepId;
    if (!plainWord(stepId)) {
        why = "a step id without blanks is needed";
        return -1;
    }
    if (!append_addresses(line, addresses, why)) return -1;
    std::vector<std::string> words;
    return ask(line, words, why);
}

int HarvaneVipClient::release(const std::vector<std::string> &addresses, std::string &why) {
    // The request carries no step id, unlike USE: the server is given just the network and the
    // addresses.
    std::string line = "RELEASE " + _network;
    if (!append_addresses(line, addresses, why)) return -1;
    std::vector<std::string> words;
    return ask(line, words, why);
}
