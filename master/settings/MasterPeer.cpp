/*
 * Answers who a peer is by passing each question to PeerIdentity, adding the daemons' uid where
 * the answer depends on it. That uid is looked up at each call from the process-wide theConfig,
 * even in functions that are handed a config of their own.
 */
#include "master/settings/MasterPeer.h"

#include "coremz/frame/MzNetProcess.h"
#include "coremz/net/Listener.h"
#include "coremz/net/PeerIdentity.h"

namespace {

// The master counts the configured daemons' user among the daemons.
int daemons_uid() { return PeerIdentity::daemonsUid(MzNetProcess::theConfig); }

}  // namespace

namespace master_peer {

std::vector<std::string> words(const char *text) { return PeerIdentity::words(text); }

bool isDaemonIdentity(const MzStream &stream) {
    return PeerIdentity::isDaemonIdentity(stream, daemons_uid());
}

bool isHost(const MzStream &stream, const char *host) { return PeerIdentity::isHost(stream, host); }

bool isOneOf(const MzStream &stream, const std::vector<std::string> &hosts) {
    return PeerIdentity::isOneOf(stream, hosts);
}

bool isClusterDaemon(const MzStream &stream, const MzConfig *config) {
    return PeerIdentity::isClusterDaemon(stream, config, daemons_uid());
}

bool isCentralManagerDaemon(const MzStream &stream, const MzConfig *config) {
    return PeerIdentity::isCentralManager(stream, config, daemons_uid());
}

// Both tests must hold: the right user on another machine is refused, and so is another user on
// this one.
bool isLocalDaemon(const MzStream &stream) {
    return isDaemonIdentity(stream) && isHost(stream, Listener::local_host().data());
}

bool isAdministrator(const MzStream &stream, const MzConfig *config) {
    return PeerIdentity::isAdministrator(stream, config);
}

}  // namespace master_peer
