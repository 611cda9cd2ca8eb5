// The checkpoint and restart variables of a step's environment.
#include <unistd.h>

#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "starter/process/Environment.h"

namespace {

string ckpt_path(Step *step) {
    StepVars &v = step->stepVars();
    if (v.ckpt_file.length() > 0 && v.ckpt_file.data()[0] == '/') return v.ckpt_file;
    return v.ckpt_dir + "/" + v.ckpt_file;
}

}  // namespace

void Environment::setCkptState() { setUserVar("CHECKPOINT", "yes"); }

void Environment::setCkptFile(Step *step) {
    if (step) setUserVar("MIROZ_CKPT_FILE", ckpt_path(step));
}

void Environment::changeCkptFile(Step *step) {
    if (!step) return;
    StepVars &v = step->stepVars();
    setUserVar("MP_CKPTFILE", v.ckpt_file);
    setUserVar("MP_CKPTDIR", v.ckpt_dir);
}

int Environment::setRestartEnv(Step *step, string &text) {
    StepVars *v = step ? &step->stepVars() : nullptr;
    Job *job = step ? step->job() : nullptr;
    MzNetProcess *proc = MzNetProcess::theMzNetProcess;
    const string lines[] = {
        string("MIROZ_STEP_ID=") + (step ? step->id() : string()),
        string("MIROZ_COMM_DIR=") + (proc ? proc->commDirectory() : string()),
        string("MIROZ_JOB_NAME=") + (job ? job->name : string()),
        string("MIROZ_STEP_CLASS=") + (v ? v->step_class : string()),
        string("MIROZ_STEP_ACCT=") + (v ? v->account.str() : string()),
        string("MIROZ_STEP_GROUP=") + (v ? v->group : string()),
        string("MIROZ_STARTD_PORT=") + (proc ? proc->startdPort() : 0),
        string("MIROZ_PID=") + int(getpid()),
    };
    for (const string &l : lines) text = text + l + "\n";
    return 8;
}
