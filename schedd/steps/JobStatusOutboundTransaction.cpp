// The step reports to the central manager and the operations that build,
// count, log and queue them.
#include "schedd/steps/JobStatusOutboundTransaction.h"

#include <vector>

#include "coremz/model/MzMCluster.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/SpoolBatch.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/NetStream.h"
#include "coremz/runtime/Semaphore.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/multicluster/ScheddPeerContact.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/steps/JobReportGroup.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"

// --- the report objects ---

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int command, ScheddStep *record)
    : OutboundStepTransAction(command, MZ_SOCKET_STREAM, nullptr, NO_REQUEUE) {
    setRouteLevels(2, 3);
    // A null record, or one without a step, still gives a usable object: the step fields below are
    // then not copied. What is copied is fixed here, so a report that waits in a queue tells the
    // dispatch time of the moment it was built.
    QdStep *st = record ? record->step() : nullptr;
    if (record) stepId = record->stepId();
    if (st) {
        dispatchTime = st->dispatch_time;
        // 1 needs both the vacate flag and the user hold flag; a step vacated without a user hold
        // gives 0. Only routeExtra reads the value.
        vacateHold = st->vacateFlag && (st->flags & Step::FLAG_USER_HOLD) ? 1 : 0;
    }
    dprintfx(D_SCHEDD,
             "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, "
             "dispatched at %s.\n",
             stepId.data(), dispatchText().data());
}

// Needs no record, so a report can be made for a step the schedd has no ScheddStep for. Dispatch
// time and hold flag keep their initial values.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(int command, const string &id)
    : OutboundStepTransAction(command, MZ_SOCKET_STREAM, nullptr, NO_REQUEUE), stepId(id) {
    setRouteLevels(2, 3);
    dprintfx(D_SCHEDD,
             "JobStatusOutboundTransAction instantiated with step id = %s, dispatched at %s.\n",
             stepId.data(), dispatchText().data());
}

JobStatusOutboundTransaction::~JobStatusOutboundTransaction() {}
CMCompletionOutboundTransaction::~CMCompletionOutboundTransaction() {}
CMRejectOutboundTransaction::~CMRejectOutboundTransaction() {}

void JobStatusOutboundTransaction::set_thread_control() { Thread::loseControl(); }

string JobStatusOutboundTransaction::dispatchText() const { return dispatchTimeText(dispatchTime); }

// The stream's version counts as soon as writeReport has set _stream; before that the base class
// answers. routeExtra depends on this order when it decides whether the receiver gets the hold
// flag.
int JobStatusOutboundTransaction::remoteVersion() {
    return _stream ? _stream->remoteVersion() : OutboundStepTransAction::remoteVersion();
}

// Command for the schedd's own central manager. 0 means that the state is not reported, and tellCM
// then builds nothing. RUNNING is 9 here; the 99 of a resumed step is chosen in the tellCM that
// takes a second state.
int JobStatusOutboundTransaction::localCode(int state) {
    switch (state) {
        case Step::PENDING:
            return 114;
        case Step::RUNNING:
            return 9;
        case Step::COMPLETED:
            return 10;
        case Step::REJECTED:
            return 11;
        case Step::REMOVED:
            return 8;
        case Step::VACATED:
            return 12;
        case Step::PREEMPTED:
            return 98;
        default:
            return 0;
    }
}

// Command for a peer cluster's central manager. PREEMPTED has a local code, 98, but none here, so
// a preempted step spread over clusters is reported to the own central manager only.
int JobStatusOutboundTransaction::remoteCode(int state) {
    switch (state) {
        case Step::PENDING:
            return 179;
        case Step::RUNNING:
            return 175;
        case Step::COMPLETED:
            return 178;
        case Step::REJECTED:
            return 174;
        case Step::REMOVED:
            return 176;
        case Step::VACATED:
            return 177;
        default:
            return 0;
    }
}

// Adds the item that follows the dispatch time in the record. 1 means go on, also when there is
// nothing to add; 0 means the stream failed. The hold flag goes only with MZ_CMD_JOB_VACATED and
// to a receiver of version 192 or later: at 191 the record ends after the dispatch time.
int JobStatusOutboundTransaction::routeExtra(MzStream &s) {
    if (command() != MZ_CMD_JOB_VACATED || remoteVersion() < 192) return 1;
    int flag = vacateHold;
    if (s.route(flag)) return 1;
    dprintfx(D_ALWAYS, "%s Cannot send step id %s to central manager. Will retry.\n", prefix(),
             stepId.data());
    return 0;
}

