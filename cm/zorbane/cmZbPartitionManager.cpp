/*
 * Keeps reference-counted partitions in a table by id, fills it from the bridge's partition list,
 * and works out from it what is in use, what is still ending and what is left over. Bridge lists
 * are walked the same way throughout: field 9000 gives the count, 9001 the first record and 9002
 * each following one, and the list is freed after the walk. A rebuild makes new partition objects,
 * so the terminating list and the charging, which read states from the table, have to come after
 * it. Only the collector takes the lock here; the other methods rely on their caller for it.
 */
#include "cm/zorbane/cmZbPartitionManager.h"

#include <strings.h>

#include <cstdlib>

#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbBridgeData.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbManager.h"
#include "cm/zorbane/cmZbPartition.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

// While this is null no step counts as being started, so a partition with a step is always in use.
bool (*cmZbPartitionManager::being_started)(cmStep *) = nullptr;

// Registers itself with the machine, replacing a manager registered before. The machine is not
// owned and must outlive this object, whose destructor still reads it.
cmZbPartitionManager::cmZbPartitionManager(cmZbMachine *m) : machine(m) {
    lock.set_lock_name("zb_part_manager.lock");
    if (machine != nullptr) machine->partition_manager = this;
}

cmZbPartitionManager::~cmZbPartitionManager() {
    // Cleared only if it still points here, so that a manager registered later for the same
    // machine is not unhooked.
    if (machine != nullptr && machine->partition_manager == this)
        machine->partition_manager = nullptr;
    clear_table();
}

// The pointers are set aside and the table emptied before the references are given back, so the
// table never holds a partition that a release has freed. Partitions referenced elsewhere live on.
void cmZbPartitionManager::clear_table() {
    std::vector<cmZbPartition *> held;
    forEach([&](cmZbPartition *p) { held.push_back(p); });
    table.clear();
    for (cmZbPartition *p : held) p->rel_ref(nullptr);
}

// Takes no reference: the pointer is good only while the table or another holder keeps the
// partition.
cmZbPartition *cmZbPartitionManager::findPartition(const string &id) {
    auto f = table.find(id);
    return f == table.end() ? nullptr : f->value;
}

cmZbPartition *cmZbPartitionManager::getPartition(const string &id) {
    if (cmZbPartition *p = findPartition(id)) return p;
    cmZbPartition *p = new cmZbPartition(machine);
    p->id = id;
    p->get_ref(nullptr);
    table.insert(id, p);
    return p;
}

void cmZbPartitionManager::enterPartition(const string &given, cmZbPartition *p) {
    if (p == nullptr) return;
    const string id = given;
    cmZbPartition *old = findPartition(id);
    // The table already has its reference to this partition; taking another would leave one that
    // no removal gives back.
    if (old == p) return;
    p->get_ref(nullptr);
    table.insert(id, p);
    if (old != nullptr) old->rel_ref(nullptr);
}

int cmZbPartitionManager::removePartition(const string &given) {
    // The id may be the partition's own, which the release can free.
    const string id = given;
    cmZbPartition *p = findPartition(id);
    if (p == nullptr) return 0;
    // Erased before the release, so the table has no entry for a partition that may be freed on
    // the next line.
    table.erase(id);
    p->rel_ref(nullptr);
    return 1;
}

namespace {

// The partition records of a list read with a mask; each given to f.
template <class F>
int walk_partitions(int mask, F f, int &rc) {
    rm_partition_list_t *list = nullptr;
    auto get = rm_get_partitions_p.load();
    // A bridge function that is not loaded is reported as RM_NO_BRIDGE, like any other failed
    // read.
    rc = get ? get(mask, &list) : RM_NO_BRIDGE;
    if (rc != 0) return 1;
    int n = 0;
    zb_get(list, 9000, &n);
    for (int i = 0, field = 9001; i < n; i++, field = 9002) {
        void *rec = nullptr;
        // An unreadable record ends the walk, but the list is still freed and the result is still
        // 0, with the records before it already handed to f.
        if (zb_get(list, field, &rec) != 0 || rec == nullptr) break;
        // The record belongs to the list freed below, so f must take what it needs and not keep
        // the pointer.
        f(static_cast<rm_partition_t *>(rec));
    }
    if (auto fr = rm_free_partition_list_p.load()) fr(list);
    return 0;
}

// The bridge's list of the partitions the filter selects; false, logged,
// when the bridge does not give it.
bool bridge_partitions(int filter, rm_partition_list_t *&list) {
    // On true the caller has to free the list.
    auto get = rm_get_partitions_p.load();
    int rc = get ? get(filter, &list) : RM_NO_BRIDGE;
    if (rc == 0) return true;
    dprintfx(D_ALWAYS,
             "ZB: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
             rc);
    return false;
}

}  // namespace

