// The commands' start-up check: files any user may change and a user
// without an account stop the command; the process object holds a check
// once it has read a configuration.
#include "coremz/frame/StartupCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "testing/MzTestCluster.h"

namespace {

class StartupCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cfg = dir.path() + "/Miroz_config";
        admin = dir.path() + "/admin";
        std::ofstream(cfg) << "ADMIN_FILE = " << admin << "\nCENTRAL_MANAGERS = cm1.example\n";
        std::ofstream(admin) << "cm1.example: type = machine\n";
        ASSERT_EQ(0, config.config(cfg.c_str(), 0)) << config.last_error().data();
    }
    mztest::TempDir dir{"mzcheck"};
    std::string cfg, admin;
    MzConfig config;
};

TEST_F(StartupCheckTest, FilesAnyUserMayChangeStopTheCommand) {
    const struct {
        mode_t config_mode, admin_mode;
        const char *why;  // "" when the command may go on
    } cases[] = {
        {0644, 0644, ""},
        {0600, 0640, ""},
        {0664, 0664, ""},  // the group's to manage
        {0666, 0644, "Miroz_config can be changed by other users"},
        {0644, 0646, "admin can be changed by other users"},
    };
    for (const auto &c : cases) {
        chmod(cfg.c_str(), c.config_mode);
        chmod(admin.c_str(), c.admin_mode);
        StartupCheck check(config);
        std::string why = check.problem().data();
        if (*c.why == '\0') {
            EXPECT_EQ("", why) << c.config_mode << " " << c.admin_mode;
            EXPECT_EQ(0, check.check());
        } else {
            EXPECT_NE(std::string::npos, why.find(c.why)) << why;
            EXPECT_EQ(-1, check.check());
        }
    }
}

// A user id without an account (as a command started by a process whose
// user was removed would be) may not go on.
TEST_F(StartupCheckTest, AUserWithoutAnAccountMayNotGoOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user id";
    StartupCheck check(config);
    pid_t pid = fork();
    if (pid == 0) {
        const uid_t nobody_known = 54321;
        if (setresgid(nobody_known, nobody_known, nobody_known) != 0 ||
            setresuid(nobody_known, nobody_known, nobody_known) != 0)
            _exit(3);
        std::string why = check.problem().data();
        _exit(why.find("the user id 54321 has no account") != std::string::npos &&
                      check.check() == -1
                  ? 0
                  : 1);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
}

TEST_F(StartupCheckTest, TheProcessObjectHoldsACheckOnceItReadAConfiguration) {
    setenv("MIROZ_CONFIG", (dir.path() + "/none").c_str(), 1);
    ApiProcess *p = ApiProcess::create(1);
    EXPECT_EQ(nullptr, p->startupCheck());
    delete p;
    setenv("MIROZ_CONFIG", cfg.c_str(), 1);
    chmod(cfg.c_str(), 0666);
    p = ApiProcess::create(1);
    ASSERT_NE(nullptr, p->startupCheck());
    EXPECT_EQ(-1, p->startupCheck()->check());
    delete p;
    unsetenv("MIROZ_CONFIG");
}

}  // namespace
