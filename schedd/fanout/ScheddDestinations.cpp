/*
 * Turns a job command about a step into orders to the machines that have to act on it.
 * sendCommands walks the step's machines and asks getDestinationNodes about each one, which sorts
 * the machine's name onto a list and may already move its status on. The lists are then sent as
 * one command, or as one per cluster for a step spread over clusters, once the changed state is
 * committed. The results are combined with a bitwise and, so a single machine that still owes an
 * answer makes the whole result 0.
 */
#include "schedd/fanout/ScheddDestinations.h"

#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/SpoolBatch.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"

namespace {

// The statuses in which a remove or a vacate goes out to the startd; for the other statuses these
// two commands send the machine nothing as a destination.
bool active_there(int s) { return (s >= 1 && s <= 4) || s == 18 || s == 19 || s == 20; }

// A verify (55) for this step is already queued to the machine: the
// startd has not reported on it since.
bool verify_outstanding(ScheddStep *record, const MzMachine *machine) {
    int i = record->machineIndexOf(machine);
    // A machine the record does not list, or a record without flags, counts as having no verify
    // queued, so the verify is sent.
    return i >= 0 && record->machineFlags &&
           (record->machineFlags[i] & ScheddStep::MACHINE_VERIFY_QUEUED);
}

void mark_verify(ScheddStep *record, const MzMachine *machine) {
    int i = record->machineIndexOf(machine);
    if (i >= 0 && record->machineFlags)
        record->machineFlags[i] |= ScheddStep::MACHINE_VERIFY_QUEUED;
}

}  // namespace

int getDestinationNodes(int command, ScheddStep *record, MzMachine *m, Status *status,
                        Vector<string> &destinations, Vector<string> &secondary) {
    static const char *sig =
        "int QdDaemon::getDestinationNodes(int, ScheddStep*, ScheddMachine*, Status*, "
        "Vector<string>&, Vector<string>&)";
    if (!record || !status) return 1;
    QdStep *st = record->step();
    ScheddMachine *machine = dynamic_cast<ScheddMachine *>(m);
    string name = m ? m->name() : string();
    // Read once before a requeue can change it, so the tests below judge the status the machine
    // had when the command came.
    int s = status->state_code;
    auto requeue = [&](int c) { record->requeueStep(machine, status, c); };
    switch (command) {
        // Remove: a machine in status 4 is requeued as 8, becomes a destination and gives 0. One
        // in status 12 goes on neither list but still gives 0, so the step is not yet done with
        // it.
        case 53:
            if (s == 0) {
                requeue(13);
                secondary.insert(name);
                return 1;
            }
            if (s == 14) {
                status->addVacateEvent(0);
                requeue(13);
                secondary.insert(name);
                return 1;
            }
            if (s == 11 || s == 13) {
                secondary.insert(name);
                return 1;
            }
            // Tested after statuses 0, 11, 13 and 14, so those rows still requeue and fill the
            // secondary list for such a step; only the order to the startd is left out.
            if (st && (st->flags & Step::FLAG_NO_ALLOCATE)) return 1;
            if (active_there(s)) {
                dprintfx(D_SCHEDD, "%s: Step %s queueing remove order to %s.\n", sig,
                         record->stepId().data(), name.data());
                requeue(8);
                destinations.insert(name);
                return 0;
            }
            return 0;
        // Verify gives 1 on each path, because nobody waits for its answer, and it leaves the
        // status as it is.
        case 55:
            if (s == 0 || s == 11 || s == 13) {
                secondary.insert(name);
                return 1;
            }
            if (verify_outstanding(record, machine)) {
                dprintfx(D_SCHEDD, "%s: Step %s has a verify outstanding on %s; none is queued.\n",
                         sig, record->stepId().data(), name.data());
                return 1;
            }
            // Marked as soon as the machine is chosen, so that a second verify before the mark is
            // cleared finds it and queues nothing.
            mark_verify(record, machine);
            destinations.insert(name);
            return 1;
        // Vacate: statuses 11 and 14 go back to 0, while an active one such as 3 becomes 10 and
        // waits for the startd. Statuses 12 and 15 put the name on the secondary list but still
        // give 0.
        case 56:
            if (s == 11) {
                requeue(0);
                secondary.insert(name);
                return 1;
            }
            if (s == 14) {
                status->addVacateEvent(0);
                requeue(0);
                secondary.insert(name);
                return 1;
            }
            if (s == 0) {
                secondary.insert(name);
                return 1;
            }
            if (active_there(s)) {
                dprintfx(D_SCHEDD, "%s: Step %s queueing vacate order to %s.\n", sig,
                         record->stepId().data(), name.data());
                requeue(10);
                destinations.insert(name);
                return 0;
            }
            if (s == 12 || s == 15) {
                secondary.insert(name);
                return 0;
            }
            return 0;
        // Complete: 0 and 13 become 11 without the name going on a list. Apart from 11, the
        // remaining statuses make the machine a destination, whether active or not.
        case 89:
            if (s == 0 || s == 13) {
                requeue(11);
                return 1;
            }
            if (s == 11) return 1;
            destinations.insert(name);
            return 0;
        default:
            return 1;
    }
}

