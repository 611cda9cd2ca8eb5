// Advance reservations on the shared cluster, as their users see them: a
// user makes one with mzmkres, sees it in mzqres (the table and the long
// block), binds an idle job's step to it with mzbind and sees the step
// listed; another user's mzrmres is refused with its message; the owner's
// mzrmres removes it and mzqres has nothing more to report.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ReservationCluster.h"

namespace {

using mztest::HostCluster;

class ReservationsE2eTest : public mztest::ReservationClusterTest {
  protected:
    HostCluster::Options options() const override {
        // No machine offers the class "parked": a job of it stays idle.
        return reservation_options(
            "parked: type = class\n" + user_stanza(owner, 2),
            "RESERVATION_REMOVE_DELAY = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n");
    }
};

TEST_F(ReservationsE2eTest, MakeSeeBindAndRemove) {
    HostCluster &c = *cluster;
    // The negotiator takes reservations once the execute hosts have
    // reported.
    const std::string id = make_reservation(starting_in(3, {"-d", "45", "-n", "1"}));
    ASSERT_NE("", id);

    mztest::Outcome table = c.run(owner, "cm", cmd("mzqres"));
    EXPECT_EQ(0, table.status) << table.out;
    EXPECT_EQ(0u, table.out.rfind("ID                       Owner      ST Start Time  Duration "
                                  "#Nodes\n------------------------ ---------- -- ----------- "
                                  "-------- ------\n",
                                  0))
        << table.out;
    EXPECT_TRUE(std::regex_search(
        table.out, std::regex(std::regex_replace(id, std::regex("\\."), "\\.") +
                              " +mzuser1 +W +[ 0-9]+/[0-9 ]+ [0-9]{2}:[0-9]{2} +45 +1\n")))
        << table.out;

    // An idle job's step, bound by its owner.
    std::string jcf = c.write_job(owner, "parked", "/bin/true", "# @ class = parked\n");
    mztest::Outcome sub;
    std::string job = c.submit(owner, jcf, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    const std::string step = job + ".0";
    mztest::Outcome bound;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            bound = c.run(owner, "cm", cmd("mzbind"), {"-R", id, step});
            return bound.status == 0;
        },
        60000))
        << bound.out << c.logs();
    EXPECT_EQ(
        "mzbind: Request to bind job steps to reservation " + id + " has been sent to Mirozen.\n",
        bound.out);
    mztest::Outcome longer;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            longer = c.run(owner, "cm", cmd("mzqres"), {"-l", "-R", id});
            return longer.out.find("        Job Steps: 1\n") != std::string::npos;
        },
        60000))
        << longer.out << c.logs();
    for (const std::string &line :
         {"=============== Reservation " + id + " ===============\n",
          std::string("            Owner: mzuser1\n"),
          std::string("         Duration: 45 minutes\n"),
          std::string("           Status: WAITING\n"), std::string("            Nodes: 1\n")})
        EXPECT_NE(std::string::npos, longer.out.find(line)) << line << longer.out;

    // Someone else may not remove it; it stays.
    mztest::Outcome refused = c.run(other, "cm", cmd("mzrmres"), {"-R", id});
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_NE(std::string::npos,
              refused.out.find("mzrmres: 2512-867 Unable to complete the request. "
                               "mz_remove_reservation() returns RESERVATION_NO_PERMISSION.\n"))
        << refused.out;
    EXPECT_NE(std::string::npos, c.run(owner, "cm", cmd("mzqres"), {"-R", id}).out.find(" W "));

    mztest::Outcome removed = c.run(owner, "cm", cmd("mzrmres"), {"-R", id});
    EXPECT_EQ(0, removed.status) << removed.out;
    EXPECT_EQ(
        "mzrmres: The request to remove reservations has been sent to the central "
        "manager.\n",
        removed.out);
    const std::string nothing = "mzqres: There is currently no reservation status to report.\n";
    mztest::Outcome after;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            after = c.run(owner, "cm", cmd("mzqres"));
            return after.out == nothing;
        },
        60000))
        << after.out << c.logs();
    EXPECT_EQ(0, after.status);
}

}  // namespace
