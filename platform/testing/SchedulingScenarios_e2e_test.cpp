// What a user sees of the schedulers' decisions on the shared cluster,
// under the default and the backfill scheduler alike: a step that asks for
// more consumable CPUs than any machine has never starts while smaller
// steps run, and mzq -s says why a step waits (its resources, an unknown
// class, requirements no machine meets, drained hosts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/Eventually.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

// Each execute host has two consumable CPUs and one initiator.
HostCluster::Options two_cpu_hosts(const std::string &scheduler) {
    HostCluster::Options o;
    o.scheduler = scheduler;
    for (std::string &s : o.exec_stanzas)
        s = "  class = default(1)\n  resources = ConsumableCpus(2)\n";
    o.config_extra["cm"] = "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
    return o;
}

class DefaultSchedulingE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override { return two_cpu_hosts(""); }
};

class BackfillSchedulingE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override { return two_cpu_hosts("BACKFILL"); }
};

std::string quick_script(HostCluster &c) {
    return c.write_file("mzuser1", "quick.sh", "#!/bin/sh\nhostname\n", 0755);
}

// mzq -s of the step once its text holds what; the last output otherwise.
std::string analysis_saying(HostCluster &c, const std::string &step, const std::string &what) {
    std::string out;
    mztest::wait_for(
        [&] {
            out = c.run("mzuser1", "cm", "mzq", {"-s", step}).out;
            return out.find(what) != std::string::npos;
        },
        120000);
    return out;
}

// The step asking 16 CPUs stays Idle while a one-CPU step submitted after
// it runs to its end, and mzq -s names the CPUs it lacks.
void too_many_cpus_never_start(HostCluster &c) {
    const std::string script = quick_script(c);
    const std::string big = c.submit(
        "mzuser1", c.write_job("mzuser1", "big", script, "# @ resources = ConsumableCpus(16)\n"));
    ASSERT_NE("", big) << c.logs();
    const std::string small = c.submit(
        "mzuser1", c.write_job("mzuser1", "small", script, "# @ resources = ConsumableCpus(1)\n"));
    ASSERT_NE("", small) << c.logs();
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[small + ".0"].state);
    EXPECT_EQ(0u, c.history().count(big + ".0")) << "the big step never ran";
    const std::string why =
        analysis_saying(c, big + ".0", "does not have enough consumable resources");
    EXPECT_NE(std::string::npos, why.find("does not have enough consumable resources")) << why;
    EXPECT_NE(std::string::npos, why.find("Idle")) << why;
    EXPECT_EQ(std::string::npos, why.find("This step is waiting to be scheduled.")) << why;
}

TEST_F(DefaultSchedulingE2eTest, AStepAskingMoreCpusThanAnyMachineHasNeverStarts) {
    too_many_cpus_never_start(*cluster);
}

TEST_F(BackfillSchedulingE2eTest, AStepAskingMoreCpusThanAnyMachineHasNeverStarts) {
    too_many_cpus_never_start(*cluster);
}

// An unknown class and requirements no machine meets, each said by mzq -s.
TEST_F(DefaultSchedulingE2eTest, MzqSaysWhyAStepWaits) {
    HostCluster &c = *cluster;
    const std::string script = quick_script(c);
    const std::string unknown =
        c.submit("mzuser1", c.write_job("mzuser1", "unknown", script, "# @ class = nosuch\n"));
    const std::string unmet = c.submit(
        "mzuser1",
        c.write_job("mzuser1", "unmet", script, "# @ requirements = (Memory > 999999999)\n"));
    ASSERT_NE("", unmet) << c.logs();
    const std::string u = analysis_saying(c, unmet + ".0", "REQUIREMENTS not met");
    EXPECT_NE(std::string::npos, u.find("REQUIREMENTS not met")) << u;
    if (!unknown.empty()) {
        const std::string k = analysis_saying(c, unknown + ".0", "job class nosuch");
        EXPECT_NE(std::string::npos, k.find("do not support job class nosuch")) << k;
    }
}

// With every execute host drained, mzq -s names the drained hosts.
TEST_F(DefaultSchedulingE2eTest, MzqNamesDrainedHosts) {
    HostCluster &c = *cluster;
    for (const char *h : {"ex1", "ex2", "ex3"}) {
        mztest::Outcome d = c.run("root", "cm", "mzctl", {"-h", h, "drain", "startd"});
        ASSERT_EQ(0, d.status) << h << " " << d.out;
    }
    const std::string job = c.submit("mzuser1", c.write_job("mzuser1", "waits", quick_script(c)));
    ASSERT_NE("", job) << c.logs();
    const std::string why = analysis_saying(c, job + ".0", "its startd is Drained");
    for (const char *h : {"ex1", "ex2", "ex3"})
        EXPECT_NE(std::string::npos,
                  why.find("Machine " + std::string(h) + " cannot be used: its startd is Drained"))
            << h << "\n"
            << why;
    EXPECT_TRUE(c.history().empty()) << "nothing runs on drained hosts";
}

}  // namespace
