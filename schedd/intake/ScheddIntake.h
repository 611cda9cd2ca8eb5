// Job submission at the schedd: a client asks for a job number (GetJobid,
// code 30) and then sends the job with its files (JobArrived, code 34).
//
// GetJobid answers one record: the schedd host name and the next job
// number, or "Drained" and -1 while the schedd is drained or draining. The
// number is on disk before it goes out, so it is never handed out twice.
//
// JobArrived (ScheddJobIntake::jobArrived below, which the daemon's
// jobArrivedFromSubmit runs): the job; the first
// acknowledgement (1 taken, 0 refused) once it is entered and stored; the
// executables, the job command file flag and the file; the second
// acknowledgement (1 in order, 0 failed and the job is gone); then the
// submitter's exported credentials. Both may come on one connection, the
// job right after the number.
//
// Both run without the process-wide control: submissions from several
// clients go on side by side, and the intake takes the control only while
// it changes what other handlers see.
#ifndef SCHEDD_SCHEDDINTAKE_H
#define SCHEDD_SCHEDDINTAKE_H

#include <vector>

#include "coremz/net/InboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/spool/JobQueue.h"

class Job;
class MzNetProcess;
class MzStream;
class QdJob;
class ScheddCmReports;
class ScheddIntakeHost;
class ScheddJobFiles;
class ScheddRegistry;
class ScheddRemoteJobs;
class ScheddSpoolAccess;
class ScheddStepHost;

class GetJobidInboundTransaction : public InboundTransAction {
  public:
    GetJobidInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    ~GetJobidInboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
};

class JobArrivedInboundTransaction : public InboundTransAction {
  public:
    JobArrivedInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    ~JobArrivedInboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
};

// The intake of a submitted job, a service the daemon owns: it checks the
// sender, enters and stores the job, receives its files and credentials
// and queues the new-job notice, through the daemon's interfaces.
class ScheddJobIntake {
  public:
    ScheddJobIntake(MzNetProcess &process, ScheddIntakeHost &host, ScheddRegistry &registry,
                    ScheddSpoolAccess &spool, ScheddStepHost &steps, ScheddRemoteJobs &remote,
                    ScheddCmReports &reports, ScheddJobFiles &files)
        : _process(process),
          _host(host),
          _registry(registry),
          _spool(spool),
          _steps(steps),
          _remote(remote),
          _reports(reports),
          _files(files) {}

    // Takes a submitted job from stream; 0 when the connection is to be
    // closed.
    int jobArrived(MzStream &stream);

  private:
    JobQueue *queue();
    // The job goes again: out of the job queue (when it was stored) and
    // out of the trees; drop also clears its spool files first.
    void withdraw(Job *job, bool stored);
    void drop(Job *job, bool stored);

    // The phases of jobArrived, in their order. Each returns false (null)
    // when the arrival ends there, the client answered and nothing of the
    // job left behind.
    QdJob *receiveJob(MzStream &s);
    // The sender may submit this job here; refusal: the first answer a
    // job for another cluster is refused with.
    bool mayTake(MzStream &s, QdJob *job, int &refusal);
    // The job's key in the job queue.
    bool giveKey(MzStream &s, QdJob *job);
    // In the trees and written to the job queue; the first answer.
    bool insertAndStore(MzStream &s, QdJob *job, int refusal);
    // The executables and the job command file (start times for an
    // interactive job).
    bool receiveFiles(MzStream &s, QdJob *job);
    // The job synced with its files; the second answer.
    bool commit(MzStream &s, QdJob *job, const string &id);
    bool takeCredentials(MzStream &s, QdJob *job, const string &id);

    MzNetProcess &_process;
    ScheddIntakeHost &_host;
    ScheddRegistry &_registry;
    ScheddSpoolAccess &_spool;
    ScheddStepHost &_steps;
    ScheddRemoteJobs &_remote;
    ScheddCmReports &_reports;
    ScheddJobFiles &_files;
};

// Whether the sender on stream may submit job: the job's owner must be the
// connection's authenticated user (name and, when the job gives one, uid),
// unless the sender is a daemon of the cluster acting for a user. why gets
// the reason when not.
bool scheddMaySubmit(const MzStream &stream, Machine *peer, Job *job, string &why);

// Makes the names of the job files received into the spool so far durable;
// one sync of the spool directory serves every job that waits with it.
// With yield the process-wide control is given up meanwhile. 0 or an errno
// value.
int scheddSyncSpoolNames(bool yield);

// Makes the files job brought into the spool durable, data and names: the
// data of each file (received unsynced) and the spool directory are synced
// side by side, so the job waits for about one sync instead of one after
// the other. With yield the process-wide control is given up meanwhile. 0
// or the errno value of the first sync that failed.
int scheddSyncJobFiles(Job *job, bool yield);

// Completes a job's intake in queue: the job (its intake mark cleared by the
// caller) is written with what each of its files holds (size and checksum),
// and then the files' data, the spool directory and the job queue are
// synced side by side, so that the job waits for one sync instead of two in
// a row. Called with the process-wide control, which is given up while the
// syncs run unless yield is false (for a caller holding a lock that a
// thread with the control may wait for). Once all have succeeded the checks
// are forgotten (with the next synced change); until then a start-up finds
// them and keeps the job only if its files match (scheddSpoolFilesMatch).
// 0, or the errno value of what failed (the job is then not complete on
// disk: the caller drops it).
int scheddCommitJobWithFiles(JobQueue *queue, Job *job, bool yield = true);

// Whether the spool files named by checks hold what they held when they were
// received; why gets the first difference when not.
bool scheddSpoolFilesMatch(const std::vector<JobQueue::FileCheck> &checks, string &why);

#endif
