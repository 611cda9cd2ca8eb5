// Data staging under the backfill scheduler: the schedule windows of the
// staging and application steps, their spacing, the start of an inbound
// step on the hosts its application step will use, and the data-staging
// dependencies between the steps of a job.
#include "cm/backfill/DstgSchedHelper.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/state/AuxClassRec.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/outbound/JobTerminateCommand.h"
#include "cm/scheduler/StepNodes.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/backfill/SchedWindowAllocation.h"
#include "cm/state/StepCountSupport.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

// Decides when the staging and application steps of a job may start, and holds steps back until
// those they depend on have ended. In a cycle checkScheduleDstgStep has scheduleDstgStep plan a
// step: its SchedWindow is kept in the shared list across attempts, its SchedWindowAllocation
// charges the plan to the cycle's resources. The hosts of the application step's plan are then
// handed to the staging steps. Between cycles, evaluateDstgDependency and checkDstgDependentSteps
// work on the dependency text of each step, striking ids from it and requeueing a step whose text
// becomes empty. The window list is guarded by _schedWindowListLock, and a window's allocation is
// deleted before the window because it points at it.
int DstgSchedHelper::dstg_time = DstgSchedHelper::AT_SUBMIT;
int DstgSchedHelper::min_scheduling_interval = 0;

namespace {

// Set by the first me(); exists() looks at it without creating the helper.
std::atomic<DstgSchedHelper *> the_helper{nullptr};

// Null when there is no context or its scheduler is not a Hard; the callers then leave out the
// part that needs one.
Hard *hard() {
    return BackfillContext::the() != nullptr
               ? dynamic_cast<Hard *>(BackfillContext::the()->scheduler)
               : nullptr;
}

// The time of the cycle (V0) while one runs, else the clock.
long now_time() {
    const long v0 = virtual_spaces()->time(0);
    return v0 > 0 ? v0 : static_cast<long>(time(nullptr));
}

// Asked right after schedule_step, so that a placement just found is dropped when a fast-path step
// has arrived meanwhile.
bool fastpath_interrupts() {
    BackfillContext *n = BackfillContext::the();
    return n != nullptr && n->fastpath_interrupt_enabled.load() && n->fastpath_step_arrived.load();
}

void set_interrupted() {
    if (BackfillContext::the() != nullptr) BackfillContext::the()->dispatch_interrupted = true;
}

// The steps come in the job's own order, step itself included; getDstgInStep relies on that order.
// A null step or one without a job gives an empty list.
std::vector<cmStep *> job_steps(cmStep *step) {
    std::vector<cmStep *> out;
    Job *job = step != nullptr ? step->job() : nullptr;
    if (job == nullptr) return out;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur))
        if (cmStep *c = dynamic_cast<cmStep *>(s)) out.push_back(c);
    return out;
}

// States in which a step no longer runs and will not run again. Preempted
// is not one: a preempted step resumes.
bool finished_state(int st) {
    // REJECTED and VACATED are not in the set either, so verifyDstgDependencies keeps a dependency
    // on a step in those states.
    return st == Step::COMPLETED || st == Step::CANCELED || st == Step::TERMINATED ||
           st == Step::NOTRUN || st == Step::REMOVED;
}

// The characters that separate the step ids of a dependency text.
bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; }

// Where id occurs in text as a whole step id (bounded by the text's ends or
// separators), from pos on; npos when it does not.
size_t find_id(const std::string &text, const std::string &id, size_t pos = 0) {
    // An empty id matches without covering a character, and strike_id, which erases until nothing
    // is found, could then loop without end.
    if (id.empty()) return std::string::npos;
    for (size_t at = text.find(id, pos); at != std::string::npos; at = text.find(id, at + 1)) {
        // A match inside a longer id does not count. Looking for j.1 in "j.12, j.1", the match at
        // 0 is followed by 2 and refused; the search goes on from 1 and accepts the one at 6,
        // which ends with the text.
        const bool starts = at == 0 || separator(text[at - 1]);
        const size_t end = at + id.size();
        const bool ends = end == text.size() || separator(text[end]);
        if (starts && ends) return at;
    }
    return std::string::npos;
}

bool names_id(const string &text, const string &id) {
    return find_id(text.data(), id.data()) != std::string::npos;
}

// Strikes every whole occurrence of id from text: true when one was there.
bool strike_id(string &text, const string &id) {
    std::string t = text.data();
    const std::string i = id.data();
    bool struck = false;
    // After an erasure the rest of the text has moved down to at, so the search resumes there and
    // not after it. The separators stay: striking b from "a b c" leaves two blanks between a and
    // c, and striking the last id can leave a text of separators alone.
    for (size_t at = find_id(t, i); at != std::string::npos; at = find_id(t, i, at)) {
        t.erase(at, i.size());
        struck = true;
    }
    if (struck) text = string(t.c_str());
    return struck;
}

// The text without leading and trailing separators.
string stripped(const string &text) {
    std::string t = text.data();
    size_t b = 0, e = t.size();
    while (b < e && separator(t[b])) b++;
    while (e > b && separator(t[e - 1])) e--;
    // A text of separators alone ends with b equal to e and gives an empty string, which is how
    // the callers tell that no id remains. Separators between ids are kept.
    return string(t.substr(b, e - b).c_str());
}

string ctime_text(time_t t) {
    char buf[64];
    // ctime_r ends its text with a newline, and the answer on failure keeps that ending.
    if (ctime_r(&t, buf) == nullptr) return string("\n");
    return string(buf);
}

