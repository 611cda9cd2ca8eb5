// Machine updates from startd and schedd fed as routed machine buffers, and
// the schedd's availability: the first startd update against later ones,
// the thresholds of a change, broken and foreign buffers, fenced schedds,
// the resend orders of a schedd reset by protocol version, the steps a
// schedd did not resend and a schedd that goes down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/state/ClassRec.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/state/cmFairShare.h"
#include "cm/state/cmCpuManager.h"
#include "cm/state/ServerPathMoves.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "cm/testing/ServerPathOrder.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/Expr.h"
#include "coremz/model/FairShare.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/wire/Element.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorFixture.h"
#include "coremz/runtime/RefHolder.h"

namespace {

bool mentions(LogCapture &log, const std::string &part, int times = 1) {
    int n = 0;
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) n++;
    return n == times;
}

// A machine whose orders to its schedd and startd are recorded instead of
// sent.
class RecordingMachine : public cmMachine {
  public:
    explicit RecordingMachine(const string &n) : cmMachine(n) {}
    int queueSchedd(OutboundTransAction *tx) override {
        if (refuse) {
            RefHolder<OutboundTransAction> dropped(tx, "test");
            tx->cancel();
            throw std::runtime_error("schedd queue refused");
        }
        return take(tx, schedd_codes);
    }
    int queueStartd(OutboundTransAction *tx) override { return take(tx, startd_codes); }
    std::vector<int> schedd_codes, startd_codes;
    bool refuse = false;  // the schedd queue throws every order

  private:
    static int take(OutboundTransAction *tx, std::vector<int> &codes) {
        codes.push_back(tx->command());
        tx->get_ref("test");
        tx->rel_ref("test");
        return 1;
    }
};

class MachineUpdatesTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        configure("CM_LOADAVG_STEP = 0.5\n");
        negotiator->cm_config = config;
        negotiator->loadavg_increment = 0.5;
        m = new RecordingMachine("node1");
        m->get_ref("test");
        cmFairShare::number_of_processors = 0;
    }
    void TearDown() override {
        // The server-path moves a test queued are done.
        ServerPathMoves::wait_idle();
        negotiator->serverpath.dequeue(m);
        m->rel_ref("test");
        cmFairShare::number_of_processors = 0;
        NegotiatorFixture::TearDown();
    }

    // The buffer a daemon sends: the routed machine of that name.
    static datum routed(MzMachine &sent) {
        datum block{nullptr, 0};
        MzStream out(&block, 0);
        Element::route_encode(out, &sent);
        out.endofrecord(1);
        return block;
    }
    int startd_update(MzMachine &sent, int cut = 0) {
        datum block = routed(sent);
        if (cut) block.dsize = cut;
        MzStream in(&block, 1);
        int rc = m->startdInfo(in);
        std::free(block.dptr);
        return rc;
    }
    int schedd_update(MzMachine &sent, int cut = 0) {
        datum block = routed(sent);
        if (cut) block.dsize = cut;
        MzStream in(&block, 1);
        int rc = m->scheddInfo(in);
        std::free(block.dptr);
        return rc;
    }
    static void fill(MzMachine &r, const char *state = "Idle", double load = 0.25, int cpus = 4) {
        r.set_startd_state(string(state));
        r.set_load_average(load);
        r.set_cpus(cpus);
        r.set_startd_configtime(1000);
    }

    RecordingMachine *m = nullptr;
};

TEST_F(MachineUpdatesTest, TheFirstStartdUpdateMakesTheMachineAvailableOnce) {
    FairShare::isOn = false;
    MzMachine r(string("node1"));
    fill(r);
    LogCapture log(D_ALWAYS);
    ASSERT_NE(0, startd_update(r));
    EXPECT_TRUE(m->state_flags & cmMachine::STARTD_AVAIL);
    EXPECT_TRUE(m->state_flags & cmMachine::FIRST_STARTD_UPDATE);
    EXPECT_EQ(4, m->cpus);
    EXPECT_EQ(string("Idle"), m->startd_state);
    EXPECT_FLOAT_EQ(0.25f, m->adjusted_loadavg);
    EXPECT_EQ(4, cmFairShare::number_of_processors.load());
    m->down_count = 3;
    ASSERT_NE(0, startd_update(r));
    EXPECT_TRUE(mentions(log, "Marking startd available in machine object for node1"));
    EXPECT_EQ(4, cmFairShare::number_of_processors.load()) << "processors are counted once";
    EXPECT_EQ(3, m->down_count) << "only the first update clears it";
}

