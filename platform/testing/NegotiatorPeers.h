// What the negotiator's daemon tests share: the fixture that runs the daemon
// in a test cluster, and what they play on loopback: a client that sends one
// code (with a body of the test's) and reads one integer answer, the
// schedd's JobNew, the listening side of a peer (master, schedd) that checks
// each connection's credential and hands the stream to the test's own
// handler, and a schedd port that records the start orders.
#ifndef CM_NEGOTIATORPEERS_TESTUTIL_H
#define CM_NEGOTIATORPEERS_TESTUTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/datum.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/MzTestCluster.h"

namespace mztest {

inline int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// A request with an empty body that reads one integer answer.
class AskOut : public OutboundTransAction {
  public:
    AskOut(int code, std::atomic<int> *answer, std::atomic<int> *done)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _answer(answer), _done(done) {}
    void do_command() override {
        _result = _stream->endofrecord(TRUE);
        if (!_result) return;
        _stream->decode();
        int v = 0;
        _result = _stream->skiprecord() && _stream->route(v);
        if (_result) *_answer = v;
        _stream->encode();
    }
    // A few resends while the daemon's listeners come up.
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }

  private:
    std::atomic<int> *_answer;
    std::atomic<int> *_done;
};

// Sends code to port on this host and gives the answer (INT_MIN when none
// came within 5 s).
inline int ask(int port, int code) {
    std::atomic<int> answer{INT_MIN}, done{0};
    MachineQueue *q = new MachineQueue("localhost", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(100);
    q->enQueue(new AskOut(code, &answer, &done), nullptr);
    wait_for([&] { return done.load() != 0; }, 5000);
    q->rel_ref("test");
    return answer.load();
}

// A connection to port on this host's loopback address (from the address
// source when given) whose batch carries this process's credential; its
// reads and writes time out after timeout_ms. Null when the connection or
// the credential could not be made.
inline std::unique_ptr<MzStream> open_session(int port, const std::string &source = "",
                                              int timeout_ms = 5000) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (!source.empty()) {
        struct sockaddr_in b = {};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &b.sin_addr);
        if (bind(fd, (struct sockaddr *)&b, sizeof b) != 0) {
            close(fd);
            return nullptr;
        }
    }
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return nullptr;
    }
    FileDesc *d = new FileDesc(fd);
    d->setTimeout(timeout_ms);
    auto s = std::make_unique<MzStream>(d);
    if (!(sendIdentity(*s) && s->endofrecord(TRUE))) return nullptr;
    return s;
}

// open_session, tried again until it succeeds or within_ms have passed
// (while the daemon's listeners come up).
inline std::unique_ptr<MzStream> wait_for_session(int port, int within_ms = 5000) {
    std::unique_ptr<MzStream> s;
    wait_for([&] { return (s = open_session(port)) != nullptr; }, within_ms);
    return s;
}

// Ends the batch of a session (code 0).
inline void end_session(MzStream &s) {
    s.encode();
    int zero = 0;
    s.route(zero);
    s.endofrecord(TRUE);
}

// One transaction on an authenticated connection to port on this host
// (from source when given): the code, what write puts, then one int read
// within read_ms. The connection is tried again for retry_ms (while the
// daemon's listeners come up). INT_MIN when nothing was answered.
inline int exchange(int port, int code, const std::function<bool(MzStream &)> &write,
                    const std::string &source = "", int read_ms = 3000, int retry_ms = 0) {
    std::unique_ptr<MzStream> s = open_session(port, source, read_ms);
    if (!s && retry_ms > 0)
        wait_for([&] { return (s = open_session(port, source, read_ms)) != nullptr; }, retry_ms);
    if (!s) return INT_MIN;
    s->encode();
    if (!(s->route(code) && write(*s) && s->endofrecord(TRUE))) return INT_MIN;
    s->decode();
    int answer = INT_MIN;
    if (!(s->skiprecord() && s->route(answer))) answer = INT_MIN;
    end_session(*s);
    return answer;
}

