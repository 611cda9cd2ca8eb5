/*
 * Runs a job step's record: its state changes, traced locking, messages, assigned machines and
 * wire form. Three guards are separate: step_lock, taken through the context lock methods; a
 * striped lock for the messages pointer; and whatever queuePlaceLock() returns for the queue
 * place. describe() lists the fields that encoding and decoding visit, while encode() adds the
 * machine assignments after them and decode() picks those up by their tag. The settings record may
 * be shared between steps, so paths that read into it go through shared_vars.edit().
 */
#include "coremz/model/Step.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/PairHold.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/wire/FieldFilter.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

// While this is null, allocate() makes a JobStep; a program that needs another kind of step sets
// it before steps are allocated.
Step *(*Step::_allocFcn)() = nullptr;

Context *Step::allocate() {
    if (_allocFcn) return _allocFcn();
    return new JobStep();
}

const char *Step::stateName(int state) {
    // Indexed by the state code, so the order of the names must follow the codes. These are the
    // step's codes and not a Status's: 3 is "Running" here, while Status::RUNNING is 4.
    static const char *const names[STATE_COUNT] = {
        "Idle",           "Pending",          "Starting",       "Running",   "Complete Pending",
        "Reject Pending", "Remove Pending",   "Vacate Pending", "Completed", "Rejected",
        "Removed",        "Vacated",          "Canceled",       "Not Run",   "Terminated",
        "Unexpanded",     "Submission Error", "Hold",           "Deferred",  "Not Queued",
        "Preempted",      "Preempt Pending",  "Resume Pending"};
    // Checked before indexing, since a code read from elsewhere may lie outside the table.
    if (state < 0 || state >= STATE_COUNT) return "Unknown";
    return names[state];
}

Step::Step() : step_lock(1, 0, 0) { step_lock.set_lock_name("Step"); }

Semaphore &Step::messagesLock() const {
    // The locks are shared out by the step's address instead of stored in each step, so two steps
    // may get the same one: don't take a second step's messages lock while holding the first. The
    // table is never freed, which keeps it usable for steps destroyed late in the process.
    static const SemaphoreStripes *const stripes = new SemaphoreStripes;
    return stripes->of(this);
}

Step::~Step() {}

string Step::id() const {
    // Put together in place and made a text once, as the job's id is: the
    // intake and the queues ask for it many times over a step.
    const string *host = nullptr;
    // The host recorded for the id wins; the schedd host stands in when that is empty. Host
    // "node1", job 12 and step 0 give "node1.12.0", and a step without a job gives ".0".
    if (_job) host = _job->id_host.empty() ? &_job->schedd_host : &_job->id_host.str();
    enum { HOST_ROOM = 128, DIGITS = 11 };  // an int is at most 11 characters
    // Room for the longest host taken here plus two dots and two numbers: 128 + 2 * 12 = 152
    // characters.
    char text[HOST_ROOM + 2 * (1 + DIGITS)];
    const int n = host != nullptr ? host->length() : 0;
    if (n >= 0 && n <= HOST_ROOM) {
        char *p = text;
        if (host != nullptr) {
            std::memcpy(p, host->data(), size_t(n));
            p += n;
            *p++ = '.';
            p = std::to_chars(p, p + DIGITS, _job->number).ptr;
        }
        *p++ = '.';
        p = std::to_chars(p, p + DIGITS, number).ptr;
        // to_chars writes no terminator, so the length has to be passed.
        return string(text, int(p - text));
    }
    // Reached only when a host didn't fit, so there is a job here: without one the length is 0 and
    // the buffer is used.
    string joined = _job->id();
    joined += ".";
    joined += number;
    return joined;
}

// A step walked as if it were a list is a list of one: itself when it is a JobStep, otherwise
// nothing, and never a next one.
JobStep *Step::getFirstJobStep(UiLink<JobStep> *&) { return dynamic_cast<JobStep *>(this); }

JobStep *Step::getNextJobStep(UiLink<JobStep> *&) { return nullptr; }

