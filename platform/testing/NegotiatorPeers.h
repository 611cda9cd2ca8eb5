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

int count_of(const std::string &text, const std::string &what);

// A request with an empty body that reads one integer answer.
class AskOut : public OutboundTransAction {
  public:
    AskOut(int code, std::atomic<int> *answer, std::atomic<int> *done)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _answer(answer), _done(done) {}
    void do_command() override;
    // A few resends while the daemon's listeners come up.
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override;

  private:
    std::atomic<int> *_answer;
    std::atomic<int> *_done;
};

// Sends code to port on this host and gives the answer (INT_MIN when none
// came within 5 s).
int ask(int port, int code);

// A connection to port on this host's loopback address (from the address
// source when given) whose batch carries this process's credential; its
// reads and writes time out after timeout_ms. Null when the connection or
// the credential could not be made.
std::unique_ptr<MzStream> open_session(int port, const std::string &source = "",
                                       int timeout_ms = 5000);

// open_session, tried again until it succeeds or within_ms have passed
// (while the daemon's listeners come up).
std::unique_ptr<MzStream> wait_for_session(int port, int within_ms = 5000);

// Ends the batch of a session (code 0).
void end_session(MzStream &s);

// One transaction on an authenticated connection to port on this host
// (from source when given): the code, what write puts, then one int read
// within read_ms. The connection is tried again for retry_ms (while the
// daemon's listeners come up). INT_MIN when nothing was answered.
int exchange(int port, int code, const std::function<bool(MzStream &)> &write,
             const std::string &source = "", int read_ms = 3000, int retry_ms = 0);

// A machine update of a startd (code 20) or a schedd (code 19): one datum
// holding the routed machine, as those daemons send it; reads the one-int
// answer of a schedd's update.
class MachineReportOut : public OutboundTransAction {
  public:
    MachineReportOut(int code, MzMachine *m, std::atomic<int> *answer, std::atomic<int> *done);
    ~MachineReportOut() override { free(_block.dptr); }
    void do_command() override;
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override;

  private:
    datum _block{nullptr, 0};
    std::atomic<int> *_answer;
    std::atomic<int> *_done;
};

// Sends an update of m (code 20 from a startd, 19 from a schedd) to the
// collector port on this host; the answer (INT_MIN when none came within
// 5 s). A startd's update gets none: 1 once it was sent.
int report_machine(int port, MzMachine *m, int code = 20);

// Listens on port and serves each connection on its own thread in turn:
// the batch's credential is read, then serve(stream, authenticated) runs;
// when it returns false no further connection is taken. Stops taking
// connections after limit_ms (0: until destroyed).
class FakePeer {
  public:
    using Handler = std::function<bool(MzStream &, bool)>;
    FakePeer(int port, Handler serve, int limit_ms = 0);
    ~FakePeer();
    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;
    bool ok() const { return _ok; }

  private:
    void run();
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
    ~JobNewOut() override;
    void do_command() override;
    // A few resends while the daemon's listeners come up.
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override;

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
    std::vector<Order> orders();
    int count(int code);
    // The step ids of the orders of one code.
    std::vector<std::string> ids(int code);
    std::vector<std::string> started() { return ids(3); }
    // (step id, messages) of the JobNotRun orders.
    std::vector<std::pair<std::string, std::string>> not_run();

  private:
    static int strings_of(int code);
    void serve(MzStream &s);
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
Job *make_job(const std::string &schedd_host, int number, const JobShape &shape = JobShape());

// Sends the jobs (their references taken over) in one JobNew transaction
// to a negotiator's port on this host; the answer, or INT_MIN when none
// came within a minute (a loaded sanitizer run can take seconds). The
// transaction writes its outcome when it ends: one that never ends keeps
// it (left allocated), so a late end writes nothing freed.
int send_jobs_to(int port, std::vector<Job *> jobs);

// The frame of a test that runs the negotiator daemon: a test cluster with
// its own munged, the daemon's log and output, and its start.
class NegotiatorDaemonFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    static std::string negotiator_path() { return MIROZ_BINARY_DIR "/cm/Miroz_negotiator"; }
    std::string log_file() const { return cluster.dir() + "/log/CMLog"; }
    std::string log() const { return read_file(log_file()); }
    std::string out() const { return read_file(cluster.dir() + "/Miroz_negotiator.out"); }

    // Writes the configuration (config and admin after the cluster's own
    // lines) and starts the negotiator in the foreground, env added to its
    // environment; the child once its log says it is starting up, else null.
    Child *start_negotiator(const std::string &config, const std::string &admin = "",
                            const std::vector<std::string> &env = {});

    // Reports this host's startd as idle with 2 CPUs to the collector port;
    // the answer as report_machine gives it.
    int idle_startd_update();

    // A job of bob's from this host's schedd: one serial step of one task in
    // class small; wall_clock -1 leaves its limit unset. The caller holds
    // one reference.
    Job *small_serial_job(int number, int64_t wall_clock = -1) const;

    // The jobs to the negotiator port (send_jobs_to).
    int send_jobs(std::vector<Job *> jobs);

    TestCluster cluster;
};

}  // namespace mztest

#endif