// A machine update of a startd (code 20) or a schedd (code 19): one datum
// holding the routed machine, as those daemons send it; reads the one-int
// answer of a schedd's update.
class MachineReportOut : public OutboundTransAction {
  public:
    MachineReportOut(int code, MzMachine *m, std::atomic<int> *answer, std::atomic<int> *done)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _answer(answer), _done(done) {
        MzStream out(&_block, 0);
        Element::route_encode(out, m);
        out.endofrecord(1);
    }
    ~MachineReportOut() override { free(_block.dptr); }
    void do_command() override {
        datum copy = _block;
        _result = _stream->route(copy) && _stream->endofrecord(TRUE);
        if (!_result) return;
        // A startd's update is not answered.
        if (command() == 20) {
            *_answer = 1;
            return;
        }
        _stream->decode();
        int v = 0;
        _result = _stream->skiprecord() && _stream->route(v);
        if (_result) *_answer = v;
        _stream->encode();
    }
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }

  private:
    datum _block{nullptr, 0};
    std::atomic<int> *_answer;
    std::atomic<int> *_done;
};

// Sends an update of m (code 20 from a startd, 19 from a schedd) to the
// collector port on this host; the answer (INT_MIN when none came within
// 5 s). A startd's update gets none: 1 once it was sent.
inline int report_machine(int port, MzMachine *m, int code = 20) {
    std::atomic<int> answer{INT_MIN}, done{0};
    MachineQueue *q = new MachineQueue("localhost", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(100);
    q->enQueue(new MachineReportOut(code, m, &answer, &done), nullptr);
    wait_for([&] { return done.load() != 0; }, 5000);
    q->rel_ref("test");
    return answer.load();
}

// Listens on port and serves each connection on its own thread in turn:
// the batch's credential is read, then serve(stream, authenticated) runs;
// when it returns false no further connection is taken. Stops taking
// connections after limit_ms (0: until destroyed).
class FakePeer {
  public:
    using Handler = std::function<bool(MzStream &, bool)>;
    FakePeer(int port, Handler serve, int limit_ms = 0)
        : _serve(std::move(serve)), _limit_ms(limit_ms) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        _ok = bind(_fd, (struct sockaddr *)&a, sizeof a) == 0 && listen(_fd, 4) == 0;
        if (_ok) _thread = std::thread([this] { run(); });
    }
    ~FakePeer() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        close(_fd);
    }
    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;
    bool ok() const { return _ok; }

  private:
    void run() {
        for (int waited = 0; !_stop && (_limit_ms == 0 || waited < _limit_ms); waited += 50) {
            struct pollfd p = {_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            FileDesc *fd = new FileDesc(c);
            fd->setTimeout(5000);
            MzStream s(fd);
            MzIdentity who;
            bool authenticated = receiveIdentity(s, who) == MZ_IDENTITY_OK;
            if (!_serve(s, authenticated)) return;
        }
    }
    Handler _serve;
    int _limit_ms;
    int _fd = -1;
    bool _ok = false;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// A JobNew transaction (code 7) as the schedd sends it: the jobs, the
// ending integer 9, then one integer answer into answer; done is set once
// the transaction leaves the queue. Holds a reference to each job.
class JobNewOut : public OutboundTransAction {
  public:
    JobNewOut(std::vector<Job *> jobs, std::atomic<int> *answer, std::atomic<int> *done)
        : OutboundTransAction(MZ_CMD_JOB_NEW, MZ_SOCKET_STREAM),
          _jobs(std::move(jobs)),
          _answer(answer),
          _done(done) {}
    JobNewOut(Job *job, std::atomic<int> *answer, std::atomic<int> *done)
        : JobNewOut(std::vector<Job *>{job}, answer, done) {}
    ~JobNewOut() override {
        for (Job *j : _jobs) j->rel_ref("test");
    }
    void do_command() override {
        for (Job *j : _jobs) {
            Element *e = j;
            if (!Element::route_encode(*_stream, e)) {
                _result = 0;
                return;
            }
        }
        Element *end = Element::allocate_int(9);
        _result = Element::route_encode(*_stream, end) && _stream->endofrecord(TRUE);
        end->deallocate();
        if (!_result) return;
        _stream->decode();
        int v = 0;
        _result = _stream->skiprecord() && _stream->route(v);
        if (_result) *_answer = v;
        _stream->skiprecord();
        _stream->encode();
    }
    // A few resends while the daemon's listeners come up.
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }

  private:
    std::vector<Job *> _jobs;
    std::atomic<int> *_answer;
    std::atomic<int> *_done;
};

