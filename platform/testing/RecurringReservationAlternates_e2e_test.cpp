// Alternates of a recurring reservation on the shared cluster, as its
// user sees them in mzqres: another user holds ex1, ex2 and ex3 each at
// one later occurrence of a daily series of one machine, so no machine is
// free for all of them; the series keeps its machine and the occurrence
// where that machine is held lists another one. Moved to another machine
// with mzchres, the series' occurrences list the new machine, but the one
// where that machine is held, which lists another.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ReservationCluster.h"

namespace {

using mztest::HostCluster;

class RecurringReservationAlternatesE2eTest : public mztest::ReservationClusterTest {
  protected:
    HostCluster::Options options() const override {
        return reservation_options(
            user_stanza(owner, 2) + user_stanza(other, 4),
            "RESERVATION_REMOVE_DELAY = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n");
    }

    // What mzqres -l lists as the machines of occurrence k of the series.
    std::vector<std::string> machines_of(const std::string &id, int k) {
        mztest::Outcome l =
            cluster->run(owner, "cm", cmd("mzqres"), {"-l", "-R", id + "." + std::to_string(k)});
        EXPECT_EQ(0, l.status) << l.out;
        return nodes_of(l.out);
    }
    static int index_of(const std::string &host) { return host[2] - '0'; }
};

TEST_F(RecurringReservationAlternatesE2eTest, AnOccurrenceWhoseMachineIsHeldListsAnother) {
    HostCluster &c = *cluster;
    // Daily, three hours from now (on a whole minute), for four days.
    const time_t at = (time(nullptr) + 3 * 3600) / 60 * 60;
    // Occurrence k (1 to 3) of ex<k> is another user's.
    for (int k = 1; k <= 3; k++) {
        std::vector<std::string> args = {"-t"};
        for (const std::string &w : date_and_time(at + k * 86400)) args.push_back(w);
        for (const std::string &w :
             {std::string("-d"), std::string("30"), std::string("-h"), "ex" + std::to_string(k)})
            args.push_back(w);
        // The negotiator takes reservations once the execute hosts have
        // reported.
        ASSERT_EQ(0, make_when_taken(other, args).status);
    }
    struct tm tm;
    localtime_r(&at, &tm);
    const std::string recurrence =
        std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
    std::vector<std::string> make = {"-t", recurrence, "-d", "30", "-n", "1", "-e"};
    for (const std::string &w : date_and_time(at + 4 * 86400 + 600)) make.push_back(w);
    mztest::Outcome made = c.run(owner, "cm", cmd("mzmkres"), make);
    ASSERT_EQ(0, made.status) << made.out << c.logs();
    const std::string id = made_id(made);
    ASSERT_NE("", id) << made.out;

    // Its own machine serves every occurrence but the one where it is held.
    const std::vector<std::string> own = machines_of(id, 0);
    ASSERT_EQ(1u, own.size()) << c.logs();
    const int held_at = index_of(own[0]);
    for (int k = 1; k <= 3; k++) {
        SCOPED_TRACE("occurrence " + std::to_string(k));
        const std::vector<std::string> listed = machines_of(id, k);
        ASSERT_EQ(1u, listed.size());
        if (k == held_at)
            EXPECT_NE(own[0], listed[0]);
        else
            EXPECT_EQ(own[0], listed[0]);
    }

    // Moved to the next machine: the alternates follow the new machine.
    const std::string moved = "ex" + std::to_string(held_at % 3 + 1);
    mztest::Outcome changed = c.run(owner, "cm", cmd("mzchres"), {"-h", moved, "-R", id});
    ASSERT_EQ(0, changed.status) << changed.out << c.logs();
    ASSERT_TRUE(mztest::wait_for(
        [&] { return machines_of(id, 0) == std::vector<std::string>{moved}; }, 60000))
        << c.logs();
    const int now_held_at = index_of(moved);
    for (int k = 1; k <= 3; k++) {
        SCOPED_TRACE("after the change, occurrence " + std::to_string(k));
        const std::vector<std::string> listed = machines_of(id, k);
        ASSERT_EQ(1u, listed.size());
        if (k == now_held_at)
            EXPECT_NE(moved, listed[0]);
        else
            EXPECT_EQ(moved, listed[0]);
    }

    EXPECT_EQ(0, c.run(owner, "cm", cmd("mzrmres"), {"-R", id}).status);
}

}  // namespace
