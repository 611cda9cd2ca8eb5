/*
 * Turns the events of a step's life (setup, task starts and ends, prologs, preemption,
 * termination) into step and task states, messages and records in the status file, and reports the
 * step to the startd. Most step changes pass through changeStepState, which logs and saves them.
 * While the step is preempted that method parks the new state in saved_state, and stepUnpreempt,
 * stepTerminated or stepComplete later puts the parked state into the record. Reports go out
 * through sendStatusStartd and toStartd, where 0 means sent. restore() reads the saved flags back
 * for a starter that takes the step over.
 */
#include "starter/process/StarterSetting.h"
#include "starter/status/StatusMgr.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Rusage64.h"
#include "coremz/runtime/debug.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "starter/process/Environment.h"
#include "starter/process/StarterProcess.h"
#include "starter/process/StarterContext.h"
#include "starter/status/StatusOwner.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/StepName.h"
#include "starter/process/StepTasks.h"
#include "starter/status/StarterStep.h"

namespace {

// For log lines. The numbers must stay in line with the task states, 3 to 7 of which
// stepTerminated sets as plain numbers.
const char *task_state_name(int s) {
    switch (s) {
        case 0:
            return "NEW";
        case 1:
            return "READY";
        case 2:
            return "RUNNING";
        case 3:
            return "ENDED";
        case 4:
            return "REJECTED";
        case 5:
            return "REMOVED";
        case 6:
            return "VACATED";
        case 7:
            return "TERMINATED";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

// When set, it takes the transactions of all status managers, ahead of the starter's own queue.
std::function<int(OutboundTransAction *)> StatusMgr::enqueue;

StatusMgr::StatusMgr(Step *step, StatusFile *file, StatusOwner *mgr)
    : _step(step), _file(file), _mgr(mgr) {}

const char *StatusMgr::programName() const { return _mgr ? _mgr->programName() : "Miroz_starter"; }

// Tries the hook first, then the starter's queue, and passes on their result. With neither, the
// transaction is released here and the result is 1, which callers take as not sent.
int StatusMgr::toStartd(OutboundTransAction *tx) {
    if (enqueue) return enqueue(tx);
    if (StarterContext *starter = _mgr ? _mgr->starter() : nullptr)
        return starter->enqueueToStartd(tx);
    // Not sent: the transaction's only reference frees it.
    RefHolder<OutboundTransAction>(tx, "StatusMgr").release();
    return 1;
}

// Looked up on first use and then cached. The result stays null when the step is not a
// StarterStep, so callers must test it.
Status *StatusMgr::statusRec() {
    if (!_status) {
        if (StarterStep *s = dynamic_cast<StarterStep *>(_step)) _status = s->statusRecord();
    }
    return _status;
}

int StatusMgr::state() {
    Status *s = statusRec();
    return s ? s->state_code : Status::IDLE;
}

std::vector<TaskInstance *> StatusMgr::instances() {
    std::vector<TaskInstance *> out;
    // The tasks of a parallel step's other machines are their starters'
    // to report.
    for (const StepTasks::Entry &e : StepTasks::instancesHere(_step)) out.push_back(e.instance);
    return out;
}

// Returns 1 without a status record, as for a failed send.
int StatusMgr::sendStatusStartd() {
    Status *s = statusRec();
    if (!s) return 1;
    return toStartd(new StarterStatusOutboundTransaction(_step, s));
}

void StatusMgr::reportChange() {
    // A preempted step's change is parked and its record still says PREEMPTED, so a report would
    // tell the startd nothing new.
    if (state() != Status::PREEMPTED) sendStatusStartd();
}

// Ten minutes, counted in pauses between the attempts of stepComplete; the time the sends take is
// not included.
int StatusMgr::final_status_wait_ms = 600000;

void StatusMgr::stepInitialization() {
    statusRec();
    save(REC_STARTER_PID, int(getpid()));
    setTasksStatus(TaskInstance::NEW);
}

// In the preempted state neither the record nor the file changes. A step preempted while RUNNING
// that then gets COMPLETED keeps PREEMPTED in the record and COMPLETED in saved_state, which
// replaces the parked RUNNING.
void StatusMgr::changeStepState(int code) {
    Status *s = statusRec();
    if (!s) return;
    if (s->state_code == Status::PREEMPTED) {
        dprintfx(D_STARTER,
                 "%s Step is in preempted state. Previous status changed from %s to %s.\n", sid(),
                 Status::stateName(saved_state), Status::stateName(code));
        saved_state = code;
        return;
    }
    dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", sid(), s->stateName(),
             Status::stateName(code));
    // Must come before state(code), which replaces the value copied here.
    s->previous_state = s->state_code;
    s->state(code);
    save(REC_STEP_STATE, code);
}

// Tasks that allTasksStarted marked as started together change as a group: if tasks 0, 1 and 2
// carry the mark, ENDED for task 1 ends all three.
void StatusMgr::changeTaskState(TaskInstance *ti, int code) {
    if (!ti) return;
    if (ti->started_together) {
        for (TaskInstance *o : instances()) {
            if (!o->started_together) continue;
            dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", sid(),
                     task_state_name(o->state), task_state_name(code), o->task_id);
            o->state = code;
            // The mark outlives a change to STARTED; any other state dissolves the group, and its
            // tasks then change one by one.
            if (code != TaskInstance::STARTED) o->started_together = 0;
        }
        return;
    }
    dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", sid(),
             task_state_name(ti->state), task_state_name(code), ti->task_id);
    ti->state = code;
}

