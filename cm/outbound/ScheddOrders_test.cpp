// The negotiator's orders on a socket pair: the exact items each writes per
// code and peer version, what each does with the answer, and the decisions
// of the retry hooks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cm/outbound/CmOrders.h"
#include "cm/inbound/DistributeFailInboundTransaction.h"
#include "cm/outbound/DistributeJobOutboundTransaction.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/outbound/JobTerminateCommand.h"
#include "cm/outbound/StepLimitOutboundTransaction.h"
#include "cm/outbound/JobNotRunCommand.h"
#include "cm/outbound/JobStartCommand.h"
#include "cm/outbound/MoveJobOutboundTransaction.h"
#include "cm/outbound/OutboundStepTransAction.h"
#include "cm/outbound/RefetchJobsOutboundTx.h"
#include "cm/outbound/ClusterDownOutboundTx.h"
#include "cm/outbound/RemoveDuplicateRemoteJobOutboundTransaction.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/Element.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

// Matches part anywhere within one captured line, so a test can name a fixed fragment and leave
// out what varies. A text spread over two lines is not found.
bool has(LogCapture &log, const std::string &part) {
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// A parameter block of a request: the base fields and one number.
class TestParms : public CmdParms {
  public:
    explicit TestParms(int n = 0) : CmdParms(7), number(n) { user_name = "ann"; }
    // The same route writes and reads, depending on the stream's direction, so number comes last
    // on both sides. When the base fields fail, number is not touched.
    int route(MzStream &s) override { return CmdParms::route(s) && s.route(number); }
    int number;
};

// Each test runs an order on order_side and plays the schedd on peer, all on one thread. That is
// why an answer is put into the socket before the order runs and the order's record is read only
// afterwards. It works as long as the records are small enough for the socket to hold them without
// a reader.
class OrdersTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        // Up is the starting point, so a retry hook that follows the mark asks for a resend unless
        // the test clears it.
        schedd->state_flags |= cmMachine::SCHEDD_UP;
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        FileDesc *a = new FileDesc(fds[0]);
        // Both ends get a timeout, so that an order waiting for an answer nobody wrote, or a test
        // reading an item that was not sent, ends in a failed read instead of a hang.
        a->setTimeout(3000);
        order_side = new MzStream(a);
        order_side->setPeerMachine(schedd);
        FileDesc *b = new FileDesc(fds[1]);
        b->setTimeout(3000);
        peer = new MzStream(b);
    }
    void TearDown() override {
        // order_side was given the schedd as its peer machine, so the streams go before the base
        // fixture takes down its own objects.
        delete order_side;
        delete peer;
        NegotiatorFixture::TearDown();
    }

    // The peer's answers, each an integer in a record of its own, written
    // before the order runs (the socket holds them).
    void answer(std::initializer_list<int> values) {
        // An earlier round of the same test may have left the peer decoding, so the direction is
        // set before each batch of answers.
        peer->encode();
        for (int v : values) {
            int x = v;
            ASSERT_TRUE(peer->route(x));
            ASSERT_TRUE(peer->endofrecord(TRUE));
        }
    }
    // The peer sends nothing more: the order's read meets the end.
    void hang_up() { ::shutdown(fds[1], SHUT_WR); }

    // Runs the order on its stream and gives its result flag.
    int run(OutboundTransAction &tx, int version = MzStream::OWN_VERSION) {
        // Set on each run, so that a version used by an earlier run does not carry over to one
        // that names none.
        order_side->setRemoteVersion(version);
        return tx.executeCommand(order_side);
    }

    // What the peer reads: the start of the order's record and its code.
    int code() {
        // Comes before the other read helpers: it turns the peer to reading and enters the record,
        // and they go on from where it stops.
        peer->decode();
        int c = -1;
        EXPECT_TRUE(peer->skiprecord());
        EXPECT_TRUE(peer->route(c));
        return c;
    }
    int read_int() {
        // Starts at a value that no test expects, so an integer left unread cannot pass a
        // comparison by chance.
        int v = -12345;
        EXPECT_TRUE(peer->route(v));
        return v;
    }
    std::string read_string() {
        string v;
        EXPECT_TRUE(peer->route(v));
        return v.data();
    }
    // The caller gets the element and gives it up with Element::discard.
    Element *read_element() {
        Element *e = nullptr;
        EXPECT_TRUE(Element::route_decode(*peer, e));
        return e;
    }
    // The step the order carries, decoded as the schedd decodes it.
    Step *read_step() {
        Element *e = nullptr;
        EXPECT_TRUE(Element::route_decode(
            *peer, e, [](Element *x) -> Element * { return dynamic_cast<Step *>(x); }));
        // Gives null for an element that is not a Step, so callers check the result before they
        // look at its fields.
        return dynamic_cast<Step *>(e);
    }
    std::vector<std::string> read_string_array() {
        Element *e = read_element();
        std::vector<std::string> out;
        // The expectations above do not end the helper, so a null element has to be caught here.
        // The caller then compares against an empty list.
        if (e == nullptr) return out;
        EXPECT_EQ(MZ_ArrayElement, e->type());
        Vector<string> v(0, 5);
        EXPECT_TRUE(e->to_vector(v));
        for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
        // out holds copies of the texts by now, so the element can go.
        Element::discard(e);
        return out;
    }
    // The record holds nothing more.
    void record_ends() {
        // The read must fail. An order that wrote one item too many would pass all the reads
        // before this one, and only this attempt shows it.
        int extra = 0;
        EXPECT_FALSE(peer->route(extra)) << "more items than the form has";
    }

    // PENDING is the default because a start order's answer is judged by whether the step moves
    // from there to STARTING.
    cmStep *one_step(int state = Step::PENDING) {
        cmJob *job = routed_job("ann", {{"batch", "physics", state}});
        return steps_of(job)[0];
    }

    // A blocked queue toward the schedd that holds the order, so that the
    // order knows its destination; nothing is sent.
    MachineQueue *hold(OutboundTransAction *tx) {
        MachineQueue *q = new MachineQueue("127.0.0.1", 9, MZ_SOCKET_STREAM);
        // The queue is blocked before the order goes on it, so it cannot begin to send while the
        // test calls the order's hooks. The caller gives up the queue with rel_ref and leaves the
        // order to it.
        q->drain();
        q->enQueue(tx, schedd);
        return q;
    }

    // Kept beside the streams because hang_up shuts the peer's writing half by its number. The
    // peer can still read the order's record after that.
    int fds[2] = {-1, -1};
    MzStream *order_side = nullptr;
    MzStream *peer = nullptr;
};

