// The parallel manager's virtual interfaces: the interface program gets
// its values as separate arguments (no shell reads them), and what it
// names as the interface is taken only when it is an interface name.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "coremz/runtime/MzError.h"
#include "starter/managers/JobMgr.h"
#include "starter/managers/MpichMgr.h"
#include "starter/managers/ParallelMgr.h"
#include "starter/managers/SerialMgr.h"
#include "testing/MzTestCluster.h"

namespace {

TEST(ParallelMgrInterfaceName, OnlyLettersDigitsAndFourMarksUpToFifteen) {
    struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"eth0", true},
        {"qvr0:1", true},
        {"ib_0.100-a", true},
        {"abcdefghijklmno", true},
        {"abcdefghijklmnop", false},
        {"", false},
        {"eth0 up", false},
        {"eth0;reboot", false},
        {"../x", false},
        {"$(id)", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.ok, ParallelMgr::validInterfaceName(string(c.name))) << c.name;
}

// A hard limit ends a serial step's processes with SIGKILL, a parallel
// one's (the MPICH manager's too) with SIGTERM, which their task managers
// pass on.
TEST(JobMgrHardLimit, ASerialStepIsKilledAndAParallelOneTerminated) {
    SerialMgr serial(nullptr);
    ParallelMgr parallel(nullptr);
    MpichMgr mpich(nullptr);
    struct {
        JobMgr &mgr;
        int signal;
    } cases[] = {{serial, SIGKILL}, {parallel, SIGTERM}, {mpich, SIGTERM}};
    for (auto &c : cases) EXPECT_EQ(c.signal, c.mgr.hardLimitSignal()) << c.mgr.jobType();
}

class VirtualInterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the interface program runs as root";
        char tmpl[] = "/tmp/mzvip.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        program = dir + "/ifcfg";
        saved = ParallelMgr::interface_program;
        ParallelMgr::interface_program = program.c_str();
    }
    void TearDown() override {
        ParallelMgr::interface_program = saved;
        if (!dir.empty()) {
            std::string cmd = "rm -rf " + dir;
            EXPECT_EQ(0, system(cmd.c_str()));
        }
    }
    // The program writes its arguments one per line into args and prints
    // output.
    void program_prints(const std::string &output) {
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << dir
                               << "/args\nprintf '" << output << "'\n";
        chmod(program.c_str(), 0755);
    }
    std::string dir, program;
    const char *saved = nullptr;
};

TEST_F(VirtualInterfaceTest, TheValuesAreSeparateArgumentsAndTheNameIsChecked) {
    ParallelMgr mgr(nullptr);
    program_prints("setting up\\nqvr0:3\\n");
    string name;
    mgr.createVirtualInterface(string("ib0"), string("10.0.0.5; touch ") + dir.c_str() + "/hit",
                               string("255.255.255.0"), name);
    EXPECT_EQ(std::string("qvr0:3"), std::string(name.data()));
    EXPECT_EQ("ib0\n10.0.0.5; touch " + dir + "/hit\n255.255.255.0\n/var/lock/qvr_ivp\n",
              mztest::read_file(dir + "/args"));
    EXPECT_NE(0, access((dir + "/hit").c_str(), F_OK)) << "a shell read the address";

    struct {
        const char *output;
        const char *why;
    } refused[] = {
        {"", "no name at all"},
        {"eth0; reboot\\n", "not an interface name"},
        {"averyveryverylongname\\n", "longer than 15"},
    };
    for (auto &r : refused) {
        program_prints(r.output);
        string got;
        EXPECT_THROW(
            mgr.createVirtualInterface(string("ib0"), string("10.0.0.6"), string("255.0.0.0"), got),
            MzError)
            << r.why;
        EXPECT_TRUE(got.empty()) << r.why;
    }
}

}  // namespace