// Changing one task of a group changes the others too, so the loop may find later tasks already in
// the wanted state and just log them.
void StatusMgr::setTasksStatus(int code) {
    for (TaskInstance *ti : instances()) {
        if (ti->state == code)
            dprintfx(D_STARTER, "%s Task status set to %s (task id = %d).\n", sid(),
                     task_state_name(code), ti->task_id);
        else
            changeTaskState(ti, code);
    }
}

// Returns 0 when the report went out or the step is preempted, in which case READY is parked and
// nothing is sent; 1 when the send failed.
int StatusMgr::setupComplete() {
    changeStepState(Status::READY);
    setTasksStatus(TaskInstance::READY);
    if (state() == Status::PREEMPTED) return 0;
    return sendStatusStartd() ? 1 : 0;
}

// Moves the READY tasks to STARTED in one pass and marks them as a group. The states are set
// directly, without changeTaskState and its log line per task.
void StatusMgr::allTasksStarted() {
    int started = 0;
    bool not_started = false;
    for (TaskInstance *ti : instances()) {
        if (ti->state == TaskInstance::READY) {
            ++started_tasks;
            ++started;
            ti->state = TaskInstance::STARTED;
            ti->started_together = 1;
        } else if (ti->state != TaskInstance::STARTED) {
            // A task in any other state, even an ended one, keeps the step from RUNNING: three
            // READY tasks and one ENDED give SOME_RUNNING.
            not_started = true;
        }
    }
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", sid(), started_tasks);
    // No task was READY, so the step state is left alone and a repeated call sends nothing.
    if (started == 0) return;
    int code = not_started ? Status::SOME_RUNNING : Status::RUNNING;
    if (code != state()) {
        changeStepState(code);
        reportChange();
    }
}

void StatusMgr::taskStarted(TaskInstance *ti) { noteTaskStarted(ti, false); }

void StatusMgr::mpichTaskStarted(TaskInstance *ti) { noteTaskStarted(ti, true); }

// Counts the start even for a null instance, then derives the step state from all local tasks.
// With three READY tasks started one by one, the first start gives SOME_RUNNING, the second
// changes nothing and the third gives RUNNING.
void StatusMgr::noteTaskStarted(TaskInstance *ti, bool mpich) {
    ++started_tasks;
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", sid(), started_tasks);
    if (ti) changeTaskState(ti, TaskInstance::STARTED);
    int code = Status::RUNNING;
    for (TaskInstance *o : instances()) {
        if (o->state == TaskInstance::STARTED) continue;
        if (!mpich)
            dprintfx(D_FULLDEBUG,
                     "%s Update status: found task with status of %s (task id = %d).\n", sid(),
                     task_state_name(o->state), o->task_id);
        code = Status::SOME_RUNNING;
        // One task that is not started settles the answer, so the log names just the first such
        // task.
        break;
    }
    if (code != state()) {
        changeStepState(code);
        // Under MPICH the other tasks starting are not told: only the
        // master task's start (id -1) and the last one.
        if (!mpich || code == Status::RUNNING || (ti && ti->task_id == -1)) reportChange();
    }
}

