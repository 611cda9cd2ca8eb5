// Steps running in a reservation, with the negotiator program under the
// backfill scheduler on loopback: this host's startd reported idle with two
// starters of class small, the schedd a stand-in that records the orders.
// A reservation of the host is made as the host's schedd makes it (code
// 123 over a root connection, this host as the schedd host); jobs name it
// in their requested reservation id as a job command file does.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "coremz/api/MzQuery.h"
#include "coremz/api/MzReservationChange.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/ChangeReservationParms.h"
#include "coremz/model/Job.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "testing/JobQueryClient.h"
#include "cm/testing/ReservationDaemonFixture.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

class ReservationDispatchingDaemonTest : public mztest::ReservationDaemonFixture {
  protected:
    // The reservation calls' environment, set before the negotiator runs:
    // from then on the fake schedd's threads serve it and read the
    // environment, up to the fixture's end (so it is not unset either).
    void SetUp() override {
        ReservationDaemonFixture::SetUp();
        name_cluster_for_api();
    }

    // The negotiator with this host's startd idle: two starters of class
    // small, bob may hold reservations. Waits until the host is on the
    // server path.
    void start_cluster(const std::string &extra = "") {
        ASSERT_TRUE(schedd.ok());
        ASSERT_NE(nullptr, start_negotiator("SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 5\n"
                                            "NEGOTIATOR_DEBUG = D_RESERVATION D_NEGOTIATE "
                                            "D_FULLDEBUG\n"
                                            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n"
                                            "RESERVATION_SETUP_TIME = 0\n" +
                                                extra,
                                            "  class = small(2)\n"
                                            "default: type = class\nsmall: type = class\n"
                                            "bob: type = user\n\tmax_reservations = 5\n"
                                            "\tmax_reservation_duration = 7200\n"))
            << out();
        ASSERT_EQ(1, idle_startd_update());
        ASSERT_TRUE(cluster.wait_for_log(
            log_file(), "Machine " + cluster.host() + " with index number ", 30000))
            << log();
    }

    // Makes bob's reservation of this host, from `ahead` seconds on for
    // `duration` seconds, in the given mode; its id, or "" when refused.
    std::string reserve(int ahead, int duration, int mode) {
        MzMakeReservationParms p;
        p.start_time = time(nullptr) + ahead;
        p.duration = duration;
        p.data_type = MzMakeReservationParms::BY_NODE;
        p.number_of_nodes = 1;
        p.mode = mode;
        p.owner = "bob";
        p.group = "No_Group";
        p.schedd_host = cluster.host().c_str();
        p.submit_host = cluster.host().c_str();
        p.number = ++numbers;
        const int rc = mztest::exchange(
            cluster.port("NEGOTIATOR_PORT"), MZ_CMD_MAKE_RESERVATION,
            [&](MzStream &s) { return p.route(s) != 0; }, "", 60000, 30000);
        EXPECT_EQ(0, rc) << log();
        if (rc != 0) return "";
        return cluster.host() + "." + std::to_string(numbers) + ".r";
    }

    // bob's job of one small step that runs for `wall` seconds, asking for
    // the reservation (none when empty); its step id once the negotiator
    // holds it.
    std::string submit(int number, int wall, const std::string &reservation) {
        Job *j = small_serial_job(number, wall);
        UiLink<Step> *cur = nullptr;
        for (Step *s = j->getFirstStep(cur); s != nullptr; s = j->getNextStep(cur))
            s->requested_reservation_id = reservation.c_str();
        EXPECT_EQ(1, send_jobs({j})) << log();
        return cluster.host() + "." + std::to_string(number) + ".0";
    }

    bool logged(const std::string &text, int ms = 60000) const {
        return cluster.wait_for_log(log_file(), text, ms);
    }
    bool started(const std::string &step) {
        for (const std::string &s : schedd.started())
            if (s == step) return true;
        return false;
    }
    // Waits for n more dispatch cycles to end.
    bool cycles(int n) {
        const int now = mztest::count_of(log(), " Cycle ");
        return mztest::wait_for([&] { return mztest::count_of(log(), " Cycle ") >= now + 2 * n; },
                                120000);
    }
    // The reservation's state as the reservation query gives it (-1: none).
    int state_of(const std::string &id) {
        int state = -1;
        each_listed([&](Reservation *r) {
            if (id == r->id.data()) state = r->state;
        });
        return state;
    }
    bool reaches(const std::string &id, int state) {
        return mztest::wait_for([&] { return state_of(id) == state; }, 120000);
    }
    std::string messages_of(const std::string &step) {
        QueryParms all;
        all.flags = QueryParms::ALL;
        return query_jobs(cluster.port("NEGOTIATOR_PORT"), all).messages[step];
    }

    mztest::FakeScheddPort schedd{cluster.port("SCHEDD_PORT")};
    int numbers = 0;
};

// The bound step waits for the start, then runs on the reserved machine;
// the unbound one, which the machine could take, is kept off it.
TEST_F(ReservationDispatchingDaemonTest, ABoundStepRunsOnceActiveAndAnUnboundOneIsKeptOff) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string id = reserve(20, 3600, 0);
    ASSERT_FALSE(id.empty());
    const std::string bound = submit(1, 600, id);
    const std::string other = submit(2, 600, "");
    ASSERT_TRUE(logged(bound + " has been enqueued to reswaitpath of reservation " + id)) << log();

    ASSERT_TRUE(mztest::wait_for([&] { return started(bound); }, 120000)) << log();
    // It started inside the active reservation, and no earlier.
    EXPECT_EQ(Reservation::ACTIVE, state_of(id));
    const std::string text = log();
    const size_t active =
        text.find("the state of Reservation " + id + " has been changed to ACTIVE");
    ASSERT_NE(std::string::npos, active);
    EXPECT_NE(
        std::string::npos,
        text.find("RES: Calling do_dispatching for reservation " + id + " with 1 steps", active));
    EXPECT_EQ(std::string::npos, text.rfind("RES: Calling do_dispatching for reservation", active));

    // The other step fits the second starter but the window holds the
    // machine: it stays idle cycle after cycle.
    ASSERT_TRUE(cycles(3));
    EXPECT_FALSE(started(other));
    EXPECT_NE(std::string::npos, messages_of(other).find("reservation " + id))
        << messages_of(other);
}