// Only an integer element equal to the step number matches. A null key, another type or a failed
// conversion gives 0.
int Step::matches(Element *k) {
    int v = 0;
    return k && k->type() == MZ_IntegerElement && k->to_int(v) && v == number;
}

int Step::addToQueue(JobQueue &) { return -1; }

int Step::getFromQueue(JobQueue &) { return -1; }

// The step's id is read only for the trace: a step may outlive its job
// through another thread's reference, and the job clears its steps' back
// pointers as it goes.
int Step::get_ref(const char *label) {
    if (!dprintf_flag_is_set(D_REFCOUNT)) return Context::get_ref(label);
    string who = id();
    int n = Context::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", who.data(), n,
                 ref_label(label));
    return n;
}

int Step::rel_ref(const char *label) {
    if (!dprintf_flag_is_set(D_REFCOUNT)) return Context::rel_ref(label);
    // Read before the release, because the last release may destroy the step. After it, only the
    // local name and count are used.
    string who = id();
    int n = Context::rel_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", who.data(), n,
                 ref_label(label));
    return n;
}

namespace {

// The job history writer routes finished jobs without step locks.
bool history_stream(MzStream *s) {
    // A call without a stream does lock. The same stream must be passed to the lock and the
    // unlock, or one of the two would be skipped and the semaphore left unbalanced.
    return s != nullptr && s->routeFlag() == Step::HISTORY_ROUTE_FLAG;
}

bool locking_traces() { return dprintf_flag_is_set(D_LOCKING); }

}  // namespace

void Step::contextLock(MzStream *s) {
    static const char *sig = "virtual void Step::contextLock(MzStream*)";
    if (history_stream(s)) return;
    // The step's id is built only when lock tracing is on, so an ordinary lock doesn't pay for the
    // text.
    if (locking_traces())
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", sig, 1626,
                 id().data(), step_lock.value());
    step_lock.p();
    if (locking_traces())
        dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", sig, step_lock.value());
}

void Step::contextReadLock(MzStream *s) {
    static const char *sig = "virtual void Step::contextReadLock(MzStream*)";
    if (history_stream(s)) return;
    if (locking_traces())
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", sig, 1633,
                 id().data(), step_lock.value());
    // Taken shared, so several readers may hold the step at once while a writer waits for them.
    step_lock.pr();
    if (locking_traces())
        dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", sig, step_lock.value());
}

void Step::contextUnLock(MzStream *s) {
    static const char *sig = "virtual void Step::contextUnLock(MzStream*)";
    if (history_stream(s)) return;
    if (locking_traces())
        dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", sig, 1640,
                 id().data(), step_lock.value());
    // One release serves both the read and the write lock.
    step_lock.v();
}

void Step::changeState(int newState) {
    dprintfx(D_ALWAYS, "MZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id().data(),
             stateName(previous_state), stateName(state_code), stateName(newState));
    // The current state has to move to the previous one before it is overwritten. From Idle(old),
    // Pending(cur) to Starting(new), the step ends with Pending as previous and Starting as
    // current. No lock is taken here.
    previous_state = state_code;
    state_code = newState;
    state_time = static_cast<int64_t>(std::time(nullptr));
    recorded_state = newState;
}

namespace {

// A hold of a step's messages lock for a scope, with the lock's own trace
// lines.
struct MessagesLock {
    // A writer takes the semaphore exclusively with p(), a reader shared with pr(); give() ends
    // either. The trace flag is read once, so the lines before and after the wait appear as a
    // pair.
    static void take(Semaphore *lock, const char *sig, bool write) {
        const bool trace = dprintf_flag_is_set(D_LOCKING);
        if (write) {
            if (trace)
                dprintfx(D_LOCKING, "%s: Attempting to get messages lock, value = %d\n", sig,
                         lock->value());
            lock->p();
            if (trace)
                dprintfx(D_LOCKING, "%s: Got messages lock, value = %d\n", sig, lock->value());
        } else {
            if (trace)
                dprintfx(D_LOCKING, "%s: Getting read lock of messages lock, value = %d\n", sig,
                         lock->value());
            lock->pr();
            if (trace)
                dprintfx(D_LOCKING, "%s: Got messages lock for read, value = %d\n", sig,
                         lock->value());
        }
    }
    static void give(Semaphore *lock, const char *sig) {
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", sig, lock->value());
        lock->v();
    }
};

// Binds the lock to a scope, so an early return can't leave it held. The mode arrives in take() as
// its write flag.
class MessagesHold : public PairHold<Semaphore, MessagesLock> {
  public:
    enum Mode { READ, WRITE };
    MessagesHold(Semaphore &lock, Mode mode, const char *sig)
        : PairHold(&lock, sig, mode == WRITE) {}
};

}  // namespace