// The tasks of one instance times the instances. Tasks of 2 and 3 with max_instances 4 give 20;
// with max_instances 0 the node counts as one instance and gives 5.
int node_task_total(Node *n) {
    int total = 0;
    UiLink<Task> *cur = nullptr;
    for (Task *t = n->tasks._list.next(cur); t != nullptr; t = n->tasks._list.next(cur))
        total += t->num_tasks;
    return total * (n->max_instances > 0 ? n->max_instances : 1);
}

int step_task_total(cmStep *s) {
    int total = 0;
    for (Node *n : nodes_of(s)) total += node_task_total(n);
    return total;
}

// Either a blocking type or a positive factor is enough. setHostListForStagingSteps collects no
// hosts from such a step unless it has a host list or a task geometry of its own.
bool uses_blocking(cmStep *s) {
    return s->stepVars().blocking_type != 0 || s->stepVars().blocking_factor > 0;
}

void hold_back(cmStep *step) { insert_into_not_queued_queues(step); }

}  // namespace

// The index is the slot to fill, not a hint: index 3 on a list of one host grows it to four, with
// slots 1 and 2 left as default strings. A slot already filled is overwritten, and a negative
// index is ignored.
void cmStep::addHostList(const string &host, int index) {
    if (index < 0) return;
    if (host_list.size() <= static_cast<size_t>(index))
        host_list.resize(static_cast<size_t>(index) + 1);
    host_list[static_cast<size_t>(index)] = host;
}

bool cmStep::hostListHas(const string &host) const {
    for (const string &h : host_list)
        if (h == host) return true;
    return false;
}

// ------------------------------------------------------------ the helper

DstgSchedHelper *DstgSchedHelper::me() {
    DstgSchedHelper *h = the_helper.load();
    if (h != nullptr) return h;
    DstgSchedHelper *made = new DstgSchedHelper;
    // Two threads may both get here with a new helper. One exchange succeeds; the other fails and
    // loads the winner's pointer into h, so the loser deletes its own and both return the same
    // object.
    if (!the_helper.compare_exchange_strong(h, made)) {
        delete made;
        return h;
    }
    return made;
}

bool DstgSchedHelper::exists() { return the_helper.load() != nullptr; }

bool DstgSchedHelper::isInbound(const cmStep *s) {
    return s != nullptr && (s->stepVars().flags & DSTG_INBOUND) != 0;
}

bool DstgSchedHelper::isOutbound(const cmStep *s) {
    return s != nullptr && (s->stepVars().flags & DSTG_OUTBOUND) != 0;
}

bool DstgSchedHelper::isDstgStep(const cmStep *s) {
    return s != nullptr && (s->stepVars().flags & DSTG_MARKS) != 0;
}

// A dependency-marked step with sequence 2 or higher does not qualify: checkScheduleDstgStep
// leaves it to ordinary scheduling, and evaluateDstgDependency holds it back while it waits.
bool DstgSchedHelper::isApplicationStep(const cmStep *s) {
    return s != nullptr && !isInbound(s) && !isOutbound(s) &&
           (s->stepVars().flags & DSTG_DEPENDENCY) &&
           (s->dstg_sequence == 0 || s->dstg_sequence == 1);
}

// The step itself is tested first, so the answer also holds for a staging step that has no job.
bool DstgSchedHelper::jobHasDstgStep(cmStep *step) {
    if (isDstgStep(step)) return true;
    for (cmStep *s : job_steps(step))
        if (isDstgStep(s)) return true;
    return false;
}

// Looks at the first step of the job alone; an inbound step further down is not found. For the
// inbound step the answer is the step itself, which callers have to allow for.
cmStep *DstgSchedHelper::getDstgInStep(cmStep *step) {
    std::vector<cmStep *> all = job_steps(step);
    return !all.empty() && isInbound(all.front()) ? all.front() : nullptr;
}

cmStep *DstgSchedHelper::getDstgOutStep(cmStep *step) {
    for (cmStep *s : job_steps(step))
        if (isOutbound(s)) return s;
    return nullptr;
}

// Stricter than isApplicationStep: the sequence must be exactly 1 and the dependency text must not
// be empty. Once the last id has been struck from that text the step is no longer found here, so
// callers must handle null even for a job that has an application step.
cmStep *DstgSchedHelper::getDstgAppStep(cmStep *step) {
    for (cmStep *s : job_steps(step))
        if ((s->stepVars().flags & DSTG_DEPENDENCY) && !s->stepVars().dstg_dependency.empty() &&
            s->dstg_sequence == 1)
            return s;
    return nullptr;
}

// ------------------------------------------------------------ windows

int DstgSchedHelper::countOfSchedWindows() {
    _schedWindowListLock.pr();
    const int n = windows.size();
    _schedWindowListLock.v();
    return n;
}

// Steps are compared by address; -1 means no window. The lock is let go before the return, so the
// index is good as a yes or no but not for reaching into the list later; removeSchedWindowInList
// searches again under its own lock.
int DstgSchedHelper::findSchedWindowInList(cmStep *step) {
    int found = -1;
    _schedWindowListLock.pr();
    for (int i = 0; i < windows.size() && found < 0; i++)
        if (windows[i] != nullptr && windows[i]->step == step) found = i;
    _schedWindowListLock.v();
    return found;
}