// A startd report that arrives while a dispatching cycle runs. The cycle
// holds the process-wide control and, from its start to its end, the server
// path for write; it gives the control up only for its exchanges with other
// clusters, keeping the server path. The report waits for the server path
// without the control and links the reservations naming its machine only
// after that, with the control: so the machines of a reservation never
// change under a cycle's walk, which reads them without the reservation's
// lock.
TEST_F(MachineUpdatesTest, AReservationTakesAReportingMachineOnlyAfterTheCycle) {
    static const char *sig = "cycle";
    m->machine_index = 5;
    cmReservation *r = new cmReservation;
    r->get_ref("test");
    r->id = "s0.1.r";
    r->reserved_nodes.insert(string("node1"));
    {
        MZ_WRITE_HOLD(hold, negotiator->global_reservation_path.lock,
                      "global_reservation_path.lock");
        negotiator->global_reservation_path.do_enqueue(r, &r->id);
    }
    // As the daemon sets them up.
    negotiator->serverpath.lock.set_control_yield(true);
    negotiator->update_queues_lock.set_control_yield(true);
    MzMachine sent(string("node1"));
    fill(sent);
    LogCapture log(D_LOCKING | D_RESERVATION);
    const std::string waits =
        "LOCK: (Boolean cmMachine::startdInfo(MzStream&)) Attempting to lock serverpath for read";
    const std::string linked = "RES: cmReservation::addMachine: node1 (index 5)  has been enqueued";
    auto seen = [&](const std::string &part) {
        for (const std::string &l : log.lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    };

    int rc = -1;
    {
        ControlHold control;
        mz_write_lock(negotiator->serverpath.lock, "serverpath", sig);
        mz_write_lock(negotiator->update_queues_lock, "Update Queues", sig);
        // The report's transaction runs its body with the control, as the
        // machine's local queue runs it.
        std::thread report([&] {
            ControlHold body;
            rc = startd_update(sent);
        });
        {
            // An exchange inside the cycle: the report gets the control and
            // reaches the server path.
            ControlGiveUp exchange;
            EXPECT_TRUE(mztest::wait_for([&] { return seen(waits); }, 30000));
        }
        // The cycle has the control back: the report waits for the server
        // path and has linked nothing.
        EXPECT_FALSE(r->holdsMachineIndex(5));
        EXPECT_EQ(0, r->machines.count());
        EXPECT_FALSE(seen(linked));
        mz_unlock(negotiator->serverpath.lock, "serverpath", sig);
        mz_unlock(negotiator->update_queues_lock, "Update Queues", sig);
        {
            ControlGiveUp ended;
            report.join();
        }
    }
    EXPECT_NE(0, rc);
    EXPECT_TRUE(r->holdsMachineIndex(5));
    EXPECT_EQ(1, r->machines.count());
    EXPECT_EQ(1, m->reservation_path.count());
    EXPECT_TRUE(seen(linked));

    negotiator->serverpath.lock.set_control_yield(false);
    negotiator->update_queues_lock.set_control_yield(false);
    r->removeAllMachines();
    string id = r->id;
    negotiator->global_reservation_path.dequeue(&id);
    r->rel_ref("test");
}

// A startd update that changes the configuration time counts the run
// classes' initiators again, and one of a machine whose starters are not
// accounted for checks them, both under the class index: the written order
// has it before the machine's lock (a class query and the start command's
// machine check take the two that way, so the update taking the class
// index under the machine's lock could deadlock with them).
TEST_F(MachineUpdatesTest, TheInitiatorsAreCountedUnderTheClassIndexTakenBeforeTheMachine) {
    FairShare::isOn = false;
    {
        MZ_WRITE_HOLD(classes, negotiator->classpath.lock, "classpath");
        negotiator->classpath.do_get("small");
    }
    auto policy = std::make_unique<MzRunpolicy>("general");
    policy->runclasses.emplace_back("small", 3);
    m->setOwnRunpolicy(std::move(policy));
    m->state_flags |= cmMachine::NOT_ACCOUNTED;
    MzMachine r(string("node1"));
    // Draining: the machine does not join the server path (no move thread).
    fill(r, "Drain");
    const MzLockOrderMode mode = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    LogCapture log(D_ALWAYS | D_MACHINE);
    const int rc = startd_update(r);
    EXPECT_EQ(0, MzLockOrder::held_count());
    MzLockOrder::set_mode(mode);
    ASSERT_NE(0, rc);
    RunClassRec *rec = m->runclasses.do_find("small");
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(3, rec->initiators);
    EXPECT_EQ(3, m->max_starters);
    EXPECT_TRUE(mentions(log, "cmMachine::check_initiators: class small, max_count=3"));
}

// The record keeps the adapters its startd reports: a reported adapter
// keeps the windows steps hold on it, a changed window count is logged as a
// change, one no longer reported stays but is not current, and one that
// comes back is current again.
TEST_F(MachineUpdatesTest, TheRecordKeepsTheReportedAdaptersAndTheirWindowsInUse) {
    FairShare::isOn = false;
    auto report = [](int windows, bool with_eth) {
        MzMachine *r = new MzMachine(string("node1"));
        r->get_ref("test");
        fill(*r);
        r->adapter_list.insert_last(new MzSwitchAdapter("sw0", "switch", windows));
        if (with_eth) r->adapter_list.insert_last(new MzAdapter("eth0", "ethernet"));
        return r;
    };
    MzMachine *r = report(4, true);
    ASSERT_NE(0, startd_update(*r));
    r->rel_ref("test");
    ASSERT_EQ(2, m->adapter_list.count());
    AdapterReq by_name;
    by_name.name = "sw0";
    MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(m->get_adapter(by_name));
    ASSERT_NE(nullptr, sw);
    sw->used_windows = 3;

    LogCapture log(D_NEGOTIATE);
    r = report(6, false);
    ASSERT_NE(0, startd_update(*r));
    r->rel_ref("test");
    EXPECT_TRUE(mentions(log, "Adapter window count of sw0 on node1 has changed from 4 to 6"));
    EXPECT_EQ(6, sw->total_windows);
    EXPECT_EQ(3, sw->used_windows) << "the steps' windows stay taken";
    EXPECT_EQ(3, sw->usableWindows(-1));
    ASSERT_EQ(2, m->adapter_list.count()) << "an adapter no longer reported stays";
    AdapterReq eth;
    eth.name = "ethernet";
    ASSERT_NE(nullptr, m->get_adapter(eth));
    EXPECT_FALSE(m->get_adapter(eth)->isUsable());

    r = report(6, true);
    ASSERT_NE(0, startd_update(*r));
    r->rel_ref("test");
    EXPECT_TRUE(m->get_adapter(eth)->isUsable());
    EXPECT_TRUE(mentions(log, "has changed from", 1)) << "an unchanged count is no change";
}

TEST_F(MachineUpdatesTest, TheFirstStartdUpdateBooksTheCpusOfTheStepsThatWaitedForIt) {
    FairShare::isOn = false;
    m->setProcessorLayout(4, {}, {});
    cmStep *step = new cmStep;
    step->get_ref("test");
    BitArray cpus(4);
    cpus.set(1);
    cpus.set(2);
    CpuUsage *u = new CpuUsage(cpus);
    u->get_ref("the entry");
    step->_node_usages = {{{m, 1}}};
    step->_node_usages[0][0].cpu_usages.push_back(u);
    step->get_ref("unaccounted_recovery_steps_list");
    m->unaccounted_recovery_steps_list.insert_last(step);
    MzMachine r(string("node1"));
    fill(r);
    ASSERT_NE(0, startd_update(r));
    string used;
    m->cpuManager()->usedCpusBArray().real().output_vector(used);
    EXPECT_STREQ(used.data(), "1 2");
    EXPECT_EQ(m->unaccounted_recovery_steps_list.count(), 0);
    EXPECT_EQ(step->display_ref(), 1) << "the list's reference is given back";
    step->_node_usages[0][0].unassignAffinityUsages();
    step->rel_ref("test");
}

// ConsumableCpus(ALL) is as many as the startd reports, each report anew;
// ALL is the amount of ConsumableCpus only.
TEST_F(MachineUpdatesTest, ConsumableCpusOfAllFollowTheReportedProcessors) {
    FairShare::isOn = false;
    ConfigStanza st("node1", STANZA_MACHINE, "admin", 3);
    st.set("resources", "ConsumableCpus(all) ConsumableMemory(ALL) licenses(2)");
    LogCapture log(D_ALWAYS);
    m->readRunpolicy(st);
    EXPECT_TRUE(mentions(log, "ConsumableMemory(ALL)"));
    EXPECT_EQ(m->resources.getResource("ConsumableMemory", 0), nullptr);
    MzResource *cpus = m->resources.getResource("ConsumableCpus", 0);
    ASSERT_NE(cpus, nullptr) << "ALL is no refused count";
    EXPECT_EQ(cpus->initial, 0u) << "no processors known before the startd reports";
    for (int reported : {4, 6, 2}) {
        MzMachine r(string("node1"));
        fill(r, "Idle", 0.25, reported);
        ASSERT_NE(0, startd_update(r));
        EXPECT_EQ(cpus->initial, static_cast<uint64_t>(reported));
        EXPECT_EQ(m->consumable_cpus, reported);
        EXPECT_TRUE(cpus->flags & MzResource::RESOURCE_CHANGED);
    }
    EXPECT_EQ(m->resources.getResource("licenses", 0)->initial, 2u);
}

TEST_F(MachineUpdatesTest, AnUpdateThatIsBrokenOrOfAnotherMachineLeavesTheRecord) {
    MzMachine r(string("node1"));
    fill(r, "Busy", 1.5, 8);
    ASSERT_NE(0, startd_update(r));
    MzMachine changed(string("node1"));
    fill(changed, "Drained", 7.0, 16);
    datum whole = routed(changed);
    int size = whole.dsize;
    std::free(whole.dptr);
    for (int cut : {4, size / 2, size - 4}) {
        EXPECT_EQ(0, startd_update(changed, cut)) << cut;
        EXPECT_EQ(8, m->cpus) << cut;
        EXPECT_EQ(string("Busy"), m->startd_state) << cut;
        EXPECT_EQ(0, schedd_update(changed, cut)) << cut;
    }
    MzMachine other(string("node2"));
    other.set_cpus(99);
    EXPECT_EQ(0, startd_update(other));
    EXPECT_EQ(8, m->cpus);
}

TEST_F(MachineUpdatesTest, TheSendersStateBitsAndScheddStateNeverReachTheRecord) {
    MzMachine r(string("node1"));
    fill(r);
    r.state_flags = cmMachine::ON_SERVERPATH | cmMachine::SCHEDD_UP;
    r.schedd_state = MzMachine::SCHEDD_AVAIL;
    ASSERT_NE(0, startd_update(r));
    EXPECT_FALSE(m->state_flags & cmMachine::ON_SERVERPATH);
    EXPECT_FALSE(m->state_flags & cmMachine::SCHEDD_UP);
    EXPECT_EQ(int(MzMachine::SCHEDD_DOWN), m->schedd_state);
}

TEST_F(MachineUpdatesTest, ChangesCountOnlyBeyondTheirThresholds) {
    struct Case {
        const char *what;
        int64_t swap, disk;
        float load;
        int adjustments;
        int changed;
    } cases[] = {
        {"nothing", 0, 0, 1.0f, 0, 0},
        {"swap grows by 5120", 5120, 0, 1.0f, 0, 0},
        {"swap grows by 5121", 5121, 0, 1.0f, 0, 1},
        {"disk grows by 5121", 0, 5121, 1.0f, 0, 1},
        {"swap shrinks", -100000, 0, 1.0f, 0, 0},
        {"load up by the increment", 0, 0, 1.5f, 0, 0},
        {"load up beyond the increment", 0, 0, 1.51f, 0, 1},
        {"load down beyond it", 0, 0, 0.4f, 0, 1},
        {"load down beyond it while adjusted", 0, 0, 0.4f, 1, 0},
    };
    for (const Case &c : cases) {
        m->saved_swap = 100000;
        m->saved_disk = 100000;
        m->swap_space = 100000 + c.swap;
        m->disk = 100000 + c.disk;
        m->adjusted_loadavg = 1.0f;
        m->load_average = c.load;
        m->loadavg_adjustments = c.adjustments;
        EXPECT_EQ(c.changed, m->update_from_context(0)) << c.what;
    }
    EXPECT_EQ(1, m->update_from_context(1)) << "a configuration change always counts";
}

TEST_F(MachineUpdatesTest, AnAdjustedLoadAverageWaitsForTheReports) {
    MzMachine r(string("node1"));
    fill(r, "Idle", 1.0);
    ASSERT_NE(0, startd_update(r));
    m->adjust_loadavg(2);
    EXPECT_FLOAT_EQ(2.0f, m->adjusted_loadavg);
    EXPECT_EQ(1, m->loadavg_adjustments);
    EXPECT_FLOAT_EQ(-2.0f, m->machprio) << "MACHPRIO = 0 - (LoadAvg) at the adjusted load";
    EXPECT_DOUBLE_EQ(1.0, m->load_average) << "the reported value is kept";
    // A report below the adjusted value absorbs the adjustment and keeps it.
    ASSERT_NE(0, startd_update(r));
    EXPECT_EQ(0, m->loadavg_adjustments);
    EXPECT_FLOAT_EQ(2.0f, m->adjusted_loadavg);
}

TEST_F(MachineUpdatesTest, AStartdWithoutAConfigurationTimeChangesEveryUpdate) {
    MzMachine r(string("node1"));
    fill(r);
    r.set_startd_configtime(0);
    LogCapture log(D_MACHINE);
    ASSERT_NE(0, startd_update(r));
    ASSERT_NE(0, startd_update(r));
    EXPECT_TRUE(mentions(log, "Updating initiators for node1", 2));
    MzMachine c(string("node1"));
    fill(c);
    LogCapture again(D_MACHINE);
    ASSERT_NE(0, startd_update(c));
    ASSERT_NE(0, startd_update(c));
    EXPECT_TRUE(mentions(again, "Updating initiators for node1", 1));
}

TEST_F(MachineUpdatesTest, ScheddUpdatesResetAScheddThatComesUpAndDiscardFencedOnes) {
    MzMachine r(string("node1"));
    r.schedd_state = MzMachine::SCHEDD_AVAIL;
    r.schedd_running = 3;
    m->fenced = 1;
    LogCapture log(D_ALWAYS);
    EXPECT_NE(0, schedd_update(r));
    EXPECT_TRUE(mentions(log, "SCHEDD update for \"node1\" discarded. Schedd has been fenced."));
    EXPECT_EQ(int(MzMachine::SCHEDD_DOWN), m->schedd_state);
    EXPECT_EQ(0, m->schedd_running);
    EXPECT_TRUE(m->schedd_codes.empty());

    m->fenced = 0;
    EXPECT_NE(0, schedd_update(r));
    EXPECT_TRUE(m->state_flags & cmMachine::SCHEDD_UP);
    EXPECT_TRUE(m->state_flags & cmMachine::CONNECTED);
    EXPECT_EQ(3, m->schedd_running);
    EXPECT_EQ((std::vector<int>{25, 118}), m->schedd_codes) << "version 0: no reservations";
    // Already up: nothing more is asked.
    EXPECT_NE(0, schedd_update(r));
    EXPECT_EQ(2u, m->schedd_codes.size());
    // Reported down: the schedd goes down.
    r.schedd_state = MzMachine::SCHEDD_DOWN;
    EXPECT_NE(0, schedd_update(r));
    EXPECT_FALSE(m->state_flags & cmMachine::SCHEDD_UP);
    EXPECT_EQ(int(MzMachine::SCHEDD_DOWN), m->schedd_state);
}

TEST_F(MachineUpdatesTest, AResetQueuesTheResendsInTheOrderOfTheSchedsVersion) {
    struct Case {
        int version, reason;
        std::vector<int> codes;
        bool backlevel;
    } cases[] = {
        {133, 22, {131, 25, 118}, false},
        {100, 22, {25, 118, 131}, false},
        {89, 22, {25, 118}, true},
        {133, 180, {181, 182}, false},
    };
    for (const Case &c : cases) {
        RecordingMachine *r = new RecordingMachine("node9");
        r->get_ref("test");
        r->setLastKnownVersion(c.version);
        LogCapture log(D_ALWAYS);
        r->machine_lock.p();
        r->schedd_reset(c.reason);
        r->machine_lock.v();
        EXPECT_EQ(c.codes, r->schedd_codes) << c.version << " " << c.reason;
        EXPECT_EQ(
            c.backlevel,
            mentions(log, "SendAllReservations will not be sent to backlevel Schedd on node9"))
            << c.version;
        EXPECT_TRUE(mentions(log, "Schedd on machine node9 is up"));
        EXPECT_TRUE(r->state_flags & cmMachine::RESEND_ACTIVE);
        // A second reset while the resend is active sends no second resend.
        r->schedd_codes.clear();
        r->machine_lock.p();
        r->schedd_reset(c.reason);
        r->machine_lock.v();
        if (c.version == 133 && c.reason == 22)
            EXPECT_EQ((std::vector<int>{131, 118}), r->schedd_codes);
        else if (c.version == 100)
            EXPECT_EQ((std::vector<int>{131}), r->schedd_codes);
        else
            EXPECT_TRUE(r->schedd_codes.empty()) << c.version << " " << c.reason;
        r->rel_ref("test");
    }
}

// A schedd reset whose orders cannot be queued throws out of schedd_up:
// the machine's lock and Update Queues are free again, whatever the order
// that failed.
TEST_F(MachineUpdatesTest, AScheddResetThatThrowsLeavesNoLockTaken) {
    struct Case {
        const char *what;
        int version;  // the first order: the reservations (133) or all jobs
    } cases[] = {{"reservations first", 133}, {"all jobs first", 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m->set_connected(0);
        m->state_flags &= ~cmMachine::RESEND_ACTIVE;
        m->schedd_state = MzMachine::SCHEDD_AVAIL;
        m->setLastKnownVersion(c.version);
        m->refuse = true;
        EXPECT_THROW(m->schedd_up(), std::runtime_error);
        m->refuse = false;
        EXPECT_FALSE(m->machine_lock.held());
        EXPECT_FALSE(negotiator->update_queues_lock.held());
        // Left free for the next case and the tear-down, whatever was found.
        if (m->machine_lock.held()) m->machine_lock.v();
        if (negotiator->update_queues_lock.held()) negotiator->update_queues_lock.v();
    }
}

TEST_F(MachineUpdatesTest, ScheddUpOnAConnectedMachineOnlyMarksItHeardFrom) {
    m->set_connected(1);
    m->schedd_state = MzMachine::SCHEDD_AVAIL;
    m->schedd_up();
    EXPECT_TRUE(m->state_flags & cmMachine::HEARD_FROM);
    EXPECT_FALSE(m->state_flags & cmMachine::SCHEDD_UP);
    EXPECT_TRUE(m->schedd_codes.empty());
    // Not connected and available: it is reset.
    m->set_connected(0);
    m->schedd_up();
    EXPECT_TRUE(m->state_flags & cmMachine::SCHEDD_UP);
    EXPECT_EQ((std::vector<int>{25, 118}), m->schedd_codes);
}

// Steps of sched1 (the fixture's schedd machine) admitted to the queues.
class ScheddStepsTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        // Orders to sched1 are recorded, not sent.
        Machine::remove_machine(schedd);
        schedd = recording = new RecordingMachine("sched1");
        Machine::add_machine(schedd);
    }
    void TearDown() override {
        for (cmStep *s : admitted) {
            s->contextLock(nullptr);
            if (s->state_code != Step::TERMINATED) {
                negotiator->dequeue_step(s);
                s->changeState(Step::TERMINATED);
                negotiator->enqueue_step(s);
            }
            s->contextUnLock(nullptr);
        }
        NegotiatorFixture::TearDown();
    }
    std::vector<cmStep *> admit(const std::vector<int> &states) {
        std::vector<StepSpec> specs;
        for (size_t i = 0; i < states.size(); i++)
            specs.push_back({"small", "physics", Step::IDLE});
        std::vector<cmStep *> steps = steps_of(routed_job("zed", specs));
        for (size_t i = 0; i < steps.size(); i++) {
            cmStep *s = steps[i];
            EXPECT_EQ(1, s->initialize());
            string id = s->id();
            EXPECT_EQ(1, negotiator->global_steppath.enqueue(s, &id));
            EXPECT_EQ(1, negotiator->add_step_queue(s));
            admitted.push_back(s);
            if (states[i] != Step::IDLE) {
                s->contextLock(nullptr);
                negotiator->dequeue_step(s);
                s->changeState(states[i]);
                negotiator->enqueue_step(s);
                s->contextUnLock(nullptr);
            }
        }
        return steps;
    }
    std::vector<cmStep *> admitted;
    RecordingMachine *recording = nullptr;
};

