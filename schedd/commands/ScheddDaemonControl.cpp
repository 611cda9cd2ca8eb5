/*
 * Carries out the commands that act on the schedd as a whole: it drains, flushes or resumes it,
 * purges the orders for a machine, and reports performance counters. The inbound transactions read
 * a request and pass it to the current ScheddDaemonControl; without one they change nothing. State
 * changes go through scheddNextState() under state_mutex, and the central manager's update is then
 * woken so that it learns of them. Steps are visited through counted references, which each
 * visitor must give back after it has released the step's lock.
 */
#include "schedd/commands/ScheddDaemonControl.h"

#include <mutex>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/TransActionCounter.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/CtlParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/history/ScheddFairShareOrder.h"
#include "schedd/records/HeldRefs.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddJobHold.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/commands/ScheddModify.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/commands/ScheddPrioFlags.h"
#include "schedd/commands/ScheddQuery.h"
#include "schedd/fanout/ScheddStartdOrders.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/ScheddStepHold.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// Serialises the state changes of the spool checks with the commands'.
std::mutex state_mutex;

// Used for log texts only; a value outside the five states gives "Unknown" instead of failing.
const char *state_name(int s) {
    switch (s) {
        case ScheddStepHost::NORMAL:
            return "Avail";
        case ScheddStepHost::DRAINED:
            return "Drained";
        case ScheddStepHost::DRAINING:
            return "Draining";
        case ScheddStepHost::FLUSHED:
            return "Flushed";
        case ScheddStepHost::FLUSHING:
            return "Flushing";
    }
    return "Unknown";
}

// Every step record of the schedd, each with a step reference.
std::vector<ScheddStep *> held_steps(ScheddRegistry *d, const char *label) {
    // The caller owns one step reference per entry and must give each back with rel_stepRef. Steps
    // for which the registry finds no record are left out, so the list can be shorter than the
    // number of steps in the jobs.
    std::vector<ScheddStep *> out;
    for (RefHolder<ScheddJob> &r : adoptEach(d->heldJobs(label), label)) {
        std::vector<QdStep *> steps;
        {
            // The job is read-locked only while its step list is walked. The registry lookups come
            // after the lock is gone, while the job reference in r is still held.
            ScheddJobHold hold(r.get(), ScheddJobHold::READ, label);
            if (Job *j = r->job()) {
                UiLink<Step> *cur = nullptr;
                for (Step *s = j->getFirstStep(cur); s; s = j->getNextStep(cur))
                    if (QdStep *q = dynamic_cast<QdStep *>(s)) steps.push_back(q);
            }
        }
        for (QdStep *q : steps)
            if (ScheddStep *rec = d->findStep(q, label)) out.push_back(rec);
        r.release();
    }
    return out;
}

// A plain function, because scanQueuedSteps() takes a function pointer that carries no object; the
// control is therefore fetched through current().
void vacate_queued(ScheddStep *record) {
    if (ScheddDaemonControl *d = ScheddDaemonControl::current()) d->queueVacateOrder(record);
}

}  // namespace

// A pure function of its arguments. The old state matters only for a step's end: DRAINING with
// idle true becomes DRAINED, while DRAINING with steps left, or a state such as NORMAL or
// FLUSHING, is returned as it was. Drain and flush look only at idle, and resume looks at neither.
int scheddNextState(int state, ScheddStateEvent event, bool idle) {
    switch (event) {
        case SCHEDD_EVENT_DRAIN:
            return idle ? ScheddStepHost::DRAINED : ScheddStepHost::DRAINING;
        case SCHEDD_EVENT_FLUSH:
            return idle ? ScheddStepHost::FLUSHED : ScheddStepHost::FLUSHING;
        case SCHEDD_EVENT_RESUME:
            return ScheddStepHost::NORMAL;
        case SCHEDD_EVENT_STEP_END:
            return state == ScheddStepHost::DRAINING && idle ? ScheddStepHost::DRAINED : state;
    }
    return state;
}

// The index order is the order on the stream, so moving a counter changes what the receiver reads.
// Stops with 0 at the first counter that fails.
int ScheddPerfData::route(MzStream &s) {
    for (int i = 0; i < COUNTERS; i++)
        if (!s.route(counters[i])) return 0;
    return 1;
}

// --- the control of the schedd as a whole ---

bool ScheddDaemonControl::idle() { return _host.steps().idle(); }

