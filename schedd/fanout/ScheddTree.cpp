/*
 * Sends start orders and job commands to the startds of a step through hierarchical messages, and
 * settles the step when such a message fails on a machine. The senders collect machine names, wrap
 * an order or a command as the message's data, and hand the message to _orders; sendCommunique
 * starts it on its way, with tree_queue finding the queue of a machine. Failures come back by step
 * id, command code and machine name to jobCommandFailed, which works under the step's lock and
 * passes forced changes on to _orders.
 */
#include "schedd/fanout/ScheddTree.h"

#include <cstdio>
#include <ctime>

#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/DispatchTimeText.h"
#include "schedd/records/QdClusterAttribute.h"
#include "coremz/model/Job.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/fanout/ScheddJobCmd.h"
#include "schedd/fanout/ScheddJobStartOrder.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// Called back by rootSend with a machine name and the pointer given along with it. The queue goes
// out with a reference taken for the sender; an empty name gives null and takes none.
MachineQueue *tree_queue(const string &machine, void *arg) {
    ScheddStepOrders *d = static_cast<ScheddStepOrders *>(arg);
    if (machine.empty()) return nullptr;
    MachineQueue *q = d->startdQueue(machine);
    q->get_ref("int HierarchicalCommunique::rootSend(QueueFor, void*)");
    return q;
}

// Used for log text: machines a and b give "[0] a [1] b ", with a space at the end.
string destination_text(const Vector<string> &list) {
    string text;
    for (int i = 0; i < list.size(); i++) text += string::format("[%d] %s ", i, list[i].data());
    return text;
}

}  // namespace

// The pointer to _orders travels as a void pointer and tree_queue casts it back to
// ScheddStepOrders, so the two must agree on the type; the compiler cannot check it.
void ScheddFanoutTree::sendCommunique(HierarchicalCommunique *message) {
    // The payload is encoded on the send thread: its job's encoding takes
    // the step locks the caller may hold.
    message->rootSend(&tree_queue, &_orders);
    // The message is given up by passing it in: this drops the creator's reference, so the
    // functions below that create a message do not release it, and they must not use it after the
    // send.
    message->rel_ref("void QdDaemon::sendCommunique(HierarchicalCommunique*)");
}

// --- start orders ---

void ScheddFanoutTree::sendStartOrders(ScheddStep *record, QdStep *step) {
    if (!record || !step) return;
    // A step that allocates nothing gets no start order. For an interactive job the report to the
    // API is still made before returning.
    if (step->flags & Step::FLAG_NO_ALLOCATE) {
        dprintfx(D_SCHEDD, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n",
                 record->stepId().data());
        Job *job = step->job();
        if (job && job->isInteractive()) _reports.tellAPI(record);
        return;
    }
    // A scale-across step with no clusters listed falls through to the single tree at the end.
    if ((step->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) && step->stepClusterCount() > 0) {
        // One order per cluster, the master's cluster first.
        int first = 1;
        QdStep::ClusterCursor cur = nullptr;
        for (MzMCluster *c = step->firstStepCluster(cur); c; c = step->nextStepCluster(cur)) {
            // The cursor also selects the cluster's attribute, so this must be read before the
            // loop moves the cursor on.
            QdClusterAttribute *a = step->clusterAttribute(cur);
            if (!a) continue;
            Vector<string> list(0, 5);
            UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *mc = nullptr;
            while (auto *m = a->machines._associations.next(mc))
                if (m->_object) list.insert(m->_object->name());
            // A cluster without machines is skipped here, before first is cleared, so the first
            // cluster that really gets an order carries the 1. If A has no machines, B is sent
            // with 1 and C with 0.
            if (list.size() == 0) continue;
            hierarchicalJobStart(record, step, list, first, c);
            first = 0;
        }
        return;
    }
    Vector<string> list(0, 5);
    // machineAt gives null past the last machine, which ends the loop; the destinations keep the
    // step's machine order.
    for (int i = 0;; i++) {
        MzMachine *m = step->machineAt(i);
        if (!m) break;
        list.insert(m->name());
    }
    hierarchicalJobStart(record, step, list, 1, nullptr);
}

