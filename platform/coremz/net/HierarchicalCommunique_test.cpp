// The fan-out message's payloads and its two bodies through a stream: each
// payload comes back as it went, the 103 and 102 bodies carry what they
// should, and what a sender could make oversized is refused before
// anything is made for it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "coremz/model/HierJobCmd.h"
#include "coremz/model/HierMasterPort.h"
#include "coremz/model/Job.h"
#include "coremz/model/JobStartOrder.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"

namespace {

// Its low 24 bits, 0x67, are 103, the code of the fan-out body; the failure report test uses 0x66,
// which is 102.
const uint32_t flag = 0x24000067;

// The steps differ in dispatch time (1700000000 for step 0, 1700000001 for step 1), so a test can
// tell which one it got back. No reference is taken here; the caller takes its own.
Job *two_step_job() {
    Job *job = new Job();
    job->schedd_host = "sched1";
    job->number = 12;
    for (int n : {0, 1}) {
        Step *st = new Step();
        st->number = n;
        st->dispatch_time = 1700000000 + n;
        st->addNode(new Node());
        job->addStep(st);
    }
    return job;
}

// A payload through a block and back, with a reference for the caller.
HierarchicalData *round_trip(HierarchicalData *in) {
    datum block{nullptr, 0};
    // EXPECT, not ASSERT: the ASSERT macros return without a value, which a function with a result
    // cannot do.
    EXPECT_TRUE(HierarchicalCommunique::encodePayload(in, flag, block));
    HierarchicalData *out = HierarchicalCommunique::decodePayload(block, flag);
    free(block.dptr);
    return out;
}

TEST(HierarchicalPayloadTest, EachPayloadComesBackAsItWent) {
    JobStartOrder *order = new JobStartOrder(0);
    order->get_ref("test");
    Job *job = two_step_job();
    job->get_ref("test");
    order->setJob(job);
    // From here the order's hold on the job has to keep it alive, since the job is still needed
    // when the order is encoded.
    job->rel_ref("test");
    order->stepId = "sched1.12.1";
    HierarchicalData *back = round_trip(order);
    // The cast gives null for any other class, so the ASSERT below stops the test before a payload
    // of the wrong type is read.
    JobStartOrder *o = dynamic_cast<JobStartOrder *>(back);
    ASSERT_NE(nullptr, o);
    EXPECT_STREQ("sched1.12.1", o->stepId.data());
    EXPECT_EQ(0, o->first);
    ASSERT_NE(nullptr, o->step());
    // Step 0 would show 1700000000, so this value proves that the id ending in .1 leads to the
    // second step and not merely to the first in the list.
    EXPECT_EQ(1700000001, o->step()->dispatch_time);
    EXPECT_EQ(1, o->step()->nodes.count());
    // decodePayload hands out its result with a reference under its own signature as label, and
    // the caller gives it back under the same label.
    back->rel_ref("HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
    order->rel_ref("test");

    HierJobCmd *cmd = new HierJobCmd();
    cmd->get_ref("test");
    cmd->stepId = "sched1.12.0";
    cmd->command = 53;
    // 1099511627781 does not fit in 32 bits: a field cut to that width on the way would come back
    // as 5.
    cmd->dispatchTime = (int64_t(1) << 40) + 5;
    Vector<string> second(0, 5);
    second.insert("m7");
    second.insert("m8");
    cmd->secondary(&second);
    second.clear();  // the command keeps its own copy
    back = round_trip(cmd);
    HierJobCmd *c = dynamic_cast<HierJobCmd *>(back);
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("sched1.12.0", c->stepId.data());
    EXPECT_EQ(53, c->command);
    EXPECT_EQ((int64_t(1) << 40) + 5, c->dispatchTime);
    ASSERT_NE(nullptr, c->secondary());
    EXPECT_EQ(2, c->secondary()->size());
    EXPECT_STREQ("m8", (*c->secondary())[1].data());
    back->rel_ref("HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
    // second was emptied by the clear() above, so this call takes m7 and m8 away from the command
    // again.
    cmd->secondary(&second);
    EXPECT_EQ(nullptr, cmd->secondary()) << "an empty list is none";
    cmd->rel_ref("test");

    HierMasterPort *port = new HierMasterPort();
    port->get_ref("test");
    port->stepId = "sched1.12.0";
    port->port = 40123;
    port->masterHost = "m1";
    back = round_trip(port);
    HierMasterPort *p = dynamic_cast<HierMasterPort *>(back);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(40123, p->port);
    EXPECT_STREQ("m1", p->masterHost.data());
    EXPECT_EQ(MZ_HierMasterPort, p->sub_type());
    back->rel_ref("HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
    port->rel_ref("test");
}

TEST(HierarchicalPayloadTest, OnlyPayloadTypesAreTakenFromABlock) {
    // A status where a payload is expected.
    Status *st = new Status();
    st->get_ref("test");
    datum block{nullptr, 0};
    {
        // The inner scope ends the stream before its block is decoded and freed.
        MzStream s(&block, 0);
        ASSERT_TRUE(Element::route_encode(s, st) && s.endofrecord(1));
    }
    // The block holds a properly encoded element, so it is the type alone that gets it refused.
    EXPECT_EQ(nullptr, HierarchicalCommunique::decodePayload(block, flag));
    free(block.dptr);
    st->rel_ref("test");
    datum empty{nullptr, 0};
    EXPECT_EQ(nullptr, HierarchicalCommunique::decodePayload(empty, flag));
}

HierarchicalCommunique *message_with(int n) {
    // The values 2, 4 and 1 differ from each other and from the zeros a receiving message starts
    // with, so a field lost or swapped in the body shows up.
    HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 1);
    for (int i = 0; i < n; i++) m->addDestination(string::format("node%d", i));
    m->originator(string("sched1"));
    HierJobCmd *cmd = new HierJobCmd();
    cmd->stepId = "sched1.1.0";
    cmd->command = 55;
    // The command is handed over without a reference of the caller's; a test that uses its payload
    // after the message is gone must take one first.
    m->data(cmd);
    return m;
}

TEST(HierarchicalMessageTest, TheBodyCarriesOneDestinationOrAll) {
    // Index -1 writes the whole destination list, while 2 writes only the third name, node2.
    for (int index : {-1, 2}) {
        SCOPED_TRACE(index);
        HierarchicalCommunique *out = message_with(3);
        MzStream s;
        s.setRouteFlag(flag);
        s.encode();
        ASSERT_TRUE(out->route(s, index) && s.endofrecord(1));
        // One stream serves both ways: endofrecord closes what was written, decode turns the
        // stream round, and skiprecord moves to the start of the record before the first read, as
        // the listener does for each request.
        s.decode();
        ASSERT_TRUE(s.skiprecord());
        HierarchicalCommunique *in = new HierarchicalCommunique(0, 0, 0);
        ASSERT_TRUE(in->route(s));
        EXPECT_EQ(2, in->originKind());
        EXPECT_EQ(4, in->destinationKind());
        EXPECT_EQ(1, in->startOrder());
        EXPECT_STREQ("sched1", in->originator().data());
        // With -1 all three names arrive; with 2 the count is 1 and node0 is not among them.
        EXPECT_EQ(index < 0 ? 3 : 1, in->destinationCount());
        EXPECT_TRUE(in->isDestination(string("node2")));
        EXPECT_EQ(index < 0, in->isDestination(string("node0")));
        HierJobCmd *cmd = dynamic_cast<HierJobCmd *>(in->data());
        ASSERT_NE(nullptr, cmd);
        EXPECT_EQ(55, cmd->command);
        in->rel_ref("test");
        out->rel_ref("test");
    }
}

TEST(HierarchicalMessageTest, AFailureReportCarriesItsMachinesAndThePayload) {
    HierJobCmd *cmd = new HierJobCmd();
    cmd->get_ref("test");
    cmd->stepId = "sched1.1.0";
    cmd->command = 56;
    // Going by the error texts tested below, 0x8 is "cannot connect" and 0x22 joins 0x20 and 0x2,
    // so a code with several bits set has to survive too.
    HierarchicalCommunique::Failures failed{{string("node1"), 0x8}, {string("node4"), 0x22}};
    // routeFailure takes the pointer by reference because it fills it in when reading, and a
    // HierJobCmd pointer cannot bind to that.
    HierarchicalData *payload = cmd;
    MzStream s;
    s.setRouteFlag(0x42000066);
    s.encode();
    ASSERT_TRUE(HierarchicalCommunique::routeFailure(s, failed, payload) && s.endofrecord(1));
    s.decode();
    ASSERT_TRUE(s.skiprecord());
    HierarchicalCommunique::Failures got;
    HierarchicalData *back = nullptr;
    ASSERT_TRUE(HierarchicalCommunique::routeFailure(s, got, back));
    EXPECT_EQ(failed, got);
    // This check must come first, as the static_cast on the next line tests nothing.
    ASSERT_NE(nullptr, dynamic_cast<HierJobCmd *>(back));
    EXPECT_EQ(56, static_cast<HierJobCmd *>(back)->command);
    back->rel_ref("HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
    cmd->rel_ref("test");
}

// What a hostile sender writes: the common head, then a count or a block
// header that claims too much.
TEST(HierarchicalMessageTest, OversizedCountsNamesAndBlocksAreRefused) {
    // Each limit is passed by exactly one, the smallest value that must be refused. In each row
    // the fields before the bad one are acceptable, so the refusal comes from the field named.
    struct Case {
        const char *what;
        int count;           // destinations claimed
        int name_length;     // of the one name written (when count is 1)
        uint32_t block_len;  // of the payload block header
    } cases[] = {
        {"too many destinations", HierarchicalCommunique::MAX_DESTINATIONS + 1, 0, 0},
        {"a negative count", -1, 0, 0},
        {"a name too long", 1, HierarchicalCommunique::MAX_NAME + 1, 0},
        {"a payload block too large", 1, 5, HierarchicalCommunique::MAX_PAYLOAD + 1u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MzStream s;
        s.encode();
        int two = 2, four = 4, one = 1, count = c.count;
        string origin("sched1");
        // The order is that of the message body: origin kind, destination kind, originator, start
        // order, destination count. route takes its arguments by reference, hence the variables.
        ASSERT_TRUE(s.route(two) && s.route(four) && s.route(origin) && s.route(one) &&
                    s.route(count));
        if (c.count == 1) {
            string name(std::string(c.name_length, 'n').c_str());
            ASSERT_TRUE(s.route(name));
            // Only the length is written and no payload bytes follow it.
            unsigned len = c.block_len;
            ASSERT_TRUE(s.route(len));
        }
        ASSERT_TRUE(s.endofrecord(1));
        s.decode();
        ASSERT_TRUE(s.skiprecord());
        HierarchicalCommunique *in = new HierarchicalCommunique(0, 0, 0);
        EXPECT_FALSE(in->route(s));
        EXPECT_EQ(nullptr, in->data());
        in->rel_ref("test");
    }
    // A failure report claiming too many machines.
    MzStream s;
    s.encode();
    // The machine count is the first item of a failure report, so nothing needs to be written
    // before it.
    int n = HierarchicalCommunique::MAX_DESTINATIONS + 1;
    ASSERT_TRUE(s.route(n) && s.endofrecord(1));
    s.decode();
    ASSERT_TRUE(s.skiprecord());
    HierarchicalCommunique::Failures got;
    HierarchicalData *back = nullptr;
    EXPECT_FALSE(HierarchicalCommunique::routeFailure(s, got, back));
    // A refused report leaves both results as they were passed in: no payload and no machines.
    EXPECT_EQ(nullptr, back);
    EXPECT_TRUE(got.empty());
}

// A payload that records the reports it gets.
class CountingCmd : public HierJobCmd {
  public:
    // Runs on a thread other than the test's, so the list is changed under the lock. The machines
    // are copied out by index until getErrorMachine answers 0, which happens one past the last.
    void reportFailure() override {
        std::lock_guard<std::mutex> l(m);
        string name;
        int code = 0;
        std::vector<std::pair<std::string, int>> one;
        for (int i = 0; getErrorMachine(i, name, code); i++) one.emplace_back(name.data(), code);
        reports.push_back(one);
    }
    // Guards reports, which the reporting thread fills while the test polls it.
    std::mutex m;
    std::vector<std::vector<std::pair<std::string, int>>> reports;
};

// Queue look-up for rootSend that finds none for any name, so each destination fails before
// anything is sent.
MachineQueue *no_queue(const string &, void *) { return nullptr; }

TEST(HierarchicalMessageTest, DestinationsWithoutAQueueComeBackInOneReport) {
    HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 0);
    m->addDestination(string("a"));
    m->addDestination(string("b"));
    CountingCmd *cmd = new CountingCmd();
    // The message is released before the report is awaited, so the test needs a reference of its
    // own to read cmd afterwards.
    cmd->get_ref("test");
    m->data(cmd);
    // The answer is 1 although no destination could be reached; the failure arrives only through
    // reportFailure.
    EXPECT_EQ(1, m->rootSend(&no_queue, nullptr));
    m->rel_ref("test");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::lock_guard<std::mutex> l(cmd->m);
            return !cmd->reports.empty();
        },
        5000));
    // The report runs on a thread of its own; it is the only one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> l(cmd->m);
        // Two failed destinations must make one report with two entries, not two reports. EXPECT
        // lets the test go on, hence the check for an empty list before the first element is read.
        EXPECT_EQ(1u, cmd->reports.size());
        if (!cmd->reports.empty()) {
            EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"a", 0x4}, {"b", 0x4}}),
                      cmd->reports[0]);
        }
    }
    EXPECT_EQ(0, cmd->failedCount()) << "the list is the report's only";
    // The last reference goes with the lock released: it deletes the lock.
    cmd->rel_ref("test");
}

TEST(HierarchicalMessageTest, NothingIsSentWithoutAPayloadOrADestination) {
    HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 0);
    // Neither payload nor destination is set yet; the second call has a payload and still no
    // destination. Both answer 0.
    EXPECT_EQ(0, m->rootSend(&no_queue, nullptr));
    m->data(new HierJobCmd());
    EXPECT_EQ(0, m->rootSend(&no_queue, nullptr));
    m->rel_ref("test");
}

TEST(HierarchicalDataTest, ErrorTextNamesEveryBit) {
    // Texts are joined from the lowest bit up: 0x2 | 0x8 is 0xa and names the 0x2 text first. A
    // bit without a text, such as 0x40, is shown in hex.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "no error"},
        {0x8, "cannot connect"},
        {0x2 | 0x8, "delivery failed at the destination, cannot connect"},
        {0x20, "release only"},
        {0x40, "unknown error 0x40"},
    };
    for (const Case &c : cases) {
        string text;
        HierarchicalData::hicErrorString(c.code, text);
        // A failure prints the code in decimal, so 0x40 appears as 64.
        EXPECT_STREQ(c.text, text.data()) << c.code;
    }
}

}  // namespace
