// A job another cluster sends to this inbound schedd (RemoteJob, code 137),
// on the schedd's port for other clusters (schedd/daemon/ScheddClusterPort.h).
//
// The conversation, as this side reads and writes it (XDR ints; each
// answer ends its record):
//   <- distributing flag (peers of version 180 and later)
//   <- the job with its steps and its cluster information
//   -> first answer: 1 accepted so far; 2 not valid, or the scale-across
//      main clusters differ; 3 cannot be inserted (also a duplicate); 4 not
//      found after its insertion; 5 this schedd takes no remote jobs from
//      that cluster (or this cluster no scale-across jobs); 6 drained
//   <- the executables (not for a distributed job), the job command file
//   -> 0 when the files, the user mapping or the re-parse failed, else 1
//   <- the cluster input files, relayed to the user proxy (not distributed)
//   -> third answer (peers of version 180 and later): 0 taken, 1 not
// What the waiting command is told (a refusal, the user proxy's output,
// that the job has been submitted here or why not) goes to the schedd that
// sent the job as answer records (RemoteReturnCmd, 136, of the job-result
// kind) over the link, which passes them on (RemoteJobAnswers). Nothing is
// told for a distributed job.
//
// Who sent the job is what the link proved: its cluster (never the one the
// job names) and a schedd host of that cluster's stanza. The job's owner
// is mapped to a user of this machine (ClusterExits) who is never root.
// A job that is refused or fails leaves nothing behind: not in the trees,
// the job queue or the spool.
#ifndef SCHEDD_REMOTEJOBINTAKE_H
#define SCHEDD_REMOTEJOBINTAKE_H

#include <list>
#include <mutex>
#include <string>

#include "coremz/net/InboundTransAction.h"
#include "coremz/runtime/string.h"

class ClusterInfo;
class MzNetProcess;
class ScheddCmReports;
class ScheddSpoolAccess;
class ScheddStepHost;
class QdJob;
class ScheddIntakeHost;
class ScheddJob;
class ScheddRegistry;
class Step;
class UserProxyProcess;
struct RemoteJobSettings;

class RemoteJobInboundTransaction : public InboundTransAction {
  public:
    RemoteJobInboundTransaction(MzStream &stream, Machine *peer);
    ~RemoteJobInboundTransaction() override;
    void do_command() override;

    // The ids of the jobs being received: a second arrival of one job
    // waits until the first has ended.
    class InboundRemoteJobList {
      public:
        explicit InboundRemoteJobList(const string &id);
        ~InboundRemoteJobList();
        InboundRemoteJobList(const InboundRemoteJobList &) = delete;
        InboundRemoteJobList &operator=(const InboundRemoteJobList &) = delete;
        // False when the id is being received already.
        static bool tryAddJob(const string &id);
        // Waits (a second at a time, without the process-wide control)
        // until the id could be added; 1.
        static int addJob(const string &id);
        static int removeJob(const string &id);
        // The job's intake has handed it to this cluster's negotiator (its
        // arrival is queued there).
        static void handedOver(const string &id);
        // True while the id is being received and not yet handed over: a
        // resend of all jobs to the negotiator leaves it out (its intake
        // gives the job's lock up while the files come, and may yet remove
        // it; the negotiator would keep a job this schedd no longer has).
        static bool inIntake(const string &id);

      private:
        struct Entry {
            string id;
            bool handed_over = false;
        };
        static std::mutex &lock();
        static std::list<Entry> &ids();
        string _id;
    };

    // Called with each arrived job once it is in the trees, before it is
    // looked up there. The daemon never sets it; the schedd program of the
    // tests does, to take a job away in that window.
    static void (*afterInsert)(QdJob *job);

    // The answers of the first acknowledgement.
    enum {
        ACK_ACCEPTED = 1,
        ACK_NOT_VALID = 2,
        ACK_NOT_INSERTED = 3,
        ACK_NOT_FOUND = 4,
        ACK_NOT_INBOUND = 5,
        ACK_DRAINED = 6
    };