// No reference is taken for the caller, who relies on the list or another holder to keep the
// window alive while using it.
SchedWindow *DstgSchedHelper::schedWindowOf(cmStep *step) {
    SchedWindow *w = nullptr;
    _schedWindowListLock.pr();
    for (int i = 0; i < windows.size() && w == nullptr; i++)
        if (windows[i] != nullptr && windows[i]->step == step) w = windows[i];
    _schedWindowListLock.v();
    return w;
}

// A step has at most one listed window. On 1 the list holds a reference of its own; on 0, for a
// null window or a step that already has one, nothing was taken and the caller still has to
// dispose of the window.
int DstgSchedHelper::insertSchedWindowInList(SchedWindow *window, cmStep *step) {
    if (window == nullptr || findSchedWindowInList(step) >= 0) return 0;
    _schedWindowListLock.p();
    windows.insert(window);
    window->get_ref("DstgSchedHelper::insertSchedWindowInList");
    _schedWindowListLock.v();
    return 1;
}

int DstgSchedHelper::removeSchedWindowInList(cmStep *step) {
    _schedWindowListLock.p();
    int at = -1;
    for (int i = 0; i < windows.size() && at < 0; i++)
        if (windows[i] != nullptr && windows[i]->step == step) at = i;
    if (at < 0) {
        _schedWindowListLock.v();
        return 0;
    }
    SchedWindow *w = windows[at];
    dprintfx(D_FULLDEBUG, "DSTG: Removing schedwindow for %s\n", w->name.data());
    windows.fast_remove(at);
    _schedWindowListLock.v();
    // Dropped after the lock is let go, since this may be the last reference and the window's
    // clean-up should not run under the list's lock.
    w->rel_ref("DstgSchedHelper::removeSchedWindowInList");
    return 1;
}

// Finds the step's plan in the running cycle. Allocations with a virtual space index of 0 or less
// are passed over: index 0 is the present, and a plan needs a later space of its own. Without a
// context the answer is null.
SchedWindowAllocation *DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep *step) {
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr) return nullptr;
    for (int i = 0; i < n->resource_list.size(); i++) {
        SchedWindowAllocation *a = dynamic_cast<SchedWindowAllocation *>(n->resource_list[i]);
        if (a != nullptr && a->virtual_space_index > 0 && a->window != nullptr &&
            a->window->step == step)
            return a;
    }
    return nullptr;
}

void DstgSchedHelper::removeSchedWindowForStep(cmStep *step) {
    // The allocation points at the window, so it goes before the window's reference is dropped.
    // Deleting null does nothing, which covers a step with no allocation in this cycle.
    delete findSchedWindowAllocationInResourceList(step);
    const int at = findSchedWindowInList(step);
    if (at >= 0 && removeSchedWindowInList(step) == 0) {
        dprintfx(D_FULLDEBUG, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n",
                 static_cast<void *>(step != nullptr ? step->_sched_window : nullptr));
    }
}

int DstgSchedHelper::removeAllSchedWindows() {
    // The allocations of a running cycle go first: they point at the
    // windows.
    _schedWindowListLock.pr();
    // The steps are copied out so that the allocations can be looked up and deleted with the list
    // unlocked.
    std::vector<cmStep *> stepped;
    for (int i = 0; i < windows.size(); i++)
        if (windows[i] != nullptr && windows[i]->step != nullptr)
            stepped.push_back(windows[i]->step);
    _schedWindowListLock.v();
    for (cmStep *s : stepped) delete findSchedWindowAllocationInResourceList(s);

    _schedWindowListLock.p();
    std::vector<SchedWindow *> gone;
    for (int i = 0; i < windows.size(); i++) {
        SchedWindow *w = windows[i];
        if (w == nullptr) continue;
        dprintfx(D_FULLDEBUG, "DSTG: Removing SW[%d]: (%p;%s;%d;%d)\n", i, static_cast<void *>(w),
                 w->name.data(), static_cast<int>(w->start_time), static_cast<int>(w->end_time));
        // The list's references outlive the clear() below: the pointers are kept here and each
        // reference is dropped once the lock is free.
        gone.push_back(w);
    }
    windows.clear();
    const int left = windows.size();
    _schedWindowListLock.v();
    for (SchedWindow *w : gone) w->rel_ref("DstgSchedHelper::removeAllSchedWindows");
    return left;
}

// Gives windows already planned a place in the cycle's virtual spaces. Both bounds are exclusive:
// from 1000 to 2000 takes starts of 1001 to 1999 and leaves out windows starting at 1000 or 2000.
void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep *, long from, long to) {
    Hard *h = hard();
    if (h == nullptr) return;
    std::vector<SchedWindow *> due;
    _schedWindowListLock.pr();
    for (int i = 0; i < windows.size(); i++) {
        SchedWindow *w = windows[i];
        if (w != nullptr && w->start_time > from && w->start_time < to) due.push_back(w);
    }
    // The read lock is kept through this loop because due holds bare pointers and a removal could
    // release a window in the middle of it.
    for (SchedWindow *w : due) {
        // A window that already has an allocation in this cycle is skipped, else its use would be
        // charged twice.
        if (findSchedWindowAllocationInResourceList(w->step) != nullptr) continue;
        SchedWindowAllocation *a = new SchedWindowAllocation(w);
        // Without an index above 0 the window has no later space to be charged to, so the
        // allocation is deleted unrecorded.
        a->virtual_space_index = h->addVirtualSpace(w->start_time);
        if (a->virtual_space_index > 0)
            a->recordUsage();
        else
            delete a;
    }
    _schedWindowListLock.v();
}

