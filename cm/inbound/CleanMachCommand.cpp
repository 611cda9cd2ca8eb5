#include "cm/inbound/CleanMachCommand.h"

#include <vector>

#include "cm/inbound/CmRequest.h"
#include "cm/outbound/OutboundStepTransAction.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Machine.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"

int CleanMachCommand::commandFilter() {
    MzStream *s = stream();
    if (s != nullptr && s->isAuthenticated() && s->isMirozenAdministrator()) return 0;
    string why;
    if (cm_report_filter(*this, why) == 0) return 0;
    _refusal = "the sender is neither an administrator nor a daemon of the cluster (" + why + ")";
    return 1;
}

void CleanMachCommand::do_command() {
    static const char *sig = "virtual void CleanMachCommand::do_command()";
    ReservationContext *negotiator = ReservationContext::the();
    dprintfx(D_ALWAYS, "Got CleanMach command\n");
    dprintfx(D_PERF, "@@@ CleanMachCmd\n");
    _stream->decode();
    Element *e = nullptr;
    _result = Element::route_decode(*_stream, e);
    Vector<string> names(0, 5);
    bool ok = _result && e != nullptr && e->to_vector(names);
    if (e) Element::discard(e);
    if (!ok) {
        dprintfx(D_ALWAYS, "CleanMachCommand: routing error\n");
        _result = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "CleanMachCommand: number of machines to check = %d\n", names.size());
    if (negotiator == nullptr) return;

    MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
    // The Update Queues lock keeps the steps in place; no references.
    std::vector<cmStep *> affected;
    for (int i = 0; i < names.size(); i++) {
        RefHolder<Machine> found =
            RefHolder<Machine>::adopt(Machine::find_machine(names[i].data()), sig);
        cmMachine *m = dynamic_cast<cmMachine *>(found.get());
        if (m == nullptr) {
            found.release();
            dprintfx(D_ALWAYS, "Machine %s not found\n", names[i].data());
            continue;
        }
        const char *n = m->name().data();
        MZ_WRITE_HOLD(machine, m->machine_lock, "cm_machine");
        int count = m->running_steps.count();
        dprintfx(D_FULLDEBUG, "CleanMachCommand: checking machine =%s with %d steps running\n", n,
                 count);
        if (m->startd_up && count > 0) {
            std::vector<cmStep *> running;
            BTreeManager<cmStep, cmStep>::PathList l(0, 5);
            {
                MZ_READ_HOLD(queue, m->running_steps.lock, "running_steps");
                for (void *x = m->running_steps.path.locate_first(l); x != nullptr;
                     x = m->running_steps.path.locate_next(l))
                    running.push_back(static_cast<cmStep *>(x));
            }
            for (cmStep *s : running) {
                s->rare().down_machines.insert(m->name());
                cmMachine *schedd = s->_schedd_machine;
                if (schedd && (schedd->state_flags & cmMachine::SCHEDD_UP))
                    m->state_flags |= cmMachine::VERIFY_WANTED;
                if (s->rareOrDefaults().down_machines.size() == 1) {
                    affected.push_back(s);
                    dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n",
                             s->id().data(), s->job_type);
                }
            }
        }
        m->machine_down();
    }
    for (cmStep *s : affected) {
        cmMachine *schedd = s->_schedd_machine;
        if (schedd && (schedd->state_flags & cmMachine::SCHEDD_UP)) {
            Vector<string> down(0, 5);
            for (int i = 0; i < s->rareOrDefaults().down_machines.size(); i++)
                down.insert(s->rareOrDefaults().down_machines[i]);
            schedd->queueSchedd(new MachineDownCommand(s, down));
            dprintfx(D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n", s->id().data(),
                     schedd->name().data());
        }
        s->rare().down_machines.clear();
    }
}