// ------------------------------------------------------------ job start

TEST_F(OrdersTest, JobStartCarriesTheStepAndAnAnswerOneMakesItStarting) {
    cmStep *step = one_step();
    step->dispatch_time = 1700000000;
    JobStartCommand *order = JobStartCommand::make(step);
    // The test's own reference keeps the order alive through the run and the checks after it,
    // until the rel_ref at the end.
    order->get_ref("test");
    EXPECT_EQ(3, order->command());
    // The low bits of the route flag are the order's code: 3 gives 0x32000003, 35 (0x23) gives
    // 0x32000023 and 143 (0x8f) gives 0x3200008f.
    EXPECT_EQ(0x32000003u, order->routeFlag());
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
    answer({1});
    EXPECT_EQ(1, run(*order));
    EXPECT_EQ(Step::STARTING, step->state_code);
    EXPECT_EQ(0u, order_side->routeFlag()) << "the route flag is set back after the step";

    EXPECT_EQ(3, code());
    EXPECT_EQ(step->id().data(), read_string());
    // The step is decoded from the same record as the code and the id, so these must have been
    // read first, in this order.
    Step *got = read_step();
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(step->number, got->number);
    EXPECT_EQ(1700000000, got->dispatch_time);
    Element::discard(got);
    record_ends();
    EXPECT_TRUE(has(log, "Sent JobStart (3) to schedd on sched1 for step " +
                             std::string(step->id().data()) + ", dispatched at"));
    order->rel_ref("test");
}

TEST_F(OrdersTest, JobStartAnswersOtherThanOneChangeNothingAndDoNotFailTheOrder) {
    // The first two cases send code 3 an answer it does not take as a start. The last two send 109
    // and 110 an answer of 1, which moves a step to STARTING only for code 3. In all four the run
    // gives 1, so the order counts as done.
    struct Case {
        int code;
        int ack;
    } cases[] = {{3, 0}, {3, 2}, {109, 1}, {110, 1}};
    for (const Case &c : cases) {
        // Packs both values into one number for the failure message: code 109 with answer 1 shows
        // as 10901.
        SCOPED_TRACE(c.code * 100 + c.ack);
        cmStep *step = one_step();
        JobStartCommand order(c.code, step);
        // A local order takes a reference that is never given back, because its storage ends with
        // the scope. Orders made with new are released through rel_ref or left to their queue.
        order.get_ref("test");
        answer({c.ack});
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(c.ack, order.ack());
        EXPECT_EQ(Step::PENDING, step->state_code);
        // Drain what the peer got.
        code();
        peer->skiprecord();
    }
}

// A schedd that refuses a start says why after its answer: the reason
// becomes the step's message (what mzq -s and mzq -l show); the order is
// still done, not sent again.
TEST_F(OrdersTest, ARefusedJobStartKeepsTheScheddsReasonOnTheStep) {
    cmStep *step = one_step();
    JobStartCommand order(3, step);
    order.get_ref("test");
    // Written by hand because answer() ends a record after each integer, while here the integer
    // and the reason must share one record.
    peer->encode();
    int ack = -1;
    string why("Step was refused: its master machine is not among the machines it was given.\n");
    ASSERT_TRUE(peer->route(ack) && peer->route(why) && peer->endofrecord(TRUE));
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // The result is 1 although the step was refused: the order was delivered and answered, so
    // nothing calls for another send.
    EXPECT_EQ(1, run(order));
    EXPECT_EQ(-1, order.ack());
    EXPECT_EQ(Step::PENDING, step->state_code);
    string messages;
    step->getMessages(messages);
    EXPECT_EQ(std::string(why.data()), messages.data());
    EXPECT_TRUE(has(log, "The schedd on sched1 refused to start step " +
                             std::string(step->id().data()) + ": Step was refused"));
    // Refused again for the same reason: the step says it once.
    ASSERT_TRUE(peer->route(ack) && peer->route(why) && peer->endofrecord(TRUE));
    // The peer has not been read from in this test, so it was still writing when the second
    // refusal went out. Were the reason appended each time, the comparison below would find the
    // text twice.
    EXPECT_EQ(1, run(order));
    step->getMessages(messages);
    EXPECT_EQ(std::string(why.data()), messages.data());
}