// The start is recorded and reported before any mail. A step that wants mail on errors gets the
// startup mail too when credentials_not_set is 1.
void StatusMgr::masterRunning(TaskInstance *ti) {
    taskStarted(ti);
    if (!_mgr || !_step) return;
    int n = _step->stepVars().notification;
    if (n == StepVars::NOTIFY_ALWAYS || n == StepVars::NOTIFY_START ||
        (n == StepVars::NOTIFY_ERROR && credentials_not_set == 1))
        _mgr->sendStartupMail();
}

namespace {

struct Readiness {
    int total = 0, running = 0, ready = 0;
};

}  // namespace

// Does more than count: ended tasks go back to READY on the way. Tasks in other states, such as
// NEW, add to total alone, so neither running nor ready can then reach it.
static Readiness count_ready(StatusMgr &m, std::vector<TaskInstance *> list) {
    Readiness r;
    for (TaskInstance *ti : list) {
        ++r.total;
        if (ti->state == TaskInstance::STARTED) {
            ++r.running;
        } else if (ti->state == TaskInstance::ENDED || ti->state == TaskInstance::READY) {
            if (ti->state == TaskInstance::ENDED) m.changeTaskState(ti, TaskInstance::READY);
            ++r.ready;
        }
    }
    return r;
}

// Returns the result of the send, or 0 when there is nothing to send: no record, a terminated
// step, an unchanged state or a preempted step. The task states have been reset by then in all
// these cases.
int StatusMgr::readyTasks() {
    Readiness r = count_ready(*this, instances());
    Status *s = statusRec();
    if (!s || s->isTerminated()) return 0;
    // One running and three ready tasks of four give SOME_RUNNING. With no local tasks 0 equals 0
    // and the first test gives RUNNING.
    int code = r.running == r.total ? Status::RUNNING
               : r.ready == r.total ? Status::READY
                                    : Status::SOME_RUNNING;
    if (code == state()) return 0;
    changeStepState(code);
    return state() == Status::PREEMPTED ? 0 : sendStatusStartd();
}

int StatusMgr::readyMpichTasks() {
    Readiness r = count_ready(*this, instances());
    Status *s = statusRec();
    if (!s || s->isTerminated()) return 0;
    // Starts from the current state, so a mix of running and ready tasks changes nothing here,
    // where readyTasks would choose SOME_RUNNING.
    int code = state();
    if (r.running == r.total)
        code = Status::RUNNING;
    else if (r.ready == r.total)
        code = Status::READY;
    if (code == state()) return 0;
    changeStepState(code);
    return state() == Status::PREEMPTED ? 0 : sendStatusStartd();
}

void StatusMgr::stepPreempt() {
    Status *s = statusRec();
    // A second preemption must not get past this test: it would put PREEMPTED into saved_state and
    // lose the state to return to.
    if (!s || s->state_code == Status::PREEMPTED) return;
    saved_state = s->state_code;
    changeStepState(Status::PREEMPTED);
    sendStatusStartd();
}

void StatusMgr::stepUnpreempt() {
    Status *s = statusRec();
    if (!s || s->state_code != Status::PREEMPTED) return;
    dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", sid(), s->stateName(),
             Status::stateName(saved_state));
    // Set on the record directly, because changeStepState would see PREEMPTED and park the state
    // again.
    s->state(saved_state);
    // A step that ended while preempted gets its final state here, but no report from this method.
    if (!s->isTerminated()) sendStatusStartd();
}

void StatusMgr::stepSuspended() {
    Status *s = statusRec();
    if (!s || s->state_code == Status::SUSPENDED) return;
    // Kept in the record's own saved_state, apart from the manager's field of that name, which
    // belongs to preemption.
    s->saved_state = s->state_code;
    changeStepState(Status::SUSPENDED);
}

