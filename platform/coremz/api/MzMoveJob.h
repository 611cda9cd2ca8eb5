// The move-job call: moves one job to another cluster of a multicluster
// configuration. The central manager is asked (MoveJob, 143) with the
// requester record naming a port of the call's own (AnswerPort), where the
// daemons carrying the move out send their answers: those before the last
// are shown as they come, and the last one is the call's outcome.
#ifndef COREMZ_MZMOVEJOB_H
#define COREMZ_MZMOVEJOB_H

class MzError;

struct MzMoveJobRecord {
    char *cluster;  // the cluster the job moves to
    char *job_id;   // host.jobid
};

// 0 when the job was moved; otherwise non-zero with the reason in *err (the
// caller deletes it): -1 a bad version or record, -2 no configuration, -8
// no multicluster environment.
int mz_move_job(int version, MzError **err, MzMoveJobRecord **records);

#endif
