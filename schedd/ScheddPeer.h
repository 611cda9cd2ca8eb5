// Who sent an inbound transaction, as the schedd's command filters see it.
//
// The identity is the one the connection's credential proved (the listener
// refuses connections without a valid one); the host is where the
// connection came from. A host matches a configured name when one of the
// name's addresses is the connection's address (the reverse name of the
// address is not trusted); a connection over the loopback (or a local
// socket) comes from this machine, which matches every name that resolves
// to one of this machine's own addresses.
#ifndef SCHEDD_SCHEDDPEER_H
#define SCHEDD_SCHEDDPEER_H

#include "coremz/runtime/string.h"

class Machine;
class MzConfig;
class MzStream;

class ScheddPeer {
  public:
    // An identity of the cluster's daemons: root or the daemon's own user.
    static bool isDaemonIdentity(const MzStream &stream);
    // The connection comes from host (see above); peer is not consulted.
    static bool isHost(const MzStream &stream, const Machine *peer, const char *host);
    // A daemon identity from one of the configured central managers
    // (CENTRAL_MANAGERS: the primary and its alternates).
    static bool isCentralManager(const MzStream &stream, const Machine *peer,
                                 const MzConfig *config);
    // A daemon identity from a central manager or from a machine that the
    // administration file describes.
    static bool isClusterDaemon(const MzStream &stream, const Machine *peer,
                                const MzConfig *config);
    // A cluster daemon, or an administrator (MIROZ_ADMIN).
    static bool isDaemonOrAdministrator(const MzStream &stream, const Machine *peer,
                                        const MzConfig *config);
    // Whether the sender may act on something owner owns: a cluster daemon,
    // an administrator, or owner itself.
    static bool mayActFor(const MzStream &stream, const Machine *peer, const MzConfig *config,
                          const char *owner);

    // Name comparison of host names: equal ignoring case, or equal up to
    // the first dot when one of them is a short name.
    static bool sameHostName(const char *a, const char *b);
};

#endif
