// A job command about one step for the startd of one machine: remove the
// step's files (17), verify the step (55) and the other orders the schedd
// sends to the machines of a running step.
//
// Until the startd fan-out tree carries these commands, each goes on a
// direct connection to the machine's startd (its startd queue): the code,
// then the step id and the dispatch time the command was issued for, the
// end of the record; the startd answers with one integer. A startd that
// cannot be reached gives the command up at the first failed send and
// reports the machine to QdDaemon::jobCommandFailed with error code 0x8,
// as the tree reports a destination it could not reach.
#ifndef SCHEDD_SCHEDDJOBCMD_H
#define SCHEDD_SCHEDDJOBCMD_H

#include <cstdint>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class StartdJobCmdOutboundTransaction : public OutboundTransAction {
  public:
    // Error code of a destination that could not be reached.
    enum { UNREACHABLE = 0x8 };

    StartdJobCmdOutboundTransaction(int command, const string &stepId, int64_t dispatchTime,
                                    const string &machine);
    ~StartdJobCmdOutboundTransaction() override;

    void do_command() override;
    // Gives the command up (0) after reporting the machine as unreachable.
    int reInit(int retryCount) override;

    const string &stepId() const { return _step_id; }
    const string &machine() const { return _machine; }
    int64_t dispatchTime() const { return _dispatch_time; }

  private:
    void report_failure();

    string _step_id;
    int64_t _dispatch_time;
    string _machine;
    bool _reported = false;
};

#endif
