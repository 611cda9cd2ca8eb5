// What the job intake and the jobs from other clusters ask of the daemon
// object: a job entered into the registry, the next job number, a
// submitted job taken from a stream, and the job's files as they arrive.
// The daemon object implements it (schedd/daemon/QdDaemon.h describes each
// operation).
#ifndef SCHEDD_SCHEDDINTAKEHOST_H
#define SCHEDD_SCHEDDINTAKEHOST_H

#include "schedd/context/ScheddCurrent.h"

class Job;
class MzStream;
class QdJob;

// current(): the schedd's daemon while it lives, else null.
class ScheddIntakeHost : public ScheddCurrent<ScheddIntakeHost> {
  public:
    virtual ~ScheddIntakeHost() = default;

    // Enters the job and its steps into the registry (fromSpool: read back
    // from the job queue); 0 when entered.
    virtual int insertJob(QdJob *job, int fromSpool) = 0;
    // The next job number, on disk before it is handed out; -1 when the
    // job queue cannot give one (yield: the control is given up during
    // the sync, never when the caller holds a job's lock).
    virtual int createCluster(bool yield = true) = 0;
    // Takes a submitted job from stream; 0 when the connection is to be
    // closed.
    virtual int jobArrivedFromSubmit(MzStream &stream) = 0;
    // The job's staged executables and its job command file from stream;
    // 1 when all arrived.
    virtual int receiveSubmitExecutables(MzStream &stream, Job *job) = 0;
    virtual int receiveSubmitUsersJCF(MzStream &stream, Job *job) = 0;

  protected:
    ScheddIntakeHost() = default;
};

#endif
