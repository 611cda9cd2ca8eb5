// mzq against the negotiator program, with a job submitted through the
// schedd program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string mzq_path = MIROZ_BINARY_DIR "/commands/mzq";

std::string me() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

using mztest::Outcome;

Outcome run(const std::vector<std::string> &args, const std::string &config) {
    return mztest::run_command(mzq_path, args, config);
}

class MzqDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        // Scheduling cycles run only on request: no cycle considers the
        // idle steps, so they carry no reasons of the central manager
        // however long a busy machine takes over the listings.
        cluster.write_config(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDD_DEBUG = D_FULLDEBUG\n"
            "Max_CM_cycle_delay = 0\n",
            "night: type = class\n");
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        delete MzError::takePending();
        negotiator = cluster.start(negotiator_path, {"-f"});
        ASSERT_NE(nullptr, negotiator);
        ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                         "MIROZ_NEGOTIATOR STARTING UP", 5000));
        ASSERT_NE(nullptr, cluster.start(schedd_path, {"-f"}));
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 10000));
    }
    void TearDown() override {
        delete jm;
        delete ApiProcess::theApiProcess;
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        unsetenv("MZ_CLUSTER_LIST");
        unsetenv("MZ_CLUSTER_OPTION");
        delete MzError::takePending();
    }
    // Submits a two-step job and waits until the negotiator holds both steps.
    void submit() {
        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
        std::string jcf = cluster.dir() + "/two.cmd";
        mztest::TestCluster::write_file(
            jcf, "# @ job_name = two\n# @ class = night\n# @ executable = " + prog +
                     "\n# @ queue\n# @ executable = " + prog + "\n# @ queue\n");
        std::vector<char> name(jcf.begin(), jcf.end());
        name.push_back('\0');
        MzError *err = nullptr;
        ASSERT_EQ(0,
                  mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1));
        delete err;
        ASSERT_NE(nullptr, job);
        id = job->id().data();
        std::string host = job->schedd_host.data();
        short_id = host.substr(0, host.find('.')) + "." + std::to_string(job->number);
        ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                         "Step " + id + ".1 added to global_steppath.\n", 5000));
    }

    mztest::TestCluster cluster;
    mztest::Child *negotiator = nullptr;
    JobManagement *jm = nullptr;
    Job *job = nullptr;
    std::string id, short_id;
};

TEST_F(MzqDaemonTest, EmptyQueueThenListingAndSelections) {
    const std::string none = "mzq: There is currently no job status to report.\n";
    Outcome empty = run({}, cluster.config_file());
    EXPECT_EQ(0, empty.status);
    EXPECT_EQ(none, empty.out);

    submit();
    if (HasFatalFailure()) return;
    Outcome all = run({}, cluster.config_file());
    EXPECT_EQ(0, all.status) << all.out;
    EXPECT_EQ(0u, all.out.find("Id                       Owner      Submitted   ST PRI Class"))
        << all.out;
    std::string owner = me().substr(0, 10);
    for (const char *step : {".0", ".1"}) {
        size_t at = all.out.find(short_id + step + " ");
        ASSERT_NE(std::string::npos, at) << all.out;
        std::string line = all.out.substr(at, all.out.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find(" " + owner + " ")) << line;
        EXPECT_NE(std::string::npos, line.find(" I  ")) << line;
        // The first step names its class.
        if (std::string(step) == ".0") {
            EXPECT_NE(std::string::npos, line.find(" night ")) << line;
        }
    }
    EXPECT_NE(
        std::string::npos,
        all.out.find(
            "\n2 job step(s) in queue, 2 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"))
        << all.out;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string has;
    } cases[] = {
        {{"-u", me()}, 0, "2 job step(s) in query, 2 waiting"},
        {{"-u", "nosuchuser"}, 0, none},
        {{"-j", id}, 0, "2 job step(s) in query"},
        {{id + ".1"}, 0, "1 job step(s) in query"},
        {{"-W"}, 0, "2 job step(s) in queue"},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args, cluster.config_file());
        EXPECT_EQ(c.status, r.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.has)) << c.args[0] << "\n" << r.out;
    }

    // Miroz_CM in the log directory names the central manager to ask.
    const std::string cm_file = cluster.dir() + "/log/Miroz_CM";
    mztest::TestCluster::write_file(cm_file, "nosuchhost.invalid\n");
    Outcome elsewhere = run({}, cluster.config_file());
    EXPECT_EQ(1, elsewhere.status) << elsewhere.out;
    EXPECT_NE(std::string::npos, elsewhere.out.find("daemon on host nosuchhost.invalid."))
        << elsewhere.out;
    char self[256] = {0};
    gethostname(self, sizeof self - 1);
    mztest::TestCluster::write_file(cm_file, std::string(self) + "\n");
    Outcome named = run({}, cluster.config_file());
    EXPECT_EQ(0, named.status) << named.out;
    EXPECT_NE(std::string::npos, named.out.find("2 job step(s) in queue")) << named.out;
    unlink(cm_file.c_str());

    negotiator->stop();
    Outcome down = run({}, cluster.config_file());
    EXPECT_EQ(1, down.status);
    EXPECT_NE(std::string::npos,
              down.out.find("mzq: 2512-301 An error occurred while receiving data from the "
                            "Miroz_negotiator daemon on host "))
        << down.out;
}

