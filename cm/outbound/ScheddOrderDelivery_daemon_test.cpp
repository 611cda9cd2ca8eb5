// The negotiator's orders delivered by real machine queues to a fake schedd
// and a fake startd on loopback (with a private munged for the
// connections' credentials): what each answer does to the step, resends
// after a failed send while the schedd is up, giving up once it is down,
// refusals that are dropped, the resend of all jobs, the startd notices and
// the machine clean-up request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/inbound/CleanMachCommand.h"
#include "cm/outbound/CmOrders.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/outbound/JobTerminateCommand.h"
#include "cm/outbound/StepLimitOutboundTransaction.h"
#include "cm/outbound/JobStartCommand.h"
#include "cm/outbound/MoveJobOutboundTransaction.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/state/cmQueueSupport.h"
#include "coremz/model/Credential.h"
#include "coremz/model/MzMoveJobParms.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/model/Node.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Element.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorFixture.h"
#include "testing/NegotiatorPeers.h"

namespace {

bool has(LogCapture &log, const std::string &part) {
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// A daemon's port played by the test: each order's code is recorded and
// handed, with the stream positioned after it, to the test's handler,
// which reads the items and answers; a handler that returns false hangs
// up. The end of a batch (code 0) ends the connection.
class FakeDaemon {
  public:
    using Handler = std::function<bool(int code, MzStream &s)>;
    FakeDaemon(int port, Handler h)
        : _handler(std::move(h)), _peer(port, [this](MzStream &s, bool authenticated) {
              if (authenticated) serve(s);
              return true;
          }) {}
    bool ok() const { return _peer.ok(); }
    std::vector<int> codes() {
        std::lock_guard<std::mutex> l(_m);
        return _codes;
    }
    int count(int code) {
        int n = 0;
        for (int c : codes()) n += c == code;
        return n;
    }

  private:
    void serve(MzStream &s) {
        for (;;) {
            s.decode();
            int code = -1;
            if (!s.skiprecord() || !s.route(code) || code == 0) return;
            {
                std::lock_guard<std::mutex> l(_m);
                _codes.push_back(code);
            }
            if (!_handler(code, s)) return;
        }
    }
    Handler _handler;
    std::mutex _m;
    std::vector<int> _codes;
    mztest::FakePeer _peer;  // last: its thread uses the members above
};

// Writes one integer answer in a record of its own.
bool reply(MzStream &s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

class DeliveryTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        set_up(schedd, true);
        port = mztest::free_loopback_port();
        ASSERT_GT(port, 0);
        exec = new cmMachine("m1");
        Machine::add_machine(exec);
    }
    void TearDown() override {
        for (cmStep *s : admitted)
            if (s->state_code != Step::TERMINATED) move(s, Step::TERMINATED);
        // The queues hold their machines: let them go first.
        for (cmMachine *m : {schedd, exec}) {
            if (m->schedd_queue) m->schedd_queue->rel_ref("test");
            m->schedd_queue = nullptr;
            if (m->startd_queue) m->startd_queue->rel_ref("test");
            m->startd_queue = nullptr;
        }
        Machine::remove_machine(exec);
        NegotiatorFixture::TearDown();
        MzIdentity::setSocket(nullptr);
    }

    void set_up(cmMachine *m, bool up) {
        m->machine_lock.p();
        if (up)
            m->state_flags |= cmMachine::SCHEDD_UP;
        else
            m->state_flags &= ~cmMachine::SCHEDD_UP;
        m->machine_lock.v();
    }

    // The schedd's queue toward the fake schedd on port.
    MachineQueue *schedd_queue(int p) {
        MachineQueue *q = new MachineQueue("127.0.0.1", p, MZ_SOCKET_STREAM);
        q->setRetryDelay(50);
        q->setTimeout(2000);
        schedd->schedd_queue = q;
        return q;
    }
    bool drained(MachineQueue *q) {
        return mztest::wait_for([&] { return q->pending() == 0; }, 60000);
    }

    // An initialised step admitted into the queues in state (with the step
    // flags given).
    cmStep *admitted_step(int number, int state = Step::IDLE, int flags = 0) {
        cmJob *job = routed_job("carl", {{"batch", "lab", state}}, number);
        cmStep *s = steps_of(job)[0];
        s->flags |= flags;
        EXPECT_EQ(1, s->initialize());
        string id = s->id();
        EXPECT_EQ(1, negotiator->global_steppath.enqueue(s, &id));
        admitted.push_back(s);
        EXPECT_EQ(1, negotiator->add_step_queue(s));
        return s;
    }
    // The same, then Pending on exec.
    cmStep *pending_step(int number) {
        cmStep *s = admitted_step(number);
        s->_first_machine = exec;
        s->_run_mach[0] = exec;
        s->_run_mach_count = 1;
        move(s, Step::PENDING);
        s->dispatched(time(nullptr));
        return s;
    }
    void move(cmStep *s, int state) {
        with_control([&] {
            s->contextLock(nullptr);
            negotiator->dequeue_step(s);
            if (s->state_code != state) s->changeState(state);
            negotiator->enqueue_step(s);
            s->contextUnLock(nullptr);
        });
    }
    int state_of(cmStep *s) {
        s->contextReadLock(nullptr);
        int st = s->state_code;
        s->contextUnLock(nullptr);
        return st;
    }

    // Reads a start order's items: the step id and the step.
    static bool read_start(MzStream &s, std::string *id = nullptr) {
        string got;
        Element *e = nullptr;
        bool ok = s.route(got) && Element::route_decode(s, e, [](Element *x) -> Element * {
                      return dynamic_cast<Step *>(x);
                  });
        if (e) Element::discard(e);
        if (id) *id = got.data();
        return ok;
    }

    mztest::TestCluster cluster;
    int port = -1;
    cmMachine *exec = nullptr;
    std::vector<cmStep *> admitted;
};

TEST_F(DeliveryTest, AStartAnsweredOneIsStartingAndOneAnsweredZeroStaysPendingUnsent) {
    std::atomic<int> next_answer{1};
    FakeDaemon fake(port, [&](int code, MzStream &s) {
        if (code != 3 || !read_start(s)) return false;
        return reply(s, next_answer.exchange(0));
    });
    ASSERT_TRUE(fake.ok());
    cmStep *a = pending_step(1);
    cmStep *b = pending_step(2);
    MachineQueue *q = schedd_queue(port);
    q->enQueue(JobStartCommand::make(a), schedd);
    q->enQueue(JobStartCommand::make(b), schedd);
    ASSERT_TRUE(drained(q));
    EXPECT_EQ(Step::STARTING, state_of(a));
    EXPECT_EQ(Step::PENDING, state_of(b));
    usleep(300 * 1000);
    EXPECT_EQ(2, fake.count(3)) << "the start answered 0 is not sent again";
}

// A schedd that refuses a start says why after its answer: the step keeps
// the reason as its message (what mzq -s and mzq -l show), and the order is
// done: it is not sent again.
TEST_F(DeliveryTest, AStartRefusedWithAReasonLeavesTheReasonOnTheStepAndIsNotResent) {
    FakeDaemon fake(port, [&](int code, MzStream &s) {
        if (code != 3 || !read_start(s)) return false;
        s.encode();
        int ack = -1;
        string why(
            "Step was refused: its master machine is not among the machines it was "
            "given.\n");
        return s.route(ack) && s.route(why) && s.endofrecord(TRUE);
    });
    ASSERT_TRUE(fake.ok());
    cmStep *a = pending_step(1);
    MachineQueue *q = schedd_queue(port);
    q->enQueue(JobStartCommand::make(a), schedd);
    ASSERT_TRUE(drained(q));
    string messages;
    a->getMessages(messages);
    EXPECT_NE(std::string::npos,
              std::string(messages.data()).find("its master machine is not among the machines"))
        << messages.data();
    EXPECT_EQ(Step::PENDING, state_of(a))
        << "the schedd's Rejected report moves it, not the answer";
    EXPECT_EQ(0, q->pending()) << "nothing is queued again";
    EXPECT_EQ(1, fake.count(3));
}

TEST_F(DeliveryTest, AStartIsResentWhileTheScheddIsUpAndGivenUpOnceItIsDown) {
    // The schedd reads the order and hangs up without answering.
    FakeDaemon fake(port, [&](int code, MzStream &s) {
        if (code == 3) read_start(s);
        return false;
    });
    ASSERT_TRUE(fake.ok());
    cmStep *s = pending_step(3);
    int key_before = s->job_key;
    EXPECT_NE(cmStep::NO_JOB_KEY, key_before);
    LogCapture log(D_ALWAYS | D_MUSTER);
    MachineQueue *q = schedd_queue(port);
    q->enQueue(JobStartCommand::make(s), schedd);
    ASSERT_TRUE(mztest::wait_for([&] { return fake.count(3) >= 3; }, 5000));
    EXPECT_EQ(Step::PENDING, state_of(s));
    set_up(schedd, false);
    ASSERT_TRUE(drained(q));
    EXPECT_TRUE(has(log, "Job Start will not be retried."));
    EXPECT_EQ(Step::IDLE, state_of(s));
    EXPECT_EQ(0, s->dispatch_time);
    EXPECT_EQ(cmStep::NO_JOB_KEY, s->job_key) << "the job key is given back";
    EXPECT_TRUE(step_queued(s));
}

TEST_F(DeliveryTest, GivingUpAPendingStepMissingFromItsClassQueueIsLoggedNotFatal) {
    FakeDaemon fake(port, [&](int, MzStream &) { return false; });
    ASSERT_TRUE(fake.ok());
    cmStep *s = pending_step(4);
    s->_user_class_rec->queued_queue.dequeue(s);  // the inconsistency
    set_up(schedd, false);
    LogCapture log(D_ALWAYS);
    MachineQueue *q = schedd_queue(port);
    q->enQueue(JobStartCommand::make(s), schedd);
    ASSERT_TRUE(drained(q));
    EXPECT_TRUE(has(log, "not in user class queue."));
    EXPECT_EQ(Step::IDLE, state_of(s));
}

TEST_F(DeliveryTest, ARefusedOrderIsDroppedAndTheNextStillArrives) {
    FakeDaemon fake(port, [&](int code, MzStream &s) {
        string id;
        int v = 0;
        if (!s.route(id) || !s.route(v)) return false;
        if (code == 4) {
            int hold1, hold2, hold3;
            if (!s.route(hold1) || !s.route(hold2) || !s.route(hold3)) return false;
            return reply(s, 0);  // refused
        }
        return reply(s, 1);
    });
    ASSERT_TRUE(fake.ok());
    cmStep *s = pending_step(5);
    LogCapture log(D_ALWAYS);
    MachineQueue *q = schedd_queue(port);
    q->enQueue(new JobFlagsCommand(s), schedd);
    q->enQueue(new JobPrioCommand(s), schedd);
    ASSERT_TRUE(drained(q));
    usleep(200 * 1000);
    EXPECT_EQ((std::vector<int>{4, 5}), fake.codes());
    EXPECT_TRUE(has(log, "refused JOB_FLAGS (4) for " + std::string(s->id().data())));
}

TEST_F(DeliveryTest, AScheddThatAnswersGarbageOrHangsUpMidReplyCostsALogLine) {
    std::atomic<int> calls{0};
    FakeDaemon fake(port, [&](int, MzStream &s) {
        string id;
        int prio = 0;
        if (!s.route(id) || !s.route(prio)) return false;
        int n = ++calls;
        s.encode();
        if (n == 1) {
            s.endofrecord(TRUE);  // an empty record: no integer in it
            return false;
        }
        if (n == 2) return false;  // gone before the answer
        return reply(s, 1);
    });
    ASSERT_TRUE(fake.ok());
    cmStep *s = pending_step(6);
    LogCapture log(D_ALWAYS);
    MachineQueue *q = schedd_queue(port);
    q->enQueue(new JobPrioCommand(s), schedd);
    ASSERT_TRUE(drained(q));
    EXPECT_EQ(3, calls.load());
    EXPECT_TRUE(has(log, "Error receiving JOB_PRIO ack from sched1"));
}

TEST_F(DeliveryTest, SendAllJobsAdmitsTheResentJobsAndNothingOnceTheScheddIsDown) {
    std::atomic<bool> go_down{false};
    FakeDaemon fake(port, [&](int code, MzStream &s) {
        if (code != 25) return reply(s, 1);
        if (go_down) set_up(schedd, false);
        Job *j = new Job;
        j->schedd_host = "sched1";
        j->number = go_down ? 21 : 20;
        j->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "carl";
        j->setCredential(cred);
        JobStep *st = new JobStep;
        st->editStepVars().step_class = "batch";
        st->editStepVars().group = "lab";
        Node *node = new Node;
        node->max_instances = 1;
        st->addNode(node);
        j->addStep(st);
        j->get_ref("test");
        s.encode();
        Element *e = j;
        Element *end = Element::allocate_int(9);
        bool ok =
            Element::route_encode(s, e) && Element::route_encode(s, end) && s.endofrecord(TRUE);
        end->deallocate();
        j->rel_ref("test");
        return ok;
    });
    ASSERT_TRUE(fake.ok());
    // A step the schedd no longer has, marked unverified as the schedd's
    // reset marks them.
    cmStep *gone = admitted_step(30);
    schedd->schedd_steppath.scan(&cmMachine::set_verify_on, nullptr, nullptr);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    MachineQueue *q = schedd_queue(port);
    q->enQueue(new SendAllJobsCommand(25), schedd);
    q->enQueue(new EnableNegotiatorQueueOutboundTransaction(118), schedd);
    ASSERT_TRUE(drained(q));
    EXPECT_EQ((std::vector<int>{25, 118}), fake.codes());
    string id("sched1.20");
    cmJob *got = negotiator->jobpath.find(&id);
    ASSERT_NE(nullptr, got) << "the resent job is admitted";
    EXPECT_TRUE(got->marks & cmJob::MARK_RESENT);
    EXPECT_EQ(Step::TERMINATED, state_of(gone)) << "not resent: ended as unverified";
    // Ended and let go at the end like the fixture's own jobs.
    jobs.push_back(got);
    for (cmStep *st : steps_of(got)) admitted.push_back(st);

    go_down = true;
    q->enQueue(new SendAllJobsCommand(25), schedd);
    ASSERT_TRUE(drained(q));
    EXPECT_TRUE(has(log, "Not continuing SendAllJobs because schedd on sched1 went down."));
    EXPECT_TRUE(has(log, "SendAllJobsCommand:Deleting cm job sched1.21 because schedd is down"));
    string id2("sched1.21");
    EXPECT_EQ(nullptr, negotiator->jobpath.find(&id2));
    usleep(200 * 1000);
    EXPECT_EQ(2, fake.count(25)) << "not sent again";
}

// The schedd answers the order for all its jobs only once it has served an
// order of its own to the negotiator (a status update, say), which the
// negotiator runs under its process-wide control: the negotiator waits for
// the jobs without the control, or both wait until a time-out.
TEST_F(DeliveryTest, SendAllJobsAwaitsTheScheddWithoutTheProcessWideControl) {
    std::atomic<int> control_taken{0};
    FakeDaemon fake(port, [&](int code, MzStream &s) {
        if (code != 25) return reply(s, 1);
        std::atomic<bool> got{false};
        std::thread other([&] {
            Thread::gainControl();
            got = true;
            Thread::loseControl();
        });
        control_taken = mztest::wait_for([&] { return got.load(); }, 20000) ? 1 : -1;
        other.join();
        // No jobs: the list's end alone.
        s.encode();
        Element *end = Element::allocate_int(9);
        bool ok = Element::route_encode(s, end) && s.endofrecord(TRUE);
        end->deallocate();
        return ok;
    });
    ASSERT_TRUE(fake.ok());
    MachineQueue *q = schedd_queue(port);
    q->setTimeout(120000);
    SendAllJobsCommand *order = new SendAllJobsCommand(25);
    order->get_ref("test");
    q->enQueue(order, schedd);
    ASSERT_TRUE(drained(q));
    EXPECT_EQ(1, control_taken.load()) << "the negotiator kept its control while it waited";
    EXPECT_EQ(std::vector<int>{25}, fake.codes());
    EXPECT_EQ(1, order->resultFlag());
    order->rel_ref("test");
}

TEST_F(DeliveryTest, AFakeStartdReceivesStepLimitAndVerifyJobs) {
    std::mutex m;
    std::vector<std::string> seen;
    FakeDaemon fake(port, [&](int code, MzStream &s) {
        if (code == 90) {
            string id;
            int kind = 0;
            if (!s.route(id) || !s.route(kind)) return false;
            std::lock_guard<std::mutex> l(m);
            seen.push_back(std::string(id.data()) + " " + std::to_string(kind));
            return reply(s, 1);
        }
        return true;  // 50: the empty record
    });
    ASSERT_TRUE(fake.ok());
    MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(50);
    exec->startd_queue = q;
    q->enQueue(new StepLimitOutboundTransaction(2, string("sched1.9.0")), exec);
    q->enQueue(new VerifyJobsOutboundTransaction, exec);
    ASSERT_TRUE(drained(q));
    ASSERT_TRUE(mztest::wait_for([&] { return fake.codes().size() == 2; }, 30000));
    EXPECT_EQ((std::vector<int>{90, 50}), fake.codes());
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(std::vector<std::string>{"sched1.9.0 2"}, seen);
}

TEST_F(DeliveryTest, AMoveGivenUpPutsTheStepsBackAndReadmitsAnIdleStepWithoutHold) {
    FakeDaemon fake(port, [&](int, MzStream &) { return false; });
    ASSERT_TRUE(fake.ok());
    cmStep *idle = admitted_step(10);
    cmStep *held = admitted_step(11, Step::HOLD, Step::FLAG_USER_HOLD);
    ASSERT_EQ(Step::HOLD, held->state_code);
    for (cmStep *s : {idle, held}) s->flags |= MoveJobOutboundTransaction::FLAG_BEING_MOVED;
    set_up(schedd, false);
    LogCapture log(D_ALWAYS | D_MUSTER);
    // The waiting command's port: the give-up is its final answer.
    std::mutex m;
    std::vector<std::pair<int, int>> answers;  // rc, final flag
    CommandTable table;
    struct Seen {
        std::mutex *m;
        std::vector<std::pair<int, int>> *answers;
    } seen{&m, &answers};
    table.registerCommand(MZ_CMD_REMOTE_RETURN, "RemoteReturnCmd",
                          [](MzStream &s, Machine *, void *arg) -> int {
                              Seen *w = static_cast<Seen *>(arg);
                              RemoteCmdAnswer a;
                              s.decode();
                              if (!a.route(s)) return 0;
                              s.skiprecord();
                              {
                                  std::lock_guard<std::mutex> l(*w->m);
                                  w->answers->push_back({a.rc, a.final_flag});
                              }
                              s.encode();
                              int one = 1;
                              return s.route(one) && s.endofrecord(1);
                          });
    Listener command(&table, &seen);
    InetListenInfo endpoint(0);
    ASSERT_EQ(0, command.startStream(&endpoint, 1));
    MzMoveJobParms *parms = new MzMoveJobParms(0);
    parms->job_id = "sched1.10";
    parms->has_requester = true;
    parms->requester.orig_host = "127.0.0.1";
    parms->requester.socket_port = endpoint.port;
    MachineQueue *q = schedd_queue(port);
    q->enQueue(new MoveJobOutboundTransaction(parms, string("sched1.10"), schedd, {idle, held}),
               schedd);
    ASSERT_TRUE(drained(q));
    EXPECT_EQ(1, fake.count(143)) << "the schedd is down: no resend";
    EXPECT_TRUE(has(log, "Job sched1.10 cannot be moved, cannot connect to the schedd on sched1."));
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{-2, 1}}), answers);
    }
    command.stop();
    EXPECT_EQ(Step::IDLE, state_of(idle));
    EXPECT_TRUE(step_queued(idle));
    EXPECT_EQ(Step::HOLD, state_of(held));
    EXPECT_TRUE(held->flags & Step::FLAG_USER_HOLD);
    for (cmStep *s : {idle, held})
        EXPECT_FALSE(s->flags & MoveJobOutboundTransaction::FLAG_BEING_MOVED) << s->id().data();
}

