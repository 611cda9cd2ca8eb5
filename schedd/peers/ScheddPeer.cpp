/*
 * Answers who is at the other end of a connection, mostly by handing the question to PeerIdentity
 * without the peer machine. The wider tests build on the narrower ones: mayActFor accepts the
 * owner and otherwise asks isDaemonOrAdministrator, which accepts an administrator and otherwise
 * asks isClusterDaemon.
 */
#include "schedd/peers/ScheddPeer.h"

#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"

#include "coremz/net/PeerIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"

bool ScheddPeer::sameHostName(const char *a, const char *b) {
    return PeerIdentity::sameHostName(a, b);
}

bool ScheddPeer::isDaemonIdentity(const MzStream &stream) {
    return PeerIdentity::isDaemonIdentity(stream);
}

bool ScheddPeer::isScaleAcrossSetDaemon(const MzStream &stream, const MzConfig *config) {
    // The identity is tested first, so an ordinary user is turned down without the cluster being
    // looked up. A null configuration also gives false.
    if (!PeerIdentity::isDaemonIdentity(stream) || config == nullptr) return false;
    // this_cluster hands out a reference.
    const RefHolder<MzCluster> here =
        RefHolder<MzCluster>::adopt(config->this_cluster(), "ScheddPeer::isScaleAcrossSetDaemon");
    // A configuration that yields no cluster counts as not being the main one.
    return here && here->isScaleAcrossMain();
}

bool ScheddPeer::isHost(const MzStream &stream, const Machine *, const char *host) {
    // The peer machine's name comes from a reverse look-up of the address:
    // only the forward look-up of the configured name decides.
    return PeerIdentity::isHost(stream, host);
}

bool ScheddPeer::isCentralManager(const MzStream &stream, const Machine *, const MzConfig *config) {
    return PeerIdentity::isCentralManager(stream, config);
}

bool ScheddPeer::isClusterDaemon(const MzStream &stream, const Machine *, const MzConfig *config) {
    return PeerIdentity::isClusterDaemon(stream, config);
}

bool ScheddPeer::isDaemonOrAdministrator(const MzStream &stream, const Machine *peer,
                                         const MzConfig *config) {
    // An administrator passes from any host, and before the configuration is needed.
    if (stream.isAuthenticated() && stream.isMirozenAdministrator()) return true;
    return isClusterDaemon(stream, peer, config);
}

bool ScheddPeer::mayActFor(const MzStream &stream, const Machine *peer, const MzConfig *config,
                           const char *owner) {
    // Must come before the owner comparison: a stream without a proven identity may act for
    // nobody, whatever name it carries.
    if (!stream.isAuthenticated()) return false;
    // A null or empty owner matches no user, which leaves such an object to daemons and
    // administrators.
    if (owner && *owner && stream.userName() == owner) return true;
    return isDaemonOrAdministrator(stream, peer, config);
}
