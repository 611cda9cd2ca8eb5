// The machine queue toward a peer cluster's negotiator, behind the
// model's MzClusterCmQueue: MzMCluster::queueCM makes one on first use
// through the hook install() sets, and deletes it with the cluster. The
// frame installs it when a daemon's process object is made (a hook set by
// a static object of this file would be lost in a static link, where
// nothing else draws this file in).
//
// A cluster with a port for other clusters (secure_cm_port) is reached over
// an authenticated link (coremz/net/ClusterLink.h) made with this process's
// cluster key material (setKeys); the far end must prove to be that
// cluster. Without key material nothing goes out on such a queue (each
// connection fails and is logged). A cluster without one is reached on its
// negotiator port with this process's identity credential, as within a
// cluster.
#ifndef COREMZ_CLUSTERCMQUEUE_H
#define COREMZ_CLUSTERCMQUEUE_H

#include <memory>
#include <string>

#include "coremz/model/MzMCluster.h"

class ClusterKeys;
class MachineQueue;

class ClusterCmQueue : public MzClusterCmQueue {
  public:
    explicit ClusterCmQueue(const MzMCluster &cluster);
    // Sets MzMCluster::make_cm_queue to make one of these.
    static void install();
    // The key material links are made with from now on (null: none).
    static void setKeys(std::shared_ptr<ClusterKeys> keys);
    static std::shared_ptr<ClusterKeys> keys();
    // Makes each connection of q an authenticated link to the cluster
    // named, made with keys(); without key material it fails and is logged.
    static void linkSecurely(MachineQueue &q, const std::string &cluster);
    // Releases the queue: what still waits on it is cancelled.
    ~ClusterCmQueue() override;
    void enQueue(OutboundTransAction *tx) override;
    void drain() override;
    void unBlock() override;
    MachineQueue *queue() const { return _queue; }

  private:
    MachineQueue *_queue;
};

#endif
