// The status manager's view of the epilogs' ends.
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/debug.h"
#include "starter/process/StarterSetting.h"
#include "starter/managers/JobMgr.h"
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

void StatusMgr::epilogComplete(StarterProcess *p) {
    runEpilog(0);
    if (!p) return;
    if (Status *s = statusRec()) s->accumRusage(p->usage());
    int w = p->wait_status();
    dprintfx(D_ALWAYS, "%s Epilog exited, termsig = %d, coredump = %d, retcode = %d\n", sid(),
             w & 0x7f, w & 0x80, (w >> 8) & 0xff);
    string text =
        epilog_failure(_mgr ? _mgr->programName() : "Miroz_starter", starterSetting("JOB_EPILOG"),
                       w, "%s: The epilog program, %s, was terminated by a signal %d.\n");
    if (!text.empty())
        if (Status *s = statusRec()) s->setMessage(text, Status::MESSAGE_ERROR);
}

void StatusMgr::ueEpilogComplete(StarterProcess *p) {
    runUeEpilog(0);
    if (!p) return;
    if (Status *s = statusRec()) s->accumRusage(p->usage());
    int w = p->wait_status();
    dprintfx(D_ALWAYS,
             "%s User environment epilog exited, termsig = %d, coredump = %d, retcode = %d\n",
             sid(), w & 0x7f, w & 0x80, (w >> 8) & 0xff);
    string text = epilog_failure(_mgr ? _mgr->programName() : "Miroz_starter",
                                 starterSetting("JOB_USER_EPILOG"), w,
                                 "%s: The epilog program, %s, terminated with a signal %d.\n");
    if (!text.empty())
        if (Status *s = statusRec()) s->setMessage(text, Status::MESSAGE_ERROR);
}
