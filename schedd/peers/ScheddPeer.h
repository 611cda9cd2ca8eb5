// Who sent an inbound transaction, as the schedd's command filters see it:
// the core's PeerIdentity (coremz/net/PeerIdentity.h) with the peer
// machine the schedd's callers pass along (not consulted: the connection's
// address and credential decide). The schedd's daemon identities are root
// and its own effective user.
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
    // A daemon identity while this cluster is the main cluster of a
    // scale-across set (whose clusters share one MUNGE key): the daemons of
    // the machines the other clusters give its steps. Callers still check
    // that the connection comes from a machine of the step concerned.
    static bool isScaleAcrossSetDaemon(const MzStream &stream, const MzConfig *config);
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
