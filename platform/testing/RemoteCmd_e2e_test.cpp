// Commands run in one cluster for another (-X): two clusters, each a
// central-manager host of its own (master, negotiator, schedd, its own
// MUNGE key and key material), whose schedds are their clusters' inbound
// and outbound schedds, linked over TLS. What a user sees: `mzhold -X
// west` on east holds a job of west (west's `mzq` shows it held) and
// `mzhold -r -X west` releases it, `mzcancel -X west` cancels it, `mzstatus
// -C` on east lists both clusters; with west's master stopped the command
// is told 2539-852, and once west is back the next request goes through.
// With a startd on each host: a running job of west held (for its next
// idle time), released and cancelled from east, Removed in west's history.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/spool/JobHistoryReader.h"
#include "testing/ClusterSet.h"

namespace {

class RemoteCmdE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!mztest::ClusterSet::can_run(why)) GTEST_SKIP() << why;
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        set = std::make_unique<mztest::ClusterSet>(std::vector<std::string>{"east", "west"},
                                                   std::vector<std::string>{}, config_extra());
        set->set_machine_lines(machine_lines());
        if (!set->make(why)) GTEST_SKIP() << why;
        ASSERT_TRUE(set->start_all()) << set->logs();
        chmod(jobs.path().c_str(), 0755);
        jcf = jobs.path() + "/stay.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = stay\n# @ executable = /bin/true\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n"
                                        "# @ initialdir = /tmp\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
    }
    virtual std::string config_extra() const { return ""; }
    virtual std::string machine_lines() const { return ""; }
    void TearDown() override {
        if (!set) return;
        std::string reports = set->stop();
        if (!reports.empty()) ADD_FAILURE() << reports;
    }

    mztest::Outcome as_user(const std::string &host, const std::string &program,
                            const std::vector<std::string> &args) {
        return set->run_on(host, uid, gid, program, args);
    }
    // A job of nobody queued in west (no machine runs it): its first step.
    std::string west_step() {
        mztest::Outcome sub = as_user("west", "mzsubmit", {jcf});
        EXPECT_EQ(0, sub.status) << sub.out << set->logs();
        std::string::size_type at = sub.out.find("job \"");
        if (at == std::string::npos) return "";
        return sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5) + ".0";
    }
    // West's mzq line of the step ("" when it is not listed).
    std::string west_line(const std::string &step) {
        std::string out = as_user("west", "mzq", {}).out;
        std::string::size_type at = out.find(step + " ");
        if (at == std::string::npos) return "";
        return out.substr(at, out.find('\n', at) - at);
    }

    std::unique_ptr<mztest::ClusterSet> set;
    mztest::TempDir jobs{"mzremotecmd"};
    std::string jcf;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(RemoteCmdE2eTest, HoldReleaseAndCancelOfAJobOfTheOtherCluster) {
    std::string step = west_step();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(mztest::wait_for([&] { return !west_line(step).empty(); }, 60000)) << set->logs();

    mztest::Outcome o = as_user("east", "mzhold", {"-X", "west", step});
    EXPECT_EQ(0, o.status) << o.out << set->logs();
    EXPECT_NE(std::string::npos,
              o.out.find("The remote command has been sent to the central manager in cluster "
                         "west."))
        << o.out;
    EXPECT_TRUE(
        mztest::wait_for([&] { return west_line(step).find(" H ") != std::string::npos; }, 60000))
        << west_line(step) << set->logs();

    o = as_user("east", "mzhold", {"-r", "-X", "west", step});
    EXPECT_EQ(0, o.status) << o.out;
    EXPECT_TRUE(
        mztest::wait_for([&] { return west_line(step).find(" I ") != std::string::npos; }, 60000))
        << west_line(step);

    o = as_user("east", "mzcancel", {"-X", "west", step});
    EXPECT_EQ(0, o.status) << o.out;
    // Cancelled in west (listed as such until its schedd lets it go).
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::string line = west_line(step);
            return line.empty() || line.find(" CA ") != std::string::npos;
        },
        60000))
        << west_line(step);

    // East's schedd knows both clusters.
    o = as_user("east", "mzstatus", {"-C"});
    EXPECT_EQ(0, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("east: type = cluster\n\tLocal = True\n")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("west: type = cluster\n\tLocal = False\n")) << o.out;
}

