// A schedd's synchronisation that carries its copy of a reservation the
// negotiator has just removed, on the real negotiator: the schedd sent it
// before it took the remove order. The copy is not restored (the
// reservation stays gone and is not listed), the schedd gets the remove
// order again, and a later copy of a new reservation is restored as usual.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "coremz/api/MzQuery.h"
#include "coremz/api/MzReservationRemove.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/HostileJobs.h"
#include "cm/testing/ReservationDaemonFixture.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/ReservationSync.h"

namespace {

using mztest::count_of;

std::string me() {
    const passwd *pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : "root";
}

class ReservationStaleSyncDaemonTest : public mztest::ReservationDaemonFixture {
  protected:
    bool logged(const std::string &text, int times = 1) const {
        return mztest::wait_for([&] { return count_of(log(), text) >= times; }, 30000);
    }

    // The schedd's copy of rid, made at created with update count count, as
    // its synchronisation brings it; "end" once the exchange went through.
    std::string sync(const std::string &rid, int64_t created, int count) {
        return sync_copy(rid, me(), "", [&](Reservation &r) {
            r.creation_time = created;
            r.update_count = count;
        });
    }

    // The ids the negotiator's query lists.
    std::string listed() {
        std::string ids;
        if (!each_listed([&](Reservation *r) { ids += std::string(r->id.data()) + " "; }))
            return "no query";
        return ids;
    }

    int remove(const std::string &rid) {
        MzRemoveReservationParms *p = nullptr;
        if (mz_init_remove_reservation_param(340, &p) != 0) return -999;
        p->ids.insert(string(rid.c_str()));
        MzError *err = nullptr;
        const int rc = mz_remove_reservation_xtnd(340, &err, &p);
        delete p;
        delete err;
        return rc;
    }
};

TEST_F(ReservationStaleSyncDaemonTest, AStaleCopyOfARemovedReservationDoesNotComeBack) {
    mztest::Child *d = start_negotiator(
        "SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 10\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n"
        "RESERVATION_REMOVE_DELAY = 0\n"
        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n",
        me() + ": type = user\n\tmax_reservations = 10\n");
    ASSERT_NE(nullptr, d) << out();
    name_cluster_for_api();
    const std::string host = cluster.host();

    // The schedd has reported: its remove orders have a queue.
    ASSERT_NO_FATAL_FAILURE(schedd_reported());

    // The first synchronisation restores it.
    const std::string rid = host + ".7.r";
    const int64_t created = static_cast<int64_t>(time(nullptr)) - 60;
    ASSERT_EQ("end", sync(rid, created, 3));
    ASSERT_TRUE(logged("RES_SYNC: Received 1 reservations from schedd on " + host));
    ASSERT_EQ(1, count_of(log(), "RES_SYNC: Adding reservation:\n"));
    ASSERT_TRUE(mztest::wait_for([&] { return listed() == rid + " "; }, 30000)) << listed();

    // Removed: with no delay it leaves the index at once.
    ASSERT_EQ(0, remove(rid));
    ASSERT_TRUE(logged("Reservation " + rid + " has been removed from global_reservation_path."));

    // The schedd's next synchronisation, sent before it took the remove
    // order, still has its copy (the update count it had, or lower): it is
    // not restored, and the schedd is told to remove it again.
    const std::string received = "RES_SYNC: Received 1 reservations from schedd on " + host;
    int syncs = 1;
    for (int count : {3, 1}) {
        ASSERT_EQ("end", sync(rid, created, count));
        syncs++;
        ASSERT_TRUE(logged(received, syncs));
        EXPECT_EQ("", listed());
        EXPECT_EQ(1, count_of(log(), "RES_SYNC: Adding reservation:\n"));
        EXPECT_TRUE(logged("RES_SYNC: Reservation " + rid + " (update count " +
                           std::to_string(count) + ") was removed here"));
        EXPECT_TRUE(logged("RES_SYNC: Reservation " + rid + " is not restored.\n", syncs - 1));
    }
    EXPECT_EQ(std::string::npos, log().find("schedd host \"" + host + "\" has no machine"));

    // A reservation made anew under that id (another creation time) is
    // restored.
    ASSERT_EQ("end", sync(rid, created + 30, 1));
    ASSERT_TRUE(logged(received, syncs + 1));
    EXPECT_EQ(2, count_of(log(), "RES_SYNC: Adding reservation:\n"));
    EXPECT_TRUE(mztest::wait_for([&] { return listed() == rid + " "; }, 30000)) << listed();
}

}  // namespace