// Replaces the base class's item: the completion code is sent whatever the receiver's version. A
// copy is routed because route takes a reference it can also write to.
int CMCompletionOutboundTransaction::routeExtra(MzStream &s) {
    int code = completionCode;
    if (s.route(code)) return 1;
    dprintfx(D_ALWAYS,
             "%s Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
             prefix(), completionCode, stepId.data());
    return 0;
}

int CMRejectOutboundTransaction::routeExtra(MzStream &s) {
    string machine = rejectMachine;
    if (s.route(machine)) return 1;
    dprintfx(D_ALWAYS,
             "%s Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
             prefix(), rejectMachine.data(), stepId.data());
    return 0;
}

// The course of a report sent by itself: the record is written and flushed, then its answer is
// read. A failed write skips the read, since no answer can be expected; _result is 0 after either
// failure.
void JobStatusOutboundTransaction::do_command() {
    if (!(_result = writeReport(*_stream, true))) return;
    _result = readAnswer(*_stream);
}

// Writes one record: step id, dispatch time, the kind's own item if it has one, end of record. The
// receiver reads by position, so the order is fixed. The first failure returns 0 and leaves the
// record unfinished. With flush false a caller can write further reports before it reads the
// answers.
int JobStatusOutboundTransaction::writeReport(MzStream &s, bool flush) {
    _stream = &s;
    string when = dispatchText();
    dprintfx(D_SCHEDD,
             "%s Sending status update for step %s, dispatched at %s, to central manager.\n",
             prefix(), stepId.data(), when.data());
    s.encode();
    string id = stepId;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s Cannot send step id %s to central manager. Will retry.\n", prefix(),
                 stepId.data());
        return 0;
    }
    // The dispatch time travels as an int, so it is narrowed before it is routed.
    int t = i64toi32(dispatchTime);
    if (!s.route(t)) {
        dprintfx(
            D_ALWAYS,
            "%s Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
            prefix(), when.data(), stepId.data());
        return 0;
    }
    // No message here on failure: each routeExtra logs its own, naming the item that could not be
    // sent.
    if (!routeExtra(s)) return 0;
    if (!s.endofrecord(flush ? 1 : 0)) {
        dprintfx(D_ALWAYS,
                 "%s Cannot send endofrecord for step %s to central manager. Will retry.\n",
                 prefix(), stepId.data());
        return 0;
    }
    return 1;
}

// Call it once for each report written, in the order of writing, as the answers carry no step id
// that is checked here. The result says whether an answer could be read; the value of the answer
// does not change it.
int JobStatusOutboundTransaction::readAnswer(MzStream &s) {
    s.decode();
    int ack = 0;
    // The answer is a record of its own: the stream reaches it with a skip
    // (the next transaction of the batch skips past this one's).
    int ok = s.skiprecord() && s.route(ack);
    if (!ok)
        dprintfx(
            D_ALWAYS,
            "%s Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
            prefix(), stepId.data());
    return ok;
}

// --- building, counting and queueing ---

namespace {

bool scale_across(ScheddStep *r) {
    QdStep *st = r ? r->step() : nullptr;
    return st && (st->stepVars().flags & StepVars::FLAG_SCALE_ACROSS);
}

// A report to a peer cluster's central manager; one that comes before the
// peer's contact is known waits for it.
void queue_remote(OutboundTransAction *t, MzMCluster *cluster) {
    // The reference keeps the transaction alive until the queueing call has returned, even if the
    // queue is done with it earlier.
    RefHolder<OutboundTransAction> held(t, "queue_remote");
    if (cluster->flagIsSet(MzMCluster::CM_CONTACT_KNOWN))
        cluster->queueCM(t);
    else
        ScheddPeerContact::queueWhenKnown(cluster, t);
    held.release();
}

}  // namespace