namespace {

// The order leaves once the state change that made it is on disk: within
// a spool batch after its commit, else at once (the change was synced
// when it was stored).
void send_after_commit(ScheddStepOrders &orders, const string &id, int command,
                       const Vector<string> &destinations, const Vector<string> &secondary,
                       long dispatch) {
    // The lists are captured by value because the caller clears or drops them before a commit may
    // run this; orders is held by pointer and must still exist then. The copies inside are needed
    // because captured values are const here and sendHierJobCmd takes modifiable references.
    ScheddStepOrders *to = &orders;
    SpoolBatch::afterCommit([to, id, command, destinations, secondary, dispatch] {
        string step = id;
        Vector<string> nodes = destinations, second = secondary;
        to->sendHierJobCmd(step, command, nodes, &second, dispatch);
    });
}

}  // namespace

int sendCommands(ScheddStepOrders &orders, ScheddStep *record, QdStep *step, int command) {
    if (!record || !step) return 1;
    string id = record->stepId();
    long dispatch = static_cast<long>(step->dispatch_time);
    // The neutral start for the and below: a step with no machines gives 1.
    int result = 1;
    Vector<string> destinations(0, 5);
    Vector<string> secondary(0, 5);
    if ((step->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) && step->stepClusters()) {
        // One command per cluster, to the machines that cluster gave the
        // step.
        QdStep::ClusterCursor cur = nullptr;
        for (MzMCluster *c = step->firstStepCluster(cur); c; c = step->nextStepCluster(cur)) {
            QdClusterAttribute *a = step->clusterAttribute(cur);
            if (!a) continue;
            int here = 1;
            UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *mc = nullptr;
            while (auto *m = a->machines._associations.next(mc)) {
                if (!m->_object || !m->_attribute) continue;
                here &= getDestinationNodes(command, record, m->_object, m->_attribute,
                                            destinations, secondary);
            }
            // Secondary names travel only along with a destination; a cluster that has none of the
            // latter gets no command.
            if (destinations.size() > 0)
                send_after_commit(orders, id, command, destinations, secondary, dispatch);
            result &= here;
            // Without clearing, the next cluster's command would also name this cluster's
            // machines.
            destinations.clear();
            secondary.clear();
        }
        return result;
    }
    for (int i = 0;; i++) {
        Status *status = nullptr;
        MzMachine *m = step->machineAt(i, &status);
        if (!m) break;
        // An entry without a status is passed over, while a missing machine ends the list.
        if (!status) continue;
        result &= getDestinationNodes(command, record, m, status, destinations, secondary);
    }
    if (destinations.size() > 0)
        send_after_commit(orders, id, command, destinations, secondary, dispatch);
    else
        dprintfx(D_SCHEDD, "sendCommands: Step %s has no machine to send command %d to.\n",
                 id.data(), command);
    return result;
}