TEST_F(OrdersTest, LocalResourcesSendsTheClusterNameAndDispatchTime) {
    cmStep *step = one_step();
    step->dispatch_time = 0x123456789LL;  // beyond 32 bits: the largest int is sent
    for (bool with_record : {false, true}) {
        SCOPED_TRACE(with_record);
        // this_cluster is paired with a rel_ref after each use, here and in the clean-up at the
        // end of the test.
        MzCluster *cl = negotiator->cm_config->this_cluster();
        ASSERT_NE(nullptr, cl);
        // Without a record the cluster name still goes out, as an empty string. The items keep
        // their places, so the reads below are the same for both rounds, and the missing name
        // shows only in the log.
        cl->setMCluster(with_record ? new MzMCluster("east") : nullptr);
        cl->rel_ref("test");
        JobStartCommand order(109, step);
        order.get_ref("test");
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
        answer({1});
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(109, code());
        EXPECT_EQ(step->id().data(), read_string());
        EXPECT_EQ(with_record ? "east" : "", read_string());
        // The dispatch time travels as a 32-bit integer. 0x123456789 is 4886718345, above the
        // largest int, so 2147483647 is sent; plain truncation would have given 0x23456789, a
        // wrong but believable time.
        EXPECT_EQ(2147483647, read_int());
        Step *got = read_step();
        EXPECT_NE(nullptr, got);
        Element::discard(got);
        record_ends();
        EXPECT_EQ(!with_record, has(log, "Unable to find local cluster information"));
    }
    // The second round left a record on the cluster, so it is taken off again.
    MzCluster *cl = negotiator->cm_config->this_cluster();
    cl->setMCluster(nullptr);
    cl->rel_ref("test");
}

TEST_F(OrdersTest, ScaleAcrossDispatchSendsTheRunClustersAndAnEmptyListWithoutThem) {
    // The list is part of the form even with no run clusters: at 0 the peer still decodes a list,
    // of size 0, between the step id and the step. If the order left it out, the read of the list
    // would run into the step.
    for (int n : {0, 2}) {
        SCOPED_TRACE(n);
        cmStep *step = one_step();
        JobStartCommand order(110, step);
        order.get_ref("test");
        if (n) {
            order.addRunCluster("east");
            order.addRunCluster("west");
        }
        answer({1});
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(110, code());
        EXPECT_EQ(step->id().data(), read_string());
        Vector<string> clusters(0, 5);
        EXPECT_TRUE(clusters.route(*peer));
        ASSERT_EQ(n, clusters.size());
        if (n) {
            // The second entry is checked, as it shows both that the list is complete and that the
            // names keep the order in which they were added.
            EXPECT_STREQ("west", clusters[1].data());
        }
        Step *got = read_step();
        EXPECT_NE(nullptr, got);
        Element::discard(got);
        record_ends();
    }
}

// Every start order names the machines the step was placed on: the
// schedd starts an ordinary step on them, and records a local cluster's
// share of a scale-across step from the 109's machines (without them the
// step never has all its clusters and is vacated at its time-out).
TEST_F(OrdersTest, EveryStartOrderCarriesTheMachinesTheStepWasPlacedOn) {
    cmMachine *ex1 = new cmMachine(string("ex1"));
    cmMachine *ex2 = new cmMachine(string("ex2"));
    // The test holds both machines itself while the steps' usages point at them, and lets go after
    // the last round.
    ex1->get_ref("test");
    ex2->get_ref("test");
    for (int order_code : {3, 109, 110}) {
        SCOPED_TRACE(order_code);
        cmStep *step = one_step();
        step->_node_usages.assign(1, {});
        step->_node_usages[0].push_back(NodeMachineUsage{ex1, 1});
        step->_node_usages[0].push_back(NodeMachineUsage{ex2, 1});
        // The usages were filled in directly, so the step's machine list is rebuilt from them
        // before the order is made. The same call follows when they are cleared.
        step->refreshMachineList();
        JobStartCommand order(order_code, step);
        order.get_ref("test");
        answer({1});
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(order_code, code());
        read_string();  // the step id
        // 109 and 110 carry items of their own between the step id and the step. They have to be
        // read here, or read_step would start in the middle of them.
        if (order_code == 109) {
            read_string();  // the cluster
            read_int();     // the dispatch time
        }
        if (order_code == 110) {
            Vector<string> clusters(0, 5);
            EXPECT_TRUE(clusters.route(*peer));
        }
        Step *got = read_step();
        ASSERT_NE(nullptr, got);
        std::vector<std::string> names;
        for (const Step::AssignedMachine &m : got->assignedMachines())
            names.push_back(m.name.data());
        EXPECT_EQ((std::vector<std::string>{"ex1", "ex2"}), names);
        Element::discard(got);
        record_ends();
        // Emptied in each round, so that no step still points at ex1 or ex2 when the test gives up
        // its references.
        step->_node_usages.clear();
        step->refreshMachineList();
    }
    ex1->rel_ref("test");
    ex2->rel_ref("test");
}

TEST_F(OrdersTest, JobStartWithoutAnAnswerFailsWithOneLine) {
    cmStep *step = one_step();
    JobStartCommand order(3, step);
    order.get_ref("test");
    // Only the peer's writing half is shut, so the order can still write its record. It fails
    // where the answer is read, which is the message looked for below.
    hang_up();
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
    EXPECT_EQ(0, run(order));
    EXPECT_TRUE(has(log, "Error receiving JobStart ack from sched1"));
    EXPECT_EQ(Step::PENDING, step->state_code);
}

// ------------------------------------------------------------ step control

TEST_F(OrdersTest, JobFlagsMasksTheFlagsAndAddsHoldTimesByVersion) {
    // Each version keeps the items of the one before. 159 gets only the flags, 160 adds the user
    // hold time and its start, and 161 adds the start of the system hold as a third integer.
    struct Case {
        int version;
        int extra;
    } cases[] = {{159, 0}, {160, 2}, {161, 3}};
    cmStep *step = one_step(Step::IDLE);
    // With each bit set, the integer that arrives is the mask itself, so a bit wrongly let through
    // or held back changes the value.
    step->flags = -1;
    step->user_hold_time = 77;
    step->setUserHoldStart(1700000001);
    step->setSystemHoldStart(0x100000002LL);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        JobFlagsCommand order(step);
        order.get_ref("test");
        answer({1});
        EXPECT_EQ(1, run(order, c.version));
        EXPECT_EQ(4, code());
        EXPECT_EQ(step->id().data(), read_string());
        EXPECT_EQ(0x1ffd01f, read_int());
        if (c.extra >= 2) {
            EXPECT_EQ(77, read_int());
            EXPECT_EQ(1700000001, read_int());
        }
        if (c.extra >= 3) {
            // 0x100000002 does not fit an int and is sent as 2147483647. Its low 32 bits alone
            // would have arrived as 2.
            EXPECT_EQ(2147483647, read_int());
        }
        record_ends();
    }
}