// Scale-across steps are handled first, and only when this cluster is the scale-across main one;
// then the state moves to DRAINED if no work is left, or else to DRAINING. In the second case a
// later step-end event completes the drain: DRAINING, then idle, gives DRAINED.
void ScheddDaemonControl::drain(bool spoolError) {
    static const char *sig = "void ScheddDaemonControl::drain(bool)";
    dprintfx(D_PERF, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    // A spool-error drain runs on the thread whose spool access failed,
    // which may hold a step's lock: it takes no step lock and leaves the
    // update to the next timer tick.
    // this_cluster hands out a reference.
    RefHolder<MzCluster> c = RefHolder<MzCluster>::adopt(
        !spoolError && MzNetProcess::theConfig ? MzNetProcess::theConfig->this_cluster() : nullptr,
        sig);
    bool main = c && c->isScaleAcrossMain();
    // Only the answer in main is needed, so the cluster reference is not kept over the loop, which
    // takes step locks.
    c.release();
    if (main) {
        for (ScheddStep *record : held_steps(&_registry, sig)) {
            ScheddStepHold hold(record, ScheddStepHold::WRITE, sig);
            QdStep *st = record->step();
            if (st && (st->stepVars().flags & StepVars::FLAG_SCALE_ACROSS)) {
                switch (st->state_code) {
                    case Step::PENDING:
                    case Step::STARTING:
                    case Step::RUNNING:
                    case Step::COMPLETE_PENDING:
                    case Step::REJECT_PENDING:
                    case Step::REMOVE_PENDING:
                    case Step::VACATE_PENDING:
                    case Step::COMPLETED:
                    case Step::REMOVED:
                    case Step::CANCELED:
                    case Step::NOTQUEUED:
                        break;
                    default:
                        dprintfx(D_SCHEDD, "Remove scale-across step %s from all local clusters.\n",
                                 record->stepId().data());
                        _reports.tellClusterCMs(record, Step::REMOVED);
                        MZ_NOT_BUILT("the peer-cluster list of a scale-across step");
                        break;
                }
            }
            // The lock goes before the reference: once the reference is given back the record may
            // no longer be touched, not even to unlock it.
            hold.release();
            record->rel_stepRef(sig);
        }
    }
    // Asked before the mutex is taken, so that state_mutex covers just the change of state and the
    // mark that goes with it.
    bool idle_now = idle();
    {
        std::lock_guard<std::mutex> l(state_mutex);
        std::atomic<int> &state = _host.steps().scheddState;
        // The state is atomic, but reading it, computing the next one and storing that are
        // separate steps. The mutex keeps another change from slipping in between and being
        // overwritten.
        state = scheddNextState(state, SCHEDD_EVENT_DRAIN, idle_now);
        _spool.setDrainedBeforeSpoolError(!spoolError);
    }
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n",
             spoolError ? "false" : "true");
    dprintfx(D_SCHEDD, "DRAIN_COMMAND: Schedd is %s.\n", state_name(_host.steps().scheddState));
    if (!spoolError) _host.wakeCentralManagerUpdate();
}

// Returns to NORMAL from whatever state the schedd is in, and clears the drained mark in the same
// locked section, so that state and mark change together. With wake false the central manager's
// update is not woken from here.
void ScheddDaemonControl::resume(bool wake) {
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D_PERF, "@@@ ResumeSchedd\n");
    {
        std::lock_guard<std::mutex> l(state_mutex);
        _spool.setDrainedBeforeSpoolError(false);
        std::atomic<int> &state = _host.steps().scheddState;
        // The idle argument has no effect for this event.
        state = scheddNextState(state, SCHEDD_EVENT_RESUME, true);
    }
    if (wake) _host.wakeCentralManagerUpdate();
}

// Changes only the state: FLUSHED when idle, else FLUSHING. Unlike drain() it leaves the drained
// mark alone and does not visit scale-across steps.
void ScheddDaemonControl::flush() {
    dprintfx(D_PERF, "@@@ FlushSchedd\n");
    dprintfx(D_SCHEDD, "FLUSH_COMMAND: Schedd is flushing.\n");
    bool idle_now = idle();
    {
        std::lock_guard<std::mutex> l(state_mutex);
        std::atomic<int> &state = _host.steps().scheddState;
        state = scheddNextState(state, SCHEDD_EVENT_FLUSH, idle_now);
    }
    dprintfx(D_SCHEDD, "FLUSH_COMMAND: Schedd is %s.\n", state_name(_host.steps().scheddState));
    _host.wakeCentralManagerUpdate();
}