  private:
    // An acknowledgement (its record ends).
    bool sendAck(int value);
    // Tells the waiting command text (dataKind 1 the last answer): one
    // answer record queued to the sending schedd; nothing for a
    // distributed job.
    void report(const string &text, int command, int rc, int dataKind = 1);
    // A refusal: the acknowledgement ack, the text logged after sig and sep
    // and reported to the command (as command, rc -1).
    void refuse(int ack, const string &text, int command, const char *sep = ": ");
    // Removes what the job left: its spool files, its job queue record
    // and its records in the trees.
    void cleanupJob();
    void releaseRecord();

    // The phases of do_command, in their order. Each returns false when
    // the conversation ends there (the sender answered, the job removed).
    bool receiveJob(MzStream &s, int version, const std::string &peerCluster, const char *peerHost);
    // The job's kind of arrival and who sent it, by the link.
    void classify(Step *first, const std::string &peerCluster, const char *peerHost);
    bool validArrival(Step *first, const RemoteJobSettings &settings);
    bool insertAndLock(ScheddIntakeHost &intake, ScheddRegistry &registry);
    // Not drained, and an inbound schedd for the sender's cluster.
    bool mayTake(ScheddStepHost &d, MzStream &s, const std::string &peerCluster,
                 const RemoteJobSettings &settings);
    // The first answer, and the job's key in this schedd's queue.
    bool acceptAndKey(ScheddIntakeHost &intake);
    // After the first answer: 0 to the sender, text to the command, the
    // job removed.
    void failTaken(const string &text);
    bool receiveSubmitFiles(MzStream &s, ScheddIntakeHost &intake);
    bool mapOwner(const std::string &peerCluster, const RemoteJobSettings &settings,
                  int mapperResult, string &mappedName, string &mapperMessage);
    // What the user proxy's re-parse gave (rc), and the second answer.
    bool reparsed(int rc, string &proxyMessage);
    bool receiveInputFiles(MzStream &s, const RemoteJobSettings &settings, UserProxyProcess *proxy,
                           const char *peerHost, string &proxyMessage);
    // The job stored and announced, the command told, the third answer.
    void finish(int version, MzNetProcess &process, ScheddCmReports &reports,
                ScheddSpoolAccess &spool, ScheddStepHost &d);

    int _ack_value = 1;
    int _command_type = -1;
    string _local_host;
    string _origin_host;  // the schedd that held the job, for a moved job's answer
    string _job_id;
    string _message;
    string _prefix;
    bool _distributing = false;
    bool _locked = false;
    // Where the job said its command waits, and the schedd that sent it
    // (by its link).
    string _answer_host;
    int _answer_port = 0;
    std::string _peer_cluster;
    std::string _peer_host;
    ScheddJob *_record = nullptr;
    QdJob *_job = nullptr;
    ClusterInfo *_info = nullptr;
};

// A job another schedd of this cluster hands to this outbound schedd to
// send on to its cluster (ForwardRemoteJobCmd, 138, on the schedd port):
// the conversation of a submission (QdDaemon::jobArrivedFromSubmit)
// without the credential exchange. Only a daemon of this cluster, by the
// connection's MUNGE identity and host, may forward a job: anyone else's
// job is read and refused with a first answer of 0, so nothing of it is
// kept.
class ForwardRemoteJobInboundTransaction : public InboundTransAction {
  public:
    ForwardRemoteJobInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    // The intake takes the process-wide control where it needs it.
    void set_thread_control() override;
    void do_command() override;
    // Whether this thread is taking in a job a daemon of this cluster
    // forwarded (QdDaemon::admitRemoteJob keeps that job's cluster
    // information as its own schedd made it).
    static bool receiving();

  private:
    static thread_local bool _receiving;
};

// 138 on the schedd's own command table.
void registerForwardRemoteJobCommands(class CommandTable *t);

// A job received from another cluster, checked, stored and announced to
// the central manager (the daemon's processRemoteJob); 0, or -1 with the
// message for the submitter.
int process_remote_job(MzNetProcess &process, ScheddCmReports &reports, ScheddSpoolAccess &spool,
                       ScheddStepHost &host, ScheddJob *record, string &message);

#endif
