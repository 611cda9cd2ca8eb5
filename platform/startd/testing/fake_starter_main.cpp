// A stand-in starter for the startd's tests. Started by the startd as
//
//     <program> -p 195 -c COMM [-C dir]
//
// it writes COMM/fake_starter.<pid> (its arguments, environment and open
// descriptors), listens on COMM/.<pid>_startd_sun, announces itself with
// AvailableStarter (129), takes the step of JobStepCmd (128, answered 1),
// reports the statuses 2 and 4 of the step (JobStatus, 63), notes each
// JobLimit (78) it gets, and waits
// for signals, noting each: SIGUSR1 (suspend) and SIGUSR2 (flush) change
// nothing; SIGTERM (vacate) and SIGINT (remove) are reported as status 15
// or 13 and end it with status 0. When COMM/fake_starter.complete exists,
// the step completes after 4 instead: status 11 with the exit status the
// file holds; while COMM/fake_starter.linger exists it then stays (at most
// a minute) before it ends, as a starter that still cleans up.
//
// It notes 156 (answered 1), 163, 94 and 64. With -s STEP it asks for the step
// with SendJobStep (88) instead, notes it as recovered and reports it
// vacated. With COMM/fake_starter.burn a child spins for the seconds the
// file holds.
//
// Without its step within 10 seconds (or the milliseconds COMM/fake_starter.wait
// holds) it notes "no step" and ends with status 4.
//
// With COMM/fake_starter.mute it only leaves a child in its session and
// waits, with the default signal dispositions, to be ended; with
// COMM/fake_starter.quit it ends with status 0 after status 4.
//
// With --order PORT CODE STEP it only sends that order to the startd on this
// host and prints the answer.
#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "coremz/config/MzConfig.h"
#include "coremz/model/CkptParms.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzLimit.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

extern char **environ;

