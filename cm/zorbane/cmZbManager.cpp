/*
 * Fetches the machine record from the bridge and keeps a cmZbMachine in step with it, and also
 * reads the drain file, the bridge's job list and the shared job counts. loadResources() is the
 * way in for the model: it fetches a record, builds or refreshes the model from it, rebuilds when
 * the machine has changed, and gives the record back. The bridge is reached through function
 * pointers that may be null, which is handled as a failed call. loadJobs() fills the map that
 * partitionToJob() reads, and the job counts are guarded by their own lock.
 */
#include "cm/zorbane/cmZbManager.h"

#include <regex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cm/zorbane/cmZbBridgeData.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// Step states of the core's steps the counts look at.
constexpr int STEP_RUNNING = 3, STEP_VACATE_PENDING = 7, STEP_TERMINATED = 14;

}  // namespace

// ------------------------------------------------------------ loading

int cmZbManager::loadResources(cmZbMachine *model, int mode) {
    dprintfx(D_FULLDEBUG, "ZB: cmZbManager::loadResources() start\n");
    if (!zbSupported()) {
        dprintfx(D_FULLDEBUG,
                 "ZB: cmZbManager::loadResources() - exiting since zbSupported() returns false\n");
        return NOT_ENABLED;
    }
    // Activation is tried again on each load while the flag is down, so a bridge that failed
    // earlier can be picked up later without a restart.
    if (!zbActive()) {
        dprintfx(D_FULLDEBUG, "ZB: cmZbManager::loadResources() - Zorbane is not active\n");
        if (initializeZb(model) != 0) return LOAD_FAILED;
        dprintfx(D_FULLDEBUG,
                 "ZB: cmZbManager::loadResources() - successfully loaded Zorbane libraries\n");
    }
    rm_ZB_t *rec = nullptr;
    auto get_zb = rm_get_ZB_p.load();
    int rc = get_zb ? get_zb(&rec) : RM_NO_BRIDGE;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - rm_get_ZB failed (rc=%d)\n", rc);
        // A failed call may still have set the record, so it is handed back here as well. Clearing
        // the active flag sends the next load through initializeZb() again.
        if (rec != nullptr) free_ZB(rec);
        setZbActive(false);
        return FAILURE;
    }
    dprintfx(D_NEGOTIATE,
             "ZB: BRIDGE API - read of ZB data from DB completed. Now populating CM data.\n");
    if (!model->initialized) {
        dprintfx(D_NEGOTIATE,
                 "ZB: cmZbManager::loadResources() - resources not initialized; invoking "
                 "initResources()\n");
        rc = initResources(rec, model, mode);
    } else {
        rc = updateResources(rec, model, mode);
        // The record in hand is still good, so the model is wiped and rebuilt from it without
        // asking the bridge again. The wipe has to come first, because the model refuses to build
        // over existing contents. This happens once per load: a second report of a change goes to
        // the caller.
        if (rc == CHANGED) {
            dprintfx(
                D_ALWAYS,
                "ZB: cmZbManager::loadResources() - resources have changed. Must wipe old info and "
                "re-init!\n");
            wipeResources(model);
            rc = initResources(rec, model, mode);
        }
    }
    // Handing the record back comes after its last use. If that fails, the load reports FAILURE
    // even when the model itself was filled.
    if (free_ZB(rec)) return FAILURE;
    if (rc == 0) dprintfx(D_FULLDEBUG, "ZB: cmZbManager::loadResources() - end successfully\n");
    return rc;
}

// The result is true on failure, the reverse of what a bool often means; a missing bridge function
// counts as a failure.
bool cmZbManager::free_ZB(rm_ZB_t *rec) {
    auto f = rm_free_ZB_p.load();
    int rc = f ? f(rec) : RM_NO_BRIDGE;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR - rm_free_ZB failed (rc=%d)\n", rc);
        return true;
    }
    return false;
}