// The clean-up request's stream: an array element of names, written by
// the peer end of a socket pair before the request runs.
class CleanMachRequest {
  public:
    CleanMachRequest(const std::vector<std::string> &names, const char *user, int uid, bool admin) {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        FileDesc *a = new FileDesc(fds[0]);
        a->setTimeout(2000);
        in = new MzStream(a);
        FileDesc *b = new FileDesc(fds[1]);
        out = new MzStream(b);
        std::vector<string> v;
        for (const std::string &n : names) v.push_back(n.c_str());
        Element *e = Element::allocate_array(v);
        out->encode();
        Element::route_encode(*out, e);
        out->endofrecord(TRUE);
        e->deallocate();
        in->setIdentity(user, uid, uid, admin);
        in->decode();
        in->skiprecord();
    }
    ~CleanMachRequest() {
        delete in;
        delete out;
    }
    int fds[2];
    MzStream *in;
    MzStream *out;
};

TEST_F(DeliveryTest, CleanMachMarksTheMachinesDownAndSendsOneMachineDownPerStep) {
    std::mutex m;
    std::vector<std::string> names;
    FakeDaemon fake(port, [&](int code, MzStream &s) {
        if (code != 2) return false;
        Element *id = nullptr, *list = nullptr;
        if (!Element::route_decode(s, id) || !Element::route_decode(s, list)) return false;
        Vector<string> v(0, 5);
        list->to_vector(v);
        {
            std::lock_guard<std::mutex> l(m);
            for (int i = 0; i < v.size(); i++) names.push_back(v[i].data());
        }
        Element::discard(id);
        Element::discard(list);
        return reply(s, 1);
    });
    ASSERT_TRUE(fake.ok());
    cmMachine *m2 = new cmMachine("m2");
    Machine::add_machine(m2);
    cmStep *s = pending_step(7);
    move(s, Step::RUNNING);
    // The step also runs on m2.
    m2->running_steps.enqueue(s, s);
    exec->startd_up = 1;
    m2->startd_up = 1;
    schedd_queue(port);

    // Anyone else: refused, nothing changes.
    {
        CleanMachRequest r({"m1", "m2"}, "bob", 4321, false);
        CommandDriver<CleanMachCommand>::run(*r.in, nullptr, nullptr);
        EXPECT_EQ(1, exec->startd_up);
        EXPECT_EQ(1, m2->startd_up);
    }
    // An administrator.
    {
        LogCapture log(D_ALWAYS);
        CleanMachRequest r({"m1", "nosuch", "m2", "m1"}, "root", 0, true);
        CommandDriver<CleanMachCommand>::run(*r.in, nullptr, nullptr);
        EXPECT_EQ(0, exec->startd_up);
        EXPECT_EQ(0, m2->startd_up);
        // Its schedd is up: the startds verify their steps when they report.
        EXPECT_TRUE(exec->state_flags & cmMachine::VERIFY_WANTED);
        EXPECT_TRUE(m2->state_flags & cmMachine::VERIFY_WANTED);
        EXPECT_TRUE(has(log, "Machine nosuch not found"));
        EXPECT_TRUE(has(log, "Queued MachineDownCommand for step " + std::string(s->id().data()) +
                                 " to sched1"));
    }
    EXPECT_EQ(0, s->rareOrDefaults().down_machines.size());
    ASSERT_TRUE(drained(schedd->schedd_queue));
    EXPECT_EQ(1, fake.count(2));
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ((std::vector<std::string>{"m1", "m2"}), names);
    m2->running_steps.dequeue(s);
    Machine::remove_machine(m2);
}

}  // namespace