TEST_F(ScheddStepsTest, StepsTheScheddDidNotResendBecomeTerminated) {
    std::vector<cmStep *> s = admit({Step::IDLE, Step::IDLE});
    // The reset marks each step under the machine's lock: its callers hold
    // the process-wide control.
    with_control([&] {
        schedd->machine_lock.p();
        schedd->schedd_reset(22);
        schedd->machine_lock.v();
    });
    ASSERT_TRUE(s[0]->_cm_flags & cmStep::CM_VERIFY);
    ASSERT_TRUE(s[1]->_cm_flags & cmStep::CM_VERIFY);
    // The schedd resent the first one.
    s[0]->_cm_flags &= ~cmStep::CM_VERIFY;
    LogCapture log(D_ALWAYS);
    schedd->verify_steps();
    EXPECT_EQ(int(Step::IDLE), s[0]->state_code);
    EXPECT_EQ(int(Step::TERMINATED), s[1]->state_code);
    EXPECT_FALSE(schedd->state_flags & cmMachine::RESEND_ACTIVE);
    EXPECT_TRUE(mentions(log, "MZ: Step " + std::string(s[1]->id().data()) +
                                  ": state change Idle(old)->Idle(cur)->Terminated(new)"));
    // A schedd that went down meanwhile: the resend ends, the marks go.
    schedd->machine_lock.p();
    schedd->state_flags |= cmMachine::RESEND_ACTIVE;
    schedd->state_flags &= ~cmMachine::SCHEDD_UP;
    schedd->machine_lock.v();
    s[0]->_cm_flags |= cmStep::CM_VERIFY;
    with_control([&] { EXPECT_EQ(0, schedd->check_schedd()); });
    EXPECT_FALSE(s[0]->_cm_flags & cmStep::CM_VERIFY);
    EXPECT_FALSE(schedd->state_flags & cmMachine::RESEND_ACTIVE);
}

