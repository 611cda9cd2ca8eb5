// The machine queue toward a peer cluster's negotiator, behind the
// model's MzClusterCmQueue: MzMCluster::queueCM makes one on first use
// through the hook install() sets, and deletes it with the cluster. The
// frame installs it when a daemon's process object is made (a hook set by
// a static object of this file would be lost in a static link, where
// nothing else draws this file in).
#ifndef COREMZ_CLUSTERCMQUEUE_H
#define COREMZ_CLUSTERCMQUEUE_H

#include "coremz/model/MzMCluster.h"

class MachineQueue;

class ClusterCmQueue : public MzClusterCmQueue {
  public:
    ClusterCmQueue(const char *host, int port);
    // Sets MzMCluster::make_cm_queue to make one of these.
    static void install();
    // Releases the queue: what still waits on it is cancelled.
    ~ClusterCmQueue() override;
    void enQueue(OutboundTransAction *tx) override;
    MachineQueue *queue() const { return _queue; }

  private:
    MachineQueue *_queue;
};

#endif