void Step::setMessages(const string &text) {
    static const char *sig = "void Step::setMessages(const String&)";
    // The text is built before the lock is taken. As the hold is declared later, it is destroyed
    // first, so the old text, swapped into this variable, is dropped after the lock is released.
    // An empty text is stored as null.
    std::shared_ptr<const string> made =
        text.empty() ? nullptr : std::make_shared<const string>(text);
    MessagesHold hold(messagesLock(), MessagesHold::WRITE, sig);
    _messages.swap(made);
}

void Step::shareMessages(std::shared_ptr<const string> text) {
    static const char *sig = "void Step::shareMessages(const String&)";
    // No messages has a single form, the null pointer, so an empty text is turned into it. A text
    // that isn't empty is shared with the caller and not copied; it is const, so no holder can
    // change it for another.
    if (text != nullptr && text->empty()) text = nullptr;
    {
        MessagesHold hold(messagesLock(), MessagesHold::WRITE, sig);
        _messages.swap(text);
    }
    // The text held before goes here, outside the lock.
}

void Step::messages(const string &text) {
    static const char *sig = "void Step::messages(const String&)";
    if (text.empty()) return;
    // Declared ahead of the hold so that the old text is let go after the unlock.
    std::shared_ptr<const string> made;
    MessagesHold hold(messagesLock(), MessagesHold::WRITE, sig);
    // Copying, appending and swapping happen under one write hold, or two appends at once could
    // lose one. The stored text itself is never altered: a reader that took the pointer earlier
    // still sees "a" after "b" has made it "ab".
    string joined = _messages != nullptr ? *_messages : string();
    joined += text;
    made = std::make_shared<const string>(std::move(joined));
    _messages.swap(made);
}

const string &Step::getMessages(string &out) {
    static const char *sig = "const String& Step::getMessages(String&)";
    std::shared_ptr<const string> held;
    {
        MessagesHold hold(messagesLock(), MessagesHold::READ, sig);
        // Only the pointer is copied under the lock. The reference keeps the text alive while it
        // is copied out below, even if a writer swaps in another meanwhile.
        held = _messages;
    }
    out = held != nullptr ? *held : string();
    return out;
}

void Step::clearMessages() {
    static const char *sig = "void Step::clearMessages()";
    // Receives the old text and, being declared before the hold, frees it once the lock is
    // released.
    std::shared_ptr<const string> held;
    MessagesHold hold(messagesLock(), MessagesHold::WRITE, sig);
    _messages.swap(held);
}

void Step::addNode(Node *n) {
    // The node must not be null. It points back at this step without holding a reference in this
    // method.
    n->step = this;
    nodes.insert_last(n);
}

int Step::verify_content() {
    // A state outside the known range makes the content invalid, and nothing after this is
    // touched.
    if (state_code < 0 || state_code >= STATE_COUNT) return 0;
    UiLink<Node> *cur = nullptr;
    // Nodes that entered the list without addNode() get their back pointer here.
    for (int i = 0, n = nodes._list.count(); i < n; i++)
        if (Node *node = nodes._list.next(cur)) node->step = this;
    // Parts that hold nothing but defaults are given up again, so a step that merely had them
    // touched doesn't keep them.
    _usage_total.drop_if_default();
    adapters.drop_if_default();
    dstg_resources.drop_if_default();
    machine_usage.drop_if_default();
    return 1;
}

