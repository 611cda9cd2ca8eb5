// The schedd program of the daemon tests that need a moment no outside
// action can reach: the schedd's library with a test seam set. Built only
// with the tests; the daemon itself never sets the seams.
//   MIROZ_TEST_LOSE_REMOTE_JOB=<job id>: the first job of that id that
//     arrives from another cluster is taken out of the trees right after
//     its insertion, before its intake looks it up there (as if it had
//     been removed in between).
#include <stdlib.h>

#include <atomic>
#include <string>

#include "coremz/runtime/Thread.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/multicluster/RemoteJobIntake.h"
#include "schedd/records/QdJob.h"

namespace {

std::string lost_job;
std::atomic<bool> lost{false};

void lose_remote_job(QdJob *job) {
    if (job == nullptr || job->id().data() != lost_job || lost.exchange(true)) return;
    int had = Thread::gainControl();
    if (QdDaemon::theQdDaemon) QdDaemon::theQdDaemon->deleteJob(job);
    if (!had) Thread::loseControl();
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *id = secure_getenv("MIROZ_TEST_LOSE_REMOTE_JOB")) {
        lost_job = id;
        RemoteJobInboundTransaction::afterInsert = &lose_remote_job;
    }
    QdDaemon *d = new QdDaemon(1);
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
