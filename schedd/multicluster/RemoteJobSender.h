// What the outbound schedd does with a submitted job for another cluster,
// for the daemon: whether it takes it, the job queued to the inbound
// schedds of its cluster (or its inbound work done here), such a job sent
// again at start-up, and the cluster metric exit of a job that leaves the
// choice of its cluster to it. It holds no state: the daemon makes one on
// its interfaces for each call, and what the daemon overrides (the send
// itself) goes back through them.
#ifndef SCHEDD_REMOTEJOBSENDER_H
#define SCHEDD_REMOTEJOBSENDER_H

#include "coremz/runtime/string.h"

class ClusterInfo;
class Job;
class ScheddJob;
class ScheddRegistry;
class ScheddRemoteJobs;
class ScheddSpoolAccess;
class ScheddStepHost;

class RemoteJobSender {
  public:
    RemoteJobSender(ScheddRegistry &registry, ScheddRemoteJobs &remote, ScheddStepHost &host,
                    ScheddSpoolAccess &spool)
        : _registry(registry), _remote(remote), _host(host), _spool(spool) {}

    // Whether this schedd sends the job (an outbound schedd, one known
    // peer cluster named) and sets the fields of its cluster information
    // this schedd vouches for; false with the reason (and in refusal, when
    // given, the first answer the submitter gets when the job is refused
    // or cannot be entered: 0, or to another schedd of this cluster that
    // forwards a move again, 2 when this schedd has the job in hand
    // already, 3 while it still takes it in).
    bool admit(Job *job, string &why, int *refusal = nullptr);
    // Queues the job to the inbound schedds of its cluster: 0 queued, 1 no
    // cluster information, -4 the cluster's inbound schedds cannot be
    // reached. A job that leaves the choice to the cluster metric exit has
    // it run first (startMetricThread).
    int send(ClusterInfo *clusterInfo, ScheddJob *record, string &commandName);
    // A job this outbound schedd took for another cluster and has not
    // handed over yet (it is not this cluster's to run).
    bool isOutbound(Job *job);
    // Sends such a job found at start-up again (a move picks up where it
    // was).
    void resend(Job *job);
    // The cluster metric exit runs on a thread of its own (holding a
    // reference on the record); the job goes to the cluster it names, or
    // is removed when it names none. 0, or -1 when the thread cannot
    // start.
    int startMetricThread(ScheddJob *record);
    void metricProcess(ScheddJob *record);

  private:
    // A job being moved, read back at start-up: whether it is sent again.
    bool resumeMove(ScheddJob *record);

    ScheddRegistry &_registry;
    ScheddRemoteJobs &_remote;
    ScheddStepHost &_host;
    ScheddSpoolAccess &_spool;
};

#endif