void Step::describe(FieldVisitor &v) {
    v.field(MZ_StepNumber, number);
    v.field(MZ_StepName, name);
    v.field(MZ_StepDispatchTime, dispatch_time);
    v.field(MZ_StepState, state_code);
    v.field(MZ_StepPreviousState, previous_state);
    v.field(MZ_StepRecordedState, recorded_state);
    v.field(MZ_StepStateTime, state_time);
    v.field(MZ_StepJobType, job_type);
    v.field(MZ_StepFlags, flags);
    v.field(MZ_StepSysprio, sysprio);
    v.field(MZ_StepUserPriority, user_priority);
    // The messages travel as a copy taken under their lock (untraced: every
    // visit of the fields passes here, decoding visits them often).
    if (v.takes_field(MZ_StepMessages)) {
        // The lock covers only the copying of the pointer and is released before the visitor runs.
        // setMessages() below takes the same lock for writing, so it must not still be held then.
        std::shared_ptr<const string> held;
        {
            PlainHold hold(messagesLock(), PlainHold::READ);
            held = _messages;
        }
        string text = held != nullptr ? *held : string();
        // Kept to tell whether the visitor read a new value in. A visit that only writes the field
        // out leaves the stored text alone and takes no write lock.
        string before = text;
        v.field(MZ_StepMessages, text);
        if (text != before) setMessages(text);
    }
    v.field(MZ_StepStartTime, start_time);
    v.field(MZ_StepCompletionDate, completion_date);
    v.field(MZ_StepCompletionCode, completion_code);
    v.field(MZ_StepExitCode, exit_code);
    v.field(MZ_StepJobKey, job_key);
    v.field(MZ_StepAccountingKey, accounting_key);
    reservation_id.visit(v, MZ_StepReservationId);
    requested_reservation_id.visit(v, MZ_StepRequestedReservationId);
    v.field(MZ_StepReservationBinding, reservation_binding);
    v.field(MZ_StepRecurring, recurring);
    // A visitor that reads into the record or hands it out gets the
    // step's own; one that only writes or lists it, the record as held.
    v.object(MZ_StepVarsRecord, v.needs_object(MZ_StepVarsRecord)
                                    ? &shared_vars.edit()
                                    : const_cast<StepVars *>(&shared_vars.read()));
    v.object(MZ_StepNodes, &nodes);
    v.field(MZ_StepDispatchCount, dispatch_count);
    v.field(MZ_StepStartCount, start_count);
    v.field(MZ_StepHoldType, hold_type);
    v.field(MZ_StepSharing, sharing);
    v.field(MZ_StepNodeUsage, node_usage);
    preempt_wait_list.visit(v, MZ_StepPreemptWaitList);
    preempt_history.visit(v, MZ_StepPreemptHistory);
    // The queue place travels as a copy taken under its lock (where it has
    // one), written back when it was read into.
    Semaphore *place_lock = queuePlaceLock();
    // Both numbers are read under one hold, so the pair belongs together even when the step is
    // being moved in its queue.
    int place[2];
    {
        PlainHold hold(place_lock, PlainHold::READ);
        place[0] = queue_id;
        place[1] = queue_position;
    }
    const int sent[2] = {place[0], place[1]};
    v.field(MZ_StepQueueId, place[0]);
    v.field(MZ_StepQueuePosition, place[1]);
    // Written back only when the visitor changed one of them. If 2 and 5 were read and 2 and 7
    // come back, both are stored together; an unchanged pair must not overwrite a move made by
    // another thread in between.
    if (place[0] != sent[0] || place[1] != sent[1]) {
        PlainHold hold(place_lock, PlainHold::WRITE);
        queue_id = place[0];
        queue_position = place[1];
    }
    v.field(MZ_StepTotalTasks, total_tasks);
    v.field(MZ_StepUserSysprio, user_sysprio);
    v.field(MZ_StepGroupSysprio, group_sysprio);
    v.field(MZ_StepClassSysprio, class_sysprio);
    tracker.visit(v, MZ_StepTracker);
    tracker_args.visit(v, MZ_StepTrackerArgs);
    umask.visit(v, MZ_StepUmask);
    v.field(MZ_StepPreemptable, preemptable);
    v.field(MZ_StepJcfNumber, jcf_number);
    v.object(MZ_StepAdapters, adapters.visit(v, MZ_StepAdapters));
    v.object(MZ_StepDstgResources, dstg_resources.visit(v, MZ_StepDstgResources));
    dependency.visit(v, MZ_StepDependency);
    task_geometry.visit(v, MZ_StepTaskGeometry);
    v.object(MZ_StepUsageTotal, _usage_total.visit(v, MZ_StepUsageTotal));
    v.object(MZ_StepMachineUsage, machine_usage.visit(v, MZ_StepMachineUsage));
    v.field(MZ_StepHistoryMark, history_mark);
    v.field(MZ_StepConsideredAt, considered_at);
    zb_partition_allocated.visit(v, MZ_StepZbPartitionAllocated);
    v.field(MZ_StepZbSizeAllocated, zb_size_allocated);
    v.field(MZ_StepZbJobState, zb_job_state);
    v.field(MZ_StepZbPartitionState, zb_partition_state);
    physnet.visit(v, MZ_StepPhysnet);
    virtual_address.visit(v, MZ_StepVirtualAddress);
    virtual_netmask.visit(v, MZ_StepVirtualNetmask);
}

