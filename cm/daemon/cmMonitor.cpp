// The negotiator's periodic monitors: the transaction statistics report and
// the machine monitor.
#include <ctime>
#include <vector>

#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/daemon/MonitorMachines.h"
#include "cm/outbound/CmOrders.h"
#include "cm/outbound/OutboundStepTransAction.h"
#include "cm/daemon/ShowThreadCount.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Machine.h"
#include "coremz/model/TransActionCounter.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

// Stopped for good, keeping no lock: the daemon's timers go one after
// another.
ShowThreadCount::~ShowThreadCount() { stop(); }

void ShowThreadCount::IntervalAction() {
    dprintfx(D_PERF, "ShowThreadCount::IntervalAction: Entered\n");
    TransActionCounter total;
    Machine::get_transaction_data(&total);
    static const struct {
        const char *label;
        int count;
    } lines[] = {
        {"Total Connections", TransActionCounter::TOTAL_CONNECTIONS},
        {"Failed Connections", TransActionCounter::FAILED_CONNECTIONS},
        {"Total Out Transactions", TransActionCounter::TOTAL_OUT},
        {"Failed Out Transactions", TransActionCounter::FAILED_OUT},
        {"Total In Transactions", TransActionCounter::TOTAL_IN},
        {"Failed In Transactions", TransActionCounter::FAILED_IN},
    };
    for (const auto &l : lines) dprintfx(D_ACCOUNT, "%s = %d.\n", l.label, total.getData(l.count));
    dprintfx(D_PERF, "ShowThreadCount::IntervalAction: Exiting\n");
}

// Stopped for good, keeping no lock: the daemon's timers go one after
// another.
MonitorMachines::~MonitorMachines() { stop(); }

void MonitorMachines::IntervalAction() {
    dprintfx(D_PERF, "MonitorMachines::IntervalAction: Entered\n");
    if (cm::thecm) cm::thecm->monitor_machines(interval() / 1000);
    dprintfx(D_PERF, "MonitorMachines::IntervalAction: Exiting\n");
}

namespace {

// Steps running on the machine, each held for the caller.
std::vector<RefHolder<cmStep>> running_steps_of(cmMachine *m) {
    std::vector<RefHolder<cmStep>> out;
    BTreeManager<cmStep, cmStep>::PathList l(0, 5);
    SemaphoreHolder queue(m->running_steps.lock, SemaphoreHolder::READ, "running_steps",
                          "void cm::monitor_machines(int)");
    for (void *e = m->running_steps.path.locate_first(l); e != nullptr;
         e = m->running_steps.path.locate_next(l)) {
        out.emplace_back(static_cast<cmStep *>(e), "void cm::monitor_machines(int)");
    }
    return out;
}

int running_count(cmMachine *m) {
    SemaphoreHolder queue(m->running_steps.lock, SemaphoreHolder::READ, "running_steps",
                          "void cm::monitor_machines(int)");
    return m->running_steps.tree.count();
}

}  // namespace

