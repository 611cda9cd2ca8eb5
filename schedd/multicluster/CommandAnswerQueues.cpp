/*
 * Keeps one MachineQueue per host and port in a process-wide map, so that successive answers to a
 * command share a queue. queue() first sweeps out idle entries through forgetIdle(), then finds or
 * creates the queue under queues_lock and enqueues once that lock is free. The map owns one
 * reference per entry; a last answer takes the entry out and passes that reference to a detached
 * thread.
 */
#include "schedd/multicluster/CommandAnswerQueues.h"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"

namespace {

struct Kept {
    MachineQueue *q = nullptr;
    long long told = 0;  // the last answer queued (s, monotonic)
};

std::mutex queues_lock;
// Kept until the process ends: the threads that let queues go may still
// run then.
auto *queues = new std::map<std::pair<std::string, int>, Kept>();

const char *const sig = "CommandAnswerQueues::queue()";

}  // namespace

long long CommandAnswerQueues::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t CommandAnswerQueues::forgetIdle(long long now, long long idleSeconds) {
    std::vector<MachineQueue *> gone;
    {
        std::lock_guard<std::mutex> hold(queues_lock);
        for (auto it = queues->begin(); it != queues->end();) {
            // Both tests must hold. With idleSeconds 3600 and told at 100, a queue stays at 3700
            // and can go from 3701 on, but an answer still pending keeps it however old it is.
            if (now - it->second.told > idleSeconds && it->second.q->pending() == 0) {
                gone.push_back(it->second.q);
                it = queues->erase(it);
            } else {
                ++it;
            }
        }
    }
    // Released outside the lock: a queue's end waits for its thread.
    for (MachineQueue *q : gone) q->rel_ref("CommandAnswerQueues: an idle command's queue");
    return gone.size();
}

size_t CommandAnswerQueues::open() {
    std::lock_guard<std::mutex> hold(queues_lock);
    return queues->size();
}

void CommandAnswerQueues::queue(const std::string &host, int port, OutboundTransAction *tx,
                                bool last) {
    const long long t = now();
    forgetIdle(t, FORGET_AFTER_SECONDS);
    MachineQueue *q;
    {
        std::lock_guard<std::mutex> hold(queues_lock);
        auto key = std::make_pair(host, port);
        auto it = queues->find(key);
        if (it == queues->end()) {
            q = new MachineQueue(host.c_str(), port, MZ_SOCKET_STREAM);
            q->setConnectTimeout(5000);
            q->setTimeout(10000);
            // A queue made for a last answer never enters the map: the reference it was created
            // with goes to the waiting thread below.
            if (!last) (*queues)[key] = Kept{q, t};
        } else {
            q = it->second.q;
            it->second.told = t;
            if (last) queues->erase(it);
        }
        // The map's reference goes with the last answer's queue.
        if (!last) q->get_ref(sig);
    }
    q->enQueue(tx, nullptr);
    if (!last) {
        // Gives back the reference taken under the lock, which kept q alive through enQueue() even
        // if another thread's forgetIdle() released the map's own meanwhile.
        q->rel_ref(sig);
        return;
    }
    try {
        std::thread([q] {
            q->waitIdle(60000);
            q->rel_ref("CommandAnswerQueues: the last answer's queue");
        }).detach();
    } catch (const std::system_error &) {
        // No thread could be started, so the reference is dropped here, without the wait for the
        // queue to go idle.
        q->rel_ref(sig);
    }
}
