// The parallel job manager: the set-up of one machine of a parallel step,
// the master task on the startd's order, the tasks a program of the job
// asks for, the task process ids reported from outside, the machine file
// and the Quiescor virtual interfaces.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/CkptParms.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/NetStream.h"
#include "coremz/runtime/FileDesc.h"
#include "starter/managers/ParallelMgr.h"
#include "starter/managers/RestartData.h"
#include "starter/process/StarterContext.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/StarterProcess.h"
#include "starter/outbound/StarterScheddOutbound.h"
#include "starter/process/StepName.h"
#include "starter/status/StatusMgr.h"

namespace {

// The signal a task takes as its order to checkpoint itself.
const int task_ckpt_signal = SIGWINCH;

// Whether an order of type ends the step once its checkpoint is taken.
bool ends_step(int type) {
    return type == CkptParms::CKPT_AND_TERMINATE || type == CkptParms::CKPT_AND_VACATE ||
           type == CkptParms::CKPT_AND_HOLD || type == CkptParms::CKPT_AND_FLUSH;
}

string execute_directory() {
    MzConfig *c = MzNetProcess::theConfig;
    return c ? c->param_string("EXECUTE") : string();
}

// The step's flag of a step checkpointed with the Quiescor tools.
const int FLAG_QUIESCOR = 0x100;
const char *const interface_lock_file = "/var/lock/qvr_ivp";

}  // namespace

const char *ParallelMgr::interface_program = "/usr/libexec/qvrs-ifcfg";
const char *ParallelMgr::ifconfig_program = "/sbin/ifconfig";

ParallelMgr::~ParallelMgr() {
    if (_full_job && _full_job != _job) _full_job->rel_ref("ParallelMgr::getFullJob");
    _full_job = _job;
}

bool ParallelMgr::masterHere() const {
    TaskInstance *ti = StepTasks::firstInstance(_master_task);
    return ti && StepTasks::onThisMachine(ti);
}

int ParallelMgr::taskPid(int task_id) const {
    for (const auto &p : _task_pids)
        if (p.first == task_id) return p.second;
    return -1;
}

// --- the set-up ---

int ParallelMgr::getFullJob() {
    if (!masterHere()) {
        _full_job = _job;
        return 0;
    }
    RefHolder<Job> full(new Job(), "ParallelMgr::getFullJob");
    StarterContext::return_code = 0;
    int rc = sendToSchedd(_job->schedd_host,
                          new SendJobStepOutboundTransaction(full.get(), _step->id(), PEER_SCHEDD));
    if (rc != 0 || StarterContext::return_code == 1) {
        full.release();
        stepError(string::format("%s: Cannot receive job data from schedd on %s.\n", programName(),
                                 _job->schedd_host.data()));
        return 1;
    }
    // The manager keeps the reference (released with the same label).
    _full_job = full.detach();
    dprintfx(D_STARTER, "%s Received the full job %s from the schedd on %s.\n", sid(),
             _full_job->id().data(), _job->schedd_host.data());
    return 0;
}

int ParallelMgr::masterSetup() {
    // The execute directory and the executable belong to the master task's
    // machine only.
    return masterHere() ? JobMgr::masterSetup() : 0;
}

