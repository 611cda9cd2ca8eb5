// A scale-across job spread over clusters: the main cluster's central
// manager orders the schedd that holds the job to distribute it (DistributeJob
// 173: the job id and the names of the clusters), and the schedd sends the
// job, marked as distributed (no executables, no cluster input files), to
// the inbound schedds of each named cluster it knows (RemoteJob 137), after
// naming every accepted cluster in each step's cluster list. A cluster it
// cannot serve (unknown, or without inbound schedds), and a distribution
// that fails there, is reported back to the central manager
// (DistributeFail 183: the first step's id, the reason, the cluster).
//
// The answer to 173: 0 distributed, 1 no such job, 2 the job has no
// cluster information, 3 this cluster has no multicluster configuration.
#ifndef SCHEDD_REMOTEJOBDISTRIBUTION_H
#define SCHEDD_REMOTEJOBDISTRIBUTION_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "schedd/peers/ScheddInbound.h"

#include <utility>
#include <vector>

class CommandTable;
class MzMCluster;
class QdStep;
class ScheddJob;
class ScheddStep;

class DistributeJobInboundTransaction : public InboundCmTransAction {
  public:
    DistributeJobInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    void do_command() override;
    // Serves each named cluster in order (the job's write lock held); 0.
    int distributeJob(MzMCluster *local);

  private:
    string _job_id;
    ScheddJob *_record = nullptr;
    // The job's steps and their records (a reference each), looked up under
    // the tree lock before the job's lock is taken: the tree lock comes
    // before every record's.
    std::vector<std::pair<QdStep *, ScheddStep *>> _steps;
    Vector<string> _clusters{0, 5};
};

class DistributeFailOutboundTransaction : public OutboundTransAction {
  public:
    DistributeFailOutboundTransaction(const string &stepId, const string &cluster, int reason)
        : OutboundTransAction(MZ_CMD_DISTRIBUTE_FAIL, MZ_SOCKET_STREAM),
          _step_id(stepId),
          _cluster(cluster),
          _reason(reason) {}
    void do_command() override;
    // Five retries, then given up with a log line.
    int reInit(int retryCount) override;

  private:
    string _step_id;
    string _cluster;
    int _reason;
    int _retry = 0;
};

void registerDistributionCommands(CommandTable *t);

#endif