TEST_F(RemoteCmdE2eTest, WithTheOtherClusterDownTheCommandIsToldAndTheNextRequestGoesThrough) {
    std::string step = west_step();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(mztest::wait_for([&] { return !west_line(step).empty(); }, 60000));
    ASSERT_TRUE(set->stop_master("west")) << set->logs();
    mztest::Outcome o = as_user("east", "mzhold", {"-X", "west", step});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("2539-852 The local Schedd failed to connect to the remote inbound "
                         "schedd in cluster west."))
        << o.out << set->logs();
    ASSERT_TRUE(set->start_master("west")) << set->logs();
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            mztest::Outcome again = as_user("east", "mzhold", {"-X", "west", step});
            return again.status == 0;
        },
        120000))
        << set->logs();
    EXPECT_TRUE(
        mztest::wait_for([&] { return west_line(step).find(" H ") != std::string::npos; }, 60000))
        << west_line(step);
}

// The clusters' hosts also run a startd, which offers a class of the
// cluster's own (the jobs of the tests, of the default class, stay idle).
class RemoteQueryE2eTest : public RemoteCmdE2eTest {
  protected:
    std::string config_extra() const override {
        std::string b = MIROZ_BINARY_DIR;
        // With job accounting: the schedds keep a history of ended steps.
        return "Startd_runs_here = true\nSTARTD = " + b +
               "/platform/startd/Miroz_startd\nSTARTER = " + b +
               "/starter/Miroz_starter\nSTARTD_INTERVAL = 2\nACCT = A_ON\n";
    }
    std::string machine_lines() const override {
        return "  class = short(2)\nshort: type = class\n  class_comment = short jobs\n";
    }
};

// What east's user is shown of west with -X is what west's own commands
// show there: the heading of the cluster, then the same listing (mzq's jobs,
// mzstatus's machines, mzclass's classes, each read from west's daemons and
// west's class stanzas, and west's schedd's view of the clusters); with west's master stopped the
// query is told 2539-852 and ends with status 1.
TEST_F(RemoteQueryE2eTest, QueriesOfTheOtherClusterShowWhatItsOwnCommandsShow) {
    std::string step = west_step();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(mztest::wait_for([&] { return !west_line(step).empty(); }, 60000)) << set->logs();
    const std::string heading =
        "=================== Cluster west ====================================\n\n";
    // East's listing of west without its heading, as west lists itself.
    auto without_heading = [&](const mztest::Outcome &o) {
        EXPECT_EQ(0u, o.out.find(heading)) << o.out << set->logs();
        return o.out.substr(o.out.find(heading) == 0 ? heading.size() : 0);
    };
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *shows;  // a text of west's that the listing holds
        // What -X adds after west's own listing.
        const char *added = "";
    };
    const Case cases[] = {
        {"mzq", {}, "nobody"},
        {"mzq", {"-l", step}, "Job Step Id: "},
        {"mzclass", {}, "short"},
        {"mzclass", {"-l"}, "Class_comment: short jobs"},
        {"mzstatus", {}, "Total Machines"},
        {"mzstatus",
         {"-C"},
         "west: type = cluster\n\tLocal = True\n",
         "\nwest schedd gateway Version:\nwest:   "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
        std::vector<std::string> remote = {"-X", "west"};
        remote.insert(remote.end(), c.args.begin(), c.args.end());
        // The machine's load average and idle time move with every report
        // of its startd (each 2 s, and a busy machine runs the two commands
        // further apart than that): they are left out of the comparison.
        // What else may change between the two runs is taken until they
        // agree.
        const bool table = std::string(c.program) == "mzstatus" && c.args.empty();
        auto steady = [&](const std::string &text) {
            static const std::regex load_idle(" +[0-9]+\\.[0-9]{2} +[0-9]+ ");
            return table ? std::regex_replace(text, load_idle, " LdAvg Idle ") : text;
        };
        std::string there, here;
        bool same = mztest::wait_for(
            [&] {
                mztest::Outcome own = as_user("west", c.program, c.args);
                mztest::Outcome asked = as_user("east", c.program, remote);
                EXPECT_EQ(0, own.status) << own.out;
                EXPECT_EQ(0, asked.status) << asked.out << set->logs();
                there = steady(own.out);
                here = steady(without_heading(asked));
                return here.compare(0, there.size(), there) == 0 &&
                       here.find(c.added, there.size()) == there.size();
            },
            30000);
        EXPECT_TRUE(same) << "west:\n" << there << "\neast -X west:\n" << here;
        EXPECT_NE(std::string::npos, here.find(c.shows)) << here;
    }
    // A user list names users of west.
    mztest::Outcome o = as_user("east", "mzq", {"-X", "west", "-u", "nobody"});
    EXPECT_EQ(0, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find(step.substr(0, step.rfind('.')))) << o.out;

    ASSERT_TRUE(set->stop_master("west")) << set->logs();
    o = as_user("east", "mzq", {"-X", "west"});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("2512-304")) << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("2539-852 The local Schedd failed to connect to the remote inbound "
                         "schedd in cluster west."))
        << o.out << set->logs();
}

