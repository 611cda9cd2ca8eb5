// Cluster stanzas and the scale-across time-out: the clusters entered into
// the process's table, the local one as the cluster's multicluster object,
// their keys and defaults, a reconfiguration, the look-ups by name and by
// central manager, and queueing to a cluster that names no central manager.
#include <gtest/gtest.h>

#include <string>

#include "coremz/net/ClusterCmQueue.h"
#include "coremz/config/ClusterLinkSettings.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"

namespace {

// Each test gets a fresh directory and a fresh configuration, but the table of clusters that a
// read fills belongs to the process. What find_cluster() answers therefore depends on the last
// successful read by any MzConfig object, not just by this fixture's.
class ConfigClustersTest : public ::testing::Test {
  protected:
    // Reads a configuration of global keywords and administration stanzas;
    // the result of MzConfig::config.
    int read(const std::string &global, const std::string &admin) {
        return read_into(config, global, admin);
    }
    // Both files are written anew at the same two paths on every call, so a second call acts as an
    // edit of the first configuration. The test's own text comes after the fixed keywords; as the
    // last setting of a keyword counts, a test can override a port or the central managers.
    int read_into(MzConfig &into, const std::string &global, const std::string &admin) {
        std::string cfg = dir.path() + "/Miroz_config", adm = dir.path() + "/Miroz_admin";
        mztest::TestCluster::write_file(cfg, "ADMIN_FILE = " + adm +
                                                 "\nCENTRAL_MANAGERS = cm0 cm9\n"
                                                 "NEGOTIATOR_PORT = 9700\nSCHEDD_PORT = 9701\n" +
                                                 global);
        mztest::TestCluster::write_file(adm, admin);
        return into.config(cfg.c_str(), 0);
    }
    // The cluster comes with a reference that the caller must release, so each use below ends with
    // rel_ref("test").
    MzCluster *local() { return config.this_cluster(); }
    // Copies the names into standard strings, so that a whole list is compared in one expectation
    // and printed when it differs.
    std::vector<std::string> hosts(const Vector<string> &v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
        return out;
    }

