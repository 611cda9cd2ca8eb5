/*
 * Answers who is at the other end of a connection, by proved uid and by network address. The
 * cluster role checks test the uid through isDaemonIdentity before they compare hosts, so a wrong
 * identity costs no name lookup. Host comparisons all end in isHostAddress, which resolves the
 * configured name and looks for the connection's address among the results. No state is kept
 * between calls, and a null configuration makes each check that takes one fail.
 */
#include "coremz/net/PeerIdentity.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/HostLookup.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/UserEntry.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"

namespace {

bool is_loopback(const struct sockaddr *a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) {
        const in6_addr &x = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&x)) return true;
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
    return false;
}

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
    // The address is const, so the port is cleared in a copy. Port 0 lets the kernel choose a free
    // one; otherwise a port already in use could make bind fail for an address that is local.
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

}  // namespace

std::vector<std::string> PeerIdentity::words(const char *text) {
    std::vector<std::string> out;
    std::string w;
    for (const char *s = text ? text : "";; ++s) {
        // The terminator is handled like a separator so that the last word is stored before the
        // loop ends. Runs of separators yield no empty words: "a, b" gives "a" and "b".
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

bool PeerIdentity::sameHostName(const char *a, const char *b) {
    if (!a || !b || !*a || !*b) return false;
    if (strcasecmp(a, b) == 0) return true;
    const char *da = strchr(a, '.'), *db = strchr(b, '.');
    // From here exactly one name may have a dot: "node1" matches "node1.example.org", while
    // "node1.a" and "node1.b" differ.
    if ((da == nullptr) == (db == nullptr))
        return false;  // both short or both qualified: only equality counts
    size_t la = da ? size_t(da - a) : strlen(a), lb = db ? size_t(db - b) : strlen(b);
    return la == lb && strncasecmp(a, b, la) == 0;
}

int PeerIdentity::daemonsUid(const MzConfig *config) {
    if (!config) return -1;
    string user = config->param_string("MIROZ_USER", "miroz");
    UserEntry pw = lookup_user(user.data());
    // The -1 for a missing entry is the value that isDaemonIdentity takes as no additional user.
    return pw.found ? int(pw.uid) : -1;
}

bool PeerIdentity::isDaemonIdentity(const MzStream &stream, int daemonsUid) {
    // The uid counts only once the connection is authenticated, so this test comes before the uid
    // is read.
    if (!stream.isAuthenticated()) return false;
    int uid = stream.peerUid();
    if (uid == 0 || uid == int(geteuid())) return true;
    // The sign test keeps a daemonsUid of -1 from matching a peer uid of -1.
    return daemonsUid >= 0 && uid == daemonsUid;
}

bool PeerIdentity::isHost(const MzStream &stream, const char *host) {
    // A stream without a peer address is passed on as null, which isHostAddress takes as local.
    return isHostAddress(stream.peerAddressLength() > 0 ? stream.peerAddress() : nullptr, host);
}

bool PeerIdentity::isHostAddress(const struct sockaddr *from, const char *host) {
    if (!host || !*host) return false;
    bool local = from == nullptr || from->sa_family == AF_UNIX || is_loopback(from);
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    // Fixing one socket type makes the resolver list each address once instead of once per socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    // A name that does not resolve matches nothing, not even a local connection.
    if (mz_getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
    bool match = false;
    for (struct addrinfo *a = res; a && !match; a = a->ai_next)
        match =
            local ? is_local_address(a->ai_addr, a->ai_addrlen) : same_address(a->ai_addr, from);
    mz_freeaddrinfo(res);
    return match;
}

bool PeerIdentity::isOneOf(const MzStream &stream, const std::vector<std::string> &hosts) {
    for (const std::string &h : hosts)
        if (isHost(stream, h.c_str())) return true;
    return false;
}

bool PeerIdentity::isCentralManager(const MzStream &stream, const MzConfig *config,
                                    int daemonsUid) {
    // Both conditions are needed: a daemon's uid on some other host is refused, and so is an
    // ordinary user on a central manager.
    if (!config || !isDaemonIdentity(stream, daemonsUid)) return false;
    return isOneOf(stream, words(config->param_string("CENTRAL_MANAGERS").data()));
}

bool PeerIdentity::isClusterDaemon(const MzStream &stream, const MzConfig *config, int daemonsUid) {
    if (!config || !isDaemonIdentity(stream, daemonsUid)) return false;
    // Central managers are accepted even when no machine stanza names them.
    if (isCentralManager(stream, config, daemonsUid)) return true;
    StanzaSet machines = config->select_tree(STANZA_MACHINE);
    // The default stanza is passed over, so its name is never looked up as a host.
    for (int i = 0; i < machines.count(); i++)
        if (!machines[i]->is_default() && isHost(stream, machines[i]->name().data())) return true;
    return false;
}

bool PeerIdentity::isScaleAcrossMainSchedd(const MzStream &stream, const MzConfig *config,
                                           int daemonsUid) {
    static const char *sig = "bool PeerIdentity::isScaleAcrossMainSchedd(...)";
    if (!config || !isDaemonIdentity(stream, daemonsUid)) return false;
    {
        RefHolder<MzCluster> here = RefHolder<MzCluster>::adopt(config->this_cluster(), sig);
        if (!here || !here->isScaleAcrossLocal()) return false;
    }
    // The names are copied out so that they outlive the reference to the main cluster, which is
    // held only in the inner block while the name lookups come after it.
    std::vector<std::string> hosts;
    {
        RefHolder<MzMCluster> main =
            RefHolder<MzMCluster>::adopt(MzMCluster::find_scale_across_main(), sig);
        if (!main) return false;
        for (const Vector<string> *list : {&main->inbound_hosts, &main->outbound_hosts})
            for (int i = 0; i < list->size(); i++)
                if (!(*list)[i].empty()) hosts.push_back((*list)[i].data());
    }
    return isOneOf(stream, hosts);
}

// Unlike the daemon checks, this one looks at the proved user name alone; the host the request
// came from plays no part.
bool PeerIdentity::isAdministrator(const MzStream &stream, const MzConfig *config) {
    if (!config || !stream.isAuthenticated() || stream.userName().empty()) return false;
    return is_administrator(*config, stream.userName().data());
}
