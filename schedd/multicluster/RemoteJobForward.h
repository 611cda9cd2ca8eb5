// Forwarding a job to an outbound schedd of this cluster, which sends it
// on to its cluster (RemoteJobOutbound.h has the sending side).
#ifndef SCHEDD_REMOTEJOBFORWARD_H
#define SCHEDD_REMOTEJOBFORWARD_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/multicluster/RemoteJobOutbound.h"

// A job handed to an outbound schedd of this cluster (ForwardRemoteJobCmd,
// 138, on its schedd port), which sends it on: the conversation of a
// submission (the job, an answer, the executables, the job command file
// flag and file, an answer). The job stays here when the forward succeeds;
// a failure cleans it up (a moved job's move fails instead).
class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    // The first answers of an outbound schedd that has the job from an
    // earlier forward of the same move: taken then (being sent, or handed
    // over with its outcome still to come), nothing more is sent and the
    // move's outcome comes from there; still being taken in (that forward
    // may yet fail), the forward is tried again after the retry delay.
    enum { FORWARD_HELD_ALREADY = 2, FORWARD_BUSY = 3 };
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    // The next outbound schedd of the list that is not this one: 2, or 0
    // when none is left.
    int reQueueTx() override;
    // Queues the job to the first of hosts; false when nothing was queued.
    static bool forward(ScheddJob *record, const std::vector<string> &hosts,
                        const char *commandName);
    // Puts tx on the queue toward the schedd port of host, another schedd
    // of this cluster; false (tx untouched) without a daemon or a host.
    static bool enQueue(const std::string &host, OutboundTransAction *tx);

  private:
    static std::mutex _lock;
    static std::map<std::string, MachineQueue *> _queues;
};

#endif