int cmZbManager::initResources(rm_ZB_t *rec, cmZbMachine *model, int mode) {
    dprintfx(D_ALWAYS,
             "ZB: cmZbManager::initResources() - starting initialization of ZB resources\n");
    const char *qelm = std::getenv("QELM_SERVER_IP");
    dprintfx(D_FULLDEBUG, "ZB: QELM_SERVER_IP=%s\n", qelm ? qelm : "<NULL>");
    int rc = model->initResources(rec, mode);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "ZB: ERROR initializing ZB Machine resources (rc=%d)\n", rc);
        return rc;
    }
    // Building does not look at failed wires; only the refresh does, and it may put a midplane in
    // error. Running it at once keeps a new model from being used without that check. If it fails,
    // the model stays built and the next load starts with a refresh.
    rc = updateResources(rec, model, mode);
    if (rc != 0)
        dprintfx(D_ALWAYS, "ZB: ERROR updating ZB Machine resources (rc=%d)\n", rc);
    else
        dprintfx(D_ALWAYS,
                 "ZB: cmZbManager::initResources() - initialization of ZB resources completed "
                 "successfully\n");
    return rc;
}

int cmZbManager::updateResources(rm_ZB_t *rec, cmZbMachine *model, int mode) {
    dprintfx(D_FULLDEBUG, "ZB: cmZbManager::updateResources() - start\n");
    // The code for a changed machine also passes through here and is logged as an error, although
    // loadResources() answers it with a rebuild.
    int rc = model->updateResources(rec, mode);
    if (rc != 0)
        dprintfx(D_ALWAYS, "ZB: ERROR updating ZB Machine resources (rc=%d)\n", rc);
    else
        dprintfx(D_FULLDEBUG, "ZB: cmZbManager::updateResources() - end successfully\n");
    return rc;
}

int cmZbManager::wipeResources(cmZbMachine *model) {
    static const char sig[] = "ZbManager::return_codes cmZbManager::wipeResources(cmZbMachine*)";
    dprintfx(D_ALWAYS, "ZB: %s: wipeResources() start\n", sig);
    model->wipeResources();
    dprintfx(D_ALWAYS, "ZB: %s: wipeResources() end\n", sig);
    return 0;
}

// --------------------------------------------------------- drain file