// Puts the earlier state back directly on the record and clears its messages and message level. It
// neither writes the status file nor sends a report.
void StatusMgr::stepResumed() {
    Status *s = statusRec();
    if (!s || s->state_code != Status::SUSPENDED) return;
    dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", sid(),
             Status::stateName(Status::SUSPENDED), Status::stateName(s->saved_state));
    s->state(s->saved_state);
    s->clearMessages();
    s->message_level = 0;
}

// Sets the step's final state and gives the local tasks the matching one: REJECTED gives 4,
// REMOVED 5, VACATED 6, TERMINATED 7, and any other code 3, ENDED.
void StatusMgr::stepTerminated(int code) {
    changeStepState(code);
    Status *s = statusRec();
    // For a preempted step the call above just parked code in saved_state; this makes it the
    // current state, so termination overrides preemption.
    if (s && s->state_code == Status::PREEMPTED) s->state(saved_state);
    int task = 3;
    switch (code) {
        case Status::REJECTED:
            task = 4;
            break;
        case Status::REMOVED:
            task = 5;
            break;
        case Status::VACATED:
            task = 6;
            break;
        case Status::TERMINATED:
            task = 7;
            break;
        default:
            break;
    }
    setTasksStatus(task);
}

void StatusMgr::stepTerminated(const string &message, int code) {
    stepTerminated(code);
    if (Status *s = statusRec()) s->setMessage(message, Status::MESSAGE_ERROR);
    dprintfx(D_ALWAYS, "%s %s\n", sid(), message.data());
}

// The form without a process: no usage or exit status is noted, and a step that is already
// terminated keeps its state and its tasks' states.
void StatusMgr::masterTaskCompleted() {
    --started_tasks;
    Status *s = statusRec();
    if (s && !s->isTerminated()) {
        changeStepState(Status::COMPLETED);
        setTasksStatus(TaskInstance::ENDED);
    }
}

void StatusMgr::stepComplete() {
    Status *s = statusRec();
    if (!s) return;
    // The final report must carry the parked state, not PREEMPTED.
    if (s->state_code == Status::PREEMPTED) s->state(saved_state);
    // The starter's own usage; its children's (the user's tasks, the
    // prologs and the epilogs) went into the step's usage as each was
    // reaped (add_usage).
    struct rusage self {};
    if (getrusage(RUSAGE_SELF, &self) == 0) s->setStarterRusage(rusage64_from(self));
    // Without a starter there is no second attempt.
    if (sendStatusStartd() == 0 || !_mgr || !_mgr->starter()) return;
    // The end of the step is the one report that must arrive: while the
    // startd is away (killed, and started again by its master) it is
    // offered again, and the step's processes have all ended meanwhile.
    int waited = 0, pause = 1000;
    // Blocks the caller while it waits. The pauses are 1, 2, 3 and 4 seconds, then 5 seconds each,
    // which makes 122 pauses to reach 600000 ms.
    while (waited < final_status_wait_ms) {
        dprintfx(D_ALWAYS, "%s The final status did not reach the startd; sent again in %d ms.\n",
                 sid(), pause);
        usleep(useconds_t(pause) * 1000);
        waited += pause;
        if (sendStatusStartd() == 0) return;
        if (pause < 5000) pause += 1000;
    }
    dprintfx(D_ALWAYS, "%s The final status could not be sent to the startd; giving up.\n", sid());
}

void StatusMgr::softLimitExceeded(const string &message, int action) {
    // Read by noteTaskEnd: a later SIGXCPU then leads to the removal of the step. With an action
    // of 0 or less only the message and the log line remain.
    if (action > 0) limit_exceeded = 1;
    if (Status *s = statusRec()) s->setMessage(message, Status::MESSAGE_ERROR);
    dprintfx(D_ALWAYS, "%s %s\n", sid(), message.data());
}

// --- the status file ---

void StatusMgr::save(int kind, int value) {
    // Without a file the values live in memory only. The result of the write is not passed on.
    if (_file) _file->save(kind, value);
}

