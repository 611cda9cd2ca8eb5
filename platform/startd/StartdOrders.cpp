/*
 * Serves the orders that reach the startd as commands and fills its command table. commandFilter
 * asks Startd for a reason to refuse and keeps it in _refusal, where validateFailure finds it for
 * the log. An order about one step reads its id and dispatch time with readStepOrder, goes through
 * applyStepOrder, which picks the work by code, and sends the outcome with answer. Throughout,
 * _result tells whether the exchange on the stream worked, while the int that is answered tells
 * what became of the order.
 */
#include "startd/StartdOrders.h"
#include "startd/StartdExecRelays.h"

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coremz/model/Machine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/net/StepLimitKind.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"
#include "startd/StartdAdapters.h"
#include "startd/StartdMasterOrders.h"
#include "startd/StartdRelays.h"
#include "startd/StartdServices.h"
#include "startd/StartdTesselStat.h"
#include "startd/StartdStarter.h"
#include "startd/StartdStarterEnd.h"
#include "startd/StartdSpawn.h"
#include "startd/StartdSteps.h"
#include "startd/StartdTree.h"

namespace {

// Callback of nftw: a value other than 0 stops the walk and becomes nftw's own result, so the
// first entry that cannot be removed ends remove_tree with -1.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

// Removes dir and what it holds, links not followed. 0 when it is gone.
int remove_tree(const string &dir) {
    struct stat st;
    // A missing directory counts as removed, so the same order can come twice. lstat looks at a
    // link itself and not at its target.
    if (lstat(dir.data(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return ::remove(dir.data());
    // FTW_DEPTH visits the contents before their directory, which remove needs because it fails on
    // a directory that is not empty. FTW_PHYS keeps the walk from leaving the tree through a link.
    // At most 16 directories are open at a time.
    return nftw(dir.data(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void StartdOrderTransAction::set_thread_control() { Thread::loseControl(); }

// Returns 1 to refuse and 0 to go ahead. Without a Startd object every order is refused.
int StartdOrderTransAction::commandFilter() {
    Startd *d = Startd::theStartd;
    _refusal = d ? d->orderRefusal(*_stream, _peer) : "no startd";
    return _refusal ? 1 : 0;
}

int StartdOrderTransAction::validateFailure() {
    dprintfx(D_ALWAYS | D_SECURITY, "%s: Order %d from %s (user %s) refused: %s.\n",
             dprintf_command(), command(), _peer ? _peer->name().data() : "an unknown machine",
             _stream->userName().data(), _refusal ? _refusal : "");
    _result = answerRefused(*_stream);
    return 1;
}

// The rest of the record is not consumed here; answer skips it before it writes.
int StartdOrderTransAction::readStepOrder() {
    MzStream &s = *_stream;
    s.decode();
    if (!s.route(_step_id) || !s.route(_dispatch_time)) {
        dprintfx(D_ALWAYS, "%s: Order %d from %s cannot be read.\n", dprintf_command(), command(),
                 _peer ? _peer->name().data() : "an unknown machine");
        _result = 0;
        return 0;
    }
    return 1;
}

void StartdOrderTransAction::answer(int value) {
    MzStream &s = *_stream;
    // The order of calls matters: the request's remainder is skipped while the stream still
    // decodes, then the answer is encoded, and the stream is left decoding again.
    s.decode();
    s.skiprecord();
    s.encode();
    _result = s.route(value) && s.endofrecord(1);
    s.decode();
}

namespace {

// Logs why an order about a step is not carried out.
void log_lookup(const char *what, const string &id, int64_t when, int found, Machine *peer) {
    // Says nothing for STEP_FOUND, so callers pass every lookup result without testing it first.
    if (found == STEP_UNKNOWN)
        dprintfx(D_ALWAYS, "%s: step %s is not known here.\n", what, id.data());
    else if (found == STEP_STALE)
        dprintfx(D_ALWAYS, "%s: step %s runs here under another dispatch than %lld; refused.\n",
                 what, id.data(), (long long)when);
    else if (found == STEP_NOT_ITS_SCHEDD)
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: step %s was not started by %s; the order is refused.\n", what, id.data(),
                 peer ? peer->name().data() : "an unknown machine");
}

int remove_files(const string &id, int64_t when) {
    Startd *d = Startd::theStartd;
    // An empty directory name is how stepDirectory rejects an id; this is tested before the step
    // table is asked about it.
    if (!d || d->stepDirectory(id).empty()) {
        dprintfx(D_ALWAYS, "RmStartdFiles: \"%s\" is not a step id; refused.\n", id.data());
        return -1;
    }
    // A step that runs here keeps its files; only what is left of an
    // ended one goes. One whose final status has come only waits for its
    // starter to end.
    int at_end = d->steps().removeFilesAtEnd(id, when);
    if (at_end < 0) {
        dprintfx(D_ALWAYS, "RmStartdFiles: step %s still runs here; its files stay.\n", id.data());
        return -1;
    }
    if (at_end > 0) {
        dprintfx(D_FULLDEBUG, "RmStartdFiles: step %s has ended; its files go with its starter.\n",
                 id.data());
        return 1;
    }
    // Reached with at_end 0: no step in the table lays claim to the files, so they are removed now
    // and the result is that of the removal.
    return removeStepFiles(id);
}

// Returns 1 for a match, 0 for a step not known (also without a Startd object) and -1 for a step
// that is known under another dispatch or schedd.
int verify_step(const string &id, int64_t when, Machine *peer) {
    Startd *d = Startd::theStartd;
    pid_t pid = -1;
    int found = d ? d->steps().lookup(id, when, peer ? peer->name() : string(), pid) : STEP_UNKNOWN;
    log_lookup("VerifyStep", id, when, found, peer);
    if (found == STEP_FOUND) {
        d->resendStatus(id);
        return 1;
    }
    return found == STEP_UNKNOWN ? 0 : -1;
}

// Serves vacate, remove and kill, which differ in signal, in deadline and in the answer for an
// unknown step. signalStep checks id, dispatch time and schedd itself, so no lookup goes before
// it.
int signal_step(int code, const string &id, int64_t when, Machine *peer) {
    Startd *d = Startd::theStartd;
    const char *what = code == STARTD_VACATE_STEP   ? "VacateStep"
                       : code == STARTD_REMOVE_STEP ? "RemoveStep"
                                                    : "KillStep";
    // Every code other than vacate and remove ends up as SIGQUIT here, so applyStepOrder must pass
    // on only the three codes meant for this function.
    int sig = code == STARTD_VACATE_STEP ? SIGTERM : code == STARTD_REMOVE_STEP ? SIGINT : SIGQUIT;
    string from = peer ? peer->name() : string();
    int found = d ? d->steps().signalStep(id, when, from, sig) : int(STEP_UNKNOWN);
    log_lookup(what, id, when, found, peer);
    if (found == STEP_FOUND) {
        dprintfx(D_ALWAYS, "%s: step %s: signal %d to its starter.\n", what, id.data(), sig);
        // A starter that does not end after a removal is ended here, with
        // the step's processes (StartdStarterEnd.h).
        int64_t end_by = StarterEnd::nowMs() + int64_t(StarterEnd::waitSeconds()) * 1000;
        // A kill takes the step out of the table at once and hands the deadline to forget; a
        // removal keeps the entry and sets the deadline on it. A vacate sets none, so its starter
        // may take as long as it needs. With a waitSeconds of 30 the deadline lies 30000 ms ahead
        // on the steady clock of StarterEnd::nowMs.
        if (code == STARTD_KILL_STEP)
            d->steps().forget(id, false, end_by);
        else if (code == STARTD_REMOVE_STEP)
            d->steps().endStarterBy(id, when, end_by);
        return 1;
    }
    // To a kill an unknown step is 0, as there is nothing left to forget; to a vacate or a removal
    // it is a failure.
    return code == STARTD_KILL_STEP && found == STEP_UNKNOWN ? 0 : -1;
}

}  // namespace

// Takes plain values and returns the answer without touching a stream, which lets callers with no
// direct connection to the order's sender use it too.
int applyStepOrder(int code, const string &stepId, int64_t dispatchTime, Machine *from) {
    switch (code) {
        case STARTD_RM_FILES:
            return remove_files(stepId, dispatchTime);
        case STARTD_VERIFY_STEP:
            return verify_step(stepId, dispatchTime, from);
        case STARTD_VACATE_STEP:
        case STARTD_REMOVE_STEP:
        case STARTD_KILL_STEP:
            return signal_step(code, stepId, dispatchTime, from);
        case MZ_CMD_COMPLETE_JOB:
        case MZ_CMD_PREEMPT_JOB:
        case MZ_CMD_JOB_RESUME:
            return relayStepOrder(code, stepId, dispatchTime, from);
        default:
            dprintfx(D_ALWAYS, "Step order %d for step %s is not served here.\n", code,
                     stepId.data());
            return -1;
    }
}

// Removes the directory first, then the status file, and stops at the first failure. As missing
// files count as removed, a repeated call goes on where the earlier one stopped.
int removeStepFiles(const string &stepId) {
    Startd *d = Startd::theStartd;
    string dir = d ? d->stepDirectory(stepId) : string();
    if (dir.empty()) {
        dprintfx(D_ALWAYS, "RmStartdFiles: \"%s\" is not a step id; refused.\n", stepId.data());
        return -1;
    }
    if (remove_tree(dir) != 0) {
        dprintfx(D_ALWAYS, "RmStartdFiles: Cannot remove %s for step %s: %s\n", dir.data(),
                 stepId.data(), strerror(errno));
        return -1;
    }
    // The status file lies beside the directory and not in it: for /ex/s.0 it is /ex/s.0.status,
    // so remove_tree does not reach it.
    string status = dir + ".status";
    if (::unlink(status.data()) != 0 && errno != ENOENT) {
        dprintfx(D_ALWAYS, "RmStartdFiles: Cannot remove %s for step %s: %s\n", status.data(),
                 stepId.data(), strerror(errno));
        return -1;
    }
    dprintfx(D_FULLDEBUG, "RmStartdFiles: the files of step %s are gone.\n", stepId.data());
    return 1;
}

void RmStartdFilesInboundTransaction::do_command() {
    // A request that cannot be read gets no answer; readStepOrder has logged it and cleared
    // _result.
    if (!readStepOrder()) return;
    answer(applyStepOrder(command(), _step_id, _dispatch_time, _peer));
}

void VerifyStepInboundTransaction::do_command() {
    if (!readStepOrder()) return;
    answer(applyStepOrder(command(), _step_id, _dispatch_time, _peer));
}

void StepSignalInboundTransaction::do_command() {
    if (!readStepOrder()) return;
    // One class stands behind three codes; command() carries the difference down to signal_step.
    answer(applyStepOrder(command(), _step_id, _dispatch_time, _peer));
}

// Replaces the base filter and does not call it, so what holds for an order in general has to be
// covered by centralManagerRefusal as well.
int CentralManagerOrderTransAction::commandFilter() {
    Startd *d = Startd::theStartd;
    _refusal = d ? d->centralManagerRefusal(*_stream, _peer) : "no startd";
    return _refusal ? 1 : 0;
}

// Also the filter of the transactions in StartdMasterOrders, which inherit it unchanged.
int MasterOrderTransAction::commandFilter() {
    Startd *d = Startd::theStartd;
    _refusal = d ? d->masterRefusal(*_stream, _peer) : "no startd";
    return _refusal ? 1 : 0;
}

// Nothing is written to the stream, since the sender of these orders reads no answer. A derived
// order that is answered calls this first and then sets _result from its own answer.
int MasterOrderTransAction::validateFailure() {
    dprintfx(D_ALWAYS | D_SECURITY, "%s: Order %d from %s (user %s) refused: %s.\n",
             dprintf_command(), command(), _peer ? _peer->name().data() : "an unknown machine",
             _stream->userName().data(), _refusal ? _refusal : "");
    _result = 0;
    return 1;
}

// Only CM_NOTIFY carries data and reads the stream. DUMPLOGS needs the printer and no Startd
// object; the remaining codes go to masterOrder, which tells them apart by the code.
void MasterOrderTransAction::do_command() {
    Startd *d = Startd::theStartd;
    if (command() == MZ_CMD_CM_NOTIFY) {
        MzStream &s = *_stream;
        s.decode();
        string name;
        if (!s.route(name)) {
            dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive the central manager's name.\n");
            _result = 0;
            return;
        }
        if (d) d->newCentralManager(name);
    } else if (command() == MZ_CMD_DUMPLOGS) {
        Printer *p = Printer::defPrinter();
        int rc = p ? p->dumpLogsToFile() : -1;
        if (rc != 0) dprintfx(D_ALWAYS, "Dumplogs: the log buffer was not written (%d).\n", rc);
    } else if (d) {
        d->masterOrder(command());
    }
    // Says that the request was taken, not that it succeeded: a failed log dump is logged above
    // and still ends here with 1.
    _result = 1;
}

// Overrides the inherited version, which would send an answer that the sender of this order does
// not read.
int VerifyJobsInboundTransaction::validateFailure() {
    dprintfx(D_ALWAYS | D_SECURITY, "%s: Order %d from %s (user %s) refused: %s.\n",
             dprintf_command(), command(), _peer ? _peer->name().data() : "an unknown machine",
             _stream->userName().data(), _refusal ? _refusal : "");
    _result = 0;
    return 1;
}

void VerifyJobsInboundTransaction::do_command() {
    Startd *d = Startd::theStartd;
    dprintfx(D_ALWAYS, "VerifyJobs: the status of every step goes to its schedd again.\n");
    if (d) d->resendAllStatuses();
    _result = 1;
}

void StepLimitInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string id;
    int kind = 0;
    if (!s.route(id) || !s.route(kind)) {
        dprintfx(D_ALWAYS, "StepLimitCmd from %s cannot be read.\n",
                 _peer ? _peer->name().data() : "an unknown machine");
        _result = 0;
        return;
    }
    // any other kind is the soft limit
    if (kind != MZ_LIMIT_WALL_CLOCK_HARD) kind = MZ_LIMIT_WALL_CLOCK_SOFT;
    Startd *d = Startd::theStartd;
    // The value of sendJobLimit is also the answer, so a step not known here, like a missing
    // Startd object, is answered 0.
    int sent = d ? d->sendJobLimit(id, kind) : 0;
    if (!sent) dprintfx(D_ALWAYS, "StepLimitCmd: step %s is not known here.\n", id.data());
    answer(sent);
}

namespace {

typedef NotBuiltCommand<StartdOrderTransAction> StartdNotBuiltOrder;

// Codes the startd is asked for whose handlers are not built.
const int not_built_codes[] = {
    MZ_CMD_JOB_START,
    MZ_CMD_SWITCH_TABLE_FAILURE,
};

}  // namespace

void registerStartdCommands(CommandTable *table) {
    if (!table) return;
    for (int code : not_built_codes)
        table->registerCommand(code, &CommandDriver<StartdNotBuiltOrder>::run);
    table->registerCommand(STARTD_RM_FILES, "RmStartdFiles",
                           &CommandDriver<RmStartdFilesInboundTransaction>::run);
    table->registerCommand(STARTD_VERIFY_STEP, "VerifyStep",
                           &CommandDriver<VerifyStepInboundTransaction>::run);
    table->registerCommand(STARTD_VACATE_STEP, "VacateStep",
                           &CommandDriver<StepSignalInboundTransaction>::run);
    table->registerCommand(STARTD_REMOVE_STEP, "RemoveStep",
                           &CommandDriver<StepSignalInboundTransaction>::run);
    table->registerCommand(STARTD_KILL_STEP, "KillStep",
                           &CommandDriver<StepSignalInboundTransaction>::run);
    // These six codes share one transaction class, whose do_command sorts them out by command().
    for (int code : {MZ_CMD_DRAIN_SCHEDD, MZ_CMD_RESUME_SCHEDD, MZ_CMD_FLUSH_SCHEDD, MZ_CMD_SUSPEND,
                     MZ_CMD_CM_NOTIFY, MZ_CMD_DUMPLOGS})
        table->registerCommand(code, &CommandDriver<MasterOrderTransAction>::run);
    table->registerCommand(MZ_CMD_VERIFY_JOBS, "VerifyJobs",
                           &CommandDriver<VerifyJobsInboundTransaction>::run);
    table->registerCommand(MZ_CMD_STEP_LIMIT, "StepLimitCmd",
                           &CommandDriver<StepLimitInboundTransaction>::run);
    table->registerCommand(MZ_CMD_AVAILABLE_STARTER, "AvailableStarter",
                           &CommandDriver<AvailableStarterInboundTransaction>::run);
    table->registerCommand(MZ_CMD_JOB_STATUS, "JobStatus",
                           &CommandDriver<StarterStatusInboundTransaction>::run);
    table->registerCommand(MZ_CMD_HIERARCHICAL_MESSAGE, "HierarchicalMessage",
                           &CommandDriver<HierarchicalMessageInboundTransaction>::run);
    // The other groups enter their codes into the same table; registerStartdMasterOrders adds the
    // master's orders that have transaction classes of their own.
    registerStartdRelays(table);
    registerStartdServices(table);
    registerStartdMasterOrders(table);
    registerStartdAdapters(table);
    registerStartdExecRelays(table);
    registerStartdTesselStat(table);
    registerStartdSpawn(table);
}