int ParallelMgr::prologsComplete() {
    MzConfig *c = MzNetProcess::theConfig;
    if (c && c->param_bool("SWITCH_TABLE_BY_STARTD", false))
        dprintfx(D_STARTER, "switch table loaded by Startd\n");
    else
        // Machines without switch adapters have no table to load.
        dprintfx(D_FULLDEBUG, "%s No switch tables to load on %s.\n", sid(),
                 StepTasks::localMachine().data());
    if (_step->stepVars().flags & FLAG_QUIESCOR) {
        dprintfx(D_CKPT, "CKPT: This is a quiescor job.  Mount virtual interfaces.\n");
        // The master's and the partition managers' addresses go on the
        // step's own network; an adapter's on the adapter's network.
        std::vector<string> addresses;
        std::vector<std::pair<string, string>> app;  // address, physical network
        auto listed = [&](const string &a) {
            if (std::find(addresses.begin(), addresses.end(), a) != addresses.end()) return true;
            for (const auto &x : app)
                if (x.first == a) return true;
            return false;
        };
        if (masterHere() && !_step->virtual_address.empty()) {
            addresses.push_back(_step->virtual_address);
            dprintfx(D_CKPT, "CKPT: Add master virtual address %s. masterVIPList size is now %d.\n",
                     _step->virtual_address.data(), int(addresses.size()));
        }
        for (const StepTasks::Entry &e : StepTasks::instancesHere(_step)) {
            Task *t = e.task;
            TaskInstance *ti = e.instance;
            if (t == _master_task || t->parallel_type == Task::MASTER) continue;
            if (!ti->virtual_address.empty() && std::find(addresses.begin(), addresses.end(),
                                                          ti->virtual_address) == addresses.end()) {
                addresses.push_back(ti->virtual_address);
                dprintfx(D_CKPT, "CKPT: Add virtual address %s. masterVIPList size is now %d.\n",
                         ti->virtual_address.data(), int(addresses.size()));
            }
            UiLink<MzAdapterUsage> *uc = nullptr;
            for (MzAdapterUsage *u = ti->adapter_usages._list.next(uc); u;
                 u = ti->adapter_usages._list.next(uc)) {
                const string &a = u->interfaceAddressVirtual();
                if (a.empty() || listed(a)) continue;
                app.push_back({a, u->evaluateAdapterPhysnet()});
                dprintfx(D_CKPT,
                         "CKPT: Add virtual address %s for adapter %s. appVIPList size is "
                         "now %d.\n",
                         a.data(), u->adapter_name.data(), int(app.size()));
            }
        }
        try {
            if (!(_step->stepVars().flags & StepVars::FLAG_RESTART_FROM_CKPT))
                for (const string &a : addresses) {
                    string name;
                    createVirtualInterface(_step->physnet, a, _step->virtual_netmask, name);
                    _status_mgr->vipInterfaceMounted(name);
                    dprintfx(D_CKPT, "CKPT: createVirtualInterface successfully mounted %s.\n",
                             name.data());
                }
            for (const auto &x : app) {
                string name;
                createVirtualInterface(x.second, x.first, _step->virtual_netmask, name);
                _status_mgr->vipInterfaceMounted(name);
                dprintfx(D_CKPT,
                         "CKPT: createVirtualInterface successfully mounted %s for application "
                         "task.\n",
                         name.data());
            }
        } catch (MzError &e) {
            string text;
            e.explain(text);
            stepError(text);
            return 1;
        }
    }
    if (!masterHere()) return setupComplete();
    return prologs().runCheckPriv();
}

int ParallelMgr::setupComplete() {
    string message;
    if (StarterContext *s = _starter) {
        if (s->enableBaseUnixSocket(message) != 0) {
            stepError(message);
            return 1;
        }
    }
    if (_status_mgr->setupComplete() != 0) {
        stepError(string::format(
            "%s: Cannot send READY status to the startd, the job step will be rejected.\n",
            programName()));
        return 1;
    }
    // The master task waits for the startd's order.
    return 0;
}

void ParallelMgr::initiateExecOrder() {
    Status *st = _status_mgr->statusRec();
    int state = st ? st->state_code : -1;
    if (state != Status::READY) {
        dprintfx(D_ALWAYS,
                 "%s Ignoring request to start executable because step is not in a READY state "
                 "(state = %s).\n",
                 sid(), Status::stateName(state));
        return;
    }
    if (!_processes.empty()) {
        dprintfx(D_ALWAYS,
                 "%s Ignoring request to start executable because active process count is not "
                 "zero (process count = %d).\n",
                 sid(), int(_processes.size()));
        return;
    }
    if (!masterHere()) {
        dprintfx(D_ALWAYS,
                 "%s Ignoring request to start executable: the master task does not run on %s.\n",
                 sid(), StepTasks::localMachine().data());
        return;
    }
    runMaster();
}

// --- the machine file ---

