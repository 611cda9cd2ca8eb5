// Step state bookkeeping and the step checks that start-up recovery
// drives: the step counters, requeueing, verification of steps in flight,
// job commands to the startds of a step's machines, the forced transitions
// when a machine cannot be reached, and the end of a job whose steps have
// all ended.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "util/BTree.h"
#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/model/Machine.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "schedd/QdDaemon.h"
#include "schedd/QdJob.h"
#include "schedd/QdStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/ScheddStep.h"

namespace {

// Holds the position of one walk through the step tree: locate_first sets it and locate_next goes
// on from it.
struct StepSearchPath {
    BT_Path::List list{0, 5};
};

// The counter of a state; -1 for a state without one.
int counter_of(int state) {
    // Some states have no counter, REJECT_PENDING and VACATE_PENDING among them. Callers must test
    // for -1 before they index stepCounts.
    switch (state) {
        case Step::RUNNING:
            return QdDaemon::RUNNING_COUNT;
        case Step::STARTING:
            return QdDaemon::STARTING_COUNT;
        case Step::PENDING:
            return QdDaemon::PENDING_COUNT;
        case Step::IDLE:
            return QdDaemon::IDLE_COUNT;
        case Step::UNEXPANDED:
            return QdDaemon::UNEXPANDED_COUNT;
        case Step::REMOVED:
            return QdDaemon::REMOVED_COUNT;
        case Step::REMOVE_PENDING:
            return QdDaemon::REMOVE_PENDING_COUNT;
        case Step::COMPLETED:
            return QdDaemon::COMPLETED_COUNT;
        case Step::NOTRUN:
            return QdDaemon::NOTRUN_COUNT;
        case Step::PREEMPT_PENDING:
            return QdDaemon::PREEMPT_PENDING_COUNT;
        case Step::PREEMPTED:
            return QdDaemon::PREEMPTED_COUNT;
        case Step::RESUME_PENDING:
            return QdDaemon::RESUME_PENDING_COUNT;
        default:
            return -1;
    }
}

// Held steps are counted on top of their state: an idle step with hold 1 is in both IDLE_COUNT and
// HELD_COUNT. A completed or removed step is not held, whatever its hold says.
bool counts_as_held(Step *s) {
    switch (s->state_code) {
        case Step::IDLE:
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::UNEXPANDED: {
            int hold = s->stepVars().hold;
            return hold == 1 || hold == 2;
        }
        default:
            return false;
    }
}

// Depends on the numeric order of the Step states: everything from PENDING to VACATE_PENDING is
// included, so a state added between them becomes in flight too. The other three are named one by
// one.
bool in_flight(int state) {
    return (state >= Step::PENDING && state <= Step::VACATE_PENDING) || state == Step::PREEMPTED ||
           state == Step::PREEMPT_PENDING || state == Step::RESUME_PENDING;
}

string time_text(int64_t when) {
    if (when == 0) return string("UNKNOWN");
    char buf[64];
    time_t t = static_cast<time_t>(when);
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv);
    return string(buf);
}

// A thread of recovery or of a forced transition: the daemon, the record
// (with a step reference the thread gives back) and what it works on.
struct StepThread {
    QdDaemon *daemon;
    ScheddStep *record;
    MzMachine *machine;
    // The machine's place in the step when the thread was started; forced_thread checks that the
    // same machine is still there.
    int index;
    int status;
    // Empty when there is no message to leave on the machine's status.
    string reason;
};

// Carries out a transition prepared by start_forced. The thread owns its argument and the step
// reference that came with it, and gives up both at the end, also when nothing was applied.
void forced_thread(void *arg) {
    StepThread *t = static_cast<StepThread *>(arg);
    const char *label = t->status == Status::REJECTED  ? "forceRejectThread"
                        : t->status == Status::REMOVED ? "forceRemoveThread"
                                                       : "forceIdleThread";
    t->record->Lock(label);
    QdStep *st = t->record->step();
    Status *status = nullptr;
    // The step may have changed while this thread waited for the lock. If another machine now
    // holds the index, or none does, the transition is dropped rather than applied to the wrong
    // machine.
    if (st && st->machineAt(t->index, &status) == t->machine) {
        // Set before updateJobStatus, which may write the step to the job queue.
        if (status && !t->reason.empty()) status->setMessage(t->reason, Status::MESSAGE_ERROR);
        t->daemon->updateJobStatus(t->record, t->status, t->index);
    }
    t->record->UnLock(label);
    t->record->rel_stepRef(label);
    delete t;
}

