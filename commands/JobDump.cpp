#include "JobDump.h"

#include <ctime>
#include <string>

#include "coremz/model/AdapterReq.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/Printer.h"

namespace jobdump {

namespace {

const char *const kJobHeader = "---------- print_job        ----------";
const char *const kCredentialHeader = "---------- print_credential ----------";
const char *const kEnvironmentHeader = "---------- print_environment ---------";
const char *const kStepListHeader = "---------- print_steplist   ----------";
const char *const kStepHeader = "---------- print_step       ----------";
const char *const kAdapterHeader = "---------- print_adapter    ----------";
const char *const kStepVarsHeader = "---------- print_stepvars   ----------";
const char *const kEnvRefHeader = "---------- print_envref     ----------";
const char *const kNodeHeader = "---------- print_node       ----------";
const char *const kTaskHeader = "---------- print_task       ----------";
const char *const kTaskVarsHeader = "---------- print_taskvars   ----------";

void header(std::ostream &out, const char *h) { out << h << "\n"; }

void addr(std::ostream &out, const char *name, const void *p) {
    label(out, name);
    out << p << "\n";
}

void integer(std::ostream &out, const char *name, int64_t v) {
    label(out, name);
    out << low32(v) << "\n";
}

void unsignedValue(std::ostream &out, const char *name, int v) {
    label(out, name);
    out << static_cast<uint32_t>(v) << "\n";
}

void text(std::ostream &out, const char *name, const string &v) {
    label(out, name);
    out << v.data() << "\n";
}

void textRaw(std::ostream &out, const char *name, const char *v) {
    label(out, name);
    out << v << "\n";
}

// ctime's text ends with its own line end.
void timeValue(std::ostream &out, const char *name, int64_t v) {
    label(out, name);
    time_t t = static_cast<time_t>(v);
    char buf[64];
    if (ctime_r(&t, buf) != nullptr)
        out << buf;
    else
        out << "\n";
}

void truth(std::ostream &out, const char *name, bool v) {
    label(out, name);
    out << (v ? "TRUE " : "FALSE") << "\n";
}

// The entry of a name table, or "" for a value outside it.
const char *nameOf(const char *const *table, int size, int v) {
    return (v >= 0 && v < size) ? table[v] : "";
}

template <int N>
void named(std::ostream &out, const char *name, const char *const (&table)[N], int v) {
    textRaw(out, name, nameOf(table, N, v));
}

const char *const kModes[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "ZORBANE"};
const char *const kStepSharing[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED",
                                    "SLICE_NOT_SHARED"};
const char *const kAdapterSharing[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
const char *const kSubsystems[] = {"IP", "US"};
const char *const kCommLevels[] = {"LOW", "AVERAGE", "HIGH"};
const char *const kCheckpoints[] = {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO",
                                    "CHECKPOINT_YES", "CHECKPOINT_REF",   "CHECKPOINT_INTERVAL"};
const char *const kHolds[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"};
const char *const kNotifications[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR",    "NOTIFY_START",
                                      "NOTIFY_NEVER",  "NOTIFY_COMPLETE", "NOTIFY_REF"};
const char *const kParallelTypes[] = {"UNSPECIFIED", "MASTER", "PARALLEL"};

void limit(std::ostream &out, const char *name, const MzLimit &l) {
    label(out, name);
    out << " S = " << low32(l._soft) << "  H = " << low32(l._hard) << "\n";
}

void printCredential(std::ostream &out, const Credential *c) {
    header(out, kCredentialHeader);
    addr(out, "Credential::", c);
    if (c != nullptr) {
        text(out, "Credential::uname", c->user_name);
        unsignedValue(out, "Credential::uid", c->uid);
        text(out, "Credential::gname", c->group_name);
        unsignedValue(out, "Credential::gid", c->gid);
        addr(out, "Credential::afsToken", c->afs_token);
        addr(out, "Credential::dce_env", c->dce_env);
    }
    header(out, kCredentialHeader);
}

void printEnvironment(std::ostream &out, const Job &job) {
    header(out, kEnvironmentHeader);
    for (int i = 0; i < job.stepCount(); i++) addr(out, "Job::Environment", job.environment(i));
    header(out, kEnvironmentHeader);
}

void printStepList(std::ostream &out, Job &job) {
    header(out, kStepListHeader);
    addr(out, "StepList::", &job.steps);
    integer(out, "StepList::stepCount", job.stepCount());
    truth(out, "StepList::isIndependent(T)", job.step_order == Job::INDEPENDENT);
    truth(out, "StepList::isSequential(F)", job.step_order == Job::SEQUENTIAL);
    UiLink<Step> *cursor = nullptr;
    for (Step *s = job.getFirstStep(cursor); s != nullptr; s = job.getNextStep(cursor))
        addr(out, "StepList::jobstep", s);
    header(out, kStepListHeader);
}

void printAdapter(std::ostream &out, const AdapterReq &a) {
    header(out, kAdapterHeader);
    addr(out, "AdapterReq::", &a);
    text(out, "AdapterReq::name", a.name);
    text(out, "AdapterReq::comm", a.comm);
    named(out, "AdapterReq::sharing", kAdapterSharing, a.sharing);
    truth(out, "AdapterReq::isSHARED", a.sharing == AdapterReq::SHARED);
    truth(out, "AdapterReq::isSTEP_SHARED", a.sharing == AdapterReq::STEP_SHARED);
    truth(out, "AdapterReq::isNOT_SHARED", a.sharing == AdapterReq::NOT_SHARED);
    named(out, "AdapterReq::subsystem", kSubsystems, a.subsystem);
    truth(out, "AdapterReq::isIP", a.subsystem == AdapterReq::IP);
    // This one line has no blank after TRUE.
    textRaw(out, "AdapterReq::isUS", a.subsystem == AdapterReq::US ? "TRUE" : "FALSE");
    named(out, "AdapterReq::comm_level", kCommLevels, a.comm_level);
    integer(out, "AdapterReq::instances", a.instances);
    header(out, kAdapterHeader);
}

void printStepVars(std::ostream &out, const StepVars &v) {
    header(out, kStepVarsHeader);
    addr(out, "StepVars::", &v);
    integer(out, "StepVars::disk", v.disk);
    integer(out, "StepVars::imageSize", v.image_size);
    integer(out, "StepVars::userPriority", v.user_priority);
    text(out, "StepVars::account", v.account);
    text(out, "StepVars::comment", v.comment);
    text(out, "StepVars::group", v.group);
    text(out, "StepVars::jobClass", v.step_class);
    text(out, "StepVars::shell", v.shell);
    text(out, "StepVars::initialDir", v.initial_dir);
    text(out, "StepVars::inputFile", v.input);
    text(out, "StepVars::outputFile", v.output);
    text(out, "StepVars::errorFile", v.error);
    timeValue(out, "Stepvars::startdate", v.start_date);
    named(out, "StepVars::checkpoint", kCheckpoints, v.checkpoint);
    text(out, "StepVars::ckptDir", v.ckpt_dir);
    text(out, "StepVars::ckptExecuteDir", v.execute_dir);
    textRaw(out, "StepVars::ckptExecDirSrc",
            v.execute_dir_source == StepVars::EXEC_DIR_FROM_CONFIG ? "FROM_CONFIG"
            : v.execute_dir_source == StepVars::EXEC_DIR_FROM_JOB  ? "FROM_JOB"
                                                                   : "NOT_SET");
    text(out, "StepVars::ckptFile", v.ckpt_file);
    truth(out, "StepVars::restart_from_ckpt", (v.flags & StepVars::FLAG_RESTART_FROM_CKPT) != 0);
    truth(out, "StepVars::restart_on_same_nodes",
          (v.flags & StepVars::FLAG_RESTART_ON_SAME_NODES) != 0);
    named(out, "StepVars::hold", kHolds, v.hold);
    named(out, "StepVars::notification", kNotifications, v.notification);
    text(out, "StepVars::notifyUser", v.notify_user);
    truth(out, "StepVars::restart", (v.flags & StepVars::FLAG_RESTART) != 0);
    text(out, "StepVars::cluster_option", v.cluster_option);

    limit(out, "StepVars::ckptTimeLimit", v.ckpt_time_limit);
    limit(out, "StepVars::coreLimit", v.core_proc_limit());
    limit(out, "StepVars::cpuLimit", v.cpu_proc_limit());
    limit(out, "StepVars::dataLimit", v.data_proc_limit());
    limit(out, "StepVars::asLimit", v.as_proc_limit());
    limit(out, "StepVars::nprocLimit", v.nproc_proc_limit());
    limit(out, "StepVars::memlockLimit", v.memlock_proc_limit());
    limit(out, "StepVars::locksLimit", v.locks_proc_limit());
    limit(out, "StepVars::nofileLimit", v.nofile_proc_limit());
    limit(out, "StepVars::fileLimit", v.file_proc_limit());
    limit(out, "StepVars::rssLimit", v.rss_proc_limit());
    limit(out, "StepVars::stackLimit", v.stack_proc_limit());
    limit(out, "StepVars::stepCpuLimit", v.job_cpu_limit);
    limit(out, "StepVars::wallClockLimit", v.wall_clock_limit);

    textRaw(out, "StepVars::machine_order", v.machine_order == 0 ? "MACHPRIO" : "CPUS ");
    label(out, "StepVars::blocking");
    if (v.blocking_type == 0)
        out << "UNSPECIFIED";
    else if (v.blocking_type == 1)
        out << "UNLIMITED";
    else
        out << v.blocking_factor;
    out << "\n";
    text(out, "StepVars::zbRequirements", v.zb_requirements);

    header(out, kEnvRefHeader);
    addr(out, "StepVars::EnvRef", &v.env_ref);
    addr(out, "EnvRef::Vector<string>", v.env_ref._env);
    if (v.env_ref._env != nullptr)
        for (int i = 0; i < v.env_ref._env->size(); i++)
            out << "EnvRef::" << (*v.env_ref._env)[i].data() << "\n";
    header(out, kEnvRefHeader);
    header(out, kStepVarsHeader);
}

void printTaskVars(std::ostream &out, const TaskVars &v) {
    header(out, kTaskVarsHeader);
    addr(out, "TaskVars::", &v);
    text(out, "TaskVars::executable", v.executable);
    text(out, "TaskVars::execArgs", v.exec_args);
    text(out, "TaskVars::execBase", v.exec_base);
    text(out, "TaskVars::execPath", v.exec_path);
    text(out, "TaskVars::taskExec..", v.task_executable);
    text(out, "TaskVars::taskExecArgs", v.task_exec_args);
    text(out, "TaskVars::taskExecBase", v.task_exec_base);
    text(out, "TaskVars::taskExecPath", v.task_exec_path);
    integer(out, "TaskVars::execSize", v.exec_size);
    header(out, kTaskVarsHeader);
}

void printTask(std::ostream &out, Task &t) {
    header(out, kTaskHeader);
    addr(out, "Task::", &t);
    truth(out, "Task::isMaster", t.parallel_type == Task::MASTER);
    named(out, "Task::parallelType", kParallelTypes, t.parallel_type);
    integer(out, "Task::numTasks", t.numTasks());
    printTaskVars(out, static_cast<const Task &>(t).vars());
    header(out, kTaskHeader);
}

void printNode(std::ostream &out, Node &n) {
    header(out, kNodeHeader);
    addr(out, "Node::", &n);
    text(out, "Node::name", n.name);
    integer(out, "Node::minInstances", n.min_instances);
    integer(out, "Node::maxInstances", n.max_instances);
    text(out, "Node::preferences", n.preferences);
    text(out, "Node::requirements", n.requirements);
    integer(out, "Node::taskCount", n.tasks.count());
    UiLink<Task> *cursor = nullptr;
    for (int i = 0, c = n.tasks.count(); i < c; i++) printTask(out, *n.tasks._list.next(cursor));
    header(out, kNodeHeader);
}

struct FlagName {
    int bit;
    const char *name;
};
const FlagName kStepFlags[] = {{Step::FLAG_SYSTEM_HOLD, "SYSTEM_HOLD"},
                               {Step::FLAG_USER_HOLD, "USER_HOLD"},
                               {Step::FLAG_BULKXFER, "BULKXFER"},
                               {Step::FLAG_IMMEDIATE, "IMMEDIATE"},
                               {Step::FLAG_NO_ALLOCATE, "NO_ALLOCATE"}};

void printStep(std::ostream &out, Step &s) {
    header(out, kStepHeader);
    addr(out, "Step::", &s);
    text(out, "Step::name", s.name);
    integer(out, "Step::number", s.number);
    named(out, "Step::mode", kModes, s.job_type);
    truth(out, "Step::isSerial", s.job_type == 0);
    truth(out, "Step::isParallel", s.job_type == 1);
    truth(out, "Step::isZorbane", s.job_type == 4);
    truth(out, "Step::isPVM", s.job_type == 2);
    truth(out, "Step::isNQS", s.job_type == 3);
    text(out, "Step::dependency", s.dependency);
    integer(out, "Step::prio - JCL", s.user_priority);
    integer(out, "Step::userSysprio", s.user_sysprio);
    integer(out, "Step::groupSysprio", s.group_sysprio);
    integer(out, "Step::classSysprio", s.class_sysprio);
    integer(out, "Step::sysprio", s.sysprio);
    text(out, "Step::tracker", s.tracker);
    text(out, "Step::trackerArgs", s.tracker_args);
    text(out, "Step::umask", s.umask);
    named(out, "Step::sharing", kStepSharing, s.sharing);
    truth(out, "Step::isShared", s.sharing == 0);
    truth(out, "Step::isSharedStep", s.sharing == 1);
    truth(out, "Step::isNotSharedStep", s.sharing == 2);
    truth(out, "Step::isNotShared", s.sharing == 3);
    truth(out, "Step::isSliceNotShared", s.sharing == 4);
    out << "\n";
    for (const FlagName &f : kStepFlags)
        if ((s.flags & f.bit) != 0) textRaw(out, "Step::flags()", f.name);
    out << "\n";
    UiLink<AdapterReq> *ac = nullptr;
    for (int i = 0, c = s.adapters.count(); i < c; i++)
        printAdapter(out, *s.adapters._list.next(ac));
    printStepVars(out, s.stepVars());
    integer(out, "Step::nodeCount", s.nodes.count());
    UiLink<Node> *nc = nullptr;
    for (int i = 0, c = s.nodes.count(); i < c; i++) printNode(out, *s.nodes._list.next(nc));
    header(out, kStepHeader);
}

}  // namespace

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v & 0xffffffff)); }

void label(std::ostream &out, const char *name) {
    std::string l(name);
    if (l.size() < 26) l.append(26 - l.size(), ' ');
    out << l << ":";
}

void printJob(std::ostream &out, Job &job) {
    if (Printer *p = Printer::defPrinter()) p->catalog("miroz.cat", "mzparse", 0);
    header(out, kJobHeader);
    addr(out, "Job::", &job);
    integer(out, "Job::number", job.number);
    text(out, "Job::name()", job.name);
    text(out, "Job::scheddHost", job.schedd_host);
    text(out, "Job::submitHost", job.submit_host);
    timeValue(out, "Job::queued", job.queue_date);
    timeValue(out, "Job::completed", job.completed);
    truth(out, "Job::isBatch", job.job_type == Job::BATCH);
    truth(out, "Job::isInteractive", job.job_type == Job::INTERACTIVE);
    printCredential(out, job.credential());
    printEnvironment(out, job);
    printStepList(out, job);
    integer(out, "Job::stepCount", job.stepCount());
    UiLink<Step> *cursor = nullptr;
    for (Step *s = job.getFirstStep(cursor); s != nullptr; s = job.getNextStep(cursor))
        printStep(out, *s);
    header(out, kJobHeader);
}

}  // namespace jobdump