// ------------------------------------------------------------ terminate groups

// A fake schedd for JobTerminate groups: a JobPrio order holds the
// connection until released (so the orders queued meanwhile form one
// group); a JobTerminate's items are recorded and its answer is kept back
// until `batch` orders have arrived, which a sender that waited for each
// answer would never reach; answers[i] is the i-th answer of a batch, and a
// negative one hangs up instead of answering the rest.
class TerminateSchedd {
  public:
    TerminateSchedd(int port, int batch, std::vector<int> answers)
        : _batch(batch),
          _answers(std::move(answers)),
          _fake(port, [this](int code, MzStream &s) { return handle(code, s); }) {}
    bool ok() const { return _fake.ok(); }
    void release() { _released = true; }
    std::vector<std::string> ids() {
        std::lock_guard<std::mutex> l(_m);
        return _ids;
    }
    FakeDaemon &fake() { return _fake; }

  private:
    bool handle(int code, MzStream &s) {
        string id;
        if (code == 5) {
            int prio = 0;
            if (!s.route(id) || !s.route(prio)) return false;
            mztest::wait_for([&] { return _released.load(); }, 60000);
            return reply(s, 1);
        }
        string user;
        int mode = -1;
        if (code != 133 || !s.route(id) || !s.route(user) || !s.route(mode)) return false;
        {
            std::lock_guard<std::mutex> l(_m);
            _ids.push_back(id.data());
        }
        if (++_waiting < _batch) return true;
        int n = _waiting;
        _waiting = 0;
        _batch = 1;  // what is sent again comes one group at a time
        for (int i = 0; i < n; i++) {
            int a = _next < _answers.size() ? _answers[_next] : 1;
            _next++;
            if (a < 0) return false;
            if (!reply(s, a)) return false;
        }
        return true;
    }
    std::atomic<bool> _released{false};
    int _batch;
    int _waiting = 0;
    size_t _next = 0;
    std::vector<int> _answers;
    std::mutex _m;
    std::vector<std::string> _ids;
    FakeDaemon _fake;  // last: its thread uses the members above
};