// Its job reference is taken in enqueueStep and given back by the thread.
struct TerminatedThread {
    QdDaemon *daemon;
    ScheddJob *record;
};

// Ends the job on a thread of its own, because enqueueStep can be running under a step's lock
// while the end of the job deletes the job and its steps.
void steps_terminated_thread(void *arg) {
    TerminatedThread *t = static_cast<TerminatedThread *>(arg);
    t->daemon->stepsHaveTerminated(t->record);
    t->record->rel_ref("stepsHaveTerminated");
    delete t;
}

}  // namespace

// --- counters ---

void QdDaemon::setStepCounts(Step *step) {
    // Adds the step under its present state; dequeueStep is the reverse. The totals stay right as
    // long as the two calls come in pairs around each change.
    if (!step) return;
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", "QdDaemon::setStepCounts",
             count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", "QdDaemon::setStepCounts",
             count_lock.value());
    int c = counter_of(step->state_code);
    if (c >= 0) stepCounts[c]++;
    if (counts_as_held(step)) stepCounts[HELD_COUNT]++;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", "QdDaemon::setStepCounts",
             count_lock.value());
    count_lock.v();
}

// Must run while the step still has the state and hold it was counted with. If a running step were
// set to idle first, IDLE_COUNT would drop instead and RUNNING_COUNT would stay one too high.
void QdDaemon::dequeueStep(ScheddStep *record) {
    Step *step = record ? record->step() : nullptr;
    if (!step) return;
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", "QdDaemon::dequeueStep",
             count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", "QdDaemon::dequeueStep",
             count_lock.value());
    int c = counter_of(step->state_code);
    if (c >= 0) stepCounts[c]--;
    if (counts_as_held(step)) stepCounts[HELD_COUNT]--;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", "QdDaemon::dequeueStep",
             count_lock.value());
    count_lock.v();
}

// --- state changes ---

void QdDaemon::enqueueStep(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    int c = st->state_code;
    // Counting comes before the switch, so a step from the spool is in the totals even though its
    // job's end is not looked at yet.
    setStepCounts(st);
    switch (c) {
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::NOTRUN: {
            // A step read back from the spool is counted when recovery requeues
            // it, once every step of its job is in the registry.
            if (record->flags & ScheddStep::FROM_SPOOL) break;
            ScheddJob *jr = record->jobRecord();
            // A result of 0 is taken to mean that no step of the job is left to end, so just that
            // call starts the clean-up.
            if (jr && jr->incrementCompletedCount() == 0) {
                TerminatedThread *t = new TerminatedThread{this, jr};
                // Keeps the job record alive until the thread has run. If the thread cannot be
                // started, nobody else will release the reference and the argument, so both are
                // given back below.
                jr->get_ref("stepsHaveTerminated");
                if (startStartupThread(&steps_terminated_thread, t, "stepsHaveTerminated") < 0) {
                    dprintfx(D_ALWAYS, "enqueueStep: Cannot start thread to end job of step %s.\n",
                             record->stepId().data());
                    jr->rel_ref("stepsHaveTerminated");
                    delete t;
                }
            }
            break;
        }
        case Step::IDLE:
        case Step::UNEXPANDED:
            // Back to idle: the dispatch of before is over.
            st->start_time = 0;
            st->flags &= ~Step::FLAG_SCALE_ACROSS_WAIT;
            break;
        case Step::REJECT_PENDING:
            record->rejectCount++;
            break;
        default:
            break;
    }
}

void QdDaemon::requeueStep(ScheddStep *record, int state) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    // The order matters: uncount under the old state, change, count under the new one. With an
    // unchanged state the totals come out the same, but enqueueStep's other effects still happen,
    // and requeueAllSteps relies on that.
    dequeueStep(record);
    if (state != st->state_code) {
        st->changeState(state);
        st->recorded_state = state;
    }
    enqueueStep(record);
}

