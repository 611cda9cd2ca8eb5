// Whether the schedd asks the peers for contact, and that the look-up
// gives back every cluster it took, whichever cluster decides the answer.
#include "schedd/multicluster/ScheddPeerContact.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzMCluster.h"
#include "testing/MzTestCluster.h"

namespace {

// The reference count of every cluster in the process's table.
std::map<std::string, int> counts() {
    // all_clusters() hands out a reference with each cluster, so every count includes the one
    // taken for this look. It is in both snapshots alike and cancels out when they are compared.
    std::map<std::string, int> out;
    for (MzMCluster *c : MzMCluster::all_clusters()) {
        // Read before the release, while the object is certain to exist.
        out[c->name().data()] = c->display_ref();
        c->rel_ref("test");
    }
    return out;
}

// Places the deciding cluster first, last, or served by another host, so that the look-up ends at
// different points of the table. The machine's real name goes into the stanza, because asksPeers
// compares against gethostname.
TEST(ScheddPeerContact, AsksPeersGivesBackEveryClusterItLookedAt) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    const std::string here = host;
    struct Case {
        const char *what;
        std::string clusters;
        bool asks;
    } cases[] = {
        {"the first cluster is the main one, served from here",
         "amain: type = cluster\n\tmain_scale_across_cluster = true\n\tinbound_hosts = " + here +
             "\nbeast: type = cluster\nwest: type = cluster\n",
         true},
        {"the main cluster comes last",
         "beast: type = cluster\nwest: type = cluster\nzmain: type = cluster\n"
         "\tmain_scale_across_cluster = true\n\tinbound_hosts = " +
             here + "\n",
         true},
        {"the main cluster is served elsewhere",
         "amain: type = cluster\n\tmain_scale_across_cluster = true\n\tinbound_hosts = gw.other\n"
         "beast: type = cluster\n",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mztest::TempDir dir{"mzpeercontact"};
        std::string cfg = dir.path() + "/Miroz_config", adm = dir.path() + "/Miroz_admin";
        mztest::TestCluster::write_file(cfg, "ADMIN_FILE = " + adm + "\nCENTRAL_MANAGERS = cm0\n");
        mztest::TestCluster::write_file(adm, "home: type = cluster\n\tlocal = true\n" + c.clusters);
        MzConfig config;
        ASSERT_EQ(0, config.config(cfg.c_str(), 0)) << config.last_error().data();
        MzNetProcess::theConfig = &config;
        std::map<std::string, int> before = counts();
        // The smallest row has three clusters: home, amain and beast. This guards against
        // comparing two nearly empty tables.
        ASSERT_GE(before.size(), 3u);
        EXPECT_EQ(c.asks, ScheddPeerContact::asksPeers());
        // A reference kept by asksPeers would show as a count one higher, one released twice as a
        // count one lower.
        EXPECT_EQ(before, counts());
        // The configuration is local to this round, so the global pointer must not outlive it.
        MzNetProcess::theConfig = nullptr;
    }
}

}  // namespace
