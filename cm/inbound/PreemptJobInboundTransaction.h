// The preempt and resume request (code 95) of mzpreempt: an administrator
// preempts the steps named by user, host, job or step by a preempt method,
// or resumes steps preempted before.
//
// The block is the core's MzPreemptParms. The requester is the user of the
// connection's MUNGE credential and only the cluster's administrators
// (MIROZ_ADMIN) may ask; the name in the block is not looked at. The answer
// is one int before any step changes: 0 accepted, -1 refused (not an
// administrator, a block that cannot be read or prepared, or a request that
// names nothing). Steps change under "Update Queues", the start
// collection's lock (backfill scheduler) and each step's write lock.
#ifndef CM_PREEMPTJOBINBOUNDTRANSACTION_H
#define CM_PREEMPTJOBINBOUNDTRANSACTION_H

#include "cm/inbound/JobControlCommands.h"

class PreemptJobInboundTransaction : public JobControlCommand {
  public:
    using JobControlCommand::JobControlCommand;
    // Taps the negotiate thread.
    ~PreemptJobInboundTransaction() override;
    void do_command() override;
    // 1 to act on the step, 0 to pass it over (logged).
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;

    // The name of a preempt method code ("suspend" .. "user_hold").
    static const char *methodName(int method);

    int request_type = 0;  // MzPreemptRequest
    int method = 0;        // MzPreemptMethod, 0 to 4
};

#endif
