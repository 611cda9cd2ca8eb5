// The machines' settings as the negotiator's reconfiguration takes them from
// the administration file: a schedd fenced by its machine's stanza, and
// unfenced again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "coremz/model/Machine.h"

namespace {

class CmConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cmconfigXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        std::ofstream(dir + "/Miroz_config")
            << "ADMIN_FILE = " << dir << "/admin\nLOGDIR = " << dir << "\n";
        write_admin("");
        setenv("MIROZ_CONFIG", (dir + "/Miroz_config").c_str(), 1);
        negotiator = new cm;
    }
    void TearDown() override {
        for (const char *name : {"nodeA", "nodeB"})
            if (Machine *m = Machine::find_machine(name)) {
                Machine::remove_machine(m);
                m->rel_ref("test");
            }
        delete negotiator;
        unsetenv("MIROZ_CONFIG");
        std::system(("rm -rf " + dir).c_str());
    }
    void write_admin(const std::string &nodeA) {
        std::ofstream(dir + "/admin") << "nodeA: type = machine\n"
                                      << nodeA << "nodeB: type = machine\n";
    }
    int fenced(const char *name) {
        Machine *m = Machine::find_machine(name);
        cmMachine *c = dynamic_cast<cmMachine *>(m);
        int f = c ? c->fenced : -1;
        if (m) m->rel_ref("test");
        return f;
    }
    std::string dir;
    cm *negotiator = nullptr;
};

TEST_F(CmConfigTest, AScheddIsFencedByItsMachinesStanzaAndUnfencedAgain) {
    write_admin("  schedd_fenced = true\n");
    negotiator->reconfig();
    EXPECT_EQ(1, fenced("nodeA"));
    EXPECT_EQ(0, fenced("nodeB"));
    write_admin("  schedd_fenced = false\n");
    negotiator->reconfig();
    EXPECT_EQ(0, fenced("nodeA"));
}

}  // namespace
