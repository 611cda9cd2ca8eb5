// The reservation requests under a scheduler other than the backfill one,
// with the real negotiator and schedd on loopback: a make through the
// schedd, a change, a remove and a bind are each answered -14 with the
// handler's own line, and nothing is made; under the backfill scheduler an
// unreadable change, remove or bind is answered -5.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "coremz/api/MzQuery.h"
#include "coremz/api/MzReservation.h"
#include "coremz/api/MzReservationChange.h"
#include "coremz/api/MzReservationRemove.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/ReservationBindParms.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/MzError.h"
#include "cm/testing/ReservationDaemonFixture.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

class ReservationRequestsDaemonTest : public mztest::ReservationDaemonFixture {
  protected:
    // The number of reservations the negotiator's query lists.
    int listed() {
        int n = 0;
        return each_listed([&](Reservation *) { n++; }) ? n : -1;
    }
};

TEST_F(ReservationRequestsDaemonTest, EveryRequestIsRefusedUnderAnotherScheduler) {
    ASSERT_NE(nullptr, start_negotiator("SCHEDULER_TYPE = MZ_DEFAULT\nMAX_RESERVATIONS = 20\n"
                                        "RESERVATION_SETUP_TIME = 60\n",
                                        "  class = small(1)\ndefault: type = class\n"
                                        "small: type = class\nroot: type = user\n"
                                        "\tmax_reservations = 10\n"))
        << out();
    name_cluster_for_api();
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_NO_FATAL_FAILURE(start_schedd());
    const std::string tail =
        ": RESERVATION_WRONG_SCHEDULER: Advance Reservation does not "
        "support the HOLD_AND_DEFER scheduler.\n";

    // The make, through the schedd.
    MzMakeReservationParms *p = nullptr;
    mz_init_reservation_param(340, &p);
    ASSERT_NE(nullptr, p);
    const time_t start = time(nullptr) + 7200;
    p->start_time = start - start % 60;
    p->duration = 1800;
    p->data_type = MzMakeReservationParms::BY_HOSTLIST;
    p->node_list.insert(string(cluster.host().c_str()));
    char *made = nullptr;
    MzError *err = nullptr;
    EXPECT_EQ(-14, mz_make_reservation(340, p, &made, &err));
    delete p;
    delete err;
    free(made);
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "RES: MakeReservationCmd" + tail, 20000));

    // A change of a reservation that cannot exist; the check comes first.
    const std::string id = cluster.host() + ".1.r";
    int minutes = 30;
    MZ_reservation_change duration{RESERVATION_DURATION, &minutes};
    MZ_reservation_change *changes[] = {&duration, nullptr};
    char *rid = strdup(id.c_str());
    err = nullptr;
    EXPECT_EQ(-14, mz_change_reservation(340, &err, &rid, changes));
    free(rid);
    delete err;
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "RES: ChangeReservationCmd" + tail, 20000));

    MzRemoveReservationParms *rm = nullptr;
    ASSERT_EQ(0, mz_init_remove_reservation_param(340, &rm));
    rm->ids.insert(string(id.c_str()));
    err = nullptr;
    EXPECT_EQ(-14, mz_remove_reservation_xtnd(340, &err, &rm));
    delete err;
    delete rm;
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "RES: RemoveReservationCmd" + tail, 20000));

    MzBindParms bind;
    bind.reservation_id = id.c_str();
    bind.steps.insert(string((cluster.host() + ".1.0").c_str()));
    err = nullptr;
    EXPECT_EQ(-14, mz_bind(340, &bind, &err));
    delete err;
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "RES: JobBindCmd" + tail, 20000));

    EXPECT_EQ(0, listed());
}

// Under the backfill scheduler a change, a remove or a bind whose body is
// not its request (one integer where the request's fields should be) is
// answered -5 with its own handler's line, and the connection goes on
// being served.
TEST_F(ReservationRequestsDaemonTest, AnUndecodableRequestIsAnsweredMinusFiveWithItsOwnLine) {
    ASSERT_NE(nullptr, start_negotiator("SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 20\n",
                                        "root: type = user\n\tmax_reservations = 10\n"))
        << out();
    const int port = cluster.port("NEGOTIATOR_PORT");
    auto garbage = [](MzStream &s) {
        int seven = 7;
        return s.route(seven) != 0;
    };
    struct Case {
        int code;
        const char *got;
        const char *refused;
    };
    const Case cases[] = {
        {MZ_CMD_CHANGE_RESERVATION, "RES: Got ChangeReservationCmd from API\n",
         "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive "
         "reservation request."},
        {MZ_CMD_REMOVE_RESERVATION, "RES: Got RemoveReservationCmd from API\n",
         "Error found processing RemoveReservationCmd."},
        {MZ_CMD_JOB_BIND, "RES: Got JobBindCmd from API\n",
         "RES: RESERVATION_CONFIG_ERR: Error found processing JobBindCmd command."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(-5, mztest::exchange(port, c.code, garbage, "", 3000, 20000)) << c.got << log();
        EXPECT_TRUE(cluster.wait_for_log(log_file(), c.refused, 20000)) << c.refused << log();
        EXPECT_EQ(1, mztest::count_of(log(), c.got)) << log();
    }
    // A well-formed bind naming a reservation that does not exist is still
    // answered by the handler (-17).
    MzBindParms bind;
    bind.reservation_id = (cluster.host() + ".1.r").c_str();
    bind.steps.insert(string((cluster.host() + ".1.0").c_str()));
    auto well_formed = [&](MzStream &s) { return bind.route(s) != 0; };
    EXPECT_EQ(-17, mztest::exchange(port, MZ_CMD_JOB_BIND, well_formed)) << log();
}

}  // namespace