void cm::monitor_machines(int interval) {
    static const char *sig = "void cm::monitor_machines(int)";
    int64_t now = static_cast<int64_t>(time(nullptr));
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", interval);
    std::vector<cmMachine *> late, candidates;
    // Held until their notice is queued, also past a throw.
    std::vector<RefHolder<cmStep>> notify;

    // Survey.
    std::vector<cmMachine *> machines = machineSnapshot();
    // The snapshot's references go back when the round ends.
    std::vector<RefHolder<cmMachine>> held;
    for (cmMachine *m : machines) held.push_back(RefHolder<cmMachine>::adopt(m, sig));
    for (cmMachine *m : machines) {
        if (!machineIsConfigured(m->name())) continue;
        const char *n = m->name().data();
        SemaphoreHolder machine(m->machine_lock, SemaphoreHolder::READ, "cm_machine", sig);
        // A machine is judged by its startd's updates only once it has a
        // startd: a machine that only runs a schedd never sends one, and
        // taking it down would mark its schedd down with it.
        bool up =
            ((m->state_flags & cmMachine::CONNECTED) && m->startd_update_time != 0) || m->startd_up;
        if (up) {
            dprintfx(D_FULLDEBUG, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n",
                     n, static_cast<int>(now - m->startd_update_time), interval);
            if (now - m->startd_update_time > interval) late.push_back(m);
        }
        if (m->state_flags & cmMachine::VERIFY_WANTED) {
            dprintfx(D_FULLDEBUG, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", n);
            m->queueStartd(new VerifyJobsOutboundTransaction(MZ_CMD_VERIFY_JOBS, MZ_SOCKET_STREAM));
            m->state_flags &= ~cmMachine::VERIFY_WANTED;
        } else if (m->initiator_mismatch) {
            m->state_flags |= cmMachine::VERIFY_WANTED;
        }
        if (m->startd_update_time == 0 && running_count(m) > 0) {
            dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n",
                     n);
            if (!up) late.push_back(m);
        }
    }

    if (!late.empty() || machine_down_list.count() > 0) {
        SemaphoreHolder queues(update_queues_lock, SemaphoreHolder::WRITE, "Update Queues",
                               "monitor_machines");

        // Taking late machines down.
        for (cmMachine *m : late) {
            const char *n = m->name().data();
            SemaphoreHolder machine(m->machine_lock, SemaphoreHolder::WRITE, "cm_machine", sig);
            bool up = ((m->state_flags & cmMachine::CONNECTED) && m->startd_update_time != 0) ||
                      m->startd_up;
            if (up && now - m->startd_update_time > interval) {
                if (m->startd_up && running_count(m) > 0) {
                    dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n", n);
                    candidates.push_back(m);
                }
                dprintfx(D_ALWAYS, "cm_machine %s down\n", n);
                m->machine_down();
            } else if (m->startd_update_time == 0) {
                dprintfx(D_ALWAYS,
                         "cm_machine %s added tomachine-down-candidate list because there is "
                         "nostartd update\n",
                         n);
                candidates.push_back(m);
            }
        }

        // Working the down list as it stands now.
        std::vector<cmMachine *> listed;
        UiLink<cmMachine> *cur = nullptr;
        for (cmMachine *m = machine_down_list.next(cur); m != nullptr;
             m = machine_down_list.next(cur))
            listed.push_back(m);
        for (cmMachine *m : listed) {
            const char *n = m->name().data();
            SemaphoreHolder machine(m->machine_lock, SemaphoreHolder::WRITE, "cm_machine", sig);
            UiLink<cmMachine> *at = nullptr;
            if (m->startd_up) {
                machine_down_list.delete_elem(m, at);
            } else {
                m->down_count++;
                dprintfx(D_ALWAYS, "cm_machine %s down count is now %d\n", n, m->down_count);
                if (m->down_count >= 0 && (m->startd_update_time != 0 || m->down_count != 0)) {
                    machine_down_list.delete_elem(m, at);
                    for (RefHolder<cmStep> &held_step : running_steps_of(m)) {
                        cmStep *s = held_step.get();
                        dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n",
                                 s->id().data(), s->job_type);
                        s->rare().down_machines.insert(m->name());
                        cmMachine *schedd = s->_schedd_machine;
                        if (schedd && (schedd->state_flags & cmMachine::SCHEDD_UP))
                            m->may_be_down_notice = 1;
                        if (s->rareOrDefaults().down_machines.size() == 1) {
                            notify.push_back(std::move(held_step));
                        } else {
                            held_step.release();
                        }
                    }
                }
            }
        }

        // Filling the down list: those found down now are worked next time.
        for (cmMachine *m : candidates) {
            bool found = false;
            UiLink<cmMachine> *c = nullptr;
            for (cmMachine *x = machine_down_list.next(c); x != nullptr;
                 x = machine_down_list.next(c))
                if (x == m) found = true;
            dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n",
                     m->name().data(), found ? 1 : 0);
            if (!found) machine_down_list.insert_last(m);
        }

        // Notices to the schedds.
        for (RefHolder<cmStep> &held_step : notify) {
            cmStep *s = held_step.get();
            cmMachine *schedd = s->_schedd_machine;
            if (schedd && (schedd->state_flags & cmMachine::SCHEDD_UP)) {
                Vector<string> names(0, 5);
                for (int i = 0; i < s->rareOrDefaults().down_machines.size(); i++)
                    names.insert(s->rareOrDefaults().down_machines[i]);
                schedd->queueSchedd(new MachineDownCommand(s, names));
                dprintfx(D_FULLDEBUG, "Queued command MachineMayBeDown for step %s to %s\n",
                         s->id().data(), schedd->name().data());
            }
            s->rare().down_machines.clear();
            held_step.release();
        }
    }
}
