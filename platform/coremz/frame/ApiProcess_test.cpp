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

}  // namespace