void QdDaemon::requeueAllSteps() {
    static const char *sig = "void QdDaemon::requeueAllSteps()";
    // The records are gathered under the shared tree lock and worked on after its release, so no
    // step lock is waited for while the tree is held.
    std::vector<ScheddStep *> records;
    dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", sig,
             globalScheddTreeLock.value());
    globalScheddTreeLock.pr();
    dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", sig,
             globalScheddTreeLock.value());
    StepSearchPath p;
    for (void *e = ScheddStepTreePath.locate_first(p.list); e;
         e = ScheddStepTreePath.locate_next(p.list)) {
        ScheddStep *r = static_cast<ScheddStep *>(e);
        // Keeps the record valid between the release of the tree lock and its turn in the second
        // loop.
        r->get_stepRef("requeueAllSteps");
        records.push_back(r);
    }
    dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", sig,
             globalScheddTreeLock.value());
    globalScheddTreeLock.v();
    for (ScheddStep *r : records) {
        r->Lock("requeueAllSteps");
        // Must be cleared before requeueStep, or enqueueStep would again leave the ended step out
        // of its job's completed count.
        r->flags &= ~ScheddStep::FROM_SPOOL;
        if (QdStep *st = r->step()) requeueStep(r, st->state_code);
        r->UnLock("requeueAllSteps");
        r->rel_stepRef("requeueAllSteps");
    }
}

// --- verification and job commands ---

void QdDaemon::verifyJobStatus(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n",
             record->stepId().data());
    // For an ended or idle step the schedd's own state is enough and goes to tellCM. In other
    // states the startds have to be asked.
    switch (st->state_code) {
        case Step::COMPLETED:
            tellCM(record, 8, st->completion_code);
            break;
        case Step::IDLE:
            tellCM(record, 11, 0);
            break;
        case Step::REMOVED:
            tellCM(record, 10, 0);
            break;
        case Step::NOTRUN:
            tellCM(record, 13, 0);
            break;
        default:
            // Command 55 is the verify request; jobCommandFailed treats its failure under the same
            // number.
            sendCommands(record, st, 55);
            break;
    }
}

void QdDaemon::tellCM(ScheddStep *record, int code, int status) {
    // Maps a report code to its slot in performanceCounts: 8 to 1, 10 to 2, 11 to 3 and 9 to 4.
    // Other codes, such as the 13 sent for NOTRUN, give 0 and are not counted.
    int counter = code == 8 ? 1 : code == 10 ? 2 : code == 11 ? 3 : code == 9 ? 4 : 0;
    if (counter > 0) {
        count_lock.p();
        performanceCounts[counter]++;
        count_lock.v();
    }
    MZ_NOT_BUILT("sending the job-state report to the central manager");
    dprintfx(D_SCHEDD, "tellCM: Step %s: %s (status %d) not sent to the central manager.\n",
             record ? record->stepId().data() : "", Step::stateName(code), status);
}

void QdDaemon::sendCommands(ScheddStep *record, QdStep *step, int command) {
    if (!record || !step) return;
    Vector<string> destinations(0, 5);
    for (int i = 0;; i++) {
        Status *status = nullptr;
        MzMachine *m = step->machineAt(i, &status);
        if (!m) break;
        // A machine without a status object in this step is left out of the destinations.
        if (status) destinations.insert(m->name());
    }
    if (destinations.size() == 0) {
        dprintfx(D_SCHEDD, "sendCommands: Step %s has no machine to send command %d to.\n",
                 record->stepId().data(), command);
        return;
    }
    string id = record->stepId();
    // The dispatch time goes along so that a failure can later be matched to this dispatch and not
    // to a newer one.
    sendHierJobCmd(id, command, destinations, nullptr, static_cast<long>(step->dispatch_time));
}

MachineQueue *QdDaemon::startdQueue(const string &machineName) {
    // Covers both the search and the insertion, so two threads asking for the same machine at once
    // do not create two queues. A queue is made at the first request for a name and found again by
    // later ones.
    std::lock_guard<std::mutex> l(_startd_queue_mutex);
    for (auto &entry : _startd_queues)
        if (entry.first == machineName) return entry.second;
    MachineQueue *q = new MachineQueue(machineName.data(), startdPort(), MZ_SOCKET_STREAM);
    _startd_queues.emplace_back(machineName, q);
    return q;
}

