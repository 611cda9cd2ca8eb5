// The schedd's job classes. Every job the core library creates in the
// schedd (decoded from a submission, the spool or a peer) is a QdJob,
// through Job::_allocFcn.
//
// QdJobStructure adds what only a schedd needs: the cluster-file state
// flags and the move-spool step count (both routed in the full form), the
// address of a move-spool requester that waits for the job's result, and
// the job's own read/write lock.
#ifndef SCHEDD_QDJOB_H
#define SCHEDD_QDJOB_H

#include <cstdint>

#include "coremz/model/Job.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class MzStream;

class QdJobStructure : public Job {
  public:
    // Cluster-file flag bits.
    enum {
        CLUSTER_FILES_REWRITE = 0x1,  // rewrite the job in the job queue after a transfer
        CLUSTER_INPUT_COPIES = 0x2,   // copies of the input files exist
        CLUSTER_OUTPUT_COPIES = 0x4   // copies of the output files exist
    };
    // The route flag of the full form.
    static constexpr uint32_t FULL_FORM_ROUTE_FLAG = 0x26000000;

    QdJobStructure();
    ~QdJobStructure() override;

    int encode(MzStream &s) override;
    using Job::fetch;
    Element *fetch(MZ_Specification specno) override;
    int insert(MZ_Specification specno, Element *value) override;

    // The flags and the count are the ones the core job carries.
    int64_t clusterFileFlags() const { return cluster_file_flags; }
    void clusterFileFlags(int64_t f) { cluster_file_flags = f; }
    // Clears the two copy bits (the cluster files are gone); bit 0x1 stays.
    void clearClusterFileCopies() {
        cluster_file_flags &= ~static_cast<int64_t>(CLUSTER_INPUT_COPIES | CLUSTER_OUTPUT_COPIES);
    }

    int moveSpoolStepCount() const { return move_spool_step_count; }
    void incrementMoveSpoolStepCount();
    void decrementMoveSpoolStepCount();

    // Set while a submitted job is stored but its files are not all in the
    // spool yet; the client has not been told that the job is queued. Kept in
    // the spool record only while set, so that recovery after a crash drops
    // such a job instead of bringing back one the client saw fail.
    bool intake_incomplete = false;

    // The move-spool requester waiting for this job.
    int moveSpoolReplyPort = 0;
    string moveSpoolReplyHost;

    // The job's own lock (write, read, release).
    Semaphore &jobLock() { return _job_lock; }

  protected:
    // The numbers insert() takes itself.
    bool stores_alone(MZ_Specification specno) const override {
        return specno == MZ_JobClusterFileFlags || specno == MZ_JobMoveSpoolStepCount ||
               specno == MZ_JobIntakeIncomplete || Job::stores_alone(specno);
    }

  private:
    Semaphore _job_lock;
};

class QdJob : public QdJobStructure {
  public:
    QdJob() {}
    ~QdJob() override {}

    // The allocation hook installed as Job::_allocFcn.
    static Job *createQdJob();
    // One element decoded from s that must be a job (another type is
    // refused before anything is made): the job, the caller's; null when
    // none arrived, whatever was made discarded.
    static QdJob *receive(MzStream &s);

    // 1 when a step of the job asks for notification other than Error and
    // Never (Always, Start or Complete); 0 otherwise and without steps.
    int jobNotification();

    // Removes the copies of the job's cluster input files (flag 0x2) and
    // output files (flag 0x4) that this cluster holds, as the job's owner
    // in a child process; a local job's file whose two paths are equal is
    // the owner's own and stays. Clears both flags once the copies are gone
    // and keeps them when a removal failed, so that the next removal tries
    // again (the job queue is not written). 0 when nothing was to be
    // removed or all went; -2 with the reason appended to message (and
    // logged) otherwise.
    int deleteClusterFiles(string &message);
    // The paths deleteClusterFiles removes, in order (input copies first).
    void clusterFileCopies(Vector<string> &paths);
};

#endif
