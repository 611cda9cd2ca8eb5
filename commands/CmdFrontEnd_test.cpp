/*
 * Checks user_is_mz_administrator against real configuration files written for a temporary test
 * cluster.
 */
#include "commands/CmdFrontEnd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "coremz/frame/ApiProcess.h"
#include "testing/MzTestCluster.h"

namespace {

std::string me() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

TEST(CmdFrontEnd, TheAdministratorCheckReadsTheConfiguredList) {
    struct Case {
        std::string admins;
        // The second case puts the user behind another name, so a check of the first entry alone
        // would fail.
        int expected;
    } cases[] = {{me(), 1}, {"someoneelse " + me(), 1}, {"someoneelse", 0}};
    for (const Case &c : cases) {
        mztest::TestCluster cluster;
        cluster.write_config("MIROZ_ADMIN = " + c.admins + "\n");
        // Set before create, which reads the configuration.
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        ApiProcess *p = ApiProcess::create(1);
        ASSERT_NE(nullptr, MzNetProcess::theConfig);
        EXPECT_EQ(c.expected, user_is_mz_administrator(p)) << c.admins;
        delete p;
    }
    unsetenv("MIROZ_CONFIG");
    // A null process gives 0 whatever configuration was loaded before.
    EXPECT_EQ(0, user_is_mz_administrator(nullptr));
}

}  // namespace