void QdDaemon::sendHierJobCmd(string &stepId, int command, Vector<string> &nodes, Vector<string> *,
                              long dispatchTime) {
    for (int i = 0; i < nodes.size(); i++) {
        const string &name = nodes[i];
        dprintfx(D_SCHEDD, "sendHierJobCmd: Job command %d for step %s to the startd on %s.\n",
                 command, stepId.data(), name.data());
        StartdJobCmdOutboundTransaction *tx =
            new StartdJobCmdOutboundTransaction(command, stepId, dispatchTime, name);
        Machine *m = Machine::find_machine(name.data());
        // The machine may be unknown here and m null; the queue is chosen by name alone, so the
        // command is queued either way.
        startdQueue(name)->enQueue(tx, m);
        // find_machine hands out a reference, which is given back once the command is queued.
        if (m) m->rel_ref("sendHierJobCmd");
    }
}

void QdDaemon::jobCommandFailed(const string &stepId, int command, int64_t dispatchTime,
                                const string &machine, int errorCode) {
    // Comes with a step reference, released at the end; an unknown step needs no release.
    ScheddStep *record = findStep(stepId, "jobCommandFailed");
    if (!record) {
        dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n",
                 stepId.data());
        return;
    }
    dprintfx(D_ALWAYS,
             "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error "
             "%s.Error code(%d)\n",
             machine.data(), stepId.data(), "cannot connect", errorCode);
    record->Lock("jobCommandFailed");
    QdStep *st = record->step();
    switch (command) {
        case 17:
            dprintfx(D_ALWAYS, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n",
                     stepId.data(), machine.data());
            break;
        case 55: {
            string sent = time_text(dispatchTime);
            int64_t current = st ? st->dispatch_time : 0;
            // A failure belonging to an earlier dispatch must not touch the present one: sent at
            // 1000 with the step now at 2000, it is just logged. Time 0 is accepted for any
            // dispatch.
            if (dispatchTime != 0 && dispatchTime != current) {
                dprintfx(D_ALWAYS,
                         "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch "
                         "time(%s) for step (%s).\n",
                         sent.data(), time_text(current).data(), stepId.data());
            } else {
                // Acts on the step only if bit 0x8 is set in the error code: 0x18 has it and
                // forces a transition, 0x4 does not and is logged.
                if ((errorCode & 0x8) && st) {
                    for (int i = 0;; i++) {
                        MzMachine *m = st->machineAt(i);
                        if (!m) break;
                        if (m->name() == machine) {
                            // Runs with the record locked. The thread it starts wants the same
                            // lock, so the transition takes place after the UnLock below.
                            noVerification(record, i);
                            break;
                        }
                    }
                }
                dprintfx(
                    D_ALWAYS,
                    "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                    sent.data(), stepId.data(), machine.data());
            }
            break;
        }
        default:
            dprintfx(D_ALWAYS, "H_FAILURE: Job command %d failed for step %s at machine (%s).\n",
                     command, stepId.data(), machine.data());
            break;
    }
    record->UnLock("jobCommandFailed");
    record->rel_stepRef("jobCommandFailed");
}

// --- forced transitions ---

void QdDaemon::noVerification(ScheddStep *record, int i) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    // Picks the transition by how far the step has come. One that is not running yet is rejected
    // on this machine, one that has been running is treated as vacated, and one being removed has
    // its removal completed. Idle and ended steps are left alone.
    switch (st->state_code) {
        case Step::PENDING:
        case Step::STARTING: {
            MzMachine *m = st->machineAt(i);
            string reason = string::format("Verification of step %s on %s failed.",
                                           record->stepId().data(), m ? m->name().data() : "");
            // The reason becomes an error message on the machine's status when forced_thread runs.
            forceReject(record, i, reason);
            break;
        }
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            forceIdle(record, i);
            break;
        case Step::REMOVE_PENDING:
            forceRemove(record, i);
            break;
        default:
            break;
    }
}

