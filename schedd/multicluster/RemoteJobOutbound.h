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
class QdJob;
class ScheddJob;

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
};

// The inbound work for a job whose target cluster's first inbound schedd
// is this machine, done here: no connection is made and nothing is read or
// written on a stream. The owner is mapped and checked against the
// cluster's lists, the job command file re-parsed by the user proxy as the
// mapped user ("-rw"), the cluster input files copied into place, and the
// job taken in as one received from another cluster (processRemoteJob);
// it then stays in this schedd as a job of its target cluster. Answers go
// to the waiting command as those of the transaction that sends the job;
// a failure removes the job.
class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    // Whether this thread is processing a job here (processRemoteJob
    // rewrites the job's record in the job queue instead of adding one).
    static bool processingHere();
    // Puts tx on this schedd's own queue, which runs its transactions one
    // after another on a thread of its own; false once stopped.
    static bool enQueue(RemoteOnLocalOutboundTransaction *tx);
    // Ends the queue's thread (after the transaction it runs); what still
    // waits is dropped, its job left in the spool for the next start.
    static void stopQueue();

  private:
    // Tells the waiting command (logged for a command that waits on no
    // port of its own).
    void report(int dataKind, int command, int rc, const string &text);
    // The command waiting for the job, taken as the work starts.
    RemoteJobCommand _waiting;
    static thread_local bool _here;
};

// A job handed to an outbound schedd of this cluster (ForwardRemoteJobCmd,
// 138, on its schedd port), which sends it on: the conversation of a
// submission (the job, an answer, the executables, the job command file
// flag and file, an answer). The job stays here when the forward succeeds;
// a failure cleans it up (a moved job's move fails instead).
class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    // The first answers of an outbound schedd that has the job from an
    // earlier forward of the same move: taken then (being sent, or handed
    // over with its outcome still to come), nothing more is sent and the
    // move's outcome comes from there; still being taken in (that forward
    // may yet fail), the forward is tried again after the retry delay.
    enum { FORWARD_HELD_ALREADY = 2, FORWARD_BUSY = 3 };
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    // The next outbound schedd of the list that is not this one: 2, or 0
    // when none is left.
    int reQueueTx() override;
    // Queues the job to the first of hosts; false when nothing was queued.
    static bool forward(ScheddJob *record, const std::vector<string> &hosts,
                        const char *commandName);
    // Puts tx on the queue toward the schedd port of host, another schedd
    // of this cluster; false (tx untouched) without a daemon or a host.
    static bool enQueue(const std::string &host, OutboundTransAction *tx);

  private:
    static std::mutex _lock;
    static std::map<std::string, MachineQueue *> _queues;
};

#endif
