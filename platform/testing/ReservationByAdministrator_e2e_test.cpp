// A machine busy with a preemptable job into a reservation's window, on the
// shared cluster with RESERVATION_PRIORITY = HIGH: a user's mzmkres for it
// is refused as not enough resources, an administrator's (root's, known as
// such from the connection) is made, and the reservation holds it.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ReservationCluster.h"

namespace {

using mztest::HostCluster;

class ReservationByAdministratorE2eTest : public mztest::ReservationClusterTest {
  protected:
    const std::string user = "mzuser1";

    HostCluster::Options options() const override {
        return reservation_options(user_stanza(user, 2) + user_stanza("root", 2),
                                   "RESERVATION_PRIORITY = HIGH\nRESERVATION_REMOVE_DELAY = 0\n"
                                   "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n");
    }
};

TEST_F(ReservationByAdministratorE2eTest, OnlyAnAdministratorReservesAMachineOfAPreemptableJob) {
    HostCluster &c = *cluster;
    // A job on ex1 that runs for ten minutes (its limit) unless released.
    const std::string h = c.home(user);
    const std::string script =
        c.write_file(user, "busy.sh",
                     "#!/bin/sh\nhostname > " + h + "/busy.host\ni=0\nwhile [ ! -e " + h +
                         "/busy.release ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done\n",
                     0755);
    const std::string job =
        c.submit(user, c.write_job(user, "busy", script,
                                   "# @ wall_clock_limit = 00:10:00\n"
                                   "# @ requirements = (Machine == \"ex1\")\n"));
    ASSERT_NE("", job) << c.logs();
    ASSERT_TRUE(
        mztest::wait_for([&] { return !mztest::read_file(h + "/busy.host").empty(); }, 180000))
        << c.logs();
    // The central manager takes in the start after the job has begun: the
    // reservations are weighed against the steps it lists as running on
    // ex1, so the user asks once mzstatus lists the step there.
    mztest::Outcome status;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            status = c.run(user, "cm", cmd("mzstatus"), {"-l", "-h", "ex1"});
            return status.status == 0 &&
                   status.out.find("Running Steps       = " + job + ".0\n") != std::string::npos;
        },
        120000))
        << status.out << c.logs();

    // Thirty minutes from the next whole minute at least two minutes ahead:
    // the job runs into its window.
    std::vector<std::string> make = {"-t"};
    for (const std::string &w : date_and_time((time(nullptr) + 180) / 60 * 60)) make.push_back(w);
    for (const char *w : {"-d", "30", "-h", "ex1"}) make.push_back(w);

    mztest::Outcome refused = c.run(user, "cm", cmd("mzmkres"), make);
    EXPECT_EQ(1, refused.status) << refused.out << c.logs();
    EXPECT_NE(std::string::npos,
              refused.out.find("mzmkres: 2512-876 The reservation has not been created. "
                               "mz_make_reservation() returns RESERVATION_NOT_ENOUGH_RESOURCES.\n"))
        << refused.out;

    mztest::Outcome made = c.run("root", "cm", cmd("mzmkres"), make);
    ASSERT_EQ(0, made.status) << made.out << c.logs();
    const std::string id = made_id(made);
    ASSERT_NE("", id) << made.out;
    mztest::Outcome l = c.run(user, "cm", cmd("mzqres"), {"-l", "-R", id});
    EXPECT_EQ(0, l.status) << l.out;
    for (const std::string &line :
         {std::string("            Owner: root\n"), std::string("            Nodes: 1\n"),
          std::string("                   ex1\n")})
        EXPECT_NE(std::string::npos, l.out.find(line)) << line << l.out;

    EXPECT_EQ(0, c.run("root", "cm", cmd("mzrmres"), {"-R", id}).status);
    c.write_file(user, "busy.release", "", 0644);
}

}  // namespace
