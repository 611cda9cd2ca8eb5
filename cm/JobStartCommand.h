// The job start order: carries a step the scheduler started to its schedd.
// Code 3 (JobStart) for an ordinary step; for a scale-across step code 110
// (ScaleAcrossDispatch) on the main cluster of scale-across scheduling and
// code 109 (LocalResourcesTx) everywhere else. Stream socket.
#ifndef CM_JOBSTARTCOMMAND_H
#define CM_JOBSTARTCOMMAND_H

#include "cm/OutboundStepTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class JobStartCommand : public OutboundStepTransAction {
  public:
    enum { JOB_START = 3, LOCAL_RESOURCES = 109, SCALE_ACROSS_DISPATCH = 110 };
    enum { RETRY_LIMIT = 5 };

    JobStartCommand(int code, cmStep *step);
    ~JobStartCommand() override;

    // The order for a step as the start of a step builds it: the code by
    // the step's kind and this cluster's part in scale-across scheduling,
    // and the route levels 3 and 2. The caller queues it on the schedd
    // queue of the step's schedd machine.
    static JobStartCommand *make(cmStep *step);

    void do_command() override;

    const string &name() const { return _name; }
    // Null until a cluster is added.
    const Vector<string> *runClusters() const { return _run_clusters; }
    void addRunCluster(const string &cluster);

  private:
    string _name;
    Vector<string> *_run_clusters = nullptr;
};

#endif
