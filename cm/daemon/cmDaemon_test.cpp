// The negotiator's daemon object in-process: its command table and control
// choices, the check of daemon reports, the pending reconfiguration, the
// statistics report and the machine monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "cm/daemon/ChangeReservationCommand.h"
#include "cm/daemon/LocalCMTransactions.h"
#include "cm/daemon/QueryZorbane.h"
#include "cm/inbound/CleanMachCommand.h"
#include "cm/inbound/DistributeFailInboundTransaction.h"
#include "cm/outbound/DistributeJobOutboundTransaction.h"
#include "cm/inbound/FairShareTransactions.h"
#include "cm/inbound/MetaTransaction.h"
#include "cm/inbound/CollectorReports.h"
#include "cm/inbound/StepDaemonReports.h"
#include "cm/inbound/InboundColTransAction.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/inbound/PeerRequests.h"
#include "cm/inbound/PreemptJobInboundTransaction.h"
#include "cm/inbound/UserCommand.h"
#include "cm/inbound/JobControlCommands.h"
#include "cm/inbound/DaemonInfoInboundTransaction.h"
#include "cm/inbound/GetActiveScheddsInboundTransaction.h"
#include "cm/inbound/QueryClassesInboundTransaction.h"
#include "cm/inbound/QueryMachines.h"
#include "cm/inbound/StartCommand.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "testing/LogCapture.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "testing/Eventually.h"

namespace {

// Each test gets its own negotiator and a fresh directory that holds its configuration,
// administration file and log. The environment variable and the machine table belong to the whole
// process, so TearDown() has to put both back for the next test.
class CmDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/cmdaemonXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        write_config("");
        // The files are written and the variable is set before the negotiator is made, so that
        // whatever it reads of the configuration, at construction or later, comes from this
        // directory.
        setenv("MIROZ_CONFIG", (dir + "/Miroz_config").c_str(), 1);
        negotiator = new cm;
    }
    void TearDown() override {
        // The machine table outlives the negotiator: the machines the tests
        // or the configuration entered leave it.
        for (const char *name : {"nodeA", "nodeB"}) {
            // find_machine() returns a counted reference. It keeps the record alive while the
            // table gives it up, and is released afterwards; the other way round the record might
            // be gone before the removal.
            if (Machine *m = Machine::find_machine(name)) {
                Machine::remove_machine(m);
                m->rel_ref("test");
            }
        }
        // The negotiator goes before its directory, since its log file lies in there.
        delete negotiator;
        unsetenv("MIROZ_CONFIG");
        std::system(("rm -rf " + dir).c_str());
    }
    void write_config(const std::string &global) {
        std::ofstream(dir + "/Miroz_config")
            << "ADMIN_FILE = " << dir << "/admin\nLOGDIR = " << dir << "\n"
            << global;
        std::ofstream(dir + "/admin") << "nodeA: type = machine\n";
    }
    // Reads the configuration into the negotiator as its start-up does.
    void configure() {
        negotiator->init_params();
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_NE(nullptr, negotiator->cm_config);
    }
    // Returns the record of that name, or enters a new one if the table has none. The lookup's
    // reference is given back at once, so the pointer is borrowed: it stays good as long as the
    // table holds the machine, which is until TearDown(). The result is null if the record is not
    // a cmMachine.
    cmMachine *machine(const char *name) {
        Machine *m = Machine::find_machine(name);
        if (m) {
            m->rel_ref("test");
            return dynamic_cast<cmMachine *>(m);
        }
        cmMachine *n = new cmMachine(name);
        Machine::add_machine(n);
        return n;
    }

    std::string dir;
    cm *negotiator = nullptr;
};

