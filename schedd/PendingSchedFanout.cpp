// Bodies of operations other work owns (the step records, the job start,
// mail, the API clients, the job commands), declared where their owners
// put them, for the fan-out tree and the state machine to call until the
// owners' versions land. Where a least body must act for a step to move
// on (a machine's status, the start of a step's executable, the running
// mark, the sorting of machines for a job command), it does only that.
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "schedd/QdDaemon.h"
#include "schedd/QdStep.h"
#include "schedd/ScheddStep.h"

void ScheddStep::requeueStep(int i, int c) {
    Status *status = nullptr;
    MzMachine *m = _step && i >= 0 ? _step->machineAt(i, &status) : nullptr;
    if (!m || !status) {
        dprintfx(D_SCHEDD, "requeueStep: Step %s has no status for machine index %d.\n",
                 _step_id.data(), i);
        return;
    }
    MZ_NOT_BUILT("the machine step queues of a machine's status change");
    if (status->state_code != c) status->previous_state = status->state_code;
    status->state(c);
}

void ScheddStep::purgeTransActions() { MZ_NOT_BUILT("purging a step's queued orders"); }

bool QdDaemon::fsmCheck(int stepState, int current, int reported) {
    static const int invalids[][3] = {
        {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::RUNNING},
        {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::SOME_RUNNING}};
    for (const auto &t : invalids)
        if (t[0] == stepState && t[1] == current && t[2] == reported) return false;
    return true;
}

void QdDaemon::setStepMessages(ScheddStep *record, int i) {
    QdStep *st = record ? record->step() : nullptr;
    Status *status = nullptr;
    if (st && i >= 0) st->machineAt(i, &status);
    if (!status || status->messages.size() == 0) {
        dprintfx(D_SCHEDD, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (int k = 0; k < status->messages.size(); k++) st->messages(status->messages[k]);
}

void QdDaemon::markStepRunning(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st || st->state_code == Step::RUNNING) return;
    bool interactive = isInteractive(st);
    for (int i = 0;; i++) {
        Status *status = nullptr;
        if (!st->machineAt(i, &status)) break;
        int s = status ? status->state_code : Status::IDLE;
        if (interactive && s != Status::READY) return;
        if (!interactive) {
            if (s != Status::RUNNING) return;
            break;  // a batch step runs once its first machine does
        }
    }
    st->start_count++;
    requeueStep(record, Step::RUNNING);
    if (interactive) tellAPI(record);
    tellCM(record, Step::RUNNING, 0);
    notifyUser(record, MAIL_RUNNING, Step::RUNNING);
    storeStep(st, "void QdDaemon::markStepRunning(ScheddStep*)");
}

void QdDaemon::tryToEnqueue(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    for (int i = 0;; i++) {
        Status *status = nullptr;
        if (!st->machineAt(i, &status)) break;
        if (!status || status->state_code != Status::READY) return;
    }
    if (st->state_code != Step::PREEMPT_PENDING) requeueStep(record, Step::STARTING);
    if (st->job_type == 1 || st->job_type == 2) {
        MzMachine *m = st->machineAt(0);
        if (!m) {
            dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
                     record->stepId().data(), "");
            return;
        }
        sendInitiateExec(record, 0);
        dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n",
                 record->stepId().data(), m->name().data());
    }
    storeStep(st, "void QdDaemon::tryToEnqueue(ScheddStep*)");
}

int QdDaemon::getDestinationNodes(int command, ScheddStep *record, MzMachine *machine,
                                  Status *status, Vector<string> &destinations,
                                  Vector<string> &secondary) {
    int s = status->state_code;
    bool active = (s >= Status::PENDING && s <= Status::RUNNING) || s == Status::PREEMPTED ||
                  s == 19 || s == 20;
    QdStep *st = record->step();
    auto set = [&](int c) {
        int i = machineIndex(record, machine);
        if (i >= 0) record->requeueStep(i, c);
    };
    switch (command) {
        case 53:
            if (s == Status::IDLE || s == Status::MACHINE_FAILED) {
                set(Status::REMOVED);
                secondary.insert(machine->name());
                return 1;
            }
            if (s == Status::COMPLETED || s == Status::REMOVED) {
                secondary.insert(machine->name());
                return 1;
            }
            if (st && (st->flags & Step::FLAG_NO_ALLOCATE)) return 1;
            if (active) {
                dprintfx(D_SCHEDD, "%s: Step %s queueing remove order to %s.\n", __func__,
                         record->stepId().data(), machine->name().data());
                set(8);
                destinations.insert(machine->name());
            }
            return 0;
        case 55:
            if (s == Status::IDLE || s == Status::COMPLETED || s == Status::REMOVED)
                secondary.insert(machine->name());
            else
                destinations.insert(machine->name());
            return 1;
        case 56:
            if (s == Status::COMPLETED || s == Status::MACHINE_FAILED) {
                set(Status::IDLE);
                secondary.insert(machine->name());
                return 1;
            }
            if (s == Status::IDLE) {
                secondary.insert(machine->name());
                return 1;
            }
            if (active) {
                dprintfx(D_SCHEDD, "%s: Step %s queueing vacate order to %s.\n", __func__,
                         record->stepId().data(), machine->name().data());
                set(10);
                destinations.insert(machine->name());
                return 0;
            }
            if (s == Status::REJECTED || s == Status::VACATED) secondary.insert(machine->name());
            return 0;
        case 89:
            if (s == Status::IDLE || s == Status::REMOVED) {
                set(Status::COMPLETED);
                return 1;
            }
            if (s == Status::COMPLETED) return 1;
            destinations.insert(machine->name());
            return 0;
        default:
            return 1;
    }
}

void QdDaemon::notifyUser(ScheddStep *record, int mail, int state) {
    MZ_NOT_BUILT("mail to the job's owner");
    dprintfx(D_SCHEDD, "notifyUser: Step %s: mail %d (%s) not sent.\n",
             record ? record->stepId().data() : "", mail, Step::stateName(state));
}

void QdDaemon::tellAPI(ScheddStep *) { MZ_NOT_BUILT("telling a step's API client"); }

void QdDaemon::tellCkptAPI(ScheddStep *) { MZ_NOT_BUILT("answering a step's checkpoint client"); }

void QdDaemon::doJobRemoveCommand(ScheddStep *record) {
    MZ_NOT_BUILT("the job remove command");
    // The step's own removal, which the command starts; the central manager
    // has been told of it already.
    if (record) record->flags |= 0x1;
    removeStep(record);
}

void QdDaemon::sendHoldCmd(ScheddStep *record, int holdType) {
    MZ_NOT_BUILT("the hold request to the central manager");
    dprintfx(D_SCHEDD, "sendHoldCmd: Step %s: %s hold request not sent.\n",
             record ? record->stepId().data() : "", holdType ? "system" : "user");
}

void QdDaemon::terminateCoscheduleSteps(ScheddStep *, int) {
    MZ_NOT_BUILT("ending the coscheduled steps of a step");
}
