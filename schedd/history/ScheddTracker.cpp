/*
 * Runs a step's monitor program and appends to its state log, both through child processes started
 * under the job owner's name. invokeTracker reads owner, program and arguments from the step on
 * the calling thread and hands them to a new thread, which starts the child, copies its output
 * into the log and waits for its end. writeGlobusLogFile works on the calling thread instead and
 * waits there for its writer child. Both paths call ensureProcessManager before they start a
 * child. The step record is held by a reference taken before the thread starts and given back when
 * the thread is done or could not be started.
 */
#include "schedd/history/ScheddTracker.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/ArgList.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Vector.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/history/TrackerProcess.h"

namespace {

// What the program is run with is taken when the state is announced, on the
// announcing thread: the step goes on changing while the program runs.
struct TrackerRequest {
    // Not owned: the reference taken under TRACKER_LABEL keeps it in place until the thread has
    // finished with it.
    ScheddStep *record;
    string owner;
    string program;
    ArgList args;
};

// Taking and giving back the record's reference must use this same label, so that the two can be
// matched.
const char *const TRACKER_LABEL = "QdDaemon::trackerThread";

// A tracker named by the step itself wins over the job's monitor program; the result is empty when
// neither is set.
string monitor_program(Step *step) {
    if (step->tracker.length() > 0) return step->tracker;
    Job *job = step->job();
    return job ? job->monitor_program.str() : string();
}

// Chosen by the same test as monitor_program, so program and argument come from the same place: a
// step with its own tracker uses its own tracker_args even when they are empty, not the job's
// argument.
string monitor_arg(Step *step) {
    if (step->tracker.length() > 0) return step->tracker_args;
    Job *job = step->job();
    return job ? job->monitor_arg.str() : string();
}

string owner_of(Step *step) {
    Job *job = step ? step->job() : nullptr;
    return job && job->credential() ? job->credential()->user_name : string();
}

}  // namespace

void ScheddTracker::ensureProcessManager() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (ProcessQueuedInterrupt::process_manager == nullptr)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
        // The child handler is registered now, not at the first child.
        ProcessQueuedInterrupt::process_manager->lock();
        ProcessQueuedInterrupt::process_manager->unlock();
    });
}

// On -1 args may already hold some of the entries, so the caller must drop the list and not run
// it.
int ScheddTracker::trackerArguments(Step *step, int state, ArgList &args) {
    if (step == nullptr) return -1;
    string program = monitor_program(step);
    string id = step->id();
    string arg = monitor_arg(step);
    const char *name = Step::stateName(state);
    string code(step->completion_code);
    // The order is fixed: trackerProcess reads entries 3 and 4 back as state name and completion
    // code for its log line, so a new argument belongs at the end.
    if (args.add(program.data(), program.length()) != 0 || args.add(id.data(), id.length()) != 0 ||
        args.add(arg.data(), arg.length()) != 0 || args.add(name, int(strlen(name))) != 0 ||
        args.add(code.data(), code.length()) != 0)
        return -1;
    return 0;
}

void ScheddTracker::invokeTracker(ScheddStep *record, int state) {
    QdStep *step = record ? record->step() : nullptr;
    if (step == nullptr) return;
    TrackerRequest *req = new TrackerRequest{record, owner_of(step), monitor_program(step), {}};
    if (trackerArguments(step, state, req->args) != 0) {
        dprintfx(D_ALWAYS,
                 "void QdDaemon::trackerProcess(ScheddStep*, Step::state_code): Unable to prepare "
                 "arguments for tracker process(%s).\n",
                 req->program.data());
        delete req;
        return;
    }
    // Taken before the start, because the new thread may run to its end and release the reference
    // before start returns.
    record->get_stepRef(TRACKER_LABEL);
    int rc =
        Thread::start(Thread::default_attrs, &ScheddTracker::trackerThread, req, 0, TRACKER_LABEL);
    // Once the thread has started, the request belongs to it and must not be touched here. Only on
    // a failure is the reference given back and the request deleted on this side; -99 is not
    // counted as one.
    if (rc < 0 && rc != -99) {
        dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n",
                 record->stepId().data(), rc);
        record->rel_stepRef(TRACKER_LABEL);
        delete req;
    }
}

void ScheddTracker::trackerThread(void *arg) {
    TrackerRequest *req = static_cast<TrackerRequest *>(arg);
    trackerProcess(req->record, req->owner, req->program, req->args);
    // Comes after trackerProcess, which still uses the record for its log line, and before the
    // delete, since the pointer is read from the request.
    req->record->rel_stepRef(TRACKER_LABEL);
    delete req;
}