// Queues one vacate order for each machine of the step. The read lock is held over the whole loop,
// so the count and the machines belong to the same state of the step. A null record is ignored,
// and a record without a step has no machines to visit.
void ScheddDaemonControl::queueVacateOrder(ScheddStep *record) {
    static const char *sig = "void ScheddDaemonControl::queueVacateOrder(ScheddStep*)";
    if (!record) return;
    ScheddStepHold hold(record, ScheddStepHold::READ, sig);
    QdStep *st = record->step();
    int n = st ? st->machineCount() : 0;
    for (int i = 0; i < n; i++) {
        MzMachine *m = st->machineAt(i);
        // A missing machine costs only its own order: with three machines and the second missing,
        // orders go out for indexes 0 and 2.
        if (!m) {
            dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n",
                     record->stepId().data(), "(no machine)");
            continue;
        }
        // The index i goes along so that the order refers to this machine of the step. The queue
        // is found by the machine's name.
        _orders.startdQueue(m->name())->enQueue(
            new StartdStepOrderOutboundTransaction(MZ_CMD_STARTD_VACATE, record, i), m);
    }
}

// Takes ownership of the heap-allocated vector behind arg and deletes it on each path, also when
// there is no registry or no step orders and the loop does not run. The caller must not use the
// vector after handing it over.
void ScheddDaemonControl::forceVacatesThread(void *arg) {
    static const char *sig = "static void ScheddDaemonControl::forceVacatesThread(void*)";
    std::vector<string> *ids = static_cast<std::vector<string> *>(arg);
    ScheddRegistry *d = ScheddRegistry::current();
    ScheddStepOrders *orders = ScheddStepOrders::current();
    for (size_t i = 0; ids && d && orders && i < ids->size(); i++) {
        const string &id = (*ids)[i];
        // Steps are passed by id and looked up again here, since a step may have gone by the time
        // this runs. One that is not found is logged and the rest go on. A found record comes with
        // a reference, given back below.
        ScheddStep *record = d->findStep(id, sig);
        if (!record) {
            dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", sig,
                     id.data());
            continue;
        }
        dprintfx(D_SCHEDD, "%s: Found corresponding ScheddStep for %s.\n", sig, id.data());
        ScheddStepHold hold(record, ScheddStepHold::WRITE, sig);
        orders->vacateStep(record);
        hold.release();
        record->rel_stepRef(sig);
    }
    delete ids;
}

// Tells "no queue is known for this host" (-1) from "the queue had nothing to drop" (0). purge()
// relies on the difference to decide whether the machine is unknown.
int ScheddDaemonControl::cancelStartdOrders(const string &host) {
    MachineQueue *queue = _host.steps().knownStartdQueue(host);
    if (!queue) return -1;
    int n = queue->cancelTransactions();
    dprintfx(D_SCHEDD, "PURGE: %d orders to the startd on %s dropped.\n", n, host.data());
    return n;
}

// Works in a fixed order: pick the steps on the machine, cancel the orders queued to it, then
// queue vacate orders. Picking first means the steps are chosen by the counts as they were before
// the cancelling. A null host name is treated as an empty one.
void ScheddDaemonControl::purge(const char *hostName) {
    static const char *sig = "void ScheddDaemonControl::purge(char*)";
    string host(hostName ? hostName : "");
    RefHolder<Machine> known = RefHolder<Machine>::adopt(Machine::find_machine(host.data()), sig);
    // The steps that stand on a machine of that name (each with its own
    // machine records), with a step reference.
    std::vector<ScheddStep *> standing;
    for (ScheddStep *record : held_steps(&_registry, sig)) {
        bool on = false;
        ScheddStepHold hold(record, ScheddStepHold::READ, sig);
        // Stops at the first machine record that matches both by name and by having this step
        // queued; a record that is not a ScheddMachine is passed over.
        for (int i = 0; i < record->machineCount && !on; i++) {
            ScheddMachine *m = dynamic_cast<ScheddMachine *>(record->machines[i]);
            on = m && ScheddPeer::sameHostName(m->name().data(), host.data()) &&
                 m->queuedCount(record) > 0;
        }
        hold.release();
        // A matching step keeps its reference until its vacate orders are queued below; the others
        // give theirs back at once.
        if (on)
            standing.push_back(record);
        else
            record->rel_stepRef(sig);
    }
    // Every order queued to the machine's startd goes unsent; a cancelled
    // start or vacate order turns into a status of the machine.
    MzMachine *machine = dynamic_cast<MzMachine *>(known.get());
    // Stays 0 when the machine has a record, so only cancelStartdOrders() can make it negative.
    int dropped = 0;
    if (machine)
        machine->cancelTransactions();
    else
        dropped = cancelStartdOrders(host);
    // The machine counts as unknown only if it has no record, no step stands on it and no queue
    // exists for it. A known but empty queue gives 0 and goes on to the end.
    if (!known && standing.empty() && dropped < 0) {
        dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host.data());
        return;
    }
    // Besides the steps picked above, those queued on the machine's own record get vacate orders
    // too, through vacate_queued().
    if (known) {
        if (ScheddMachine *m = dynamic_cast<ScheddMachine *>(known.get()))
            m->scanQueuedSteps(&vacate_queued);
        known.release();
    }
    // Must follow the cancelling above; the other way round the new vacate orders could be dropped
    // along with the old ones.
    for (ScheddStep *record : standing) {
        queueVacateOrder(record);
        record->rel_stepRef(sig);
    }
    dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", host.data());
}

