// mzstatus as a user sees it on the cluster: the central manager and the
// three execute hosts listed, a fifth configured host absent, a running
// step counted on its host and named in the long listing, the adapters of
// the hosts; a host whose master stops shows its startd Down, marked "#"
// in the resource listing; the Zorbane listings of a simulated machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/Eventually.h"
#include "testing/HostCluster.h"
#include "zbridge/ZbSimMachine.h"
#include "zbridge/ZbSimProcess.h"

namespace {

using mztest::HostCluster;

// The line of the listing that begins with the word and a blank.
std::string line_of(const std::string &out, const std::string &word) {
    size_t at = 0;
    while (true) {
        at = out.find(word + " ", at);
        if (at == std::string::npos) return "";
        if (at == 0 || out[at - 1] == '\n') break;
        at++;
    }
    return out.substr(at, out.find('\n', at) - at);
}

class MachineStatusE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.exec_stanzas[1] = "  class = default(1)\n  resources = ConsumableMemory(512)\n";
        // A machine of the configuration that never starts.
        o.admin_extra = "ex4: type = machine\n";
        return o;
    }
};

TEST_F(MachineStatusE2eTest, MachinesStatesStepsAndAdapters) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    mztest::Outcome s = c.run(user, "ex1", "mzstatus");
    ASSERT_EQ(0, s.status) << s.out;
    EXPECT_EQ(0u, s.out.find("Name                      Schedd InQ  Act Startd Run LdAvg Idle "))
        << s.out;
    for (const char *host : {"cm", "ex1", "ex2", "ex3"})
        EXPECT_NE("", line_of(s.out, host)) << host << "\n" << s.out;
    EXPECT_NE(std::string::npos, line_of(s.out, "ex1").find(" Idle ")) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("4 machines")) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("The following machine is absent\nex4\n")) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("The Central Manager is defined on cm\n")) << s.out;

    // A running step: counted on its host, named in its long block.
    std::string home = c.home(user);
    std::string script =
        c.write_file(user, "wait.sh",
                     "#!/bin/sh\ntouch " + home + "/running\ni=0\nwhile [ ! -e " + home +
                         "/release ] && [ $i -lt 1200 ]; do sleep 0.1; "
                         "i=$((i+1)); done\n",
                     0755);
    mztest::Outcome sub;
    std::string job = c.submit(user, c.write_job(user, "wait", script), &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    std::string running_host, listing;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            listing = c.run(user, "cm", "mzstatus").out;
            for (const char *h : {"ex1", "ex2", "ex3"}) {
                std::string line = line_of(listing, h);
                if (line.find(" Busy ") != std::string::npos ||
                    line.find(" Run ") != std::string::npos) {
                    running_host = h;
                    return true;
                }
            }
            return false;
        },
        120000))
        << listing << c.logs();
    std::string line = line_of(listing, running_host);
    EXPECT_NE(std::string::npos, line.find("   1 ")) << line;
    EXPECT_NE(std::string::npos, listing.find("Total Machines")) << listing;
    // The host turns Busy as the step starts; its long block names the step
    // once the startd has reported the step running, which may come later.
    mztest::Outcome l;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            l = c.run(user, "cm", "mzstatus", {"-l", "-h", running_host});
            return l.status == 0 &&
                   l.out.find("Running Steps       = " + job + ".0\n") != std::string::npos;
        },
        120000))
        << l.out;
    EXPECT_EQ(0, l.status) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("Running Tasks       = 1\n")) << l.out;
    c.write_file(user, "release", "");
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();

    // The adapters each startd reported.
    mztest::Outcome a = c.run(user, "ex3", "mzstatus", {"-a"});
    EXPECT_EQ(0, a.status) << a.out;
    for (const char *host : {"ex1", "ex2", "ex3"})
        EXPECT_NE(std::string::npos, a.out.find(std::string(79, '=') + "\n" + host + "\n"))
            << host << "\n"
            << a.out;
}

TEST_F(MachineStatusE2eTest, AStoppedHostShowsItsStartdDown) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser2";
    mztest::Outcome r = c.run(user, "cm", "mzstatus", {"-R"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nex2 ")) << r.out;
    EXPECT_NE(std::string::npos, line_of(r.out, "ex2").find("ConsumableMemory*(512,512)")) << r.out;

    ASSERT_EQ(0, c.stop_master("ex2")) << c.logs();
    std::string listing;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            listing = c.run(user, "cm", "mzstatus").out;
            return line_of(listing, "ex2").find(" Down ") != std::string::npos;
        },
        120000))
        << listing << c.logs();
    mztest::Outcome down = c.run(user, "ex1", "mzstatus", {"-R"});
    EXPECT_EQ(0, down.status) << down.out;
    EXPECT_NE("", line_of(down.out, "ex2#")) << down.out;
    EXPECT_NE(std::string::npos,
              down.out.find("Miroz_startd daemons of machines with \"#\" appended to their names "
                            "are down.\n"))
        << down.out;
}

}  // namespace

namespace {

// The Zorbane listings as a user on the central-manager host sees them,
// from a negotiator that drives a simulated machine of 2 x 2 x 1 base
// partitions with one partition.
class MachineStatusZorbaneE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = "BACKFILL";
        o.config_extra["cm"] =
            "ZORBANE_ENABLED = true\nZORBANE_BRIDGE_LIBRARY = " + ZbSimProcess::library() +
            "\nZORBANE_BRIDGE_CONFIG = " + sim.config() + "\n";
        return o;
    }
    void SetUp() override {
        ASSERT_TRUE(sim.ok());
        mztest::ClusterTest::SetUp();
    }
    ZbSimProcess sim{zbsim::generate(2, 2, 1) +
                     "partition id=PA state=2 conn=0 desc=site small=0 owner=root bps=R000 "
                     "ionodesets=8\n"};
};

// The negotiator knows the cm host's version from its daemons; the answer
// to the command is written and read in one form all the same.
TEST_F(MachineStatusZorbaneE2eTest, TableGridAndBasePartitions) {
    HostCluster &c = *cluster;
    mztest::Outcome b;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            b = c.run("mzuser1", "cm", "mzstatus", {"-b"});
            return b.out.find("ZB2x2x1") != std::string::npos;
        },
        120000))
        << b.out << c.logs();
    EXPECT_EQ(0, b.status) << b.out;
    EXPECT_EQ(
        "Name         Base Partitions c-nodes    InQ Run\n"
        "ZB2x2x1      2x2x1           16x16x8      0   0\n",
        b.out);
    mztest::Outcome l = c.run("mzuser1", "cm", "mzstatus", {"-b", "-l"});
    EXPECT_EQ(0, l.status) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("   |        R000|        R100|\n"
                                            " 0 |       READY|      <none>|\n"
                                            "   |          PA|      <none>|\n"))
        << l.out;
    mztest::Outcome bp = c.run("mzuser1", "cm", "mzstatus", {"-B", "R000"});
    EXPECT_EQ(0, bp.status) << bp.out;
    EXPECT_EQ(0u, bp.out.find("Base Partition Id: R000\n")) << bp.out;
    EXPECT_NE(std::string::npos, bp.out.find("  PartitionState=READY Partition=PA\n")) << bp.out;
    // Another host's configuration does not enable Zorbane.
    mztest::Outcome off = c.run("mzuser1", "ex1", "mzstatus", {"-b"});
    EXPECT_EQ(0, off.status) << off.out;
    EXPECT_EQ("mzstatus: 2512-305 Support for Zorbane is not enabled.\n", off.out);
}

}  // namespace
