/*
 * Carries a checkpoint order from its acceptance to its end report. commandFilter admits the
 * order, and do_command decodes and checks it, then either interrupts a running tool or reports
 * the start and hands the work to a thread. That thread runs the tool as the step's owner, gathers
 * its standard error and sends the result through send_update. Two lists are shared between
 * threads, each behind its own mutex: the tools that an abort or the shut-down may signal, and the
 * queues toward startds on other machines. The transaction holds an extra reference while its
 * thread runs, because the thread works on the transaction's own fields.
 */
#include "master/control/MasterCheckpoint.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/Machine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "master/control/LocalOrders.h"
#include "master/failover/CmFailover.h"
#include "master/settings/MasterContext.h"
#include "master/supervision/MasterLifecycle.h"
#include "master/settings/MasterPeer.h"

namespace {

const char *const TOOL = "mz_qvrs-checkpoint";

// The running tools; a process is listed while it may run.
std::mutex user_process_list_lock;
// Ownership is shared with runCkptProcess, which adds the entry before the spawn and erases it
// after the exit. Whoever signals an entry does so with the lock held, so it cannot be erased
// meanwhile.
std::vector<std::shared_ptr<MasterUserProcess>> user_processes;

// The queues toward the startds of the machines that ordered.
std::mutex startd_queue_lock;
// One entry per machine name, compared letter for letter. The list owns one reference to each
// queue, which killCheckpointProcesses gives back.
std::vector<std::pair<std::string, MachineQueue *>> startd_queues;

// 93 to a startd: the routed update; the startd does not answer it.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
  public:
    explicit CkptUpdateOutboundTransaction(CkptUpdateData *d)
        : OutboundTransAction(MZ_CMD_CKPT_UPDATE, MZ_SOCKET_STREAM), _d(d) {
        _d->get_ref(__PRETTY_FUNCTION__);  // given back by the destructor
        _d->reply_flag = 1;
        setRouteLevels(9, 4);
    }
    ~CkptUpdateOutboundTransaction() override { _d->rel_ref(__PRETTY_FUNCTION__); }
    void do_command() override {
        _stream->encode();
        _result = Element::route_encode(*_stream, _d) && _stream->endofrecord(TRUE) ? 1 : 0;
    }

  private:
    // Shared with the sender. The constructor's reference keeps the data alive while the
    // transaction waits in a queue, after the sender's RefHolder has gone out of scope.
    CkptUpdateData *_d;
};

// Decides whether a report may go to this machine at all. The name needs a machine stanza of its
// own: a default stanza does not count, and neither does an empty name or a process without a
// configuration. The holder adopts the reference that get_stanza returns, so each path gives it
// back.
bool configured_machine(const std::string &name) {
    MzConfig *c = MzNetProcess::theConfig;
    if (!c || name.empty()) return false;
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        c->get_stanza(name.c_str(), STANZA_MACHINE), __PRETTY_FUNCTION__);
    return s && !s->is_default();
}

// Routes one report: to the local startd through LocalOrders, to another machine through a queue
// made at its first report and kept for later ones. The flag always only chooses the log level.
// The report is logged before the shut-down test, so a report that is dropped there still leaves
// its text in the log.
void send_update(MasterContext *m, const std::string &machine, CkptUpdateData *d, bool always) {
    dprintfx(always ? D_ALWAYS : D_FULLDEBUG,
             "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.%s%s\n",
             d->eventName(), machine.c_str(), d->message.empty() ? "" : " Error is:\n",
             d->message.data());
    if (!m || m->lifecycleService().shuttingDown()) return;
    if (CmFailover::sameHost(machine, m->hostName().data())) {
        // This machine's startd: on its local socket.
        m->localOrders().queueLocalDaemon(MasterContext::STARTD,
                                          new CkptUpdateOutboundTransaction(d));
        return;
    }
    // Held from the lookup through enQueue, so that two threads cannot make two queues for one
    // machine and killCheckpointProcesses cannot release a queue between its lookup and its use.
    std::lock_guard<std::mutex> l(startd_queue_lock);
    MachineQueue *q = nullptr;
    for (auto &e : startd_queues)
        if (e.first == machine) q = e.second;
    if (!q) {
        q = new MachineQueue(machine.c_str(), m->process().startdPort(), MZ_SOCKET_STREAM);
        q->setRetryDelay(500);
        startd_queues.push_back({machine, q});
    }
    q->enQueue(new CkptUpdateOutboundTransaction(d), nullptr);
}

