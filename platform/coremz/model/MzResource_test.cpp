#include "coremz/model/MzResource.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "coremz/model/MzCluster.h"

namespace {

TEST(MzResource, ConsumeAndReleaseArePerUserAndPerMpl) {
    MzResource r("Memory", 100);
    r.consume(30, "a.1.0");
    r.consume(20, "b.1.0");
    EXPECT_EQ(r.available(0), 50u);
    EXPECT_EQ(r.amountUsedByStep("a.1.0"), 30u);
    // A release never gives back more than the user holds.
    r.release(50, "a.1.0");
    EXPECT_EQ(r.available(0), 80u);
    r.release(5, "nobody");
    EXPECT_EQ(r.available(0), 80u);
    // Another MPL has amounts of its own.
    r.set_mpl_id(1);
    r.consume(70, "b.1.0");
    EXPECT_EQ(r.available(1), 30u);
    EXPECT_EQ(r.available(0), 80u);
    // Deleting a usage gives back what it holds at every MPL.
    r.deleteUsage("b.1.0");
    EXPECT_EQ(r.available(0), 100u);
    EXPECT_EQ(r.available(1), 100u);
    EXPECT_FALSE(r.fits(101, 0));
    EXPECT_TRUE(r.fits(100, 0));
    // Use above the configured amount shows nothing available, not a wrap.
    r.set_mpl_id(0);
    r.consume(150, "c");
    EXPECT_EQ(r.available(0), 0u);
}

TEST(ResourceReqList, NamesIgnoreCaseAndAddReplacesTheAmount) {
    ResourceReqList l;
    l.add("Memory", 10);
    l.add("licenses", 1);
    l.add("MEMORY", 20);
    ASSERT_EQ(l.count(), 2);
    MzResourceReq *m = l.getResourceReq("memory", 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->amount(), 20u);
    EXPECT_EQ(m->mpl_id(), 1);
    EXPECT_EQ(l.getResourceReq("disk", 0), nullptr);
    // The walk stops when the functor says so.
    struct Count : ResourceReqFunctor {
        int seen = 0;
        bool operator()(MzResourceReq *) override { return ++seen < 1; }
    } c;
    EXPECT_FALSE(l.traverse(c));
    EXPECT_EQ(c.seen, 1);
    // A copy owns its own entries.
    ResourceReqList copy(l);
    copy.add("memory", 5);
    EXPECT_EQ(l.getResourceReq("memory", 0)->amount(), 20u);
}

TEST(MzClusterResources, ResolveUseAndRelease) {
    MzCluster cluster;
    cluster.resources.add("licenses", 4, MzResource::RESOURCE_FLOATING);
    cluster.resources.add("scratch", 10, MzResource::RESOURCE_PREEMPTABLE);
    MzResourceSet machine;
    machine.add("Memory", 1000);
    machine.add("scratch", 3, MzResource::RESOURCE_PREEMPTABLE);  // found before the cluster's

    ResourceReqList reqs;
    reqs.add("memory", 200);
    reqs.add("licenses", 1);
    reqs.add("scratch", 1);
    reqs.add("undefined", 5);
    MzCluster::initializeResourceReqState(reqs, 0);

    EXPECT_EQ(cluster.resolveResources(reqs, 3, &machine, 0), 1);
    EXPECT_EQ(reqs.getResourceReq("undefined", 0)->state(), MzResourceReq::REQ_UNKNOWN)
        << "an undefined resource is skipped";
    EXPECT_EQ(reqs.getResourceReq("memory", 0)->state(), MzResourceReq::REQ_SATISFIED);
    EXPECT_EQ(cluster.resolveResources(reqs, 4, &machine, 0), 0) << "scratch 3 < 4";
    EXPECT_EQ(reqs.getResourceReq("scratch", 0)->state(), MzResourceReq::REQ_NOT_SATISFIED);
    // Without the machine the memory is unknown and scratch is the cluster's.
    EXPECT_EQ(cluster.resolveResources(reqs, 4, nullptr, 0), 1);

    cluster.useResources(reqs, 3, &machine, 0, "s.1.0");
    EXPECT_EQ(machine.getResource("memory", 0)->available(0), 400u);
    EXPECT_EQ(machine.getResource("scratch", 0)->available(0), 0u);
    EXPECT_EQ(cluster.resources.getResource("licenses", 0)->available(0), 1u);
    EXPECT_EQ(cluster.resources.getResource("scratch", 0)->available(0), 10u);

    // Releasing one type gives back that type only.
    cluster.releaseResources("s.1.0", MzResource::RESOURCE_PREEMPTABLE, &machine);
    EXPECT_EQ(machine.getResource("memory", 0)->available(0), 400u);
    EXPECT_EQ(machine.getResource("scratch", 0)->available(0), 3u);
    cluster.releaseResources("s.1.0", 0, &machine);
    EXPECT_EQ(machine.getResource("memory", 0)->available(0), 1000u);
    EXPECT_EQ(cluster.resources.getResource("licenses", 0)->available(0), 4u);

    // A count times an amount beyond 64 bits neither wraps nor fits.
    ResourceReqList huge;
    huge.add("memory", UINT64_MAX / 2);
    EXPECT_EQ(cluster.resolveResources(huge, 3, &machine, 0), 0);
}

}  // namespace