// Without a cluster the report is for the own central manager, and a scale-across step's peers are
// told as well; with a cluster it is for that peer alone. Example: PENDING for a step with two
// peers queues 179 for each of them through tellClusterCMs, then 114 for the own central manager.
// The calls made for the peers carry a cluster and return before the scale-across test, so they do
// not fan out again.
void ScheddStepReports::tellCM(ScheddStep *r, int state, MzMCluster *cluster) {
    if (!r) return;
    // A peer known to be down is told nothing; one whose contact is not
    // known yet is told once it is (queue_remote).
    if (cluster && cluster->flagIsSet(MzMCluster::CM_CONTACT_KNOWN) &&
        !cluster->flagIsSet(MzMCluster::CLUSTER_UP))
        return;
    // The kinds with an item of their own: the step's completion code, and
    // no rejecting machine.
    if (state == Step::COMPLETED) {
        // A record without a step reports completion code 0.
        QdStep *st = r->step();
        _daemon.tellCM(r, state, st ? st->completion_code : 0, cluster);
        return;
    }
    if (state == Step::REJECTED) {
        _daemon.tellCM(r, state, string(), cluster);
        return;
    }
    if (cluster) {
        int code = JobStatusOutboundTransaction::remoteCode(state);
        if (code == 0) return;
        queue_remote(new JobStatusOutboundTransaction(code, r), cluster);
        return;
    }
    int code = JobStatusOutboundTransaction::localCode(state);
    if (code == 0) return;
    JobStatusOutboundTransaction *t = new JobStatusOutboundTransaction(code, r);
    if (scale_across(r)) tellClusterCMs(r, state);
    _daemon.doTellCM(t, r, state);
}

// The code comes from the caller and need not be the one stored in the step. A state other than
// COMPLETED is logged and dropped, because this command would tell the central manager of a
// completion.
void ScheddStepReports::tellCM(ScheddStep *r, int state, int completion, MzMCluster *cluster) {
    if (!r) return;
    if (state != Step::COMPLETED) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not "
                 "STATE_COMPLETED.\n",
                 r->stepId().data());
        return;
    }
    if (cluster) {
        queue_remote(
            new CMCompletionOutboundTransaction(MZ_CMD_REMOTE_JOB_COMPLETED, r, completion),
            cluster);
        return;
    }
    if (scale_across(r)) tellClusterCMs(r, Step::COMPLETED, completion);
    _daemon.doTellCM(new CMCompletionOutboundTransaction(MZ_CMD_JOB_COMPLETED, r, completion), r,
                     Step::COMPLETED);
}

// The machine may be empty, as it is when the general tellCM reports a rejection. A named one
// tells the central manager which machine to keep the step away from.
void ScheddStepReports::tellCM(ScheddStep *r, int state, const string &machine,
                               MzMCluster *cluster) {
    if (!r) return;
    if (state != Step::REJECTED) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not "
                 "STATE_REJECTED.\n",
                 r->stepId().data());
        return;
    }
    if (cluster) {
        queue_remote(new CMRejectOutboundTransaction(MZ_CMD_REMOTE_JOB_REJECTED, r, machine),
                     cluster);
        return;
    }
    if (scale_across(r)) tellClusterCMs(r, Step::REJECTED, machine);
    _daemon.doTellCM(new CMRejectOutboundTransaction(MZ_CMD_JOB_REJECTED, r, machine), r,
                     Step::REJECTED);
}

// Both commands report RUNNING, and the second state tells them apart: RESUME_PENDING gives 99,
// any other gives 9. Peers are not told from here, even for a scale-across step.
void ScheddStepReports::tellCM(ScheddStep *r, int state, Step::StepState other) {
    if (!r) return;
    if (state != Step::RUNNING) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s "
                 "was not STATE_RUNNING.\n",
                 r->stepId().data());
        return;
    }
    int code = other == Step::RESUME_PENDING ? 99 : 9;
    _daemon.doTellCM(new JobStatusOutboundTransaction(code, r), r, Step::RUNNING);
}

namespace {

// The peer clusters of the step, in the order of its cluster list, each
// with a reference the caller releases.
std::vector<MzMCluster *> peer_clusters(ScheddStep *r) {
    static const char *sig = "peer_clusters(ScheddStep*)";
    std::vector<MzMCluster *> peers;
    QdStep *st = r ? r->step() : nullptr;
    if (!st) return peers;
    QdStep::ClusterCursor cur = nullptr;
    for (MzMCluster *c = st->firstStepCluster(cur); c; c = st->nextStepCluster(cur)) {
        // The reference is taken during the walk, so the pointers stay valid while the reports are
        // queued, whatever happens to the step's list meanwhile.
        c->get_ref(sig);
        peers.push_back(c);
    }
    return peers;
}

// Gives back the references under the same name they were taken with, and empties the list so that
// none can be released twice.
void release(std::vector<MzMCluster *> &peers) {
    for (MzMCluster *c : peers) c->rel_ref("peer_clusters(ScheddStep*)");
    peers.clear();
}

}  // namespace

