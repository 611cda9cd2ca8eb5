// The schedd's run-time record of a step: the link to the job's record,
// the per-machine arrays of a dispatched step, the outbound orders still
// queued for it, its credential proxy process and its dispatch marks. The
// record holds no reference on its step (the job owns its steps) but one
// on its job record, so the job outlives every record of its steps.
// A step record is never routed.
#ifndef SCHEDD_SCHEDDSTEP_H
#define SCHEDD_SCHEDDSTEP_H

#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "util/UiList.h"

class QdStep;
class ScheddJob;
class MzMachine;
class Status;
class OutboundTransAction;
class GetDceProcess;
class ScheddMachine;

class ScheddStep : public Context {
  public:
    // Flag bits.
    enum {
        PURGING_TRANSACTIONS = 0x2,  // step dispatch is purging the queued orders
        FROM_SPOOL = 0x20,           // inserted while the job queue was read at start-up
        COMPLETION_COUNTED = 0x40,   // counted among its job's ended steps
        STORE_AS_ENDED = 0x100       // to be stored as it ended when it enters its end state
    };

    explicit ScheddStep(QdStep *step);
    ~ScheddStep() override;

    const char *type_name() const override { return "ScheddStep"; }
    int encode(MzStream &) override { return 1; }
    int decode(MZ_Specification, MzStream &) override { return 1; }
    int insert(MZ_Specification, Element *value) override {
        Element::discard(value);
        return 1;
    }
    Element *fetch(MZ_Specification) override { return nullptr; }
    Element *fetch(const char *name) override { return Context::fetch(name); }

    // References with the step-record traces.
    int get_stepRef(const char *label);
    int rel_stepRef(const char *label);

    // The step's own lock: write, read, release. A record without a step
    // only writes the null-step trace and takes no lock.
    void Lock(const char *label);
    void ShareLock(const char *label);
    void UnLock(const char *label);

    // An order about the step was put on a machine queue: the record keeps
    // it, with a transaction reference, until it is dequeued.
    void enqueued(OutboundTransAction *tx);
    // The order left its queue: the record lets it go with its reference.
    void dequeued(OutboundTransAction *tx);

    QdStep *step() const { return _step; }
    const string &stepId() const { return _step_id; }
    // The job's record (the step record holds a reference on it; null when
    // the job has none).
    ScheddJob *jobRecord() const { return _job_record; }
    void jobRecord(ScheddJob *record) { _job_record = record; }

    int flags = 0;
    // Read back from the job queue at start-up (kept when FROM_SPOOL is
    // cleared): a record of the step's end may be in the history already,
    // written by the process before this one just before it died.
    bool readAtStart = false;
    // Per-machine arrays of a dispatched step, one entry per machine, owned
    // by the record (built by step dispatch).
    MzMachine **machines = nullptr;
    Status **machineStatus = nullptr;
    int *machineFlags = nullptr;
    int machineCount = 0;
    // Outbound orders queued for the step, each holding a transaction
    // reference, under activeTransactionsLock.
    UiList<OutboundTransAction> activeTransactions;
    Semaphore activeTransactionsLock;
    int rejectCount = 0;
    // The step's dispatches as this schedd counted them; the negotiator's
    // copy of the step, read in with a start order, does not carry them.
    int dispatchCount = 0;
    // Usage reports stored since the step's totals were last recomputed.
    int usageReports = 0;
    int machineIndex = -1;
    GetDceProcess *proxyProcess = nullptr;
    int mpichMasterPort = -1;

    // Per-machine step queues and dispatch lists.
    // machineFlags bits: a verify order is queued to the machine and its
    // status has not changed since.
    enum { MACHINE_VERIFY_QUEUED = 0x1 };
    // The status-state rule: sets status s of machine m to c and, for the
    // states of an active step there (1, 2, 4, 6, 7, 8, 10, 14, 18, 19,
    // 20), queues the step on m; 0, 11 and 13 only set the status; the
    // other states and any above 20 change nothing. The status's state
    // afterwards.
    int enqueueStep(ScheddMachine *m, Status *s, int c);
    // Takes the step off m's queue and sets s to 0; nothing for a null m.
    void dequeueStep(ScheddMachine *m, Status *s);
    void requeueStep(ScheddMachine *m, Status *s, int c);
    // The same by machine index (the machines array and the step's list);
    // enqueueStep gives 17 when the machine or its status is missing.
    int enqueueStep(int i, int c);
    void dequeueStep(int i);
    void requeueStep(int i, int c);
    // Takes the step off the step queue of every machine of its arrays.
    void leaveMachineQueues();
    // Purges every order of the active-orders list (each order's purge,
    // then the list's reference released).
    void purgeTransActions();
    // Rebuilds the machines and statuses arrays from the step's machine
    // list (the list holds the machines' references).
    void createMachineList();
    // The machine of the master task (batch) or of task id 0
    // (interactive); null when there is none.
    MzMachine *getPrimaryMachine();
    // A new dispatch usage for machine's status, kept by the step's usage
    // record of the machine.
    void initDispatchUsage(MzMachine *machine, Status *status);
    // The index of machine in the machines array; -1 when absent.
    int machineIndexOf(const MzMachine *machine) const;
    // Index of the machine that rejected the step; -1 when none.
    int rejectingMachineIndex = -1;
    // End of per-machine step queues and dispatch lists.

  private:
    void releaseMachineArrays();

    QdStep *_step;
    string _step_id;
    ScheddJob *_job_record = nullptr;
};

// The status filter of the status updates: false for the transitions
// that are not applied (a Preempt Pending step whose machine is preempted
// and reports it runs again).
bool fsmCheck(int stepState, int currentStatus, int reportedStatus);

// The step's machines with their statuses: the spool-kept list of the
// step, else the record's dispatch arrays.
struct StepMachineStatus {
    MzMachine *machine;
    Status *status;
};
std::vector<StepMachineStatus> stepMachineStatuses(ScheddStep *record);

#endif
