// Orders about one step to the startd of one of its machines, sent
// directly rather than down the fan-out tree: vacate (56), preempt (95),
// resume (96) and complete (89). Each writes the step id and the step's
// dispatch time, then reads the startd's one-int answer:
// - vacate: -1 means the startd refused; the step is rejected on that
//   machine. Three retries; then the step is forced idle there.
// - complete: 0 means the startd does not know the step; the step is
//   removed on that machine. Five retries; then it is removed there by
//   force.
// - preempt and resume: the answer changes nothing. Their retries are
//   bounded too (a dead startd must not hold its machine's queue for
//   ever); a dropped order is logged, and the step's verification or a
//   machine failure settles the step.
// Every forced path runs on a forced-transition thread, which takes the
// step's write lock; nothing here changes the step from the queue's thread.
#ifndef SCHEDD_SCHEDDSTARTDORDERS_H
#define SCHEDD_SCHEDDSTARTDORDERS_H

#include "coremz/runtime/string.h"
#include "schedd/fanout/OutboundStepTransAction.h"

class StartdStepOrderOutboundTransaction : public OutboundStepTransAction {
  public:
    // The order code, the step and the index of the machine in its list.
    StartdStepOrderOutboundTransaction(int code, ScheddStep *record, int machineIndex);
    ~StartdStepOrderOutboundTransaction() override;

    void do_command() override;
    int reInit(int retryCount) override;
    void cancel_requeue() override;

    // The retries an order of code gets before it is dropped.
    static int retriesOf(int code);
    int machineIndex() const { return _index; }
    int answer() const { return _answer; }

  private:
    const char *prefix() const;
    string machineName() const;

    int _index;
    int _answer = -2;
};

// The checkpoint abort order (94, kind 6) to the startd of one of the
// step's machines: the checkpoint parameters with the step's id, then the
// startd's one-int answer. Three retries, then dropped (logged). The order
// carries no seal of its own: the startd trusts it because it comes over
// the schedd's authenticated daemon connection.
class CkptAbortOrderOutboundTransaction : public OutboundStepTransAction {
  public:
    CkptAbortOrderOutboundTransaction(ScheddStep *record, int machineIndex);
    void do_command() override;
    int reInit(int retryCount) override;
    int answer() const { return _answer; }

  private:
    // The step's machine the order is for (its queue is the caller's).
    [[maybe_unused]] int _index;
    int _answer = -2;
};

#endif
