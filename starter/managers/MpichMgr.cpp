// The MPICH job manager: the master listen port and its announcement to
// the schedd, the MPICH environment, the task starts the MPICH process
// manager asks for, and the collection of every task's end on the master
// task's machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/NetStream.h"
#include "starter/managers/MpichMgr.h"
#include "starter/process/OwnerCredential.h"
#include "coremz/frame/MzSingleNetProcess.h"
#include "starter/process/StarterContext.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/StarterProcess.h"
#include "starter/outbound/StarterScheddOutbound.h"
#include "starter/process/StepName.h"
#include "starter/status/StatusMgr.h"

namespace {

// Opens the master's port, starts tasks as requests arrive and gathers their exit statuses until
// the step can be completed. buildHostList sets how many reports to expect, so it has to run
// before any are counted. runSlaveTask starts one process per request, and taskExit later passes
// its status to processTaskStatus on the master's machine or sends it through _master_queue
// elsewhere. That queue exists only after setMasterHostPort accepted a host and port. The last
// expected report leads to completeMpichStep, which signals the process manager, and
// masterTaskExit then records the master's exit status.
string path_in(const string &dir, const string &name) {
    // An absolute name stands as it is; otherwise "/home/u" and "out" give "/home/u/out". An empty
    // name would give the directory with a slash, so the caller skips empty names first.
    if (name.data()[0] == '/') return name;
    return dir + "/" + name;
}

}  // namespace

MpichMgr *MpichMgr::theMpichMgr = nullptr;

MpichMgr::MpichMgr(Job *job, StarterContext *starter) : ParallelMgr(job, starter) {
    // The static pointer names the manager constructed last.
    theMpichMgr = this;
}

MpichMgr::~MpichMgr() {
    // The tag is the one used when setMasterHostPort replaces a queue, as both give up the same
    // reference.
    if (_master_queue) _master_queue->rel_ref("MpichMgr::setMasterHostPort");
    if (_remote_start_socket > 0) ::close(_remote_start_socket);
    delete _master_listen;
    // Cleared only while it still names this object, so destroying an older manager does not lose
    // a newer one.
    if (theMpichMgr == this) theMpichMgr = nullptr;
}

// --- the set-up ---

int MpichMgr::masterSetup() {
    // On the other machines there is no port to open, and returning 0 lets their set-up go on.
    if (!masterHere()) return 0;
    if (JobMgr::masterSetup() == 1) return 1;
    // A repeated set-up replaces the former listen object; on the first call the pointer is null
    // and delete does nothing.
    delete _master_listen;
    _master_listen = new InetListenInfo(0);
    // Without a starter the port stays -1, which takes the failure path below.
    int port = _starter ? _starter->enableMasterListenSocket(_master_listen) : -1;
    if (port < 0) {
        stepError(string::format("%s: Cannot setup Master listen Port.\n", programName()));
        return 1;
    }
    _master_port = port;
    // The port has to be open before it is announced, because others may connect as soon as they
    // learn it.
    if (sendToSchedd(_job->schedd_host,
                     new MpichReadyOutboundTransaction(_step->id(), _master_port)) != 0) {
        stepError(
            string::format("%s: Cannot send Master listen Port to the schedd.\n", programName()));
        return 1;
    }
    dprintfx(D_STARTER, "%s: Mpich Master Port is %d.\n", __func__, _master_port);
    // The tasks append to the step's files: what a former run left goes
    // first. The files are the owner's: they are removed with the owner's
    // rights, so that no path of the job's names a file of another user.
    const StepVars &v = _step->stepVars();
    struct {
        const string &name;
        const char *what;
    } files[] = {{v.output, "output"}, {v.error, "error"}};
    string error;
    // Failing to take on the owner's rights is not a set-up error: the old files stay, and the
    // tasks append to them.
    if (OwnerCredential::setUserEuid(*_job->credential(), error) != 0) {
        dprintfx(D_ALWAYS, "%s The step's files are not removed: %s\n", sid(), error.data());
        return 0;
    }
    for (auto &f : files) {
        // An unset name has no file to remove, and /dev/null is a device that must stay.
        if (f.name.empty() || f.name == "/dev/null") continue;
        string path = path_in(v.initial_dir, f.name);
        dprintfx(D_FULLDEBUG, "%s: Remove the %s file (%s).\n", __func__, f.what, path.data());
        if (::unlink(path.data()) != 0 && errno == ENOENT)
            dprintfx(D_FULLDEBUG, "%s: The %s file (%s) does not exits.\n", __func__, f.what,
                     path.data());
    }
    // The loop has no early exit, so the owner's rights are given back on every path that took
    // them.
    OwnerCredential::unsetUserEuid();
    return 0;
}

