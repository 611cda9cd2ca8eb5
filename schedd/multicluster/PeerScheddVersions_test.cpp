#include "schedd/multicluster/PeerScheddVersions.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "coremz/model/Machine.h"
#include "coremz/model/MzMCluster.h"

namespace {

MzMCluster *add_cluster(const char *name, bool local, std::initializer_list<const char *> inbound,
                        std::initializer_list<const char *> outbound,
                        std::initializer_list<const char *> cms = {}) {
    MzMCluster *c = new MzMCluster(string(name));
    c->get_ref("test");
    c->local = local ? 1 : 0;
    for (const char *h : inbound) c->inbound_hosts.insert(string(h));
    for (const char *h : outbound) c->outbound_hosts.insert(string(h));
    for (const char *h : cms) c->cm_hosts.insert(string(h));
    EXPECT_EQ(1, MzMCluster::add_cluster(c));
    return c;
}

// The version kept for host; -1 when none is.
int kept_version(const std::string &host) {
    Machine *m = PeerScheddVersions::machineOf(host);
    if (m == nullptr) return -1;
    int v = m->getLastKnownVersion();
    m->rel_ref("test");
    return v;
}

TEST(PeerScheddVersions, OnlyTheScheddHostsOfOtherClustersAreKeptWhileTheyAreConfigured) {
    MzMCluster *home = add_cluster("home", true, {"gw.home"}, {"gw.home"});
    MzMCluster *east = add_cluster("east", false, {"in.east"}, {"out.east"}, {"cm.east"});
    std::string cluster;
    // Hosts that are no schedd of another cluster are not kept.
    for (const char *host : {"gw.home", "cm.east", "elsewhere.invalid", ""}) {
        SCOPED_TRACE(host);
        cluster.clear();
        EXPECT_FALSE(PeerScheddVersions::reset(host, 179, cluster));
        EXPECT_EQ("", cluster);
        EXPECT_EQ(-1, kept_version(host));
    }
    // Inbound and outbound hosts are, named as the stanza does or by their
    // short name, in any case.
    EXPECT_TRUE(PeerScheddVersions::reset("in.east", 179, cluster));
    EXPECT_EQ("east", cluster);
    EXPECT_TRUE(PeerScheddVersions::reset("OUT", 150, cluster));
    EXPECT_EQ(179, kept_version("in"));
    EXPECT_EQ(150, kept_version("out.east"));
    // A second reset changes the same machine; 0 forgets the version.
    Machine *before = PeerScheddVersions::machineOf("in.east");
    ASSERT_NE(nullptr, before);
    EXPECT_TRUE(PeerScheddVersions::reset("in.east", 0, cluster));
    Machine *after = PeerScheddVersions::machineOf("in.east");
    EXPECT_EQ(before, after);
    EXPECT_EQ(0, after->getLastKnownVersion());
    // A connection from a kept host gets its machine; from another a
    // machine of its own, whose version is not known.
    Machine *peer = PeerScheddVersions::peerMachine("out.east");
    Machine *out = PeerScheddVersions::machineOf("out.east");
    EXPECT_EQ(out, peer);
    Machine *other = PeerScheddVersions::peerMachine("elsewhere.invalid");
    ASSERT_NE(nullptr, other);
    EXPECT_NE(out, other);
    EXPECT_EQ(0, other->getLastKnownVersion());
    for (Machine *m : {before, after, peer, out, other}) m->rel_ref("test");

    // A cluster no longer configured: its hosts go with the next reset.
    MzMCluster::remove_cluster(east);
    EXPECT_FALSE(PeerScheddVersions::reset("in.east", 179, cluster));
    EXPECT_EQ(-1, kept_version("in.east"));
    EXPECT_EQ(-1, kept_version("out.east"));
    MzMCluster::remove_cluster(home);
    east->rel_ref("test");
    home->rel_ref("test");
}

}  // namespace
