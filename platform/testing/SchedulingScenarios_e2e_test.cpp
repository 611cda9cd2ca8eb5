// What a user sees of the schedulers' decisions on the shared cluster,
// under the default and the backfill scheduler alike: a step that asks for
// more consumable CPUs than any machine has never starts while smaller
// steps run, and mzq -s says why a step waits (its resources, an unknown
// class, requirements no machine meets, drained hosts), and a big step
// reserved the CPUs that free first starts when they do, delayed by no
// backfilled step.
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
    // Each startd drained, and the negotiator heard from it since.
    for (const char *h : {"ex1", "ex2", "ex3"}) {
        ASSERT_TRUE(c.wait_log(h, "StartLog", "drained: no new step starts here.", 60000))
            << h << c.logs();
        const std::string update = "STARTD update for \"" + std::string(h) + "\"";
        const size_t heard = c.count_in_log("cm", "CMLog", update);
        ASSERT_TRUE(mztest::wait_for(
            [&] { return c.count_in_log("cm", "CMLog", update) >= heard + 2; }, 60000))
            << h << c.logs();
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

// Each execute host runs two steps of two consumable CPUs.
class TopDogE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o = two_cpu_hosts("BACKFILL");
        for (std::string &s : o.exec_stanzas)
            s = "  class = default(2)\n  resources = ConsumableCpus(2)\n";
        return o;
    }
    // A one-step job of mzuser1 that writes its host to <name>.host and
    // then, when held, runs until <name>.release exists.
    std::string job(const std::string &name, int cpus, const std::string &limit, bool held,
                    const std::string &keywords = "") {
        HostCluster &c = *cluster;
        const std::string h = c.home("mzuser1");
        std::string body = "#!/bin/sh\nhostname > " + h + "/" + name + ".host\n";
        if (held)
            body += "i=0\nwhile [ ! -e " + h + "/" + name + ".release ] && [ $i -lt 3000 ]; do " +
                    "sleep 0.1; i=$((i+1)); done\n";
        const std::string script = c.write_file("mzuser1", name + ".sh", body, 0755);
        const std::string jcf = c.write_file(
            "mzuser1", name + ".cmd",
            "# @ job_name = " + name + "\n# @ executable = " + script + "\n# @ output = " + h +
                "/" + name + ".out\n# @ error = " + h + "/" + name + ".err\n# @ initialdir = " + h +
                "\n# @ wall_clock_limit = " + limit + "\n# @ resources = ConsumableCpus(" +
                std::to_string(cpus) + ")\n" + keywords + "# @ queue\n");
        const std::string id = c.submit("mzuser1", jcf);
        EXPECT_NE("", id) << name << c.logs();
        return id;
    }
    std::string host_of(const std::string &name) {
        std::string h = mztest::read_file(cluster->home("mzuser1") + "/" + name + ".host");
        if (h.find('\n') != std::string::npos) h.erase(h.find('\n'));
        return h;
    }
    bool wait_host(const std::string &name, int timeout_ms = 120000) {
        return mztest::wait_for([&] { return !host_of(name).empty(); }, timeout_ms);
    }
};

// One long step per host, ex1's ending first by its wall-clock limit; a step
// needing both CPUs of a host is reserved ex1 at that end, a short step is
// backfilled, a long one goes only where it delays nothing, and the big
// step starts once ex1's step ends.
TEST_F(TopDogE2eTest, TheBigStepStartsWhenItsCpusFreeAndNothingDelaysIt) {
    HostCluster &c = *cluster;
    const char *limits[] = {"00:10:00", "00:20:00", "00:30:00"};
    for (int i = 0; i < 3; i++) {
        const std::string host = "ex" + std::to_string(i + 1);
        job("long" + std::to_string(i + 1), 1, limits[i], true,
            "# @ requirements = (Machine == \"" + host + "\")\n");
    }
    for (int i = 1; i <= 3; i++) ASSERT_TRUE(wait_host("long" + std::to_string(i))) << c.logs();
    ASSERT_EQ("ex1", host_of("long1"));
    const std::string big = job("big", 2, "00:05:00", false);
    const std::string td = analysis_saying(c, big + ".0", "This step is a top-dog.");
    ASSERT_NE(std::string::npos, td.find("This step is a top-dog.")) << td;
    // Submitted after the big step became the top dog.
    const std::string small_short = job("short", 1, "00:02:00", false);
    const std::string small_long = job("longer", 1, "01:00:00", true);
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[small_short + ".0"].state) << "backfilled";
    // Two more cycles decide the long step.
    const size_t cycles = c.count_in_log("cm", "CMLog", "BF PR: TopDog = ");
    mztest::wait_for(
        [&] { return c.count_in_log("cm", "CMLog", "BF PR: TopDog = ") >= cycles + 2; }, 60000);
    EXPECT_TRUE(host_of("big").empty()) << "no host has two free CPUs yet";
    if (!host_of("longer").empty()) {
        EXPECT_NE("ex1", host_of("longer")) << "it would hold ex1 past the big step's start";
    }

    c.write_file("mzuser1", "long1.release", "");
    ASSERT_TRUE(wait_host("big")) << c.logs();
    EXPECT_EQ("ex1", host_of("big"));
    for (const char *n : {"long2", "long3", "longer"})
        c.write_file("mzuser1", std::string(n) + ".release", "");
}

}  // namespace
