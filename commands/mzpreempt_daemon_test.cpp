// mzpreempt against the real negotiator: the request reaches it and its
// answer decides the report and the status. The negotiator takes the
// request of an administrator (by the connection's identity) and refuses
// anyone else's; the command reports either and exits non-zero on a
// refusal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

class MzpreemptDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    static std::string me() {
        struct passwd *pw = getpwuid(geteuid());
        return pw != nullptr ? pw->pw_name : "root";
    }
    mztest::Outcome run(const std::vector<std::string> &words) {
        return mztest::run_command(MIROZ_BINARY_DIR "/commands/mzpreempt", words,
                                   cluster.config_file());
    }
};

TEST_F(MzpreemptDaemonTest, AnAdministratorsRequestIsTaken) {
    ASSERT_NE(nullptr, start_negotiator("MIROZ_ADMIN = " + me() + "\n"));
    mztest::Outcome r = run({"-m", "vc", "s1.5"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("request has been sent")) << r.out;
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Got Preempt command\n", 5000)) << log();
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Job s1.5 does not exist\n", 5000)) << log();
}

TEST_F(MzpreemptDaemonTest, TheNegotiatorsRefusalOfANonAdministratorIsReported) {
    ASSERT_NE(nullptr, start_negotiator("MIROZ_ADMIN = someone_else\n"));
    const std::vector<std::vector<std::string>> lines = {{"s1.5"}, {"-q", "-m", "vc", "s1.5"}};
    for (const std::vector<std::string> &words : lines) {
        std::string args = words[0];
        mztest::Outcome r = run(words);
        EXPECT_EQ(255, r.status) << args << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("only a Mirozen administrator")) << r.out;
        EXPECT_EQ(words[0] != "-q", r.out.find("request has not been sent") != std::string::npos)
            << r.out;
    }
    EXPECT_TRUE(cluster.wait_for_log(log_file(),
                                     "Mirozen administrator must issue PREEMPT command\n", 5000))
        << log();
}

}  // namespace
