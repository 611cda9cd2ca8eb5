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
    std::string sync(const std::string &rid) {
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
                r->reserved_nodes.insert(string(host.c_str()));
                Element *end = Element::allocate_int(-1);
                int ok = Element::route_encode(s, r) && Element::route_encode(s, end);
                end->deallocate();
                r->rel_ref("test");
                return ok != 0;
            },
            [](MzStream &s) {
                if (!s.skiprecord()) return std::string("broken");
                for (;;) {
                    Element *e = nullptr;
                    if (!Element::route_decode(s, e, [](Element *x) -> Element * { return x; }) ||
                        e == nullptr)
                        return std::string("broken");
                    if (e->sub_type() == MZ_IntegerElement) {
                        e->deallocate();
                        break;
                    }
                    Element::discard(e);
                }
                s.skiprecord();
                s.encode();
                int ack = 0;
                s.route(ack);
                s.endofrecord(TRUE);
                return std::string("end");
            });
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

}  // namespace
