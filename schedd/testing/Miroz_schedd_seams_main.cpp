// The schedd program of the daemon tests that need a moment no outside
// action can reach: the schedd's library with a test seam set. Built only
// with the tests; the daemon itself never sets the seams.
//   MIROZ_TEST_LOSE_REMOTE_JOB=<job id>: the first job of that id that
//     arrives from another cluster is taken out of the trees right after
//     its insertion, before its intake looks it up there (as if it had
//     been removed in between).
//   MIROZ_TEST_HOLD_FORCED_REMOVAL=1: a removal the schedd forces (a
//     machine it could not reach) waits, before it takes the step's lock,
//     until a live status of the same step has been taken from a machine
//     while it waits (at most two minutes), as if the last failed try had
//     come just before that machine's startd, started again, sent the
//     step's status. The wait and its end are logged.
//   MIROZ_TEST_FORCE_BETWEEN_LOOKS=1: a removal the schedd forces waits,
//     the same way, until a live status of the step has passed its first
//     look (the status taken) and waits before taking the step's lock; the
//     status goes on once the forced removal is made (each wait at most two
//     minutes), as if the removal had come just between the two. The waits
//     and their ends are logged.
//   MIROZ_TEST_KEEP_BACK_REFUSED_REMOVAL=1: a status refused because the
//     step was removed here (by force) while it runs on the sender sends
//     no removal order there (logged), so that only the order sent for a
//     status taken while the step is being removed can reach its starter.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "coremz/model/Status.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/multicluster/RemoteJobIntake.h"
#include "schedd/records/QdJob.h"
#include "schedd/steps/ScheddForced.h"
#include "schedd/steps/ScheddStatusUpdate.h"

namespace {

std::string lost_job;
std::atomic<bool> lost{false};

void lose_remote_job(QdJob *job) {
    if (job == nullptr || job->id().data() != lost_job || lost.exchange(true)) return;
    int had = Thread::gainControl();
    if (QdDaemon::theQdDaemon) QdDaemon::theQdDaemon->deleteJob(job);
    if (!had) Thread::loseControl();
}

// The forced removals waiting, by step id: true once a live status of the
// step was taken.
std::mutex held_mutex;
std::condition_variable held_cond;
std::map<std::string, bool> held_removals;

void hold_forced_removal(const string &stepId, int status) {
    if (status != Status::REMOVED) return;
    const std::string id = stepId.data();
    bool taken;
    {
        // The status handlers run without the process-wide control; the
        // wait does not keep it from anything else either.
        ControlGiveUp away;
        std::unique_lock<std::mutex> l(held_mutex);
        held_removals[id] = false;
        // Logged once a status can find the wait: a test that starts the
        // startd on this line never has its status missed.
        dprintfx(D_ALWAYS, "TEST SEAM: the forced removal of step %s waits for a live status.\n",
                 id.c_str());
        taken = held_cond.wait_for(l, std::chrono::minutes(2), [&] { return held_removals[id]; });
        held_removals.erase(id);
    }
    dprintfx(D_ALWAYS, "TEST SEAM: the forced removal of step %s goes on (%s).\n", id.c_str(),
             taken ? "a live status was taken" : "none came");
}

void note_status_taken(const string &stepId, bool live) {
    if (!live) return;
    std::lock_guard<std::mutex> l(held_mutex);
    auto it = held_removals.find(stepId.data());
    if (it == held_removals.end()) return;
    it->second = true;
    held_cond.notify_all();
}

// The forced removals waiting for a status between its looks, by step id:
// 0 waiting, 1 a status is between its looks, 2 the removal is made.
std::map<std::string, int> between;

void force_between_looks(const string &stepId, int status) {
    if (status != Status::REMOVED) return;
    const std::string id = stepId.data();
    bool came;
    {
        ControlGiveUp away;
        std::unique_lock<std::mutex> l(held_mutex);
        between[id] = 0;
        dprintfx(D_ALWAYS, "TEST SEAM: the forced removal of step %s waits for a live status.\n",
                 id.c_str());
        came = held_cond.wait_for(l, std::chrono::minutes(2), [&] {
            auto it = between.find(id);
            return it != between.end() && it->second >= 1;
        });
        if (!came) between.erase(id);
    }
    dprintfx(D_ALWAYS, "TEST SEAM: the forced removal of step %s goes on (%s).\n", id.c_str(),
             came ? "a live status is between its looks" : "none came");
}

void forced_status_made(const string &stepId, int) {
    std::lock_guard<std::mutex> l(held_mutex);
    auto it = between.find(stepId.data());
    if (it == between.end()) return;
    it->second = 2;
    held_cond.notify_all();
}

void status_between_looks(const string &stepId) {
    const std::string id = stepId.data();
    bool made;
    {
        // The status handlers run without the process-wide control.
        std::unique_lock<std::mutex> l(held_mutex);
        auto it = between.find(id);
        if (it == between.end() || it->second != 0) return;
        it->second = 1;
        held_cond.notify_all();
        made = held_cond.wait_for(l, std::chrono::minutes(2), [&] {
            auto at = between.find(id);
            return at != between.end() && at->second == 2;
        });
        between.erase(id);
    }
    dprintfx(D_ALWAYS, "TEST SEAM: a live status of step %s takes its lock (%s).\n", id.c_str(),
             made ? "the forced removal is made" : "the forced removal did not end");
}

bool keep_refused_removal(const string &stepId) {
    dprintfx(D_ALWAYS,
             "TEST SEAM: the removal order of step %s for a refused status is kept back.\n",
             stepId.data());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *id = secure_getenv("MIROZ_TEST_LOSE_REMOTE_JOB")) {
        lost_job = id;
        RemoteJobInboundTransaction::afterInsert = &lose_remote_job;
    }
    if (const char *on = secure_getenv("MIROZ_TEST_HOLD_FORCED_REMOVAL")) {
        if (std::string(on) == "1") {
            ScheddForcedTransitions::beforeForcedStatus = &hold_forced_removal;
            StatusUpdateInboundTransaction::afterStatusTaken = &note_status_taken;
        }
    }
    if (const char *on = secure_getenv("MIROZ_TEST_FORCE_BETWEEN_LOOKS")) {
        if (std::string(on) == "1") {
            ScheddForcedTransitions::beforeForcedStatus = &force_between_looks;
            ScheddForcedTransitions::afterForcedStatus = &forced_status_made;
            StatusUpdateInboundTransaction::beforeStatusLock = &status_between_looks;
        }
    }
    if (const char *on = secure_getenv("MIROZ_TEST_KEEP_BACK_REFUSED_REMOVAL")) {
        if (std::string(on) == "1")
            StatusUpdateInboundTransaction::keepRefusedRemoval = &keep_refused_removal;
    }
    QdDaemon *d = new QdDaemon(1);
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