// The schedd's port. Every order on an authenticated connection is recorded
// in the order it came with its leading strings where the test reads them
// (the step id of a start order (3) and of a scale-across dispatch (110);
// the step id and the messages of a
// JobNotRun order (65); the step id and the reason of a preempt order (95))
// and answered 1; a resend of all jobs (25) is answered with an empty list.
class FakeScheddPort {
  public:
    struct Order {
        int code;
        std::vector<std::string> items;
    };
    // distribute_answer: the answer to a distribution order (173); 0 is a
    // schedd that takes it, 1 one that does not know the job.
    explicit FakeScheddPort(int port, int distribute_answer = 1)
        : _distribute_answer(distribute_answer),
          _peer(port, [this](MzStream &s, bool authenticated) {
              if (authenticated) serve(s);
              return true;
          }) {}
    bool ok() const { return _peer.ok(); }
    std::vector<Order> orders() {
        std::lock_guard<std::mutex> l(_m);
        return _orders;
    }
    int count(int code) {
        int n = 0;
        for (const Order &o : orders()) n += o.code == code;
        return n;
    }
    // The step ids of the orders of one code.
    std::vector<std::string> ids(int code) {
        std::vector<std::string> out;
        for (const Order &o : orders())
            if (o.code == code) out.push_back(o.items[0]);
        return out;
    }
    std::vector<std::string> started() { return ids(3); }
    // (step id, messages) of the JobNotRun orders.
    std::vector<std::pair<std::string, std::string>> not_run() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Order &o : orders())
            if (o.code == 65) out.push_back({o.items[0], o.items[1]});
        return out;
    }

  private:
    static int strings_of(int code) {
        switch (code) {
            case 3:
            case 110:
                return 1;
            case 65:
            case 95:
                return 2;
            default:
                return 0;
        }
    }
    void serve(MzStream &s) {
        for (;;) {
            s.decode();
            int code = -1;
            if (!s.skiprecord() || !s.route(code) || code == 0) return;
            Order o{code, {}};
            for (int i = 0; i < strings_of(code); i++) {
                string item;
                if (!s.route(item)) return;
                o.items.push_back(item.data());
            }
            {
                std::lock_guard<std::mutex> l(_m);
                _orders.push_back(std::move(o));
            }
            s.encode();
            bool ok;
            if (code == 25) {
                Element *end = Element::allocate_int(9);
                ok = Element::route_encode(s, end);
                end->deallocate();
            } else {
                int ack = code == 173 ? _distribute_answer : 1;
                ok = s.route(ack);
            }
            if (!ok || !s.endofrecord(TRUE)) return;
        }
    }
    std::mutex _m;
    std::vector<Order> _orders;
    int _distribute_answer;
    FakePeer _peer;  // last: its thread uses the members above
};

// What a test job is made of: bob's, from a schedd's host, one step in
// class small of one node with one task.
struct JobShape {
    int instances = 1;        // the node's instances, at least and at most
    int64_t wall_clock = -1;  // the hard wall-clock limit; -1 leaves it unset
    // A scale-across step, its job with the cluster record of one submitted
    // and scheduled on cluster; distributed marks the copy a schedd hands
    // to a local cluster.
    bool scale_across = false;
    bool distributed = false;
    std::string cluster = "east";
};

