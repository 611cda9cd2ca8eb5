// The reservation commands against the real negotiator and schedd (backfill
// scheduler, this host's startd reported idle by the test): mzmkres makes a
// reservation and prints its id, mzqres shows it in the table, the long
// block and the raw line, mzbind binds an idle job's step to it, mzrmres
// removes it and mzqres then has nothing to
// report; another user's mzrmres is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/ReservationWords.h"
#include "testing/RunAs.h"
#include "testing/RunCommand.h"

namespace {

// Drives the reservation commands end to end inside one cluster that the fixture builds: a
// negotiator, an idle machine record and a schedd. The single test is one long story in which each
// stage rests on the state left by the earlier ones, from the first reservation through binding
// and removal to a second reservation made from a host file. Commands run as child processes and
// are judged by exit status and exact output. Effects that the daemons bring about later are
// awaited by polling a command or a log.
const std::string bin = MIROZ_BINARY_DIR "/commands/";

class ReservationCommandsDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    // Returns void because the ASSERT macros leave just the function they stand in. A failed step
    // therefore ends this method and not the test, and the caller has to look at HasFatalFailure()
    // afterwards.
    void start_cluster() {
        ASSERT_NE(nullptr,
                  start_negotiator("SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 5\n"
                                   "NEGOTIATOR_DEBUG = D_RESERVATION D_FULLDEBUG D_NEGOTIATE\n"
                                   "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n"
                                   "MIROZ_ADMIN = mzadmin\nSCHEDD_DEBUG = D_RESERVATION\n"
                                   "RESERVATION_SETUP_TIME = 60\nRESERVATION_REMOVE_DELAY = 0\n",
                                   "  class = small(1)\ndefault: type = class\n"
                                   "small: type = class\n"
                                   "root: type = user\n\tmax_reservations = 5\n"
                                   "\tmax_reservation_duration = 7200\n"))
            << out();
        ASSERT_EQ(1, idle_startd_update());
        // The negotiator must have taken in the machine before a reservation asks for a node, so
        // its log line is awaited here for up to 30000 ms.
        ASSERT_TRUE(cluster.wait_for_log(
            log_file(), "Machine " + cluster.host() + " with index number ", 30000))
            << log();
        // Started after the negotiator and the machine are in place. The wait on ScheddLog below
        // keeps the test from submitting a job before the schedd is ready for it.
        ASSERT_NE(nullptr, cluster.start(MIROZ_BINARY_DIR "/schedd/Miroz_schedd", {"-f"}));
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 20000));
    }
    // Hands the cluster's own configuration file to the command, so that it reaches the daemons of
    // this test.
    mztest::Outcome run(const std::string &program, const std::vector<std::string> &args) {
        return mztest::run_command(bin + program, args, cluster.config_file());
    }
    // An idle job of one step (no machine offers its class); its step id.
    std::string submit_idle_job() {
        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
        std::string jcf = cluster.dir() + "/one.cmd";
        mztest::TestCluster::write_file(jcf, "# @ job_name = one\n# @ executable = " + prog +
                                                 "\n# @ wall_clock_limit = 600\n# @ queue\n");
        mztest::Outcome s = run("mzsubmit", {jcf});
        std::smatch m;
        // The capture takes the job name between the quotes of the submit message. Output of job
        // "h.1" gives m[1] = h.1, and the step id below becomes h.1.0.
        if (s.status != 0 || !std::regex_search(s.out, m, std::regex("job \"([^\"]+)\""))) {
            // ASSERT macros cannot be used in a function that returns a value, so the failure is
            // recorded here and the empty string tells the caller to stop.
            ADD_FAILURE() << s.out;
            return "";
        }
        std::string step = m[1].str() + ".0";
        // Submitting ends before the negotiator has queued the step. Returning earlier could let
        // mzbind name a step that the negotiator does not know yet.
        if (!cluster.wait_for_log(log_file(), "Step " + step + " enqueued globalwait IDLE\n",
                                  20000)) {
            ADD_FAILURE() << log();
            return "";
        }
        return step;
    }
};