class TerminateGroupTest : public DeliveryTest {
  protected:
    // The steps' terminate orders queued while the fake holds the
    // connection with a JobPrio order, then the connection let go.
    void queue_terminates(TerminateSchedd &fake, MachineQueue *q,
                          const std::vector<cmStep *> &steps, cmStep *blocker) {
        q->enQueue(new JobPrioCommand(blocker), schedd);
        ASSERT_TRUE(mztest::wait_for([&] { return fake.fake().count(5) == 1; }, 30000));
        for (cmStep *s : steps) {
            string who("carl");
            JobTerminateCommand::queueTo(schedd, new JobTerminateCommand(s, who, 0));
        }
        fake.release();
    }
    static std::vector<std::string> ids_of(const std::vector<cmStep *> &steps) {
        std::vector<std::string> out;
        for (cmStep *s : steps) out.push_back(s->id().data());
        return out;
    }
};

TEST_F(TerminateGroupTest, OrdersQueuedTogetherGoBackToBackAndOnlyTheUnansweredAreSentAgain) {
    // Three orders arrive before any answer; two are answered, then the
    // schedd hangs up.
    TerminateSchedd fake(port, 3, {1, 1, -1});
    ASSERT_TRUE(fake.ok());
    cmStep *blocker = admitted_step(20);
    std::vector<cmStep *> steps = {admitted_step(21), admitted_step(22), admitted_step(23)};
    MachineQueue *q = schedd_queue(port);
    ASSERT_NO_FATAL_FAILURE(queue_terminates(fake, q, steps, blocker));
    ASSERT_TRUE(drained(q));
    std::vector<std::string> want = ids_of(steps);
    want.push_back(want.back());  // only the unanswered one again
    EXPECT_EQ(want, fake.ids());
    EXPECT_EQ((std::vector<int>{5, 133, 133, 133, 133}), fake.fake().codes());
}