    // Members are destroyed in reverse order, so dir has to come before config: the configuration
    // goes first, while its files still exist.
    mztest::TempDir dir{"mzcfgclusters"};
    MzConfig config;
};

// The lists are separated by commas in one key and by blanks in another, since both forms must be
// accepted. The home stanza names no hosts or ports, which leaves them to the global keywords.
const char *const two_clusters =
    "home: type = cluster\n"
    "\tlocal = true\n"
    "\tmain_scale_across_cluster = true\n"
    "east: type = cluster\n"
    "\tcentral_managers = cm1.east, cm2.east\n"
    "\tnegotiator_port = 9800\n"
    "\tinbound_schedd_port = 9801\n"
    "\tinbound_hosts = gw1.east gw2.east\n"
    "\toutbound_hosts = out.east\n"
    "\tallow_scale_across_jobs = yes\n";

TEST_F(ConfigClustersTest, StanzasEnterTheClustersWithTheirKeys) {
    ASSERT_EQ(0, read("SCALE_ACROSS_TIMEOUT = 45\n", two_clusters)) << config.last_error().data();
    MzCluster *cl = local();
    ASSERT_NE(nullptr, cl);
    EXPECT_EQ(1, cl->multicluster);
    EXPECT_EQ(45, cl->scale_across_timeout);
    MzMCluster *mc = cl->getMCluster();
    ASSERT_NE(nullptr, mc);
    EXPECT_EQ(string("home"), mc->name());
    EXPECT_EQ(1, cl->isScaleAcrossMain());
    // The local cluster's central managers are the configuration's own.
    EXPECT_EQ((std::vector<std::string>{"cm0", "cm9"}), hosts(mc->cm_hosts));
    EXPECT_EQ(9700, mc->cm_port);
    EXPECT_EQ(9701, mc->inbound_port);

    // The look-up by name hands out a reference too; it is held until after the loop below, which
    // compares against this pointer.
    MzMCluster *east = cl->getRemoteCluster(string("east"));
    ASSERT_NE(nullptr, east);
    EXPECT_EQ((std::vector<std::string>{"cm1.east", "cm2.east"}), hosts(east->cm_hosts));
    EXPECT_EQ(9800, east->cm_port);
    EXPECT_EQ(9801, east->inbound_port);
    EXPECT_EQ((std::vector<std::string>{"gw1.east", "gw2.east"}), hosts(east->inbound_hosts));
    EXPECT_EQ((std::vector<std::string>{"out.east"}), hosts(east->outbound_hosts));
    // Up and contact known are learned from the peer, never read.
    EXPECT_EQ(MzMCluster::SCALE_ACROSS_LOCAL, east->flags());
    EXPECT_EQ(0, east->local);

    // By the sending machine: the cluster whose central managers name it
    // (a short name matches the long one).
    const struct {
        // Expected answers by sender: "CM1.EAST" shows that case does not matter, "cm9" leads to
        // the local cluster through the global CENTRAL_MANAGERS, and "cm3.east" shares just the
        // domain with a known host, so no cluster may answer.
        const char *machine;
        MzMCluster *cluster;
    } senders[] = {
        {"cm2.east", east}, {"CM1.EAST", east}, {"cm1", east}, {"cm9", mc}, {"cm3.east", nullptr}};
    for (const auto &s : senders) {
        SCOPED_TRACE(s.machine);
        Machine m{string(s.machine)};
        MzMCluster *got = cl->getRemoteCluster(&m);
        // Pointers are compared, so the object already in the table must come back and not a copy
        // of it.
        EXPECT_EQ(s.cluster, got);
        if (got) got->rel_ref("test");
    }
    EXPECT_EQ(nullptr, cl->getRemoteCluster(string("west")));
    east->rel_ref("test");
    mc->rel_ref("test");
    cl->rel_ref("test");
}

TEST_F(ConfigClustersTest, AReconfigurationReplacesTheClustersAndTheConfigurationTakesThemAlong) {
    ASSERT_EQ(0, read("", two_clusters));
    // The reference taken here keeps the old cluster object valid through the next read, which
    // drops it from the table.
    MzMCluster *old_east = MzMCluster::find_cluster("east");
    ASSERT_NE(nullptr, old_east);
    ASSERT_EQ(0, read("", "home: type = cluster\n\tlocal = true\nwest: type = cluster\n"));
    EXPECT_EQ(nullptr, MzMCluster::find_cluster("east"));
    MzMCluster *west = MzMCluster::find_cluster("west");
    ASSERT_NE(nullptr, west);
    // Without central managers a cluster is neither up nor reachable.
    EXPECT_EQ(0, west->flags());
    west->rel_ref("test");
    old_east->rel_ref("test");
    // Without cluster stanzas there is no multicluster environment.
    ASSERT_EQ(0, read("", ""));
    MzCluster *cl = local();
    EXPECT_EQ(0, cl->multicluster);
    EXPECT_EQ(nullptr, cl->getRemoteCluster(string("home")));
    EXPECT_EQ(nullptr, MzMCluster::find_cluster("home"));
    cl->rel_ref("test");
    // A configuration that goes takes the clusters it entered along, and
    // only those.
    ASSERT_EQ(0, read("", two_clusters));
    { MzConfig idle; }
    // idle never read a file, so its destruction has nothing to take out of the table, and east,
    // entered by config, must still be found.
    MzMCluster *e = MzMCluster::find_cluster("east");
    EXPECT_NE(nullptr, e);
    if (e) e->rel_ref("test");
    {
        MzConfig other;
        // Reading through a second object replaces the whole table: east is gone although config,
        // which entered it, is still alive. When other leaves the scope, its west goes as well,
        // which the check after the block shows.
        ASSERT_EQ(0, read_into(other, "", "west: type = cluster\n"));
        EXPECT_EQ(nullptr, MzMCluster::find_cluster("east"));
        MzMCluster *w = MzMCluster::find_cluster("west");
        EXPECT_NE(nullptr, w);
        if (w) w->rel_ref("test");
    }
    EXPECT_EQ(nullptr, MzMCluster::find_cluster("west"));
}

TEST_F(ConfigClustersTest, BadStanzasAndTimeOuts) {
    // "true" and "on" both count as yes, so two stanzas claim to be the local cluster and the
    // whole read is refused.
    EXPECT_EQ(-1, read("", "a: type = cluster\n\tlocal = true\nb: type = cluster\n\tlocal = on\n"));
    EXPECT_NE(std::string::npos, std::string(config.last_error().data()).find("both say local"));
    const struct {
        const char *value;
        int seconds;
    } timeouts[] = {{"", 300}, {"1", 1}, {"0", 300}, {"ten", 300}, {"2000001", 300}};
    // An unusable time-out does not fail the read; 300 seconds are used instead. 0 is refused
    // while 1 is kept, so the least value is 1, and 2000001 is already too large.
    for (const auto &t : timeouts) {
        SCOPED_TRACE(t.value);
        ASSERT_EQ(0, read(std::string("SCALE_ACROSS_TIMEOUT = ") + t.value + "\n", ""));
        MzCluster *cl = local();
        EXPECT_EQ(t.seconds, cl->scale_across_timeout);
        cl->rel_ref("test");
    }
}

TEST_F(ConfigClustersTest, LinkSettingsOfTheStanzasAndThePollingInterval) {
    ASSERT_EQ(0, read("",
                      "home: type = cluster\n\tlocal = true\n\tsecure_negotiator_port = 9620\n"
                      "\tssl_cipher_list = HIGH:!aNULL\n\tsecure_schedd_port = 9621\n"
                      "west: type = cluster\n\tcentral_managers = cm.west\n"
                      "\tsecure_negotiator_port = 70000\n\tsecure_schedd_port = -3\n"
                      "north: type = cluster\n"));
    const struct {
        const char *name;
        int port;
        int schedd_port;
        const char *ciphers;
    } want[] = {{"home", 9620, 9621, "HIGH:!aNULL"}, {"west", 0, 0, ""}, {"north", 0, 0, ""}};
    // An unusable port leaves 0, the same as a stanza without the key: 70000 is above the largest
    // port 65535 and -3 is negative, yet the read succeeds.
    for (const auto &w : want) {
        SCOPED_TRACE(w.name);
        MzMCluster *c = MzMCluster::find_cluster(w.name);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(w.port, c->secure_cm_port);  // 70000 is no port
        EXPECT_EQ(w.schedd_port, c->secure_port);
        EXPECT_STREQ(w.ciphers, c->ssl_cipher_list.data());
        c->rel_ref("test");
    }
    const struct {
        const char *value;
        int seconds;
    } intervals[] = {{"", 60}, {"0", 0}, {"5", 5}, {"-1", 60}, {"often", 60}, {"86401", 60}};
    // Here 0 is a value of its own and is kept, unlike the scale-across time-out, where 0 gives
    // the default. -1, a word and 86401 fall back to 60.
    for (const auto &i : intervals) {
        SCOPED_TRACE(i.value);
        ASSERT_EQ(0, read(std::string("LOCAL_CM_POLLING_INTERVAL = ") + i.value + "\n", ""));
        EXPECT_EQ(i.seconds, local_cm_polling_interval(config));
    }
    EXPECT_NE(std::string::npos, cluster_keys_dir(config).find("/security"));
}

// The smallest transaction that can be queued. Its command is empty because the test expects it to
// be turned away before anything is sent.
class Nothing : public OutboundTransAction {
  public:
    Nothing() : OutboundTransAction(180, MZ_SOCKET_STREAM) {}
    void do_command() override {}
};

TEST_F(ConfigClustersTest, AClusterWithoutCentralManagersQueuesNothing) {
    ClusterCmQueue::install();  // as a daemon's process object does
    ASSERT_EQ(0, read("", "home: type = cluster\n\tlocal = true\nwest: type = cluster\n"));
    MzMCluster *west = MzMCluster::find_cluster("west");
    ASSERT_NE(nullptr, west);
    Nothing *tx = new Nothing();
    // The test's own reference keeps the transaction valid across queueCM, until the release at
    // the end.
    tx->get_ref("test");
    LogCapture log(D_ALWAYS);
    // A result of 0 means that nothing was queued. The reason has to appear in the log as well, so
    // the captured lines are searched for it.
    EXPECT_EQ(0, west->queueCM(tx));
    bool said = false;
    for (const std::string &l : log.lines())
        said = said || l.find("names no central manager") != std::string::npos;
    EXPECT_TRUE(said);
    // A null transaction is turned away with the same result.
    EXPECT_EQ(0, west->queueCM(nullptr));
    tx->rel_ref("test");
    west->rel_ref("test");
}

}  // namespace