TEST_F(CmDaemonTest, CommandTableHoldsTheCodesPeersSendAndNoOthers) {
    char prog[] = "Miroz_negotiator";
    char *argv[] = {prog, nullptr};
    ASSERT_EQ(0, negotiator->initialize(1, argv));
    CommandTable *t = negotiator->commandTable();
    // The codes are written out as numbers because peers send them as numbers: a changed constant
    // in the core would otherwise go unnoticed here.
    const int served[] = {7,   8,   9,   10,  11,  12,  14,  18,  19,  20,  21,  22,  24,
                          27,  31,  32,  35,  38,  39,  40,  41,  42,  82,  84,  90,  93,
                          95,  98,  99,  114, 119, 120, 123, 124, 125, 126, 127, 132, 134,
                          143, 147, 150, 153, 154, 155, 156, 169, 171, 172, 174, 175, 176,
                          177, 178, 179, 180, 183, 184, 185, 186, 189};
    int registered = 0;
    for (int code = 0; code < t->size(); code++)
        if (t->lookup(code)) registered++;
    // Together with the lookup of each listed code this proves the two sets equal. The list holds
    // 61 different codes; if all are found and 61 are registered, there is no room for one more.
    EXPECT_EQ(int(sizeof served / sizeof served[0]), registered);
    for (int code : served) EXPECT_NE(nullptr, t->lookup(code)) << code;
    // Codes that no program of the system sends are not served.
    for (int code : {23, 0, 2, 25, 67}) EXPECT_EQ(nullptr, t->lookup(code)) << code;
    struct Name {
        int code;
        const char *name;
    } names[] = {{7, "JobNew"},
                 {19, "ScheddInfo"},
                 {20, "StartdInfo"},
                 {153, "sendFairShareData"},
                 {169, "SendDaemonsRunsHere"},
                 {174, "RemoteJobRejected"},
                 {179, "RemoteStartingJob"},
                 {180, "RemoteScheddReset"},
                 {189, "PowerStatus"}};
    for (const Name &n : names) EXPECT_STREQ(n.name, t->name(n.code)) << n.code;
    // Every name is the negotiator's of the core's command table.
    for (int code : served)
        EXPECT_STREQ(registered_name(code, MZ_NEGOTIATOR_TABLE), t->name(code)) << code;
}

// Whether a class runs holding the process-wide control.
template <class CMD>
bool holds_control() {
    // An empty stream and no peer are enough, because the command is constructed and asked for its
    // control choice but never executed.
    datum block{nullptr, 0};
    MzStream s(&block, 0);
    CMD tx(s, nullptr);
    // The control is dropped first, so that the answer reflects set_thread_control() and not what
    // an earlier check left behind. It is dropped again at the end, or this thread would go on
    // holding it and block others.
    Thread::loseControl();
    tx.set_thread_control();
    bool held = Thread::hasControl() != 0;
    Thread::loseControl();
    return held;
}

// This fixes the choice of each handler class. A class moved to the released group runs beside
// other threads, so its handler must then take the locks for what it touches; this test cannot
// show whether it does.
TEST_F(CmDaemonTest, ReportsAndQueriesOfJobsAndMachinesRunWithoutTheControl) {
    // Released.
    EXPECT_FALSE(holds_control<JobNewCommand>());
    EXPECT_FALSE(holds_control<CmNotBuiltScheddReport>());
    EXPECT_FALSE(holds_control<RecurringJobArrivedCommand>());
    EXPECT_FALSE(holds_control<StartdInfoInboundTransaction>());
    EXPECT_FALSE(holds_control<CmNotBuiltMachineReport>());
    EXPECT_FALSE(holds_control<QueryJobs>());
    EXPECT_FALSE(holds_control<CmNotBuiltQuery>());
    EXPECT_FALSE(holds_control<QueryMachines>());
    EXPECT_FALSE(holds_control<JobStartedCommand>());
    EXPECT_FALSE(holds_control<JobCompletedCommand>());
    EXPECT_FALSE(holds_control<JobPreemptedInboundTransaction>());
    EXPECT_FALSE(holds_control<ScheddInfoInboundTransaction>());
    EXPECT_FALSE(holds_control<SendAllAdaptersInboundTransaction>());
    EXPECT_FALSE(holds_control<PowerStatusInfoInboundTransaction>());
    // Held.
    EXPECT_TRUE(holds_control<ScheddResetCommand>());
    EXPECT_TRUE(holds_control<ScheddShutdownCommand>());
    EXPECT_TRUE(holds_control<StartdShutdownCommand>());
    EXPECT_TRUE(holds_control<SendCMDaemonsRunsHereInboundTransaction>());
    EXPECT_TRUE(holds_control<StepLimitInboundTransaction>());
    EXPECT_TRUE(holds_control<CmCkptUpdateInboundTransaction>());
    EXPECT_TRUE(holds_control<MoveSpoolJobsInboundTransaction>());
    EXPECT_TRUE(holds_control<CmNotBuiltScheddOrder>());
    EXPECT_TRUE(holds_control<CmNotBuiltCollectorOrder>());
    EXPECT_TRUE(holds_control<CmNotBuiltUserCommand>());
    EXPECT_TRUE(holds_control<RunSchedulerInboundTransaction>());
    EXPECT_TRUE(holds_control<PreemptJobInboundTransaction>());
    EXPECT_TRUE(holds_control<QueryClusters>());
    EXPECT_TRUE(holds_control<QueryClassesInboundTransaction>());
    EXPECT_TRUE(holds_control<GetActiveScheddsInboundTransaction>());
    EXPECT_TRUE(holds_control<DaemonInfoInboundTransaction>());
    EXPECT_TRUE(holds_control<StartCommand>());
    EXPECT_TRUE(holds_control<CmNotBuiltDaemonReport>());
    EXPECT_TRUE(holds_control<CmNotBuiltRequest>());
}

