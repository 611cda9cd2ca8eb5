// A job step: what the schedulers queue, start and track. JobStep adds the
// successor list; every step of a job is a JobStep (or a daemon's
// subclass made through Step::_allocFcn).
#ifndef COREMZ_STEP_H
#define COREMZ_STEP_H

#include <memory>
#include <vector>

#include "coremz/model/AdapterReq.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/LazyRecord.h"
#include "coremz/wire/LazyString.h"
#include "coremz/model/LazyList.h"
#include "coremz/model/LazyTexts.h"
#include "coremz/model/Node.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/model/SharedStepVars.h"
#include "coremz/model/StepVars.h"
#include "util/UiList.h"
#include "coremz/wire/Vector.h"

class Job;
class JobStep;
class JobQueue;

class StepScheduleResult;

class Step : public Context {
  public:
    // Step states.
    enum StepState {
        IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETE_PENDING = 4,
        REJECT_PENDING = 5,
        REMOVE_PENDING = 6,
        VACATE_PENDING = 7,
        COMPLETED = 8,
        REJECTED = 9,
        REMOVED = 10,
        VACATED = 11,
        CANCELED = 12,
        NOTRUN = 13,
        TERMINATED = 14,
        UNEXPANDED = 15,
        SUBMISSION_ERR = 16,
        HOLD = 17,
        DEFERRED = 18,
        NOTQUEUED = 19,
        PREEMPTED = 20,
        PREEMPT_PENDING = 21,
        RESUME_PENDING = 22,
        STATE_COUNT = 23
    };
    // Name of a state; "Unknown" outside 0 to 22.
    static const char *stateName(int state);

    // Flag word bits.
    enum {
        FLAG_UE_PROLOG = 0x1,
        FLAG_FAVORED = 0x4,
        FLAG_SYSTEM_HOLD = 0x8,
        FLAG_USER_HOLD = 0x10,
        FLAG_BULKXFER = 0x1000,
        FLAG_IMMEDIATE = 0x10000,
        FLAG_NO_ALLOCATE = 0x20000,
        FLAG_SCALE_ACROSS_WAIT = 0x40000,
        FLAG_SYSPRIO_FIXED = 0x200000,
        FLAG_SCHEDD_DOWN = 0x2000000,
        FLAG_DEPENDENCY = 0x40000000
    };
    // The route flag of the job history writer: no step lock is taken.
    static constexpr uint32_t HISTORY_ROUTE_FLAG = 0x27000000;

