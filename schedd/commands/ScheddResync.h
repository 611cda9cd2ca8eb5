// Resynchronisation with the negotiator: the central manager asks for
// every job again (SendAllJobs, 25; the queues toward it are blocked
// meanwhile), then lets the queued job updates flow (EnableNegotiatorQueue,
// 118). RefetchJobsTx (116) asks the schedd to reset the central managers
// of its peer clusters; SendJobMapCmd (108) brings the job map of a step
// spread over clusters. The remote forms (181, 182) and the job maps come
// from the central managers of peer clusters, over the schedd's port for
// other clusters (schedd/daemon/ScheddClusterPort.h) or, since the clusters
// of a scale-across set share one MUNGE key, with a daemon's credential from
// one of a peer's central-manager hosts: anything else is refused, and a
// peer is given (181) or may set (108) only what is its own cluster's.
#ifndef SCHEDD_SCHEDDRESYNC_H
#define SCHEDD_SCHEDDRESYNC_H

#include <string>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "coremz/wire/datum.h"
#include "schedd/commands/ScheddCommands.h"

class MzNetProcess;
class ScheddHistoryAccess;
class ScheddRegistry;
class ScheddRemoteJobs;

// SendAllJobs' answer: every job of registry (route flag 0x23000019) in
// tree order, each under its read lock, but those on their way to or from
// another cluster; then the fair-share table (queued on process's
// negotiator queue) while fair share is on, else its wait mark. The number
// of jobs written. The daemon forwards its sendAllJobs here.
int sendAllJobs(MzNetProcess &process, ScheddRegistry &registry, ScheddRemoteJobs &remote,
                ScheddHistoryAccess &history, MzStream &stream);

class SendAllJobsInboundTransaction : public InboundCmTransAction {
  public:
    SendAllJobsInboundTransaction(MzStream &stream, Machine *peer)
        : InboundCmTransAction(stream, peer), machineNames(0, 5) {}
    ~SendAllJobsInboundTransaction() override;
    // 25 from the central manager only; 181 from the central manager of a
    // configured peer cluster only.
    int commandFilter() override;
    // Blocks the queues toward the central manager before the jobs go.
    void log_trans_start() override;
    void do_command() override;
    // The machines of the requesting cluster (remote form).
    Vector<string> machineNames;
};

class EnableNegotiatorQueueInboundTransaction : public InboundCmTransAction {
  public:
    EnableNegotiatorQueueInboundTransaction(MzStream &stream, Machine *peer)
        : InboundCmTransAction(stream, peer) {}
    ~EnableNegotiatorQueueInboundTransaction() override;
    int commandFilter() override;
    void do_command() override;
};

class RefetchJobsInboundTx : public InboundCmTransAction {
  public:
    RefetchJobsInboundTx(MzStream &stream, Machine *peer) : InboundCmTransAction(stream, peer) {}
    ~RefetchJobsInboundTx() override;
    void do_command() override;
};

class SendJobMapInboundTransaction : public InboundCmTransAction {
  public:
    SendJobMapInboundTransaction(MzStream &stream, Machine *peer)
        : InboundCmTransAction(stream, peer) {}
    // Frees a job map or credential map that was not handed over.
    ~SendJobMapInboundTransaction() override;
    // The central manager, or that of a configured peer cluster.
    int commandFilter() override;
    void do_command() override;

    datum *jobMap = nullptr;
    datum *credMap = nullptr;
    string clusterName;
    string jobId;
};

// The configured peer cluster whose central manager sent the stream: the
// cluster its link proved, when it comes from one of that cluster's
// central-manager hosts, or else (the clusters of a scale-across set share
// one MUNGE key) the cluster one of whose central-manager hosts sent a
// daemon's credential. Empty when neither.
std::string scheddPeerClusterOf(const MzStream &stream);
// Whether the sender may act for cluster: a name no configured cluster has
// concerns none (true); this cluster's, never; a configured peer's, only its
// own central manager (over the peer's link, or with a daemon's credential
// from one of its central-manager hosts).
bool scheddPeerSpeaksFor(const MzStream &stream, const char *cluster);
// Whether the sender is the central manager of a configured peer cluster
// (scheddPeerClusterOf; logged when not).
bool scheddPeerClusterCentralManager(const MzStream &stream, const Machine *peer);

#endif