// A firm-bound step whose run would outlast its reservation is not placed,
// unless the configuration lets bound steps outlast their reservations.
class ReservationDispatchingOutlastDaemonTest : public ReservationDispatchingDaemonTest,
                                                public ::testing::WithParamInterface<bool> {};

TEST_P(ReservationDispatchingOutlastDaemonTest,
       AStepThatWouldOutlastItsReservationStartsOnlyWhenAllowed) {
    const bool may_outlast = GetParam();
    start_cluster(may_outlast ? "RESERVATION_STEPS_MAY_OUTLAST = true\n" : "");
    if (HasFatalFailure()) return;
    const std::string id = reserve(15, 120, Reservation::BIND_FIRM);
    ASSERT_FALSE(id.empty());
    const std::string step = submit(1, 3600, id);
    ASSERT_TRUE(reaches(id, Reservation::ACTIVE)) << log();
    if (may_outlast) {
        EXPECT_TRUE(mztest::wait_for([&] { return started(step); }, 120000)) << log();
        return;
    }
    const std::string reason = "Step end time is beyond its reservation's end time.\n";
    ASSERT_TRUE(logged("RES: Step " + step + ": " + reason)) << log();
    ASSERT_TRUE(cycles(2));
    EXPECT_FALSE(started(step));
    const std::string why = messages_of(step);
    EXPECT_NE(std::string::npos, why.find(reason)) << why;
    EXPECT_EQ(why.find(reason), why.rfind(reason)) << why;
}

INSTANTIATE_TEST_SUITE_P(Setting, ReservationDispatchingOutlastDaemonTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "MayOutlast" : "MayNot");
                         });

// SHARED: once every bound step is placed the reservation is shared and the
// unbound step may use the machine; a shared reservation with a running
// step is not idle.
TEST_F(ReservationDispatchingDaemonTest, ASharedReservationIsOpenedOnceItsStepsArePlaced) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string id = reserve(15, 3600, Reservation::SHARED | Reservation::BIND_FIRM);
    ASSERT_FALSE(id.empty());
    const std::string bound = submit(1, 600, id);
    const std::string other = submit(2, 600, "");

    ASSERT_TRUE(mztest::wait_for([&] { return started(bound); }, 120000)) << log();
    EXPECT_TRUE(reaches(id, Reservation::ACTIVE_SHARED)) << log();
    EXPECT_TRUE(mztest::wait_for([&] { return started(other); }, 120000)) << log();
    EXPECT_EQ(Reservation::ACTIVE_SHARED, state_of(id));
}

// REMOVE_ON_IDLE: an active reservation without steps is canceled, also
// when it is SHARED as well; the machine is free again after it.
TEST_F(ReservationDispatchingDaemonTest, AnIdleRemoveOnIdleReservationIsCanceled) {
    start_cluster();
    if (HasFatalFailure()) return;
    for (int mode :
         {int(Reservation::REMOVE_ON_IDLE), Reservation::REMOVE_ON_IDLE | Reservation::SHARED}) {
        SCOPED_TRACE(mode);
        const std::string id = reserve(15, 3600, mode | Reservation::BIND_FIRM);
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(logged("RES: Reservation " + id +
                           " with REMOVE_ON_IDLE mode set is now idle and will be removed.\n"))
            << log();
        EXPECT_TRUE(reaches(id, Reservation::CANCEL)) << log();
        EXPECT_EQ(std::string::npos,
                  log().find("RES: Reservation " + id + " with SHARED mode set"));
    }
}

// A reservation under way gives up its machine for the selection of a
// change: an active one is made longer on the machine it holds, and holds
// it still afterwards (an unbound step stays off it).
TEST_F(ReservationDispatchingDaemonTest, AnActiveReservationIsMadeLongerOnTheMachineItHolds) {
    start_cluster("MIROZ_ADMIN = root\n");
    if (HasFatalFailure()) return;
    const std::string id = reserve(15, 600, Reservation::BIND_FIRM);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(reaches(id, Reservation::ACTIVE)) << log();
    ASSERT_TRUE(cycles(1));  // a cycle has seen the machine reserved

    int minutes = 10;
    MZ_reservation_change longer{RESERVATION_ADD_DURATION, &minutes};
    MZ_reservation_change *changes[] = {&longer, nullptr};
    char *rid = strdup(id.c_str());
    MzError *err = nullptr;
    EXPECT_EQ(0, mz_change_reservation(340, &err, &rid, changes)) << log();
    free(rid);
    delete err;
    EXPECT_TRUE(logged("the machines of reservation " + id + " are released for the selection"));

    int duration = -1;
    ASSERT_TRUE(each_listed([&](Reservation *r) {
        if (id == r->id.data()) duration = r->duration;
    }));
    EXPECT_EQ(1200, duration);
    EXPECT_EQ(Reservation::ACTIVE, state_of(id));

    const std::string other = submit(1, 60, "");
    ASSERT_TRUE(cycles(3));
    EXPECT_FALSE(started(other));
    EXPECT_NE(std::string::npos, messages_of(other).find("reservation " + id))
        << messages_of(other);
}

}  // namespace