// Memory and file change together, so a starter that takes over learns from restore() whether the
// program was still running. Epilogs share this flag and record with the prolog.
void StatusMgr::runEpilog(int running) {
    prolog_running = running;
    save(REC_PROLOG_RUNNING, running);
}

void StatusMgr::runUeEpilog(int running) {
    ue_prolog_running = running;
    save(REC_UE_PROLOG_RUNNING, running);
}

void StatusMgr::epilogComplete(const string &message) {
    // Clears the running flag in memory and in the file before the message is set.
    runEpilog(0);
    if (Status *s = statusRec()) s->setMessage(message, Status::MESSAGE_ERROR);
}

void StatusMgr::ueEpilogComplete(const string &message) {
    runUeEpilog(0);
    if (Status *s = statusRec()) s->setMessage(message, Status::MESSAGE_ERROR);
}

// Keeps the windows of the adapter lid and skips the rest: for windows with lids 1, 2, 1 and lid
// 1, two records are appended. The flag is saved even when no window matches.
void StatusMgr::switchTableLoaded(const std::vector<StatusFile::_adapter_window> &table, int lid) {
    switch_table_loaded = 1;
    save(REC_SWITCH_TABLE, 1);
    for (const StatusFile::_adapter_window &w : table) {
        if (w.lid != lid) continue;
        if (_file) _file->append(REC_ADAPTER_WINDOW, w);
        adapter_windows.push_back(w);
    }
}

// The window records may stay in the file, since restore() reads them only while the flag is 1.
void StatusMgr::switchTableUnloaded() {
    switch_table_loaded = 0;
    save(REC_SWITCH_TABLE, 0);
}

// The result refers to a member that the next call clears and refills, so copy it to keep it.
const std::vector<int> &StatusMgr::adapterWindowList(int lid) {
    _window_list.clear();
    for (const StatusFile::_adapter_window &w : adapter_windows)
        if (w.lid == lid) _window_list.push_back(w.window);
    return _window_list;
}

void StatusMgr::rsetAllocated(const string &name) {
    // The flag is saved ahead of the name. If the starter stops between the two writes, restore()
    // finds the flag without a name and accepts that.
    rset_allocated = 1;
    save(REC_RSET, 1);
    _rset_name = name;
    if (_file) _file->save(REC_RSET_NAME, name);
}

// The name is left as it was; the flag alone tells whether it counts.
void StatusMgr::rsetFreed() {
    rset_allocated = 0;
    save(REC_RSET, 0);
}

void StatusMgr::vipInterfaceMounted(const string &name) {
    // The flag is written for the first interface; each further one just adds its name.
    if (vip_mounted == 0) {
        vip_mounted = 1;
        save(REC_VIP, 1);
    }
    if (_file) _file->append(REC_VIP_NAME, name);
    vip_names.push_back(name);
}

void StatusMgr::vipInterfacesUnmounted() {
    vip_mounted = 0;
    save(REC_VIP, 0);
}

// Hands the result of the write to the caller, unlike save(), and counts a missing file as a
// failure.
int StatusMgr::saveScheddHost(const string &host) {
    return _file ? _file->save(REC_SCHEDD_HOST, host) : StatusFile::FAILED;
}

void StatusMgr::saveCkptStartData() {
    save(REC_CKPT_PENDING, _step ? _step->ckpt_in_progress : 0);
    save(REC_CKPT_START, _step ? int(_step->ckpt_time) : 0);
    // Zeroed so that the end time and result of an earlier checkpoint are not taken for those of
    // the one now starting.
    save(REC_CKPT_END, 0);
    save(REC_CKPT_RC, 0);
}

void StatusMgr::saveCkptEndData(int end_time, int rc) {
    // Reads the step's flag at the time of the call, so the caller must have updated
    // ckpt_in_progress first. The start time record is left alone.
    save(REC_CKPT_PENDING, _step ? _step->ckpt_in_progress : 0);
    save(REC_CKPT_END, end_time);
    save(REC_CKPT_RC, rc);
}

