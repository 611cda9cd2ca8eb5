// The schedd's registry of jobs and steps as the folders below the daemon
// reach it. The daemon object implements it with the registry it owns
// (schedd/records/ScheddJobRegistry.h holds the trees, their lock and the
// rules for references): each find returns the record with one reference
// for the caller.
#ifndef SCHEDD_SCHEDDREGISTRY_H
#define SCHEDD_SCHEDDREGISTRY_H

#include <vector>

#include "coremz/runtime/string.h"
#include "schedd/context/ScheddCurrent.h"

class QdStep;
class ScheddJob;
class ScheddStep;

// current(): the registry of the schedd's daemon while it lives, else null.
class ScheddRegistry : public ScheddCurrent<ScheddRegistry> {
  public:
    virtual ~ScheddRegistry() = default;

    virtual ScheddJob *findJob(string &jobId) = 0;
    virtual ScheddStep *findStep(QdStep *step, const char *label) = 0;
    virtual ScheddStep *findStep(const string &stepId, const char *label) = 0;
    // Every job record of the tree, each with one reference for the caller.
    virtual std::vector<ScheddJob *> heldJobs(const char *label) = 0;
    // This schedd's host name as it names its jobs.
    virtual string scheddHostName() = 0;
    // The schedd's own machine name (the originator of its messages).
    virtual string ownMachineName() = 0;
    // The number of steps in the registry, and the steps in key order
    // under D_JOB.
    virtual int stepCount() = 0;
    virtual void displayScheddStepTree(const char *label) = 0;
};

#endif