// Fills the counters by position: 0 to 4 describe steps, 5 to 9 are copied from performanceCounts,
// and 10 to 15 are the connection and transaction totals of the machines.
ScheddPerfData ScheddDaemonControl::performanceData() {
    ScheddPerfData p;
    TransActionCounter total;
    Machine::get_transaction_data(&total);
    // The order here fixes the positions: TOTAL_CONNECTIONS lands in counter 10 and FAILED_IN in
    // counter 15.
    const int types[] = {
        TransActionCounter::TOTAL_CONNECTIONS, TransActionCounter::FAILED_CONNECTIONS,
        TransActionCounter::TOTAL_OUT,         TransActionCounter::FAILED_OUT,
        TransActionCounter::TOTAL_IN,          TransActionCounter::FAILED_IN};
    for (int i = 0; i < 6; i++) p.counters[10 + i] = total.getData(types[i]);
    int steps = _registry.stepCount();
    ScheddStepMachine &m = _host.steps();
    using enum ScheddStepMachine::StepCounter;
    // The step counts and performanceCounts are read under one hold and so agree with each other.
    // The registry's step count and the machine totals were taken earlier and may differ slightly
    // from them.
    PlainHold hold(m.count_lock, PlainHold::READ);
    // Idle and unexpanded steps are reported as one number: 3 idle and 2 unexpanded give 5.
    p.counters[0] = m.stepCounts[IDLE_COUNT] + m.stepCounts[UNEXPANDED_COUNT];
    p.counters[1] = m.stepCounts[PENDING_COUNT];
    p.counters[2] = m.stepCounts[STARTING_COUNT];
    p.counters[3] = m.stepCounts[RUNNING_COUNT];
    p.counters[4] = steps;
    for (int i = 0; i < 5; i++) p.counters[5 + i] = m.performanceCounts[i];
    hold.release();
    return p;
}

// The stream must be switched to encoding first, since the request has just been decoded from it.
// Returns 1 only if the counters and the end of the record were both written.
int ScheddDaemonControl::performanceDataRequest(MzStream &stream) {
    ScheddPerfData p = performanceData();
    stream.encode();
    int rc = p.route(stream);
    if (rc) rc = stream.endofrecord(1);
    return rc ? 1 : 0;
}

// --- the transactions ---

ScheddStateInboundTransaction::~ScheddStateInboundTransaction() {}

// Holds the configuration's write lock from here to log_trans_end(), so a state change does not
// overlap with other holders of that lock. It is taken before the base class starts its part.
void ScheddStateInboundTransaction::log_trans_start() {
    if (MzNetProcess *d =
            ScheddDaemonControl::current() ? MzNetProcess::theMzNetProcess : nullptr) {
        d->configLock().write_lock("virtual void ScheddStateInboundTransaction::log_trans_start()");
        _config_locked = true;
    }
    InboundAdminTransAction::log_trans_start();
}

// Undoes the start in reverse: the base class first, then the lock. The unlock depends on
// _config_locked and not on a new test for a current control, which could give another answer by
// now.
void ScheddStateInboundTransaction::log_trans_end() {
    InboundAdminTransAction::log_trans_end();
    if (_config_locked) {
        _config_locked = false;
        if (MzNetProcess *d = MzNetProcess::theMzNetProcess)
            d->configLock().unlock("virtual void ScheddStateInboundTransaction::log_trans_end()");
    }
}