// The codes whose handlers are not built reach the core's not-built driver
// behind the filter and the control choice of their senders.
TEST_F(CmDaemonTest, CodesWithoutABuiltHandlerGoToTheNotBuiltAnswerOfTheirSenders) {
    char prog[] = "Miroz_negotiator";
    char *argv[] = {prog, nullptr};
    ASSERT_EQ(0, negotiator->initialize(1, argv));
    CommandTable *t = negotiator->commandTable();
    struct Case {
        int code;
        // Each handler class instantiates its own driver function, so comparing addresses tells
        // which handler a code reaches. Codes that share a handler must show the same address, as
        // 114 and 179 or 22 and 180 do.
        CommandDriverFn driver;
    } cases[] = {
        {7, &CommandDriver<JobNewCommand>::run},
        {8, &CommandDriver<JobRemovedCommand>::run},
        {98, &CommandDriver<JobPreemptedInboundTransaction>::run},
        {95, &CommandDriver<PreemptJobInboundTransaction>::run},
        {114, &CommandDriver<JobStartingInboundTransaction>::run},
        {179, &CommandDriver<JobStartingInboundTransaction>::run},
        {156, &CommandDriver<MoveSpoolJobsInboundTransaction>::run},
        {19, &CommandDriver<ScheddInfoInboundTransaction>::run},
        {189, &CommandDriver<PowerStatusInfoInboundTransaction>::run},
        {20, &CommandDriver<StartdInfoInboundTransaction>::run},
        {22, &CommandDriver<ScheddResetCommand>::run},
        {180, &CommandDriver<ScheddResetCommand>::run},
        {32, &CommandDriver<QueryMachines>::run},
        {147, &CommandDriver<QueryJobs>::run},
        {84, &CommandDriver<StartCommand>::run},
        {38, &CommandDriver<PrioCommand>::run},
        {124, &CommandDriver<ChangeReservationInboundTransaction>::run},
        {150, &CommandDriver<QueryZorbane>::run},
        {155, &CommandDriver<FairShareOrderInboundTransaction>::run},
        {153, &CommandDriver<SendFairShareDataInboundTransaction>::run},
        {90, &CommandDriver<StepLimitInboundTransaction>::run},
        {183, &CommandDriver<DistributeFailInboundTransaction>::run},
        {21, &CommandDriver<CleanMachCommand>::run},
        {172, &CommandDriver<MetaInboundTransaction>::run},
        {186, &CommandDriver<LocalCMShutdownInboundTransaction>::run},
    };
    for (const Case &c : cases) {
        // Has to be an ASSERT, since the next line dereferences the entry.
        ASSERT_NE(nullptr, t->lookup(c.code)) << c.code;
        EXPECT_EQ(c.driver, t->lookup(c.code)->driver) << c.code;
    }
}

