// The checkpoint and restart variables of a step's environment.
#include <unistd.h>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "starter/process/Environment.h"
#include "starter/process/StepTasks.h"

namespace {

string ckpt_path(Step *step) {
    const StepVars &v = step->stepVars();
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
    const StepVars &v = step->stepVars();
    setUserVar("MP_CKPTFILE", v.ckpt_file);
    setUserVar("MP_CKPTDIR", v.ckpt_dir);
}

int Environment::setRestartEnv(Step *step, string &text) {
    const StepVars *v = step ? &step->stepVars() : nullptr;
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

void Environment::setCkptJobID(const string &id) { setUserVar("QVRS_JOBID", id); }

void Environment::addUserVarUnlessSet(const string &name, const string &value) {
    if (!findUserVar(name)) addUserVar(name + "=" + value);
}

void Environment::setQvrsDebug() {
    if (!dprintf_flag_is_set(D_CKPT)) return;
    MzConfig *c = MzNetProcess::theConfig;
    string dir = c ? c->param_string("LOGDIR") : string();
    if (dir.empty()) dir = ".";
    bool full = dprintf_flag_is_set(D_FULLDEBUG);
    addUserVarUnlessSet("MZ_QVRS_LOG", dir + "/mz_qvrs_log." + int(getpid()));
    addUserVarUnlessSet("QVRS_LOG_FILE", dir + "/qvrs-@jobid@.log");
    addUserVarUnlessSet("QVRS_QVR_LOG", dir + "/qvr-@jobid@-@node@-@pid@.log");
    if (full) addUserVarUnlessSet("QVRS_QVRSS_LOG", dir + "/qvrss-@jobid@-@node@-@pid@.log");
    addUserVarUnlessSet("QVRS_LOG_PRIORITY", full ? "DEBUG" : "INFO");
    addUserVarUnlessSet("QVR_LOG_PRIORITY", full ? "DEBUG" : "INFO");
}

void Environment::setQvrsPhysnet() {
    if (findUserVar("QVRS_PHYSNET")) return;
    string value;
    RefHolder<Machine> m = RefHolder<Machine>::adopt(
        Machine::find_machine(StepTasks::localMachine().data()), "Environment::setQvrsPhysnet");
    if (MzMachine *mm = dynamic_cast<MzMachine *>(m.get())) {
        string adapter, address, physnet;
        // The network is the adapter's address under its netmask.
        if (mm->getPrimaryAdapterInfo(adapter, address, &physnet) == 0 && !adapter.empty() &&
            !address.empty())
            value = physnet;
    }
    if (value.empty()) {
        MzConfig *c = MzNetProcess::theConfig;
        MzCluster *cluster = c ? c->this_cluster() : nullptr;
        if (cluster) value = cluster->default_physnet;
    }
    if (!value.empty()) addUserVar("QVRS_PHYSNET=" + value);
}
