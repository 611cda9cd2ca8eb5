// The schedd's registry of jobs and steps: the job tree and the step tree
// under globalScheddTreeLock, and the look-ups, insertions and deletions
// every handler goes through. The daemon owns it (schedd/daemon/QdDaemon.h)
// and answers the folders' registry interface with it.
//
// References: each tree holds one reference on every record in it; find
// operations return a record with one reference for the caller, get
// operations return it without one. The operations whose names begin with
// do take no lock; the caller holds globalScheddTreeLock. The registry
// never takes a job's or a step's own lock while it holds the tree lock
// (insertStep takes the new step's lock after giving the tree lock up).
#ifndef SCHEDD_SCHEDDJOBREGISTRY_H
#define SCHEDD_SCHEDDJOBREGISTRY_H

#include <functional>
#include <vector>

#include "util/BTree.h"
#include "coremz/model/SharedCredentials.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

class Job;
class QdJob;
class QdStep;
class ScheddJob;
class ScheddStep;

class ScheddJobRegistry {
  public:
    // enqueue acts on a newly inserted step by its state; withdraw gives
    // back what enqueue counted when the step's job is refused after the
    // step was inserted. Both are called with the step's write lock held
    // and the tree lock free.
    explicit ScheddJobRegistry(std::function<void(ScheddStep *)> enqueue,
                               std::function<void(ScheddStep *)> withdraw = nullptr);
    ScheddJobRegistry(const ScheddJobRegistry &) = delete;
    ScheddJobRegistry &operator=(const ScheddJobRegistry &) = delete;

    // Tree order: byte order of the id strings (element first, key second).
    static int sj_compare(const void *element, const void *key);
    static int ss_compare(const void *element, const void *key);

    ScheddStep *doFindStep(const string &stepId, const char *label);
    ScheddStep *doFindStep(QdStep *step, const char *label);
    ScheddStep *doGetStep(QdStep *step, const char *label);
    ScheddJob *doFindJob(string &jobId);
    // Takes the job's step records and then its record out of the trees.
    void doDeleteJob(Job *job);
    ScheddJob *doGetJob(QdJob *job);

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
    // Takes the job's records out of the trees; holders keep theirs. The
    // job's heartbeat timer is stopped first, outside the tree lock.
    void deleteJob(Job *job);
    // Every job record of the tree, each with one reference for the caller.
    std::vector<ScheddJob *> heldJobs(const char *label);

    // The trees in key order under D_JOB.
    void displayScheddJobTree(const char *label);
    void displayScheddStepTree(const char *label);

    int jobCount();
    int stepCount();

    // Members, in the order they are built.
    Semaphore globalScheddTreeLock;
    BTree ScheddStepTree;
    BT_Path ScheddStepTreePath;
    BTree ScheddJobTree;
    BT_Path ScheddJobTreePath;
    // The credentials of the jobs held, one of each content: insertJob
    // gives a job the held one of its credential's content.
    SharedCredentials sharedCredentials;

  private:
    void treeLock(const char *who);
    void treeShareLock(const char *who);
    void treeUnLock(const char *who);
    // Takes the step records that insertJob made back out: out of the
    // step tree, the counters and the machine queues they entered.
    void withdrawSteps(ScheddStep **records, int n);

    std::function<void(ScheddStep *)> _enqueue;
    std::function<void(ScheddStep *)> _withdraw;
};

#endif