int cmZbManager::readBPDrainFile(cmZbMachine *model) const {
    const char *file = std::getenv("MZ_BP_DRAIN_FILE");
    dprintfx(D_FULLDEBUG, "MZ_BP_DRAIN_FILE=%s\n", file ? file : "");
    UiLink<ZbBP> *cur = nullptr;
    // Old marks are cleared before the file is looked at, so taking the variable away or losing
    // the file puts all base partitions back in use. The result is then -1, with nothing drained.
    for (int i = 0, n = model->bps.count(); i < n; i++) {
        cmZbBP *bp = static_cast<cmZbBP *>(model->bps._list.next(cur));
        bp->drained_mark = false;
        bp->drained = 0;
    }
    if (file == nullptr || *file == '\0') {
        dprintfx(D_FULLDEBUG, "%s: Environment variable, MZ_BP_DRAIN_FILE, is not set\n",
                 "readBPDrainFile");
        return -1;
    }
    std::FILE *in = std::fopen(file, "r");
    if (in == nullptr) {
        const int e = errno;
        dprintfx(D_ALWAYS, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n",
                 "int cmZbManager::readBPDrainFile(cmZbMachine*) const", file, e, std::strerror(e));
        return -1;
    }
    std::vector<regex_t> patterns;
    char buf[256];
    int line_no = 0;
    bool skipping = false;
    while (std::fgets(buf, sizeof buf, in) != nullptr) {
        const size_t len = std::strlen(buf);
        // fgets keeps the newline, so its absence means that the line was cut at the buffer's end
        // or that the file ended without one.
        const bool whole = len > 0 && buf[len - 1] == '\n';
        if (skipping) {
            // The rest of a line too long to take.
            if (whole) skipping = false;
            continue;
        }
        line_no++;
        // The end-of-file test lets through a last line that has no newline. Without it, a final
        // pattern would be dropped as too long.
        if (!whole && !std::feof(in)) {
            // Longer than 254 characters: skipped, the lines after it
            // still count.
            dprintfx(
                D_ALWAYS,
                "ZB: %s: line %d of the drain file %s is longer than 254 characters; skipped\n",
                "readBPDrainFile", line_no, file);
            skipping = true;
            continue;
        }
        string text(buf);
        text.strip();
        // A '#' anywhere discards the whole line and not just the text after it, so a pattern
        // cannot share its line with a remark or contain that character.
        if (text.length() == 0 || text.find('#') >= 0) continue;
        regex_t re;
        // Extended regular expressions, matched anywhere in the id unless the pattern is anchored:
        // A1 also drains A10 and BA1, while ^A1$ drains only A1. A bad pattern costs its own line
        // and not the rest of the file.
        if (regcomp(&re, text.data(), REG_EXTENDED | REG_NOSUB) != 0) {
            dprintfx(D_ALWAYS,
                     "ZB: %s: line %d of the drain file %s is no valid pattern; skipped\n",
                     "readBPDrainFile", line_no, file);
            continue;
        }
        patterns.push_back(re);
    }
    std::fclose(in);
    string drained;
    cur = nullptr;
    for (int i = 0, n = model->bps.count(); i < n; i++) {
        cmZbBP *bp = static_cast<cmZbBP *>(model->bps._list.next(cur));
        for (regex_t &re : patterns) {
            if (regexec(&re, bp->id.data(), 0, nullptr, 0) == 0) {
                bp->drained_mark = true;
                bp->drained = 1;
                drained += bp->id + " ";
                // One match is enough, and stopping here also keeps the id from appearing twice in
                // the log line.
                break;
            }
        }
    }
    // Only patterns that compiled were put in the list, so each of them is released exactly once.
    for (regex_t &re : patterns) regfree(&re);
    dprintfx(D_NEGOTIATE, "ZB: %s: BPs drained: %s\n", "readBPDrainFile", drained.data());
    return 0;
}

// ---------------------------------------------------------- bridge jobs

int cmZbManager::loadJobs(Vector<string> &step_ids, Vector<int> &db_ids, Vector<int> &states) {
    static const char sig[] =
        "ZbManager::return_codes cmZbManager::loadJobs(Vector<string>&, Vector<int>&, "
        "Vector<int>&)";
    // The three vectors are parallel: db_ids and states need an entry for each index of step_ids.
    // Steps for which the bridge reports no job keep the values the caller put there.
    auto get_jobs = rm_get_jobs_p.load();
    auto free_jobs = rm_free_job_list_p.load();
    rm_job_list_t *list = nullptr;
    if (get_jobs == nullptr || get_jobs(4095, &list) != 0) {
        dprintfx(D_ALWAYS,
                 "ZB: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n",
                 sig);
        return 1;
    }
    // Emptied only once the new list has arrived, so a failed query leaves the earlier assignments
    // in place.
    partitionJobs.clear();
    // Every exit after the query must give the job list back; the error paths share this helper
    // for that. Entries made in the map before the failure remain.
    auto failed = [&]() {
        dprintfx(D_ALWAYS,
                 "ZB: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n", sig);
        if (free_jobs) free_jobs(list);
        return 1;
    };
    int n = 0;
    if (zb_get(list, 11000, &n) != 0) return failed();
    for (int i = 0, field = 11001; i < n; i++, field = 11002) {
        void *job = nullptr;
        string job_id, partition;
        int db_id = 0, state = 0;
        if (zb_get(list, field, &job) != 0 || job == nullptr) return failed();
        if (zb_get_text(job, 12000, job_id) != 0 || zb_get_text(job, 12001, partition) != 0 ||
            zb_get(job, 12006, &db_id) != 0 || zb_get(job, 12002, &state) != 0)
            return failed();
        dprintfx(D_ALWAYS, "MZ: ZB: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PT=\"%s\"\n", db_id,
                 job_id.data(), state, partition.data());
        for (int k = 0; k < step_ids.size(); k++) {
            // The first step with this id takes the values. A job that matches no step is still
            // considered for the partition map below.
            if (step_ids[k] == job_id) {
                db_ids[k] = db_id;
                states[k] = state;
                break;
            }
        }
        // Jobs without a partition, or in state 0, 3 or 5, are not recorded as holding one.
        if (partition.length() > 0 && state != 0 && state != 3 && state != 5) {
            // The old entry is removed first, so a partition has a single job and the last one in
            // the list wins.
            partitionJobs.erase(partition);
            partitionJobs.insert(partition, job_id);
        }
    }
    dprintfx(D_NEGOTIATE, "ZB: loadJobs() retrieved %d jobs total.\n", n);
    if (free_jobs) free_jobs(list);
    return 0;
}