TEST_F(MzqDaemonTest, LongCustomRawAndAnalysisListings) {
    submit();
    if (HasFatalFailure()) return;
    Outcome l = run({"-l", id + ".0"}, cluster.config_file());
    EXPECT_EQ(0, l.status) << l.out;
    std::string host = job->schedd_host.data();
    EXPECT_EQ(0u, l.out.find("===== Job Step " + host + "." + std::to_string(job->number) +
                             ".0 =====\n        Job Step Id: "))
        << l.out;
    EXPECT_NE(std::string::npos, l.out.find("           Job Name: two\n")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("             Status: Idle\n")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("              Class: night\n")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("\n1 job step(s) in query, 1 waiting")) << l.out;

    Outcome f = run({"-f", "%id", "%jn", "%st", "%c", id}, cluster.config_file());
    EXPECT_EQ(0, f.status) << f.out;
    EXPECT_EQ(0u, f.out.find("Step Id                  Job Name             ST Class     \n"
                             "------------------------ -------------------- -- ----------\n"))
        << f.out;
    std::string id0 = short_id + ".0";
    EXPECT_NE(std::string::npos,
              f.out.find(id0 + std::string(25 - id0.size(), ' ') + "two                  I  night"))
        << f.out;

    Outcome r = run({"-r", "%id", "%st", "%cc", "%jn", id}, cluster.config_file());
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(host + "." + std::to_string(job->number) + ".0!I!!two\n" + host + "." +
                  std::to_string(job->number) + ".1!I!!two\n",
              r.out);

    // An idle step the central manager has no reason for.
    Outcome s = run({"-s", id + ".1"}, cluster.config_file());
    EXPECT_EQ(0, s.status) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("===== EVALUATIONS FOR JOB STEP " + host + "." +
                                            std::to_string(job->number) + ".1 =====\n"))
        << s.out;
    EXPECT_NE(std::string::npos, s.out.find("Step state                       : Idle\n")) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("This step is waiting to be scheduled.\n")) << s.out;
    // With -l the long block comes first.
    Outcome sl = run({"-s", "-l", id + ".1"}, cluster.config_file());
    EXPECT_EQ(0, sl.status) << sl.out;
    EXPECT_LT(sl.out.find("===== Job Step "), sl.out.find("===== EVALUATIONS FOR JOB STEP"))
        << sl.out;
    Outcome none = run({"-s", "nosuch.99.0"}, cluster.config_file());
    EXPECT_EQ(0, none.status) << none.out;
    EXPECT_EQ("mzq: There is currently no job status to report.\n", none.out);

    // -p: each step its id line and its own heading.
    Outcome p = run({"-p", id}, cluster.config_file());
    EXPECT_EQ(0, p.status) << p.out;
    EXPECT_EQ(0u, p.out.find(short_id + ".0:\nEvent Time        Preemptor")) << p.out;
    EXPECT_NE(std::string::npos, p.out.find("\n\n" + short_id + ".1:\nEvent ")) << p.out;

    negotiator->stop();
    Outcome down = run({"-s", id}, cluster.config_file());
    EXPECT_EQ(1, down.status) << down.out;
    EXPECT_NE(std::string::npos, down.out.find("2512-301")) << down.out;
}

TEST_F(MzqDaemonTest, OptionErrors) {
    const std::string synopsis = "Usage: mzq [ -? ] [ -H ]";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string has;
    } cases[] = {
        {{"-?"}, 0, synopsis},
        {{"-H"}, 0, "]\n\nOptions:\n\n -?  Provides a short usage message.\n\n"},
        {{"-H"}, 0, "     %jn    Job Name\n"},
        {{"-H"}, 0, "     NOTE: -f, -r, -w, -d and -l options are mutually exclusive with -b.\n\n"},
        {{"-q"}, 1, synopsis},
        {{"-u"}, 1, synopsis},
        {{"-c"}, 1, synopsis},
        {{"not.a.job.id.x"}, 1, "2512-232"},
        {{"-X", "east"}, 0, "No multicluster environment found."},
        {{"-l", "-r", "%o"},
         1,
         "mzq: 2512-038 The -r option and the -l option are not compatible.\n" + synopsis},
        {{"-s"}, 1, "mzq: 2512-255 A job list must be specified if the -s option is used.\n"},
        {{"-u", "ann", "-j", "h.5"}, 1, "mzq: 2512-274 A job list can not be specified"},
        {{"-j"},
         1,
         "mzq: 2512-275 An error was detected while processing the list of job names.\n"},
        {{"-u", "-W"}, 1, "mzq: 2512-251 No userlist was specified."},
        {{"-f", "%jn", "%st", "%jn"},
         1,
         "mzq: 2512-293 A duplicate category associated with -f or -r option has been "
         "specified.\nmzq: 2512-271 An error was detected while processing the parameters of the "
         "-r or -f option.\n"},
        {{"-r", "%JN"},
         1,
         "mzq: 2512-296 An invalid category associated with -f or -r option has been "
         "specified.\nmzq: 2512-271 An error was detected"},
        {{"-f"}, 1, "mzq: 2512-271 An error was detected"},
        {{"-x", "-b"}, 1, "2512-176"},
        {{"-w", "-h", "a", "b"}, 1, "mzq: 2512-278 A step id must be specified"},
        {{"-w", "h.1.0", "-h", "a", "b"}, 1, "mzq: 2512-279 The -w option only supports"},
        {{"-w", "h.1", "-h", "a"}, 1, "mzq: 2512-278 A step id must be specified"},
        {{"-w", "h.1.0", "h.1.1", "-h", "a"}, 1, "mzq: 2512-280 The combination of -w and -h"},
        {{"-w"}, 0, "mzq: Consumable resources are not being enforced for this cluster.\n"},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args, cluster.config_file());
        EXPECT_EQ(c.status, r.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.has)) << c.args[0] << "\n" << r.out;
    }
}

}  // namespace