TEST_F(ScheddStepsTest, AScheddThatGoesDownRequeuesOnlyItsWaitingSteps) {
    std::vector<cmStep *> s = admit({Step::IDLE, Step::IDLE});
    // The second one is not counted in its user's queued steps.
    s[1]->_cm_flags &= ~cmStep::CM_QUEUED;
    schedd->machine_lock.p();
    schedd->state_flags |= cmMachine::SCHEDD_UP;
    schedd->schedd_state = MzMachine::SCHEDD_AVAIL;
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    schedd->schedd_down();
    schedd->machine_lock.v();
    s[1]->_cm_flags |= cmStep::CM_QUEUED;
    EXPECT_TRUE(mentions(log, "Schedd on machine sched1 is down"));
    EXPECT_EQ(int(MzMachine::SCHEDD_DOWN), schedd->schedd_state);
    for (cmStep *x : s) EXPECT_TRUE(x->flags & Step::FLAG_SCHEDD_DOWN);
    EXPECT_TRUE(mentions(
        log, "Moving step " + std::string(s[0]->id().data()) + " because schedd is down."));
    EXPECT_TRUE(mentions(log, "Schedd is down for step " + std::string(s[1]->id().data()) +
                                  ", but no need to requeue step."));
}

}  // namespace

namespace {

// Machines that may take work: startd available, Idle, starters, accounted.
class ServerPathTest : public NegotiatorFixture {
  protected:
    void TearDown() override {
        for (cmMachine *m : machines) {
            wait_moved(m);
            negotiator->serverpath.dequeue(m);
            m->rel_ref("test");
        }
        NegotiatorFixture::TearDown();
    }
    cmMachine *ready(const char *name, double load) {
        cmMachine *m = new cmMachine(string(name));
        m->get_ref("test");
        machines.push_back(m);
        m->state_flags = (m->state_flags | cmMachine::STARTD_AVAIL) & ~cmMachine::NOT_ACCOUNTED;
        m->max_starters = 2;
        m->set_startd_state(string("Idle"));
        m->load_average = load;
        m->adjusted_loadavg = static_cast<float>(load);
        return m;
    }
    static void decide(cmMachine *m) {
        m->machine_lock.p();
        m->update_serverpath();
        m->machine_lock.v();
        wait_moved(m);
    }
    // The move worker has done its work.
    static void wait_moved(cmMachine *) { ServerPathMoves::wait_idle(); }
    std::vector<std::string> order() { return mztest::server_path_order(negotiator); }
    std::vector<cmMachine *> machines;
};

TEST_F(ServerPathTest, MachinesJoinMoveAndLeaveOnTheMoveThread) {
    cmMachine *a = ready("a", 1.0);
    cmMachine *b = ready("b", 2.0);
    LogCapture log(D_MACHINE | D_ALWAYS);
    decide(a);
    decide(b);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), order()) << "higher MACHPRIO first";
    EXPECT_TRUE(a->state_flags & cmMachine::ON_SERVERPATH);
    EXPECT_TRUE(mentions(log, "Adding machine a to server list with priority -1.000000"));
    // a's load rises: it moves behind b.
    a->adjusted_loadavg = 3.0f;
    decide(a);
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), order());
    // b drains: it leaves.
    b->set_startd_state(string("Drained"));
    decide(b);
    EXPECT_EQ((std::vector<std::string>{"a"}), order());
    EXPECT_FALSE(b->state_flags & cmMachine::ON_SERVERPATH);
    // Without starters a machine never joins, whatever its START.
    cmMachine *c = ready("c", 0.0);
    c->max_starters = 0;
    decide(c);
    EXPECT_EQ((std::vector<std::string>{"a"}), order());
}

