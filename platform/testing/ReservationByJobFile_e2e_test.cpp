// A reservation made from a job command file on the shared cluster, as its
// user sees it: mzmkres -f submits the file (its step asks for the
// reservation the request makes), names the job, makes the reservation
// where the job's step would run, and binds the job's step to it, which
// mzq -R then lists.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ReservationCluster.h"

namespace {

using mztest::HostCluster;

class ReservationByJobFileE2eTest : public mztest::ReservationClusterTest {
  protected:
    HostCluster::Options options() const override {
        return reservation_options(
            user_stanza(owner, 2),
            "RESERVATION_REMOVE_DELAY = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n");
    }
};

TEST_F(ReservationByJobFileE2eTest, TheFileIsSubmittedReservedForAndBound) {
    HostCluster &c = *cluster;
    const std::string jcf =
        c.write_job(owner, "reserved", "/bin/true", "# @ mz_res_id = MAKERES\n");
    // Each attempt submits the file again.
    mztest::Outcome made = make_when_taken(owner, starting_in(3, {"-d", "30", "-f", jcf}));
    ASSERT_EQ(0, made.status);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        made.out, m,
        std::regex("^mzmkres: The job (\\S+) has been submitted.\nmzmkres: The reservation (\\S+) "
                   "has been successfully made.\n$")))
        << made.out;
    const std::string job = m[1].str(), id = m[2].str();

    // The reservation holds the machine the step would run on.
    mztest::Outcome l = c.run(owner, "cm", cmd("mzqres"), {"-l", "-R", id});
    EXPECT_EQ(0, l.status) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("            Nodes: 1\n")) << l.out;

    // The job's step is bound to it.
    mztest::Outcome q;
    EXPECT_TRUE(lists_bound(id, job + ".0", q)) << q.out << c.logs();

    EXPECT_EQ(0, c.run(owner, "cm", cmd("mzrmres"), {"-R", id}).status);
}

}  // namespace
