// The texts and codes a user meets on the shared cluster: mzq -l of a
// running step gives its dispatch time and host, mzq -s of a waiting step
// when it was last considered, both of today and not of 1970; a command an
// ordinary user may not run says so in its own words; the commands, the
// master and the startd give one release with -v.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/Eventually.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

// The text after the label on its line of the listing, or "".
std::string value_of(const std::string &listing, const std::string &label) {
    std::string::size_type at = listing.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    return listing.substr(at, listing.find('\n', at) - at);
}

// This year, as the listings print it.
std::string this_year() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return std::to_string(1900 + t.tm_year);
}

class UserTextsE2eTest : public mztest::ClusterTest {};

TEST_F(UserTextsE2eTest, DatesHostsRefusalsAndReleasesAreAUsersOwn) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    const std::string year = this_year();

    // A step that runs until it is released, and one that waits for good.
    const std::string held =
        c.write_file(user, "held.sh",
                     "#!/bin/sh\nhostname\ni=0\nwhile [ ! -e " + home +
                         "/held.release ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n",
                     0755);
    const std::string runs = c.submit(user, c.write_job(user, "held", held));
    ASSERT_NE("", runs) << c.logs();
    const std::string waits = c.submit(
        user, c.write_job(user, "waits", held, "# @ requirements = (Memory > 999999999)\n"));
    ASSERT_NE("", waits) << c.logs();

    std::string listing;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            listing = c.run(user, "cm", "mzq", {"-l", runs + ".0"}).out;
            return listing.find("Status: Running") != std::string::npos;
        },
        120000))
        << listing << c.logs();
    const std::string dispatched = value_of(listing, "Dispatch Time: ");
    EXPECT_NE(std::string::npos, dispatched.find(year)) << listing;
    EXPECT_EQ(std::string::npos, dispatched.find("1970")) << listing;
    // The step is Running once its starter has it; its program may write
    // its host a moment later.
    std::string host;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            host = mztest::read_file(home + "/held.out");
            return host.find('\n') != std::string::npos;
        },
        60000))
        << c.logs();
    EXPECT_NE(std::string::npos, listing.find(host.substr(0, host.find('\n')))) << listing;

    std::string why;
    mztest::wait_for(
        [&] {
            why = c.run(user, "cm", "mzq", {"-s", waits + ".0"}).out;
            return why.find("Considered for scheduling at") != std::string::npos;
        },
        60000);
    const std::string considered = value_of(why, "Considered for scheduling at     : ");
    EXPECT_NE(std::string::npos, considered.find(year)) << why;
    EXPECT_EQ(std::string::npos, considered.find("1970")) << why;

    // An ordinary user's mzctl is refused in the product's words.
    mztest::Outcome ctl = c.run(user, "cm", "mzctl", {"-h", "ex1", "drain"});
    EXPECT_EQ(1, ctl.status) << ctl.out;
    EXPECT_NE(
        std::string::npos,
        ctl.out.find("mzctl: 2512-025 Only the Mirozen administrator is permitted to issue this "
                     "command."))
        << ctl.out;

    // One release for every program that gives it: the commands, the
    // master and the execute hosts' daemon.
    std::string release;
    for (const char *p : {"mzq", "mzsubmit", "mzcancel", "mzctl", "Miroz_master", "Miroz_startd"}) {
        // The daemons' programs are the administrator's to run.
        const bool daemon = strncmp(p, "Miroz_", 6) == 0;
        mztest::Outcome v = c.run(daemon ? "root" : user, "cm", p, {"-v"});
        EXPECT_EQ(0, v.status) << p << ": " << v.out;
        // "<program> <release> ...": the second word.
        std::string::size_type at = v.out.find(p);
        ASSERT_NE(std::string::npos, at) << p << ": " << v.out;
        at = v.out.find_first_not_of(' ', at + strlen(p));
        const std::string r = v.out.substr(at, v.out.find_first_of(" \n", at) - at);
        if (release.empty()) release = r;
        EXPECT_EQ(release, r) << p << ": " << v.out;
    }

    c.write_file(user, "held.release", "", 0644);
}

}  // namespace