// One class serves three codes and tells them apart by command(). An ordered drain passes false,
// so that it handles scale-across steps and wakes the central manager's update, unlike a
// spool-error drain.
void ScheddStateInboundTransaction::do_command() {
    ScheddDaemonControl *d = ScheddDaemonControl::current();
    if (!d) return;
    switch (command()) {
        case MZ_CMD_DRAIN_SCHEDD:
            d->drain(false);
            break;
        case MZ_CMD_RESUME_SCHEDD:
            d->resume();
            break;
        case MZ_CMD_FLUSH_SCHEDD:
            d->flush();
            break;
        default:
            break;
    }
}

ControlInboundTransaction::~ControlInboundTransaction() {}

// Reads the parameters, answers, checks the sender and then purges. If the parameters cannot be
// read, _result is 0 and no answer is sent.
void ControlInboundTransaction::do_command() {
    MzStream &s = *_stream;
    dprintfx(D_PERF, "@@@ Purge\n");
    CtlParms parms(0);
    s.decode();
    _result = parms.route(s);
    if (!_result) {
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from mzctl.\n");
        return;
    }
    s.encode();
    // The 1 is sent before the administrator check and before any purging, so it tells the
    // requester only that the parameters arrived, not that a machine was purged.
    int ack = 1;
    if (!s.route(ack) || !s.endofrecord(1)) dprintfx(D_ALWAYS, "PURGE: Cannot send the answer.\n");
    // The administrator is the connection's user; the block's user fields
    // are the requester's own claim.
    if (!s.isAuthenticated() || !s.isMirozenAdministrator()) {
        dprintfx(D_ALWAYS, "PURGE: Only MZ admin is permitted to issue control commands.\n");
        return;
    }
    ScheddDaemonControl *d = ScheddDaemonControl::current();
    if (!d) return;
    if (parms.machines.size() == 0) {
        dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
        return;
    }
    // Hosts are purged one after another in the order given; one that is not known is logged by
    // purge() and does not stop the others.
    for (int i = 0; i < parms.machines.size(); i++) {
        dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", parms.machines[i].data());
        d->purge(parms.machines[i].data());
    }
}

ScheddDaemonInfoInboundTransaction::~ScheddDaemonInfoInboundTransaction() {}

// Only the low byte of the flags selects the data: 0x80 and 0x180 both give -128 and return the
// performance counters, while 0x7f gives 127 and is only logged.
void ScheddDaemonInfoInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    QueryParms parms(0);
    _result = parms.route(s);
    if (!_result) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    dprintfx(D_PERF, "@@@ DaemonInfo\n");
    ScheddDaemonControl *d = ScheddDaemonControl::current();
    // The flags' low byte, as a signed byte: negative asks for the
    // performance data.
    if (static_cast<signed char>(parms.flags & 0xff) < 0 && d) {
        _result = d->performanceDataRequest(s);
        return;
    }
    dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
}

// Three state codes share one handler, which reads the code again in do_command(); a further code
// registered for that class also needs a case there, or it is accepted and ignored.
void registerDaemonControlCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_DRAIN_SCHEDD, &CommandDriver<ScheddStateInboundTransaction>::run);
    t->registerCommand(MZ_CMD_RESUME_SCHEDD, &CommandDriver<ScheddStateInboundTransaction>::run);
    t->registerCommand(MZ_CMD_FLUSH_SCHEDD, &CommandDriver<ScheddStateInboundTransaction>::run);
    t->registerCommand(MZ_CMD_CONTROL, &CommandDriver<ControlInboundTransaction>::run);
    t->registerCommand(MZ_CMD_DAEMON_INFO, &CommandDriver<ScheddDaemonInfoInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_FLAGS, &CommandDriver<JobFlagsInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_PRIO, &CommandDriver<JobPrioInboundTransaction>::run);
    t->registerCommand(MZ_CMD_QUERY_JOBS, &CommandDriver<QueryInboundTransaction>::run);
    t->registerCommand(MZ_CMD_MODIFY_JOB, &CommandDriver<JobModifyInboundTransaction>::run);
    t->registerCommand(MZ_CMD_FAIR_SHARE_ORDER,
                       &CommandDriver<ScheddFairShareOrderInboundTransaction>::run);
}
