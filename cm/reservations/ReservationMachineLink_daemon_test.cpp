// A reservation naming a machine whose startd has not reported yet, on the
// real negotiator: the schedd's copy comes back to a negotiator that has
// heard only from the schedd of that host. The schedd's update already made
// the machine object, so the copy takes the machine at once (its machine
// tree and the machine's own reservation tree); the fake startd's first
// update and those after it keep it there and link nothing a second time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cm/testing/ReservationDaemonFixture.h"
#include "coremz/model/MzMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/NetHosts.h"
#include "testing/PrivateEtc.h"

namespace {

using mztest::count_of;

class ReservationMachineLinkDaemonTest : public mztest::ReservationDaemonFixture {
  protected:
    bool logged(const std::string &text) const {
        return cluster.wait_for_log(log_file(), text, 30000);
    }
    // The negotiator under the backfill scheduler, bob allowed ten
    // reservations; stanzas adds to the administration file.
    mztest::Child *start(const std::string &stanzas = "") {
        return start_negotiator(
            "SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 10\n"
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n"
            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n",
            "bob: type = user\n\tmax_reservations = 10\n" + stanzas);
    }
};

TEST_F(ReservationMachineLinkDaemonTest,
       AReservationRestoredBeforeTheStartdReportsHoldsItsMachineOnce) {
    ASSERT_NE(nullptr, start()) << out();
    const std::string host = cluster.host();

    // Only the schedd has reported.
    ASSERT_NO_FATAL_FAILURE(schedd_reported());
    ASSERT_EQ(std::string::npos, log().find("STARTD update for \"" + host + "\""));

    const std::string rid = host + ".7.r";
    ASSERT_EQ("end", sync_copy(rid, "bob")) << log();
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
    ASSERT_NE(nullptr, start("nodeb: type = machine\n")) << out();
    const std::string host = cluster.host();

    // Only this host's schedd has reported; nodeb is known only by its
    // stanza.
    ASSERT_NO_FATAL_FAILURE(schedd_reported());

    const std::string rid = host + ".8.r";
    ASSERT_EQ("end", sync_copy(rid, "bob", "nodeb")) << log();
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