namespace {
// More machines than any cluster has: a count above it is a corrupt list.
const int kMaxAssignedMachines = 1 << 20;
// Lets assignedMachines() return a reference even when the step has no list of its own.
const std::vector<Step::AssignedMachine> kNoMachines;
}  // namespace

// Empties the instances of every task on every node, and drops the assigned machines unless they
// are to be kept. The state code is not changed here; that is left to changeState().
void Step::restoreStepToIdle(bool keep_machines) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = nodes._list.next(nc); n != nullptr; n = nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc))
            t->instances.clearList();
    }
    if (!keep_machines) _assigned.reset();
}

// The reference is good only until the assignments are next set or reset.
const std::vector<Step::AssignedMachine> &Step::assignedMachines() const {
    return _assigned ? *_assigned : kNoMachines;
}

void Step::setAssignedMachines(std::vector<AssignedMachine> machines) {
    // An empty list is stored as no list, so there is one form for "none" and encode() has nothing
    // to send for it.
    if (machines.empty()) {
        _assigned.reset();
        return;
    }
    _assigned.reset(new std::vector<AssignedMachine>(std::move(machines)));
}

int Step::encodeAssignedMachines(MzStream &s, const std::vector<AssignedMachine> &list) {
    // Nothing at all is written for an empty list, not even the tag, so a reader sees no
    // assignments field. Two machines go out as tag, 2, name, status, name, status.
    if (list.empty()) return 1;
    int tag = MZ_StepMachineAssignments;
    int n = static_cast<int>(list.size());
    if (!s.route(tag) || !s.route(n)) return 0;
    for (const AssignedMachine &m : list) {
        // route() serves both directions and so needs a variable it could write to; the list's own
        // name is const.
        string name = m.name;
        // Only the state is set: the status serves as its carrier, and its other fields go out
        // with their defaults.
        Status status;
        status.state(m.state);
        Element *e = &status;
        if (!s.route(name) || !Element::route_encode(s, e)) return 0;
    }
    return 1;
}

// The tag has already been read by the caller, so the count comes first.
int Step::decodeAssignedMachines(MzStream &s, std::vector<AssignedMachine> &list) {
    int n = 0;
    // The count is bounded before anything is read by it: a negative one or one above 1048576 is
    // refused and the list stays as it was.
    if (!s.route(n) || n < 0 || n > kMaxAssignedMachines)
        return route_failure("machine assignments of a bad count", n);
    list.clear();
    for (int i = 0; i < n; i++) {
        string name;
        // A new status for each entry, so nothing of the machine before can remain in it.
        Status status;
        Element *e = &status;
        if (!s.route(name) || name.empty() || !Element::route_decode(s, e))
            return route_failure("a machine assignment that could not be read", i);
        // A later failure leaves the entries read so far in the list, so the caller must discard
        // it when 0 is returned.
        list.push_back({name, status.state_code});
    }
    return 1;
}

