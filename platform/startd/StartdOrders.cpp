#include "startd/StartdOrders.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coremz/model/Machine.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

// Removes dir and what it holds, links not followed. 0 when it is gone.
int remove_tree(const string &dir) {
    struct stat st;
    if (lstat(dir.data(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return ::remove(dir.data());
    return nftw(dir.data(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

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
    s.decode();
    s.skiprecord();
    s.encode();
    _result = s.route(value) && s.endofrecord(1);
    s.decode();
}

void RmStartdFilesInboundTransaction::do_command() {
    if (!readStepOrder()) return;
    Startd *d = Startd::theStartd;
    string dir = d ? d->stepDirectory(_step_id) : string();
    if (dir.empty()) {
        dprintfx(D_ALWAYS, "RmStartdFiles: \"%s\" is not a step id; refused.\n", _step_id.data());
        answer(-1);
        return;
    }
    // No step runs under this startd yet: whatever is left of the step
    // is of an earlier run.
    if (remove_tree(dir) != 0) {
        dprintfx(D_ALWAYS, "RmStartdFiles: Cannot remove %s for step %s: %s\n", dir.data(),
                 _step_id.data(), strerror(errno));
        answer(-1);
        return;
    }
    dprintfx(D_FULLDEBUG, "RmStartdFiles: the files of step %s are gone.\n", _step_id.data());
    answer(1);
}

void VerifyStepInboundTransaction::do_command() {
    if (!readStepOrder()) return;
    // No step runs under this startd yet: every step is unknown here.
    dprintfx(D_FULLDEBUG, "VerifyStep: step %s is not known here.\n", _step_id.data());
    answer(0);
}

namespace {

typedef NotBuiltCommand<StartdOrderTransAction> StartdNotBuiltOrder;

// Codes the startd is asked for whose handlers are not built.
const int not_built_codes[] = {
    3,                 // JobStart
    28,                // XEvent
    35,                // ModifyJob (wall-clock extension)
    45,  46,  47, 48,  // drain, resume, flush, suspend (master orders)
    50,                // VerifyJobs
    53,                // remove step
    56,                // vacate
    63,                // JobStatus from a starter
    64,                // InitiateExecutable
    67,                // CMnotify
    85,  86,           // class drain and resume
    89,                // CompleteJob
    90,                // StepLimitCmd
    92,                // SwitchTableFailure
    93,                // CkptUpdate
    95,  96,           // preempt, resume
    103,               // HierarchicalMessage
    111, 112,          // logging, savelog
    117,               // UserTasksTerminated
    129,               // AvailableStarter
    156,               // MoveSpoolJobs
    161,               // job command: kill and forget
    163,               // SendMasterPort
    170,               // dumplogs
};

}  // namespace

void registerStartdCommands(CommandTable *table) {
    if (!table) return;
    table->registerCommand(STARTD_RM_FILES, "RmStartdFiles",
                           &CommandDriver<RmStartdFilesInboundTransaction>::run);
    table->registerCommand(STARTD_VERIFY_STEP, "VerifyStep",
                           &CommandDriver<VerifyStepInboundTransaction>::run);
    for (int code : not_built_codes)
        table->registerCommand(code, &CommandDriver<StartdNotBuiltOrder>::run);
}
