/*
 * Carries the machine model, the partition table and the steps through one ordered pass, run(),
 * and offers the helpers for reusable partitions that the pass shares with other callers. Steps
 * are linked to partitions first, because a linked partition no longer counts as reusable; after
 * that, idle booted partitions are either freed or weighted and credited to the virtual counters.
 * Counter changes go through the model's requirement list: clear it, add partitions, apply once,
 * clear again. Pointers that outlive a lock are kept by counted references, and each lock is held
 * just for its own stage. A failed load skips every stage but the fair-share update.
 */
#include "cm/zorbane/cmZbCycleStart.h"

#include <algorithm>

#include "cm/state/cmFairShare.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbManager.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "coremz/model/ZbTypes.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

std::atomic<bool> cmZbCycleStart::partition_reuse{false};
void (*cmZbCycleStart::reservations)(const string *, std::vector<ZbPartition *> &) = nullptr;

namespace {

// Owner text given with the references taken, adopted and released in this pass, so both sides of
// a count carry the same tag.
const char *const SIG = "void Hard::initializeZorbaneResources(String*)";
const char *const MACHINE_LOCK = "zb_machine.lock";
const char *const MANAGER_LOCK = "zb_manager.lock";
const char *const PART_LOCK = "zb_part_manager.lock";

// The step's partition becomes p (null: none); the step's reference moves.
void set_partition(cmStep *s, cmZbPartition *p) {
    // The new reference is taken before the old one is dropped, so setting the partition the step
    // already has cannot bring its count to zero in between. Only the step's side changes;
    // link_step sets the back pointer p->step itself.
    if (p != nullptr) p->get_ref(SIG);
    if (s->_zb_partition != nullptr) s->_zb_partition->rel_ref(SIG);
    s->_zb_partition = p;
}

// A list of partitions each held by one reference, each at most once.
struct Held {
    std::vector<cmZbPartition *> list;
    ~Held() {
        for (cmZbPartition *p : list) p->rel_ref(SIG);
    }
    // Call this while the table lock or another reference keeps p alive. Null and duplicates are
    // ignored, so the destructor gives back exactly one reference per entry.
    void add(cmZbPartition *p) {
        if (p == nullptr || std::find(list.begin(), list.end(), p) != list.end()) return;
        p->get_ref(SIG);
        list.push_back(p);
    }
};

}  // namespace

int cmZbCycleStart::computeNodes(const cmZbMachine *m) {
    if (m == nullptr) return 0;
    // The cast on the first factor makes the whole product 64-bit. Base partitions of 8x8x8 in a
    // 4x4x2 machine give 512 * 32 = 16384; a product beyond the int range, or a negative one, is
    // reported as INT32_MAX.
    const int64_t n = int64_t(m->bp_size.x) * m->bp_size.y * m->bp_size.z * m->machine_size.x *
                      m->machine_size.y * m->machine_size.z;
    return n > INT32_MAX || n < 0 ? INT32_MAX : int(n);
}

void cmZbCycleStart::reusablePartitions(cmZbPartitionManager *pm,
                                        std::vector<cmZbPartition *> &out) {
    // An index, not an iterator, since push_back may move the storage. Entries the caller already
    // had in out keep their places; just the appended part is reordered.
    const size_t first = out.size();
    pm->forEach([&](cmZbPartition *p) {
        // The p->step test relies on link_step having run: before that, a booted partition in use
        // by a step could look idle. The pointers handed out carry no reference, so a caller that
        // drops the lock must take its own first.
        if (p->state == ZB_PARTITION_READY && p->external_job_id.length() == 0 &&
            p->made_by_negotiator && p->step == nullptr && p->reusable &&
            p->partition_type == ZB_HPC)
            out.push_back(p);
    });
    // The stable form keeps the table's order within the TORUS group and within the rest, so equal
    // candidates are tried in the same order.
    std::stable_partition(out.begin() + long(first), out.end(),
                          [](cmZbPartition *p) { return p->connection == ZB_TORUS; });
}