int Step::encode(MzStream &s) {
    if (!Context::encode(s)) return 0;
    const FieldFilter *filter = s.fieldFilter();
    // Without a filter everything is sent. The assignments are not among the fields of describe(),
    // so the filter has to be asked about them here.
    if (filter != nullptr && !filter->wants(MZ_StepMachineAssignments)) return 1;
    return _assigned ? encodeAssignedMachines(s, *_assigned) : 1;
}

int Step::decode(MZ_Specification specno, MzStream &s) {
    // The objects describe() hands out, read into without a walk of every
    // field to find them (a step has six).
    Element *target = nullptr;
    switch (specno) {
        case MZ_StepVarsRecord:
            // Parts from a shared record before reading, or the decoded settings would show in the
            // other steps that hold it.
            target = &shared_vars.edit();
            break;
        case MZ_StepNodes:
            target = &nodes;
            break;
        case MZ_StepAdapters:
            return adapters.decode(s);
        case MZ_StepDstgResources:
            return dstg_resources.decode(s);
        case MZ_StepUsageTotal:
            // Asks the holder for the object itself, since the decode needs a target even when no
            // total was there before.
            target = &_usage_total.get();
            break;
        case MZ_StepMachineUsage:
            return machine_usage.decode(s);
        default:
            break;
    }
    if (target != nullptr) return Element::route_decode(s, target);
    if (specno != MZ_StepMachineAssignments) return Context::decode(specno, s);
    // Read into a local list first: if the record is cut or bad, the step keeps the assignments it
    // had.
    std::vector<AssignedMachine> list;
    if (!decodeAssignedMachines(s, list)) return 0;
    setAssignedMachines(std::move(list));
    return 1;
}

// Finds the machine's usage by name or appends a new one, so the result is never null and a second
// call with the same name gets the same object. The list is searched from the front each time.
MachineUsage *Step::machineUsage(const string &machine) {
    UiLink<MachineUsage> *cur = nullptr;
    for (int i = 0, n = machine_usage.count(); i < n; i++) {
        MachineUsage *mu = machine_usage.next(cur);
        if (mu && mu->machine_name == machine) return mu;
    }
    MachineUsage *mu = new MachineUsage(machine);
    machine_usage.insert_last(mu);
    return mu;
}

void Step::recalcUsageTotal() {
    // Cleared first, because the loop adds onto the totals: a second call would otherwise count
    // each dispatch twice.
    rusage64_clear(usage_total().starter_rusage);
    rusage64_clear(usage_total().step_rusage);
    UiLink<MachineUsage> *mcur = nullptr;
    for (int i = 0, n = machine_usage.count(); i < n; i++) {
        MachineUsage *mu = machine_usage.next(mcur);
        if (mu == nullptr) continue;
        UiLink<DispatchUsage> *dcur = nullptr;
        for (int j = 0, m = mu->dispatches.count(); j < m; j++) {
            DispatchUsage *du = mu->dispatches._list.next(dcur);
            if (du == nullptr) continue;
            // Times add up over all dispatches of all machines, 10 and 20 seconds giving 30, while
            // rusage64_add() keeps the larger peak memory.
            rusage64_add(usage_total().starter_rusage, du->starter_rusage);
            rusage64_add(usage_total().step_rusage, du->step_rusage);
        }
    }
}

// For callers whose step pointer may be null: that case is traced and otherwise ignored. The three
// static forms treat null alike, so a skipped lock is matched by a skipped unlock.
void Step::contextLock(Step *step, MzStream *s) {
    if (step)
        step->contextLock(s);
    else
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n",
                 "virtual void Step::contextLock(MzStream*)", 1626);
}

void Step::contextReadLock(Step *step, MzStream *s) {
    if (step)
        step->contextReadLock(s);
    else
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n",
                 "virtual void Step::contextReadLock(MzStream*)", 1633);
}

void Step::contextUnLock(Step *step, MzStream *s) {
    if (step)
        step->contextUnLock(s);
    else
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n",
                 "virtual void Step::contextUnLock(MzStream*)", 1640);
}