// Wraps one start order for the given machines and sends it. The destinations, data and originator
// must all be set before the send, because the message is given up there. A null cluster leaves
// the order's clusterName unset.
void ScheddFanoutTree::hierarchicalJobStart(ScheddStep *record, QdStep *step,
                                            Vector<string> &destinations, int first,
                                            MzMCluster *cluster) {
    static const char *sig =
        "void QdDaemon::hierarchicalJobStart(ScheddStep*, QdStep*, Vector<string>&, Boolean, "
        "MzMCluster*)";
    const string &id = record->stepId();
    // Tested before the message is created, so this way out has nothing to release.
    if (destinations.size() == 0) {
        dprintfx(D_ALWAYS, "H_JOB_START: Step %s has no machine to start on.\n", id.data());
        return;
    }
    HierarchicalCommunique *message = new HierarchicalCommunique(2, 4, 1);
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiated Hierachical Communique for step %s.\n",
             __func__, id.data());
    message->destination(destinations);
    // The flag is tested once outside the loop, so a long machine list costs nothing when this
    // logging is off.
    if (dprintf_flag_is_set(D_HIERARCHICAL))
        for (int i = 0; i < destinations.size(); i++)
            dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Added destination machine %s for step %s.\n",
                     __func__, destinations[i].data(), id.data());
    dprintfx(D_SCHEDD, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", __func__,
             id.data());
    // The holder keeps a reference to the order while it is filled in and attached, and is let go
    // after the message has been handed on.
    RefHolder<ScheddJobStartOrder> order(new ScheddJobStartOrder(first), sig);
    order->setStep(step);
    if (cluster) order->clusterName = cluster->name();
    dprintfx(D_SCHEDD,
             "H_JOB_START: %s: Set JobStartOrder as data for HierarchicalCommunique for "
             "step %s.\n",
             __func__, id.data());
    message->data(order.get());
    message->originator(_registry.ownMachineName());
    dprintfx(D_SCHEDD, "H_JOB_START: %s: HC originator is %s for step %s.\n", __func__,
             message->originator().data(), id.data());
    _orders.sendCommunique(message);
    order.release();
}

// --- job commands ---

void ScheddFanoutTree::sendHierJobCmd(string &stepId, int command, Vector<string> &nodes,
                                      Vector<string> *second, long dispatchTime) {
    // An empty list sends nothing and logs nothing; it returns before a message exists.
    if (nodes.size() == 0) return;
    HierarchicalCommunique *message = new HierarchicalCommunique(2, 4, 0);
    if (dprintf_flag_is_set(D_HIERARCHICAL))
        dprintfx(D_HIERARCHICAL,
                 "%s: Instantiated Hierachical Communique with transaction %s for step %s. "
                 "destination list = \" %s\"\n",
                 __func__, transaction_name(command), stepId.data(),
                 destination_text(nodes).data());
    message->destination(nodes);
    sendHierJobCmd(message, stepId, command, second, dispatchTime);
}

// Takes over a message whose destinations are already set, and does not check that there are any.
// The caller must not use the message afterwards, since the send gives up its reference.
void ScheddFanoutTree::sendHierJobCmd(HierarchicalCommunique *message, string &stepId, int command,
                                      Vector<string> *second, long dispatchTime) {
    static const char *sig = "void QdDaemon::sendHierJobCmd(HierarchicalCommunique*, ...)";
    RefHolder<ScheddJobCmd> cmd(new ScheddJobCmd(), sig);
    cmd->stepId = stepId;
    cmd->command = command;
    cmd->dispatchTime = dispatchTime;
    // A null list and an empty one are treated alike: the command's secondary list is left as it
    // was created.
    if (second && second->size() > 0) cmd->secondary(second);
    message->data(cmd.get());
    message->originator(_registry.ownMachineName());
    dprintfx(D_SCHEDD, "sendHierJobCmd: %s for step %s to %d startds.\n", jobCommandText(command),
             stepId.data(), message->destinationCount());
    _orders.sendCommunique(message);
    cmd.release();
}

// --- failures the tree reports ---

namespace {

// The failure of the startd could be acted on for a command: it could not
// be reached, it has no address, or it did not hold the step's dispatch.
bool machine_lost(int command, int code) {
    // The code is a set of bits, and one matching bit is enough.
    switch (command) {
        // A verification does not count a missing address as a lost machine: HIC_NO_ADDRESS alone
        // gives false here, but true for a remove, vacate or complete.
        case 55:
            return code &
                   (HierarchicalData::HIC_UNREACHABLE | HierarchicalData::HIC_DELIVERY_FAILED);
        default:
            return code & (HierarchicalData::HIC_UNREACHABLE | HierarchicalData::HIC_NO_ADDRESS |
                           HierarchicalData::HIC_DELIVERY_FAILED);
    }
}

}  // namespace

