// Who sent a request, as the daemons' command filters decide it: the
// identity is the one the connection's MUNGE credential proved, never a
// name the request carries; the host is where the connection came from. A
// host matches a configured name when one of the name's addresses is the
// connection's address (the reverse name of the address is not trusted,
// whoever owns the address controls it); a connection over the loopback
// (or a local socket) comes from this machine, which matches every name
// that resolves to one of this machine's own addresses.
#ifndef COREMZ_PEERIDENTITY_H
#define COREMZ_PEERIDENTITY_H

#include <string>
#include <vector>

struct sockaddr;
class MzConfig;
class MzStream;

class PeerIdentity {
  public:
    // An identity of the cluster's daemons: root, this process's effective
    // user, or daemonsUid (-1: no other).
    static bool isDaemonIdentity(const MzStream &stream, int daemonsUid = -1);
    // The connection comes from host (see above).
    static bool isHost(const MzStream &stream, const char *host);
    // The same for a connection from address from (null: this machine).
    static bool isHostAddress(const struct sockaddr *from, const char *host);
    // ... from one of hosts.
    static bool isOneOf(const MzStream &stream, const std::vector<std::string> &hosts);
    // A daemon identity from one of the configured central managers
    // (CENTRAL_MANAGERS: the primary and its alternates).
    static bool isCentralManager(const MzStream &stream, const MzConfig *config,
                                 int daemonsUid = -1);
    // A daemon identity from a central manager or from a machine that the
    // administration file describes.
    static bool isClusterDaemon(const MzStream &stream, const MzConfig *config,
                                int daemonsUid = -1);
    // On a local cluster of scale-across scheduling (the configuration's
    // own cluster takes part without being the main one): a daemon
    // identity from one of the schedds (inbound or outbound hosts) that the
    // main cluster's stanza names. The clusters of a scale-across set share
    // one MUNGE key; the main's schedd starts its steps on their machines.
    static bool isScaleAcrossMainSchedd(const MzStream &stream, const MzConfig *config,
                                        int daemonsUid = -1);
    // An authenticated user named in the configuration's MIROZ_ADMIN.
    static bool isAdministrator(const MzStream &stream, const MzConfig *config);
    // The uid of the configuration's daemons' user (MIROZ_USER, "miroz" by
    // default); -1 without a configuration or a password entry.
    static int daemonsUid(const MzConfig *config);

    // Name comparison of host names: equal ignoring case, or equal up to
    // the first dot when one of them is a short name.
    static bool sameHostName(const char *a, const char *b);
    // The blank-, tab- or comma-separated words of text.
    static std::vector<std::string> words(const char *text);
};

#endif
