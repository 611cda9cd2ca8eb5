// Binding to a reservation on the shared cluster, as its users see mzbind
// refuse: a reservation that does not exist, one the user may not use,
// and one that has been removed (cancelled, before it is dropped); each
// refusal is named, followed by the bind failure line, with status 1, and
// leaves the step unbound. The owner's own bind of the same step is
// taken, and mzq -R lists it.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ReservationCluster.h"

namespace {

using mztest::HostCluster;

class ReservationBindRefusalsE2eTest : public mztest::ReservationClusterTest {
  protected:
    HostCluster::Options options() const override {
        // No machine offers the class "parked": a job of it stays idle. A
        // removed reservation stays cancelled for ten minutes.
        return reservation_options(
            "parked: type = class\n" + user_stanza(owner, 2),
            "RESERVATION_REMOVE_DELAY = 600\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n");
    }

    // What mzbind prints for a refusal: the error of the call, then its
    // own two lines.
    static std::string refused(const std::string &code, int rc, const std::string &id) {
        return "mzbind: The central manager refused the bind request: " + code + " (" +
               std::to_string(rc) + ").\n" +
               "mzbind: 2512-867 Unable to complete the request. mz_bind() returns " + code +
               ".\nmzbind: 2512-882 Bind request failed. The job steps are not bound to "
               "reservation " +
               id + ".\n";
    }
};

TEST_F(ReservationBindRefusalsE2eTest, RefusalsAreNamedAndLeaveTheStepUnbound) {
    HostCluster &c = *cluster;
    const std::string id = make_reservation(starting_in(3, {"-d", "30", "-n", "1"}));
    ASSERT_NE("", id);

    // Each user's idle job.
    auto idle_job = [&](const std::string &user) {
        std::string jcf = c.write_job(user, "parked", "/bin/true", "# @ class = parked\n");
        mztest::Outcome sub;
        std::string job = c.submit(user, jcf, &sub);
        EXPECT_NE("", job) << sub.out << c.logs();
        return job + ".0";
    };
    const std::string theirs = idle_job(other), mine = idle_job(owner);

    const std::string missing = std::regex_replace(id, std::regex("\\.[0-9]+\\.r$"), ".99.r");
    mztest::Outcome o = c.run(other, "cm", cmd("mzbind"), {"-R", missing, theirs});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_EQ(refused("RESERVATION_NOT_EXIST", -17, missing), o.out);

    o = c.run(other, "cm", cmd("mzbind"), {"-R", id, theirs});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_EQ(refused("RESERVATION_NO_PERMISSION", -19, id), o.out);

    // The owner's own step is bound (asked again until the central manager
    // has the step).
    mztest::Outcome q;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            o = c.run(owner, "cm", cmd("mzbind"), {"-R", id, mine});
            EXPECT_EQ(0, o.status) << o.out;
            q = c.run(owner, "cm", cmd("mzq"), {"-R", id});
            return q.out.find(mine) != std::string::npos;
        },
        60000))
        << q.out << c.logs();
    EXPECT_EQ(std::string::npos, q.out.find(theirs)) << q.out;

    // Removed, it is cancelled until dropped: no step is bound to it.
    EXPECT_EQ(0, c.run(owner, "cm", cmd("mzrmres"), {"-R", id}).status);
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            o = c.run(owner, "cm", cmd("mzbind"), {"-R", id, mine});
            return o.status != 0;
        },
        60000))
        << o.out << c.logs();
    EXPECT_EQ(refused("RESERVATION_ENDED", -21, id), o.out);
}

}  // namespace
