// The move-job call: moves one job to another cluster of a multicluster
// configuration. This installation's configuration describes one cluster
// only, so the call finds no cluster to move to and says so; it sends
// nothing.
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
