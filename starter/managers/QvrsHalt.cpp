/*
 * Starts the halt tool as a child process and keeps the object that stands for it. Control goes
 * from run through spawnve into the child, and the tool's end comes back to toolExit, which frees
 * the object. The process never joins the job manager's list here, so this class owns it until
 * then.
 */
#include "starter/managers/QvrsHalt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/model/QuiescorJobId.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/string.h"
#include "starter/managers/JobMgr.h"
#include "starter/process/StarterProcess.h"
#include "starter/process/StepName.h"

QvrsHalt::~QvrsHalt() { delete _tool; }

void QvrsHalt::run() {
    const char *name = "mz_qvrs-halt";
    string jobid = quiescorJobId(_mgr->step());
    string program = _mgr->ckpt().toolDir() + "/" + name;
    dprintfx(D_ALWAYS, "%s Sending %s command to quiescor jobid %s.\n", sid(), name, jobid.data());
    _sent = true;
    // This halt also covers one that was waiting, so takeDelayed must not find it again.
    _after_ckpt = false;
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        dprintfx(D_ALWAYS, "%s Cannot start %s: /dev/null: %s\n", sid(), name, strerror(errno));
        return;
    }
    StarterProcess *p = new StarterProcess(_mgr, StarterProcess::HALT_TOOL);
    p->program = program;
    // The job id goes as an argument of its own; the tool gets no
    // environment.
    char *argv[] = {const_cast<char *>(name), const_cast<char *>(jobid.data()), nullptr};
    char *envp[] = {nullptr};
    int fds[3] = {devnull, devnull, devnull};
    if (p->spawnve(nullptr, 3, fds, program.data(), argv, envp) != 0) {
        dprintfx(D_ALWAYS, "%s Cannot start %s: %s\n", sid(), program.data(), strerror(errno));
        delete p;
    } else {
        delete _tool;
        _tool = p;
    }
    ::close(devnull);
}

void QvrsHalt::initChild() { _mgr->ckpt().initChild(); }

void QvrsHalt::toolExit(StarterProcess *p) {
    // The wait status is split by hand: 0x0100 gives retcode 1, and 0x000f gives termsig 15.
    int w = p->wait_status();
    dprintfx(D_STARTER, "%s %s process (%d) exited, termsig=%d, retcode=%d\n", sid(),
             "mz_qvrs-halt", p->pid(), w & 0x7f, (w >> 8) & 0xff);
    // Forgetting the pointer before the delete keeps the destructor from freeing the same object
    // again.
    if (p == _tool) _tool = nullptr;
    delete p;
}
