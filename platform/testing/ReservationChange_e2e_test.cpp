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

namespace {

using mztest::HostCluster;

class ReservationChangeE2eTest : public mztest::ClusterTest {
  protected:
    const std::string owner = "mzuser1", other = "mzuser2";

    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = "BACKFILL";
        o.admin_extra =
            "mzuser1: type = user\n  max_reservations = 2\n  max_reservation_duration = 7200\n"
            "mzuser2: type = user\n  max_reservations = 2\n  max_reservation_duration = 7200\n"
            "mzfull: type = user\n  max_reservations = 0\n";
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
    // The machine names under "Nodes:" in a long block.
    static std::vector<std::string> nodes_of(const std::string &block) {
        std::vector<std::string> out;
        size_t at = block.find("            Nodes: ");
        if (at == std::string::npos) return out;
        at = block.find('\n', at);
        while (at != std::string::npos && block.compare(at + 1, 19, "                   ") == 0) {
            size_t end = block.find('\n', at + 1);
            out.push_back(block.substr(at + 20, end - at - 20));
            at = end;
        }
        return out;
    }
};

TEST_F(ReservationChangeE2eTest, TheOwnerChangesItAnotherUserMayNot) {
    HostCluster &c = *cluster;
    std::vector<std::string> make = {"-t"};
    for (const std::string &w : when(3)) make.push_back(w);
    for (const char *w : {"-d", "45", "-n", "1"}) make.push_back(w);
    mztest::Outcome made;
    // The negotiator takes reservations once the execute hosts have
    // reported.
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
        made.out, m, std::regex("^mzmkres: The reservation (\\S+) has been successfully made.\n$")))
        << made.out;
    const std::string id = m[1].str();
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
