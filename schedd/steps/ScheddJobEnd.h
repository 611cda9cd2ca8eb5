// The orders that end or move steps from outside their status flow: the
// central manager's removal (6), termination (133), not-run (65), machine
// failure (2), preempt (95) and resume (96); an interface client's job
// completion (89) and job check (72). The bodies live in the daemon's job
// ends (ScheddJobEnds.h); each transaction hands them its stream.
#ifndef SCHEDD_SCHEDDJOBEND_H
#define SCHEDD_SCHEDDJOBEND_H

#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "schedd/peers/ScheddInbound.h"

class CommandTable;
class ScheddJob;
class ScheddStep;
class Status;
class MzMachine;

class JobRemoveInboundTransaction : public InboundCmTransAction {
  public:
    JobRemoveInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~JobRemoveInboundTransaction() override;
    void do_command() override;
};

class JobTerminateInboundTransaction : public InboundCmTransAction {
  public:
    JobTerminateInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~JobTerminateInboundTransaction() override;
    void do_command() override;
};

// Only the central manager says that a step will not run.
class JobNotrunInboundTransaction : public InboundCmTransAction {
  public:
    JobNotrunInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~JobNotrunInboundTransaction() override;
    void do_command() override;
};

class JobPreemptInboundTransaction : public InboundCmTransAction {
  public:
    JobPreemptInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~JobPreemptInboundTransaction() override;
    void do_command() override;
};

class JobResumeInboundTransaction : public InboundCmTransAction {
  public:
    JobResumeInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~JobResumeInboundTransaction() override;
    void do_command() override;
};

// The job's owner or an administrator (the connection's identity) may
// complete a job; anyone else is answered -1.
class CompleteJobInboundTransaction : public InboundUserTransAction {
  public:
    CompleteJobInboundTransaction(MzStream &s, Machine *peer) : InboundUserTransAction(s, peer) {}
    ~CompleteJobInboundTransaction() override;
    void do_command() override;
};

class JobCheckInboundTransaction : public InboundTransAction {
  public:
    JobCheckInboundTransaction(MzStream &s, Machine *peer) : InboundTransAction(s, peer) {}
    ~JobCheckInboundTransaction() override;
    void do_command() override;
};

// The negotiator's machine failure: the step's statuses on the named
// machines become 14 (machine failed), are stored, and the step's status
// handling then moves the step.
class MachineFailureInboundTransaction : public InboundCmTransAction {
  public:
    MachineFailureInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    ~MachineFailureInboundTransaction() override;
    void do_command() override;
    // With the step locked: 1 changed and stored, 0 changed but the store
    // failed (undone), -1 a machine not the step's, -2 nothing to change.
    int updateStatusObjects();

    string stepId;
    ScheddStep *record = nullptr;
    MzMachine *lastFailed = nullptr;
    Vector<string> machines{0, 5};
    std::vector<Status *> changed;

  private:
    void undo();
};

// What a coscheduled sibling in state undergoes when another step of its
// job got status (13 removed, 15 vacated): Step::REMOVED, Step::VACATED,
// or -1 for nothing.
int coscheduleAction(int state, int status);

// Enters the handlers above in the schedd's command table.
void registerJobEndCommands(CommandTable *t);

#endif
