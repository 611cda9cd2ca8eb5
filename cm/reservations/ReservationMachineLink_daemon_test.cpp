// A reservation naming a machine whose startd has not reported yet, on the
// real negotiator: the schedd's copy comes back to a negotiator that has
// heard only from the schedd of that host. The schedd's update already made
// the machine object, so the copy takes the machine at once (its machine
// tree and the machine's own reservation tree); the fake startd's first
// update and those after it keep it there and link nothing a second time.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <iostream>
#include <string>

#include "coremz/model/MzMachine.h"
#include "coremz/model/Reservation.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/HostileJobs.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/ReservationSync.h"
#include "testing/NetHosts.h"
#include "testing/PrivateEtc.h"

namespace {

using mztest::count_of;

class ReservationMachineLinkDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        NegotiatorDaemonFixture::TearDown();
    }
    bool logged(const std::string &text) const {
        return cluster.wait_for_log(log_file(), text, 30000);
    }

    // The schedd's copy of rid on this host, naming this host, as the
    // synchronisation brings it; "end" once the exchange went through.
    std::string sync(const std::string &rid, const std::string &node = "") {
        const std::string host = cluster.host();
        return mztest::answer_of(
            cluster.port("NEGOTIATOR_PORT"), MZ_CMD_RESERVATION_SYNC,
            [&](MzStream &s) {
                Reservation *r = new Reservation();
                r->get_ref("test");
                r->id = rid.c_str();
                r->owner = "bob";
                r->schedd_host = host.c_str();
                r->start_time = time(nullptr) + 7200;
                r->duration = 600;
                r->reserved_nodes.insert(string(node.empty() ? host.c_str() : node.c_str()));
                return mztest::route_as_list(s, r);
            },
            &mztest::sync_answer_end);
    }
};

TEST_F(ReservationMachineLinkDaemonTest,
       AReservationRestoredBeforeTheStartdReportsHoldsItsMachineOnce) {
    mztest::Child *d = start_negotiator(
        "SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 10\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n"
        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n",
        "bob: type = user\n\tmax_reservations = 10\n");
    ASSERT_NE(nullptr, d) << out();
    const std::string host = cluster.host();

    // Only the schedd has reported.
    MzMachine *m = new MzMachine(string(host.c_str()));
    m->get_ref("test");
    EXPECT_NE(INT_MIN, mztest::report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m, 19));
    m->rel_ref("test");
    ASSERT_TRUE(logged("SCHEDD update for \"" + host + "\"\n"));
    ASSERT_EQ(std::string::npos, log().find("STARTD update for \"" + host + "\""));

    const std::string rid = host + ".7.r";
    ASSERT_EQ("end", sync(rid)) << log();
    ASSERT_TRUE(logged("RES_SYNC: Received 1 reservations from schedd on " + host));

    const std::string in_reservation =
        ")  has been enqueued to resnodespath of reservation " + rid + "(OK).\n";
    const std::string in_machine = "RES: cmMachine::addReservation: reservation " + rid +
                                   " has been enqueued to reservation_path of machine " + host;
    EXPECT_TRUE(logged(in_reservation));
    EXPECT_TRUE(logged(in_machine));

    // The startd's first update: the machine stays the reservation's, in
    // both trees, once.
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_TRUE(logged("Startd update from " + host + ".\n"));

    // Neither it nor a later one links the machine a second time.
    ASSERT_EQ(1, idle_startd_update());
    EXPECT_TRUE(mztest::wait_for(
        [&] { return count_of(log(), "Startd update from " + host + ".\n") >= 2; }, 30000));
    EXPECT_EQ(1, count_of(log(), in_reservation));
    EXPECT_EQ(1, count_of(log(), in_machine));
}

// A reservation naming another host that has not reported at all (neither
// its schedd nor its startd; the negotiator knows it only from its machine
// stanza): the restored copy takes the machine, and its startd's updates,
// from an address of its own that the hosts file names "nodeb", keep it
// the reservation's without linking it again.
class ReservationUnknownMachineDaemonTest : public ReservationMachineLinkDaemonTest {
  protected:
    void SetUp() override {
        std::string why;
        if (!mztest::NetHosts::private_mounts(why)) GTEST_SKIP() << why;
        if (!etc.mount(cluster.dir(), why)) GTEST_SKIP() << why;
        ASSERT_TRUE(etc.write("hosts", mztest::read_file("/etc/hosts") + "127.0.0.2 nodeb\n", why))
            << why;
        ReservationMachineLinkDaemonTest::SetUp();
    }
    // The startd update of nodeb (idle, 2 CPUs) from 127.0.0.2, as a startd
    // sends it: one datum holding the routed machine, not answered.
    bool nodeb_update() {
        std::unique_ptr<MzStream> s =
            mztest::open_session(cluster.port("NEGOTIATOR_UPDATE_PORT"), "127.0.0.2");
        if (!s) return false;
        MzMachine *m = new MzMachine(string("nodeb"));
        m->get_ref("test");
        m->set_cpus(2);
        m->set_startd_state(string("Idle"));
        m->set_startd_configtime(1000);
        datum block{nullptr, 0};
        {
            MzStream out(&block, 0);
            Element::route_encode(out, m);
            out.endofrecord(1);
        }
        m->rel_ref("test");
        int code = MZ_CMD_STARTD_INFO;
        s->encode();
        datum copy = block;
        const bool ok = s->route(code) && s->route(copy) && s->endofrecord(TRUE);
        free(block.dptr);
        if (ok) mztest::end_session(*s);
        return ok;
    }
    mztest::PrivateEtc etc;
};

TEST_F(ReservationUnknownMachineDaemonTest, AMachineNamedBeforeAnyRecordIsLinkedAtItsFirstUpdate) {
    mztest::Child *d = start_negotiator(
        "SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 10\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n"
        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n",
        "bob: type = user\n\tmax_reservations = 10\nnodeb: type = machine\n");
    ASSERT_NE(nullptr, d) << out();
    const std::string host = cluster.host();

    // Only this host's schedd has reported; nodeb is known only by its
    // stanza.
    MzMachine *m = new MzMachine(string(host.c_str()));
    m->get_ref("test");
    EXPECT_NE(INT_MIN, mztest::report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m, 19));
    m->rel_ref("test");
    ASSERT_TRUE(logged("SCHEDD update for \"" + host + "\"\n"));

    const std::string rid = host + ".8.r";
    ASSERT_EQ("end", sync(rid, "nodeb")) << log();
    ASSERT_TRUE(logged("RES_SYNC: Received 1 reservations from schedd on " + host));
    const std::string in_reservation =
        "nodeb (index 0)  has been enqueued to resnodespath of reservation " + rid + "(OK).\n";
    const std::string in_machine = "RES: cmMachine::addReservation: reservation " + rid +
                                   " has been enqueued to reservation_path of machine nodeb";
    EXPECT_TRUE(logged(in_reservation));
    EXPECT_TRUE(logged(in_machine));

    // nodeb's startd reports from its own address, twice: the machine
    // stays the reservation's, linked once.
    ASSERT_TRUE(nodeb_update());
    ASSERT_TRUE(logged("Startd update from nodeb.\n")) << log();
    ASSERT_TRUE(nodeb_update());
    EXPECT_TRUE(mztest::wait_for(
        [&] { return count_of(log(), "Startd update from nodeb.\n") >= 2; }, 30000));
    EXPECT_EQ(1, count_of(log(), in_reservation)) << log();
    EXPECT_EQ(1, count_of(log(), in_machine)) << log();
}

}  // namespace