TEST_F(CmDaemonTest, DaemonReportsComeOnlyFromTheDaemonsUserOnAMachineOfTheCluster) {
    configure();
    cmMachine *a = machine("nodeA");
    // Entered in the machine table by the helper, but without a stanza in the administration file.
    // It shows that a record in the table does not make a machine part of the cluster.
    cmMachine *b = machine("nodeB");
    Machine stranger("nodeA");  // the name of a cluster machine, not its record
    int me = int(geteuid());
    // Picks a user that is neither root nor the one running the test, as both of those are
    // accepted. With uid 1000 or 0 it is 4242; if the test itself runs as 4242 it is 4243.
    int other = me == 0 ? 4242 : (me == 4242 ? 4243 : 4242);
    struct Case {
        const char *what;
        int uid;
        Machine *peer;
        bool accepted;
    } cases[] = {
        {"daemons' user on a cluster machine", me, a, true},
        {"root on a cluster machine", 0, a, true},
        {"another user", other, a, false},
        {"unauthenticated", -1, a, false},
        {"machine outside the cluster", me, b, false},
        {"temporary peer object", me, &stranger, false},
        {"no peer", me, nullptr, false},
    };
    for (const Case &c : cases) {
        datum block{nullptr, 0};
        MzStream s(&block, 0);
        // A uid of -1 with no user name stands for a peer whose identity was not established.
        s.setIdentity(c.uid >= 0 ? "someone" : "", c.uid, c.uid, false);
        // A null result means the report is accepted; anything else is the refusal. The uid and
        // the machine must both pass, so each refused case spoils just one of them.
        EXPECT_EQ(c.accepted, negotiator->daemonReportRefusal(s, c.peer) == nullptr) << c.what;
    }
}

TEST_F(CmDaemonTest, HangUpsInTimedModeMarkOneReconfigurationForTheNegotiateThread) {
    write_config("Max_CM_cycle_delay = 30\n");
    configure();
    LogCapture log(D_ALWAYS);
    negotiator->handleSighup();
    negotiator->handleSighup();
    EXPECT_TRUE(negotiator->cycle.needsReconfig());
    // Two hang-ups each ask for a cycle, yet the event stands at 1 and not at 2: requests made
    // before the negotiate thread wakes fall together.
    EXPECT_EQ(1, negotiator->cycle.dispatch_event.posted());
    // The first call finds the mark, clears it and rereads; the second finds none and returns
    // false. This test plays the negotiate thread, which startThreads() would have started.
    EXPECT_TRUE(negotiator->cycle.performPendingReconfig());
    EXPECT_FALSE(negotiator->cycle.performPendingReconfig());
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), std::string("Re reading config file\n")));
}

// A hang-up that comes while the files are read again may announce an edit
// the reread has missed: it asks for one more.
TEST_F(CmDaemonTest, AHangUpDuringTheRereadAsksForAnotherOne) {
    write_config("Max_CM_cycle_delay = 30\n");
    configure();
    // The locking flag is needed because the test recognises the waiting reread by its lock
    // message.
    LogCapture log(D_ALWAYS | D_LOCKING);
    negotiator->handleSighup();
    // The reread waits for the queues lock this test holds.
    negotiator->update_queues_lock.p();
    std::thread reread([this] { negotiator->cycle.performPendingReconfig(); });
    // The result is kept and asserted after the join. Leaving the test here would destroy a thread
    // that is still joinable, which ends the whole process, and the queues lock would stay held.
    bool waiting = testing_util::eventually(
        [&] { return log.contains(" LOCK: Update Queues lock requested for cm::reconfig\n"); });
    // Comes while the reread is stopped inside reconfig(). The mark survives because it is cleared
    // before the reread begins; if it were cleared afterwards, this second hang-up would be wiped
    // out and its edit never read.
    negotiator->handleSighup();
    negotiator->update_queues_lock.v();
    reread.join();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(log.contains("Re reading config file\n"));
    EXPECT_TRUE(negotiator->cycle.needsReconfig());
    // (The reread installs the daemon's own log, so the second one is not
    // in the capture.)
    EXPECT_TRUE(negotiator->cycle.performPendingReconfig());
    EXPECT_FALSE(negotiator->cycle.needsReconfig());
}

