// JobTerminate orders to one schedd sent as a group on one connection: the
// orders back to back, each with its code and record as a single order has
// them, the last one flushed, then their answers in the same order. A
// schedd carries out the orders it finds waiting together and answers them
// once they are synced; to any peer the group is what the same orders one
// after the other would be.
//
// The group takes orders while it waits unsent on the queue (the last
// transaction there, see JobTerminateCommand::queueTo), up to MAX_ORDERS. An
// order in it stays on its step's list of orders, so a step that gives its
// orders up leaves its order unsent. An answered order leaves the group
// (delivered, or refused and dropped); when the connection fails the
// orders not yet answered stay in it and the group is sent again while the
// schedd is marked up (the schedd answers an order for a step it already
// ended with 1).
#ifndef CM_JOBTERMINATEGROUP_H
#define CM_JOBTERMINATEGROUP_H

#include <mutex>
#include <vector>

#include "coremz/net/OutboundTransAction.h"

class JobTerminateCommand;

class JobTerminateGroup : public OutboundTransAction {
  public:
    enum { MAX_ORDERS = 256 };

    explicit JobTerminateGroup(JobTerminateCommand *first);
    ~JobTerminateGroup() override;

    // Takes order in while the group has not been sent and has room; false
    // otherwise (the order is then the caller's still). The order is on its
    // step's list already (enqueued(nullptr)), as for the constructor: add
    // runs under the machine queue's lock, where no step lock is taken.
    bool add(JobTerminateCommand *order);
    // Orders still in the group.
    size_t size();

    int executeCommand(MzStream *stream) override;
    void do_command() override {}
    int reInit(int retryCount) override;
    void cancel() override;

  private:
    // Done with an order: off its step's list and released.
    static void settle(JobTerminateCommand *order);
    void take(JobTerminateCommand *order);

    std::mutex _m;
    bool _closed = false;  // sent once or cancelled: takes no more orders
    std::vector<JobTerminateCommand *> _orders;
};

#endif
