// The adapters a startd reports: the adapter stanzas its machine stanza
// names, in order and with their keys' defaults, a missing one left out;
// without any, the host's interfaces that are up, not loopbacks and have an
// IPv4 address.
#include "startd/StartdAdapters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMachine.h"

namespace {

// Gives a test its own directory for configuration files and a machine n1 with an empty start, on
// which the adapters are collected.
class StartdAdaptersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/mzadapters.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        unsetenv("MIROZ_CONFIG");
        m = new MzMachine(string("n1"));
        // Pairs with the rel_ref in TearDown; the machine has to outlive the adapter pointers that
        // adapters() returns.
        m->get_ref("test");
    }
    void TearDown() override {
        m->rel_ref("test");
        // rmdir removes only an empty directory, so the files go first. A test that wrote none
        // loses nothing by the failed unlinks.
        for (const char *f : {"/admin", "/Miroz_config"}) unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }
    // A configuration whose administration file holds admin.
    void configure(MzConfig &c, const std::string &admin) {
        // Both streams are temporaries, closed and flushed at the end of their statements, so the
        // files are complete when config reads them.
        std::ofstream(dir + "/admin") << admin;
        std::ofstream(dir + "/Miroz_config") << "ADMIN_FILE = " << dir << "/admin\n";
        ASSERT_EQ(0, c.config((dir + "/Miroz_config").c_str(), 0)) << c.last_error().data();
    }
    std::vector<MzAdapter *> adapters() {
        std::vector<MzAdapter *> out;
        UiLink<MzAdapter> *cur = nullptr;
        for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
             a = m->adapter_list._list.next(cur))
            out.push_back(a);
        return out;
    }
    std::string dir;
    MzMachine *m = nullptr;
};

TEST_F(StartdAdaptersTest, TheMachineStanzaNamesItsAdapters) {
    MzConfig c;
    // Each stanza leaves something out on purpose: "missing" has no stanza at all, n1_sw has no
    // interface_name, n1_en has no adapter_name, and n2 names no adapters.
    configure(c,
              "n1: type = machine\n  adapter_stanzas = n1_sw missing n1_en\n"
              "n1_sw: type = adapter\n  adapter_name = sw0\n  network_type = switch\n"
              "  interface_address = 10.0.0.1\n  network_id = 7\n"
              "n1_en: type = adapter\n  network_type = ethernet\n"
              "n2: type = machine\n");
    std::vector<StartdAdapterStanza> named;
    readAdapterStanzas(c, string("n1"), named);
    ASSERT_EQ(2u, named.size()) << "a name without a stanza is left out";
    startdMachineAdapters(m, string("n1"), 6, named);
    std::vector<MzAdapter *> got = adapters();
    ASSERT_EQ(2u, got.size());
    MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(got[0]);
    ASSERT_NE(nullptr, sw);
    EXPECT_EQ(string("sw0"), sw->name);
    EXPECT_EQ(6, sw->total_windows) << "one window per CPU";
    EXPECT_EQ(7u, sw->network_id);
    EXPECT_EQ(string("10.0.0.1"), sw->interface_address);
    EXPECT_EQ(string("n1"), sw->interface_name);
    EXPECT_FALSE(got[1]->isSwitchAdapter());
    EXPECT_EQ(string("n1_en"), got[1]->name) << "the stanza's label names it";
    EXPECT_EQ(string("ethernet"), got[1]->network_type);

    // named still holds the two entries of n1 here, so this also shows that the vector is cleared
    // first.
    readAdapterStanzas(c, string("n2"), named);
    EXPECT_TRUE(named.empty()) << "a machine that names none";
}

TEST_F(StartdAdaptersTest, WithoutStanzasTheHostsInterfacesAreItsAdapters) {
    startdMachineAdapters(m, string("n1"), 2, {});
    // The host's interfaces differ from one machine to the next, so the test checks properties of
    // what is found and no count. A host with nothing but a loopback gives an empty list and
    // passes.
    for (MzAdapter *a : adapters()) {
        EXPECT_FALSE(a->isSwitchAdapter());
        EXPECT_NE(string("lo"), a->name);
        EXPECT_NE(0, a->interface_address.length()) << a->name.data();
        EXPECT_TRUE(a->network_type == "ethernet" || a->network_type == "infiniband");
        EXPECT_EQ(string("n1"), a->interface_name);
    }
}

}  // namespace
