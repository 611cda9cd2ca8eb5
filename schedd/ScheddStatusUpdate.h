// What the startds report to the schedd:
//   63 JobStatus: the step id, the dispatch time (one int), one routed
//      Status; the end of the record. Answered with one int: 1 taken, -1
//      refused (an unknown step, a dispatch time that is not 0 and not the
//      step's, a sender that holds no status in the step, a status that
//      has already ended). A taken status replaces the sender's stored one
//      and goes through the state machine (QdDaemon::jobStatusCommand).
//      The sender is a daemon of the cluster on one of the step's
//      machines, and only that machine's status changes.
//   102 HierarchicalFailure: the destinations of a fan-out message that
//      could not be served (coremz/net/HierarchicalCommunique.h); answered
//      1 when it could be read (-1 otherwise); its payload acts on them.
// A request that cannot be read is not answered.
#ifndef SCHEDD_SCHEDDSTATUSUPDATE_H
#define SCHEDD_SCHEDDSTATUSUPDATE_H

#include <cstdint>

#include "coremz/runtime/string.h"
#include "schedd/ScheddCommands.h"

class MzMachine;
class QdStep;
class ScheddStep;

class StatusUpdateInboundTransaction : public InboundDaemonTransAction {
  public:
    using InboundDaemonTransAction::InboundDaemonTransAction;
    ~StatusUpdateInboundTransaction() override;
    // Status reports serialise on the step's lock alone.
    void set_thread_control() override;
    void do_command() override;

    // The machine of the step that the connection comes from: the step's
    // machine of the peer's name when the connection is from it, else the
    // first of the step's machines the connection is from; null when none.
    static MzMachine *senderMachine(MzStream &stream, Machine *peer, QdStep *step);

  private:
    string _step_id;
    int64_t _dispatch_time = 0;
};

class HierarchicalFailureInboundTransaction : public InboundDaemonTransAction {
  public:
    using InboundDaemonTransAction::InboundDaemonTransAction;
    ~HierarchicalFailureInboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
};

#endif