// A job of west's user that runs there (of the class west's startd offers,
// under a shell of its own: nobody's login shell refuses to run anything),
// held from east: the hold waits for the step's next idle time while it
// runs on undisturbed, and is released from east; cancelled from east, the
// step ends Removed in west's history, never started again.
TEST_F(RemoteQueryE2eTest, ARunningJobIsHeldReleasedAndCancelledFromTheOtherCluster) {
    std::string runs = jobs.path() + "/runs";
    mkdir(runs.c_str(), 0777);
    chmod(runs.c_str(), 0777);
    const std::string started = runs + "/started";
    // Says it runs (a line each start), then waits (bounded) until stopped.
    std::string script = jobs.path() + "/waits.sh";
    mztest::TestCluster::write_file(script, "#!/bin/sh\necho $$ >> " + started +
                                                "\ni=0\nwhile [ $i -lt 1800 ]; do sleep 0.1; "
                                                "i=$((i+1)); done\n");
    chmod(script.c_str(), 0755);
    mztest::TestCluster::write_file(jcf, "# @ job_name = runs\n# @ executable = " + script +
                                             "\n# @ class = short\n# @ shell = /bin/sh\n"
                                             "# @ output = /dev/null\n# @ error = /dev/null\n"
                                             "# @ initialdir = /tmp\n# @ queue\n");
    chmod(jcf.c_str(), 0644);
    std::string step = west_step();
    ASSERT_FALSE(step.empty());
    auto starts = [&] {
        std::string text = mztest::read_file(started);
        return size_t(std::count(text.begin(), text.end(), '\n'));
    };
    auto state_is = [&](const char *st) {
        return west_line(step).find(std::string(" ") + st + " ") != std::string::npos;
    };
    ASSERT_TRUE(mztest::wait_for([&] { return starts() == 1 && state_is("R"); }, 120000))
        << west_line(step) << set->logs();

    mztest::Outcome o = as_user("east", "mzhold", {"-X", "west", step});
    EXPECT_EQ(0, o.status) << o.out << set->logs();
    EXPECT_NE(std::string::npos,
              o.out.find("The remote command has been sent to the central manager in cluster "
                         "west."))
        << o.out;
    // The hold waits for the step's next idle time (the central manager
    // has taken it when the command is answered): the step runs on.
    EXPECT_TRUE(state_is("R")) << west_line(step);
    EXPECT_EQ(1u, starts());
    o = as_user("east", "mzhold", {"-r", "-X", "west", step});
    EXPECT_EQ(0, o.status) << o.out << set->logs();
    EXPECT_NE(std::string::npos,
              o.out.find("The remote command has been sent to the central manager in cluster "
                         "west."))
        << o.out;
    EXPECT_TRUE(state_is("R")) << west_line(step);
    EXPECT_EQ(1u, starts());

    o = as_user("east", "mzcancel", {"-X", "west", step});
    EXPECT_EQ(0, o.status) << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("The remote command has been sent to the central manager in cluster "
                         "west."))
        << o.out;
    // West's schedd writes the step's end to its history: Removed.
    auto history_state = [&] {
        int state = -1;
        std::string file = set->host_dir("west") + "/spool/history";
        JobHistoryReader r(file.c_str());
        if (r.open() != 0) return state;
        int status = 0;
        while (Job *j = r.next(status)) {
            RefHolder<Job> job = RefHolder<Job>::adopt(j, "JobHistoryReader");
            UiLink<Step> *cur = nullptr;
            for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
                if (step == st->id().data()) state = st->state_code;
        }
        return state;
    };
    EXPECT_TRUE(mztest::wait_for([&] { return history_state() == int(Step::REMOVED); }, 120000))
        << history_state() << " " << west_line(step) << set->logs();
    // It never started again.
    EXPECT_EQ(1u, starts());
}

// Changes of west's jobs from east as the user sees them: a change only
// an administrator may make is refused with west's reason, a class change
// is made.
TEST_F(RemoteQueryE2eTest, ModificationsAreRefusedWithTheOtherClustersReasonOrMade) {
    std::string step = west_step();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(mztest::wait_for([&] { return !west_line(step).empty(); }, 60000)) << set->logs();
    mztest::Outcome o = as_user("east", "mzmodify", {"-X", "west", "-s", "99", step});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("mzmodify: " + step + ": only an administrator may change this (-13)."))
        << o.out;
    o = as_user("east", "mzmodify", {"-X", "west", "-C", "short", step});
    EXPECT_EQ(0, o.status) << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("The remote command has been sent to the central manager in cluster "
                         "west."))
        << o.out;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::string line = west_line(step);
            return line.empty() || line.find(" short ") != std::string::npos;
        },
        60000))
        << west_line(step);
}

}  // namespace