void ScheddTracker::trackerProcess(ScheddStep *record, const string &owner, const string &program,
                                   ArgList &args) {
    static const char *sig = "void QdDaemon::trackerProcess(ScheddStep*, Step::state_code)";
    if (record == nullptr) return;
    ensureProcessManager();
    TrackerProcess proc(owner.data());
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    if (proc.open(nullptr, fds, program.data(), args.argv(), Process::MERGE_OUTPUT) != 0) {
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", sig, program.data());
        // A child that could not exec is still reported: proc must not go
        // before its report has.
        while (proc.wait_for_exit(200) == 0) Process::handle(SIGCHLD);
        return;
    }
    dprintfx(D_SCHEDD,
             "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             program.data(), record->stepId().data(), args.arg(3), args.arg(4));
    copyChildOutput(proc, fds, D_ALWAYS, "Output from monitor program:");
}

void ScheddTracker::copyChildOutput(Process &proc, FileDesc *fds[3], int flags,
                                    const char *heading) {
    delete fds[0];
    delete fds[1];
    fds[2]->setTimeout(0);
    bool first = true;
    char piece[133];
    for (;;) {
        // Reads at most 132 bytes so that the terminating zero still fits into the 133. Pieces are
        // cut by size and not at line ends: 300 bytes of output take at least three reads, and
        // each piece gets its own tab.
        ssize_t n = fds[2]->read(piece, 132);
        if (n <= 0) break;
        piece[n] = '\0';
        // The heading waits for the first piece, so a program that writes nothing leaves no
        // heading in the log.
        if (first) dprintfx(flags, "%s\n", heading);
        first = false;
        dprintfx(flags | D_NOHEADER, "\t%s", piece);
    }
    delete fds[2];
    // The end is also looked for here, not only by the signal thread:
    // that thread may itself be waiting for this one (a shut-down).
    while (proc.wait_for_exit(200) == 0) Process::handle(SIGCHLD);
}

// Rejected, vacated and held steps count as 1 and not as 4. A state not listed here falls to 4, so
// a new step state needs its own case unless it means failure.
int ScheddTracker::stateLogCode(int state) {
    switch (state) {
        case Step::IDLE:
        case Step::PENDING:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::REJECTED:
        case Step::VACATED:
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED:
            return 1;
        case Step::STARTING:
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::PREEMPT_PENDING:
            return 2;
        case Step::COMPLETED:
            return 8;
        case Step::PREEMPTED:
        case Step::RESUME_PENDING:
            return 16;
        default:
            return 4;
    }
}

void ScheddTracker::writeGlobusLogFile(ScheddStep *record, int state) {
    QdStep *step = record ? record->step() : nullptr;
    if (step == nullptr) return;
    // The step's own environment comes first; without one, the job's environment is looked up by
    // the index the step carries.
    Vector<string> *env = step->stepVars().env_ref._env;
    if (env == nullptr && step->job())
        env = step->job()->environment(step->stepVars().env_ref._index);
    if (env == nullptr || env->size() < 2) return;
    if (!((*env)[0] == "GLOBUS_NOTIFY_USER=YES")) return;
    const char *second = (*env)[1].data();
    // Only the first equals sign separates name from value: X=/tmp/a=b gives the path /tmp/a=b.
    // The variable's name is not checked, only its position.
    const char *eq = strchr(second, '=');
    if (eq == nullptr) return;
    string path(eq + 1);
    string id = step->id();
    char line[1024];
    // The last field is the second byte of the completion code: 768 (0x300) is written as 3, and 9
    // as 0. The cast to unsigned keeps the shift well defined for a negative code.
    snprintf(line, sizeof line, "001;%d;%s;%d;%d\n", int(time(nullptr)), id.data(),
             stateLogCode(state), (unsigned(step->completion_code) >> 8) & 0xff);
    ensureProcessManager();
    // Opened and written by a child that runs as the owner: the path comes
    // from the job, so the schedd's own privileges never touch it.
    string owner = owner_of(step);
    // The tests run from left to right, so no child is started for an empty path or an owner that
    // did not resolve.
    StateLogProcess writer(owner.data(), path, string(line));
    if (path.empty() || !writer.resolved() || writer.run() != 0)
        dprintfx(D_ALWAYS, "Cannot open globus Mirozen log file for %s.\n", id.data());
}