// An application or outbound step can start no earlier than the expected end of the inbound step;
// the inbound step itself, or a job without one, can start now. With now at 1000, an inbound
// window at 1600 asks for expectedEndTime(1600). A window at 900 has passed and asks for
// expectedEndTime(1000), or gives 1000 itself when the step is completed. Without a window the end
// is reckoned from now.
long DstgSchedHelper::getEarliestStartTime(cmStep *step) {
    cmStep *in = getDstgInStep(step);
    const long now = now_time();
    if (in == nullptr || in == step) return now;
    SchedWindow *w = schedWindowOf(in);
    long t;
    if (w == nullptr) return in->expectedEndTime(now);
    if (w->start_time > now)
        t = in->expectedEndTime(w->start_time);
    else
        t = in->state_code == Step::COMPLETED ? now : in->expectedEndTime(now);
    dprintfx(D_FULLDEBUG, "DSTG: (%s)Earliest Start Time=%d\n", step->id().data(),
             static_cast<int>(t));
    return t;
}

// Plans the step at or after its earliest start and returns the allocation, or null when no start
// is found. A first plan uses that time as it is; a later one reuses the listed window, applies
// the spacing and rewrites its times. Nothing here takes the window off the list on failure, so
// the next attempt finds it and goes the second way.
SchedWindowAllocation *DstgSchedHelper::scheduleDstgStep(cmStep *step) {
    const string id = step->id();
    dprintfx(D_NEGOTIATE, "DSTG: Attempting to schedule %s\n", id.data());
    const long t = getEarliestStartTime(step);
    SchedWindow *w = schedWindowOf(step);
    SchedWindowAllocation *a = nullptr;
    if (w == nullptr) {
        dprintfx(D_FULLDEBUG, "DSTG: Creating SchedWindow for %s with start time=%d.\n", id.data(),
                 static_cast<int>(t));
        w = new SchedWindow(step, t);
        if (insertSchedWindowInList(w, step) == 0) {
            dprintfx(D_FULLDEBUG,
                     "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n",
                     static_cast<void *>(w));
            // Held by nothing else: it goes with this reference.
            RefHolder<SchedWindow> unlisted(w, "DstgSchedHelper::scheduleDstgStep");
            return nullptr;
        }
        a = new SchedWindowAllocation(w);
    } else {
        if (SchedWindowAllocation *old = findSchedWindowAllocationInResourceList(step)) {
            dprintfx(D_FULLDEBUG,
                     "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%d New "
                     "time=%d\n",
                     id.data(), static_cast<int>(w->start_time), static_cast<int>(t));
            // The step is to have one allocation at a time, so the earlier one goes before its
            // window gets another.
            delete old;
        } else {
            dprintfx(D_FULLDEBUG,
                     "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. "
                     "Previous start time %d; New Start time %d\n",
                     id.data(), static_cast<int>(w->start_time), static_cast<int>(t));
        }
        a = new SchedWindowAllocation(w);

        // Spacing: a start less than the interval after another window's
        // start moves to the interval after it; one less than the interval
        // before another window's start moves to that start.
        const long i = min_scheduling_interval;
        dprintfx(D_FULLDEBUG, "DSTG: dstg_min_scheduling_interval = %d\n", static_cast<int>(i));
        long start = t;
        bool spaced = false;
        BackfillContext *n = BackfillContext::the();
        for (int k = 0; n != nullptr && k < n->resource_list.size() && !spaced; k++) {
            SchedWindowAllocation *o = dynamic_cast<SchedWindowAllocation *>(n->resource_list[k]);
            if (o == nullptr) continue;
            // An allocation without a window is measured as if it started now.
            const long s = o->window != nullptr ? o->window->start_time : now_time();
            dprintfx(D_FULLDEBUG, "DSTG: Found existing SchedWindowAllocation at = %d\n",
                     static_cast<int>(s));
            if (t - i < s && s < t) {
                start = s + i;
                spaced = true;
                dprintfx(D_NEGOTIATE,
                         "DSTG: (%s) Requested start time: %d; Modified by minInterval to: %d\n",
                         w->name.data(), static_cast<int>(t), static_cast<int>(start));
            } else if (t < s && s < t + i) {
                start = s;
                spaced = true;
                dprintfx(D_NEGOTIATE,
                         "DSTG: (%s) Requested start time: %d; Moved to existing window at: %d\n",
                         w->name.data(), static_cast<int>(t), static_cast<int>(start));
            }
        }
        if (!spaced)
            dprintfx(D_NEGOTIATE, "DSTG: Start time for new SchedWindowAllocation: %d\n",
                     static_cast<int>(start));
        w->start_time = start;
        // The end is recomputed from the start just chosen; otherwise the window would keep the
        // end of its former place.
        w->end_time = saturated_end(start, step->expectedWallClockRemaining());
    }

    // Usage is recorded after a start has been found, so a failed plan is deleted without having
    // been charged. The report is written last in both cases because it quotes the window's start
    // time.
    if (a->computeNewStartTime()) {
        a->recordUsage();
        setQueryReport(step);
        return a;
    }
    delete a;
    setQueryReport(step);
    return nullptr;
}