    Step();
    ~Step() override;

    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_Step;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "Step"; }
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;
    void contextLock(MzStream *s) override;
    void contextReadLock(MzStream *s) override;
    void contextUnLock(MzStream *s) override;
    int verify_content() override;
    // The same through a pointer that may be null (which only writes the
    // null-step line).
    static void contextLock(Step *step, MzStream *s);
    static void contextReadLock(Step *step, MzStream *s);
    static void contextUnLock(Step *step, MzStream *s);

    // "<job id>.<step number>".
    virtual string id() const;
    virtual JobStep *getFirstJobStep(UiLink<JobStep> *&cursor);
    virtual JobStep *getNextJobStep(UiLink<JobStep> *&cursor);
    virtual int size() { return 1; }
    // The settings record (steps whose settings are alike may hold one).
    const StepVars &stepVars() const { return shared_vars.read(); }
    // The settings record to change: the step's own, copied first when
    // another step holds it too.
    StepVars &editStepVars() { return shared_vars.edit(); }
    virtual Job *job() const { return _job; }
    Element *key() override { return allocate_int(number); }
    int matches(Element *k) override;
    int enableRoute() override { return 1; }
    virtual int addToQueue(JobQueue &q);
    virtual int getFromQueue(JobQueue &q);

    // Logs the state change line, then moves the states on.
    void changeState(int newState);

    void setMessages(const string &text);
    // Sets the messages to a text other holders may hold too (never
    // changed in place: an append makes the step a text of its own).
    // Steps whose messages read the same keep one text this way.
    void shareMessages(std::shared_ptr<const string> text);
    void messages(const string &text);
    const string &getMessages(string &out);
    void clearMessages();

    // Appends a node (the step holds a reference on it).
    void addNode(Node *n);

    // The step's read/write lock, for holders that trace it themselves.
    Semaphore &stepLock() { return step_lock; }

    // The hook that makes every step a daemon's subclass.
    static Step *(*_allocFcn)();
    static Context *allocate();

    Job *_job = nullptr;  // back pointer, set by the job
    string name;
    int64_t dispatch_time = 0;
    int state_code = IDLE;
    int previous_state = IDLE;
    int recorded_state = IDLE;
    int number = 0;
    int64_t state_time = 0;
    int job_type = 0;
    int flags = 0;
    int sysprio = 0;
    int previous_sysprio = 0;  // the value before the last change
    int computed_sysprio = 0;  // the value the negotiator last computed
    int user_priority = 50;
    LazyString dependency;       // dependency expression text; empty: none
    LazyString task_geometry;    // task geometry text; empty: none
    int64_t user_hold_time = 0;  // when the user hold was put on
    int64_t preempt_time = 0;    // when the step was last preempted
    int dispatch_count = 0;
    int start_count = 0;
    int hold_type = 0;
    int sharing = 0;
    int node_usage = 0;
    int ckpt_in_progress = 0;  // a checkpoint is being taken
    int64_t ckpt_time = 0;     // when that checkpoint started
    int64_t wall_clock_used = 0;
    int64_t start_time = 0;
    int64_t completion_date = 0;
    int completion_code = 0;
    int exit_code = 0;
    int job_key = -1;  // 0xffffffff: none
    int queue_id = 0;
    int queue_position = 0;
    // The lock queue_id and queue_position change under where they change
    // apart from the step lock (a leaf: nothing is taken under it); the
    // fields are sent as a copy taken under it. None: the step lock alone.
    virtual Semaphore *queuePlaceLock() const { return nullptr; }
    int total_tasks = 0;
    int64_t accounting_key = 0;
    // The reservation the step is bound to, the one it asks for (emptied
    // when it is bound; "MAKERES": the one its job's make request makes),
    // how it is bound (4 firm: it runs only inside the reservation; 8 soft:
    // it is scheduled like any other step; 0 the reservation's default)
    // and the recurring mark (non-zero for a step of a recurring job).
    LazyString reservation_id;
    LazyString requested_reservation_id;
    int reservation_binding = 0;
    int recurring = 0;
    LazyTexts preempt_wait_list;  // nearly always empty
    // The preemption history the query command lists: one record a line,
    // "event#time#preemptor#resume time#kind#".
    LazyString preempt_history;
    // Read through stepVars(), changed through editStepVars().
    SharedStepVars shared_vars;
    ContextList<Node> nodes;
    int user_sysprio = 0;
    int group_sysprio = 0;
    int class_sysprio = 0;
    LazyString tracker;  // the tracking program and its arguments
    LazyString tracker_args;
    LazyString umask;  // the submitter's file mode mask, in octal
    int preemptable = 1;
    int jcf_number = 0;  // the number statement of the file; 0: none
    // The networks the step asks for (made when first set: most steps ask
    // for none).
    LazyList<AdapterReq> adapters;
    // Resources of data staging (made when first set: most steps ask for
    // none).
    LazyList<ResourceReq> dstg_resources;
    // What the last scheduling attempt found for the step (handed over by
    // StepScheduleResult::transferScheduleResult); null before the first.
    std::shared_ptr<StepScheduleResult> schedule_result;

    // Accounting: the step's usage totals (the starter's and the step's own
    // processes', summed over every dispatch on every machine; no events),
    // its usage by machine and dispatch, and its history mark (1 once the
    // step's job history record has been written; cleared for the next
    // occurrence of a recurring job).
    // Made when first set (a step that never ran has none; one that
    // arrives holding nothing is not kept).
    DispatchUsage &usage_total() { return _usage_total.get(); }
    const DispatchUsage &usage_total() const { return _usage_total.peek(); }
    bool hasUsageTotal() const { return _usage_total.made(); }
    LazyList<MachineUsage> machine_usage;
    // When the central manager's scheduler last considered the step (0:
    // never); the job query gives it with the step's reasons.
    int64_t considered_at = 0;
    // A Zorbane step's partition as the central manager assigned it when
    // it started (empty: none), its size in compute nodes, the control
    // system's job state and the partition's state (zb_job_state_t and
    // zb_partition_state_t values).
    LazyString zb_partition_allocated;
    int zb_size_allocated = 0;
    int zb_job_state = 0;
    int zb_partition_state = 0;
    // The job history mark (see the accounting fields above).
    int history_mark = 0;
    // A parallel step checkpointed through the Quiescor product: its
    // physical network (the central manager's choice; empty: none), the
    // virtual address of its master (the Tarn process) and the netmask of
    // its virtual addresses, as the schedd gives them before its start.
    LazyString physnet;
    LazyString virtual_address;
    LazyString virtual_netmask;
    // The machine of such a step's Tarn process and that machine's primary
    // adapter (name and address), as the central manager finds them before
    // it sends the start order; kept there, not routed.
    LazyString tarn_machine;
    LazyString tarn_adapter;
    LazyString tarn_address;
    // The usage entry of machine, made (and appended) when missing.
    MachineUsage *machineUsage(const string &machine);
    // Recomputes both totals from the machine usage entries.
    void recalcUsageTotal();

    // The machines the step was dispatched to, in machine order, each with
    // the step's status state there (Status codes), as the step's schedd or
    // negotiator reports them. They travel as the machine assignments: the
    // count, then per machine its name and a status record. A daemon with a
    // list of its own writes and reads its list in place of this one.
    struct AssignedMachine {
        string name;
        int state;
    };
    const std::vector<AssignedMachine> &assignedMachines() const;
    void setAssignedMachines(std::vector<AssignedMachine> machines);
    bool hasAssignedMachines() const { return _assigned && !_assigned->empty(); }
    // Back to Idle: the step no longer runs anywhere, so its task
    // instances (with their machines and adapter usages) and its assigned
    // machine list go; with keep_machines the assigned list stays. The
    // nodes and tasks as submitted are left as they are.
    void restoreStepToIdle(bool keep_machines);
    // Writes the machine assignments tag and the list (nothing for an
    // empty list); 0 when the stream failed.
    static int encodeAssignedMachines(MzStream &s, const std::vector<AssignedMachine> &list);
    // Reads the list that follows the tag; 0 on a malformed list.
    static int decodeAssignedMachines(MzStream &s, std::vector<AssignedMachine> &list);

    int encode(MzStream &s) override;
    int decode(MZ_Specification specno, MzStream &s) override;

  protected:
    void describe(FieldVisitor &v) override;
    bool stores_values_together() const override { return true; }

  private:
    // The lock over the messages: one of a fixed set that steps share by
    // their address (what is done under it takes no other lock, so two
    // steps sharing one only wait for each other briefly).
    Semaphore &messagesLock() const;
    LazyRecord<DispatchUsage> _usage_total;
    // Made when a list arrives or is set (most steps never hold one).
    std::unique_ptr<std::vector<AssignedMachine>> _assigned;
    Semaphore step_lock;
    // Null: no messages. Read and replaced under the messages lock.
    std::shared_ptr<const string> _messages;
};

class JobStep : public Step {
  public:
    // The steps that depend on this one: a list made with the first (most
    // steps have none), not travelling with the step.
    void addSucc(Step *s) {
        if (!_successors) _successors = std::make_unique<UiList<Step>>();
        _successors->insert_last(s);
    }
    void removeSucc(Step *s) {
        if (_successors) _successors->delete_elem(s);
    }
    // The successor after cur (null: from the first); null at the end.
    Step *nextSucc(UiLink<Step> *&cur) const {
        return _successors ? _successors->next(cur) : nullptr;
    }
    int succCount() const { return _successors ? _successors->count() : 0; }

  private:
    std::unique_ptr<UiList<Step>> _successors;
};

#endif
