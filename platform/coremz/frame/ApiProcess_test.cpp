// The commands' process object: made once, reads the configuration, and
// tells when none could be read.
#include "coremz/frame/ApiProcess.h"
#include "coremz/runtime/MzError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "coremz/runtime/DaemonNames.h"
#include "coremz/config/MzConfig.h"
#include "testing/MzTestCluster.h"

namespace {

TEST(ApiProcessTest, CreateMakesOneProcessObjectAndReadsTheConfiguration) {
    mztest::TempDir dir("mzapi");
    std::string cfg = dir.path() + "/Miroz_config";
    std::ofstream(cfg) << "CENTRAL_MANAGERS = cm1.example cm2.example\n";
    setenv("MIROZ_CONFIG", cfg.c_str(), 1);

    ApiProcess *p = ApiProcess::create(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ApiProcess::theApiProcess, p);
    EXPECT_EQ(MzNetProcess::theMzNetProcess, p);
    EXPECT_EQ(ApiProcess::create(1), p);
    ASSERT_NE(MzNetProcess::theConfig, nullptr);
    EXPECT_NE(dynamic_cast<MzConfigApi *>(MzNetProcess::theConfig), nullptr);
    EXPECT_STREQ(p->cmHostName().data(), "cm1.example");
    EXPECT_STREQ(p->myName(), apiProcessName);
    EXPECT_FALSE(p->hostName().empty());
    EXPECT_STREQ(OfficialHostname, p->hostName().data());

    // A re-read that fails says so and keeps what was read.
    std::ofstream(cfg) << "CENTRAL_MANAGERS = other.example\nnot a setting\n";
    EXPECT_THROW(ApiProcess::reconfig(p, 0), MzError);
    EXPECT_STREQ(p->cmHostName().data(), "cm1.example");
    std::ofstream(cfg) << "CENTRAL_MANAGERS = other.example\n";
    EXPECT_EQ(ApiProcess::reconfig(p, 0), 0);
    EXPECT_STREQ(p->cmHostName().data(), "other.example");

    delete p;
    EXPECT_EQ(ApiProcess::theApiProcess, nullptr);
    EXPECT_EQ(MzNetProcess::theConfig, nullptr);

    // No configuration at all: the object exists, theConfig stays null.
    setenv("MIROZ_CONFIG", (dir.path() + "/none").c_str(), 1);
    p = ApiProcess::create(1);
    EXPECT_EQ(MzNetProcess::theConfig, nullptr);
    EXPECT_THROW(ApiProcess::reconfig(p, 0), MzError);
    delete p;
    unsetenv("MIROZ_CONFIG");
}

// A process object whose own part of the configuration read throws, as a
// command's may when a setting it needs is unusable.
class ThrowingReadProcess : public ApiProcess {
  public:
    bool fail = true;

  protected:
    void do_init_params() override {
        if (fail)
            throw MzError(0, MzError::ERROR, nullptr, "%s", "a setting this command needs is bad");
        ApiProcess::do_init_params();
    }
};

TEST(ApiProcessTest, AReadThatThrowsGivesTheConfigurationLockBack) {
    mztest::TempDir dir("mzapi");
    std::string cfg = dir.path() + "/Miroz_config";
    std::ofstream(cfg) << "CENTRAL_MANAGERS = cm1.example\n";
    setenv("MIROZ_CONFIG", cfg.c_str(), 1);

    ThrowingReadProcess p;
    // First read and a re-read, both throwing from inside the hold.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_THROW(ApiProcess::reconfig(&p, 0), MzError);
        EXPECT_FALSE(p.configLock().held());
        ASSERT_TRUE(p.configLock().try_pr()) << "a reader would wait for ever";
        p.configLock().v();
    }
    // The next read goes through and finds the lock free.
    p.fail = false;
    EXPECT_EQ(ApiProcess::reconfig(&p, 0), 0);
    EXPECT_STREQ(p.cmHostName().data(), "cm1.example");
    EXPECT_NE(p.startupCheck(), nullptr);
    EXPECT_FALSE(p.configLock().held());
    unsetenv("MIROZ_CONFIG");
}

}  // namespace