TEST_F(OrdersTest, StepControlFormsAndTheirAnswers) {
    cmStep *step = one_step(Step::RUNNING);
    step->user_priority = 33;
    // In these forms the strings come before the integers, so two lists are enough to describe a
    // record. A null log means that no line is looked for.
    struct Case {
        const char *what;
        OutboundTransAction *order;
        int code;
        std::vector<std::string> strings;
        std::vector<int> ints;
        const char *log;
    };
    // Two entries share code 133 and differ in the last number: 0 is logged as JOB_REMOVE and 2 as
    // JOB_VACATE. The user name is sent even when empty, so both records have the same shape.
    std::vector<Case> cases = {
        {"prio", new JobPrioCommand(step), 5, {step->id().data()}, {33}, "Sent JOB_PRIO (5)"},
        {"remove",
         new JobTerminateCommand(step, "ann", 0),
         133,
         {step->id().data(), "ann"},
         {0},
         "Sent JOB_REMOVE (133) for"},
        {"vacate",
         new JobTerminateCommand(step, "", 2),
         133,
         {step->id().data(), ""},
         {2},
         "Sent JOB_VACATE (133) for"},
        {"not run",
         new JobNotRunCommand(string("sched1.4.0"), string("no class")),
         65,
         {"sched1.4.0", "no class"},
         {},
         "Sent JOB_NOTRUN (65) for sched1.4.0"},
        {"resume",
         new ResumeJobOutboundTransaction(string("sched1.4.1")),
         96,
         {"sched1.4.1"},
         {},
         nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.order->get_ref("test");
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
        // Each order finds the one answer it accepts. An answer other than 1 would make the
        // priority order fail, as the next test shows.
        answer({1});
        EXPECT_EQ(1, run(*c.order));
        EXPECT_EQ(c.code, code());
        for (const std::string &s : c.strings) EXPECT_EQ(s, read_string());
        for (int v : c.ints) EXPECT_EQ(v, read_int());
        record_ends();
        if (c.log) {
            EXPECT_TRUE(has(log, c.log));
        }
        c.order->rel_ref("test");
    }
    ResumeJobOutboundTransaction resume{string("x")};
    // 96 is 0x60, set in the low bits of the flag.
    EXPECT_EQ(0x32000060u, resume.routeFlag());
}

TEST_F(OrdersTest, AnIntactAnswerOtherThanOneIsARefusalThatIsNotResent) {
    cmStep *step = one_step(Step::RUNNING);
    JobPrioCommand *order = new JobPrioCommand(step);
    // The order learns its destination from the queue. Without it the schedd would count as
    // unknown, and the drop could no longer be put down to the refusal alone.
    MachineQueue *q = hold(order);
    answer({0});
    // Unlike a refused job start, which still gives 1, this order gives 0 for an answer of 0 and
    // remembers that it was refused, so that reInit can tell the refusal from a broken connection.
    EXPECT_EQ(0, run(*order));
    EXPECT_TRUE(order->refused());
    // Capturing starts after the run, so the line found below comes from reInit.
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
    EXPECT_EQ(0, order->reInit(1)) << "refused: dropped even though the schedd is up";
    EXPECT_TRUE(has(log, "refused JOB_PRIO (5)"));
    q->rel_ref("test");
}

TEST_F(OrdersTest, ModifySendsTheRequestAndReadsNoAnswer) {
    MzModifyParms *parms = new MzModifyParms(35);
    parms->user_name = "ann";
    parms->types.insert(MzModifyParms::SYSPRIO);
    parms->addValue(Element::allocate_int(12));
    parms->step_ids.insert("sched1.3.0");
    ModifyJobOutboundTransaction order(parms);
    order.get_ref("test");
    EXPECT_EQ(0x32000023u, order.routeFlag());
    EXPECT_EQ(1, run(order));  // no answer was written: none is read
    EXPECT_EQ(35, code());
    MzModifyParms got;
    // The block is read back with the route that wrote it, so the fields checked below show that
    // both directions agree. The closing check then shows that nothing follows the block.
    EXPECT_TRUE(got.route(*peer));
    EXPECT_STREQ("ann", got.user_name.data());
    ASSERT_EQ(1, got.step_ids.size());
    EXPECT_STREQ("sched1.3.0", got.step_ids[0].data());
    ASSERT_EQ(1u, got.values.size());
    int v = 0;
    EXPECT_TRUE(got.values[0]->to_int(v));
    EXPECT_EQ(12, v);
    record_ends();
}

TEST_F(OrdersTest, MachineDownSendsTypedElementsAndTakesAnyAnswer) {
    cmStep *step = one_step(Step::RUNNING);
    for (int n : {0, 2}) {
        SCOPED_TRACE(n);
        Vector<string> names(0, 5);
        if (n) {
            names.insert("m1");
            names.insert("m2");
        }
        MachineDownCommand order(step, names);
        order.get_ref("test");
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
        // 0 would be a refusal for an order such as JOB_PRIO. Here the run still gives 1, and the
        // answer only appears in the log.
        answer({0});
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(2, code());
        // The id travels as a typed element and not as a bare string, so read_string would not fit
        // here.
        Element *id = read_element();
        ASSERT_NE(nullptr, id);
        EXPECT_EQ(MZ_StringElement, id->type());
        string text;
        id->to_string(text);
        EXPECT_EQ(step->id(), text);
        Element::discard(id);
        std::vector<std::string> expect;
        // With no names expect stays empty, but the array element itself must still be there:
        // read_string_array checks its type before it looks at the contents.
        if (n) expect = {"m1", "m2"};
        EXPECT_EQ(expect, read_string_array());
        record_ends();
        EXPECT_TRUE(has(log, "Received ack=0 from MachineDown for"));
    }
}

// ------------------------------------------------------------ resend, maps

TEST_F(OrdersTest, SendJobMapWithAndWithoutCredentialMap) {
    cmJob *job = routed_job("ann", {{"batch", "physics", Step::IDLE}}, 5);
    // Both rounds send the job map. The credential map is optional, and a flag before each map
    // tells the reader whether one follows: 1 and "abc", then either 0 and the end of the record,
    // or 1 and "xy".
    for (bool cred : {false, true}) {
        SCOPED_TRACE(cred);
        datum *map = new datum{static_cast<char *>(std::malloc(3)), 3};
        std::memcpy(map->dptr, "abc", 3);
        datum *cmap = nullptr;
        if (cred) {
            cmap = new datum{static_cast<char *>(std::malloc(2)), 2};
            std::memcpy(cmap->dptr, "xy", 2);
        }
        SendJobMapOutboundTransaction order(job, map, cmap);
        order.get_ref("test");
        // Any integer will do as the answer to this order; 7 has no part in the checks.
        answer({7});
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(108, code());
        EXPECT_EQ("", read_string());  // no multicluster record
        EXPECT_EQ(job->id().data(), read_string());
        EXPECT_EQ(1, read_int());
        datum got{nullptr, 0};
        EXPECT_TRUE(peer->route(got));
        // The bytes have no closing zero, so the comparison goes by dsize.
        EXPECT_EQ(std::string("abc"), std::string(got.dptr, got.dsize));
        EXPECT_EQ(cred ? 1 : 0, read_int());
        if (cred) {
            EXPECT_TRUE(peer->route(got));
            EXPECT_EQ(std::string("xy"), std::string(got.dptr, got.dsize));
        }
        std::free(got.dptr);
        record_ends();
    }
}

TEST_F(OrdersTest, EnableQueueAndRefetchForms) {
    {
        EnableNegotiatorQueueOutboundTransaction order(182);
        order.get_ref("test");
        // The answer is read but not compared with 1, so 5 leaves the order done.
        answer({5});
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(182, code());
        record_ends();
    }
    // An empty list is sent as the flag 0 with nothing after it. This differs from order 110,
    // which sends the empty list itself, so a reader must look at the flag before it decodes
    // names.
    for (int n : {0, 1}) {
        SCOPED_TRACE(n);
        Vector<string> names(0, 5);
        if (n) names.insert("east");
        RefetchJobsOutboundTx order(names);
        order.get_ref("test");
        answer({1});
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(116, code());
        EXPECT_EQ(n, read_int()) << "the list flag";
        if (n) {
            Vector<string> got(0, 5);
            EXPECT_TRUE(got.route(*peer));
            ASSERT_EQ(1, got.size());
            EXPECT_STREQ("east", got[0].data());
        }
        record_ends();
    }
}

// 131 by the schedd's version: below 133 the empty order and one integer
// back (the schedd then sends 132); from 133 the exchange on the same
// connection, whose answer record the order ends.
TEST_F(OrdersTest, SendAllReservationsFollowsTheScheddsVersion) {
    // The exchange is a static hook shared by all these orders, so the old one is kept and put
    // back at the end.
    SendAllReservationsOutboundTransaction::Exchange was =
        SendAllReservationsOutboundTransaction::exchange;
    std::vector<std::string> exchanged;
    SendAllReservationsOutboundTransaction::exchange = [&](MzStream &s, const string &host) {
        int item = 0;
        exchanged.push_back(host.data());
        // For version 133 this reads the integer that answer() wrote before the run, so the 5
        // stands for the schedd's whole list.
        if (!s.route(item)) return 0;  // the schedd's list, one item here
        s.skiprecord();
        s.encode();
        int back = 77;
        // The record is not ended here. The order does that once the hook has returned, and
        // without it the peer could not read the 77.
        return s.route(back);
    };
    {
        LogCapture log(D_ALWAYS | D_RESERVATION);
        SendAllReservationsOutboundTransaction order;
        order.get_ref("test");
        answer({1});
        EXPECT_EQ(1, run(order, 132));
        EXPECT_EQ(131, code());
        record_ends();
        // At version 132 the order reads its one integer back and leaves the hook alone.
        EXPECT_TRUE(exchanged.empty());
        EXPECT_TRUE(has(log,
                        "The Schedd version is 132. The Schedd on sched1 will use the "
                        "ReservationSync transaction"));
    }
    {
        SendAllReservationsOutboundTransaction order;
        order.get_ref("test");
        answer({5});
        EXPECT_EQ(1, run(order, 133));
        EXPECT_EQ(131, code());
        record_ends();
        EXPECT_EQ(std::vector<std::string>{"sched1"}, exchanged);
        // The order's first record held only the code 131. The 77 is in a second one, so the peer
        // moves on before it reads.
        peer->skiprecord();
        EXPECT_EQ(77, read_int()) << "the negotiator's answer";
    }
    {
        // No integer back from an old schedd: the order fails.
        SendAllReservationsOutboundTransaction order;
        order.get_ref("test");
        hang_up();
        // Version 100 takes the old path, where the integer is required. The peer has hung up, so
        // the read fails and the run gives 0.
        EXPECT_EQ(0, run(order, 100));
    }
    // The replacement refers to exchanged, a local of this test, so it must not stay in the static
    // hook after the test returns.
    SendAllReservationsOutboundTransaction::exchange = was;
}

TEST_F(OrdersTest, MoveBindDistributeAndNoticeForms) {
    cmJob *job = routed_job("ann", {{"batch", "physics", Step::IDLE}}, 6);
    {
        MoveJobOutboundTransaction order(new TestParms(9), job->id(), schedd, steps_of(job));
        order.get_ref("test");
        EXPECT_EQ(0x3200008fu, order.routeFlag());
        // A move is done whatever integer comes back, so 0 does not count as a refusal.
        answer({0});
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(143, code());
        // Made with the default 0, so the 9 checked below can only have come over the stream.
        TestParms got;
        EXPECT_TRUE(got.route(*peer));
        EXPECT_EQ(9, got.number);
        record_ends();
    }
    // The second string is sent even when empty, so the record has the code, two strings and an
    // integer both times.
    for (const char *res : {"", "r1.5"}) {
        JobBindOutboundTransaction order(string("sched1.6.0"), string(res), 2);
        order.get_ref("test");
        answer({0});
        EXPECT_EQ(1, run(order)) << "the bind's answer is not examined";
        EXPECT_EQ(126, code());
        EXPECT_EQ("sched1.6.0", read_string());
        EXPECT_EQ(res, read_string());
        EXPECT_EQ(2, read_int());
        record_ends();
    }
    {
        Vector<string> clusters(0, 5);
        clusters.insert("east");
        // Taken before the order exists. The count must rise by one when the order is made and be
        // back at this value once the order is gone, or the job would be leaked or released too
        // early.
        int refs = job->display_ref();
        DistributeJobOutboundTransaction *order =
            new DistributeJobOutboundTransaction(job, clusters);
        EXPECT_EQ(refs + 1, job->display_ref()) << "the order holds its job";
        order->get_ref("test");
        answer({0});
        EXPECT_EQ(1, run(*order));
        EXPECT_EQ(173, code());
        EXPECT_EQ(job->id().data(), read_string());
        EXPECT_EQ(std::vector<std::string>{"east"}, read_string_array());
        record_ends();
        // Gives up the last reference, which ends the order and with it the order's hold on the
        // job.
        order->rel_ref("test");
        EXPECT_EQ(refs, job->display_ref());
    }
    {
        StepLimitOutboundTransaction order(3, string("sched1.6.0"));
        order.get_ref("test");
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
        answer({-4});
        EXPECT_EQ(1, run(order)) << "any answer is accepted";
        EXPECT_EQ(90, code());
        EXPECT_EQ("sched1.6.0", read_string());
        EXPECT_EQ(3, read_int());
        record_ends();
    }
    {
        VerifyJobsOutboundTransaction order;
        order.get_ref("test");
        // No answer was written, so a result of 1 shows that this order reads none.
        EXPECT_EQ(1, run(order));
        EXPECT_EQ(50, code());
        record_ends();
    }
}

TEST_F(OrdersTest, DistributeRefusalWithoutStepsOnlyLogs) {
    // The job has no steps, so the refusal has nothing to act on and can be seen only in the log.
    cmJob *job = routed_job("ann", {}, 8);
    Vector<string> clusters(0, 5);
    clusters.insert("east");
    DistributeJobOutboundTransaction order(job, clusters);
    order.get_ref("test");
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
    answer({2});
    // The answer 2 is a refusal, but the order still counts as done. The caller learns of it
    // through ack() and the log line.
    EXPECT_EQ(1, run(order));
    EXPECT_EQ(2, order.ack());
    EXPECT_TRUE(has(log,
                    "SA: virtual void DistributeJobOutboundTransaction::do_command() "
                    "failed"));
}

// ------------------------------------------------------------ retry hooks

TEST_F(OrdersTest, RetryDecisions) {
    // The whole table of the rule: one case out of four resends, the one with no refusal and the
    // schedd up.
    EXPECT_EQ(1, ScheddOrderRetry::decision(false, true));
    EXPECT_EQ(0, ScheddOrderRetry::decision(false, false));
    EXPECT_EQ(0, ScheddOrderRetry::decision(true, true));
    EXPECT_EQ(0, ScheddOrderRetry::decision(true, false));

    cmStep *step = one_step(Step::RUNNING);
    struct Case {
        const char *what;
        // The order is made inside the loop, after the schedd's mark has been set for its case and
        // just before it goes on a queue of its own.
        std::function<OutboundTransAction *()> make;
        bool up;
        std::vector<int> answers;  // reInit(1), reInit(2), ...
    };
    // The lists show three kinds of rule. Seven ones mean that the order follows the mark alone,
    // with no limit reached. A list that ends in 0 after ones has a limit: {1, 1, 1, 0} gives up
    // on the fourth failure. The job map and the duplicate cancel count failures although the
    // schedd is down, so they ignore the mark, while the move and the cluster-down order look at
    // both and stop at once when it is down.
    std::vector<Case> cases = {
        {"flags up", [&] { return new JobFlagsCommand(step); }, true, {1, 1, 1, 1, 1, 1, 1}},
        {"flags down", [&] { return new JobFlagsCommand(step); }, false, {0}},
        {"not run up",
         [] { return new JobNotRunCommand(string("a.1.0"), string()); },
         true,
         {1, 1, 1, 1, 1, 1, 1}},
        {"not run down",
         [] { return new JobNotRunCommand(string("a.1.0"), string()); },
         false,
         {0}},
        {"resume down",
         [] { return new ResumeJobOutboundTransaction(string("a.1.0")); },
         false,
         {0}},
        {"terminate up",
         [&] { return new JobTerminateCommand(step, "", 0); },
         true,
         {1, 1, 1, 1, 1, 1, 1}},
        {"refetch up",
         [] { return new RefetchJobsOutboundTx(Vector<string>(0, 5)); },
         true,
         {1, 1, 1, 1, 1, 1, 1}},
        {"refetch down",
         [] { return new RefetchJobsOutboundTx(Vector<string>(0, 5)); },
         false,
         {0}},
        {"send all up", [] { return new SendAllJobsCommand(25); }, true, {1, 1, 1, 1, 1, 1, 1}},
        {"send all down", [] { return new SendAllJobsCommand(25); }, false, {0}},
        {"enable down", [] { return new EnableNegotiatorQueueOutboundTransaction(); }, false, {0}},
        {"job map",
         [] { return new SendJobMapOutboundTransaction(nullptr, nullptr, nullptr); },
         false,
         {1, 1, 1, 0}},
        {"distribute",
         [] { return new DistributeJobOutboundTransaction(nullptr, Vector<string>(0, 5)); },
         true,
         {1, 1, 1, 0}},
        {"move up",
         [&] {
             return new MoveJobOutboundTransaction(new TestParms, string("a.1"), schedd,
                                                   std::vector<cmStep *>());
         },
         true,
         {1, 1, 1, 0}},
        {"move down",
         [&] {
             return new MoveJobOutboundTransaction(new TestParms, string("a.1"), schedd,
                                                   std::vector<cmStep *>());
         },
         false,
         {0}},
        // A dead schedd still marked up does not hold its queue for ever.
        {"cluster down, schedd up",
         [] { return new ClusterDownOutboundTx(string("west"), {string("a.1.0")}); },
         true,
         {1, 1, 1, 1, 1, 0}},
        {"cluster down, schedd down",
         [] { return new ClusterDownOutboundTx(string("west"), {string("a.1.0")}); },
         false,
         {0}},
        {"duplicate cancel",
         [] { return new RemoveDuplicateRemoteJobOutboundTransaction(string("a.1")); },
         false,
         {1, 1, 1, 1, 1, 0}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The mark is set or cleared for each case, because the case before left its own setting
        // on the shared schedd.
        if (c.up)
            schedd->state_flags |= cmMachine::SCHEDD_UP;
        else
            schedd->state_flags &= ~cmMachine::SCHEDD_UP;
        OutboundTransAction *tx = c.make();
        // The hooks find the schedd through the order's queue, so the order has to be on one
        // before reInit is called.
        MachineQueue *q = hold(tx);
        // reInit takes the number of failures so far, counted from 1, so answers[0] belongs to
        // reInit(1). For the job map answers[3] is 0, which is what reInit(4) must give.
        for (size_t i = 0; i < c.answers.size(); i++)
            EXPECT_EQ(c.answers[i], tx->reInit(int(i) + 1)) << "failure " << i + 1;
        q->rel_ref("test");
    }
}

TEST_F(OrdersTest, JobStartRetriesWhileUpAndADistributedStepGivesUpOnItsSixthFailure) {
    cmStep *step = one_step(Step::RUNNING);  // not Pending: giving up only logs
    {
        JobStartCommand *order = new JobStartCommand(3, step);
        MachineQueue *q = hold(order);
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
        // Goes past the sixth failure, at which a distributed step gives up, to show that an
        // ordinary step has no such limit while its schedd is up.
        for (int i = 1; i <= 8; i++) EXPECT_EQ(1, order->reInit(i));
        EXPECT_TRUE(has(log, "will retry. Retry count = 0."));
        q->rel_ref("test");
    }
    // From here on the step counts as distributed, and its start orders go by the number of
    // failures.
    step->editStepVars().sv_flags |= StepVars::SV_DISTRIBUTED;
    // The results are the same with the schedd up or down: five resends, then the end. The mark
    // has no say for a distributed step.
    for (bool up : {true, false}) {
        SCOPED_TRACE(up);
        if (up)
            schedd->state_flags |= cmMachine::SCHEDD_UP;
        else
            schedd->state_flags &= ~cmMachine::SCHEDD_UP;
        JobStartCommand *order = new JobStartCommand(109, step);
        MachineQueue *q = hold(order);
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MUSTER | D_DAEMON);
        for (int i = 1; i <= 5; i++) EXPECT_EQ(1, order->reInit(i));
        EXPECT_EQ(0, order->reInit(6));
        EXPECT_TRUE(has(log, "6 times, Giving up."));
        // The step is RUNNING, so giving up must leave it as it is and only say so in the log.
        EXPECT_TRUE(has(log, "is not pending when LocalResourcesTx command aborted."));
        q->rel_ref("test");
    }
}

// The orders' retries run on the queue's thread, which has no process-wide
// control: a schedd found down clears its steps' verify marks, each step
// under the schedd's machine, so the retry takes the control first. Run
// with the lock-order check ending the process on a break.
TEST_F(OrdersTest, RetriesThatFindTheScheddDownClearItsStepsMarksWithTheControl) {
    cmStep *step = one_step(Step::RUNNING);
    // The retry finds the steps to clear through the schedd's own list, so the step has to be on
    // it.
    ASSERT_EQ(1, schedd->schedd_steppath.enqueue(step, nullptr));
    schedd->state_flags &= ~cmMachine::SCHEDD_UP;
    struct Case {
        const char *what;
        std::function<OutboundTransAction *()> make;
    } cases[] = {
        {"send all", [] { return new SendAllJobsCommand(25); }},
        {"enable", [] { return new EnableNegotiatorQueueOutboundTransaction(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set again in each round, since the round before has just cleared it and the check below
        // would otherwise pass without any work done.
        step->_cm_flags |= cmStep::CM_VERIFY;
        OutboundTransAction *tx = c.make();
        MachineQueue *q = hold(tx);
        // The test thread must start without the control, as the queue's thread does. If it
        // already held the control, the order would not have to take it and the test would show
        // nothing.
        ASSERT_FALSE(Thread::hasControl());
        // The mode applies beyond this test, so the old one is kept and put back right after the
        // one call that is checked.
        const MzLockOrderMode saved = MzLockOrder::mode();
        MzLockOrder::set_mode(MzLockOrderMode::ABORT);
        // With the schedd down the order is dropped on its first failure, and the marks are
        // cleared within this same call.
        EXPECT_EQ(0, tx->reInit(1));
        MzLockOrder::set_mode(saved);
        EXPECT_FALSE(Thread::hasControl()) << "the control is given up again";
        EXPECT_EQ(0, step->_cm_flags & cmStep::CM_VERIFY);
        q->rel_ref("test");
    }
    // The step must still be on the list: the retry clears the marks but takes no step off.
    EXPECT_EQ(1, schedd->schedd_steppath.dequeue(step));
}

// ------------------------------------------------------------ scale-across

// This cluster as the main cluster of scale-across scheduling (or not),
// with a known peer cluster "west".
class ScaleAcrossOrdersTest : public OrdersTest {
  protected:
    void SetUp() override {
        OrdersTest::SetUp();
        west = new MzMCluster("west");
        // The test's reference keeps west usable after remove_cluster has taken it from the known
        // clusters, until the rel_ref in TearDown.
        west->get_ref("test");
        MzMCluster::add_cluster(west);
    }
    void TearDown() override {
        // Takes off any record a test has put on this cluster, before the peer cluster and the
        // base fixture go.
        main_cluster(false);
        MzMCluster::remove_cluster(west);
        west->rel_ref("test");
        OrdersTest::TearDown();
    }
    // Sets the multicluster switch and the record together, so the two do not disagree. Turning it
    // on gives the cluster a new record, "east", marked as the main one; turning it off leaves it
    // with none. Calling it again with the same value does no harm.
    void main_cluster(bool on) {
        MzCluster *cl = negotiator->cm_config->this_cluster();
        cl->multicluster = on ? 1 : 0;
        MzMCluster *mc = nullptr;
        if (on) {
            mc = new MzMCluster("east");
            mc->setFlags(MzMCluster::SCALE_ACROSS_MAIN, true);
        }
        cl->setMCluster(mc);
        cl->rel_ref("test");
    }
    // A DistributeFail report run on the order side of the pair.
    void report(const char *step_id, int reason, const char *cluster) {
        peer->encode();
        string id(step_id), name(cluster);
        ASSERT_TRUE(peer->route(id) && peer->route(reason) && peer->route(name) &&
                    peer->endofrecord(TRUE));
        // The transaction reads its three items from where the stream stands, so the stream is
        // turned to reading and moved into the record first.
        order_side->decode();
        ASSERT_TRUE(order_side->skiprecord());
        DistributeFailInboundTransaction tx(*order_side, schedd);
        tx.get_ref("test");
        tx.do_command();
        // The report counts as handled even when it cannot be applied, so each call checks for 1,
        // whatever the log then says.
        EXPECT_EQ(1, tx.resultFlag());
        peer->decode();
        // Starts at 0, so that an answer that never came cannot look like the 1 expected below.
        int ack = 0;
        EXPECT_TRUE(peer->skiprecord() && peer->route(ack));
        EXPECT_EQ(1, ack) << "answered once its three items were read";
    }
    MzMCluster *west = nullptr;
};

TEST_F(ScaleAcrossOrdersTest, TheStartOrdersCodeFollowsTheStepAndThisClustersPart) {
    cmStep *plain = one_step();
    cmStep *sa = one_step();
    // The flag marks the step as scale-across, and its data is set up right after, before an order
    // is made for it.
    sa->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
    sa->initializeScaleAcrossStepData();
    // The ordinary step gets 3 whatever part this cluster plays. Only for the scale-across step
    // does the part matter: 109 when the cluster is not the main one, 110 when it is.
    struct Case {
        cmStep *step;
        bool main;
        int code;
    } cases[] = {{plain, false, 3}, {plain, true, 3}, {sa, false, 109}, {sa, true, 110}};
    for (const Case &c : cases) {
        // Comes before make, which settles the code when the order is built.
        main_cluster(c.main);
        JobStartCommand *order = JobStartCommand::make(c.step);
        EXPECT_EQ(c.code, order->command());
        EXPECT_EQ(0x32000000u | unsigned(c.code), order->routeFlag());
        // The order is never sent, so taking a reference and giving it back is what frees it.
        order->get_ref("test");
        order->rel_ref("test");
    }
}

TEST_F(ScaleAcrossOrdersTest, DistributeFailIsAlwaysAnsweredAndOnlyLoggedWhenItCannotApply) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // The cluster has no multicluster record yet, so the report is turned away for that reason,
    // although "west" is a known name.
    report("sched1.1.0", 1, "west");
    EXPECT_TRUE(has(log, "Non-scale-across cluster does not accept"));
    main_cluster(true);
    // Now the cluster accepts reports, so the unknown name is what stops this one.
    report("sched1.1.0", 0, "nowhere");
    EXPECT_TRUE(has(log, "can not locate cluster with cluster name nowhere"));
    // Both earlier hurdles are passed here, and the report fails on the step, as the test has made
    // no job. One capture covers all three reports, so each check looks for a text the others do
    // not log.
    report("sched1.77.0", 2, "west");
    EXPECT_TRUE(has(log,
                    "receive DistributeFailInboundTransaction for non-existing step sched1.77.0 "
                    "from west"));
}

}  // namespace
