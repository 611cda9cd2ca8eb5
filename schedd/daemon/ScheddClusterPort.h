// The schedd's port for other clusters: on a gateway of the multicluster
// environment (a host named in the local cluster stanza's inbound_hosts or
// outbound_hosts) with a secure_schedd_port, the central managers and
// schedds of the peer clusters reach this schedd over an authenticated link
// (coremz/net/ClusterLink.h) made with this cluster's key material. A peer
// is the cluster the link proved, coming from one of that cluster's
// central managers, inbound or outbound schedd hosts; handlers that want a
// central manager check the host again (scheddPeerClusterCentralManager).
// Only the codes that come from other clusters are served there (the first
// contact 104, RemoteSendAllJobs 181, RemoteEnableNegotiatorQueue 182, a
// job sent to this inbound schedd, RemoteJob 137, a sent job's output
// files coming back, CopyOutputFiles 58, mail for this cluster's users,
// RemoteMail 139 and ForwardMail 149); inside
// the cluster the schedd's other ports and MUNGE serve everything else.
#ifndef SCHEDD_SCHEDDCLUSTERPORT_H
#define SCHEDD_SCHEDDCLUSTERPORT_H

#include <memory>
#include <string>

#include "coremz/net/CommandTable.h"

class ClusterKeys;
class InetListenInfo;
class Listener;
class MzMCluster;

class ScheddClusterPort {
  public:
    ScheddClusterPort();
    ~ScheddClusterPort();
    ScheddClusterPort(const ScheddClusterPort &) = delete;
    ScheddClusterPort &operator=(const ScheddClusterPort &) = delete;

    // Serves port (0: a free one) on every address, or only on the loopback
    // address with loopbackOnly, with keys. 0 on success, -1 (logged).
    int open(int port, std::shared_ptr<ClusterKeys> keys, bool loopbackOnly = false);
    // The port being served (0 when none).
    int port() const;
    // Stops serving; returns once every connection has ended.
    void stop();
    const CommandTable &table() const { return _table; }

    // Whether host (this machine's name) is a gateway of the local cluster
    // mc: one of its inbound or outbound schedd hosts.
    static bool isGateway(const MzMCluster &mc, const std::string &host);

  private:
    CommandTable _table;
    std::shared_ptr<ClusterKeys> _keys;
    Listener *_listener = nullptr;
    InetListenInfo *_info = nullptr;
};

#endif
