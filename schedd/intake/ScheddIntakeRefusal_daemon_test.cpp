// Jobs the schedd program cannot read, on loopback: jobs whose lists hold
// members of the wrong type, sent by a user who may not even submit, and a
// job too large to read, sent by the submit call. Each is refused with its
// reason, the connection is closed, and the schedd goes on serving.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/MzStream.h"
#include "testing/HostileJobs.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

class IntakeRefusalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config("SCHEDD_DEBUG = D_FULLDEBUG\n");
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000)) << logText();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "ScheddLog:\n" << logText() << std::endl;
        MzIdentity::setSocket(nullptr);
    }

    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    int port() { return cluster.port("SCHEDD_PORT"); }

    // A job number request: "number N" or what went wrong.
    std::string ask_number() {
        return mztest::answer_of(
            port(), MZ_CMD_GET_JOBID, [](MzStream &) { return true; },
            [](MzStream &s) -> std::string {
                string host;
                int n = -1;
                if (!s.skiprecord() || !s.route(host) || !s.route(n)) return "no answer";
                return n > 0 ? "number" : "no number";
            });
    }

    mztest::TestCluster cluster;
    mztest::Child *schedd = nullptr;
};

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Sends job as JobArrived and reads A1 and, after a refusal, its reason.
std::string send_job(int port, Job *job, bool closing) {
    return mztest::answer_of(
        port, MZ_CMD_JOB_ARRIVED, [job](MzStream &s) { return Element::route_encode(s, job) != 0; },
        [](MzStream &s) -> std::string {
            int a1 = -1;
            if (!s.skiprecord() || !s.route(a1)) return "no answer";
            std::string text = "A1=" + std::to_string(a1);
            string reason;
            if (a1 == MZ_SUBMIT_JOB_UNREADABLE && s.skiprecord() && s.route(reason))
                text += std::string(" reason: ") + reason.data();
            return text;
        },
        closing);
}

TEST_F(IntakeRefusalTest, ListsWithMembersOfTheWrongTypeAreRefusedAndTheScheddServesOn) {
    mztest::UserProcess nobody("nobody");
    if (!nobody.valid()) GTEST_SKIP() << "needs root and the user nobody";
    int refused = 0;
    for (const mztest::HostileCase &c : mztest::hostile_cases()) {
        SCOPED_TRACE(c.what);
        std::string said = nobody.run([&] {
            Job *j = mztest::sample_job(cluster.host(), 5, "root", &c);
            std::string text = send_job(port(), j, true);
            j->rel_ref("test");
            return text;
        });
        // Refused with the reason, and the connection closed.
        EXPECT_EQ(0u, said.find("A1=2 reason: the job cannot be read: ")) << said;
        EXPECT_NE(std::string::npos, said.find("not allowed here")) << said;
        EXPECT_NE(std::string::npos, said.find(" closed")) << said;
        refused++;
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                return count_of(logText(), "JOB_ARRIVED: Job from user nobody refused: ") ==
                       refused;
            },
            5000));
        // The schedd lives on and answers the next request.
        ASSERT_TRUE(schedd->running());
        EXPECT_EQ("number", nobody.run([&] { return ask_number(); }));
    }
    // A good job of the same user is still only refused for its owner.
    std::string said = nobody.run([&] {
        Job *j = mztest::sample_job(cluster.host(), 6, "root");
        std::string text = send_job(port(), j, false);
        j->rel_ref("test");
        return text;
    });
    EXPECT_EQ("A1=0", said);
    EXPECT_NE(std::string::npos, logText().find("refused: the job's owner root is not the "
                                                "connection's user nobody"));
}

TEST_F(IntakeRefusalTest, AJobTooLargeToReadIsRefusedAtOnceWithTheReason) {
    MzConfig config;
    ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
    MzConfig::setCurrent(&config);
    setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
    setenv("MZ_CLUSTER_LIST", "", 1);
    setenv("MZ_CLUSTER_OPTION", "", 1);
    // A job command file of 17 MiB: its text travels inside the job.
    std::string jcf = cluster.dir() + "/big.cmd";
    {
        std::ofstream f(jcf);
        f << "# @ executable = /bin/true\n";
        std::string filler = "# " + std::string(1021, 'x') + "\n";
        for (int i = 0; i < 17 * 1024; i++) f << filler;
        f << "# @ queue\n";
    }
    std::vector<char> name(jcf.begin(), jcf.end());
    name.push_back('\0');
    JobManagement *jm = nullptr;
    Job *job = nullptr;
    MzError *err = nullptr;
    int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
    std::string errors;
    if (err) {
        string e;
        err->explain(1, e);
        errors = e.data();
        delete err;
    }
    EXPECT_NE(0, rc);
    EXPECT_EQ(nullptr, jm);
    // The refusal itself, not a connection that broke or timed out waiting
    // for the answer.
    EXPECT_NE(std::string::npos, errors.find("refused the job")) << errors;
    EXPECT_NE(std::string::npos, errors.find("more than the 16777216 bytes a value may have"))
        << errors;
    EXPECT_TRUE(schedd->running());
    EXPECT_EQ("number", ask_number());
    delete ApiProcess::theApiProcess;
    MzConfig::setCurrent(nullptr);
    unsetenv("MIROZ_CONFIG");
}

}  // namespace