int cmZbPartitionManager::loadPartitions() {
    const char *fn = "ZbManager::return_codes cmZbPartitionManager::loadPartitions()";
    dprintfx(D_NEGOTIATE, "ZB: %s begin\n", fn);
    rm_partition_list_t *list = nullptr;
    // Read before the table is cleared, so a failed read leaves the old table in place. The mask
    // has one bit per state: 118 = 2 + 4 + 16 + 32 + 64 selects states 1, 2, 4, 5 and 6, leaving
    // out FREE (0) and 3.
    if (!bridge_partitions(118, list)) return 1;
    clear_table();
    int n = 0;
    zb_get(list, 9000, &n);
    for (int i = 0, field = 9001; i < n; i++, field = 9002) {
        void *rec = nullptr;
        if (zb_get(list, field, &rec) != 0 || rec == nullptr) break;
        cmZbPartition *p = new cmZbPartition(machine);
        if (p->initResources(static_cast<rm_partition_t *>(rec)) != 0) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR in %s: Failed to initialize partition. Skipping current "
                     "partition.\n",
                     fn);
            // Deleted directly, since no reference has been taken yet; enterPartition below takes
            // the table's.
            delete p;
            continue;
        }
        enterPartition(p->id, p);
    }
    if (auto fr = rm_free_partition_list_p.load()) fr(list);
    dprintfx(D_NEGOTIATE, "ZB: %s end successfully\n", fn);
    return 0;
}

int cmZbPartitionManager::loadPartitions(ZbMachine *out, Vector<string> &ids) const {
    // Only the first id is compared, in any letter case. An empty list of ids loads nothing and
    // returns 0.
    if (ids.size() > 0 && strcasecmp(ids[0].data(), "all") == 0) {
        int rc = 0;
        if (walk_partitions(
                255,
                [&](rm_partition_t *rec) {
                    cmZbPartition *p = new cmZbPartition(machine);
                    if (p->initResources(rec) != 0) {
                        dprintfx(D_ALWAYS, "ZB: ERROR - Failed to initialize partition\n");
                        delete p;
                        return;
                    }
                    out->partitions.insert_last(p);
                },
                rc) != 0) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR in %s: failed to read partition list (rm_get_partitions) from "
                     "bridge (rc=%d)\n",
                     "ZbManager::return_codes cmZbPartitionManager::loadPartitions(ZbMachine*, "
                     "Vector<string>&) const",
                     rc);
            return 1;
        }
        return 0;
    }
    for (int i = 0; i < ids.size(); i++) {
        cmZbPartition *p = new cmZbPartition(machine);
        p->id = ids[i];
        // A named partition that cannot be read is dropped without failing the query: of READY2,
        // NOSUCH and FREE0 two are loaded and the result is 0.
        if (p->loadResources() != 0) {
            delete p;
            continue;
        }
        out->partitions.insert_last(p);
    }
    return 0;
}

bool cmZbPartitionManager::isOnTerminatingAndAvailablePartitions(const string &id) const {
    for (const string &t : terminating)
        if (t == id) return true;
    return false;
}

void cmZbPartitionManager::addTerminatingAndAvailablePartition(const string &id) {
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG,
                 "ZB: partition w/empty id \"\" not added to terminatingAndAvailablePartitions "
                 "list\n");
        return;
    }
    if (isOnTerminatingAndAvailablePartitions(id)) {
        dprintfx(D_FULLDEBUG,
                 "ZB: partition \"%s\" is already on terminatingAndAvailablePartitions list\n",
                 id.data());
        return;
    }
    terminating.push_back(id);
    dprintfx(D_FULLDEBUG, "ZB: partition \"%s\" added to terminatingAndAvailablePartitions list\n",
             id.data());
}