namespace {

// A kind without a record reads as 0; any other failure stops the reading.
bool read_flag(StatusFile &f, int kind, int &value) {
    int rc = f.restore(kind, value);
    if (rc == StatusFile::NO_RECORD) {
        value = 0;
        return true;
    }
    return rc == StatusFile::OK;
}

}  // namespace

// Returns 0 when all was read, 1 without a file or at the first failed read. Values read before a
// failure stay in the members, so after a 1 they may be a mix of old and restored ones.
int StatusMgr::restore() {
    if (!_file) return 1;
    if (!read_flag(*_file, REC_PROLOG_RUNNING, prolog_running)) return 1;
    if (!read_flag(*_file, REC_UE_PROLOG_RUNNING, ue_prolog_running)) return 1;
    if (!read_flag(*_file, REC_SWITCH_TABLE, switch_table_loaded)) return 1;
    if (switch_table_loaded == 1) {
        // Emptied first so that no windows from before the call remain in the list.
        adapter_windows.clear();
        int rc = _file->restore(REC_ADAPTER_WINDOW, adapter_windows);
        // A missing record is valid here: switchTableLoaded saves the flag alone when no window
        // matches its lid.
        if (rc != StatusFile::OK && rc != StatusFile::NO_RECORD) return 1;
    }
    if (!read_flag(*_file, REC_RSET, rset_allocated)) return 1;
    if (rset_allocated == 1) {
        int rc = _file->restore(REC_RSET_NAME, _rset_name);
        if (rc != StatusFile::OK && rc != StatusFile::NO_RECORD) return 1;
    }
    if (!read_flag(*_file, REC_VIP, vip_mounted)) return 1;
    if (vip_mounted == 1) {
        vip_names.clear();
        int rc = _file->restore(REC_VIP_NAME, vip_names);
        if (rc != StatusFile::OK && rc != StatusFile::NO_RECORD) return 1;
    }
    return 0;
}

// Takes a TaskInstance and a pointer to an int id, both untyped, so swapped arguments would
// compile. Comparing instead of subtracting cannot overflow.
int StatusMgr::task_id_compare(void *instance, void *id) {
    int a = static_cast<TaskInstance *>(instance)->task_id;
    int b = *static_cast<int *>(id);
    return a == b ? 0 : (a < b ? -1 : 1);
}

// --- exit evaluation ---

namespace {

// The ended process's usage goes into the step usage of the status.
void add_usage(Status *s, const StarterProcess *p) {
    if (s && p) s->accumRusage(p->usage());
}

// Splits a wait status: the low seven bits are the signal, 0x80 the core flag, the next byte the
// exit code. 768 gives rc 3; 139 gives termsig 11 and core 128, so the log shows a core dump as
// 128, not 1.
struct WaitParts {
    int termsig, core, rc;
    explicit WaitParts(int w) : termsig(w & 0x7f), core(w & 0x80), rc((w >> 8) & 0xff) {}
};

// The message of a task that passed the soft limit of what.
string soft_limit_text(const char *program, const char *what, const ProcessLimit &l) {
    return string::format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", program,
                          what, (long long)l._soft, (long long)l._hard);
}

}  // namespace

// The administrator's prolog and the user environment prolog end alike; their
// log line, results, setting and texts differ.
struct StatusMgr::PrologKind {
    const char *logged;
    // Member pointers let prologEnded store into the fields of either prolog through one piece of
    // code.
    int StatusMgr::*result;
    int StatusMgr::*exit_status;
    void (Environment::*note)(int, StatusFile *);
    const char *setting;
    // Filled in with the starter's name, the setting's value and the signal number, in this order,
    // which the text of both kinds must follow.
    const char *signalled;
};

int StatusMgr::prologComplete(StarterProcess *p, Environment &env) {
    static const PrologKind kind = {"Prolog",
                                    &StatusMgr::prolog_result,
                                    &StatusMgr::prolog_exit_status,
                                    &Environment::setPrologExitStatus,
                                    "JOB_PROLOG",
                                    "%s: The prolog program, %s, terminated with a signal %d.\n"};
    return prologEnded(p, env, kind);
}

