/*
 * Decides whether the sender of an inbound connection may act as a daemon of the cluster, an
 * administrator or an owner. Two separate facts go into it: the identity the stream has
 * authenticated and the address the connection came from. The checks fall back on one another:
 * mayActFor on isDaemonOrAdministrator, that on isClusterDaemon, which tries isCentralManager
 * before the machine stanzas. The identity is tested before names are resolved, so an
 * unauthenticated sender costs no look-up. Nothing is cached between calls: isHost resolves the
 * configured name again each time.
 */
#include "schedd/ScheddPeer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "coremz/config/ConfigStanza.h"
#include "coremz/model/Machine.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"

namespace {

// An IPv4 address counts when its first octet is 127, whatever the other three are; the shift by
// 24 leaves just that octet.
bool is_loopback(const struct sockaddr *a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) {
        const in6_addr &x = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&x)) return true;
        // A mapped address carries its IPv4 octets in bytes 12 to 15, so byte 12 is the first
        // octet.
        if (IN6_IS_ADDR_V4MAPPED(&x)) return x.s6_addr[12] == 127;
    }
    return false;
}

// The IPv4 address of a (also of a mapped IPv6 one); false for others.
bool ipv4_of(const struct sockaddr *a, in_addr &out) {
    if (a->sa_family == AF_INET) {
        out = reinterpret_cast<const sockaddr_in *>(a)->sin_addr;
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const in6_addr &x = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&x)) {
            memcpy(&out, &x.s6_addr[12], 4);
            return true;
        }
    }
    // A native IPv6 address leaves out unset, so the caller must look at the result before using
    // it.
    return false;
}

// Compares addresses without their ports. A client may show up as plain IPv4 or as IPv4 mapped
// into IPv6, so both sides are reduced to IPv4 first and compared as IPv6 when that fails.
bool same_address(const struct sockaddr *a, const struct sockaddr *b) {
    in_addr x, y;
    if (ipv4_of(a, x) && ipv4_of(b, y)) return x.s_addr == y.s_addr;
    if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// An address of this machine: one a socket can be bound to.
bool is_local_address(const struct sockaddr *a, socklen_t len) {
    if (is_loopback(a)) return true;
    int fd = socket(a->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The port is cleared in a copy because the address belongs to the caller. With port 0 the
    // kernel picks a free one, so a port in use cannot make a local address look foreign.
    std::vector<char> copy(reinterpret_cast<const char *>(a),
                           reinterpret_cast<const char *>(a) + len);
    if (a->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(copy.data())->sin_port = 0;
    else if (a->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(copy.data())->sin6_port = 0;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(copy.data()), len) == 0;
    close(fd);
    return ok;
}

// Runs of separators yield no empty words: "cm1, cm2" gives cm1 and cm2. The terminator passes
// through the same branch as a separator, so the last word is stored before the loop ends.
std::vector<std::string> words_of(const string &text) {
    std::vector<std::string> out;
    std::string w;
    for (const char *s = text.data();; ++s) {
        if (*s == '\0' || *s == ' ' || *s == '\t' || *s == ',') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (*s == '\0') break;
        } else {
            w += *s;
        }
    }
    return out;
}

}  // namespace

bool ScheddPeer::sameHostName(const char *a, const char *b) {
    if (!a || !b || !*a || !*b) return false;
    if (strcasecmp(a, b) == 0) return true;
    const char *da = strchr(a, '.'), *db = strchr(b, '.');
    if ((da == nullptr) == (db == nullptr))
        return false;  // both short or both qualified: only equality counts
    // Exactly one name has a dot here. Comparing the lengths first keeps "node1" from matching
    // "node10.site" (5 against 6).
    size_t la = da ? size_t(da - a) : strlen(a), lb = db ? size_t(db - b) : strlen(b);
    return la == lb && strncasecmp(a, b, la) == 0;
}

bool ScheddPeer::isDaemonIdentity(const MzStream &stream) {
    if (!stream.isAuthenticated()) return false;
    return stream.peerUid() == 0 || stream.peerUid() == int(geteuid());
}

bool ScheddPeer::isHost(const MzStream &stream, const Machine *, const char *host) {
    // The peer machine's name comes from a reverse look-up of the address,
    // which whoever owns the address controls: only the forward look-up of
    // the configured name decides.
    if (!host || !*host) return false;
    const struct sockaddr *from = stream.peerAddressLength() > 0 ? stream.peerAddress() : nullptr;
    bool local = from == nullptr || from->sa_family == AF_UNIX || is_loopback(from);
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    // One socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
    bool match = false;
    // One matching address is enough; res still points at the head of the list for freeaddrinfo.
    for (struct addrinfo *a = res; a && !match; a = a->ai_next)
        match =
            local ? is_local_address(a->ai_addr, a->ai_addrlen) : same_address(a->ai_addr, from);
    freeaddrinfo(res);
    return match;
}

bool ScheddPeer::isCentralManager(const MzStream &stream, const Machine *peer,
                                  const MzConfig *config) {
    if (!config || !isDaemonIdentity(stream)) return false;
    for (const std::string &cm : words_of(config->param_string("CENTRAL_MANAGERS")))
        if (isHost(stream, peer, cm.c_str())) return true;
    return false;
}

bool ScheddPeer::isClusterDaemon(const MzStream &stream, const Machine *peer,
                                 const MzConfig *config) {
    if (!config || !isDaemonIdentity(stream)) return false;
    // Tried first so that a central manager without a machine stanza of its own is accepted too.
    if (isCentralManager(stream, peer, config)) return true;
    StanzaSet machines = config->select_tree(STANZA_MACHINE);
    for (int i = 0; i < machines.count(); i++) {
        const string &name = machines[i]->name();
        if (!machines[i]->is_default() && isHost(stream, peer, name.data())) return true;
    }
    return false;
}

bool ScheddPeer::isDaemonOrAdministrator(const MzStream &stream, const Machine *peer,
                                         const MzConfig *config) {
    if (stream.isAuthenticated() && stream.isMirozenAdministrator()) return true;
    return isClusterDaemon(stream, peer, config);
}

bool ScheddPeer::mayActFor(const MzStream &stream, const Machine *peer, const MzConfig *config,
                           const char *owner) {
    if (!stream.isAuthenticated()) return false;
    // A null or empty owner matches nobody here and leaves the decision to the daemon and
    // administrator check.
    if (owner && *owner && stream.userName() == owner) return true;
    return isDaemonOrAdministrator(stream, peer, config);
}
