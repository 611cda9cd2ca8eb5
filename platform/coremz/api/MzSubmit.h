// The submit call: parses a job command file into a job and hands the job to
// the schedd of the submitting machine.
//
// The exchange with the schedd (its stream port, SCHEDD_PORT, on this host):
//   GetJobid (30): the code alone; the schedd answers, in one record, its
//     host name and the job number, or "Drained" and -1 when it takes no
//     jobs.
//   JobArrived (34): the routed job in one record; the schedd's ack A1
//     (1 accepted, 0 refused, 2 the job could not be read: a record with
//     the reason follows and the schedd closes the connection); each
//     executable of the job, in order, as a
//     NetFile record; the job command file flag (1) in its own record and
//     the job command file as a NetFile record; the schedd's ack A2 (1 in
//     order, 0 failed, 2 followed by a record with the copy error text);
//     after A2 = 1 the exported credentials: one record holding the count
//     of credential items that follow, always 0 (connections are
//     authenticated by their own credential, nothing is delegated).
// Both go over one connection with one credential: the job follows the
// number on it. Each transaction is tried once: a job that may have reached
// the schedd is never sent again.
#ifndef COREMZ_MZSUBMIT_H
#define COREMZ_MZSUBMIT_H

class Job;
class JobManagement;
class MzError;

// The count of exported credential items the submit call sends after A2.
enum { MZ_SUBMIT_EXPORTED_CREDS_NONE = 0 };
// A1 for a job the schedd could not read.
enum { MZ_SUBMIT_JOB_UNREADABLE = 2 };
// What the submit call gives when it cannot know whether the job was
// queued: the schedd had the job and its files when the connection failed,
// before its answer came.
enum { MZ_SUBMIT_UNCONFIRMED = 3 };

// Submits the job command file jcf.
//
// The call creates the process object (once per process) and reads the
// configuration; MZ_CLUSTER_LIST (blank-separated cluster names) and
// MZ_CLUSTER_OPTION ("scale_across" or empty) are read from the
// environment; a list that is not empty replaces the file's cluster_list.
// A list of several clusters, or "any", from either place is refused:
// choosing among clusters needs the cluster metric exit. The one cluster
// named is recorded on the job (Job::requested_clusters). The job's owner
// is the calling process.
// monitor_program and monitor_arg (either may be null) are recorded on the
// job as the program the schedd runs as its steps end.
//
// The int, string and int after monitor_arg are the caller's interface
// arguments (the submission command passes 10, null and 1); they are
// accepted and not used.
//
// A job that goes to another cluster is queued at the schedd of this
// machine (an outbound schedd), which sends it on: the call listens on a
// port of its own (recorded on the job as its API port) for the answers of
// that schedd (RemoteReturnCmd, from a daemon of this cluster only) and
// returns once the last one has come. The answers before it, and the last
// one when it tells a success, are attached as information; a last answer
// that tells a failure is the error and its code the call's result (the
// job is no longer queued). When the schedd ends, or no last answer comes
// within 900 seconds, the result is MZ_SUBMIT_UNCONFIRMED.
//
// Returns 0 when the job has been submitted: *job is the job (schedd host,
// number and steps filled) and *jobManagement the object that keeps it;
// the caller deletes *jobManagement when it is done with the job (the job
// goes with it; without a jobManagement slot no job is handed back). MZ_SUBMIT_UNCONFIRMED: the
// job may or may not be queued (the message says which job to look up); both are null. Any other
// value: nothing was queued, and both are null. Whenever there is something to say, also on
// success, an MzError chain is attached to *error (appended to one that is there): severity 0
// information, severity 1 errors. A file that does not parse, or an
// executable that cannot be read, is reported with nothing sent.
int mz_submit_xtnd(char *jcf, JobManagement **jobManagement, Job **job, char *monitor_program,
                   char *monitor_arg, int interface_level, char *reserved, MzError **error,
                   int flags);

#endif
