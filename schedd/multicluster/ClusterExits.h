// The installation exits and helper programs the schedd runs for jobs of
// other clusters, each as the daemons' own account and from an argument
// vector (never through a shell):
//   the user mapper   <exit> <user> <cluster> 1; the first line it prints
//                     is the local name of the remote user
//   mzq -s            <BIN>/mzq -s <step id>...; its output and error
//                     output answer a remote query
// and the check of the cluster metric exit before a job that asks for a
// metric decision is taken.
//
// Every child's output and error output are read together, bounded by the
// time-out (the cluster's scale-across time-out); a child past it is
// killed and the call fails. Names a job brings from another cluster are
// only ever arguments; a local name given to a job must be a user of this
// machine and not root.
#ifndef SCHEDD_CLUSTEREXITS_H
#define SCHEDD_CLUSTEREXITS_H

#include <functional>
#include <string>

#include "coremz/runtime/string.h"

class Job;

class ClusterExits {
  public:
    struct Settings {
        string userMapper;     // cluster_user_mapper; "" when not configured
        string clusterMetric;  // CLUSTER_METRIC
        string binDir;         // BIN
        string daemonUser;     // the account the children run as
        string clusterName;    // this cluster's multicluster entry; "" none
        int timeoutSeconds = 300;
    };

    // 0 when the program exists and may be read and executed, else -1
    // with errno set.
    static int accessTest(const char *path);

    // Runs the user mapper for a remote user of a cluster: 0 with the
    // mapped name (the text up to the first newline; empty when the first
    // line is), or -1 with the message (2539-826, 2539-830 to 2539-832).
    static int userMapperProcess(const Settings &s, const string &userName,
                                 const string &clusterName, string &mappedName, string &message);

    // Gives a received job the credential it runs under: without a mapper
    // (or a mapper result of 1) the one it brought, with a mapper result of
    // 0 the mapped name's; either must be a user of this machine and not
    // root. Null on success, else a new message text (2539-829, or a copy
    // of mapperMessage for a failed mapper) the caller deletes.
    static string *mapUserCredential(const Settings &s, Job *job, int mapperResult,
                                     const string &mappedName, const string &mapperMessage);

    // A step identifier of the form host.job.step (host made of letters,
    // digits, '.', '-' and '_', not starting with '-'; job and step
    // numbers).
    static bool validStepId(const string &id);

    // Runs <BIN>/mzq -s with the blank-separated step ids: 0 with the
    // program's output and then its error output in output (whatever its
    // exit code); otherwise the failure code with the message in output
    // (2539-833 for a list that is not step ids, 2539-834, 2539-835).
    static int mzqsProcess(const Settings &s, const string &stepList, const string &clusterName,
                           string &output);

    // The check before a job that asks for a metric decision is taken: 3
    // with the message when CLUSTER_METRIC is not set (2539-828) or cannot
    // be run (2539-826), or when invoke (which starts the metric thread)
    // fails (2539-827); else 0.
    static int processClusterMetric(const Settings &s, const string &jobId,
                                    const std::function<int()> &invoke, string &message);

    // The result of a child run with its two outputs read together.
    struct Run {
        int started = 0;        // 0 started, else the errno of the start
        bool timedOut = false;  // killed past the time-out
        int waitStatus = 0;
        size_t outBytes = 0;  // bytes the child wrote to its output
        string out, err;
        std::string bytes;  // with keepOut: the output as written (out stays empty)
    };
    // Takes a child's output as it is read.
    using OutputSink = std::function<void(const char *bytes, size_t n)>;
    // Runs path with argv as user, its standard input closed; stops
    // reading out at its first newline when firstLine is set. keepOut
    // keeps that much of the output (else 1 MB), in bytes instead of out.
    // With sink the output goes to it as it comes (nothing is kept), and
    // the process-wide control is given up while the child is waited for
    // (the caller holds no other lock).
    static Run runChild(const char *user, const char *path, char *const argv[], int timeoutSeconds,
                        bool firstLine, size_t keepOut = 0, const OutputSink *sink = nullptr);
};

#endif
