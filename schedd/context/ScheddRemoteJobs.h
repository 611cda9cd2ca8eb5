// What the folders ask of the daemon about the jobs this schedd hands to
// another cluster. The daemon object implements it (schedd/daemon/
// QdDaemon.h describes each operation; schedd/multicluster/
// RemoteJobSender.h does the work).
#ifndef SCHEDD_SCHEDDREMOTEJOBS_H
#define SCHEDD_SCHEDDREMOTEJOBS_H

#include "coremz/runtime/string.h"
#include "schedd/context/ScheddCurrent.h"

class ClusterInfo;
class Job;
class MzStream;
class ScheddJob;

// current(): the remote jobs of the schedd's daemon while it lives, else
// null.
class ScheddRemoteJobs : public ScheddCurrent<ScheddRemoteJobs> {
  public:
    virtual ~ScheddRemoteJobs() = default;

    // Queues the job to the inbound schedds of its cluster: 0 queued, 1 no
    // cluster information, -4 the cluster's inbound schedds cannot be
    // reached. commandName names the command for its messages.
    virtual int sendRemoteJob(ClusterInfo *clusterInfo, ScheddJob *record, string &commandName) = 0;
    // Whether this schedd sends the submitted job to another cluster (an
    // outbound schedd, one known peer cluster named), setting the fields
    // of its cluster information this schedd vouches for; false with the
    // reason, and in refusal (when given) the first answer the submitter
    // gets.
    virtual bool admitRemoteJob(Job *job, string &why, int *refusal = nullptr) = 0;
    // A job this outbound schedd took for another cluster and has not
    // handed over yet (it is not this cluster's to run).
    virtual bool isOutboundRemoteJob(Job *job) = 0;
    // A peer cluster's central manager asks for its jobs again: they are
    // written on stream; their number.
    virtual int remoteSendAllJobs(MzStream &stream, string &cluster) = 0;
};

#endif