namespace {

// Hands the transition to a thread because callers may hold the record's lock, which forced_thread
// takes itself. An index without a machine ends the request quietly.
void start_forced(QdDaemon *d, ScheddStep *record, int i, int status, const string &reason,
                  const char *label, const char *verb) {
    QdStep *st = record->step();
    MzMachine *m = st ? st->machineAt(i) : nullptr;
    if (!m) return;
    // Must precede the start of the thread, which may finish, and drop its reference, before
    // startStartupThread returns here.
    record->get_stepRef(label);
    StepThread *t = new StepThread{d, record, m, i, status, reason};
    char name[32];
    // "forceReject" becomes "forceRejectThread", 17 characters, well within the 32.
    snprintf(name, sizeof name, "%sThread", label);
    int rc = d->startStartupThread(&forced_thread, t, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to %s step %s.  rc = %d\n", label, verb,
                 record->stepId().data(), rc);
        // No thread took over the argument or the reference, so both are released here.
        delete t;
        record->rel_stepRef(label);
        return;
    }
    dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to %s step.\n", label, rc, verb);
}

}  // namespace

void QdDaemon::forceReject(ScheddStep *record, int i, const string &reason) {
    if (record) start_forced(this, record, i, Status::REJECTED, reason, "forceReject", "reject");
}

void QdDaemon::forceRemove(ScheddStep *record, int i) {
    QdStep *st = record ? record->step() : nullptr;
    Status *status = nullptr;
    MzMachine *m = st ? st->machineAt(i, &status) : nullptr;
    if (!m || !status) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n",
                 "void QdDaemon::forceRemoveByMachine(ScheddStep*, MzMachine*)",
                 m ? m->name().data() : "", record ? record->stepId().data() : "");
        return;
    }
    // The machine's part has already ended. Going on would replace COMPLETED by REMOVED in its
    // status.
    if (status->state_code == Status::REMOVED || status->state_code == Status::COMPLETED) return;
    start_forced(this, record, i, Status::REMOVED, string(), "forceRemove", "remove");
}

void QdDaemon::forceIdle(ScheddStep *record, int i) {
    // VACATED is what makes updateJobStatus send a step in flight back to IDLE.
    if (record) start_forced(this, record, i, Status::VACATED, string(), "forceIdle", "vacate");
}

// Applies the state of one machine to the whole step, without asking the other machines. When one
// machine of a running step is vacated, its status becomes VACATED, the step moves from
// RUNNING_COUNT to IDLE_COUNT, and the result is stored. The callers hold the record's lock.
void QdDaemon::updateJobStatus(ScheddStep *record, int statusState, int machineIndex) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    Status *status = nullptr;
    MzMachine *m = st->machineAt(machineIndex, &status);
    // The old state has to be saved before state() replaces it. A caller passing the state already
    // stored, as jobStatusCommand does, leaves previous_state untouched.
    if (status && status->state_code != statusState) {
        status->previous_state = status->state_code;
        status->state(statusState);
    }
    // The step leaves a machine it can no longer run on: a vacated or
    // failed machine sends a step in flight back to idle, a rejected one
    // too (another machine may take it), a removed one ends it.
    switch (statusState) {
        case Status::VACATED:
        case Status::MACHINE_FAILED:
            // Once one machine's report has taken the step out of flight, the same report from its
            // other machines does not requeue or store it again.
            if (in_flight(st->state_code)) {
                tellCM(record, 11, 0);
                requeueStep(record, Step::IDLE);
                // Stored after requeueStep, so that the queue receives the new state and not the
                // old one.
                storeStep(st, "void QdDaemon::vacateStep(ScheddStep*)");
            }
            break;
        case Status::REJECTED:
            if (!in_flight(st->state_code)) break;
            tellCM(record, 9, 0);
            requeueStep(record, Step::IDLE);
            storeStep(st, "void QdDaemon::rejectStep(ScheddStep*, int)");
            break;
        case Status::REMOVED:
            if (!in_flight(st->state_code)) break;
            tellCM(record, 10, 0);
            requeueStep(record, Step::REMOVED);
            storeStep(st, "void QdDaemon::removeStep(ScheddStep*)");
            break;
        default:
            dprintfx(D_SCHEDD, "updateJobStatus: Step %s: status %s on %s recorded.\n",
                     record->stepId().data(), Status::stateName(statusState),
                     m ? m->name().data() : "");
            break;
    }
    // Looked at after each update, because this one may have ended the last active step. When all
    // four counters are zero the state moves on to DRAINED, and the timer is woken instead of
    // running out its interval.
    if (scheddState == DRAINING) {
        count_lock.pr();
        bool idle = stepCounts[RUNNING_COUNT] == 0 && stepCounts[PENDING_COUNT] == 0 &&
                    stepCounts[STARTING_COUNT] == 0 && stepCounts[REMOVE_PENDING_COUNT] == 0;
        count_lock.v();
        if (idle) {
            scheddState = DRAINED;
            cmUpdateTimer.wakeup();
        }
    }
}

