// Who sent a request to the master, as the core's PeerIdentity decides it
// (coremz/net/PeerIdentity.h); the master counts the configured daemons'
// user (MIROZ_USER) among the daemons' identities.
#ifndef MASTER_MASTERPEER_H
#define MASTER_MASTERPEER_H

#include <string>
#include <vector>

class MzConfig;
class MzStream;

namespace master_peer {

// Whether the connection's user is root or the user the daemons run as.
bool isDaemonIdentity(const MzStream &stream);
// Whether the peer's address is one of host's (for a local connection:
// whether host names this machine).
bool isHost(const MzStream &stream, const char *host);
// Whether the peer is on one of the hosts.
bool isOneOf(const MzStream &stream, const std::vector<std::string> &hosts);
// Root or the daemons' user on a machine of the cluster.
bool isClusterDaemon(const MzStream &stream, const MzConfig *config);
// Root or the daemons' user on a configured central-manager machine.
bool isCentralManagerDaemon(const MzStream &stream, const MzConfig *config);
// Root or the daemons' user on this machine.
bool isLocalDaemon(const MzStream &stream);
// An authenticated user named in MIROZ_ADMIN.
bool isAdministrator(const MzStream &stream, const MzConfig *config);
// The blank- or comma-separated words of text.
std::vector<std::string> words(const char *text);

}  // namespace master_peer

#endif