// The step is assigned with the placement in acc and added to the starting steps, after which its
// window and allocation have served and are removed. The accumulator stays the caller's, who
// deletes it afterwards.
void DstgSchedHelper::startDstgStep(cmStep *step, Accumulator *acc) {
    dprintfx(D_NEGOTIATE, "DSTG: Attempting to start %s\n", step->id().data());
    if (Hard *h = hard()) h->virtual_assign_step(step, acc);
    JobStartPreemptCollection::instance()->addStartingCMStep(step);
    removeSchedWindowForStep(step);
}

// Carries the machines of the application step's plan over to the host lists of the staging steps,
// so that data is staged where the application will run. It first collects machine and initiator
// count pairs from the window's accumulator, then fixes the application step's own list if it has
// none, then fills the inbound and outbound lists. The caller holds the lock of step; the other
// staging step is locked here.
void DstgSchedHelper::setHostListForStagingSteps(cmStep *step, SchedWindow *window) {
    static const char *sig =
        "void DstgSchedHelper::setHostListForStagingSteps(cmStep*, SchedWindow*)";
    cmStep *in = getDstgInStep(step);
    cmStep *out = getDstgOutStep(step);
    cmStep *app = getDstgAppStep(step);
    if (in == nullptr && out == nullptr) {
        dprintfx(D_NEGOTIATE, "DSTG: ERROR Inbound and outbound staging steps for %s not found",
                 step->id().data());
        return;
    }
    if (window == nullptr || window->accumulator == nullptr) {
        dprintfx(D_NEGOTIATE, "DSTG: ERROR Accumulator for %s not found",
                 window != nullptr ? window->name.data() : step->id().data());
        return;
    }
    // getDstgAppStep finds nothing once the dependency text is empty; the step the window was
    // planned for then stands in.
    if (app == nullptr) app = window->step;
    if (app == nullptr) return;
    Accumulator *acc = window->accumulator;
    const bool geometry = !app->task_geometry.empty();
    const bool own_list = !app->host_list.empty();
    std::vector<std::pair<string, int>> pairs;
    // Blocking steps are left out because this collection pairs each node with the machines of its
    // run list; a host list or a geometry overrides that.
    if (own_list || geometry || !uses_blocking(app)) {
        const std::vector<Node *> nodes = nodes_of(app);
        // Run lists are matched to nodes by position, so k must stay below both the node count and
        // max_nodes, the bound taken for the run lists.
        for (size_t k = 0; k < nodes.size() && static_cast<int>(k) < acc->max_nodes; k++) {
            UiLink<Machine_Allocation> *cur = nullptr;
            for (Machine_Allocation *ma = acc->runlist[k].next(cur); ma != nullptr;
                 ma = acc->runlist[k].next(cur))
                if (ma->machine != nullptr)
                    pairs.push_back({ma->machine->name(), nodes[k]->initiatorCount(0)});
        }
    }
    if (pairs.empty()) return;  // blocking: no host is collected
    dprintfx(D_FULLDEBUG, "DSTG: Master machine name is %s\n", pairs[0].first.data());
    const string app_id = app->id();
    if (!own_list && !geometry && !uses_blocking(app)) {
        int index = 0;
        // Each machine is listed once per initiator and at least once: pairs (A,2) and (B,0) give
        // A, A, B in slots 0 to 2. This binds the application step to the machines the data is
        // staged for.
        for (auto &p : pairs)
            for (int i = 0; i < std::max(p.second, 1); i++) {
                dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s at index %d\n",
                         p.first.data(), app_id.data(), index);
                app->addHostList(p.first, index++);
            }
        int node_index = 0;
        // A negative index means not yet assigned. Nodes that have one keep it, and the counter
        // moves only for those filled here.
        for (Node *n : nodes_of(app))
            if (n->host_list_index < 0) n->host_list_index = node_index++;
        app->total_tasks = step_task_total(app);
    } else if (geometry) {
        int index = 0;
        // With a geometry each collected machine takes one slot whatever its initiator count, and
        // every node's index is overwritten so that node j points at slot j.
        for (auto &p : pairs) {
            dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s at index %d\n",
                     p.first.data(), app_id.data(), index);
            app->addHostList(p.first, index++);
        }
        int j = 0;
        for (Node *n : nodes_of(app)) {
            dprintfx(D_FULLDEBUG, "DSTG: %s Setting node[%d] to hostListIndex[%d]\n", app_id.data(),
                     j, j);
            n->host_list_index = j++;
        }
    }
    // Either step may be missing, and one may be the application step itself when the window's
    // step stood in; its list has been dealt with above.
    for (cmStep *s : {in, out}) {
        if (s == nullptr || s == app) continue;
        const string sid = s->id();
        const bool lock_it = s != step;  // the caller holds the step's lock
        if (lock_it) mz_write_lock(s->stepLock(), sid.data(), sig);
        // With dstg_node 1 the step gets the first collected host alone, for its master task.
        // Otherwise it gets every collected pair once, whatever the initiator counts: (A,2) and
        // (B,1) give A, B.
        if (s->dstg_node != 1) {
            int index = 0;
            for (auto &p : pairs) {
                dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist of %s\n", p.first.data(),
                         sid.data());
                s->addHostList(p.first, index++);
            }
            int j = 0;
            for (Node *n : nodes_of(s))
                if (n->host_list_index < 0) n->host_list_index = j++;
            s->total_tasks = step_task_total(s);
        } else {
            dprintfx(D_FULLDEBUG, "DSTG: Adding host %s to hostlist to run master task of %s\n",
                     pairs[0].first.data(), sid.data());
            s->addHostList(pairs[0].first, 0);
        }
        if (lock_it) mz_unlock(s->stepLock(), sid.data(), sig);
    }
}