// Passing the cluster sends each call down the single-peer branch of tellCM. A step without peers
// gives an empty list and nothing is queued.
void ScheddStepReports::tellClusterCMs(ScheddStep *r, int state) {
    std::vector<MzMCluster *> peers = peer_clusters(r);
    for (MzMCluster *c : peers) _daemon.tellCM(r, state, c);
    release(peers);
}

void ScheddStepReports::tellClusterCMs(ScheddStep *r, int state, int completion) {
    std::vector<MzMCluster *> peers = peer_clusters(r);
    for (MzMCluster *c : peers) _daemon.tellCM(r, state, completion, c);
    release(peers);
}

void ScheddStepReports::tellClusterCMs(ScheddStep *r, int state, const string &machine) {
    std::vector<MzMCluster *> peers = peer_clusters(r);
    for (MzMCluster *c : peers) _daemon.tellCM(r, state, machine, c);
    release(peers);
}

// Counts, logs and queues a report for the own central manager. Peer reports go through
// queue_remote instead, so a scale-across step that completes is counted once, however many peers
// it has. Without a record the report is still queued, but neither counted nor logged.
void ScheddStepReports::doTellCM(OutboundTransAction *t, ScheddStep *r, int state) {
    static const char *sig = "QdDaemon::doTellCM";
    if (!t) return;
    t->get_ref(sig);  // the after-commit action's, given back when it has run
    if (r) {
        dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", sig,
                 _count_lock.value());
        // The lock covers the counters only and is released before the step is read and logged.
        PlainHold count_hold(_count_lock, PlainHold::WRITE);
        dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", sig, _count_lock.value());
        switch (state) {
            case Step::COMPLETED:
                _performance_counts[1]++;
                break;
            case Step::REMOVED:
                _performance_counts[2]++;
                break;
            case Step::VACATED:
                _performance_counts[3]++;
                break;
            case Step::REJECTED:
                _performance_counts[4]++;
                break;
            default:
                break;
        }
        dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", sig, _count_lock.value());
        count_hold.release();
        // The state is RUNNING for a started and for a resumed step alike, so the command has to
        // decide the label.
        const char *label = state == Step::RUNNING && t->command() == MZ_CMD_RESUMED_JOB
                                ? "JOB_RESUMED"
                                : Step::stateName(state);
        QdStep *st = r->step();
        string when = dispatchTimeText(st ? st->dispatch_time : 0);
        dprintfx(D_PERF, "doTellCM: (%s)%s to CM\n", r->stepId().data(), label);
        dprintfx(D_SCHEDD,
                 "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = "
                 "%d\n",
                 r->stepId().data(), when.data(), label, st ? st->machineCount() : 0);
    }
    // Within a spool batch the report leaves once the batch is synced: the
    // central manager never hears of a state the spool may not keep.
    JobStatusOutboundTransaction *report = dynamic_cast<JobStatusOutboundTransaction *>(t);
    ScheddCmReports *daemon = &_daemon;
    // The action may run after this method has returned, so it captures the daemon and the
    // transaction but not the record. The reference is released last, as the queueing still needs
    // the object.
    SpoolBatch::afterCommit([daemon, t, report] {
        if (report)
            daemon->queueStepReport(report);
        else
            daemon->queueJobUpdateToNegotiator(t);
        t->rel_ref(sig);
    });
}

void ScheddStepReports::closeReportGroup() { JobReportGroup::closeOpen(); }

// The group calls the function back with the transaction that is to be queued for the negotiator.
// The function captures the daemon, not this object, so it does not depend on how long this object
// lives.
int ScheddStepReports::queueStepReport(JobStatusOutboundTransaction *report) {
    ScheddCmReports *daemon = &_daemon;
    return JobReportGroup::queue(report, [daemon](OutboundTransAction *group) {
        return daemon->queueJobUpdateToNegotiator(group, true);
    });
}