void MpichMgr::buildHostList() {
    JobMgr::buildHostList();
    // If the machine file cannot be written, the expected count and the status table keep their
    // former values.
    if (!writeMachineFile(false)) return;
    // Each entry in the host list stands for one task: four entries mean four reports to wait for
    // and four status slots, indexed by task id.
    _expected_task_count = int(_host_list.size());
    _task_exit_status.assign(size_t(_expected_task_count), 0u);
    dprintfx(D_STARTER, "%s : TotalTaskCount: %d\n", __func__, _expected_task_count);
}

// Uses the machine file name and the task count, so buildHostList has to come first. Without a
// starter MIROZ_COMM_DIR is added with an empty value.
void MpichMgr::setupUserEnvironment() {
    _environment.addUserVar(string("MIROZ_HOSTFILE=") + _machine_file);
    _environment.addUserVar(string("MIROZ_TOTAL_TASKS=") + _expected_task_count);
    string comm = _starter ? _starter->process().commDirectory() : string();
    _environment.addUserVar(string("MIROZ_COMM_DIR=") + comm);
}

int MpichMgr::setupComplete() {
    // The base class's set-up comes first, and its failure, 1, is passed on before any variable is
    // added.
    if (ParallelMgr::setupComplete() == 1) return 1;
    setupUserEnvironment();
    return 0;
}

void MpichMgr::setupIO() { _child.setStdio(ChildSetup::APPEND); }

void MpichMgr::initTask() {
    JobMgr::initTask();
    // The rest applies once runSlaveTask has accepted a request with IO flag 0. Such a task does
    // not get the connection as its stdio, so it needs the step's directory and append mode
    // instead.
    if (_remote_start_active != 1) return;
    const StepVars &v = _step->stepVars();
    if (chdir(v.initial_dir.data()) != 0)
        _child.directoryFailure(v.initial_dir, StepTasks::localMachine(), errno);
    _child.setStdio(ChildSetup::APPEND);
}

void MpichMgr::readyTasks() { _status_mgr->readyMpichTasks(); }

// --- the master's host and port ---

void MpichMgr::setMasterHostPort(string host, int port) {
    // An unusable pair is dropped before anything is changed, so an earlier host, port and queue
    // stay in use. The accepted ports are 1 to 65535.
    if (host.empty() || port <= 0 || port > 65535) {
        dprintfx(D_ALWAYS, "%s: The master host \"%s\" and port %d are not usable.\n", sid(),
                 host.data(), port);
        return;
    }
    _master_port = port;
    _master_host = host;
    // The old queue's reference is released before the pointer is overwritten, or it would be
    // lost.
    if (_master_queue) _master_queue->rel_ref("MpichMgr::setMasterHostPort");
    _master_queue = new MachineQueue(host.data(), port, MZ_SOCKET_STREAM);
    dprintfx(D_STARTER, "%s: Mpich Master Host Name is %s , master_port number %d.\n",
             "virtual void MpichMgr::setMasterHostPort(String, int)", host.data(), port);
}

// One matching host is enough. While the host list is empty no connection is accepted.
bool MpichMgr::fromStepMachine(const MzStream &stream) {
    for (const string &h : _host_list)
        if (PeerIdentity::isHost(stream, h.data())) return true;
    return false;
}

// --- the tasks ---

