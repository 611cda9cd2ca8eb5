// A changed series' alternates through the change request on three
// machines: the machines a change gives the series serve where they are
// free and the occurrences where they are not get alternates again; a
// change whose occurrences' windows run into each other is refused with
// -38 and leaves the series as it was.
#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cm/daemon/ChangeReservationCommand.h"
#include "cm/reservations/ChangeReservation.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/ReservationTestCluster.h"
#include "coremz/model/ChangeReservationParms.h"
#include "coremz/model/Machine.h"
#include "testing/LogCapture.h"

namespace {

using Names = std::vector<std::string>;

class SeriesChangeAlternatesTest : public ReservationTestCluster {
  public:
    SeriesChangeAlternatesTest() { limit = 10; }

    void SetUp() override {
        ReservationTestCluster::SetUp();
        // Occurrence 0 of "0 * * * *": the first full hour after the setup lead.
        first = (now + 60 + 3599) / 3600 * 3600;
    }

    MakeReservationValues values(int duration) {
        MakeReservationValues v = request();
        v.duration = duration;
        return v;
    }

    cmReservation *make(const MakeReservationValues &v) {
        cmReservation *r = nullptr;
        EXPECT_EQ(0, ReservationTestCluster::make(v, &r));
        return r;
    }

    // An hourly series of one machine, made on the hosts given.
    cmReservation *series(const char *host, int duration) {
        MakeReservationValues v = values(duration);
        v.data_type = RESERVATION_BY_HOSTLIST;
        v.node_list = {string(host)};
        v.recurring = 1;
        v.recurrence = "0 * * * *";
        return make(v);
    }

    // A one-time reservation of host over occurrence k's window.
    void hold(const char *host, int k) {
        MakeReservationValues v = values(1800);
        v.data_type = RESERVATION_BY_HOSTLIST;
        v.node_list = {string(host)};
        v.start_time = first + 3600 * k;
        ASSERT_NE(nullptr, make(v));
    }

    // ann's change of r's machines to the host list.
    int changeHosts(cmReservation *r, const Names &hosts) {
        MzChangeReservationParms p;
        p.reservation_id = r->id;
        p.node_kind = RESERVATION_CHANGE_BY_HOSTLIST;
        for (const std::string &h : hosts) p.node_list.insert(string(h.c_str()));
        ChangeReservationRequest req(change_places_of(negotiator.get()), p, "ann", false);
        int answered = INT_MIN;
        const int rc = req.run([&](int code) { answered = code; });
        EXPECT_EQ(rc, answered);
        return rc;
    }

    static Names texts(const Vector<string> &v) {
        Names out;
        for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
        return out;
    }

    int64_t first = 0;
};

TEST_F(SeriesChangeAlternatesTest, TheNewMachinesGetAlternatesWhereTheyAreHeld) {
    cmReservation *r = series("m0", 1800);
    ASSERT_NE(nullptr, r);
    EXPECT_TRUE(r->alternate_times.empty());
    // m1 is held at occurrence 2 only.
    hold("m1", 2);
    ASSERT_EQ(0, changeHosts(r, {"m1"}));
    EXPECT_EQ(Names{"m1"}, texts(r->reserved_nodes));
    ASSERT_EQ(1u, r->alternate_times.size());
    EXPECT_EQ(first + 7200, r->alternate_times[0]);
    ASSERT_EQ(1u, r->alternate_machines.size());
    ASSERT_EQ(1u, r->alternate_machines[0].size());
    // One other machine stands in; the series' old one is free again.
    EXPECT_EQ("m0", std::string(r->alternate_machines[0][0].data()));

    // Back on m0, free throughout: no alternates are kept.
    ASSERT_EQ(0, changeHosts(r, {"m0"}));
    EXPECT_TRUE(r->alternate_times.empty());
    EXPECT_TRUE(r->alternate_machines.empty());
}

TEST_F(SeriesChangeAlternatesTest, WindowsThatRunIntoEachOtherRefuseTheChange) {
    // 3500 seconds of every hour fit the setup lead of a minute...
    cmReservation *r = series("m0", 3500);
    ASSERT_NE(nullptr, r);
    // ...but not one of 200 seconds, which a new selection takes.
    cmReservation::settings.setup_time = 200;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(-38, changeHosts(r, {"m1"}));
    EXPECT_TRUE(
        log.contains("RES: ChangeReservationCmd: selectAltResourceForRecurringReservation: the "
                     "windows of occurrences 0 and 1 run into each other.\n"));
    EXPECT_EQ(Names{"m0"}, texts(r->reserved_nodes));
}

}  // namespace
