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
#include "coremz/runtime/MzError.h"

namespace {

// A negotiator whose part of the configuration read throws, as a setting
// it cannot use may make it.
class ThrowingReadCm : public cm {
  public:
    bool fail = false;
    void do_init_params() override {
        if (fail) throw MzError(0, MzError::ERROR, nullptr, "%s", "an unusable setting");
        cm::do_init_params();
    }
};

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
        negotiator = new ThrowingReadCm;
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
    ThrowingReadCm *negotiator = nullptr;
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

// Free for a writer now, so that the next reader or cycle does not wait for
// ever.
void expect_free(Semaphore &lock, const char *name) {
    ASSERT_TRUE(lock.try_p()) << name << " is still held";
    lock.v();
}

// A read that throws gives back every lock it took (the configuration lock,
// serverpath and the queues' lock), and the next read goes through.
TEST_F(CmConfigTest, AReadThatThrowsGivesItsLocksBack) {
    const struct {
        const char *name;
        void (cm::*read)();
    } reads[] = {{"start-up read", &cm::config}, {"re-read", &cm::reconfig}};
    for (const auto &r : reads) {
        SCOPED_TRACE(r.name);
        negotiator->fail = true;
        EXPECT_THROW((negotiator->*r.read)(), MzError);
        expect_free(negotiator->configLock(), "the configuration lock");
        expect_free(negotiator->serverpath.lock, "serverpath");
        expect_free(negotiator->update_queues_lock, "the queues' lock");
    }
    negotiator->fail = false;
    write_admin("  schedd_fenced = true\n");
    negotiator->config();
    EXPECT_EQ(1, fenced("nodeA"));
    negotiator->reconfig();
    expect_free(negotiator->serverpath.lock, "serverpath");
    expect_free(negotiator->update_queues_lock, "the queues' lock");
}

}  // namespace