TEST_F(CmDaemonTest, HangUpInOnRequestModeReconfiguresAtOnceAndAsksForNoCycle) {
    write_config("Max_CM_cycle_delay = 0\n");
    configure();
    LogCapture log(D_ALWAYS);
    // The reconfiguration reads the new value.
    write_config("Max_CM_cycle_delay = 0\nMin_CM_cycle_delay = 7\n");
    // The file now holds a minimum delay of 7, which differs from the default 5, so the value seen
    // below must come from this reread. With a maximum of 0 it happens inside the call, and no
    // negotiate thread is needed.
    negotiator->handleSighup();
    EXPECT_TRUE(log.contains("Re reading config file\n"));
    EXPECT_FALSE(negotiator->cycle.needsReconfig());
    EXPECT_EQ(0, negotiator->cycle.dispatch_event.posted());
    EXPECT_EQ(7, negotiator->Min_CM_cycle_delay.load());
}

// Cycle delays and intervals are bounded when read: a huge minimum delay
// would overflow its multiples (the rescan and hold intervals) and a huge
// interval its milliseconds. What cannot be used is said, with the default.
TEST_F(CmDaemonTest, UnusableDelaysAndIntervalsAreReportedAndTheDefaultsUsed) {
    write_config(
        "Min_CM_cycle_delay = 999999999\nMax_CM_cycle_delay = 60s\n"
        "CM_MACHINE_CHECK_SECONDS = 5000000\nCM_REJECT_DEFER_SECONDS = often\n");
    configure();
    EXPECT_EQ(5, negotiator->Min_CM_cycle_delay.load());
    EXPECT_EQ(60, negotiator->Max_CM_cycle_delay.load());
    // The rescan interval follows from the minimum delay: 15 is three times the default 5, so the
    // refused 999999999 did not get into it.
    EXPECT_EQ(15, negotiator->rescan_queue_interval);
    // Read from the daemon's own log, CMLog in LOGDIR, and not from a capture: the messages about
    // unusable settings have to reach the file an administrator looks at.
    std::ifstream in(dir + "/CMLog");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string file = dir + "/Miroz_config";
    for (const std::string &line :
         {file + ", line 3: Min_CM_cycle_delay = \"999999999\" is above the largest value "
                 "2000000; the default 5 is used.",
          file + ", line 4: Max_CM_cycle_delay = \"60s\" is not a whole number; the default 60 "
                 "is used.",
          file + ", line 5: CM_MACHINE_CHECK_SECONDS = \"5000000\" is above the largest value "
                 "2000000; the default 300 is used.",
          file + ", line 6: CM_REJECT_DEFER_SECONDS = \"often\" is not a whole number; the "
                 "default 300 is used."})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
}

TEST_F(CmDaemonTest, StatisticsReportAddsUpEveryMachineInItsOrder) {
    cmMachine *a = machine("nodeA");
    cmMachine *b = machine("nodeB");
    // The counts are spread so that leaving out either machine changes the report. Connections are
    // 1 + 1 = 2; the failed connection, the 4 outgoing and the failed incoming ones are nodeB's;
    // the 3 incoming and the failed outgoing ones are nodeA's.
    a->transactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
    b->transactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
    b->transactionCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
    for (int i = 0; i < 3; i++) a->transactionCounter().incrData(TransActionCounter::TOTAL_IN);
    b->transactionCounter().incrData(TransActionCounter::FAILED_IN);
    for (int i = 0; i < 4; i++) b->transactionCounter().incrData(TransActionCounter::TOTAL_OUT);
    a->transactionCounter().incrData(TransActionCounter::FAILED_OUT);
    {
        // Without the accounting flag the same call must stay silent. The inner scope ends this
        // capture before the second one begins.
        LogCapture off(D_ALWAYS);
        negotiator->thread_count_timer.IntervalAction();
        EXPECT_TRUE(off.lines().empty());
    }
    LogCapture log(D_ALWAYS | D_ACCOUNT);
    negotiator->thread_count_timer.IntervalAction();
    EXPECT_EQ(
        (std::vector<std::string>{"Total Connections = 2.\n", "Failed Connections = 1.\n",
                                  "Total Out Transactions = 4.\n", "Failed Out Transactions = 1.\n",
                                  "Total In Transactions = 3.\n", "Failed In Transactions = 1.\n"}),
        log.lines());
}