// Formats into a std::string; text beyond 2047 characters is cut. The format attribute lets the
// compiler check the arguments against the format.
std::string message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string message(const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The groups of user, worked out before the fork.
std::vector<gid_t> groups_of(const char *user, gid_t gid) {
    // Room for 32 groups at first. For a user in 40 groups getgrouplist returns -1 and sets n to
    // 40, the vector grows to 40 and the second call fills it. When that fails too, or there is no
    // user name, n becomes 0 and the list falls back to the primary group alone.
    int n = 32;
    std::vector<gid_t> g(static_cast<size_t>(n), gid_t(0));
    if (user && *user && getgrouplist(user, gid, g.data(), &n) < 0 && n > 0) {
        g.resize(size_t(n));
        if (getgrouplist(user, gid, g.data(), &n) < 0) n = 0;
    }
    if (!user || !*user) n = 0;
    g.resize(size_t(n > 0 ? n : 0));
    if (g.empty()) g.push_back(gid);
    return g;
}

}  // namespace

// ------------------------------------------------------------ the tool

MasterUserProcess::MasterUserProcess(uid_t uid, gid_t gid, const char *user,
                                     const std::string &name, const std::string &stepId)
    : _uid(uid), _gid(gid), _groups(groups_of(user, gid)), _name(name), _step(stepId) {
    MzConfig *c = MzNetProcess::theConfig;
    string log = c ? c->param_string("LOGDIR") : string();
    // Only the prefix can be built here, since the pid is not known before the fork. With LOGDIR
    // /var/mz the prefix is "/var/mz/ckptlog." and initialize() appends the pid. Without LOGDIR it
    // stays empty and the variable is not set.
    if (!log.empty()) _log_env = std::string(log.data()) + "/ckptlog.";
}

// Prepares the child before the tool is executed: process group, signals, log variable, and last
// the identity, because nothing after the change of user could rely on root's rights.
void MasterUserProcess::initialize() {
    // A process group of its own keeps signals sent to the master's group away from the tool.
    setpgid(0, getpid());
    // The abort order's SIGINT must reach the tool: nothing ignored or
    // blocked is handed on.
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The pid taken here is also the tool's, as exec keeps it. The last argument of setenv is 0,
    // so a value already in the environment wins.
    if (type() == 1 && !_log_env.empty()) {
        std::string v = _log_env + std::to_string(getpid());
        setenv("MZ_QVRS_LOG", v.c_str(), 0);
    }
    const char *what = nullptr;
    // The order matters: setgroups and setgid need privileges that setuid gives up. The last test
    // tries to become root again and counts success as a failure, since the tool must not be able
    // to regain the master's rights. Root as owner is refused here once more, although do_command
    // has already turned such an order away.
    if (_uid == 0)
        what = "the owner is root";
    else if (setgroups(_groups.size(), _groups.data()) != 0)
        what = "setgroups";
    else if (setgid(_gid) != 0)
        what = "setgid";
    else if (setuid(_uid) != 0 || getuid() != _uid || geteuid() != _uid || setuid(0) == 0)
        what = "setuid";
    // Descriptor 2 is the pipe that runCkptProcess reads, so this text becomes the message of the
    // end report, with return code 1. _exit is used because exit would run the master's exit
    // handlers and flush its copied stdio buffers in the child.
    if (what) {
        std::string text = _name + ": the identity of user " + std::to_string(_uid) +
                           " cannot be taken (" + what + "): " + strerror(errno) + "\n";
        ssize_t w = write(2, text.data(), text.size());
        (void)w;
        _exit(1);
    }
}

void MasterUserProcess::exec_failure() {
    // Saved first, since building the text may change errno. The text reaches the end report by
    // the same pipe as the tool's own errors.
    int e = errno;
    std::string text =
        message("%s: Unable to exec. errno=%d [%s].\n", _name.c_str(), e, strerror(e));
    ssize_t w = write(2, text.data(), text.size());
    (void)w;
}

// ------------------------------------------------------------ helpers

std::string nextCheckpointFile(const std::string &dir) {
    struct stat s0, s1;
    bool has0 = stat((dir + "/ckpt_0").c_str(), &s0) == 0;
    bool has1 = stat((dir + "/ckpt_1").c_str(), &s1) == 0;
    // The current file is the newer one; the next checkpoint goes to the
    // other.
    int current = 0;
    // The has1 and has0 tests come first so that an unfilled stat buffer is not read. With times
    // 100 for ckpt_0 and 200 for ckpt_1 the current file is 1 and ckpt_0 is written next. Equal
    // times, compared in whole seconds, count ckpt_0 as current, as does an empty directory, and
    // give ckpt_1.
    if (has1 && (!has0 || s1.st_mtime > s0.st_mtime)) current = 1;
    return dir + "/ckpt_" + (current == 0 ? "1" : "0");
}

