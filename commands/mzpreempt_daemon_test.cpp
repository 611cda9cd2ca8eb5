// mzpreempt against the real negotiator: the request reaches it and its
// answer decides the report and the status. The negotiator's preempt
// handler is not there yet, so the request is refused; the command reports
// the refusal and exits non-zero.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

class MzpreemptDaemonTest : public mztest::NegotiatorDaemonFixture {};

TEST_F(MzpreemptDaemonTest, TheNegotiatorsRefusalIsReported) {
    ASSERT_NE(nullptr, start_negotiator("MIROZ_ADMIN = root\n"));
    const std::vector<std::vector<std::string>> lines = {{"s1.5"}, {"-q", "-m", "vc", "s1.5"}};
    for (const std::vector<std::string> &words : lines) {
        std::string args = words[0];
        mztest::Outcome r = mztest::run_command(MIROZ_BINARY_DIR "/commands/mzpreempt", words,
                                                cluster.config_file());
        EXPECT_EQ(255, r.status) << args << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("The central manager refused")) << r.out;
        EXPECT_EQ(words[0] != "-q", r.out.find("request has not been sent") != std::string::npos)
            << r.out;
    }
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "PreemptJob (95)", 5000)) << log();
}

}  // namespace