void cmZbCycleStart::setReuseWeight(cmZbPartition *p, int w) {
    // The weight is overwritten, not combined: a component shared by two partitions ends with the
    // weight of the last call. The fields belong to the model, so callers here hold the machine's
    // write lock.
    p->reuse_weight = w;
    for (cmZbBP *bp : p->bps) bp->reuse_weight = w;
    for (cmZbWire *wire : p->wire_list) wire->reuse_weight = w;
    for (cmZbNodeCard *nc : p->ncs) nc->reuse_weight = w;
}

void cmZbCycleStart::link_step(cmStep *s, const Vector<int> &db, const Vector<int> &st, int i) {
    // Step lock before table lock, and both stay held to the end, so the step's pointer, the
    // partition's back pointer and the copied states change together.
    MZ_WRITE_HOLD(step_hold, s->stepLock(), "Step");
    MZ_WRITE_HOLD(part_hold, partitions->lock, PART_LOCK);
    cmZbPartition *had = s->_zb_partition;
    if (had != nullptr) {
        // A partition planned for the step and not read back yet stays.
        if (!had->in_control_system) return;
        // A partition known to the control system is dropped and looked up again from the assigned
        // id. A step without such an id, or whose size is not counted, therefore ends up with no
        // partition.
        set_partition(s, nullptr);
    }
    const string assigned = s->rareOrDefaults().zb_assigned_partition;
    if (assigned.length() == 0 || !s->_zb_size_counted) return;
    cmZbPartition *p = partitions->findPartition(assigned);
    dprintfx(D_FULLDEBUG,
             "ZB: step's assigned partition id = %s; it is %sin the cmZbPartitionManager\n",
             assigned.data(), p == nullptr ? "not " : "");
    // The partition can be missing from the rebuilt table, so it is read individually. If that
    // fails, the step stays unlinked and its job data is left as it was.
    if (p == nullptr) {
        p = partitions->getPartition(assigned);
        if (p->loadResources() != 0) {
            dprintfx(D_FULLDEBUG,
                     "ZB: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in "
                     "database.\n",
                     SIG, s->id().data(), assigned.data());
            dprintfx(D_FULLDEBUG, "ZB: partition %s was not found in database.\n", assigned.data());
            return;
        }
    }
    // The state is kept twice, in the rare part and on the step itself; both copies must be set
    // together.
    s->rare().zb_partition_state = p->state;
    s->zb_partition_state = p->state;
    set_partition(s, p);
    // From here on reusablePartitions() passes over this partition, which protects it from being
    // freed or promised to another step.
    p->step = s;
    // run() presets db to -1, meaning no bridge job; st has no preset, so it is read only behind
    // this test.
    if (db[i] != -1) {
        cmStep::RareParts &r = s->rare();
        r.zb_job_id = db[i];
        r.zb_job_state = rm_to_ZbJobState_t(st[i]);
        s->zb_job_state = r.zb_job_state;
    }
    dprintfx(D_FULLDEBUG, "ZB: step %s assigned to partition %s\n", s->id().data(), p->id.data());
}

