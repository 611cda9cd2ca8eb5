// The staging of a multicluster job's files through the user proxy: the
// re-parse of its job command file as its owner, its cluster input files
// put in place before it runs (copied here, or received from the
// submitting cluster), its cluster output files brought back after it
// ends (copied here, or sent to and received in the submitting cluster).
//
// The job's cluster-file flags follow the copies: 0x2 is set before input
// copies are made (and stays after a failed copy, so that the removal of
// the job's files takes partial copies too), 0x4 after output copies were
// handed over. When flag 0x1 is set a change is written to the job queue
// at once through the writer the caller gives.
#ifndef SCHEDD_CLUSTERFILESTAGING_H
#define SCHEDD_CLUSTERFILESTAGING_H

#include <functional>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class MzConfig;
class MzStream;
class QdJob;
class UserProxyProcess;

class ClusterFileStaging {
  public:
    struct Settings {
        string clusterName;                // this cluster's name (a job submitted here is local)
        string spoolDir;                   // where the job's job command file is spooled
        bool mainCluster = false;          // this is the scale-across main cluster
        const MzConfig *config = nullptr;  // the classes of the scale-across checks
        std::function<bool(QdJob &)> writeJob;  // the job-queue update; true on success
        // For the proxy: its program and the bound on its waits ("" / 0:
        // the proxy's defaults).
        string program;
        int timeoutSeconds = 0;
    };

    // The re-parse of the spooled job command file: *proxy receives the
    // proxy with one reference the caller releases (also after a
    // failure); its child is kept for the input files when the job has
    // any (fileMode "-w" or "-rw"). 0, the re-parse's -1, -2 or -3, or -4
    // / -5 from the scale-across checks.
    static int startUserProxy(const Settings &s, QdJob &job, MzStream &stream, string &message,
                              UserProxyProcess **proxy, const char *fileMode);

    static int copyLocalClusterInputFiles(const Settings &s, QdJob &job, UserProxyProcess *proxy,
                                          string &message);
    static int receiveClusterInputFiles(const Settings &s, QdJob &job, UserProxyProcess *proxy,
                                        string &message);
    // refused, when given, tells whether the receiving schedd answered
    // that it could not take a file (it then tells the waiting command
    // why).
    static int sendClusterInputFiles(const Settings &s, QdJob &job, MzStream &stream,
                                     string &message, bool *refused = nullptr);
    static int copyLocalClusterOutputFiles(const Settings &s, QdJob &job, string &message);
    static int sendClusterOutputFiles(const Settings &s, QdJob &job, MzStream &stream,
                                      string &message);
    static int receiveClusterOutputFiles(const Settings &s, QdJob &job, MzStream &stream,
                                         string &message);

    // A job counts as local without cluster information or when it was
    // submitted in this cluster.
    static bool isLocalJob(const Settings &s, QdJob &job);
    // The spooled job command file: "<spool>/job%06d.jcf" by the job's
    // queue key.
    static string jobCommandFile(const Settings &s, QdJob &job);
};

#endif