// The order of the arguments is the tool's interface: job id, file, then "-k" for any type other
// than 0 and 1. A null pointer for exec is added by the caller, not here.
std::vector<std::string> checkpointArguments(const std::string &program, const std::string &jobId,
                                             const std::string &file, int type) {
    std::vector<std::string> a{program, jobId, file};
    if (type != 0 && type != 1) a.push_back("-k");
    return a;
}

bool abortCheckpoint(const std::string &stepId, bool softLimit) {
    std::lock_guard<std::mutex> l(user_process_list_lock);
    for (auto &p : user_processes) {
        if (p->type() != 1 || p->stepId() != stepId) continue;
        dprintfx(D_ALWAYS, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n",
                 stepId.c_str(), p->pid());
        // Set before the signal, so the mark is in place by the time the tool's exit is looked at.
        // runCkptProcess uses it to replace the tool's text with one about the limit.
        if (softLimit) p->abortedForSoftLimit = true;
        p->kill(SIGINT);
        return true;
    }
    return false;
}

// The killed tools stay listed; the threads that wait for them take them off.
void killCheckpointProcesses() {
    {
        std::lock_guard<std::mutex> l(user_process_list_lock);
        for (auto &p : user_processes) p->kill(SIGKILL);
    }
    std::vector<std::pair<std::string, MachineQueue *>> qs;
    {
        std::lock_guard<std::mutex> l(startd_queue_lock);
        // Swapped out so that the waits below run without the lock and do not hold up a thread in
        // send_update.
        qs.swap(startd_queues);
    }
    for (auto &e : qs) {
        e.second->waitIdle(2000);
        e.second->rel_ref(__PRETTY_FUNCTION__);  // the list's, taken when the queue was made
    }
}

// ------------------------------------------------------------ the order

int MasterCkptOrderInboundTransaction::commandFilter() {
    // The local startd runs as root.
    const MzStream &s = *_stream;
    // The uid is looked at only once the connection is authenticated, because it proves nothing
    // before that. The first test that fails names the reason, which validateFailure logs; the
    // return value 1 marks a refusal.
    if (!s.isAuthenticated())
        _refusal = "the connection is not authenticated";
    else if (s.peerUid() != 0)
        _refusal = "the sender is not root";
    else if (!master_peer::isHost(s, Listener::local_host().data()))
        _refusal = "the sender is not on this machine";
    else
        _refusal = nullptr;
    return _refusal ? 1 : 0;
}

int MasterCkptOrderInboundTransaction::validateFailure() {
    dprintfx(D_ALWAYS | D_SECURITY, "%s: CkptOrder from user %s on %s refused: %s.\n",
             dprintf_command(),
             _stream->isAuthenticated() ? _stream->userName().data() : "(unknown)",
             _peer ? _peer->name().data() : "(unknown)", _refusal ? _refusal : "");
    _result = 0;
    return 1;
}

// Reports an order that could not be started. The line is the caller's __LINE__, so the text
// points to the failed check. A failed abort order produces no report.
void MasterCkptOrderInboundTransaction::fail(const char *text, const char *stepInsert, int line) {
    std::string msg = message(
        "%s: 2512-753 Checkpoint of job step %s failed due to an internal error (\"%s\", File: "
        "%s, Line: %d).\n",
        dprintf_command(), stepInsert, text, "master/MasterCheckpoint", line);
    if (parms.ckpt_type == CkptParms::CKPT_ABORT) return;
    // requestingMachine is filled only after the machine has passed configured_machine, so a
    // failure before that point goes to the log alone and not to a name that was merely received.
    if (!parms.step_id.empty() && !requestingMachine.empty()) {
        RefHolder<CkptUpdateData> d(new CkptUpdateData(), __PRETTY_FUNCTION__);
        d->event = CkptUpdateData::CKPT_START_FAILED;
        d->step_id = parms.step_id;
        d->message = msg.c_str();
        send_update(MasterContext::of(driverArgument()), requestingMachine, d.get(), true);
    } else {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s",
                 msg.c_str());
    }
}

void MasterCkptOrderInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "CKPT: Received CkptOrder.\n");
    _stream->decode();
    if (!parms.route(*_stream)) {
        _result = 0;
        // A partly decoded id must not be used in a report.
        parms.step_id = "";
        return fail("Unable to receive CkptParms object.", "<unknown>", __LINE__);
    }
    _stream->skiprecord();
    if (parms.step_id.empty()) return fail("Unable to receive job step id.", "<unknown>", __LINE__);
    // Reports go only to the startd of a machine of the cluster.
    if (!configured_machine(parms.requesting_machine.data()))
        return fail("Unable to receive requesting machine.", parms.step_id.data(), __LINE__);
    requestingMachine = parms.requesting_machine.data();
    if (parms.quiescor_job_id.empty())
        return fail("Unable to receive Quiescor jobid.", parms.step_id.data(), __LINE__);
    dprintfx(D_FULLDEBUG, "CKPT: CkptOrder: step=%s, startd=%s.\n", parms.step_id.data(),
             requestingMachine.c_str());

    if (parms.ckpt_type == CkptParms::CKPT_ABORT) {
        abortCheckpoint(parms.step_id.data(), parms.soft_limit != 0);
        return;
    }
    // The tool never runs as root.
    if (parms.credential->uid <= 0)
        return fail("The step's owner is root or unknown; the checkpoint is not run.",
                    parms.step_id.data(), __LINE__);

    // Kept in the transaction because the start and the end report carry the same start time.
    startTime = int(time(nullptr));
    {
        RefHolder<CkptUpdateData> d(new CkptUpdateData(), __PRETTY_FUNCTION__);
        d->event = CkptUpdateData::CKPT_START;
        d->step_id = parms.step_id;
        d->start_time = startTime;
        send_update(MasterContext::of(driverArgument()), requestingMachine, d.get(), false);
    }

    // Given back by ckptProcessThread when the thread ends, or below.
    get_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
    int rc = Thread::start(Thread::default_attrs, &ckptProcessThread, this, 0,
                           "MasterCkptOrderInboundTransaction::ckptProcessThread");
    if (rc < 0) {
        // No thread: the end report says so instead of never coming.
        RefHolder<CkptUpdateData> end(new CkptUpdateData(), __PRETTY_FUNCTION__);
        end->event = CkptUpdateData::CKPT_END;
        end->step_id = parms.step_id;
        end->start_time = startTime;
        end->end_time = int(time(nullptr));
        end->return_code = -1;
        end->message = message(
                           "%s: The checkpoint of step %s cannot be started: no thread "
                           "(rc = %d).\n",
                           dprintf_command(), parms.step_id.data(), rc)
                           .c_str();
        send_update(MasterContext::of(driverArgument()), requestingMachine, end.get(), true);
        end.release();
        rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
    }
}

// Entry point of the thread. The release comes last, as it may delete the transaction.
void MasterCkptOrderInboundTransaction::ckptProcessThread(void *arg) {
    auto *tx = static_cast<MasterCkptOrderInboundTransaction *>(arg);
    tx->runCkptProcess();
    tx->rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
}

