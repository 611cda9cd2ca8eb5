// A job leaving this schedd for another cluster: the outbound schedd sends
// it (RemoteJob, code 137) to the inbound schedds of the target cluster in
// their configured order, over links that must prove to be that cluster
// (RemoteScheddQueues). Each inbound schedd is tried up to six times before
// the next; when none took it the submitter is told 2539-837 and the job
// is removed here. A job an inbound schedd answered for (taken, or refused
// with its reason) is never sent again: its local copy is removed.
#ifndef SCHEDD_REMOTEJOBOUTBOUND_H
#define SCHEDD_REMOTEJOBOUTBOUND_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class ClusterInfo;
class Job;
class MachineQueue;
class MzStream;
class QdJob;
class ScheddJob;
struct RemoteJobSettings;

// The command waiting for the outcome of a job that leaves this schedd: a
// move's command as the move recorded it, or the submitting command, on
// the job's submit host at the job's API port (the submit call's own port;
// the intake keeps it only for a command on the host the job came from).
// Its answers are answer records (RemoteReturnCmd, 136, return kind 1)
// from this schedd, queued in order toward the command (only on a machine
// of this cluster) and sent on a thread of their own.
struct RemoteJobCommand {
    RemoteCmdParms where;  // its host and port; no host: no command waits
    int command = 0;       // 34 a submission, 143 a move
    static RemoteJobCommand of(const Job *job);
    // One answer, dataKind 1 the final one; nothing when no command waits.
    void tell(int dataKind, int rc, const string &text) const;
};
// Tells the command waiting for job one answer. A submission's final
// answer is its last: the job's API port is forgotten then, so nothing
// more goes to it.
void tellRemoteJobCommand(Job *job, int dataKind, int rc, const string &text);

// The queues toward the schedds of other clusters, one per cluster and
// host, each on that cluster's secure_schedd_port over an authenticated
// link made with this cluster's key material.
class RemoteScheddQueues {
  public:
    // Puts tx on the queue toward host of cluster; false (tx untouched)
    // when the cluster is unknown or has no port for other clusters.
    static bool enQueue(const std::string &cluster, const std::string &host,
                        OutboundTransAction *tx);
    // Releases every queue (what still waits is cancelled); not from a
    // queue's own thread.
    static void clear();
    // The retry delay of the queues made from now on (ms).
    static void setRetryDelay(int ms);

  private:
    static std::mutex _lock;
    static std::map<std::string, MachineQueue *> _queues;
    static int _retry_delay_ms;
};

class RemoteJobOutboundTransaction : public OutboundTransAction {
  public:
    RemoteJobOutboundTransaction(int code, ScheddJob *record,
                                 const std::vector<std::string> &targets,
                                 const std::string &cluster, const string &commandName);
    ~RemoteJobOutboundTransaction() override;

    // After a failed attempt: the same inbound schedd again up to the
    // retry limit, then the next one; with none left 2539-837 and the job
    // is removed. A transaction that ended its job already is done
    // (REINIT_DONE): nothing is sent again.
    int reInit(int retryCount) override;
    // Moves the work to the next target: 2 when it did, 0 when none is
    // left.
    virtual int reQueueTx() { return 0; }
    // Removes the local copy of the job (its spool files, its job queue
    // record, its records in the trees).
    void cleanupJob(int rc);

    const std::string &targetHost() const { return _target; }
    const std::string &targetCluster() const { return _cluster; }
    std::string firstTarget() const { return _targets.empty() ? std::string() : _targets[0]; }
    int attempts() const { return _attempts; }
    // A scale-across distribution: the job stays here and its failures go
    // to the central manager as distribution failures of cluster.
    void setDistributing(const std::string &cluster) {
        _distributing = 1;
        _target_cluster = cluster;
    }
    // Reports the job's failed distribution (its first step, the target
    // cluster, reason) to this cluster's central manager; nothing without
    // the distribution mark or steps.
    void reportDistributeFail(int reason);

  protected:
    // A spool file of the job by its key (fmt takes the spool directory,
    // the key and the index).
    static std::string spoolFile(const RemoteJobSettings &s, const char *fmt, int key, int index);
    // One spooled file on the stream; false when it cannot be read or sent.
    static bool sendSpoolFile(MzStream &s, const std::string &path);
    // The next record's answer; false when it cannot be read.
    static bool readAck(MzStream &s, int &value);

    int _retry = 0;
    int _retry_limit = 5;
    size_t _index = 0;
    int _attempts = 0;  // all failed attempts, for the tests and the log
    std::vector<std::string> _targets;
    std::string _cluster;
    std::string _target;
    ScheddJob *_record = nullptr;
    QdJob *_job = nullptr;
    string _command_name;
    string _message;
    string _job_id;
    int _return_code = 34;
    // The code of the final answer a failed clean-up gives the submitting
    // command: -1, -2 when no inbound schedd could be reached.
    int _failure_code = -1;
    // The inbound schedd tells the waiting command the outcome (its
    // refusal, its failure or that it took the job: RemoteJobAnswers);
    // the clean-up says nothing to it.
    bool _inbound_tells = false;
    bool _cleaned = false;
    // The job was recorded as it left (RemoteJobAnswers::expect) by an
    // earlier attempt of this transaction: a later one is a retry.
    bool _expected = false;
    // The job was moving as this transaction was made; _copy: it is a copy
    // another schedd of this cluster forwarded here to send on.
    bool _moving = false;
    bool _copy = false;
    int _distributing = 0;
    std::string _target_cluster;
};

class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    int reQueueTx() override;

  private:
    // The phases of do_command, in their order. Each returns false when
    // the conversation ends there; locked is the job's lock, which a phase
    // gives up before it cleans up.
    bool sendJob(MzStream &s, bool peer180);
    bool firstAck(MzStream &s, bool &locked);
    // Taken there: its output files awaited, the command told.
    void recordTaken(const RemoteJobSettings &settings);
    // The executables, the job command file and the second answer.
    bool sendSubmitFiles(MzStream &s, const RemoteJobSettings &settings, bool &locked);
    // regainHad: the control given up for the relay, taken back at the end.
    bool sendInputFiles(MzStream &s, const RemoteJobSettings &settings, int &regainHad,
                        bool &locked);
    bool thirdAck(MzStream &s, bool &locked);
};

#endif