void MpichMgr::runSlaveTask(int fd, int command) {
    static const char *fn = "virtual void MpichMgr::runSlaveTask(int, int)";
    // The request's descriptor is closed when the request is done; a kept
    // connection is a copy of it.
    TaskRequest request(fd);
    NetRecordStream *s = request.stream();
    Status *st = _status_mgr->statusRec();
    // A step that has ended starts no more tasks: the unread rest of the record is skipped and the
    // requester gets -9.
    if (!st || st->isTerminated()) {
        s->skiprecord();
        request.answer(-9);
        request.close();
        return;
    }
    if (st->state_code == Status::PREEMPTED) {
        dprintfx(D_FULLDEBUG, "%s state is PREEMPTED, returning\n", fn);
        request.close();
        return;
    }
    if (command != StarterContext::PASS_OPEN_SOCKET_MPICH) {
        dprintfx(D_ALWAYS, "%s invalid command code is received .\n", sid());
        request.close();
        return;
    }
    bool master = masterHere();
    // The answer tells the requester whether this is the master's machine, 1 or 0. With 1 the
    // process manager's pid is expected next.
    if (!request.answer(master ? 1 : 0)) {
        request.close();
        return;
    }
    // The reads below follow the order on the wire: the pid on the master only, then the command,
    // then the IO flag. Changing their order would misread the requester's data.
    s->decode();
    if (master) {
        int pid = -1;
        if (!s->route(pid)) {
            dprintfx(D_ALWAYS, "%s Cannot receive the Manager Pid .\n", sid());
            request.close();
            return;
        }
        _manager_pid = pid;
    }
    string text;
    if (!s->route(text)) {
        dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
        request.close();
        return;
    }
    int io = 0;
    if (!s->route(io)) {
        dprintfx(D_ALWAYS, "%s Cannot receive IO flag to start parallel task.\n", sid());
        request.close();
        return;
    }
    int result = 0;
    // Each request takes one task that is in the READY state; with none left, -7 is passed to
    // accept as the result.
    TaskInstance *ti = _tasks.findInState(TaskInstance::READY);
    if (!ti) {
        dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n",
                 sid());
        result = -7;
    }
    if (!request.accept(result)) return;
    // With a non-zero IO flag, the task's stdin, stdout and stderr are all the request's
    // connection.
    int fds[3] = {fd, fd, fd};
    if (io == 0) {
        _remote_start_active = 1;
        // Only the first such request on the master keeps its connection, as a duplicate that
        // outlives request.close(). Close-on-exec stops programs started later from inheriting it,
        // so closing it in completeMpichStep is not undone by a copy in a task.
        if (master && _remote_start_socket == -1) {
            _remote_start_socket = dup(fd);
            if (_remote_start_socket >= 0) fcntl(_remote_start_socket, F_SETFD, FD_CLOEXEC);
        }
    }
    TaskProcess *p = startTask(request, ti, text, io == 0 ? 0 : 3, io == 0 ? nullptr : fds);
    if (!p) return;
    if (master)
        dprintfx(D_ALWAYS, "%s Mpich  parallel manager process Id = %d.\n", sid(), _manager_pid);
    addProcess(p);
    dprintfx(D_ALWAYS, "%s Mpich  parallel task started, command = %s (pid=%d process count=%d).\n",
             sid(), text.data(), p->pid(), int(_processes.size()));
    _status_mgr->mpichTaskStarted(ti);
    request.close();
}

void MpichMgr::taskExit(StarterProcess *p) {
    // Removed first, so the count logged below and the test for an empty list no longer include
    // this process.
    removeProcess(p);
    TaskProcess *t = static_cast<TaskProcess *>(p);
    int task_id = t->instance ? t->instance->task_id : -1;
    dprintfx(D_STARTER, "%s: %s Task process (%d) exited, process_count=%d, task id=%d.\n",
             __func__, sid(), p->pid(), int(_processes.size()), task_id);
    if (_processes.empty()) cancelExitTimer();
    _status_mgr->taskCompleted(t);
    // Read after taskCompleted, so that changes made to the record by that call are seen.
    Status *st = _status_mgr->statusRec();
    bool terminated = st && st->isTerminated();
    int limit = _status_mgr->limit_exceeded;
    if (!masterHere()) {
        if (terminated) {
            dprintfx(D_FULLDEBUG,
                     "%s: NOT sending completion status to master because step was terminated.\n",
                     sid());
        } else if (!_master_queue) {
            dprintfx(D_ALWAYS,
                     "%s: NOT sending completion status to master. The master machine is not "
                     "set.\n",
                     sid());
        } else {
            // The callback captures this manager, so the manager has to outlive the transaction.
            // The wait status is sent undecoded; processTaskStatus takes it apart on the other
            // side.
            sendAndWait(_master_queue,
                        new SendTaskStatusOutboundTransaction(task_id, p->wait_status(), limit,
                                                              [this] { orders().remove(); }));
        }
    } else if (!terminated) {
        dprintfx(D_FULLDEBUG, "%s: Calling processTaskStatus() for tasks exit on Master.\n", sid());
        // The master's own tasks go through the same counting as the reports from other machines.
        processTaskStatus(unsigned(task_id), unsigned(p->wait_status()), StepTasks::localMachine(),
                          limit);
    }
    // The process is freed after its last use; the pid, task id and wait status were all read
    // above.
    delete p;
    taskCompletes();
}