bool ParallelMgr::writeMachineFile(bool set_mode) {
    _machine_file = execute_directory() + "/" + _step->id() + ".machinefile";
    // A file that cannot be made or written ends the step with one text.
    auto failed = [this] {
        int e = errno;
        stepError(
            string::format("%1$s: 2512-947 Could not open machine file: %2$s, errno = %3$d.\n",
                           programName(), _machine_file.data(), e));
        return false;
    };
    int fd =
        ::open(_machine_file.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return failed();
    string text;
    for (const string &h : _host_list) text = text + h + "\n";
    const char *p = text.data();
    size_t left = size_t(text.length());
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    if (set_mode && fchmod(fd, 0644) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok ? true : failed();
}

void ParallelMgr::removeMachineFile() {
    if (_machine_file.empty()) return;
    dprintfx(D_STARTER, "%s: Removing machine file file: %s\n", __func__, _machine_file.data());
    if (::unlink(_machine_file.data()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "%s The machine file %s cannot be removed. errno=%d [%s]\n", sid(),
                 _machine_file.data(), errno, strerror(errno));
}

void ParallelMgr::buildHostList() {
    JobMgr::buildHostList();
    if (!writeMachineFile(true)) return;
    _total_task_count = int(_host_list.size());
    dprintfx(D_STARTER, "%s : TotalTaskCount: %d\n", __func__, _total_task_count);
    _environment.addUserVar(string("MIROZ_HOSTFILE=") + _machine_file);
}

void ParallelMgr::cleanupJob() {
    if (end().begun() || !_processes.empty()) return;
    if (_status_mgr->vip_mounted) {
        dprintfx(D_CKPT, "CKPT: This is a quiescor job.  Unmount virtual interfaces.\n");
        std::vector<string> names = _status_mgr->vip_names;
        for (const string &n : names) removeVirtualInterface(n);
        _status_mgr->vipInterfacesUnmounted();
    }
    removeMachineFile();
    JobMgr::cleanupJob();
}

// --- the tasks ---

void ParallelMgr::readyTasks() { _status_mgr->readyTasks(); }

void ParallelMgr::updateTaskPids(int *pids, int count) {
    std::vector<TaskInstance *> list;
    for (const StepTasks::Entry &e : StepTasks::instancesHere(_step))
        if (e.instance->task_id >= 0) list.push_back(e.instance);
    // The pids come in ascending task id: the i-th goes to the i-th
    // smallest task id, whatever the list order.
    std::vector<int> ids;
    for (TaskInstance *ti : list) ids.push_back(ti->task_id);
    std::sort(ids.begin(), ids.end());
    for (TaskInstance *ti : list) {
        size_t rank = size_t(std::lower_bound(ids.begin(), ids.end(), ti->task_id) - ids.begin());
        if (int(rank) >= count || !pids) continue;
        int pid = pids[rank];
        bool known = false;
        for (auto &p : _task_pids)
            if (p.first == ti->task_id) {
                p.second = pid;
                known = true;
            }
        if (!known) _task_pids.emplace_back(ti->task_id, pid);
        dprintfx(D_STARTER, "%s Task %d has process id %d.\n", sid(), ti->task_id, pid);
    }
}

void ParallelMgr::taskCompletes() {
    Status *st = _status_mgr->statusRec();
    bool terminated = st && st->isTerminated();
    bool master_alive = false;
    for (StarterProcess *p : _processes)
        if (p->type() == StarterProcess::MASTER_TASK) master_alive = true;
    if (!masterHere()) {
        if (terminated) {
            if (_processes.empty()) cleanupJob();
            return;
        }
        dprintfx(D_STARTER,
                 "%s taskCompletes: master task not running on this node, resetting task state "
                 "(process count = %d).\n",
                 sid(), int(_processes.size()));
        readyTasks();
        return;
    }
    if (master_alive) {
        dprintfx(D_STARTER,
                 "%s taskCompletes: master task has not completed, resetting task state (process "
                 "count = %d).\n",
                 sid(), int(_processes.size()));
        readyTasks();
        return;
    }
    if (!_processes.empty()) {
        if (_status_mgr->ckpt_in_progress || _status_mgr->ckpt_terminate) {
            dprintfx(D_STARTER,
                     "%s taskCompletes: master task completed, waiting for checkpoint and other "
                     "tasks to complete (process count = %d).\n",
                     sid(), int(_processes.size()));
            startExitTimer();
        } else if (_exit_timer == 0) {
            terminateProcesses(SIGTERM);
            dprintfx(D_STARTER,
                     "%s taskCompletes: master task completed, waiting for all other tasks to "
                     "terminate (process count = %d).\n",
                     sid(), int(_processes.size()));
        }
        return;
    }
    dprintfx(D_STARTER, "%s taskCompletes: master task and all other tasks have completed.\n",
             sid());
    if (!_status_mgr->ckpt_flag) cleanupJob();
}

void ParallelMgr::runSlaveTask(int fd, int command) {
    TaskRequest request(fd);
    NetRecordStream *s = request.stream();
    int task_id = -1, result = 0;
    Status *st = _status_mgr->statusRec();
    if (!st || st->isTerminated()) {
        result = -8;
        dprintfx(D_ALWAYS, "%s Request to start a parallel task refused: the step is terminated.\n",
                 sid());
        request.answer(result);
        request.close();
        return;
    }
    if (st->state_code == Status::PREEMPTED) {
        dprintfx(D_FULLDEBUG,
                 "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack (-13).\n");
        request.answer(-13);
        request.close();
        return;
    }
    if (command == StarterContext::SPAWN_PARALLEL_TASK_MANAGER) {
        dprintfx(D_STARTER,
                 "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n",
                 sid());
        if (!request.answer(0)) {
            request.close();
            return;
        }
        s->decode();
    } else if (!s->route(task_id)) {
        dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", sid());
        request.close();
        return;
    }
    string text;
    if (!s->route(text)) {
        dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
        request.close();
        return;
    }
    TaskInstance *ti = nullptr;
    if (task_id == -1) {
        ti = _tasks.findInState(TaskInstance::READY);
        if (!ti) {
            dprintfx(D_ALWAYS,
                     "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
            result = -2;
        }
    } else {
        ti = _tasks.findById(task_id);
        if (!ti) {
            dprintfx(D_ALWAYS, "%s Request to start task %d failed, task id not found.\n", sid(),
                     task_id);
            result = -1;
        } else if (ti->state == TaskInstance::STARTED) {
            dprintfx(D_ALWAYS,
                     "%s Request to start task %d failed, process is already running for this "
                     "task.\n",
                     sid(), task_id);
            result = -2;
        } else if (ti->state != TaskInstance::READY) {
            dprintfx(D_ALWAYS, "%s Request to start task %d failed, the task is not ready.\n",
                     sid(), task_id);
            result = -2;
        }
    }
    if (!request.accept(result)) return;
    int fds[3] = {fd, fd, fd};
    TaskProcess *p = startTask(request, ti, text, 3, fds);
    if (!p) return;
    addProcess(p);
    if (task_id == -1) {
        dprintfx(D_ALWAYS,
                 "%s All parallel task started, command = %s (pid=%d process count=%d).\n", sid(),
                 text.data(), p->pid(), int(_processes.size()));
        _status_mgr->allTasksStarted();
    } else {
        dprintfx(D_ALWAYS,
                 "%s Parallel task started, task id = %d, command = %s (pid=%d process "
                 "count=%d).\n",
                 sid(), task_id, text.data(), p->pid(), int(_processes.size()));
        _status_mgr->taskStarted(ti);
    }
    request.close();
}

ParallelMgr::TaskRequest::TaskRequest(int fd)
    : _desc(new FileDesc(fd)), _stream(new NetRecordStream(_desc, 0, 4096, 4096)) {
    _stream->decode();
    _stream->skiprecord();
}

bool ParallelMgr::TaskRequest::answer(int value) {
    _stream->encode();
    return _stream->route(value) && _stream->endofrecord(TRUE);
}

bool ParallelMgr::TaskRequest::accept(int result) {
    if (answer(result) && result == 0) return true;
    close();
    return false;
}

void ParallelMgr::TaskRequest::close() {
    delete _stream;
    delete _desc;
    _stream = nullptr;
    _desc = nullptr;
}

TaskProcess *ParallelMgr::startTask(TaskRequest &request, TaskInstance *ti, const string &command,
                                    int nfds, int *fds) {
    TaskProcess *p = new TaskProcess(this, StarterProcess::TASK, ti);
    p->command = command;
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                    const_cast<char *>(command.data()), nullptr};
    _environment.setPwdVar(_step->stepVars().initial_dir);
    Environment::Env env = _environment.getTaskEnv();
    Credential *cred = _job->credential();
    if (p->setpenv(nfds, fds, cred->user_name.data(), 41, env.envp(), argv) != 0) {
        int e = errno;
        delete p;
        request.close();
        stepError(forkFailure("parallel task", e));
        return nullptr;
    }
    return p;
}

// --- virtual interfaces ---

bool ParallelMgr::validInterfaceName(const string &name) {
    int n = name.length();
    if (n < 1 || n > 15) return false;
    for (const char *c = name.data(); *c; ++c) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                  (*c >= '0' && *c <= '9') || *c == '.' || *c == '_' || *c == ':' || *c == '-';
        if (!ok) return false;
    }
    return true;
}

void ParallelMgr::createVirtualInterface(const string &physnet, const string &address,
                                         const string &netmask, string &interface_name) {
    dprintfx(D_CKPT, "CKPT: Mount virtual address %s (physnet %s, vmask %s).\n", address.data(),
             physnet.data(), netmask.data());
    string line = string(interface_program) + " " + physnet + " " + address + " " + netmask + " " +
                  interface_lock_file;
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", line.data());
    auto failure = [&](const string &why) {
        string text = string::format(
            "%1$s: 2512-946 Unable to create interface for virtual address %2$s on %3$s.\n",
            programName(), address.data(), StepTasks::localMachine().data());
        if (!why.empty()) text = text + why;
        throw MzError(0, MzError::ERROR, nullptr, "%s", text.data());
    };
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) failure(string::format("pipe: errno=%d\n", errno));
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw MzError(0, MzError::ERROR, nullptr,
                      "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                      programName(), "qvrs-ifcfg", long(e), strerror(e));
    }
    if (pid == 0) {
        // The argument vector as it is: no shell sees the addresses.
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 2);
        }
        dup2(out[1], 1);
        const char *argv[] = {interface_program, physnet.data(),      address.data(),
                              netmask.data(),    interface_lock_file, nullptr};
        const char *envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
        setuid(0);
        execve(interface_program, const_cast<char *const *>(argv), const_cast<char *const *>(envp));
        ::_exit(127);
    }
    ::close(out[1]);
    string last, pending;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(out[0]);
            waitpid(pid, nullptr, 0);
            failure(string::format(
                "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n", programName(),
                string::format("Unable to read from child process pipe: errno=%d", e).data(),
                __FILE__, __LINE__));
        }
        dprintfx(D_STREAM, "%s: Read on stdout pipe returns %d.\n", __func__, int(n));
        if (n == 0) break;
        pending = pending + string(buf, int(n));
        for (;;) {
            const char *nl = strchr(pending.data(), '\n');
            if (!nl) break;
            string one(pending.data(), int(nl - pending.data()));
            pending = string(nl + 1);
            dprintfx(D_CKPT, "CKPT: Read \"%s\" from qvrs-ifcfg.\n", one.data());
            if (!one.empty()) last = one;
        }
    }
    ::close(out[0]);
    if (!pending.empty()) last = pending;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    dprintfx(D_CKPT, "CKPT: qvrs-ifcfg exited with rc=%d.\n",
             WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (last.empty()) failure(string());
    if (!validInterfaceName(last)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "CKPT: qvrs-ifcfg named the interface \"%s\", which is not an interface name.\n",
                 last.data());
        failure(string("The interface program gave no usable interface name.\n"));
    }
    interface_name = last;
}

