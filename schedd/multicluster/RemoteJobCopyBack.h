// A remote job's cluster output files going home (CopyOutputFiles, code 58).
//
// When every step of a job that came from another cluster has ended and the
// job names cluster output files, the inbound schedd that ran it sends the
// job and then the files to the schedd of the submitting cluster that sent
// it (six attempts per machine), its user proxy reading them as the owner
// here; the receiving schedd's user proxy writes them as the submitting
// user there. The owner is mailed the outcome; the job is removed here.
//
// The conversation (XDR ints; each answer ends its record):
//   -> the job (routed)
//   <- 1 taken; 2 refused (no cluster information, not a job this cluster
//      sent to the sender's cluster, or an owner that cannot be written
//      as): the conversation ends there
//   <> the files, relayed between the two user proxies
//   <- 1 all files were written (0 a refusal to copy them)
//
// The receiving side never takes the owner or the paths from the wire: the
// outbound schedd keeps a record of each job it sent with cluster output
// files (SentRemoteJobs: id, owner, cluster, the two path lists) in its
// spool until the copy-back has succeeded, and the sender must be a schedd
// host of that cluster over the link.
#ifndef SCHEDD_REMOTEJOBCOPYBACK_H
#define SCHEDD_REMOTEJOBCOPYBACK_H

#include <mutex>
#include <string>
#include <vector>

#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class ClusterInfo;
class Job;
class QdJob;
class ScheddJob;

// The outbound schedd's records of the jobs it sent that are to bring
// their cluster output files back, in "<spool>/remote_sent_jobs".
class SentRemoteJobs {
  public:
    struct Entry {
        string owner;                // the submitting user here
        string cluster;              // the cluster the job was sent to
        std::vector<string> local;   // where each file goes here
        std::vector<string> remote;  // where the job writes it there
    };
    // Stores (and syncs) the record of job; 0 or an errno value.
    static int record(const string &spoolDir, const string &jobId, const Entry &e);
    // false when there is no (readable) record.
    static bool find(const string &spoolDir, const string &jobId, Entry &e);
    static void forget(const string &spoolDir, const string &jobId);
    // The record of a job being sent (its owner, target and output files);
    // false when the job names no cluster output files.
    static bool entryOf(Job &job, const string &cluster, Entry &e);

    // For the tests: the value's form.
    static std::string encode(const Entry &e);
    static bool decode(const std::string &bytes, Entry &e);

  private:
    static std::mutex _lock;
};

class CopyOutputFilesOutboundTransaction : public OutboundTransAction {
  public:
    // machines: the submitting cluster's schedd hosts, in the order tried.
    CopyOutputFilesOutboundTransaction(ScheddJob *record, const std::vector<std::string> &machines,
                                       const std::string &cluster);
    ~CopyOutputFilesOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;
    // Removes the job here: its spool files, its job queue record, its
    // records in the trees (no history record: it was written when its
    // steps ended).
    void cleanupJob();

    int attempts() const { return _attempts; }

  private:
    // Mails text to the owner in the submitting cluster.
    void mailOwner(const string &text);

    int _retry = 0;
    int _retry_limit = 5;
    size_t _index = 0;
    int _attempts = 0;
    std::vector<std::string> _machines;
    std::string _cluster;  // the submitting cluster
    ScheddJob *_record = nullptr;
    QdJob *_job = nullptr;
    string _message;
    string _job_id;
    string _target;
    bool _cleaned = false;
};

class CopyOutputFilesInboundTransaction : public InboundTransAction {
  public:
    CopyOutputFilesInboundTransaction(MzStream &stream, Machine *peer);
    ~CopyOutputFilesInboundTransaction() override;
    void do_command() override;

  private:
    bool sendAck(int value);

    int _ack_value = 1;
    string _local_host;
    string _job_id;
    string _message;
    QdJob *_job = nullptr;
};

// A job from another cluster whose steps have all ended sends its cluster
// output files home (the daemon's copyOutputFilesBack): true when the
// copy-back is queued (the job is removed when it ends).
bool copy_output_files_back(ScheddJob *record);

#endif