// Takes the wait status apart: 139 gives signal 11 with the core bit (128) set, and 768 gives
// signal 0 with return code 3. An end by signal usually asks the schedd to end the step and
// returns uncounted. SIGXFSZ, and SIGXCPU without an exceeded limit, are logged and counted like
// an ordinary exit.
void MpichMgr::processTaskStatus(unsigned task_id, unsigned status, string host, int limit) {
    int tid = int(task_id);
    int sig = int(status & 0x7f), core = int(status & 0x80), rc = int((status >> 8) & 0xff);
    dprintfx(D_STARTER,
             "%s: %s Task (%d) exited on (%s), termsig = %d, coredump = %d, retcode = %d\n",
             __func__, sid(), tid, host.data(), sig, core, rc);
    if (sig == SIGXCPU) {
        dprintfx(D_ALWAYS, "%s: The Task, %d, Limit exceeded.\n", __func__, tid);
        if (limit) {
            removeStep(string::format(
                "%s: The Task, %d, on node (%s) is terminated due to Limits exceeded.\n",
                programName(), tid, host.data()));
            return;
        }
    } else if (sig == SIGXFSZ) {
        dprintfx(D_ALWAYS, "%s: The Task, %d, Size Limit exceeded.\n", __func__, tid);
    } else if (sig != 0 && core) {
        // Returning before the count means this report cannot complete the step; its end is left
        // to the schedd.
        removeStep(string::format("%s: The Task, %d,  on node (%s) core dumped.\n", programName(),
                                  tid, host.data()));
        return;
    } else if (sig != 0) {
        removeStep(
            string::format("%s: The Task, %d,  on node (%s) is terminated with a signal %d.\n",
                           programName(), tid, host.data(), sig));
        return;
    } else {
        dprintfx(D_ALWAYS, "%s: The Task, %d, completed normally.\n", __func__, tid);
    }
    // The id may come from another machine, so it is checked against the table before use. A task
    // without an instance arrives as -1: nothing is stored for it, but it is still counted.
    if (tid >= 0 && size_t(tid) < _task_exit_status.size()) _task_exit_status[size_t(tid)] = status;
    ++_reported_task_count;
    dprintfx(D_STARTER, "%s %d of %d task statuses received.\n", sid(), _reported_task_count,
             _expected_task_count);
    // With four tasks expected, the fourth report completes the step.
    if (_reported_task_count >= _expected_task_count) completeMpichStep();
}

// Several tasks may fail together, but the schedd is asked once. The flag is set before sending,
// so a failed send is logged and not repeated.
void MpichMgr::removeStep(string message) {
    if (_terminate_sent) return;
    _terminate_sent = 1;
    dprintfx(D_ALWAYS, "%s Asking the schedd to terminate the step: %s", sid(), message.data());
    if (sendToSchedd(_job->schedd_host,
                     new MpichTerminateStepOutboundTransaction(_step->id(), message)) != 0)
        dprintfx(D_ALWAYS, "%s MpichTerminateStep could not be sent to the schedd on %s.\n", sid(),
                 _job->schedd_host.data());
}

void MpichMgr::completeMpichStep() {
    dprintfx(D_STARTER, "%s Every task of the step has reported its end.\n", sid());
    if (_remote_start_socket > 0) {
        ::close(_remote_start_socket);
        _remote_start_socket = -1;
    }
    // A process manager is signalled only if its pid was received and tasks were started with IO
    // flag 0.
    if (_remote_start_active == 1 && _manager_pid > 0) {
        pid_t pid = pid_t(_manager_pid);
        // The pid came from the step's own process: it is signalled only
        // while it names a process of this starter's session (the step's),
        // never another process that has it or has been given it since.
        if (getsid(pid) != getsid(0)) {
            dprintfx(D_ALWAYS, "%s Process %d is not one of the step's; it is not signalled.\n",
                     sid(), int(pid));
            _remote_start_active = 0;
            return;
        }
        // Signalling a process of another user needs root. If the switch fails, saved becomes 0,
        // which marks that there is no uid to restore below.
        uid_t saved = geteuid();
        if (saved != 0 && seteuid(0) != 0) saved = 0;
        // A group leader is signalled through its negative pid, which reaches the whole group: pid
        // 4200 leading group 4200 becomes -4200. Otherwise just the one process is signalled.
        // SIGCONT goes first so that a stopped process can act on the SIGTERM.
        if (getpgid(pid) == pid) {
            ::kill(-pid, SIGCONT);
            ::kill(-pid, SIGTERM);
        } else {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGTERM);
        }
        if (saved != 0 && seteuid(saved) != 0)
            dprintfx(D_ALWAYS, "%s Cannot return to effective uid %d.\n", sid(), int(saved));
    }
    _remote_start_active = 0;
    _reported_task_count = 0;
    // Tells masterTaskExit that an end by signal is now the expected result.
    _manager_stopped = 1;
}

void MpichMgr::masterTaskExit(StarterProcess *p) {
    removeProcess(p);
    dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d.\n", sid(), p->pid(),
             int(_processes.size()));
    if (_processes.empty()) cancelExitTimer();
    _status_mgr->masterTaskCompleted(static_cast<TaskProcess *>(p));
    int w = p->wait_status();
    // After the manager was stopped from here, an end by signal counts as success: wait status 15
    // is recorded as 0. A plain exit keeps its status, so 256 stays 256.
    bool stopped = _manager_stopped == 1 && (w & 0x7f) != 0;
    _environment.setMasterExitStatus(stopped ? 0 : w, _status_file);
    delete p;
    taskCompletes();
}

void MpichMgr::cleanupJob() { ParallelMgr::cleanupJob(); }
