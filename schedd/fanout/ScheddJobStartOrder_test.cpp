// What a start order of a step spread over clusters carries to one
// cluster's startds: the core order, then that cluster's job map and
// credential map as its negotiator made them (each only when present), as
// a startd reads the order back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/JobStartOrder.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/StepVars.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/fanout/ScheddJobStartOrder.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "testing/ContextDump.h"
#include "testing/MzTestCluster.h"

namespace {

bool an_order(int type) { return type == MZ_JobStartOrder; }

class StartOrderBuffersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string cfg = dir.path() + "/Miroz_config", admin = dir.path() + "/Miroz_admin";
        mztest::TestCluster::write_file(cfg, "ADMIN_FILE = " + admin + "\n");
        mztest::TestCluster::write_file(admin,
                                        "home: type = cluster\n\tlocal = true\n"
                                        "east: type = cluster\n"
                                        "west: type = cluster\n");
        ASSERT_EQ(0, config.config(cfg.c_str(), 0));
        MzConfig::setCurrent(&config);
        job = new QdJob();
        job->get_ref("test");
        job->schedd_host = "home";
        job->number = 3;
        step = new QdStep();
        step->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
        job->addStep(step);
        for (const char *n : {"east", "west"}) {
            MzMCluster *c = MzMCluster::find_cluster(n);
            ASSERT_NE(nullptr, c) << n;
            step->addStepCluster(c);
            c->rel_ref("test");
        }
        saved = JobStartOrder::_allocFcn;
        JobStartOrder::_allocFcn = nullptr;  // read back as a startd does
    }
    void TearDown() override {
        JobStartOrder::_allocFcn = saved;
        job->rel_ref("test");
        MzConfig::setCurrent(nullptr);
    }
    QdClusterAttribute *attribute(const char *name) {
        QdStep::ClusterCursor cur = nullptr;
        return step->stepCluster(string(name), cur) ? step->clusterAttribute(cur) : nullptr;
    }
    // The order to cluster (empty: a step of one cluster) written and read
    // back; null when it could not be.
    JobStartOrder *round_trip(const char *cluster) {
        ScheddJobStartOrder *order = new ScheddJobStartOrder(1);
        order->get_ref("test");
        order->setStep(step);
        order->clusterName = cluster;
        WireRecord w;
        {
            MzStream out(&w.block, 0);
            Element *e = order;
            EXPECT_TRUE(Element::route_encode(out, e));
            out.endofrecord(1);
        }
        order->rel_ref("test");
        MzStream in(&w.block, 1);
        Element *e = nullptr;
        if (!Element::route_decode(in, e, &an_order, nullptr)) return nullptr;
        JobStartOrder *got = dynamic_cast<JobStartOrder *>(e);
        if (!got && e) Element::discard(e);
        return got;
    }

    mztest::TempDir dir{"mzstartorder"};
    MzConfig config;
    QdJob *job = nullptr;
    QdStep *step = nullptr;
    JobStartOrder *(*saved)(int) = nullptr;
};

TEST_F(StartOrderBuffersTest, AnOrderToOneClusterCarriesThatClustersMapsWhenPresent) {
    char east_job[] = "east-job-map", west_cred[] = "west-cred", west_job[] = "west-jobs";
    datum ej{east_job, 12}, wc{west_cred, 9}, wj{west_job, 9};
    attribute("east")->setJobMap(&ej);
    attribute("west")->setCredMap(&wc);

    struct Case {
        const char *cluster;
        bool job, cred;
        std::string jobMap, credMap;
    } cases[] = {
        {"east", true, false, "east-job-map", ""},  // no credential map: only 111004
        {"west", false, true, "", "west-cred"},     // no job map: only 111005
        {"", false, false, "", ""},                 // no cluster named: neither
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cluster);
        JobStartOrder *got = round_trip(c.cluster);
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(step->id(), got->stepId);
        EXPECT_EQ(c.job, got->hasJobMap);
        EXPECT_EQ(c.cred, got->hasCredMap);
        EXPECT_EQ(c.jobMap, got->jobMap);
        EXPECT_EQ(c.credMap, got->credMap);
        Element::discard(got);
    }

    // Both maps, and a startd passing the order on sends them as it got
    // them.
    attribute("west")->setJobMap(&wj);
    JobStartOrder *got = round_trip("west");
    ASSERT_NE(nullptr, got);
    WireRecord w;
    {
        MzStream out(&w.block, 0);
        Element *e = got;
        EXPECT_TRUE(Element::route_encode(out, e));
        out.endofrecord(1);
    }
    Element::discard(got);
    MzStream in(&w.block, 1);
    Element *e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e, &an_order, nullptr));
    JobStartOrder *again = dynamic_cast<JobStartOrder *>(e);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ("west-jobs", again->jobMap);
    EXPECT_EQ("west-cred", again->credMap);
    Element::discard(again);
}

}  // namespace