void ParallelMgr::removeVirtualInterface(const string &interface_name) {
    if (!validInterfaceName(interface_name)) {
        dprintfx(D_ALWAYS, "CKPT: removeVirtualInterface failed to unmounted %s.\n",
                 interface_name.data());
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0)
            for (int fd = 0; fd < 3; fd++) dup2(devnull, fd);
        const char *argv[] = {ifconfig_program, interface_name.data(), "down", nullptr};
        const char *envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
        execve(ifconfig_program, const_cast<char *const *>(argv), const_cast<char *const *>(envp));
        ::_exit(127);
    }
    int status = -1;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        dprintfx(D_CKPT, "CKPT: removeVirtualInterface successfully unmounted %s.\n",
                 interface_name.data());
    else
        dprintfx(D_ALWAYS, "CKPT: removeVirtualInterface failed to unmounted %s.\n",
                 interface_name.data());
}

void ParallelMgr::setCkptVars() { parallelCkptVars(_step, _environment); }

char *ParallelMgr::setRestartData() { return parallelRestartData(_step, _job, _environment); }

// --- checkpoints ---
// Checkpoint orders of a parallel or MPICH step on the node. An interactive
// step (and a flush of any step) is checkpointed from inside the job: each
// started task gets SIGWINCH and no checkpoint program runs. A batch step
// asks the startd and runs the checkpoint program as a serial step does.