// Looks up the step, finds the machine in its list under the lock, and then acts by command.
// Remove, verify, vacate and complete can change the step when the machine counts as lost; the
// other codes are just logged.
void ScheddFanoutTree::jobCommandFailed(const string &stepId, int command, int64_t dispatchTime,
                                        const string &machine, int errorCode) {
    ScheddStep *record = _registry.findStep(stepId, "jobCommandFailed");
    if (!record) {
        dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n",
                 stepId.data());
        return;
    }
    string text;
    HierarchicalData::hicErrorString(errorCode, text);
    dprintfx(D_ALWAYS,
             "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error "
             "%s.Error code(%d)\n",
             machine.data(), stepId.data(), text.data(), errorCode);
    // Taken before the machine list, the status and the dispatch time are read, and held until
    // after the switch. The calls into _orders below therefore run with this lock held.
    record->Lock("jobCommandFailed");
    QdStep *st = record->step();
    MzMachine *m = nullptr;
    Status *status = nullptr;
    int index = -1;
    // The search leaves m, status and index describing the same machine. For a step on a and b and
    // a failure on c, the third machineAt gives null, so m is null and index stays -1.
    for (int i = 0; st && (m = st->machineAt(i, &status)) != nullptr; i++)
        if (m->name() == machine) {
            index = i;
            break;
        }
    // The last machineAt call was also given status to fill in, so it is cleared to keep it from
    // being taken for the status of an unknown machine.
    if (!m) status = nullptr;
    string sent = dispatchLogTime(dispatchTime);
    int64_t current = st ? st->dispatch_time : 0;
    // A time of 0 means that none was given and is not stale. With a current dispatch time of
    // 1000, an order of 900 is stale; without a step, current is 0 and any other time is stale.
    bool stale = dispatchTime != 0 && dispatchTime != current;
    switch (command) {
        case 17:
            dprintfx(D_HIERARCHICAL, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n",
                     stepId.data(), machine.data());
            break;
        case 53:
            // There is no test for staleness here: a remove is forced whatever dispatch it was
            // sent for, provided the machine is in the step's list and counts as lost.
            if (m && machine_lost(command, errorCode)) _orders.forceRemoveByMachine(record, m);
            dprintfx(D_HIERARCHICAL, "H_FAILURE: Remove failed for step %s at machine (%s).\n",
                     stepId.data(), machine.data());
            break;
        case 55:
            // A failed check of an earlier dispatch says nothing about the present one, so it must
            // not count against the step.
            if (stale) {
                dprintfx(D_ALWAYS,
                         "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch "
                         "time(%s) for step (%s).\n",
                         sent.data(), dispatchLogTime(current).data(), stepId.data());
                break;
            }
            if (index >= 0 && machine_lost(command, errorCode))
                _orders.noVerification(record, index);
            dprintfx(D_ALWAYS,
                     "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                     sent.data(), stepId.data(), machine.data());
            break;
        case 56:
        case 89: {
            const char *what = command == 56 ? "Vacate" : "Complete";
            // The test is for vacate alone; a complete with an old dispatch time goes on to the
            // status change below.
            if (command == 56 && stale) {
                dprintfx(D_ALWAYS,
                         "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch "
                         "time(%s) for step (%s).\n",
                         sent.data(), dispatchLogTime(current).data(), stepId.data());
                break;
            }
            if (machine_lost(command, errorCode)) {
                // A null status means there is nothing to mark. A status that has already ended is
                // left alone, so a late failure does not overwrite how the step really ended on
                // that machine.
                if (!status)
                    dprintfx(D_ALWAYS,
                             "H_FAILURE: Status requested for machine %s not allocated to step "
                             "%s.\n",
                             machine.data(), stepId.data());
                else if (!status->isTerminated()) {
                    // As though the startd had reported the step ended there.
                    status->state(command == 56 ? Status::VACATED : Status::COMPLETED);
                    // The new state must be set before this call, which is given the machine and
                    // the record but not the state.
                    _orders.jobStatusCommand(m, record);
                }
            }
            // Logged for a failure that did not count as a lost machine too, when the status was
            // left unchanged.
            if (command == 56)
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine "
                         "(%s).\n",
                         sent.data(), stepId.data(), machine.data());
            else
                dprintfx(D_HIERARCHICAL, "H_FAILURE: %s failed for step %s at machine (%s).\n",
                         what, stepId.data(), machine.data());
            break;
        }
        case 95:
            dprintfx(D_HIERARCHICAL, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n",
                     stepId.data(), machine.data());
            break;
        case 96:
            dprintfx(D_HIERARCHICAL, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n",
                     stepId.data(), machine.data());
            break;
        case 161:
            dprintfx(D_HIERARCHICAL,
                     "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n",
                     stepId.data(), machine.data());
            break;
        // An unknown code is logged and still leaves through the unlock below.
        default:
            dprintfx(D_HIERARCHICAL,
                     "H_FAILURE: received unknown command code for step %s from machine (%s).\n",
                     stepId.data(), machine.data());
            break;
    }
    // Each case must leave by break to get here; a return inside the switch would keep the lock
    // and the reference. The unlock comes first because the record may go away once its reference
    // is released.
    record->UnLock("jobCommandFailed");
    record->rel_stepRef("jobCommandFailed");
}