TEST_F(ServerPathTest, AMachineWhoseMachprioCannotBeEvaluatedJoinsLast) {
    cmMachine *a = ready("a", 5.0);
    decide(a);
    free_expr(negotiator->machprio_expr);
    negotiator->machprio_expr = scan("MACHPRIO = NoSuchValue + 1");
    cmMachine *b = ready("b", 0.0);
    LogCapture log(D_ALWAYS);
    decide(b);
    EXPECT_TRUE(mentions(log, "Cannot evaluate \"MACHPRIO\"for machine b"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), order());
    EXPECT_FLOAT_EQ(-1000000000.0f, b->machprio);
}

TEST(MachineStateTest, OnlyIdleRunningAndBusyCountAsAvailable) {
    cmMachine m(string("x"));
    for (const char *s : {"Idle", "Running", "Busy"}) {
        m.set_startd_state(string(s));
        EXPECT_EQ(1, m.check_state_avail()) << s;
    }
    for (const char *s : {"Drained", "Down", "idle", ""}) {
        m.set_startd_state(string(s));
        EXPECT_EQ(0, m.check_state_avail()) << s;
    }
}

// Under the backfill scheduler a scale-across step gives its resources up
// through the start collection, which the lock order puts above the step.
TEST_F(ScheddStepsTest, AScheddThatGoesDownTakesItsLocksInTheWrittenOrder) {
    std::vector<cmStep *> s = admit({Step::IDLE});
    s[0]->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
    Scheduler *was = negotiator->scheduler;
    Hard *hard = new Hard;
    negotiator->scheduler = hard;
    const MzLockOrderMode mode = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    {
        // As the callers hold them.
        MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
        schedd->machine_lock.p();
        schedd->state_flags |= cmMachine::SCHEDD_UP;
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        schedd->schedd_down();
        schedd->machine_lock.v();
        EXPECT_TRUE(mentions(
            log, "Release resources held for scale-across step " + std::string(s[0]->id().data())));
    }
    EXPECT_EQ(0, MzLockOrder::held_count());
    MzLockOrder::set_mode(mode);
    s[0]->editStepVars().sv_flags &= ~StepVars::SV_SCALE_ACROSS;
    negotiator->scheduler = was;
    delete hard;
}

}  // namespace