int ParallelMgr::signalTasksToCkpt() {
    int signalled = 0;
    for (StarterProcess *p : _processes) {
        if (p->start_failed || p->type() != StarterProcess::TASK) continue;
        TaskProcess *t = static_cast<TaskProcess *>(p);
        if (!t->instance || t->instance->state != TaskInstance::STARTED) continue;
        dprintfx(D_ALWAYS, "%s Sending checkpoint signal %d to task %d process (%d).\n", sid(),
                 task_ckpt_signal, t->instance->task_id, p->pid());
        p->kill(task_ckpt_signal);
        signalled++;
    }
    return signalled;
}

void ParallelMgr::ckptOrder(CkptParms *parms) {
    if (!parms) return;
    int type = parms->ckpt_type;
    if (type == CkptParms::CKPT_ABORT) {
        // The Quiescor tools' checkpoint program is interrupted; the tasks
        // of such a step are not the ones that checkpoint.
        if (!_ckpt->quiescorStep()) {
            signalTasksToCkpt();
            return;
        }
        for (StarterProcess *p : _processes) {
            if (p->start_failed || p->type() != StarterProcess::QVRS_CHECKPOINT) continue;
            dprintfx(D_ALWAYS, "%s Sending SIGINT to %s (%d).\n", sid(), p->name().data(),
                     p->pid());
            p->kill(SIGINT);
        }
        return;
    }
    bool interactive = _job && _job->isInteractive();
    // As for a serial step, the order's type becomes the step's only once
    // the order is taken: a refusal leaves a running checkpoint alone.
    if (interactive || type == CkptParms::CKPT_AND_FLUSH) {
        dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel interactive job.\n",
                 sid(), parms->typeName());
        if (_status_mgr->okayToCkpt(type) != 1) return;
        if (signalTasksToCkpt() > 0) {
            _ckpt->order_type = type;
            if (!interactive && ends_step(type)) _status_mgr->ckpt_terminate = 1;
            return;
        }
        dprintfx(D_ALWAYS,
                 "%s Checkpoint signal (%d) for interactive job cannot be sent because no parallel "
                 "tasks are runing.\n",
                 sid(), task_ckpt_signal);
        _status_mgr->reportCkptStartFailure(
            string::format("%s: Request to checkpoint job step %s is ignored because the job step "
                           "is not running, current state = %s.\n",
                           programName(), sid(), "READY"),
            type);
        return;
    }
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel batch job.\n", sid(),
             parms->typeName());
    if (!_ckpt->startOrder(type)) return;
    if (_status_mgr->ckpt_in_progress && ends_step(type)) _status_mgr->ckpt_terminate = 1;
}

void ParallelMgr::softCkptLimitExceeded() {
    bool quiescor = _ckpt->quiescorStep();
    for (StarterProcess *p : _processes) {
        if (p->start_failed) continue;
        if (p->type() == StarterProcess::TASK && !quiescor) {
            dprintfx(D_ALWAYS,
                     "%s Soft checkpoint time limit has been exceeded, sending SIGWINCH to "
                     "parallel job process (%d).\n",
                     sid(), p->pid());
            p->kill(task_ckpt_signal);
        } else if (p->type() == StarterProcess::QVRS_CHECKPOINT) {
            dprintfx(D_ALWAYS,
                     "%s Soft checkpoint time limit has been exceeded, sending SIGINT to %s "
                     "(%d).\n",
                     sid(), p->name().data(), p->pid());
            p->kill(SIGINT);
        }
    }
}