namespace {

std::string note_file;
std::atomic<bool> got_step{false};
std::string step_id;
std::mutex note_mutex;

void note(const std::string &line) {
    std::lock_guard<std::mutex> l(note_mutex);
    FILE *f = fopen(note_file.c_str(), "a");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

int usr1 = 0, usr2 = 0, ending = -1;

void on_signal(int sig) {
    if (sig == SIGUSR1 || sig == SIGUSR2)
        __atomic_store_n(sig == SIGUSR1 ? &usr1 : &usr2, 1, __ATOMIC_SEQ_CST);
    else
        __atomic_store_n(&ending, sig, __ATOMIC_SEQ_CST);
}

class JobStepIn : public InboundTransAction {
  public:
    JobStepIn(MzStream &s, Machine *p) : InboundTransAction(s, p) {}
    void do_command() override {
        MzStream &s = *_stream;
        s.decode();
        s.setRouteFlag(0x45000080);
        Job *job = new Job();
        job->get_ref(nullptr);
        Element *e = job;
        if (!Element::route_decode(s, e)) {
            note("job unreadable");
            job->rel_ref(nullptr);
            _result = 0;
            return;
        }
        UiLink<Step> *cur = nullptr;
        Step *st = job->getFirstStep(cur);
        std::string id = st ? st->id().data() : "";
        note("job " + id + " nodes " + std::to_string(st ? st->nodes.count() : -1) + " steps " +
             std::to_string(job->stepCount()));
        job->rel_ref(nullptr);
        s.skiprecord();
        s.encode();
        int one = 1;
        _result = s.route(one) && s.endofrecord(1);
        s.decode();
        step_id = id;
        got_step = true;
    }
};

class JobLimitIn : public InboundTransAction {
  public:
    JobLimitIn(MzStream &s, Machine *p) : InboundTransAction(s, p) {}
    void do_command() override {
        MzStream &s = *_stream;
        s.decode();
        int kind = -1;
        MzLimit *limit = new MzLimit();
        limit->get_ref(nullptr);
        Element *e = limit;
        _result = s.route(kind) && Element::route_decode(s, e);
        if (_result)
            note("limit " + std::to_string(kind) + " resource " +
                 std::to_string(limit->getResource()) + " hard " + std::to_string(limit->_hard) +
                 " soft " + std::to_string(limit->_soft));
        limit->rel_ref(nullptr);
    }
};

// 156: the new schedd host, answered 1; 163: the master's port and host;
// 94: the checkpoint parameters; 64: nothing after the code. Each is noted.
class RelayIn : public InboundTransAction {
  public:
    RelayIn(MzStream &s, Machine *p) : InboundTransAction(s, p) {}
    void do_command() override {
        MzStream &s = *_stream;
        s.decode();
        if (command() == MZ_CMD_MOVE_SPOOL_JOBS) {
            string host;
            _result = s.route(host);
            if (!_result) return;
            note("move " + std::string(host.data()));
            s.skiprecord();
            s.encode();
            int one = 1;
            _result = s.route(one) && s.endofrecord(1);
            s.decode();
        } else if (command() == MZ_CMD_INITIATE_EXECUTABLE) {
            note("initiate executable");
        } else if (command() == MZ_CMD_COMPLETE_JOB || command() == MZ_CMD_PREEMPT_JOB ||
                   command() == MZ_CMD_JOB_RESUME) {
            note("order " + std::to_string(command()));
        } else if (command() == MZ_CMD_SEND_MASTER_PORT) {
            int port = 0;
            string host;
            _result = s.route(port) && s.route(host);
            if (_result) note("master " + std::string(host.data()) + " " + std::to_string(port));
        } else {
            CkptParms p;
            _result = p.route(s);
            if (_result)
                note("ckpt " + std::to_string(p.ckpt_type) + " " + std::string(p.step_id.data()));
        }
    }
};

// -s STEP: SendJobStep (88) for the step; the job is noted as recovered.
class SendJobStepOut : public OutboundTransAction {
  public:
    explicit SendJobStepOut(const std::string &id)
        : OutboundTransAction(MZ_CMD_SEND_JOB_STEP, MZ_SOCKET_STREAM), _id(id.c_str()) {}
    void do_command() override {
        MzStream &s = *_stream;
        _result = s.route(_id) && s.endofrecord(1);
        if (!_result) return;
        s.decode();
        int flag = 0;
        _result = s.skiprecord() && s.route(flag);
        if (!_result) return;
        note("send job step answered " + std::to_string(flag));
        if (flag != 1) return;
        s.setRouteFlag(0x45000058);
        Job *job = new Job();
        job->get_ref(nullptr);
        Element *e = job;
        _result = s.skiprecord() && Element::route_decode(s, e);
        UiLink<Step> *cur = nullptr;
        Step *st = _result ? job->getFirstStep(cur) : nullptr;
        if (st) {
            note("recovered job " + std::string(st->id().data()));
            step_id = st->id().data();
            got_step = true;
        }
        job->rel_ref(nullptr);
        s.encode();
        int one = 1;
        if (_result) _result = s.route(one) && s.endofrecord(1);
    }
    int reInit(int) override { return 0; }

  private:
    string _id;
};

class AvailableOut : public OutboundTransAction {
  public:
    AvailableOut() : OutboundTransAction(MZ_CMD_AVAILABLE_STARTER, MZ_SOCKET_STREAM) {}
    void do_command() override {
        int pid = int(getpid());
        _result = _stream->route(pid) && _stream->endofrecord(1);
    }
};

class StatusOut : public OutboundTransAction {
  public:
    explicit StatusOut(int state, int exitStatus = 0)
        : OutboundTransAction(MZ_CMD_JOB_STATUS, MZ_SOCKET_STREAM),
          _state(state),
          _exit(exitStatus) {}
    void do_command() override {
        Status *st = new Status();
        st->get_ref(nullptr);
        st->state(_state);
        st->exitStatus(_exit);
        string id(step_id.c_str());
        Element *e = st;
        _result =
            _stream->route(id) && Element::route_encode(*_stream, e) && _stream->endofrecord(1);
        st->rel_ref(nullptr);
        if (!_result) return;
        _stream->decode();
        int v = 0;
        _result = _stream->skiprecord() && _stream->route(v);
        note("status " + std::to_string(_state) + " answered " + std::to_string(v));
        _stream->encode();
    }

  private:
    int _state;
    int _exit;
};

void send(MachineQueue *q, OutboundTransAction *tx) {
    q->enQueue(tx, nullptr);
    // The queue sends in order; a short pause lets it go out before the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Before the starter ends: what it queued is sent and answered (on a busy
// machine that can take a while; an ending process would lose it).
void drain(MachineQueue *q) { q->waitIdle(60000); }

// One order in the direct form (code, step id, dispatch time; one int).
class OrderOut : public OutboundTransAction {
  public:
    OrderOut(int code, const char *id, std::atomic<int> *answer)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _id(id), _answer(answer) {}
    void do_command() override {
        int64_t when = 1700000000;
        _result = _stream->route(_id) && _stream->route(when) && _stream->endofrecord(1);
        if (!_result) return;
        _stream->decode();
        int v = 0;
        _result = _stream->skiprecord() && _stream->route(v);
        if (_result) *_answer = v;
        _stream->encode();
    }
    int reInit(int) override { return 0; }

  private:
    string _id;
    std::atomic<int> *_answer;
};

// --order PORT CODE STEP: sends the order to the startd on this host and
// prints the answer (a test runs it as another user).
int send_order(int port, int code, const char *step) {
    MzConfig config;
    if (config.config("", 0) == 0) MzIdentity::configure(config);
    std::atomic<int> answer{-99};
    MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
    q->enQueue(new OrderOut(code, step, &answer), nullptr);
    for (int i = 0; i < 500 && answer == -99; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q->rel_ref(nullptr);
    printf("answer %d\n", answer.load());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--order") == 0)
        return send_order(atoi(argv[2]), atoi(argv[3]), argv[4]);
    // A session of its own, as the real starter: the startd counts the
    // step's CPU time by it.
    setsid();
    std::string comm, recover;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "-c") == 0) comm = argv[i + 1];
        if (strcmp(argv[i], "-s") == 0) recover = argv[i + 1];
    }
    if (comm.empty()) return 2;
    note_file = comm + "/fake_starter." + std::to_string(getpid());
    std::string args = "argv";
    for (int i = 0; i < argc; i++) args += std::string(" ") + argv[i];
    note(args);
    for (char **e = environ; *e; e++) note(std::string("env ") + *e);
    std::string fds = "fds";
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
            fds += std::string(" ") + e->d_name;
        }
        closedir(d);
    }
    note(fds);

    // COMM/fake_starter.mute: a starter that dies before its first status.
    // It leaves a child of the step in its session (its pid noted as
    // "child <pid>"), never announces itself and keeps the default
    // dispositions, so that the first signal of an order ends it.
    if (access((comm + "/fake_starter.mute").c_str(), F_OK) == 0) {
        pid_t child = fork();
        if (child == 0) {
            for (;;) pause();
        }
        note("child " + std::to_string(child));
        note("mute");
        for (;;) pause();
    }

    // The core's signal thread takes the signals; the handlers only note
    // them for the main loop.
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
        Thread::register_signal_handler(sig, on_signal);

    MzConfig config;
    if (config.config("", 0) == 0) MzIdentity::configure(config);

    CommandTable table;
    table.registerCommand(MZ_CMD_JOB_STEP, "JobStepCmd", &CommandDriver<JobStepIn>::run);
    table.registerCommand(MZ_CMD_JOB_LIMIT, "JobLimit", &CommandDriver<JobLimitIn>::run);
    for (int code :
         {MZ_CMD_MOVE_SPOOL_JOBS, MZ_CMD_SEND_MASTER_PORT, MZ_CMD_CKPT_ORDER,
          MZ_CMD_INITIATE_EXECUTABLE, MZ_CMD_COMPLETE_JOB, MZ_CMD_PREEMPT_JOB, MZ_CMD_JOB_RESUME})
        table.registerCommand(code, &CommandDriver<RelayIn>::run);
    // The endpoint is made before its listener, so that it outlives it: on
    // every return the listener's destructor stops it while it still reads
    // the endpoint.
    UnixListenInfo info((comm + "/." + std::to_string(getpid()) + "_startd_sun").c_str());
    Listener listener(&table);
    if (listener.startUnixStream(&info) != 0) return 3;

    // COMM/fake_starter.wait: how long, in milliseconds, it waits for its
    // step (10 seconds without it).
    int wait_ms = 10000;
    if (FILE *f = fopen((comm + "/fake_starter.wait").c_str(), "r")) {
        if (fscanf(f, "%d", &wait_ms) != 1 || wait_ms < 0) wait_ms = 10000;
        fclose(f);
    }

    MachineQueue *q = new MachineQueue((comm + "/startd_unix_stream").c_str(), MZ_SOCKET_STREAM);
    if (!recover.empty()) {
        send(q, new SendJobStepOut(recover));
        for (int i = 0; i < wait_ms / 10 && !got_step; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!got_step) {
            note("no step");
            return 4;
        }
        // What a recovering starter finds of a step that ran: it is vacated.
        send(q, new StatusOut(Status::VACATED));
        drain(q);
        q->rel_ref(nullptr);
        listener.stop();
        return 0;
    }
    send(q, new AvailableOut());
    for (int i = 0; i < wait_ms / 10 && !got_step; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!got_step) {
        note("no step");
        return 4;
    }
    // COMM/fake_starter.burn: a child of the step spins for that many
    // seconds of CPU.
    if (FILE *f = fopen((comm + "/fake_starter.burn").c_str(), "r")) {
        int secs = 0;
        if (fscanf(f, "%d", &secs) != 1) secs = 0;
        fclose(f);
        if (fork() == 0) {
            struct timespec t0;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
            for (;;) {
                struct timespec t;
                clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
                if (t.tv_sec - t0.tv_sec >= secs) _exit(0);
            }
        }
    }
    send(q, new StatusOut(Status::READY));
    send(q, new StatusOut(Status::RUNNING));
    // COMM/fake_starter.quit: it ends without the step's end, as a starter
    // that gave up sending its final status.
    if (access((comm + "/fake_starter.quit").c_str(), F_OK) == 0) {
        drain(q);
        note("quit");
        q->rel_ref(nullptr);
        listener.stop();
        return 0;
    }
    if (FILE *f = fopen((comm + "/fake_starter.complete").c_str(), "r")) {
        int code = 0;
        if (fscanf(f, "%d", &code) != 1) code = 0;
        fclose(f);
        note("complete " + std::to_string(code));
        send(q, new StatusOut(Status::COMPLETED, code));
        drain(q);
        std::string linger = comm + "/fake_starter.linger";
        for (int waited = 0; waited < 60000 && access(linger.c_str(), F_OK) == 0; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q->rel_ref(nullptr);
        listener.stop();
        return 0;
    }

    int sig = -1;
    for (int waited = 0; waited < 60000 && sig < 0; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int *flag : {&usr1, &usr2})
            if (__atomic_exchange_n(flag, 0, __ATOMIC_SEQ_CST))
                note("signal " + std::to_string(flag == &usr1 ? SIGUSR1 : SIGUSR2));
        sig = __atomic_load_n(&ending, __ATOMIC_SEQ_CST);
    }
    note("signal " + std::to_string(sig));
    send(q, new StatusOut(sig == SIGINT ? Status::REMOVED : Status::VACATED));
    drain(q);
    q->rel_ref(nullptr);
    listener.stop();
    return 0;
}