// The pointer leads into the map itself. It is good only until the next loadJobs(), which clears
// the map, so a caller that needs the id for longer must copy it. Null means no job is recorded
// for the partition.
const string *cmZbManager::partitionToJob(const string &partition_id) {
    auto found = partitionJobs.find(partition_id);
    return found == partitionJobs.end() ? nullptr : &found->value;
}

// ----------------------------------------------------------- job counts

void cmZbManager::getZbJobCounts(int &jobs, int &running) {
    // Both numbers are read under one hold of the lock, so they belong together and no change can
    // fall between them.
    SemaphoreHolder hold(zb_job_count_lock, SemaphoreHolder::READ, "zb_job_count_lock",
                         "void cmZbManager::getZbJobCounts(int&, int&)");
    jobs = jobCount;
    running = runningJobCount;
}

int cmZbManager::incrementZbJobCounts(int state) {
    SemaphoreHolder hold(zb_job_count_lock, SemaphoreHolder::WRITE, "zb_job_count_lock",
                         "void cmZbManager::incrementZbJobCounts(Step::state_code)");
    // Returns what was counted, as flags to be given to releaseZbJobCounts() later. A terminated
    // step counts nowhere and gives 0; a step in state 3 or 7 raises both counts and gives both
    // flags.
    if (state == STEP_TERMINATED) return 0;
    jobCount++;
    if (state != STEP_RUNNING && state != STEP_VACATE_PENDING) return COUNTED_JOB;
    runningJobCount++;
    return COUNTED_JOB | COUNTED_RUNNING;
}

void cmZbManager::decrementZbJobCounts(int state) {
    SemaphoreHolder hold(zb_job_count_lock, SemaphoreHolder::WRITE, "zb_job_count_lock",
                         "void cmZbManager::decrementZbJobCounts(Step::state_code)");
    // Works from the state passed in, so this must be the state the step is currently counted
    // under; otherwise the running count drifts.
    jobCount--;
    if (state == STEP_RUNNING || state == STEP_VACATE_PENDING) runningJobCount--;
}

void cmZbManager::releaseZbJobCounts(int counted) {
    SemaphoreHolder hold(zb_job_count_lock, SemaphoreHolder::WRITE, "zb_job_count_lock",
                         "void cmZbManager::releaseZbJobCounts(int)");
    // Takes back exactly what the flags say was added, whatever state the step has reached since.
    // A value of 0 changes nothing.
    if (counted & COUNTED_JOB) jobCount--;
    if (counted & COUNTED_RUNNING) runningJobCount--;
}

int cmZbManager::cleanPartitionData(cmZbMachine *model) const {
    // Having no model is not an error: there is nothing to clean, and the result is 0 as for
    // success.
    return model != nullptr ? model->cleanPartitionData() : 0;
}

int cmZbManager::setupPartitionData(cmZbPartitionManager *partitions, string *reservation_id) {
    // Without a partition manager there is nothing to set up and the result is 0; otherwise the
    // partition manager's own code is passed on.
    return partitions != nullptr ? partitions->setupPartitionData(this, reservation_id) : 0;
}