void cmZbCycleStart::preschedule_reusable_partitions() {
    std::vector<cmZbPartition *> list;
    Held held;
    {
        MZ_READ_HOLD(phold, partitions->lock, PART_LOCK);
        reusablePartitions(partitions, list);
        // References are taken under the lock because the list is used long after it is dropped,
        // while step locks are being acquired; taking those under the table lock would reverse
        // link_step's order.
        for (cmZbPartition *p : list) held.add(p);
    }
    dprintfx(D_FULLDEBUG, "ZB: Reusable partition count = %d\n", int(list.size()));
    if (list.empty()) return;
    // 2 doubles as the mark for unclaimed. Claims get 3, 4, 5 and so on in step order, and the
    // loop at the end turns that sequence round.
    std::vector<int> weight(list.size(), 2);
    int counter = 2;
    std::vector<cmStep *> steps;
    if (zorbane_steps) zorbane_steps(steps);
    cmZbPartition *none = nullptr;
    cmZbPlacement place(model, partitions, none);
    for (cmStep *s : steps) {
        // Adopted at the top of the body so that skipped steps give their reference back too. The
        // step lock is declared later and is thus released before the reference.
        RefHolder<cmStep> held = RefHolder<cmStep>::adopt(s, SIG);
        if (s->state_code == Step::IDLE && s->_waiting_start == 0) {
            MZ_WRITE_HOLD(step_hold, s->stepLock(), "Step");
            dprintfx(D_NEGOTIATE, "ZB: preschedule_zorbane_reusable_partitions: step = %s\n",
                     s->id().data());
            // A step claims at most one partition, the first unclaimed one that passes the check,
            // and a claimed one is not offered again. TORUS partitions stand first in the list and
            // so go first.
            for (size_t i = 0; i < list.size(); i++) {
                if (weight[i] != 2 || place.check_reusable_partition(s, list[i]) != 0) continue;
                weight[i] = ++counter;
                break;
            }
        }
    }
    MZ_WRITE_HOLD(mhold, model->zb_machine_lock, MACHINE_LOCK);
    for (size_t i = 0; i < list.size(); i++) {
        // The first claim weighs most, the last 3; unclaimed ones 2.
        if (weight[i] > 2) weight[i] = counter - weight[i] + 3;
        setReuseWeight(list[i], weight[i]);
        dprintfx(D_FULLDEBUG, "ZB: [%d] reuseWeight of partition %s is %d\n", int(i),
                 list[i]->id.data(), weight[i]);
    }
}

void cmZbCycleStart::virtualByReusablePartitions(cmZbMachine *model, cmZbPartitionManager *pm,
                                                 bool increase) {
    std::vector<cmZbPartition *> list;
    reusablePartitions(pm, list);
    if (list.empty()) return;
    VirtualSpaces *vs = virtual_spaces();
    // True for a window that starts at V0 and reaches at least V1. In any other window the
    // interference flag is ignored and every reusable partition is applied over the whole range.
    const bool top_dog = vs->current_index == 0 && vs->last_index >= 1;
    const char *sign = increase ? "+V" : "-V";
    auto apply = [&]() {
        if (increase)
            model->increaseVirtualResourcesByRequirements(nullptr);
        else
            model->decreaseVirtualResourcesByRequirements(nullptr);
    };
    // Requirements add up across calls, so leftovers from an earlier use would be applied along
    // with these partitions. An increase is undone by a later decrease only if the list, the flags
    // and the window are still the same.
    model->initializeRequirementsOnResources();
    bool left_out = false;
    for (cmZbPartition *p : list) {
        if (top_dog && p->top_dog_interference) {
            left_out = true;
            continue;
        }
        model->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_FULLDEBUG, "ZB: %s(%s) (reusable)\n", sign, p->id.data());
    }
    apply();
    if (!left_out) {
        // The requirement list lets go of its references.
        model->initializeRequirementsOnResources();
        return;
    }
    // One the top dog would take apart counts in V0 alone.
    model->initializeRequirementsOnResources();
    // left_out can only be set in the top-dog window, so testing the flag alone picks exactly the
    // partitions skipped above.
    for (cmZbPartition *p : list) {
        if (!p->top_dog_interference) continue;
        model->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_FULLDEBUG, "ZB: %s(%s) (reusable, interferes with top-dog)\n", sign,
                 p->id.data());
    }
    const int last = vs->last_index;
    // The window is shared state, narrowed for one call and then restored. With indexes 0 and 1,
    // the first group was applied to V0 and V1, while this group reaches V0 only.
    vs->last_index = vs->current_index;
    apply();
    vs->last_index = last;
    model->initializeRequirementsOnResources();
}

