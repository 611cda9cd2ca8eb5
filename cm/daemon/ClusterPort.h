// The negotiator's port for other clusters: the negotiators of the peer
// clusters reach it over an authenticated link (coremz/net/ClusterLink.h)
// made with this cluster's key material; a peer is the cluster the link
// proved, coming from one of that cluster's central managers. Only the
// codes between negotiators are served there (meta command 172, the
// central-manager notices 184, 185 and 186), and the reports of the
// scale-across steps the main cluster's schedd runs here (174 to 179,
// taken only from the main cluster's link); inside the cluster the
// negotiator's other ports and MUNGE serve everything else.
#ifndef CM_CLUSTERPORT_H
#define CM_CLUSTERPORT_H

#include <memory>
#include <string>

#include "coremz/net/CommandTable.h"

class ClusterKeys;
class InetListenInfo;
class Listener;

class ClusterPort {
  public:
    ClusterPort();
    ~ClusterPort();
    ClusterPort(const ClusterPort &) = delete;
    ClusterPort &operator=(const ClusterPort &) = delete;

    // Serves port (0: a free one) on every address, or only on the loopback
    // address with loopbackOnly, with keys. 0 on success, -1 (logged).
    int open(int port, std::shared_ptr<ClusterKeys> keys, bool loopbackOnly = false);
    // The port being served (0 when none).
    int port() const;
    // Stops serving; returns once every connection has ended.
    void stop();
    const CommandTable &table() const { return _table; }

  private:
    CommandTable _table;
    std::shared_ptr<ClusterKeys> _keys;
    Listener *_listener = nullptr;
    InetListenInfo *_info = nullptr;
};

#endif