int StatusMgr::uePrologComplete(StarterProcess *p, Environment &env) {
    static const PrologKind kind = {"User environment prolog",
                                    &StatusMgr::ue_prolog_result,
                                    &StatusMgr::ue_prolog_exit_status,
                                    &Environment::setUePrologExitStatus,
                                    "JOB_USER_PROLOG",
                                    "%s: The prolog program, %s, was terminated by a signal %d.\n"};
    return prologEnded(p, env, kind);
}

// Returns 1 when the step may go on, 0 when it may not. A null process is treated as wait status
// 0, a normal exit with code 0.
int StatusMgr::prologEnded(StarterProcess *p, Environment &env, const PrologKind &kind) {
    int w = p ? p->wait_status() : 0;
    WaitParts x(w);
    add_usage(statusRec(), p);
    dprintfx(D_ALWAYS, "%s %s exited, termsig = %d, coredump = %d, retcode = %d\n", sid(),
             kind.logged, x.termsig, x.core, x.rc);
    // processStartupFailed sets 1 when the prolog could not be started. The step is then removed
    // without an exit status being noted.
    if (this->*kind.result == 1) {
        changeStepState(Status::REMOVED);
        return 0;
    }
    this->*kind.result = 2;
    // Holds the whole wait status, not the exit code: a prolog that exits with 3 leaves 768.
    this->*kind.exit_status = w;
    (env.*kind.note)(w, _file);
    Status *s = statusRec();
    if (!s || s->isTerminated()) return 0;
    string text;
    // The signal is tested first, because a process killed by a signal has an rc of 0 and would
    // otherwise pass as successful.
    if (x.termsig)
        text = string::format(kind.signalled, programName(), starterSetting(kind.setting).data(),
                              x.termsig);
    else if (x.rc)
        text = string::format("%s: The prolog program, %s, exited with an exit status of %d.\n",
                              programName(), starterSetting(kind.setting).data(), x.rc);
    else
        return 1;
    s->setMessage(text, Status::MESSAGE_ERROR);
    // Reached by a signal or a non-zero exit code. The state is changed here, but the report to
    // the startd is left to the callers.
    changeStepState(Status::REMOVED);
    return 0;
}

// Sets the message for a task's end and returns the state the task should take: ENDED, or 5 after
// the CPU limit. It changes no state itself. _step must not be null.
int StatusMgr::noteTaskEnd(int termsig, int rc, const string &program, bool main_task) {
    Status *s = statusRec();
    const StepVars &v = _step->stepVars();
    switch (termsig) {
        case 0: {
            // The main task's exit code is always noted; another task's
            // only when it is not 0 (an empty text otherwise).
            string text;
            if (rc || main_task)
                text = string::format(
                    "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                    programName(), program.data(), rc);
            if (s) s->setMessage(text, Status::MESSAGE_INFO);
            break;
        }
        case SIGXCPU:
            // Returns before setting a message, so the one from softLimitExceeded stays in place.
            if (limit_exceeded) return 5;
            if (s)
                s->setMessage(soft_limit_text(programName(), "cpu", v.cpu_proc_limit()),
                              Status::MESSAGE_ERROR);
            break;
        case SIGXFSZ:
            if (s)
                s->setMessage(soft_limit_text(programName(), "file", v.file_proc_limit()),
                              Status::MESSAGE_ERROR);
            break;
        // Ends by these two signals leave the message as it is.
        case SIGKILL:
        case SIGUSR1:
            break;
        default:
            if (s)
                s->setMessage(string::format("%s: The program, %s, terminated with a signal %d.\n",
                                             programName(), program.data(), termsig),
                              Status::MESSAGE_ERROR);
            break;
    }
    return TaskInstance::ENDED;
}

// Ends one task without touching the step state. The count drops and the end is logged even for a
// null process.
void StatusMgr::taskCompleted(TaskProcess *p) {
    --started_tasks;
    int w = p ? p->wait_status() : 0;
    WaitParts x(w);
    add_usage(statusRec(), p);
    dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", sid(),
             x.termsig, x.core, x.rc);
    TaskInstance *ti = p ? p->instance : nullptr;
    // Relies on the order of the numbers: states above ENDED (3), such as REMOVED (5), are final
    // and must not fall back to ENDED.
    if (!ti || ti->state > TaskInstance::ENDED) return;
    changeTaskState(ti, noteTaskEnd(x.termsig, x.rc, p->command, false));
}

