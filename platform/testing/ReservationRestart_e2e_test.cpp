// A user's reservation outlives restarts on the central manager, as the
// user sees it in mzqres: made with mzmkres, it is listed the same after
// the central manager's master is stopped and started again (the
// negotiator and the schedd both start afresh, the negotiator learning it
// back from the schedd's copy), and again after the negotiator alone is
// killed with SIGKILL and started again by its master. The owner's mzrmres
// then removes it for good: it does not come back after another restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ReservationCluster.h"

namespace {

using mztest::HostCluster;

class ReservationRestartE2eTest : public mztest::ReservationClusterTest {
  protected:
    HostCluster::Options options() const override {
        return reservation_options(user_stanza(owner, 2),
                                   "RESERVATION_REMOVE_DELAY = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG "
                                   "D_RESERVATION\nSCHEDD_DEBUG = D_FULLDEBUG D_RESERVATION\n");
    }
    // The reservation's line of the owner's mzqres, "" when it lists none.
    std::string line_of(const std::string &id) {
        mztest::Outcome q = cluster->run(owner, "cm", cmd("mzqres"));
        std::smatch m;
        const std::string pattern =
            "(^|\n)(" + std::regex_replace(id, std::regex("\\."), "\\.") + " [^\n]*\n)";
        return std::regex_search(q.out, m, std::regex(pattern)) ? m[2].str() : "";
    }
    // The central manager's log lines about the reservation and the
    // synchronisation (the whole logs are cut to their ends).
    std::string sync_lines(const std::string &id) const {
        std::string out, line;
        std::istringstream in(cluster->log("cm", "CMLog"));
        while (std::getline(in, line))
            if (line.find("RES_SYNC") != std::string::npos || line.find(id) != std::string::npos ||
                line.find("SendAllReservations") != std::string::npos)
                out += line + "\n";
        return out;
    }
    // Waits until the line is listed again as it was.
    bool listed_again(const std::string &id, const std::string &line) {
        return mztest::wait_for([&] { return line_of(id) == line; }, 120000);
    }
};

TEST_F(ReservationRestartE2eTest, AReservationIsListedTheSameAfterCentralManagerRestarts) {
    HostCluster &c = *cluster;
    const std::string id = make_reservation(starting_in(3, {"-d", "45", "-n", "1"}));
    ASSERT_NE("", id);
    const std::string line = line_of(id);
    ASSERT_TRUE(std::regex_search(line, std::regex(" +mzuser1 +W .* 45 +1\n$"))) << line;

    // The whole central manager stopped and started again.
    ASSERT_NE(-1, c.stop_master("cm")) << c.logs();
    ASSERT_TRUE(c.start_master("cm")) << c.logs();
    EXPECT_TRUE(listed_again(id, line)) << line_of(id) << sync_lines(id);

    // The negotiator alone killed; its master starts it again.
    ASSERT_TRUE(c.kill_daemon("cm", "Miroz_negotiator", SIGKILL)) << c.logs();
    EXPECT_TRUE(listed_again(id, line)) << line_of(id) << sync_lines(id);

    // Removed, it stays removed through the next restart.
    mztest::Outcome removed = c.run(owner, "cm", cmd("mzrmres"), {"-R", id});
    EXPECT_EQ(0, removed.status) << removed.out;
    ASSERT_TRUE(mztest::wait_for([&] { return line_of(id).empty(); }, 60000))
        << line_of(id) << sync_lines(id) << c.logs();
    const size_t syncs = c.count_in_log("cm", "CMLog", "RES_SYNC: Received end of reservations");
    ASSERT_TRUE(c.kill_daemon("cm", "Miroz_negotiator", SIGKILL)) << c.logs();
    // The new negotiator has had the schedd's copies.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return c.count_in_log("cm", "CMLog", "RES_SYNC: Received end of reservations") > syncs;
        },
        120000))
        << c.logs();
    EXPECT_EQ("mzqres: There is currently no reservation status to report.\n",
              c.run(owner, "cm", cmd("mzqres")).out);
    EXPECT_EQ("", line_of(id));
}

}  // namespace