void cmZbCycleStart::run(const string *rid) {
    if (manager == nullptr || model == nullptr || partitions == nullptr) {
        dprintfx(D_ALWAYS, "ZB: ERROR - Zorbane is enabled but not configured properly.\n");
        // Without a model there is no size to report, so the fair share keeps its previous figure;
        // with one, the figure is still updated.
        if (model == nullptr) return;
        cmFairShare::setNumberOfZbCnodes(computeNodes(model), SIG);
        dprintfx(D_PERF_DETAIL, "initializeZorbaneResources: Exiting(%d)\n", 3009);
        return;
    }
    dprintfx(D_PERF_DETAIL, "initializeZorbaneResources: Entered\n");
    int rc;
    {
        MZ_WRITE_HOLD(hold, model->zb_machine_lock, MACHINE_LOCK);
        rc = manager->loadResources(model, 1);
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR on loading Zorbane resources (code=%d)\n", rc);
    } else {
        {
            MZ_WRITE_HOLD(hold, model->zb_machine_lock, MACHINE_LOCK);
            manager->readBPDrainFile(model);
            manager->cleanPartitionData(model);
        }

        std::vector<cmStep *> steps;
        if (zorbane_steps) zorbane_steps(steps);
        // Each step comes with a reference of its own, given back once it
        // is linked.
        std::vector<RefHolder<cmStep>> step_refs;
        step_refs.reserve(steps.size());
        for (cmStep *s : steps) step_refs.push_back(RefHolder<cmStep>::adopt(s, SIG));
        Vector<string> ids;
        Vector<int> db, st;
        for (size_t i = 0; i < steps.size(); i++) {
            ids[int(i)] = steps[i]->id();
            // ids, db and st run parallel to steps by index; -1 stays for a step that loadJobs()
            // finds no job for.
            db[int(i)] = -1;
        }
        {
            MZ_READ_HOLD(mhold, model->zb_machine_lock, MACHINE_LOCK);
            MZ_WRITE_HOLD(phold, partitions->lock, PART_LOCK);
            partitions->loadPartitions();
        }
        {
            // Also without steps: the partition-to-job table must be new.
            MZ_WRITE_HOLD(hold, manager->zb_manager_lock, MANAGER_LOCK);
            manager->loadJobs(ids, db, st);
        }
        // No machine, manager or table lock is held here, since link_step() begins with the step's
        // lock.
        for (size_t i = 0; i < steps.size(); i++) {
            link_step(steps[i], db, st, int(i));
            step_refs[i].release();
        }
        // The references are gone, so these pointers must not be used any more.
        steps.clear();

        std::vector<ZbPartition *> reserved;
        if (reserved_partitions) reserved_partitions(rid, reserved);
        {
            MZ_WRITE_HOLD(mhold, model->zb_machine_lock, MACHINE_LOCK);
            MZ_READ_HOLD(zhold, manager->zb_manager_lock, MANAGER_LOCK);
            MZ_READ_HOLD(phold, partitions->lock, PART_LOCK);
            manager->setupPartitionData(partitions, const_cast<string *>(rid));
            // Done before the two freeing loops below, which add ids to this list that the later
            // collection of soon_free reads.
            partitions->reinitTerminatingAndAvailablePartitions();
        }

        if (!partition_reuse.load()) {
            Held reusable;
            {
                MZ_READ_HOLD(phold, partitions->lock, PART_LOCK);
                std::vector<cmZbPartition *> list;
                reusablePartitions(partitions, list);
                for (cmZbPartition *p : list) reusable.add(p);
            }
            // The references keep the partitions alive with the table unlocked, so the write lock
            // can be taken briefly for each entry; it could not be taken inside the read hold
            // above.
            for (cmZbPartition *p : reusable.list) {
                p->destroyPartition();
                MZ_WRITE_HOLD(phold, partitions->lock, PART_LOCK);
                partitions->addTerminatingAndAvailablePartition(p->id);
            }
        }

        std::vector<Starting> starting;
        if (starting_steps) starting_steps(starting);
        // Each starting step comes with a reference of its own.
        std::vector<RefHolder<cmStep>> starting_refs;
        starting_refs.reserve(starting.size());
        for (Starting &s : starting) starting_refs.push_back(RefHolder<cmStep>::adopt(s.step, SIG));
        Held soon_free, starting_parts;
        {
            MZ_WRITE_HOLD(mhold, model->zb_machine_lock, MACHINE_LOCK);
            for (Starting &s : starting) {
                starting_parts.add(s.step->_zb_partition);
                for (const string &id : s.interfering) {
                    RefHolder<cmZbPartition> p;
                    {
                        MZ_READ_HOLD(phold, partitions->lock, PART_LOCK);
                        // The reference is taken under the lock, so p stays valid after the table
                        // is unlocked.
                        p = RefHolder<cmZbPartition>(partitions->findPartition(id), SIG);
                    }
                    if (!p) continue;
                    // The state is saved before destroyPartition() can change it. A READY
                    // partition is thus both freed and put in soon_free, while one already FREE
                    // has nothing to give back.
                    const int state = p->state;
                    if (state == ZB_PARTITION_READY) {
                        p->destroyPartition();
                        MZ_WRITE_HOLD(phold, partitions->lock, PART_LOCK);
                        partitions->addTerminatingAndAvailablePartition(id);
                    }
                    if (state != ZB_PARTITION_FREE) soon_free.add(p.get());
                }
            }
        }
        {
            MZ_READ_HOLD(phold, partitions->lock, PART_LOCK);
            partitions->forEach([&](cmZbPartition *p) {
                if (partitions->isOnTerminatingAndAvailablePartitions(p->id)) soon_free.add(p);
            });
        }

        MZ_WRITE_HOLD(mhold, model->zb_machine_lock, MACHINE_LOCK);
        // 1 lies below the 2 that unclaimed reusable partitions get.
        for (cmZbPartition *p : soon_free.list) setReuseWeight(p, 1);
        model->initializeRequirementsOnResources();
        for (cmZbPartition *p : soon_free.list) {
            // A partition that a starting step is about to use is not credited as free, although
            // it keeps the weight of 1.
            if (std::find(starting_parts.list.begin(), starting_parts.list.end(), p) !=
                starting_parts.list.end())
                continue;
            model->increaseRequirementsOnResourcesBy(p);
            dprintfx(D_NEGOTIATE, "ZB: +V0..0(zb_part=%s)\n", p->id.data());
        }
        model->increaseVirtualResourcesByRequirements(nullptr);
        // Cleared between the two applications; otherwise the partitions just credited would be
        // charged again with those of the starting steps.
        model->initializeRequirementsOnResources();
        for (Starting &s : starting) {
            cmZbPartition *p = s.step->_zb_partition;
            if (p == nullptr) continue;
            model->increaseRequirementsOnResourcesBy(p);
            dprintfx(D_NEGOTIATE, "ZB: -V0..0(step=%s,zb_part=%s)\n", s.step->id().data(),
                     p->id.data());
        }
        model->decreaseVirtualResourcesByRequirements(nullptr);
        for (ZbPartition *r : reserved) model->decreaseRealResourcesByReservedPartition(r);
        for (RefHolder<cmStep> &s : starting_refs) s.release();
        // Released by hand because the prescheduling takes step locks and then this same lock
        // itself.
        mhold.release();
        if (partition_reuse.load()) {
            preschedule_reusable_partitions();
            MZ_WRITE_HOLD(mh, model->zb_machine_lock, MACHINE_LOCK);
            MZ_READ_HOLD(ph, partitions->lock, PART_LOCK);
            virtualByReusablePartitions(model, partitions, true);
        }
    }
    cmFairShare::setNumberOfZbCnodes(computeNodes(model), SIG);
    dprintfx(D_PERF_DETAIL, "initializeZorbaneResources: Exiting(%d)\n", 3009);
}
