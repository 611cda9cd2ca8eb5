// What the startds report to the schedd:
//   63 JobStatus: the step id, the dispatch time (one int), one routed
//      Status; the end of the record. Answered with one int: 1 taken, -1
//      refused (an unknown step, a dispatch time that is not 0 and not the
//      step's, a sender that holds no status in the step, a status that
//      has already ended). A taken status replaces the sender's stored one
//      and goes through the state machine (QdDaemon::jobStatusCommand);
//      the answer 1 comes once what that changed is synced to the spool.
//      The sender is a daemon of the cluster on one of the step's
//      machines, and only that machine's status changes.
//   158 HierarchicalStatusCmd: the step id, the dispatch time (one int), a
//      routed AttributedList<MzMachine, Status> of machines with their
//      statuses; the end of the record. Answered as 63. Only the pairs
//      whose machine is one of the step's are applied, and only when the
//      sender itself is one of the step's machines; other pairs are
//      refused and logged, and their machines (those of the cluster) are
//      told to remove the step (161). For a step the schedd does not hold
//      (or of another dispatch) every listed machine of the cluster gets
//      161. The machines a report names never touch the schedd's own
//      machine records.
//   102 HierarchicalFailure: the destinations of a fan-out message that
//      could not be served (coremz/net/HierarchicalCommunique.h); answered
//      1 when it could be read (-1 otherwise); its payload acts on them.
// A request that cannot be read is not answered.
#ifndef SCHEDD_SCHEDDSTATUSUPDATE_H
#define SCHEDD_SCHEDDSTATUSUPDATE_H

#include <cstdint>

#include "coremz/runtime/string.h"
#include "schedd/peers/ScheddInbound.h"

class MzMachine;
class QdStep;
class ScheddStep;

class StatusUpdateInboundTransaction : public InboundDaemonTransAction {
  public:
    using InboundDaemonTransAction::InboundDaemonTransAction;
    ~StatusUpdateInboundTransaction() override;
    // Status reports serialise on the step's lock alone.
    void set_thread_control() override;
    // A daemon of the cluster; on the main cluster of scale-across
    // scheduling any daemon identity, since the steps it divided run on the
    // other clusters' machines (one MUNGE key serves the set): a report is
    // taken only from one of its step's machines (senderMachine).
    int commandFilter() override;
    void do_command() override;

    // The machine of the step that the connection comes from: the step's
    // machine of the peer's name when the connection is from it, else the
    // first of the step's machines the connection is from; null when none.
    static MzMachine *senderMachine(MzStream &stream, Machine *peer, QdStep *step);

    // Set only by the tests' schedd program: called once a status taken
    // from a step's machine is stored and answered, with the step's id and
    // whether the status is a live one (the step not ended there).
    static void (*afterStatusTaken)(const string &stepId, bool live);
    // Set only by the tests' schedd program: asked before a refused status
    // of a step removed here while it runs on the sender sends the removal
    // there; true keeps that order back.
    static bool (*keepRefusedRemoval)(const string &stepId);
    // Set only by the tests' schedd program: called with the step's id
    // when a status has passed the first look and is about to take the
    // step's lock to be stored.
    static void (*beforeStatusLock)(const string &stepId);

  private:
    string _step_id;
    int64_t _dispatch_time = 0;
};

class HierarchicalStatusUpdateInboundTransaction : public InboundDaemonTransAction {
  public:
    using InboundDaemonTransAction::InboundDaemonTransAction;
    ~HierarchicalStatusUpdateInboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    // Most pairs a report may carry.
    enum { MAX_PAIRS = 8192 };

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