// Builds two texts: what the step waits for, and when it is planned to start. A step that is
// neither inbound nor an application step leaves the first empty, and one without a window leaves
// the second empty; both are still passed on.
void DstgSchedHelper::setQueryReport(cmStep *step) {
    string m1;
    if (isInbound(step)) {
        cmStep *app = getDstgAppStep(step);
        dprintfToBuf(m1, D_NOHEADER, 0, 0,
                     "This step is an inbound data staging step. It can only be scheduled after "
                     "(%s) can be scheduled.\n",
                     app != nullptr ? app->id().data() : "");
    } else if (isApplicationStep(step)) {
        cmStep *in = getDstgInStep(step);
        dprintfToBuf(m1, D_NOHEADER, 0, 0,
                     "This application step is dependent on completion of the inbound data "
                     "staging step %s.\n",
                     in != nullptr ? in->id().data() : "");
    }
    SchedWindow *w = schedWindowOf(step);
    string m2;
    if (w != nullptr) {
        const string when = ctime_text(w->start_time);
        dprintfToBuf(m2, D_NOHEADER, 0, 0, "This step has been scheduled to start at %s.\n",
                     when.data());
    }
    // The texts carry step ids: they are joined, never used as formats.
    Hard *h = hard();
    if (h == nullptr) return;
    h->setQueryMessage(step, m1, true);
    h->setQueryMessage(step, m2, false);
    if (w != nullptr) h->setConsideredAt(step, w->created_copy);
}

// Tells the dispatcher what became of the step: 0 leaves it to ordinary scheduling, 1 means it was
// started, 2 that an application step is planned or was put to planning, 3 that it does not start
// now. Under AT_SUBMIT no window is needed, as evaluateDstgDependency keeps the order by holding
// steps back.
int DstgSchedHelper::checkScheduleDstgStep(cmStep *step) {
    const string id = step->id();
    if (dstg_time == AT_SUBMIT) {
        dprintfx(D_FULLDEBUG, "DSTG: (%s) dstg_time is AT_SUBMIT\n", id.data());
        return 0;
    }
    dprintfx(D_FULLDEBUG, "DSTG: checkScheduleDstgStep() is looking at %s\n", id.data());
    Hard *h = hard();
    if (h == nullptr) return 0;

    if (isInbound(step)) {
        dprintfx(D_FULLDEBUG, "DSTG: %s is a inbound dstg step\n", id.data());
        cmStep *app = getDstgAppStep(step);
        if (app == nullptr) {
            // Without an application step there is no window to wait for:
            // the inbound step is scheduled as any other.
            dprintfx(D_FULLDEBUG, "DSTG: (%s) has no application step; scheduled as usual.\n",
                     id.data());
            return 0;
        }
        // The caller holds the step's lock (promotable read): it is let go
        // while the application step is planned under its own.
        step->stepLock().v();
        app->stepLock().pr();
        SchedWindowAllocation *sw = scheduleDstgStep(app);
        app->stepLock().v();
        step->stepLock().pr();
        // The inbound step does not start until its application step has a planned place; staging
        // earlier would fetch data for a run with no hosts yet.
        if (sw == nullptr) return 3;
        dprintfx(D_NEGOTIATE, "DSTG: %s dstgNode is %d\n", id.data(), step->dstg_node);
        // Must come before schedule_step, which places the step. A list already filled is left
        // alone, so the hosts chosen by the first successful plan stay with the staging step on
        // later attempts.
        if ((step->dstg_node == 1 || step->dstg_node == 2) && step->host_list.empty())
            setHostListForStagingSteps(step, sw->window);
        Accumulator *acc = h->schedule_step(step, 0);
        // The placement is given up and the step stays where it is for a later cycle; the
        // application step's plan is not undone.
        if (fastpath_interrupts()) {
            delete acc;
            set_interrupted();
            dprintfx(D_NEGOTIATE,
                     "FASTPATH: do_dispatching() interrupted in location 4 part I (after "
                     "schedule_step, before scheduleDstgStep/startDstgStep, for Dstg job.)\n");
            return 3;
        }
        // No room now, so the inbound step is planned ahead too. If that also fails, the
        // application step's allocation is deleted, since it counts on an inbound run that has no
        // place. Either way the answer is 3: nothing was started.
        if (acc == nullptr) {
            SchedWindowAllocation *sw2 = scheduleDstgStep(step);
            if (sw2 == nullptr) {
                dprintfx(D_NEGOTIATE,
                         "DSTG: Data staging step %s could not be scheduled in the future\n",
                         id.data());
                delete sw;
                return 3;
            }
            dprintfx(D_NEGOTIATE, "DSTG: Data staging step %s was scheduled in the future at %d\n",
                     id.data(), static_cast<int>(sw2->window->start_time));
            return 3;
        }
        startDstgStep(step, acc);
        delete acc;
        return 1;
    }

    if (isApplicationStep(step)) {
        dprintfx(D_NEGOTIATE, "DSTG: %s is an application step\n", id.data());
        cmStep *in = getDstgInStep(step);
        if (in == nullptr) {
            dprintfx(D_FULLDEBUG,
                     "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then "
                     "TopDog.\n",
                     id.data());
            return 0;
        }
        const bool has_window = findSchedWindowInList(step) >= 0;
        // startDstgStep removes the window of a step it starts, so an inbound step without one may
        // be completed, running or not yet planned. Completed frees the application step for
        // ordinary scheduling. Not running and not completed drops the application step's window
        // and waits, as the inbound step's own turn will plan both. Running goes on to planning.
        if (findSchedWindowInList(in) < 0) {
            const string in_id = in->id();
            dprintfx(D_FULLDEBUG, "DSTG: Current state of dstgIn Step %s is %s.\n", in_id.data(),
                     Step::stateName(in->state_code));
            if (in->state_code == Step::COMPLETED) {
                removeSchedWindowForStep(step);
                return 0;
            }
            if (in->state_code != Step::RUNNING) {
                dprintfx(D_FULLDEBUG,
                         "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n",
                         in_id.data(), Step::stateName(in->state_code));
                removeSchedWindowForStep(step);
                return 3;
            }
            if (has_window) {
                // The window is older than this cycle's allocation or has none; one allocation per
                // cycle is enough, and a missing one is made again.
                if (findSchedWindowAllocationInResourceList(step) != nullptr) return 3;
                scheduleDstgStep(step);
                return 2;
            }
        }
        SchedWindow *w = schedWindowOf(step);
        // The plan stands as long as it has a placement and does not start before the inbound
        // step's expected end. A window at 2000 stays with that end at 1900; if the end slips to
        // 2100, the step is planned again.
        if (w != nullptr && w->accumulator != nullptr &&
            w->start_time >= getEarliestStartTime(step)) {
            dprintfx(D_FULLDEBUG, "DSTG: (%s) appstep has already been scheduled at %d.\n",
                     id.data(), static_cast<int>(w->start_time));
            return 2;
        }
        dprintfx(D_FULLDEBUG, "DSTG: (%s) appstep will be scheduled in the future.\n", id.data());
        scheduleDstgStep(step);
        return 2;
    }

    // Besides steps without staging, this takes the dependency-marked steps with sequence 2 or
    // higher.
    if (!isOutbound(step)) {
        dprintfx(D_FULLDEBUG, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", id.data(),
                 step->stepVars().step_class.data());
        return 0;
    }

    dprintfx(D_NEGOTIATE, "DSTG: %s is an outbound data staging step\n", id.data());
    // An outbound step is placed now or not at all: it gets no window here and is tried again
    // later.
    Accumulator *acc = h->schedule_step(step, 0);
    if (fastpath_interrupts()) {
        delete acc;
        set_interrupted();
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 4 part III (after "
                 "schedule_step, before startDstgStep, for Dstg job.)\n");
        return 3;
    }
    if (acc == nullptr) return 3;
    startDstgStep(step, acc);
    delete acc;
    return 1;
}

