/*
 * Adapts a MachineQueue to the model's per-cluster queue interface and picks its port. A positive
 * secure_cm_port gives a queue whose connections each run a TLS handshake through the link opener;
 * otherwise a plain queue goes to cm_port. Only the first cm host is used, and the keys are one
 * process-wide pointer guarded by a lock.
 */
#include "coremz/net/ClusterCmQueue.h"

#include <unistd.h>

#include <mutex>

#include "coremz/net/ClusterLink.h"
#include "coremz/net/MachineQueue.h"

namespace {
std::mutex keys_lock;
std::shared_ptr<ClusterKeys> current_keys;  // under keys_lock
}  // namespace

void ClusterCmQueue::install() {
    MzMCluster::make_cm_queue = [](const MzMCluster &c) -> MzClusterCmQueue * {
        return new ClusterCmQueue(c);
    };
}

void ClusterCmQueue::setKeys(std::shared_ptr<ClusterKeys> keys) {
    std::lock_guard<std::mutex> hold(keys_lock);
    current_keys = std::move(keys);
}

std::shared_ptr<ClusterKeys> ClusterCmQueue::keys() {
    std::lock_guard<std::mutex> hold(keys_lock);
    return current_keys;
}

ClusterCmQueue::ClusterCmQueue(const MzMCluster &c) {
    const char *host = c.cm_hosts.size() > 0 ? c.cm_hosts[0].data() : "";
    if (c.secure_cm_port <= 0) {
        _queue = new MachineQueue(host, c.cm_port, MZ_SOCKET_STREAM);
        return;
    }
    _queue = new MachineQueue(host, c.secure_cm_port, MZ_SOCKET_STREAM);
    linkSecurely(*_queue, c.name().data());
}

void ClusterCmQueue::linkSecurely(MachineQueue &q, const std::string &cluster) {
    q.setLinkOpener([cluster](int fd, int timeoutMs, std::string &why) -> FileDesc * {
        // Fetched at each connection, so keys set later serve the next one, and this copy keeps
        // them alive through the handshake if setKeys replaces them meanwhile.
        std::shared_ptr<ClusterKeys> k = ClusterCmQueue::keys();
        if (!k) {
            ::close(fd);
            why = "this process has no cluster key material";
            return nullptr;
        }
        return ClusterLink::connect(fd, *k, cluster, timeoutMs, why);
    });
}

ClusterCmQueue::~ClusterCmQueue() { _queue->rel_ref("ClusterCmQueue::~ClusterCmQueue()"); }

void ClusterCmQueue::enQueue(OutboundTransAction *tx) { _queue->enQueue(tx, nullptr); }

void ClusterCmQueue::drain() { _queue->drain(); }

void ClusterCmQueue::unBlock() { _queue->unBlockQueue(nullptr); }