TEST_F(TerminateGroupTest, ARefusedOrderIsDroppedAndAPurgedOneIsNeverSent) {
    TerminateSchedd fake(port, 2, {0, 1});
    ASSERT_TRUE(fake.ok());
    cmStep *blocker = admitted_step(30);
    cmStep *purged = admitted_step(31);
    std::vector<cmStep *> steps = {admitted_step(32), purged, admitted_step(33)};
    LogCapture log(D_ALWAYS);
    MachineQueue *q = schedd_queue(port);
    q->enQueue(new JobPrioCommand(blocker), schedd);
    ASSERT_TRUE(mztest::wait_for([&] { return fake.fake().count(5) == 1; }, 30000));
    for (cmStep *s : steps) {
        string who("carl");
        JobTerminateCommand::queueTo(schedd, new JobTerminateCommand(s, who, 0));
    }
    // The step gives its orders up while its order waits in the group.
    purged->purgeTransActions();
    fake.release();
    ASSERT_TRUE(drained(q));
    usleep(200 * 1000);
    EXPECT_EQ((std::vector<std::string>{steps[0]->id().data(), steps[2]->id().data()}), fake.ids());
    EXPECT_TRUE(has(log, "refused JOB_REMOVE (133) for " + std::string(steps[0]->id().data())));
}
