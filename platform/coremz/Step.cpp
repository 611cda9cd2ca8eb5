/*
 * Keeps a job step's state, its message text and its list of nodes, and presents all of them to a
 * FieldVisitor. A step is made through allocate and moves from state to state through changeState,
 * which shifts the current code into the previous one. Nodes hold a pointer back to their step,
 * set by addNode and set again by verify_content. The message text is guarded by its own mutex,
 * and the functions here reach it through the four message methods.
 */
#include "coremz/Step.h"

#include <ctime>

#include "coremz/Job.h"
#include "coremz/MzStream.h"
#include "coremz/debug.h"

Step *(*Step::_allocFcn)() = nullptr;

// An installed _allocFcn decides which kind of step is made; while it is null, a new JobStep is
// returned.
Context *Step::allocate() {
    if (_allocFcn)
        return _allocFcn();
    return new JobStep();
}

// The names are indexed by state number, so their order must follow the state codes: 3 gives
// "Running", while -1 or STATE_COUNT gives "Unknown" instead of reading outside the table.
const char *Step::stateName(int state) {
    static const char *const names[STATE_COUNT] = {
        "Idle",        "Pending",         "Starting",         "Running",       "Complete Pending",
        "Reject Pending", "Remove Pending", "Vacate Pending",  "Completed",     "Rejected",
        "Removed",     "Vacated",         "Canceled",         "Not Run",       "Terminated",
        "Unexpanded",  "Submission Error", "Hold",            "Deferred",      "Not Queued",
        "Preempted",   "Preempt Pending", "Resume Pending"};
    if (state < 0 || state >= STATE_COUNT)
        return "Unknown";
    return names[state];
}

Step::Step() {}

Step::~Step() {}

// A step without a job still gets an id, which then starts with the dot.
string Step::id() const {
    string text;
    if (_job)
        text = _job->id();
    text += ".";
    text += number;
    return text;
}

// The cast gives null when this step is not a JobStep. With getNextJobStep returning null, a walk
// from here yields one step at most, and neither call touches the cursor.
JobStep *Step::getFirstJobStep(UiLink<JobStep> *&) { return dynamic_cast<JobStep *>(this); }

JobStep *Step::getNextJobStep(UiLink<JobStep> *&) { return nullptr; }

// The type is tested before to_int, and v is compared only once it has been filled; a null or
// non-integer element gives 0.
int Step::matches(Element *k) {
    int v = 0;
    return k && k->type() == MZ_IntegerElement && k->to_int(v) && v == number;
}

int Step::addToQueue(JobQueue &) { return -1; }

int Step::getFromQueue(JobQueue &) { return -1; }

int Step::get_ref(const char *label) {
    string who = id();
    int n = Context::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", who.data(), n, ref_label(label));
    return n;
}

int Step::rel_ref(const char *label) {
    // The id is built before the count drops, because the release may end the step's life; the log
    // line then works from this local copy.
    string who = id();
    int n = Context::rel_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", who.data(), n, ref_label(label));
    return n;
}

void Step::contextLock(MzStream *) {}

void Step::contextReadLock(MzStream *) {}

void Step::contextUnLock(MzStream *) {}

// The line is logged before the fields shift, so it shows three states. With Idle before and
// Pending now, a change to Starting logs Idle, Pending, Starting, and leaves Pending as previous
// and Starting as current.
void Step::changeState(int newState) {
    dprintfx(D_ALWAYS, "MZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id().data(), stateName(previous_state),
             stateName(state_code), stateName(newState));
    previous_state = state_code;
    state_code = newState;
    state_time = static_cast<int64_t>(std::time(nullptr));
    recorded_state = newState;
}

void Step::setMessages(const string &text) {
    std::lock_guard<std::mutex> hold(messages_lock);
    _messages = text;
}

void Step::messages(const string &text) {
    std::lock_guard<std::mutex> hold(messages_lock);
    _messages += text;
}

// Copies into the caller's string and returns that string, so no reference to the guarded text
// outlives the lock.
const string &Step::getMessages(string &out) {
    std::lock_guard<std::mutex> hold(messages_lock);
    out = _messages;
    return out;
}

void Step::clearMessages() {
    std::lock_guard<std::mutex> hold(messages_lock);
    _messages = "";
}

void Step::addNode(Node *n) {
    n->step = this;
    nodes.insert_last(n);
}

// A state code outside the table gives 0 before any node is touched; otherwise every node found is
// pointed back at this step.
int Step::verify_content() {
    if (state_code < 0 || state_code >= STATE_COUNT)
        return 0;
    UiLink<Node> *cur = nullptr;
    for (int i = 0, n = nodes._list.count(); i < n; i++)
        if (Node *node = nodes._list.next(cur))
            node->step = this;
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
    // The messages travel as a copy taken under their lock.
    string text;
    getMessages(text);
    string before = text;
    v.field(MZ_StepMessages, text);
    // A visitor may replace the text. Writing back only on a difference keeps a visitor that
    // merely reads from overwriting messages appended meanwhile, since the lock is not held during
    // the visit.
    if (text != before)
        setMessages(text);
    v.field(MZ_StepStartTime, start_time);
    v.field(MZ_StepCompletionDate, completion_date);
    v.field(MZ_StepCompletionCode, completion_code);
    v.field(MZ_StepExitCode, exit_code);
    v.field(MZ_StepJobKey, job_key);
    v.field(MZ_StepAccountingKey, accounting_key);
    v.field(MZ_StepReservationId, reservation_id);
    v.object(MZ_StepVarsRecord, &vars);
    v.object(MZ_StepNodes, &nodes);
    v.field(MZ_StepDispatchCount, dispatch_count);
    v.field(MZ_StepStartCount, start_count);
    v.field(MZ_StepHoldType, hold_type);
    v.field(MZ_StepSharing, sharing);
    v.field(MZ_StepNodeUsage, node_usage);
    v.field(MZ_StepPreemptWaitList, preempt_wait_list);
    v.field(MZ_StepQueueId, queue_id);
    v.field(MZ_StepQueuePosition, queue_position);
    v.field(MZ_StepTotalTasks, total_tasks);
}
