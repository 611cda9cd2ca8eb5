// The machine queue toward a peer cluster's negotiator, behind the
// model's MzClusterCmQueue: MzMCluster::queueCM makes one on first use
// through the hook this file installs, and deletes it with the cluster.
#ifndef COREMZ_CLUSTERCMQUEUE_H
#define COREMZ_CLUSTERCMQUEUE_H

#include "coremz/model/MzMCluster.h"

class MachineQueue;

class ClusterCmQueue : public MzClusterCmQueue {
  public:
    ClusterCmQueue(const char *host, int port);
    // Releases the queue: what still waits on it is cancelled.
    ~ClusterCmQueue() override;
    void enQueue(OutboundTransAction *tx) override;
    MachineQueue *queue() const { return _queue; }

  private:
    MachineQueue *_queue;
};

#endif
