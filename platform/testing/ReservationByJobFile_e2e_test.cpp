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

namespace {

using mztest::HostCluster;

class ReservationByJobFileE2eTest : public mztest::ClusterTest {
  protected:
    const std::string owner = "mzuser1";

    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = "BACKFILL";
        o.admin_extra =
            "mzuser1: type = user\n  max_reservations = 2\n  max_reservation_duration = 7200\n";
        o.config_extra["cm"] =
            "RESERVATION_REMOVE_DELAY = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n";
        return o;
    }

    static std::string cmd(const char *name) {
        return std::string(MIROZ_BINARY_DIR "/commands/") + name;
    }
    static std::vector<std::string> when(int hours_ahead) {
        time_t t = time(nullptr) + hours_ahead * 3600;
        struct tm tm;
        localtime_r(&t, &tm);
        char date[16], clock[8];
        strftime(date, sizeof date, "%m/%d/%Y", &tm);
        strftime(clock, sizeof clock, "%H:%M", &tm);
        return {date, clock};
    }
};

TEST_F(ReservationByJobFileE2eTest, TheFileIsSubmittedReservedForAndBound) {
    HostCluster &c = *cluster;
    const std::string jcf =
        c.write_job(owner, "reserved", "/bin/true", "# @ mz_res_id = MAKERES\n");
    std::vector<std::string> make = {"-t"};
    for (const std::string &w : when(3)) make.push_back(w);
    for (const std::string &w : {std::string("-d"), std::string("30"), std::string("-f"), jcf})
        make.push_back(w);
    mztest::Outcome made;
    // The negotiator takes reservations once the execute hosts have
    // reported; each attempt submits the file again.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            made = c.run(owner, "cm", cmd("mzmkres"), make);
            return made.status == 0;
        },
        120000))
        << "status " << made.status << "\n"
        << made.out << c.logs();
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
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            q = c.run(owner, "cm", cmd("mzq"), {"-R", id});
            return q.out.find(job + ".0") != std::string::npos;
        },
        60000))
        << q.out << c.logs();

    EXPECT_EQ(0, c.run(owner, "cm", cmd("mzrmres"), {"-R", id}).status);
}

}  // namespace
