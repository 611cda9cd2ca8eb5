// Changing a reservation on the shared cluster, as its users see it: the
// owner lengthens it, adds a machine and a user with mzchres and sees the
// change in mzqres; removes a machine again; another user's mzchres is
// refused with its message and the reservation stays as it was; the
// administrator gives it to another owner (not to one who may hold no
// more).
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ReservationCluster.h"

namespace {

using mztest::HostCluster;

class ReservationChangeE2eTest : public mztest::ReservationClusterTest {
  protected:
    HostCluster::Options options() const override {
        return reservation_options(
            user_stanza(owner, 2) + user_stanza(other, 2) +
                "mzfull: type = user\n  max_reservations = 0\n",
            "RESERVATION_REMOVE_DELAY = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n");
    }
};

TEST_F(ReservationChangeE2eTest, TheOwnerChangesItAnotherUserMayNot) {
    HostCluster &c = *cluster;
    // The negotiator takes reservations once the execute hosts have
    // reported.
    const std::string id = make_reservation(starting_in(3, {"-d", "45", "-n", "1"}));
    ASSERT_NE("", id);
    auto long_block = [&] { return c.run(owner, "cm", cmd("mzqres"), {"-l", "-R", id}).out; };

    // Longer, one machine more and a user who may use it: one request.
    mztest::Outcome changed = c.run(owner, "cm", cmd("mzchres"),
                                    {"-d", "+", "15", "-n", "+1", "-U", "+", other, "-R", id});
    EXPECT_EQ(0, changed.status) << changed.out << c.logs();
    EXPECT_EQ("mzchres: The request to change reservation " + id + " has been sent to Mirozen.\n",
              changed.out);
    std::string block = long_block();
    for (const std::string &line :
         {std::string("         Duration: 60 minutes\n"),
          std::string("            Owner: mzuser1\n"), std::string("      Modified By: mzuser1\n"),
          std::string("            Users: 1\n                   mzuser2\n"),
          std::string("            Nodes: 2\n")})
        EXPECT_NE(std::string::npos, block.find(line)) << line << block;
    const std::vector<std::string> two = nodes_of(block);
    ASSERT_EQ(2u, two.size()) << block;

    // One of them named and taken out again.
    mztest::Outcome fewer =
        c.run(owner, "cm", cmd("mzchres"), {"-q", "-h", "-" + two[1], "-R", id});
    EXPECT_EQ(0, fewer.status) << fewer.out << c.logs();
    EXPECT_EQ("", fewer.out);
    block = long_block();
    EXPECT_EQ(std::vector<std::string>{two[0]}, nodes_of(block)) << block;

    // Someone else may not change it; it stays as it was.
    mztest::Outcome refused = c.run(other, "cm", cmd("mzchres"), {"-d", "30", "-R", id});
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_NE(std::string::npos,
              refused.out.find("mzchres: 2512-867 Unable to complete the request. "
                               "mz_change_reservation() returns RESERVATION_NO_PERMISSION.\n"))
        << refused.out;
    EXPECT_EQ(block, long_block());

    // Nor may its owner give it away; the administrator may.
    mztest::Outcome given = c.run(owner, "cm", cmd("mzchres"), {"-u", other, "-R", id});
    EXPECT_EQ(1, given.status) << given.out;
    EXPECT_NE(std::string::npos, given.out.find("returns RESERVATION_NO_PERMISSION.\n"))
        << given.out;
    mztest::Outcome no_room = c.run("root", "cm", cmd("mzchres"), {"-u", "mzfull", "-R", id});
    EXPECT_EQ(1, no_room.status) << no_room.out;
    EXPECT_NE(std::string::npos, no_room.out.find("returns RESERVATION_USER_LIMIT_EXCEEDED.\n"))
        << no_room.out;
    mztest::Outcome by_admin = c.run("root", "cm", cmd("mzchres"), {"-u", other, "-R", id});
    EXPECT_EQ(0, by_admin.status) << by_admin.out << c.logs();
    block = long_block();
    EXPECT_NE(std::string::npos, block.find("            Owner: mzuser2\n")) << block;
    EXPECT_NE(std::string::npos, block.find("      Modified By: root\n")) << block;

    // The new owner removes it.
    EXPECT_EQ(0, c.run(other, "cm", cmd("mzrmres"), {"-R", id}).status);
}

}  // namespace