// ------------------------------------------------------------ dependencies

void DstgSchedHelper::verifyDstgDependencies(cmStep *step) {
    // The inbound step comes first and waits for no other, so its text is left alone.
    if (step == nullptr || isInbound(step)) return;
    for (cmStep *s : job_steps(step)) {
        if (s == step || !finished_state(s->state_code)) continue;
        const string sid = s->id();
        dprintfx(D_FULLDEBUG, "DSTG: removing %s from dstg dependencies of %s\n", sid.data(),
                 step->id().data());
        // Separators around the struck id remain, so the text can be non-empty with no id left;
        // whoever tests it has to strip it first.
        strike_id(step->editStepVars().dstg_dependency.edit(), sid);
    }
}

// Answers 1 when the step may go on to be queued and 0 when it was put among the not-queued steps.
// Steps with no part in staging, or with no dependency text, pass at once. Ids of steps that have
// already ended are struck before the decision, so a step is not held for something that is over.
int DstgSchedHelper::evaluateDstgDependency(cmStep *step) {
    if (step == nullptr) return 1;
    const bool dep = (step->stepVars().flags & DSTG_DEPENDENCY) != 0;
    if (!isInbound(step) && !isOutbound(step) && (!dep || step->stepVars().dstg_dependency.empty()))
        return 1;
    verifyDstgDependencies(step);
    const bool waits = !stripped(step->stepVars().dstg_dependency).empty();
    // The unstripped text is tested here: "j.1," with j.1 struck leaves a comma, which still
    // enters this branch but has waits false and passes. A text struck down to nothing skips the
    // branch and passes at the end.
    if (dep && !step->stepVars().dstg_dependency.empty() && !isOutbound(step)) {
        if (dstg_time == AT_SUBMIT) {
            if (!waits) return 1;
            if (step_queued(step)) {
                // Counted as queued already: it leaves the queued counts
                // and waits with the others.
                dprintfx(D_ALWAYS,
                         "DSTG: Step %s is queued with unresolved data-staging dependencies "
                         "(%s); it is held back until they end.\n",
                         step->id().data(), step->stepVars().dstg_dependency.data());
                if (BackfillContext::the() != nullptr) BackfillContext::the()->unqueue_step(step);
                step->_cm_flags &= ~cmStep::CM_QUEUED;
            }
            hold_back(step);
            return 0;
        }
        // Outside AT_SUBMIT a waiting application step of sequence 0 or 1 passes, because
        // checkScheduleDstgStep plans it ahead for the inbound step's end. Later steps get no
        // window and have to be held back.
        if (waits && step->dstg_sequence >= 2) {
            hold_back(step);
            return 0;
        }
        return 1;
    }
    if (isOutbound(step)) {
        // Outbound steps wait under either setting, until no id is left in their text.
        if (!waits) return 1;
        hold_back(step);
        return 0;
    }
    return 1;
}

