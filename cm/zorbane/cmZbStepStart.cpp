/*
 * Readies the partition chosen for a step, records it once the step starts, and clears away
 * partitions that stand in its way. The step's list of interfering partitions links the methods:
 * releaseInterfering() begins destroying those still ready, interferingPartitionsAreFree() tells
 * whether all have become free, and prepare() removes what is left and empties the list. These
 * three work under the partition manager's lock, while record() updates the resource counts under
 * the machine's lock.
 */
#include "cm/zorbane/cmZbStepStart.h"

#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbCycleStart.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// Gives an empty name when the step has no job or the job no credential.
string owner_of(cmStep *step) {
    Job *j = step->job();
    return j != nullptr && j->credential() != nullptr ? j->credential()->user_name : string();
}

}  // namespace

// Returns true when the step may start. Without a partition or a manager it returns false and
// sends no message; the later failures also tell the step why.
bool cmZbStepStart::prepare(cmStep *step) {
    cmZbPartition *p = step->_zb_partition;
    if (p == nullptr || partitions == nullptr) return false;
    const string owner = owner_of(step);
    const StepVars &v = step->stepVars();
    MZ_WRITE_HOLD(hold, partitions->lock, "zb_part_manager.lock");
    for (const string &id : step->rareOrDefaults().interfering_partitions) {
        cmZbPartition *other = partitions->getPartition(id);
        // The step's own partition is spared even if it is listed, and partitions not made by the
        // negotiator are left alone.
        if (other != nullptr && other != p && other->made_by_negotiator) other->removePartition();
    }
    // The list is emptied before anything below can fail, so a failed attempt leaves no
    // interfering partitions recorded for the step.
    promoted([&] { step->clearInterferingPartitions(); });

    // Drops the manager's lock before logging and messaging the step. It returns false so that
    // callers can leave with one statement.
    auto fail = [&](const char *log, const string &message) {
        hold.release();
        dprintfx(D_ALWAYS, "%s", log);
        step->messages(message);
        return false;
    };
    if (p->in_control_system) {
        if (p->made_by_negotiator && p->setUser(owner) != 0)
            return fail("ZB: ERROR adding user to partition. Step returned back to idle queue\n",
                        "Error adding user to partition. Step returned to idle.\n");
    } else {
        if (p->addPartition(step) != 0)
            return fail("ZB: ERROR adding partition to DB. Step returned back to idle queue\n",
                        "Error adding partition to DB. Step returned to idle.\n");
        // Each call runs only while bad is 0, so the first failure skips the rest. With a user
        // list, users and owner are set before the partition is created; without one, the owner is
        // added after creation.
        int bad = 0;
        if (v.zb_user_list.size() > 0) {
            bad = p->ClearUsers();
            // "ALL" admits everyone: no user is added for it.
            for (int i = 0; i < v.zb_user_list.size() && bad == 0; i++)
                if (v.zb_user_list[i] != "ALL") bad = p->addUser(v.zb_user_list[i]);
            if (bad == 0) bad = p->setOwner(owner);
            if (bad == 0) bad = p->createPartition();
        } else {
            bad = p->createPartition();
            if (bad == 0) bad = p->addUser(owner);
        }
        if (bad != 0) {
            // The partition was already added, so it is taken out again and not left half set up.
            p->removePartition();
            string text = "Error booting partition or adding user";
            text += p->id;
            text += ". Step returned to idle.\n";
            return fail(
                "ZB: ERROR booting partition or adding user. Step returned back to idle queue\n",
                text);
        }
    }
    // Checked for existing and newly created partitions alike; the first base partition that is
    // not up sends the step back.
    for (cmZbBP *bp : p->bps) {
        if (bp->state == ZB_BP_UP) continue;
        hold.release();
        dprintfx(D_ALWAYS,
                 "ZB: ERROR A base partition (%s) assigned to job %s is not in UP state "
                 "(State=%s). Step returned back to idle queue\n",
                 bp->id.data(), step->id().data(), enum_to_string(bp->state));
        string text;
        dprintfToBuf(text, D_NOHEADER,
                     "A base partition (%s) assigned to this job is not in UP state.  Step "
                     "returned to idle.\n",
                     bp->id.data());
        step->messages(text);
        return false;
    }
    return true;
}

void cmZbStepStart::record(cmStep *step) {
    cmZbPartition *p = step->_zb_partition;
    if (p == nullptr) return;
    p->step = step;
    promoted([&] {
        cmStep::RareParts &r = step->rare();
        r.zb_assigned_partition = p->id;
        r.zb_partition_state = p->state;
        // What the start order carries to the schedd and its queries.
        step->zb_partition_allocated = p->id;
        step->zb_size_allocated = p->size;
        step->zb_partition_state = p->state;
        step->zb_job_state = r.zb_job_state;
    });
    dprintfx(D_ALWAYS, "MZ: ZB: Step %s: partition %s size %d connection %s\n", step->id().data(),
             p->id.data(), p->size, enum_to_string(p->connection));
    // For a partition that is not ready yet, the assignment is recorded but the machine's resource
    // counts stay untouched.
    if (p->state != ZB_PARTITION_READY || machine == nullptr) return;
    MZ_WRITE_HOLD(hold, machine->zb_machine_lock, "zb_machine.lock");
    // The requirements must be set up and counted for p first, because the resource updates below
    // work from them.
    machine->initializeRequirementsOnResources(p);
    machine->increaseRequirementsOnResourcesBy(p);
    if (p->reuse_weight > 0) machine->decreaseVirtualResourcesByRequirements(p);
    machine->increaseRealResourcesByRequirements(p);
}

// An empty list, an id the manager does not know or a missing manager counts as free; a single
// known partition in another state gives false.
bool cmZbStepStart::interferingPartitionsAreFree(cmStep *step) {
    if (partitions == nullptr) return true;
    MZ_READ_HOLD(hold, partitions->lock, "zb_part_manager.lock");
    for (const string &id : step->rareOrDefaults().interfering_partitions) {
        cmZbPartition *p = partitions->findPartition(id);
        if (p != nullptr && p->state != ZB_PARTITION_FREE) return false;
    }
    return true;
}

void cmZbStepStart::releaseInterfering(cmStep *step) {
    if (partitions == nullptr) return;
    string text = "Step waiting on following partitions to become FREE:\n";
    {
        MZ_WRITE_HOLD(hold, partitions->lock, "zb_part_manager.lock");
        for (const string &id : step->rareOrDefaults().interfering_partitions) {
            cmZbPartition *p = partitions->findPartition(id);
            if (p == nullptr) continue;
            // Partitions in other states, or already marked destroyed, are not destroyed again but
            // still appear in the message.
            if (p->state == ZB_PARTITION_READY && !p->destroyed) {
                cmZbCycleStart::setReuseWeight(p, 1);
                p->destroyPartition();
            }
            text += id;
            text += "\n";
        }
    }
    // Sent after the inner block has ended, so the manager's lock is no longer held.
    step->messages(text);
}