void QdDaemon::storeStep(Step *step, const char *who) {
    // Without a job queue there is nothing to write to, and the change stays in memory.
    if (!jobQueue || !step) return;
    string id = step->id();
    bool trace = dprintf_flag_is_set(D_SPOOL);
    int64_t data0 = 0, file0 = 0;
    // The sizes serve the trace message alone, so they are not asked for otherwise.
    if (trace) {
        dprintfx(D_SPOOL, "(%s)Writing to job Q\n", id.data());
        data0 = jobQueue->dataSize();
        file0 = jobQueue->fileSize();
    }
    // A failed write is logged and not reported to the caller; the step keeps its new state in
    // memory.
    if (jobQueue->update(*step) < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot store updated step %s, errno = %d (%s)\n", who, id.data(),
                 errno, strerror(errno));
        return;
    }
    if (trace) {
        // Shows the growth and then the new total: from 5000 to 5200 bytes the line reads
        // +200(5200).
        int64_t data1 = jobQueue->dataSize(), file1 = jobQueue->fileSize();
        dprintfx(
            D_SPOOL,
            "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
            "+%lld(%lld)\n",
            who, id.data(), (long long)(data1 - data0), (long long)data1,
            (long long)(file1 - file0), (long long)file1);
    }
}

// --- status replay ---

void QdDaemon::startJobStatusCommand(void *stepRecord, void *machine) {
    ScheddStep *record = static_cast<ScheddStep *>(stepRecord);
    // jobStatusCommand takes no lock itself, so it is taken here around the call.
    record->Lock("startJobStatusCommand");
    if (theQdDaemon) theQdDaemon->jobStatusCommand(static_cast<MzMachine *>(machine), record);
    record->UnLock("startJobStatusCommand");
    record->rel_stepRef("startJobStatusCommand");
}

void QdDaemon::jobStatusCommand(MzMachine *machine, ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st || !machine) return;
    int index = -1;
    Status *status = nullptr;
    for (int i = 0;; i++) {
        Status *s = nullptr;
        MzMachine *m = st->machineAt(i, &s);
        if (!m) break;
        // Compares pointers and not names, so the caller must pass the very object the step holds.
        if (m == machine) {
            index = i;
            status = s;
            break;
        }
    }
    // Covers a machine that is not part of the step as well as one that has no status in it.
    if (!status) return;
    status->pending_update = 0;
    dprintfx(D_SCHEDD, "jobStatusCommand: Step %s: status %s of machine %s applied.\n",
             record->stepId().data(), status->stateName(), machine->name().data());
    // The state passed is the one just read from the status, so updateJobStatus changes no machine
    // state and just draws the consequences for the step.
    updateJobStatus(record, status->state_code, index);
}

// --- end of a job ---

void QdDaemon::stepsHaveTerminated(ScheddJob *jobRecord) {
    // The order counts: history, spool files and queue entry all need the job, so deleteJob comes
    // last.
    QdJob *job = jobRecord ? jobRecord->job() : nullptr;
    if (!job) return;
    string id = job->id();
    dprintfx(D_SCHEDD, "stepsHaveTerminated: Every step of job %s has ended.\n", id.data());
    // The steps not yet in the job history are written before the job goes.
    appendJobHistory(jobRecord);
    // The 1 says that the job ends for good, so files kept for a later run of a reserved job go as
    // well.
    clearSpoolDirectory(job, 1);
    // A failure here is logged and does not stop the job from leaving the registry.
    if (jobQueue && jobQueue->terminate(*job) < 0)
        dprintfx(D_ALWAYS,
                 "stepsHaveTerminated: Cannot remove job %s from the job queue (errno %d).\n",
                 id.data(), errno);
    deleteJob(job);
}