TEST_F(CmDaemonTest, AStartdIsLateOnlyWhenItsLastUpdateIsOlderThanOneInterval) {
    configure();
    cmMachine *a = machine("nodeA");
    struct Case {
        int age;
        // The limit itself is still in time: with an interval of 10 seconds, an update 10 seconds
        // old is accepted and one 11 seconds old is late.
        bool down;
    } cases[] = {{10, false}, {11, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        // Set anew for each case, because a machine found late is marked down by
        // monitor_machines().
        a->startd_up = 1;
        a->startd_update_time = int64_t(time(nullptr)) - c.age;
        LogCapture log(D_ALWAYS);
        negotiator->monitor_machines(10);
        EXPECT_EQ(c.down, log.contains("cm_machine nodeA down\n"));
        EXPECT_EQ(c.down ? 0 : 1, a->startd_up);
        // Without running steps nothing waits for a notice to the schedd.
        EXPECT_EQ(0, negotiator->machine_down_list.count());
    }
}

// A schedd whose queue refuses every order with a throw.
class ThrowingSchedd : public cmMachine {
  public:
    ThrowingSchedd() : cmMachine("scheddA") { state_flags |= SCHEDD_UP; }
    int queueSchedd(OutboundTransAction *tx) override {
        // The queue takes over the reference to the transaction even when it refuses. The holder
        // gives it back while the exception leaves the function, so the transaction does not leak.
        RefHolder<OutboundTransAction> dropped(tx, "test");
        tx->cancel();
        throw std::runtime_error("schedd queue refused");
    }
};

// A machine worked off the down list with running steps: a throw while the
// notices to the steps' schedd are queued leaves every step's count as it
// was, whether its notice was queued or not.
TEST_F(CmDaemonTest, AThrowWhileMachineDownNoticesAreQueuedGivesBackEveryStepsReference) {
    configure();
    cmMachine *a = machine("nodeA");
    ThrowingSchedd *schedd = new ThrowingSchedd;
    // The test's own reference keeps the schedd alive until the last line, however many the steps
    // give back.
    schedd->get_ref("test");
    std::vector<cmStep *> steps;
    for (int i = 0; i < 3; i++) {
        cmStep *s = new cmStep;
        s->get_ref("test");
        s->number = i;
        s->_schedd_machine = schedd;
        // The step's pointer is set directly, past any method that would count it, so the
        // reference that belongs to it is taken by hand, one for each step.
        schedd->get_ref("cmStep schedd machine");
        ASSERT_EQ(1, a->running_steps.enqueue(s, s));
        steps.push_back(s);
    }
    // Down already, last heard of 100 seconds ago against an interval of 10, and entered in the
    // down list by hand: the call below goes straight to working off the list and need not first
    // discover that the machine is late.
    a->startd_up = 0;
    a->startd_update_time = int64_t(time(nullptr)) - 100;
    a->down_count = 0;
    negotiator->machine_down_list.insert_last(a);

    // With three steps, the throw at a notice leaves others whose notice was not yet tried, so
    // both sorts are covered. The exception must come out to the caller; the references are to be
    // given back on its way.
    EXPECT_THROW(negotiator->monitor_machines(10), std::runtime_error);
    // The test's reference and the running queue's.
    for (cmStep *s : steps) EXPECT_EQ(2, s->display_ref()) << s->number;

    for (cmStep *s : steps) {
        // The step leaves the queue while the test still holds its reference, so it cannot vanish
        // during the removal. The schedd is released after the loop, when no step of the test
        // refers to it any more.
        a->running_steps.dequeue(s);
        s->rel_ref("test");
    }
    schedd->rel_ref("test");
}

}  // namespace
