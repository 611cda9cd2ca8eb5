/*
 * Handles an order naming machines to be taken down. The names are decoded from the stream first;
 * then, under the Update Queues lock, each known machine is marked down and its name is added to
 * the steps running there. A second pass sends one message per affected step to that step's
 * schedd, so a step spread over several named machines is reported once with all of them. Locks
 * are taken in the order queues, machine, running steps.
 */
#include "cm/CleanMachCommand.h"

#include <vector>

#include "cm/CmRequest.h"
#include "cm/OutboundStepTransAction.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "coremz/model/Machine.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"

// Returns 0 to accept and 1 to refuse. An authenticated administrator passes without the cluster
// check; for other senders cm_report_filter decides, and its reason is kept in _refusal for
// validateFailure.
int CleanMachCommand::commandFilter() {
    MzStream *s = stream();
    if (s != nullptr && s->isAuthenticated() && s->isMirozenAdministrator()) return 0;
    string why;
    if (cm_report_filter(*this, why) == 0) return 0;
    _refusal = "the sender is neither an administrator nor a daemon of the cluster (" + why + ")";
    return 1;
}

int CleanMachCommand::validateFailure() { return cm_report_refused(*this, _refusal); }

void CleanMachCommand::do_command() {
    static const char *sig = "virtual void CleanMachCommand::do_command()";
    static const char *who = "CleanMachCommand";
    cm *negotiator = cm::thecm;
    dprintfx(D_ALWAYS, "Got CleanMach command\n");
    dprintfx(D_PERF, "@@@ CleanMachCmd\n");
    _stream->decode();
    Element *e = nullptr;
    _result = Element::route_decode(*_stream, e);
    Vector<string> names(0, 5);
    // The outcome is saved before the element is discarded, because names can only be filled while
    // e exists.
    bool ok = _result && e != nullptr && e->to_vector(names);
    if (e) Element::discard(e);
    if (!ok) {
        // This return comes before any lock is taken, so there is nothing to release.
        dprintfx(D_ALWAYS, "CleanMachCommand: routing error\n");
        _result = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "CleanMachCommand: number of machines to check = %d\n", names.size());
    if (negotiator == nullptr) return;

    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", who);
    negotiator->update_queues_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", who);
    // The Update Queues lock keeps the steps in place; no references.
    std::vector<cmStep *> affected;
    for (int i = 0; i < names.size(); i++) {
        Machine *found = Machine::find_machine(names[i].data());
        cmMachine *m = dynamic_cast<cmMachine *>(found);
        if (m == nullptr) {
            // A record found under the name but of another type still carries the reference from
            // the lookup, which is given back here.
            if (found) found->rel_ref(sig);
            dprintfx(D_ALWAYS, "Machine %s not found\n", names[i].data());
            continue;
        }
        const char *n = m->name().data();
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, n);
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, n);
        int count = m->running_steps.count();
        dprintfx(D_FULLDEBUG, "CleanMachCommand: checking machine =%s with %d steps running\n", n,
                 count);
        if (m->startd_up && count > 0) {
            std::vector<cmStep *> running;
            BTreeManager<cmStep, cmStep>::PathList l(0, 5);
            // The steps are copied out under the list's own lock, so that lock is already released
            // when the loop below works on them.
            m->running_steps.lock.pr();
            for (void *x = m->running_steps.path.locate_first(l); x != nullptr;
                 x = m->running_steps.path.locate_next(l))
                running.push_back(static_cast<cmStep *>(x));
            m->running_steps.lock.v();
            for (cmStep *s : running) {
                s->_down_machines.insert(m->name());
                cmMachine *schedd = s->_schedd_machine;
                if (schedd && (schedd->state_flags & cmMachine::SCHEDD_UP))
                    m->state_flags |= cmMachine::VERIFY_WANTED;
                // The size is 1 only for the first name added. A step on machines A and B is
                // listed at A, and at B the size is 2, so it is not listed again.
                if (s->_down_machines.size() == 1) {
                    affected.push_back(s);
                    dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n",
                             s->id().data(), s->job_type);
                }
            }
        }
        // Runs even when the startd was not up or no step was running, and only after the running
        // steps have been collected.
        m->machine_down();
        m->machine_lock.v();
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, n);
        m->rel_ref(sig);
    }
    for (cmStep *s : affected) {
        cmMachine *schedd = s->_schedd_machine;
        if (schedd && (schedd->state_flags & cmMachine::SCHEDD_UP)) {
            Vector<string> down(0, 5);
            for (int i = 0; i < s->_down_machines.size(); i++) down.insert(s->_down_machines[i]);
            schedd->queueSchedd(new MachineDownCommand(s, down));
            dprintfx(D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n", s->id().data(),
                     schedd->name().data());
        }
        // Also cleared when the schedd is down and no message was queued. A name left behind would
        // make the next insert give size 2, and the step would be missed.
        s->_down_machines.clear();
    }
    negotiator->update_queues_lock.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", who);
}