// Runs one checkpoint from start to end on its own thread. Success, a failed spawn and a tool
// killed by a signal all fill the same end object, and the single send at the bottom reports it.
void MasterCkptOrderInboundTransaction::runCkptProcess() {
    std::string dir = parms.ckpt_dir.data();
    std::string file = nextCheckpointFile(dir);
    MzConfig *c = MzNetProcess::theConfig;
    std::string starter = c ? c->param_string("STARTER").data() : "";
    // The tool is expected beside the starter: STARTER /opt/mz/bin/starter gives
    // /opt/mz/bin/mz_qvrs-checkpoint. Without a slash, or without a configuration, the current
    // directory is used.
    size_t slash = starter.rfind('/');
    std::string program =
        (slash == std::string::npos ? std::string(".") : starter.substr(0, slash)) + "/" + TOOL;
    std::vector<std::string> args =
        checkpointArguments(program, parms.quiescor_job_id.data(), file, parms.ckpt_type);
    std::string line;
    for (const std::string &a : args) line += (line.empty() ? "" : " ") + a;
    dprintfx(D_FULLDEBUG, "CKPT: Invoking \"%s\".\n", line.c_str());

    RefHolder<CkptUpdateData> end(new CkptUpdateData(), __PRETTY_FUNCTION__);
    end->event = CkptUpdateData::CKPT_END;
    end->step_id = parms.step_id;
    end->start_time = startTime;

    Credential *cred = parms.credential;
    auto p = std::make_shared<MasterUserQvrsCheckpointProcess>(
        uid_t(cred->uid), gid_t(cred->gid), cred->user_name.data(), TOOL, parms.step_id.data());
    // The pointers refer to the strings in args, which must stay unchanged until spawnv has
    // returned.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2] = {-1, -1};
    // Close-on-exec keeps other children of the master from inheriting the write end, which would
    // delay the end of file. A failure is kept as a negative errno: EMFILE (24) gives rc -24, and
    // the branch below prints 24 and reports -24.
    int rc = pipe2(err, O_CLOEXEC) == 0 ? 0 : -errno;
    if (rc == 0) {
        int fds[3] = {-1, -1, err[1]};
        // Listed before it starts, so an abort cannot miss it.
        {
            std::lock_guard<std::mutex> l(user_process_list_lock);
            user_processes.push_back(p);
        }
        rc = p->spawnv(nullptr, 3, fds, program.c_str(), argv.data());
        // The master's own copy must go, or the read below would not see the end of file.
        close(err[1]);
    }
    if (rc != 0) {
        int e = -rc;
        end->return_code = rc;
        end->end_time = int(time(nullptr));
        end->message = message("%s: 2512-905 Cannot fork process for %s. errno=%d [%s]\n",
                               dprintf_command(), TOOL, e, strerror(e))
                           .c_str();
    } else {
        std::string text;
        char buf[4096];
        // Its standard error until it ends (a child it left behind may
        // hold the pipe open longer), then what is already there.
        bool open_end = true;
        while (open_end) {
            struct pollfd pf = {err[0], POLLIN, 0};
            // Asked before the poll. If the tool has ended by now, all it wrote is already in the
            // pipe, and a poll with timeout 0 drains it without waiting. Asked after the poll,
            // text written in between could be lost.
            bool ended = p->wait_for_exit(0) == 1;
            int r = poll(&pf, 1, ended ? 0 : 200);
            if (r > 0) {
                ssize_t n = read(err[0], buf, sizeof buf);
                // Past 65536 bytes the text is still read but thrown away, so a talkative tool
                // does not block on a full pipe.
                if (n > 0 && text.size() < 65536) text.append(buf, size_t(n));
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open_end = false;
            } else if (ended) {
                open_end = false;
            }
        }
        // The tool may close its standard error well before it exits, so the exit status is waited
        // for separately.
        while (p->wait_for_exit(1000) == 0) {
        }
        end->end_time = int(time(nullptr));
        // The raw wait status: an exit with code 2 is 0x0200 and logs rc=2, termsig=0; a death by
        // signal 9 is 0x0009 and logs rc=0, termsig=9.
        int st = p->wait_status();
        dprintfx(D_FULLDEBUG, "CKPT: %s exits with rc=%d, termsig=%d, coredump=%d.\n", TOOL,
                 (st >> 8) & 0xff, st & 0x7f, st & 0x80);
        if (p->killed_by_signal()) {
            end->message = message(
                               "%s: 2512-841 Checkpoint operation failed because the process "
                               "initiating the checkpoint terminated abnormally (exit code = "
                               "%d signal = %d).\n",
                               dprintf_command(), (st >> 8) & 0xff, p->term_signal())
                               .c_str();
            end->return_code = -1;
        } else {
            int code = p->exit_status();
            // Only exit code 1 after a soft limit abort gets the limit text. Any other code keeps
            // what the tool wrote.
            if (code == 1 && p->abortedForSoftLimit)
                text = message("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                               dprintf_command(), parms.limit.label().data(),
                               (long long)parms.limit._soft, (long long)parms.limit._hard);
            end->return_code = code;
            end->message = text.c_str();
        }
    }
    // Still -1 when the pipe could not be made. In that case the process was not listed either,
    // and the search below finds nothing.
    if (err[0] >= 0) close(err[0]);
    {
        std::lock_guard<std::mutex> l(user_process_list_lock);
        for (auto it = user_processes.begin(); it != user_processes.end(); ++it)
            if (*it == p) {
                user_processes.erase(it);
                break;
            }
    }
    send_update(MasterContext::of(driverArgument()), requestingMachine, end.get(), false);
}

void registerCheckpointCommands(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_CKPT_ORDER,
                           &CommandDriver<MasterCkptOrderInboundTransaction>::run);
}
