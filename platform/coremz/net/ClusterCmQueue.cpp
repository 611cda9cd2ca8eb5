#include "coremz/net/ClusterCmQueue.h"

#include "coremz/net/MachineQueue.h"

void ClusterCmQueue::install() {
    MzMCluster::make_cm_queue = [](const char *host, int port) -> MzClusterCmQueue * {
        return new ClusterCmQueue(host, port);
    };
}

ClusterCmQueue::ClusterCmQueue(const char *host, int port)
    : _queue(new MachineQueue(host, port, MZ_SOCKET_STREAM)) {}

ClusterCmQueue::~ClusterCmQueue() { _queue->rel_ref("ClusterCmQueue::~ClusterCmQueue()"); }

void ClusterCmQueue::enQueue(OutboundTransAction *tx) { _queue->enQueue(tx, nullptr); }
