// The data-staging settings as the negotiator reads them, and the
// reconfiguration from JIT to AT_SUBMIT dropping every planned window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/SchedWindowAllocation.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Machine.h"

namespace {

// Runs a real negotiator on a throwaway directory and checks what the data-staging settings become
// in the helper. SetUp writes a minimal configuration and points MIROZ_CONFIG at it before the cm
// is constructed; the tests then rewrite the file and have it read again through init_params or
// reconfig. The settings and the window list belong to the process, not to the cm, so TearDown
// puts them back for the next test.
class DstgConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dstgconfigXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        write_config("");
        setenv("MIROZ_CONFIG", (dir + "/Miroz_config").c_str(), 1);
        negotiator = new cm;
    }
    void TearDown() override {
        DstgSchedHelper::me()->removeAllSchedWindows();
        DstgSchedHelper::dstg_time = DstgSchedHelper::AT_SUBMIT;
        DstgSchedHelper::min_scheduling_interval = 0;
        // The machine table outlives the negotiator: the configured machine
        // leaves it.
        if (Machine *m = Machine::find_machine("nodeA")) {
            Machine::remove_machine(m);
            m->rel_ref("test");
        }
        delete negotiator;
        unsetenv("MIROZ_CONFIG");
        std::system(("rm -rf " + dir).c_str());
    }
    // Both files are truncated on each call, so settings written for an earlier case do not
    // linger.
    void write_config(const std::string &global) {
        std::ofstream(dir + "/Miroz_config")
            << "ADMIN_FILE = " << dir << "/admin\nLOGDIR = " << dir << "\n"
            << global;
        std::ofstream(dir + "/admin") << "nodeA: type = machine\n";
    }
    std::string dir;
    cm *negotiator = nullptr;
};

TEST_F(DstgConfigTest, SettingsAreReadWithTheirDefaults) {
    struct Case {
        const char *text;
        int when;
        int interval;
    } cases[] = {
        {"", DstgSchedHelper::AT_SUBMIT, 0},
        {"dstg_time = jit\ndstg_min_scheduling_interval = 45\n", DstgSchedHelper::JIT, 45},
        {"dstg_time = AT_SUBMIT\n", DstgSchedHelper::AT_SUBMIT, 0},
        {"dstg_time = soon\ndstg_min_scheduling_interval = -3\n", DstgSchedHelper::AT_SUBMIT, 0},
    };
    // The cases share one negotiator and run in order: after the case that sets 45, the next names
    // no interval and must read 0 again, so an omitted setting falls back to its default. An
    // unknown word and a negative interval do the same.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_config(c.text);
        negotiator->init_params();
        EXPECT_EQ(DstgSchedHelper::dstg_time, c.when);
        EXPECT_EQ(DstgSchedHelper::min_scheduling_interval, c.interval);
    }
}

TEST_F(DstgConfigTest, ChangingFromJitToAtSubmitDropsEveryWindow) {
    write_config("dstg_time = JIT\n");
    negotiator->init_params();
    ASSERT_EQ(DstgSchedHelper::dstg_time, DstgSchedHelper::JIT);
    cmStep *step = new cmStep;
    // This reference keeps the step readable after its window is dropped.
    step->get_ref("test");
    SchedWindow *w = new SchedWindow(step, 1000);
    ASSERT_EQ(DstgSchedHelper::me()->insertSchedWindowInList(w, step), 1);
    EXPECT_EQ(step->_sched_window, w);

    write_config("dstg_time = AT_SUBMIT\n");
    negotiator->reconfig();
    EXPECT_EQ(DstgSchedHelper::dstg_time, DstgSchedHelper::AT_SUBMIT);
    EXPECT_EQ(DstgSchedHelper::me()->countOfSchedWindows(), 0);
    EXPECT_EQ(step->_sched_window, nullptr) << "the window is gone";
    step->rel_ref("test");
}

}  // namespace
