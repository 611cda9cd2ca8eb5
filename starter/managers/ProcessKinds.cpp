/*
 * Routes two events of a started process, the set-up in its child and its end, through one
 * constant table of function pointers. Both entry points look up the process's type and call the
 * matching row with the job manager, which handles the event itself or passes it to its prolog,
 * end, checkpoint or halt part. A new kind needs its row here before either event reaches any
 * code.
 */
#include "starter/managers/ProcessKinds.h"

#include "starter/managers/JobMgr.h"
#include "starter/process/StarterProcess.h"

namespace {

using Init = void (*)(JobMgr &);
using End = void (*)(JobMgr &, StarterProcess &);

struct Kind {
    int type;
    Init init;
    End end;
};

// Shared by four rows, whose children all take the owner's identity in the same way.
void ckpt_child(JobMgr &m) { m.ckpt().initChild(); }

const Kind kinds[] = {
    {StarterProcess::PROLOG, [](JobMgr &m) { m.prologs().initProlog(); },
     [](JobMgr &m, StarterProcess &) { m.prologs().prologExit(); }},
    {StarterProcess::UE_PROLOG, [](JobMgr &m) { m.prologs().initUeProlog(); },
     [](JobMgr &m, StarterProcess &) { m.prologs().uePrologExit(); }},
    {StarterProcess::CHECK_PRIV, [](JobMgr &m) { m.prologs().initCheckPriv(); },
     [](JobMgr &m, StarterProcess &) { m.prologs().checkPrivExit(); }},
    {StarterProcess::MASTER_TASK, [](JobMgr &m) { m.initMasterTask(); },
     [](JobMgr &m, StarterProcess &p) { m.masterTaskExit(&p); }},
    {StarterProcess::TASK, [](JobMgr &m) { m.initTask(); },
     [](JobMgr &m, StarterProcess &p) { m.taskExit(&p); }},
    {StarterProcess::EPILOG, [](JobMgr &m) { m.end().initEpilog(); },
     [](JobMgr &m, StarterProcess &) { m.end().epilogExit(); }},
    {StarterProcess::UE_EPILOG, [](JobMgr &m) { m.end().initUeEpilog(); },
     [](JobMgr &m, StarterProcess &) { m.end().ueEpilogExit(); }},
    // Its end counts once both the child and its pipe have ended
    // (CkptStarterProcess).
    {StarterProcess::CKPT_STARTER, ckpt_child,
     [](JobMgr &m, StarterProcess &p) { m.ckpt().starterExit(&p); }},
    {StarterProcess::HALT_TOOL, [](JobMgr &m) { m.halt().initChild(); },
     [](JobMgr &m, StarterProcess &p) { m.halt().toolExit(&p); }},
    {StarterProcess::QVRS_EXECUTE, ckpt_child,
     [](JobMgr &m, StarterProcess &p) { m.ckpt().helperExit(&p, "execute"); }},
    {StarterProcess::QVRS_RESTART, ckpt_child,
     [](JobMgr &m, StarterProcess &p) { m.ckpt().helperExit(&p, "restart"); }},
    {StarterProcess::QVRS_CHECKPOINT, ckpt_child,
     [](JobMgr &m, StarterProcess &p) { m.ckpt().quiescorExit(&p); }},
};

// The first matching row wins, so a second row for the same type would never be reached. The
// result points into the constant table and is not to be freed.
const Kind *kind_of(const StarterProcess &p) {
    for (const Kind &k : kinds)
        if (k.type == p.type()) return &k;
    return nullptr;
}

}  // namespace

void initChildOfKind(JobMgr &mgr, StarterProcess &p) {
    if (const Kind *k = kind_of(p)) k->init(mgr);
}

// Several handlers, such as StepCkpt::starterExit, delete p, so a caller must not touch it
// afterwards.
void processEndedOfKind(JobMgr &mgr, StarterProcess &p) {
    if (const Kind *k = kind_of(p)) k->end(mgr, p);
}