void cmZbPartitionManager::reinitTerminatingAndAvailablePartitions() {
    std::vector<string> kept;
    for (const string &id : terminating) {
        cmZbPartition *p = findPartition(id);
        // Ready for reuse means that nothing runs on it any more. A READY partition with
        // external_job_id "s.1.0" is still ending and stays on the list; the same one without job
        // and step can leave it.
        const bool reuse = p != nullptr && p->state == ZB_PARTITION_READY &&
                           p->made_by_negotiator && p->reusable && p->step == nullptr &&
                           p->external_job_id.length() == 0 && p->partition_type == ZB_HPC;
        // An id also leaves the list when its partition is FREE or no longer in the table.
        if (p != nullptr && p->state != ZB_PARTITION_FREE && !reuse) {
            kept.push_back(id);
        } else {
            dprintfx(D_FULLDEBUG,
                     "ZB: partition \"%s\" removed from terminatingAndAvailablePartitions list\n",
                     id.data());
        }
    }
    terminating.swap(kept);
}

int cmZbPartitionManager::setupPartitionData(cmZbManager *manager, string *rid) {
    if (machine != nullptr) machine->initializeRequirementsOnResources(nullptr);
    forEach([&](cmZbPartition *p) {
        cmStep *s = p->step;
        // With a step, the partition is in use whatever its state, unless that step is being
        // started. Without one the state decides, from ZB_PARTITION_CONFIGURING to 6, so one in
        // state 5 is charged too.
        const bool in_use = s != nullptr ? !(being_started != nullptr && being_started(s))
                                         : (p->state >= ZB_PARTITION_CONFIGURING && p->state <= 6);
        // The return leaves the lambda for this partition only and the walk goes on; its
        // external_job_id is not looked up either.
        if (in_use && s != nullptr && rid != nullptr && rid->length() > 0 &&
            s->requested_reservation_id.str() == *rid)
            return;
        if (in_use && machine != nullptr) {
            machine->increaseRequirementsOnResourcesBy(p);
            dprintfx(D_ALWAYS, "MZ: ZB: -R(zb_part=%s)\n", p->id.data());
        }
        if (manager != nullptr) {
            const string *job = manager->partitionToJob(p->id);
            // Set whether or not the partition is in use; when the manager knows no job for it,
            // the earlier value stays.
            if (job != nullptr) p->external_job_id = *job;
        }
    });
    // The charges gathered in the walk are taken off the real resources once, after the last
    // partition.
    if (machine != nullptr) machine->decreaseRealResourcesByRequirements(nullptr, nullptr);
    return 0;
}

int cmZbPartitionManager::garbageCollector() {
    dprintfx(D_FULLDEBUG, "ZB: Starting zorbane partition cleanup\n");
    Thread::loseControl();
    rm_partition_list_t *list = nullptr;
    // 255 sets all eight bits, so FREE partitions, which the table's mask omits, are listed here.
    if (!bridge_partitions(255, list)) return 0;
    int removed = 0, n = 0;
    zb_get(list, 9000, &n);
    for (int i = 0, field = 9001; i < n; i++, field = 9002) {
        void *rec = nullptr;
        if (zb_get(list, field, &rec) != 0 || rec == nullptr) break;
        string id, desc;
        int st = 0;
        // A record with an unreadable id, state or description is passed over and so never
        // removed.
        if (zb_get_text(rec, 10000, id) != 0 || zb_get(rec, 10001, &st) != 0 ||
            zb_get_text(rec, 10004, desc) != 0)
            continue;
        if (desc != mz_zb_partition || (st != 0 && st != 5)) continue;
        bool held;
        {
            // Held for the look-up only and let go before the bridge call below. Just the yes or
            // no leaves this block, since the partition itself could be freed once the lock is
            // gone.
            MZ_READ_HOLD(hold, lock, "zb_part_manager.lock");
            held = findPartition(id) != nullptr;
        }
        if (held) continue;
        auto rm = rm_remove_partition_p.load();
        // A failed removal does not stop the walk; the partition stays in the database, where a
        // later run can try it again.
        int rrc = rm ? rm(id.data()) : RM_NO_BRIDGE;
        if (rrc == 0) {
            dprintfx(D_FULLDEBUG, "ZB: partition %s removed\n", id.data());
            removed++;
        } else {
            dprintfx(D_ALWAYS, "ZB: ERROR - failed to remove partition %s (rc=%d)\n", id.data(),
                     rrc);
        }
    }
    if (auto fr = rm_free_partition_list_p.load()) fr(list);
    dprintfx(D_FULLDEBUG, "ZB: Partition cleanup completed, %d partitions removed.\n", removed);
    return removed;
}
