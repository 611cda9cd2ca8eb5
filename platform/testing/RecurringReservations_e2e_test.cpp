// A recurring reservation on the shared cluster, as its user sees it: made
// with mzmkres from a crontab start and an expiration, listed by mzqres
// with its recurrence and future occurrences; one occurrence removed with
// mzrmres is listed as cancelled and left out of the future ones; two
// occurrence ids give two rows of the table. A job bound to a series runs
// in one occurrence, comes back Idle for the next and runs there too.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/HostCluster.h"
#include "testing/ReservationCluster.h"

namespace {

using mztest::HostCluster;

class RecurringReservationsE2eTest : public mztest::ReservationClusterTest {
  protected:
    HostCluster::Options options() const override {
        // No machine offers the class "parked": a job of it stays idle.
        return reservation_options("parked: type = class\n" + user_stanza(owner, 2),
                                   "RESERVATION_REMOVE_DELAY = 0\nRESERVATION_SETUP_TIME = 0\n"
                                   "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_RESERVATION\n");
    }
};

TEST_F(RecurringReservationsE2eTest, FutureOccurrencesAndACancelledOne) {
    HostCluster &c = *cluster;
    // Daily, three hours from now, until four days later.
    const time_t at = time(nullptr) + 3 * 3600;
    struct tm tm;
    localtime_r(&at, &tm);
    const std::string recurrence =
        std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
    const std::vector<std::string> until = date_and_time(at + 4 * 86400 + 600);
    const std::string id =
        make_reservation({"-t", recurrence, "-d", "30", "-n", "1", "-e", until[0], until[1]});
    ASSERT_NE("", id);

    mztest::Outcome l = c.run(owner, "cm", cmd("mzqres"), {"-l"});
    EXPECT_EQ(0, l.status) << l.out;
    for (const std::string &line :
         {"               ID: " + id + ".0\n", "       Recurrence: " + recurrence + "\n",
          std::string("--------------------------- Future Occurrences "
                      "---------------------------\n"),
          std::string("       Start Time: (0) ("), std::string("                   (1) ("),
          std::string("                   (4) ("), std::string("    Canceled OIDs: (none)\n")})
        EXPECT_NE(std::string::npos, l.out.find(line)) << line << l.out;
    EXPECT_EQ(std::string::npos, l.out.find("(5) (")) << l.out;

    mztest::Outcome removed = c.run(owner, "cm", cmd("mzrmres"), {"-R", id + ".1"});
    EXPECT_EQ(0, removed.status) << removed.out;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            l = c.run(owner, "cm", cmd("mzqres"), {"-l"});
            return l.out.find("    Canceled OIDs: 1 \n") != std::string::npos;
        },
        60000))
        << l.out << c.logs();
    EXPECT_EQ(std::string::npos, l.out.find("                   (1) (")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("                   (2) (")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("               ID: " + id + ".0\n")) << l.out;

    mztest::Outcome rows = c.run(owner, "cm", cmd("mzqres"), {"-W", "-R", id + ".0", id + ".3"});
    EXPECT_EQ(0, rows.status) << rows.out;
    const std::string quoted = std::regex_replace(id, std::regex("\\."), "\\.");
    EXPECT_TRUE(std::regex_search(rows.out, std::regex(quoted + "\\.0 +mzuser1 +W "))) << rows.out;
    EXPECT_TRUE(std::regex_search(rows.out, std::regex(quoted + "\\.3 +mzuser1 +W "))) << rows.out;

    // An idle job's step bound to the series; mzq -R lists it.
    std::string jcf = c.write_job(owner, "parked", "/bin/true", "# @ class = parked\n");
    mztest::Outcome sub;
    std::string job = c.submit(owner, jcf, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    mztest::Outcome bound;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            bound = c.run(owner, "cm", cmd("mzbind"), {"-R", id, job + ".0"});
            return bound.status == 0;
        },
        60000))
        << bound.out << c.logs();
    mztest::Outcome q;
    EXPECT_TRUE(lists_bound(id, job + ".0", q)) << q.out << c.logs();
    EXPECT_EQ(0, q.status) << q.out;
    const std::string other = std::regex_replace(id, std::regex("\\.[0-9]+\\.r$"), ".99.r");
    mztest::Outcome none = c.run(owner, "cm", cmd("mzq"), {"-R", other});
    EXPECT_EQ(std::string::npos, none.out.find(job + ".0")) << none.out;

    EXPECT_EQ(0, c.run(owner, "cm", cmd("mzrmres"), {"-R", id}).status);
}

// A series of one-minute occurrences back to back on ex1: the bound job
// runs in one, is listed again (Idle, then in the next occurrence) instead
// of leaving the queue, and runs a second time; the history holds one
// record of the step for each run.
TEST_F(RecurringReservationsE2eTest, ABoundJobRunsInOneOccurrenceAndComesBackForTheNext) {
    HostCluster &c = *cluster;
    const std::vector<std::string> until = date_and_time(time(nullptr) + 15 * 60);
    const std::string id =
        make_reservation({"-t", "* * * * *", "-d", "1", "-h", "ex1", "-e", until[0], until[1]});
    ASSERT_NE("", id);

    const std::string h = c.home(owner);
    const std::string script =
        c.write_file(owner, "each.sh", "#!/bin/sh\nhostname >> " + h + "/each.runs\n", 0755);
    const std::string job = c.submit(
        owner, c.write_job(owner, "each", script,
                           "# @ wall_clock_limit = 00:00:20\n# @ mz_res_id = " + id + "\n"));
    ASSERT_NE("", job) << c.logs();
    const std::string step = job + ".0";
    auto runs = [&] {
        size_t n = 0;
        for (const HostCluster::HistoryRecord &r : c.history_records())
            if (r.step == step) n++;
        return n;
    };

    // The first run ends; the step is listed Idle, waiting for the next
    // occurrence, instead of leaving the queue.
    ASSERT_TRUE(mztest::wait_for([&] { return runs() >= 1; }, 150000)) << c.logs();
    const std::regex idle("(^|\\n)" + std::regex_replace(step, std::regex("\\."), "\\.") +
                          " +I *(\\n|$)");
    mztest::Outcome q;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            q = c.run(owner, "cm", "mzq", {"-f", "%id", "%st"});
            return std::regex_search(q.out, idle) || runs() >= 2;
        },
        60000))
        << q.out << c.logs();

    // It runs again in a later occurrence, on the reserved host.
    ASSERT_TRUE(mztest::wait_for([&] { return runs() >= 2; }, 150000)) << c.logs();
    for (const HostCluster::HistoryRecord &r : c.history_records())
        if (r.step == step) {
            EXPECT_EQ(int(Step::COMPLETED), r.state);
        }
    EXPECT_EQ("ex1\nex1\n", mztest::read_file(h + "/each.runs").substr(0, 8));

    EXPECT_EQ(0, c.run(owner, "cm", cmd("mzrmres"), {"-R", id}).status);
}

}  // namespace