TEST_F(ReservationCommandsDaemonTest, MakeQueryBindAndRemove) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string host = cluster.host();
    // A fresh negotiator numbers its reservations from 1, so the id can be written down
    // beforehand. Making another reservation ahead of this one would shift this id and the .2.r
    // expected further down.
    const std::string id = host + ".1.r";

    std::vector<std::string> make = {"-t"};
    for (const std::string &w : mztest::date_and_time_ahead(3)) make.push_back(w);
    for (const char *w : {"-d", "30", "-n", "1", "-s", "yes"}) make.push_back(w);
    mztest::Outcome made = run("mzmkres", make);
    ASSERT_EQ(0, made.status) << made.out << log();
    EXPECT_EQ("mzmkres: The reservation " + id + " has been successfully made.\n", made.out);

    mztest::Outcome table = run("mzqres", {"-W"});
    EXPECT_EQ(0, table.status) << table.out;
    EXPECT_NE(std::string::npos, table.out.find("ID")) << table.out;
    // The dots of the id are escaped so that they match literally: h.1.r turns into h\.1\.r. After
    // it the row must show owner root, state W, the start, 30 minutes and 1 node, which also means
    // the test has to run as root.
    EXPECT_TRUE(std::regex_search(
        table.out, std::regex(std::regex_replace(id, std::regex("\\."), "\\.") +
                              " +root +W +[ 0-9]+/[0-9 ]+ [0-9]{2}:[0-9]{2} +30 +1\n")))
        << table.out;

    // The bare number 1 is enough here, as the command completes it with the local host and the .r
    // ending.
    mztest::Outcome longer = run("mzqres", {"-l", "-R", "1"});
    EXPECT_EQ(0, longer.status) << longer.out;
    for (const std::string &line :
         {"=============== Reservation " + id + " ===============\n",
          "               ID: " + id + "\n", std::string("            Owner: root\n"),
          std::string("         Duration: 30 minutes\n"), std::string("           SHARED: yes\n"),
          std::string("           Status: WAITING\n"), std::string("            Nodes: 1\n"),
          std::string("        Job Steps: 0\n")})
        EXPECT_NE(std::string::npos, longer.out.find(line)) << line << longer.out;

    mztest::Outcome raw = run("mzqres", {"-r", "-u", "root"});
    EXPECT_EQ(0, raw.status) << raw.out;
    // rfind with position 0 can match at the very start alone, so this demands that the raw line
    // begins with the id.
    EXPECT_EQ(0u, raw.out.rfind(id + "!", 0)) << raw.out;
    EXPECT_NE(std::string::npos, raw.out.find("!30!")) << raw.out;
    EXPECT_NE(std::string::npos, raw.out.find("!no!yes!WAITING!")) << raw.out;

    const std::string step = submit_idle_job();
    ASSERT_FALSE(step.empty());
    mztest::Outcome bound = run("mzbind", {"-R", id, step});
    EXPECT_EQ(0, bound.status) << bound.out;
    EXPECT_EQ(
        "mzbind: Request to bind job steps to reservation " + id + " has been sent to Mirozen.\n",
        bound.out);
    // mzbind reports just that the request was sent, so the bound step is polled for instead of
    // being expected at once.
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            // No -R is needed, because a single reservation exists at this point and the job step
            // line can belong to no other.
            return run("mzqres", {"-l"}).out.find("        Job Steps: 1\n") != std::string::npos;
        },
        20000))
        << run("mzqres", {"-l"}).out << log();

    // Another user may not remove it.
    struct stat st;
    // The other user's command has to read the configuration file itself. Without read permission
    // for others it would fail for that reason and not for the missing right, so the check is left
    // out then.
    if (stat(cluster.config_file().c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
        mztest::Outcome other =
            mztest::run_as(65534, 65534, bin + "mzrmres", {"-R", id}, cluster.config_file());
        EXPECT_EQ(1, other.status) << other.out;
        EXPECT_NE(std::string::npos,
                  other.out.find("mzrmres: 2512-867 Unable to complete the request. "
                                 "mz_remove_reservation() returns RESERVATION_NO_PERMISSION.\n"))
            << other.out;
        EXPECT_EQ(0, run("mzqres", {"-R", id}).status);
    }

    // Comes after the refused attempt, which needs a reservation that still exists.
    mztest::Outcome removed = run("mzrmres", {"-R", id});
    EXPECT_EQ(0, removed.status) << removed.out << log();
    EXPECT_EQ(
        "mzrmres: The request to remove reservations has been sent to the central "
        "manager.\n",
        removed.out);
    EXPECT_TRUE(cluster.wait_for_log(log_file(),
                                     "RES: RemoveReservationCmd: the state of Reservation " + id +
                                         " has been changed to "
                                         "CANCEL.\n",
                                     10000))
        << log();
    // Gone once the remove queue has let go of it.
    const std::string nothing = "mzqres: There is currently no reservation status to report.\n";
    // The whole output is compared, so a leftover table header or row keeps the poll going until
    // the reservation is gone.
    EXPECT_TRUE(mztest::wait_for([&] { return run("mzqres", {}).out == nothing; }, 20000))
        << run("mzqres", {}).out;
    // Having nothing to report counts as success, not as an error.
    EXPECT_EQ(0, run("mzqres", {}).status);

    // A host file, read by the command: comments and blank lines skipped.
    const std::string hosts = cluster.dir() + "/hosts";
    mztest::TestCluster::write_file(hosts, "# the machine of this test\n\n" + host + "\n");
    std::vector<std::string> by_file = {"-t"};
    for (const std::string &w : mztest::date_and_time_ahead(4)) by_file.push_back(w);
    for (const std::string &w : {std::string("-d"), std::string("20"), std::string("-F"), hosts})
        by_file.push_back(w);
    mztest::Outcome from_file = run("mzmkres", by_file);
    ASSERT_EQ(0, from_file.status) << from_file.out << log();
    // The number goes on to 2 although reservation 1 has been removed, so an id is not handed out
    // again here.
    EXPECT_EQ("mzmkres: The reservation " + host + ".2.r has been successfully made.\n",
              from_file.out);
    mztest::Outcome listed = run("mzqres", {"-l", "-R", host + ".2.r"});
    // One node with the host name right below it shows that neither the comment nor the blank line
    // of the file was taken for a machine.
    EXPECT_NE(std::string::npos,
              listed.out.find("            Nodes: 1\n                   " + host + "\n"))
        << listed.out;
    EXPECT_EQ(0, run("mzrmres", {"-q", "-R", "2"}).status);

    // A second removal of it, and one of an id that names nothing.
    mztest::Outcome none = run("mzrmres", {"-R", host + ".9.r"});
    // Just numbers 1 and 2 were given out in this test, so 9 matches no reservation and the
    // command must end with status 1.
    EXPECT_EQ(1, none.status) << none.out;
    EXPECT_NE(std::string::npos, none.out.find("returns RESERVATION_NOT_EXIST.\n")) << none.out;
}

}  // namespace