// Adds the usage and picks the program's name, from the task's executable if there is a task, else
// from the process's command; masterTaskEnded does the rest.
void StatusMgr::masterTaskCompleted(TaskProcess *p) {
    --started_tasks;
    int w = p ? p->wait_status() : 0;
    add_usage(statusRec(), p);
    TaskInstance *ti = p ? p->instance : nullptr;
    Task *t = ti ? ti->task : nullptr;
    masterTaskEnded(w, ti, t ? t->vars().executable : (p ? p->command : string()));
}

// Lets a starter that takes over find the main task's process.
void StatusMgr::masterStarted(int pid) { save(REC_JOB_PID, pid); }

// Works from the wait status alone: no process means no usage to add, and started_tasks is not
// lowered. The program's name comes from the first local instance that has a task.
void StatusMgr::masterTaskEndedUnwatched(int w) {
    dprintfx(D_ALWAYS, "%s The main task ended while no starter watched it.\n", sid());
    Task *t = nullptr;
    for (TaskInstance *ti : instances())
        if (ti && ti->task && !t) t = ti->task;
    masterTaskEnded(w, nullptr, t ? t->vars().executable : string());
    // masterTaskEnded was given no instance and so changed no task; the tasks are ended here once
    // the step is COMPLETED.
    if (Status *s = statusRec(); s && s->state_code == Status::COMPLETED)
        setTasksStatus(TaskInstance::ENDED);
}

void StatusMgr::masterTaskEnded(int w, TaskInstance *ti, const string &program) {
    WaitParts x(w);
    Status *s = statusRec();
    // Taken before the end is evaluated, so that a step already in the resulting state is not
    // changed, logged and saved again.
    int entry = s ? s->state_code : 0;
    // Recorded even for a step that is already terminated, whose state stays as it is.
    if (s) s->exitStatus(w);
    dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", sid(),
             x.termsig, x.core, x.rc);
    int task_state = noteTaskEnd(x.termsig, x.rc, program, true);
    // A main task ended by the hard CPU limit removes the step.
    int code = task_state == 5 ? int(Status::REMOVED) : int(Status::COMPLETED);
    if (ti && ti->state <= TaskInstance::ENDED) changeTaskState(ti, task_state);
    if (s && !s->isTerminated() && code != entry) changeStepState(code);
}

// Returns the state the step should take and leaves setting it to the caller. A null process or an
// unlisted type gives REJECTED.
int StatusMgr::processStartupFailed(StarterProcess *p, const string &message) {
    if (!p) return Status::REJECTED;
    switch (p->type()) {
        case StarterProcess::PROLOG:
            // Tells prologEnded that the prolog never ran.
            prolog_result = 1;
            return Status::REJECTED;
        case StarterProcess::UE_PROLOG:
            ue_prolog_result = 1;
            return Status::REJECTED;
        case StarterProcess::CHECK_PRIV:
            return Status::REJECTED;
        case StarterProcess::MASTER_TASK:
        case StarterProcess::TASK: {
            TaskInstance *ti = static_cast<TaskProcess *>(p)->instance;
            // With at most one task counted as started the step is rejected and the task gets 4;
            // with three counted, the step is removed and the task gets 5.
            bool few = started_tasks <= 1;
            if (ti) changeTaskState(ti, few ? 4 : 5);
            return few ? Status::REJECTED : Status::REMOVED;
        }
        case StarterProcess::EPILOG:
        case StarterProcess::UE_EPILOG:
            // The step's work is over when an epilog runs, so its failure leaves a message and the
            // step still counts as completed.
            if (Status *s = statusRec()) s->setMessage(message, Status::MESSAGE_ERROR);
            dprintfx(D_ALWAYS, "%s %s\n", sid(), message.data());
            return Status::COMPLETED;
        default:
            return Status::REJECTED;
    }
}
