// The daemons' command lines, their validation against the configuration,
// and the product user's script run under that user's identity.
#include "master/supervision/DaemonProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/ArgList.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/ProcessMgr.h"
#include "master/daemon/Master.h"
#include "master/supervision/MirozrcProcess.h"
#include "testing/MzTestCluster.h"

namespace {

// Runs before the first test and installs a process manager only if none is set.
class ManagerEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        if (ProcessQueuedInterrupt::process_manager == nullptr)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    }
};
// The initializer registers the environment during static initialization, ahead of the test run;
// GoogleTest takes ownership of the object.
const auto *env = ::testing::AddGlobalTestEnvironment(new ManagerEnv);

// Copies the words into strings, so that the result outlives the ArgList and can be compared as a
// whole.
std::vector<std::string> words_of(DaemonProcess &d) {
    ArgList a;
    d.commandLine(a);
    std::vector<std::string> out;
    for (int i = 0; i < a.count(); ++i) out.push_back(a.arg(i));
    return out;
}

// configParms is not called here; the fields are set by hand, so the expected words depend on
// nothing but each case. The second negotiator case sets debugD to 1 and expects no -d, since only
// the startd's command line looks at that flag.
TEST(DaemonProcessTest, CommandLinesOfEachKind) {
    struct Case {
        int slot;
        const char *core;
        int debugD;
        std::vector<std::string> want;
    } cases[] = {
        {Master::NEGOTIATOR, "", 0, {cmName, "-f", "-c", "/c"}},
        {Master::NEGOTIATOR, "/core", 1, {cmName, "-f", "-c", "/c", "-C", "/core"}},
        {Master::SCHEDD, "/core", 0, {scheddName, "-f", "-c", "/c", "-C", "/core"}},
        {Master::KBDD, "", 0, {kbddName, "-f", "-c", "/c"}},
        {Master::STARTD, "", 0, {startdName, "-f", "-c", "/c"}},
        {Master::STARTD, "", 1, {startdName, "-f", "-d", "-c", "/c"}},
        {Master::STARTD, "/core", 0, {startdName, "-f", "-C", "/core", "-c", "/c"}},
        {Master::STARTD, "/core", 1, {startdName, "-f", "-d", "-C", "/core", "-c", "/c"}},
    };
    for (const Case &c : cases) {
        DaemonProcess *d = DaemonProcess::allocateDaemonProcess(c.slot);
        ASSERT_NE(nullptr, d);
        d->get_ref("test");
        const char *names[] = {cmName, scheddName, startdName, kbddName, gsmonitorName};
        // The slot number is the index into this list, so its order has to follow the values of
        // the slot constants.
        d->name = names[c.slot];
        d->commDir = "/c";
        d->coreDir = c.core;
        d->debugFlagD = c.debugD;
        SCOPED_TRACE(d->name.data() + std::string(" core=") + c.core +
                     " -d=" + std::to_string(c.debugD));
        EXPECT_EQ(c.want, words_of(*d));
        // The count returns to 0 and the object deletes itself, so d is not used after this.
        EXPECT_EQ(0, d->rel_ref("test"));
    }
    // 5 and -1 lie just outside the slots 0 to 4.
    EXPECT_EQ(nullptr, DaemonProcess::allocateDaemonProcess(5));
    EXPECT_EQ(nullptr, DaemonProcess::allocateDaemonProcess(-1));
}

class DaemonValidationTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // The global pointer is cleared before the object it refers to is deleted, so no later
        // test sees a dangling configuration.
        MzNetProcess::theConfig = nullptr;
        delete config;
    }
    // The case's text follows the common lines, so it can override them: the case without a log
    // empties LOGDIR again with a later entry.
    void configure(const std::string &text) {
        std::string admin = dir.path() + "/admin";
        std::ofstream(admin) << "";
        std::string file = dir.path() + "/Miroz_config";
        std::ofstream(file) << "ADMIN_FILE = " << admin << "\nLOGDIR = " << dir.path() << "\n"
                            << text;
        delete config;
        config = new MzConfig;
        ASSERT_EQ(0, config->config(file.c_str(), 0)) << config->last_error().data();
        MzNetProcess::theConfig = config;
    }
    std::string program(const char *name, mode_t mode) {
        std::string p = dir.path() + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n";
        // The mode is set explicitly, because a file made by a stream has no execute bit and is
        // subject to the umask.
        chmod(p.c_str(), mode);
        return p;
    }
    // The object has no master, so what it checks comes from the configuration that configure
    // installed. The result is saved before the release deletes the object.
    int validate(int slot) {
        DaemonProcess *d = DaemonProcess::allocateDaemonProcess(slot);
        d->get_ref("test");
        int v = d->validate();
        d->rel_ref("test");
        return v;
    }
    mztest::TempDir dir{"mzdaemon"};
    MzConfig *config = nullptr;
};

// The startd cases without a usable starter do have a valid startd program, so their -1 comes from
// the starter's check. A missing file, a file without an execute bit and an absent setting all
// give the same -1.
TEST_F(DaemonValidationTest, ADaemonNeedsAnExecutableProgramAndALogAndTheStartdItsStarter) {
    std::string exe = program("prog", 0755);
    std::string plain = program("plain", 0644);
    struct Case {
        const char *name;
        std::string config;
        int slot, want;
    } cases[] = {
        {"schedd usable", "SCHEDD = " + exe + "\n", Master::SCHEDD, 1},
        {"schedd without program", "", Master::SCHEDD, -1},
        {"schedd not executable", "SCHEDD = " + plain + "\n", Master::SCHEDD, -1},
        {"schedd missing program", "SCHEDD = " + dir.path() + "/nothing\n", Master::SCHEDD, -1},
        {"schedd without log", "SCHEDD = " + exe + "\nSCHEDD_LOG =\nLOGDIR =\n", Master::SCHEDD,
         -1},
        {"startd without starter", "STARTD = " + exe + "\n", Master::STARTD, -1},
        {"startd with unusable starter", "STARTD = " + exe + "\nSTARTER = " + plain + "\n",
         Master::STARTD, -1},
        {"startd with starter", "STARTD = " + exe + "\nSTARTER = " + exe + "\n", Master::STARTD, 1},
        {"programs from BIN", "BIN = " + dir.path() + "\n", Master::NEGOTIATOR, -1},
        {"GS monitor unusable gives 0", "", Master::GSMONITOR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The file is rewritten and loaded anew for each case, so no setting carries over from the
        // one before.
        configure(c.config);
        EXPECT_EQ(c.want, validate(c.slot));
    }
    // BIN names the directory of programs named after the daemons.
    std::string neg = program(cmName, 0755);
    configure("BIN = " + dir.path() + "\n");
    EXPECT_EQ(1, validate(Master::NEGOTIATOR));
}

// The script's exit status comes back as the result, here 3, and the ids it writes show the
// identity it ran under.
TEST(MirozrcProcessTest, TheScriptRunsAsTheProductUserAndNeverAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    mztest::TempDir dir("mzrc");
    // The script runs as user 65534 and has to create its output file in this directory, which the
    // test made as root.
    chmod(dir.path().c_str(), 0777);
    std::string out = dir.path() + "/out";
    std::string script = dir.path() + "/.mzrc";
    // The shell reads the file; the path never reaches a command text.
    std::ofstream(script) << "id -u > " << out << "\nid -g >> " << out << "\nexit 3\n";
    // No execute bit is needed, because the file is input to the shell and is not executed itself.
    chmod(script.c_str(), 0644);
    EXPECT_EQ(3, MirozrcProcess::run(script.c_str(), 65534, 65534, nullptr, 10000));
    EXPECT_EQ("65534\n65534\n", mztest::read_file(out));

    // The first run's output is removed, so that an empty read below proves the refused run wrote
    // nothing.
    unlink(out.c_str());
    // User id 0 is refused with -1 before the script has any effect.
    EXPECT_EQ(-1, MirozrcProcess::run(script.c_str(), 0, 0, "root", 10000));
    EXPECT_EQ("", mztest::read_file(out));
}

}  // namespace
