// A job command file as parsed: the job-wide values, one ParsedStep per
// queue statement, the script. Plain values only, so that building the job
// objects from it is a field-by-field copy. Numbers that the step settings
// enumerate (notification, checkpoint, hold, sharing) use the step
// settings' numbering; a value of -1 (or an unset limit, an empty text)
// means the file did not give it.
#ifndef COREMZ_JCFPARSEDJOB_H
#define COREMZ_JCFPARSEDJOB_H

#include "coremz/jcf/JcfError.h"
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/runtime/string.h"

#include <vector>

enum JcfJobType {
    JCF_JOB_SERIAL = 0,
    JCF_JOB_PARALLEL = 1,
    JCF_JOB_ZORBANE = 2,
    JCF_JOB_MPICH = 3,
    JCF_JOB_NQS = 4
};

struct JcfClusterFile {
    string local;
    string remote;
};

struct ParsedStep {
    int index = 0;      // 0-based position in the job
    int queueLine = 0;  // line of the queue statement that ended the step
    string name;        // step_name, else the index in decimal
    bool nameGiven = false;

    // Step
    int jobType = JCF_JOB_SERIAL;  // JcfJobType
    string dependency;             // as written
    std::vector<JcfDependencyTerm> dependencyTerms;
    int userPriority = -1;  // 0..100
    int sharing = -1;       // node_usage: 0 shared, 3 not_shared, 4 slice_not_shared
    int hold = 0;           // 0 none, 1 user, 2 system, 3 usersys
    int bulkxfer = -1;      // 0 no, 1 yes
    int number = 0;         // number; 0 not given
    int sysprio = -1;       // -1 not given
    int preemptable = -1;   // 0 no, 1 yes

    // Step settings
    string executable, arguments, input, output, error, initialdir;
    string shell, jobClass, account, comment, group, notifyUser;
    // The reservation the step asks to run in (mz_res_id; "MAKERES": the
    // one a make request for this job makes).
    string reservationId;
    string environment;
    int envCopy = -1;          // 0 all, 1 master
    long long imageSize = -1;  // kilobytes
    bool startDateGiven = false;
    JcfStartDate startDate;
    int checkpoint = 2;  // 2 no, 3 yes, 5 interval
    string ckptDir, ckptExecuteDir, ckptFile;
    int restartFromCkpt = 0;  // 0 no, 1 yes
    int restartOnSameNodes = 0;
    int restart = 1;         // restart: yes unless the file says no
    int notification = 4;    // 0 always, 1 error, 2 start, 3 never, 4 complete
    int clusterOption = -1;  // 0 none, 1 scale_across
    int machineOrder = -1;   // 0 machprio, 1 cpus
    int coschedule = 0;

    JcfLimit ckptTimeLimit, coreLimit, cpuLimit, dataLimit, asLimit, nprocLimit, memlockLimit,
        locksLimit, nofileLimit, fileLimit, rssLimit, stackLimit, jobCpuLimit, wallClockLimit;
    int wclimitAdd = -1;  // minutes

    string requirements, preferences;  // expression text as written

    // Nodes and tasks
    JcfNodeRange node;
    int tasksPerNode = -1;
    int totalTasks = -1;
    JcfBlocking blocking;
    bool taskGeometryGiven = false;
    string taskGeometryText;
    JcfTaskGeometry taskGeometry;
    string parallelPath;
    std::vector<JcfNetwork> networks;

    // Resources
    std::vector<JcfResource> resources, nodeResources, dstgResources;
    long long consumableCpus = -1;
    long long consumableMemory = -1;  // megabytes

    // Zorbane
    int zbSize = -1;
    int zbShape[3] = {0, 0, 0};  // 0: not given
    string zbPartition;
    int zbConnection = 0;      // 1 torus, 2 mesh, 3 prefer_torus
    int zbRotate = 0;          // 1 true, 2 false
    int zbPartitionType = -1;  // 0 HPC .. 4 HTC_LINUX_SMP
    string zbUserList;
    string zbRequirements;

    // Machine options
    int largePage = 0;  // 1 yes, 2 mandatory, 3 no
    int smt = -1;       // 0 no, 1 yes, 2 as_is
    string rset;
    JcfMcmOptions mcm;

    std::vector<JcfClusterFile> clusterInputFiles, clusterOutputFiles;

    // Step::mode: 0 serial, 1 parallel, 3 NQS, 4 Zorbane.
    int stepMode() const {
        switch (jobType) {
            case JCF_JOB_PARALLEL:
            case JCF_JOB_MPICH:
                return 1;
            case JCF_JOB_ZORBANE:
                return 4;
            case JCF_JOB_NQS:
                return 3;
            default:
                return 0;
        }
    }
};

struct ParsedJob {
    string file;       // the file as named by the caller
    int fileType = 1;  // 1 job command file, 2 NQS script
    string jobName;
    string clusterList;
    std::vector<ParsedStep> steps;
    string script;                // the lines after the last queue statement
    bool hasScript = false;       // the script holds a command (not only blanks and comments)
    std::vector<JcfError> notes;  // informational messages (translated or ignored values)
};

#endif
