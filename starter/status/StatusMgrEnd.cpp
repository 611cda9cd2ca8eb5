// The status manager's view of the epilogs' ends.
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/debug.h"
#include "starter/process/StarterSetting.h"
#include "starter/process/StarterProcess.h"
#include "starter/status/StatusMgr.h"
#include "starter/process/StepName.h"

namespace {

// The message of an epilog that failed, empty for one that ended well.
string epilog_failure(const char *program_name, const string &program, int w,
                      const char *signal_text) {
    int termsig = w & 0x7f, rc = (w >> 8) & 0xff;
    if (termsig) return string::format(signal_text, program_name, program.data(), termsig);
    if (rc)
        return string::format("%s: The epilog program, %s, exited with an exit status of %d.\n",
                              program_name, program.data(), rc);
    return string();
}

}  // namespace

// The administrator's epilog and the user environment epilog end alike:
// what runs next, their log line, setting and signal text differ.
struct StatusMgr::EpilogKind {
    void (StatusMgr::*next)(int);
    const char *logged;
    const char *setting;
    const char *signalled;
};

void StatusMgr::epilogComplete(StarterProcess *p) {
    static const EpilogKind kind = {&StatusMgr::runEpilog, "Epilog", "JOB_EPILOG",
                                    "%s: The epilog program, %s, was terminated by a signal %d.\n"};
    epilogEnded(p, kind);
}

void StatusMgr::ueEpilogComplete(StarterProcess *p) {
    static const EpilogKind kind = {&StatusMgr::runUeEpilog, "User environment epilog",
                                    "JOB_USER_EPILOG",
                                    "%s: The epilog program, %s, terminated with a signal %d.\n"};
    epilogEnded(p, kind);
}

void StatusMgr::epilogEnded(StarterProcess *p, const EpilogKind &kind) {
    (this->*kind.next)(0);
    if (!p) return;
    if (Status *s = statusRec()) s->accumRusage(p->usage());
    int w = p->wait_status();
    dprintfx(D_ALWAYS, "%s %s exited, termsig = %d, coredump = %d, retcode = %d\n", sid(),
             kind.logged, w & 0x7f, w & 0x80, (w >> 8) & 0xff);
    string text = epilog_failure(programName(), starterSetting(kind.setting), w, kind.signalled);
    if (!text.empty())
        if (Status *s = statusRec()) s->setMessage(text, Status::MESSAGE_ERROR);
}