// The caller holds one reference.
inline Job *make_job(const std::string &schedd_host, int number,
                     const JobShape &shape = JobShape()) {
    Job *j = new Job;
    j->schedd_host = schedd_host.c_str();
    j->number = number;
    j->queue_date = time(nullptr);
    Credential *cred = new Credential;
    cred->user_name = "bob";
    j->setCredential(cred);
    if (shape.scale_across) {
        ClusterInfo *info = new ClusterInfo;
        info->submitting_cluster = shape.cluster.c_str();
        info->scheduling_cluster = shape.cluster.c_str();
        j->setClusterInfo(info);
    }
    JobStep *st = new JobStep;
    st->number = 0;
    st->editStepVars().step_class = "small";
    if (shape.scale_across) st->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
    if (shape.distributed) st->editStepVars().flags |= 0x2000;  // in the routed flags word
    if (shape.wall_clock != -1) st->editStepVars().wall_clock_limit._hard = shape.wall_clock;
    Node *node = new Node;
    node->min_instances = node->max_instances = shape.instances;
    Task *t = new Task;
    t->num_tasks = 1;
    node->addTask(t);
    st->addNode(node);
    j->addStep(st);
    j->get_ref("test");
    return j;
}

// Sends the jobs (their references taken over) in one JobNew transaction
// to a negotiator's port on this host; the answer, or INT_MIN when none
// came within a minute (a loaded sanitizer run can take seconds). The
// transaction writes its outcome when it ends: one that never ends keeps
// it (left allocated), so a late end writes nothing freed.
inline int send_jobs_to(int port, std::vector<Job *> jobs) {
    struct Outcome {
        std::atomic<int> answer{INT_MIN}, done{0};
    };
    Outcome *o = new Outcome;
    MachineQueue *q = new MachineQueue("localhost", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(100);
    q->enQueue(new JobNewOut(std::move(jobs), &o->answer, &o->done), nullptr);
    const bool ended = wait_for([&] { return o->done.load() != 0; }, 60000);
    q->rel_ref("test");
    const int answer = o->answer.load();
    if (ended) delete o;
    return answer;
}

// The frame of a test that runs the negotiator daemon: a test cluster with
// its own munged, the daemon's log and output, and its start.
class NegotiatorDaemonFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
    }
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    static std::string negotiator_path() { return MIROZ_BINARY_DIR "/cm/Miroz_negotiator"; }
    std::string log_file() const { return cluster.dir() + "/log/CMLog"; }
    std::string log() const { return read_file(log_file()); }
    std::string out() const { return read_file(cluster.dir() + "/Miroz_negotiator.out"); }

    // Writes the configuration (config and admin after the cluster's own
    // lines) and starts the negotiator in the foreground, env added to its
    // environment; the child once its log says it is starting up, else null.
    Child *start_negotiator(const std::string &config, const std::string &admin = "",
                            const std::vector<std::string> &env = {}) {
        cluster.write_config(config, admin);
        Child *c = cluster.start(negotiator_path(), {"-f"}, env);
        if (c == nullptr ||
            !cluster.wait_for_log(log_file(), "MIROZ_NEGOTIATOR STARTING UP", 30000))
            return nullptr;
        return c;
    }

    // Reports this host's startd as idle with 2 CPUs to the collector port;
    // the answer as report_machine gives it.
    int idle_startd_update() {
        MzMachine *m = new MzMachine(string(cluster.host().c_str()));
        m->get_ref("test");
        m->set_cpus(2);
        m->set_startd_state(string("Idle"));
        m->set_startd_configtime(1000);
        int answer = report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m);
        m->rel_ref("test");
        return answer;
    }

    // A job of bob's from this host's schedd: one serial step of one task in
    // class small; wall_clock -1 leaves its limit unset. The caller holds
    // one reference.
    Job *small_serial_job(int number, int64_t wall_clock = -1) const {
        JobShape shape;
        shape.wall_clock = wall_clock;
        return make_job(cluster.host(), number, shape);
    }

    // The jobs to the negotiator port (send_jobs_to).
    int send_jobs(std::vector<Job *> jobs) {
        return send_jobs_to(cluster.port("NEGOTIATOR_PORT"), std::move(jobs));
    }

    TestCluster cluster;
};

}  // namespace mztest

#endif
