/*
 * Checks that a client's host and port are usable and keeps one outbound MachineQueue per host and
 * port in a map guarded by one mutex. ckptClientQueue passes the address check before it asks for
 * a queue, while apiClientQueue takes host and port as given. A released queue leaves the map at
 * once, so a later request for the same address makes a fresh queue while the old one drains on a
 * detached thread.
 */
#include "schedd/records/ApiClientQueues.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

bool apiClientAddress(const string &clientHost, int clientPort, string &host, int &port) {
    if (clientHost.length() == 0 || clientPort < 1 || clientPort > 65535) return false;
    MzConfig *c = MzNetProcess::theConfig;
    if (!c) return false;
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        c->get_stanza(clientHost.data(), STANZA_MACHINE), "apiClientAddress");
    if (!s) return false;
    // The stanza serves as proof that the host is a configured machine; nothing is read from it,
    // so its reference goes back before the outputs are written.
    s.release();
    host = clientHost;
    port = clientPort;
    return true;
}

bool apiClientOf(const Job *job, string &host, int &port) {
    return job && apiClientAddress(job->submit_host, job->api_port, host, port);
}

namespace {

std::mutex api_queues_mutex;
// Kept until the process ends: the reaper threads may still use it then.
auto *api_queues = new std::map<std::pair<std::string, int>, MachineQueue *>();

}  // namespace

MachineQueue *apiClientQueue(const string &host, int port) {
    // One lock spans look-up and insertion, so two threads asking for the same new address cannot
    // each make a queue.
    std::lock_guard<std::mutex> l(api_queues_mutex);
    auto key = std::make_pair(std::string(host.data()), port);
    auto it = api_queues->find(key);
    if (it != api_queues->end()) return it->second;
    MachineQueue *q = new MachineQueue(host.data(), port, MZ_SOCKET_STREAM);
    // A client that is gone must not hold its events for long.
    q->setConnectTimeout(5000);
    q->setTimeout(10000);
    (*api_queues)[key] = q;
    // The pointer comes without a reference taken for the caller; the one from new stays with the
    // map until releaseApiClientQueue.
    return q;
}

void releaseApiClientQueue(const string &host, int port) {
    MachineQueue *q = nullptr;
    {
        std::lock_guard<std::mutex> l(api_queues_mutex);
        auto it = api_queues->find(std::make_pair(std::string(host.data()), port));
        if (it == api_queues->end()) return;
        q = it->second;
        // Erased under the lock: of two releases for one address, just one finds the entry and
        // gives back the map's reference.
        api_queues->erase(it);
    }
    std::thread t;
    if (Thread::startJoinable(
            t,
            [q] {
                q->waitIdle(60000);
                q->rel_ref("releaseApiClientQueue");
            },
            "API client queue release") < 0) {
        // No thread to wait for its last events (logged): the queue is let
        // go here, and events it has not sent yet go with it.
        q->rel_ref("releaseApiClientQueue");
        return;
    }
    t.detach();
}

MachineQueue *ckptClientQueue(const string &stepId, const char *transaction,
                              const string &clientHost, int clientPort, string &host, int &port) {
    if (apiClientAddress(clientHost, clientPort, host, port)) return apiClientQueue(host, port);
    dprintfx(D_ALWAYS, "%s Unable to send %s transaction to host %s, machine object not found.\n",
             stepId.data(), transaction, clientHost.data());
    return nullptr;
}
