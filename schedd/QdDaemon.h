// The schedd's daemon object, reachable everywhere as
// QdDaemon::theQdDaemon. This holds the job and step registry: the job
// tree and the step tree under globalScheddTreeLock, and the look-ups,
// insertions and deletions every handler goes through. The daemon frame
// (start-up, listeners, command table, configuration, shutdown) is filled
// in by a later change.
//
// References: each tree holds one reference on every record in it; find
// operations return a record with one reference for the caller, get
// operations return it without one. The operations whose names begin with
// do take no lock; the caller holds globalScheddTreeLock. The registry
// never takes a job's or a step's own lock while it holds the tree lock.
#ifndef SCHEDD_QDDAEMON_H
#define SCHEDD_QDDAEMON_H

#include "coremz/BTree.h"
#include "coremz/Semaphore.h"
#include "coremz/string.h"

class Job;
class QdJob;
class QdStep;
class ScheddJob;
class ScheddStep;

class QdDaemon {
public:
    // Installs the schedd's job and step classes as the core library's
    // factories and makes this object QdDaemon::theQdDaemon.
    QdDaemon();
    virtual ~QdDaemon();
    QdDaemon(const QdDaemon &) = delete;
    QdDaemon &operator=(const QdDaemon &) = delete;

    static QdDaemon *theQdDaemon;

    // Tree order: byte order of the id strings (element first, key second).
    static int sj_compare(const void *element, const void *key);
    static int ss_compare(const void *element, const void *key);

    virtual ScheddStep *doFindStep(const string &stepId, const char *label);
    virtual ScheddStep *doFindStep(QdStep *step, const char *label);
    virtual ScheddStep *doGetStep(QdStep *step, const char *label);
    virtual ScheddJob *doFindJob(string &jobId);
    virtual void doDeleteJob(Job *job);
    virtual ScheddJob *doGetJob(QdJob *job);

    // 0 inserted; 1 for a null job, a job id already present, or a job one
    // of whose steps cannot be inserted (nothing of the job stays then).
    int insertJob(QdJob *job, int fromSpool);
    // The new record; null when the step id is present.
    ScheddStep *insertStep(QdStep *step, int fromSpool);
    ScheddJob *findJob(string &jobId);
    ScheddStep *findStep(QdStep *step, const char *label);
    ScheddStep *findStep(const string &stepId, const char *label);
    ScheddJob *getJob(QdJob *job);
    ScheddStep *getStep(QdStep *step, const char *label);
    // The job of the record with that id, or null (the job tree is logged).
    Job *fetchJob(string &jobId);
    // Takes the job's records out of the trees; holders keep theirs.
    void deleteJob(Job *job);

    // The trees in key order under D_JOB.
    void displayScheddJobTree(const char *label);
    void displayScheddStepTree(const char *label);

    // Acts on a newly inserted step by its state (step dispatch); called
    // with the step's write lock held.
    virtual void enqueueStep(ScheddStep *record);

    int jobCount();
    int stepCount();

    Semaphore globalScheddTreeLock;
    BTree ScheddStepTree;
    BT_Path ScheddStepTreePath;
    BTree ScheddJobTree;
    BT_Path ScheddJobTreePath;

private:
    void treeLock(const char *who);
    void treeShareLock(const char *who);
    void treeUnLock(const char *who);
    // Takes the step records that insertJob made back out.
    void withdrawSteps(ScheddStep **records, int n);
};

#endif
