// The negotiator's view of its peer clusters, a service of the daemon
// object (cm::peers): the up mark of each peer (bit 4 of the cluster's flag
// word), changed only by the threads this service starts, and what a change
// means for the scale-across steps the main cluster sent to the peer; the
// main's polling of the local clusters, a local cluster's announcement to
// the main, the cluster roles and key material a configuration gives, and
// the port for other clusters.
#ifndef CM_DAEMON_PEERCLUSTERS_H
#define CM_DAEMON_PEERCLUSTERS_H

#include <mutex>
#include <set>
#include <string>

#include "coremz/runtime/string.h"

class ClusterPort;
class MzMCluster;
class cm;

class PeerClusters {
  public:
    explicit PeerClusters(cm *negotiator) : _cm(negotiator) {}
    PeerClusters(const PeerClusters &) = delete;
    PeerClusters &operator=(const PeerClusters &) = delete;

    // A peer's up mark changes only on a thread of its own, started here
    // when a change is due; the caller keeps its reference.
    void startDownThread(MzMCluster *cluster);
    void startUpThread(MzMCluster *cluster);
    void startResetThread(MzMCluster *cluster);
    // Threads of cluster changes still running (tests wait for 0).
    int changesRunning();

    // The changes themselves: the mark, then on the main cluster the
    // scale-across steps' arrival states, their timers, the schedds' 187
    // (down) or 116 (up) orders.
    void markDown(MzMCluster *cluster);
    void markUp(MzMCluster *cluster);

    // The main cluster's poll (184) of each peer that is neither the main
    // cluster nor up.
    void pollLocalCMs();
    // A local cluster's first contact with the main cluster (104), which
    // ends with its announcement (185).
    void requestMainCMContact();
    // The contact order (104) to target's inbound schedd (null: every
    // peer's); with upWhenTaken its answer brings target up.
    void requestRemoteCMContact(MzMCluster *target, bool upWhenTaken = false);

    // After a configuration is taken: the peers' up marks as this
    // negotiator last set them (a new configuration makes new objects),
    // the polling interval, the key material.
    void takeSettings();

    // At start-up: the port for other clusters (when the local cluster
    // stanza names one), then the main's contact requests or a local's
    // announcement. At shut-down: a local's shutdown notice, then the port
    // closes.
    void startLinks();
    void stopLinks();
    // The port for other clusters (cm/daemon/ClusterPort.h), when open.
    ClusterPort *port() const { return _port; }

  private:
    // The cluster's up mark and the set of clusters up: false (logged)
    // when the cluster is marked so already.
    bool setMark(MzMCluster *cluster, bool up, const char *sig);
    static void markDownThread(void *cluster);
    static void markUpThread(void *cluster);
    static void resetThread(void *cluster);
    // Starts routine on a thread of its own for cluster (one reference for
    // the thread, released by it).
    void startChange(void (*routine)(void *), MzMCluster *cluster, const char *name,
                     const char *sig, const char *failure);
    void changeDone(MzMCluster *cluster, const char *sig);

    cm *_cm;
    // The names of the peer clusters this negotiator has marked up, and the
    // cluster changes under way (under _lock).
    std::mutex _lock;
    std::set<std::string> _up;
    int _changes = 0;
    // This cluster's role as the last configuration gave it (the
    // configuration thread only).
    bool _roles_taken = false;
    bool _was_local = false;
    string _was_local_name;
    ClusterPort *_port = nullptr;
};

#endif