// Strikes the finished step from the dependent's text and, when that was the last id, queues the
// dependent afresh. The answer is 0 on every path and carries no news.
int DstgSchedHelper::removeDstgDependency(cmStep *dependent, cmStep *finished) {
    if (dependent == nullptr || finished == nullptr) return 0;
    const string fid = finished->id();
    // A second call for the same pair ends here, because the id is already gone; the dependent is
    // not queued twice.
    if (!names_id(dependent->stepVars().dstg_dependency, fid)) return 0;
    strike_id(dependent->editStepVars().dstg_dependency.edit(), fid);
    // Stripping makes the empty() test below reliable. From "j.1, j.2", striking j.1 leaves ",
    // j.2", stored as "j.2"; striking j.2 next leaves an empty text, and the dependent is
    // released.
    dependent->editStepVars().dstg_dependency = stripped(dependent->stepVars().dstg_dependency);
    const int st = dependent->state_code;
    if (!dependent->stepVars().dstg_dependency.empty() || st == Step::CANCELED ||
        st == Step::PREEMPTED || st == Step::TERMINATED || st == Step::NOTRUN ||
        st == Step::REMOVED)
        return 0;
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr) return 0;
    // An Idle step held back is in no queue of the negotiator: only a
    // queued or non-idle step is taken out first.
    if (step_queued(dependent) || st != Step::IDLE) n->dequeue_step(dependent);
    // The step leaves whichever queues hold it before it is entered again below, so that it is not
    // in two sets at once. HELD_BACK goes with the not-queued ones and must be cleared, as the
    // step no longer waits.
    if (step_queued(dependent)) {
        remove_from_queued_queues(dependent);
    } else {
        remove_from_not_queued_queues(dependent);
        dependent->flags &= ~cmStep::HELD_BACK;
    }
    n->add_to_user(dependent);
    n->enqueue_step(dependent);
    return 0;
}

// Called with a step whose state has changed, it releases or ends the steps that wait for it.
// Outbound steps are skipped, since no step is released by them.
void DstgSchedHelper::checkDstgDependentSteps(cmStep *step) {
    static const char *sig = "void DstgSchedHelper::checkDstgDependentSteps(cmStep*)";
    if (step == nullptr || isOutbound(step)) return;
    const int st = step->state_code;
    // A preempted step resumes: its dependents keep waiting for it.
    if (st == Step::PREEMPTED || st == Step::PREEMPT_PENDING || st == Step::RESUME_PENDING) return;
    const string id = step->id();
    if (!isInbound(step)) {
        // In these states the step may still run, so its outbound step keeps waiting; returning
        // here also leaves the step's window in place. A canceled or terminated application step
        // does go on and releases the outbound step just as a completed one does.
        if (st == Step::REJECTED || st == Step::VACATED || st == Step::VACATE_PENDING ||
            st == Step::REJECT_PENDING || st == Step::IDLE || st == Step::HOLD)
            return;
        dprintfx(D_FULLDEBUG, "DSTG: %s state is %s. Removing dependency of outbound step\n",
                 id.data(), Step::stateName(st));
        if (cmStep *out = getDstgOutStep(step)) removeDstgDependency(out, step);
    } else if (st == Step::COMPLETED) {
        // Every other step of the job is tried; removeDstgDependency ignores those that do not
        // name the inbound step.
        for (cmStep *s : job_steps(step))
            if (s != step) removeDstgDependency(s, step);
    } else if (st == Step::CANCELED || st == Step::REJECTED || st == Step::TERMINATED ||
               st == Step::NOTRUN || st == Step::REMOVED) {
        // The inbound data will not arrive, so the steps that name this one are ended on behalf of
        // the job's owner, or of an empty name when the job has no credential. REJECTED counts as
        // final here, unlike for an application step above.
        Job *job = step->job();
        string owner = job != nullptr && job->credential() != nullptr ? job->credential()->user_name
                                                                      : string();
        for (cmStep *s : job_steps(step)) {
            if (s == step || !names_id(s->stepVars().dstg_dependency, id)) continue;
            const string sid = s->id();
            // The state is read and changed under the dependent's write lock, so that the choice
            // between the two ways of ending it still holds when it is carried out.
            mz_write_lock(s->stepLock(), sid.data(), sig);
            if (s->state_code == Step::IDLE && !step_queued(s) &&
                BackfillContext::the() != nullptr) {
                // A step held back for its dependencies is in none of the
                // queues terminate takes it out of: it becomes Remove
                // Pending where it is and its schedd is told.
                s->changeState(Step::REMOVE_PENDING);
                BackfillContext::the()->enqueue_step(s);
                BackfillContext::the()->cycle_wanted = 1;
                s->keepRemovalRequester(owner);
                queue_to_schedd(s->_schedd_machine, new JobTerminateCommand(s, owner, 0));
            } else {
                s->terminate(owner, 0);
            }
            mz_unlock(s->stepLock(), sid.data(), sig);
        }
    }
    // Reached by steps that have ended, and also by an inbound step in a state handled by neither
    // branch, such as RUNNING, whose dependents were left as they are.
    if (findSchedWindowInList(step) >= 0) removeSchedWindowForStep(step);
}
