// The job start order: carries a step the scheduler started to its schedd.
// Code 3 (JobStart) for an ordinary step; for a scale-across step code 110
// (ScaleAcrossDispatch) on the main cluster of scale-across scheduling and
// code 109 (LocalResourcesTx) everywhere else.
//
// Wire form, negotiator to schedd, after the command code the queue writes
// (the stream's route flag is 0x32000000 plus the code throughout):
//   1. string   the step id ("<schedd host>.<job number>.<step number>")  all codes
//   2. string   the name of this cluster's multicluster record, "" when none  109 only
//   3. XDR int  the step's dispatch time, seconds since the epoch, 32 bits    109 only
//   4. Vector<string>  the run clusters (count, growth increment, names);
//               an empty vector when the builder gave none                    110 only
//   5. the step, routed as an element (type code, then the step's items)      all codes
//   -- end of record
//   6. XDR int, schedd to negotiator: 1 when the schedd took the order; the
//      rest of the reply record is skipped.
//
// An answer 1 to code 3 makes a step that is still Pending Starting; any
// other answer, and every answer to 109 and 110, changes nothing (the
// schedd's reports move the step). A failed send is retried for as long as
// the step's schedd is marked up; a step with the distributed mark is given
// up after 5 resends whatever the schedd's mark. Giving up returns a step
// that is still Pending to Idle: out of the queues, its job key returned,
// admitted again, and a negotiation cycle requested.
#ifndef CM_JOBSTARTCOMMAND_H
#define CM_JOBSTARTCOMMAND_H

#include "cm/outbound/OutboundStepTransAction.h"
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
    // the run clusters of a scale-across step without the distributed
    // mark. The caller queues it on the schedd queue of the step's schedd
    // machine. Every start order travels with the route levels 3 and 2.
    static JobStartCommand *make(cmStep *step);

    void do_command() override;
    int reInit(int retryCount) override;

    const string &name() const { return _name; }
    // Null until a cluster is added.
    const Vector<string> *runClusters() const { return _run_clusters; }
    void addRunCluster(const string &cluster);
    // The schedd's last answer (-1 before one was read).
    int ack() const { return _ack; }

    // The route flag the step travels under.
    static uint32_t stepRouteFlag(int code) { return 0x32000000u | (uint32_t(code) & 0xffffffu); }

  private:
    // Returns a still-Pending step to Idle (see above); 0.
    int abortStart();

    string _name;
    Vector<string> *_run_clusters = nullptr;
    int _ack = -1;
};

#endif
