// Zorbane jobs on a cluster whose negotiator drives a simulated Zorbane
// machine (mzzbsim, 2x2x2 base partitions of 512 compute nodes): a job of
// `zb_size = 1024` submitted with mzsubmit gets a partition of two base
// partitions that the negotiator defines and boots on the bridge with the
// job's owner among its users, runs and ends Completed in the history; with
// partition reuse off the next cycle frees the partition, with it on a
// second such job runs on the same partition without a new one. A base
// partition on the drain list is avoided and named in the idle step's
// reasons; one whose link cards failed (two failed wires around it) is
// kept out of every partition of several base partitions. A user's
// reservation of c-nodes keeps its partition through a negotiator restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ReservationWords.h"
#include "zbridge/ZbSimMachine.h"
#include "zbridge/ZbSimProcess.h"

namespace {

using mztest::HostCluster;

struct SimPartition {
    std::string id, state, description, owner, users, bps;
};

std::vector<SimPartition> partitions(ZbSimProcess &sim) {
    std::string out;
    std::vector<SimPartition> list;
    if (sim.ctl("dump", &out) != 0) return list;
    std::regex head(
        "partition (\\S+) state=(\\S+) description=\"([^\"]*)\" owner=(\\S*) users=(\\S*) [^\\n]*"
        "\\n  bps: ([^\\n]*)");
    for (std::sregex_iterator it(out.begin(), out.end(), head), end; it != end; ++it)
        list.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6]});
    return list;
}

std::string dump(ZbSimProcess &sim) {
    std::string out;
    sim.ctl("dump", &out);
    return out;
}

// The negotiator's Zorbane lines, for failure messages.
std::string zb_lines(const HostCluster &c) {
    std::string log = c.log("cm", "CMLog"), out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.find("ZB") != std::string::npos || line.find("orbane") != std::string::npos)
            out += line + "\n";
        at = end + 1;
    }
    return out.size() > 60000 ? out.substr(out.size() - 60000) : out;
}

// A cluster with the simulated machine, partition reuse as reuse() says.
class ZorbaneCluster : public mztest::ClusterTest {
  protected:
    virtual bool reuse() const { return false; }
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = "BACKFILL";
        o.config_extra["cm"] =
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n"
            "ZORBANE_ENABLED = true\nZORBANE_BRIDGE_LIBRARY = " +
            ZbSimProcess::library() + "\nZORBANE_BRIDGE_CONFIG = " + sim.config() +
            "\nZORBANE_PARTITION_REUSE = " + (reuse() ? "true" : "false") + "\n";
        return o;
    }
    void SetUp() override {
        ASSERT_TRUE(sim.ok());
        mztest::ClusterTest::SetUp();
    }

    // A Zorbane job of 1024 compute nodes that runs until the file "go" is
    // in its owner's home (bounded: two minutes).
    std::string submit_zorbane(const std::string &name,
                               const std::string &request = "# @ zb_size = 1024\n") {
        HostCluster &c = *cluster;
        const std::string home = c.home("mzuser1");
        std::string script = c.write_file("mzuser1", name + ".sh",
                                          "#!/bin/sh\nn=0\nwhile [ ! -f " + home +
                                              "/go ] && [ $n -lt 1200 ]; do sleep 0.1; "
                                              "n=$((n+1)); done\necho \"ran as $(id -un)\"\n",
                                          0755);
        std::string jcf =
            c.write_job("mzuser1", name, script, "# @ job_type = zorbane\n" + request);
        mztest::Outcome sub;
        std::string job = c.submit("mzuser1", jcf, &sub);
        EXPECT_NE("", job) << sub.out << c.logs();
        return job;
    }
    void release_jobs() { cluster->write_file("mzuser1", "go", "", 0644); }
    void unrelease_jobs() { ::unlink((cluster->home("mzuser1") + "/go").c_str()); }

    // A booted partition with the job's owner among its users.
    bool booted(SimPartition &out) {
        for (const SimPartition &p : partitions(sim))
            if (p.state == "2" && p.users.find("mzuser1") != std::string::npos) {
                out = p;
                return true;
            }
        return false;
    }

    ZbSimProcess sim{zbsim::generate(2, 2, 2)};
};

// Under partition reuse off (false) and on (true).
class ZorbaneE2eTest : public ZorbaneCluster, public ::testing::WithParamInterface<bool> {
  protected:
    bool reuse() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Reuse, ZorbaneE2eTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("ReuseOn") : std::string("ReuseOff");
                         });

TEST_P(ZorbaneE2eTest, ASizeJobRunsOnABootedPartitionOfTwoBasePartitionsThenItIsFreedOrReused) {
    HostCluster &c = *cluster;
    const std::string job = submit_zorbane("zb1");
    ASSERT_NE("", job);

    SimPartition p;
    ASSERT_TRUE(mztest::wait_for([&] { return booted(p); }, 120000)) << dump(sim) << zb_lines(c);
    EXPECT_TRUE(std::regex_match(p.id, std::regex("MZ[0-9]{12}01"))) << p.id;
    EXPECT_EQ("Mirozen Partition", p.description);
    EXPECT_EQ(1u, HostCluster::count_of(p.bps, ",")) << p.bps;
    EXPECT_EQ(1u, partitions(sim).size()) << dump(sim);

    // mzq -b lists the running step with its partition and size.
    mztest::Outcome b;
    auto listed = [&] {
        std::istringstream lines(b.out);
        for (std::string l; std::getline(lines, l);)
            if (l.find(job + ".0 ") == 0 && l.find(" R ") != std::string::npos &&
                l.find(" " + p.id + " ") != std::string::npos &&
                l.find(" 1024") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            b = c.run("mzuser1", "cm", "mzq", {"-b"});
            return listed();
        },
        60000))
        << b.out;
    EXPECT_NE(std::string::npos, b.out.find("Partition")) << b.out;

    release_jobs();
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[job + ".0"].state) << c.logs();
    EXPECT_EQ("ran as mzuser1\n", mztest::read_file(c.home("mzuser1") + "/zb1.out"));

    if (!reuse()) {
        // The next cycle frees the idle partition of ours.
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                for (const SimPartition &q : partitions(sim))
                    if (q.id == p.id) return q.state == "0";
                return false;
            },
            60000))
            << dump(sim) << c.logs();
        return;
    }

    // Reuse on: the partition stays booted, and a second job of that size
    // runs on it; nothing new is defined.
    unrelease_jobs();
    const std::string second = submit_zorbane("zb2");
    ASSERT_NE("", second);
    ASSERT_TRUE(c.wait_log("cm", "CMLog", "can use reusable partition \"" + p.id + "\"", 120000))
        << dump(sim) << zb_lines(c);
    release_jobs();
    ASSERT_TRUE(c.wait_history(2, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[second + ".0"].state) << c.logs();
    std::vector<SimPartition> after = partitions(sim);
    ASSERT_EQ(1u, after.size()) << dump(sim);
    EXPECT_EQ(p.id, after[0].id);
    EXPECT_EQ("2", after[0].state) << dump(sim);
}

// Small partitions are always MESH: a TORUS step of 32 compute nodes waits
// with its reason, which mzq -s shows; a PREFER_TORUS one runs on one node
// card of one base partition.
TEST_F(ZorbaneCluster, ASmallTorusIsRefusedAndAPreferTorusOneRunsOnANodeCard) {
    HostCluster &c = *cluster;
    const std::string torus =
        submit_zorbane("zbt", "# @ zb_size = 32\n# @ zb_connection = torus\n");
    ASSERT_NE("", torus);
    const std::string prefer =
        submit_zorbane("zbp", "# @ zb_size = 32\n# @ zb_connection = prefer_torus\n");
    ASSERT_NE("", prefer);

    SimPartition p;
    ASSERT_TRUE(mztest::wait_for([&] { return booted(p); }, 120000)) << dump(sim) << zb_lines(c);
    EXPECT_EQ(std::string::npos, p.bps.find(',')) << p.bps;
    const std::string text = dump(sim);
    EXPECT_NE(std::string::npos, text.find(" small=1 connection=0")) << text;
    const size_t cards = text.find("  nodecards: ");
    ASSERT_NE(std::string::npos, cards) << text;
    const std::string card_list = text.substr(cards + 13, text.find('\n', cards) - cards - 13);
    EXPECT_EQ(std::string::npos, card_list.find(',')) << text;
    EXPECT_FALSE(card_list.empty()) << text;

    mztest::Outcome s;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            s = c.run("mzuser1", "cm", "mzq", {"-s", torus + ".0"});
            return s.out.find("zb_connection=TORUS not supported for small partitions.") !=
                   std::string::npos;
        },
        60000))
        << s.out << zb_lines(c);

    release_jobs();
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    std::map<std::string, HostCluster::HistoryRecord> h = c.history();
    ASSERT_EQ(1u, h.count(prefer + ".0")) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), h[prefer + ".0"].state);
    EXPECT_EQ(0u, h.count(torus + ".0"));
}

// The id of the first ring wire from switch from to a switch of the same
// dimension, "" when the machine has none.
std::string ring_wire(ZbSimProcess &sim, const std::string &from) {
    std::string text;
    if (sim.ctl("describe", &text) != 0) return "";
    std::smatch m;
    const std::regex wire("wire id=(\\S+) from=" + from + ":\\d+ to=" + from.substr(0, 2) +
                          "R\\d+:\\d+");
    return std::regex_search(text, m, wire) ? std::string(m[1]) : std::string();
}

// Two failed wires that meet only at R000: the negotiator takes R000 out
// of scheduling, and a job of two base partitions runs on two others.
TEST_F(ZorbaneCluster, TwoFailedWiresAroundAMidplaneKeepItOutOfLargerPartitions) {
    HostCluster &c = *cluster;
    const std::string x = ring_wire(sim, "X_R000"), y = ring_wire(sim, "Y_R000");
    ASSERT_NE("", x) << dump(sim);
    ASSERT_NE("", y) << dump(sim);
    ASSERT_EQ(0, sim.ctl("wire " + x + " 3"));
    ASSERT_EQ(0, sim.ctl("wire " + y + " 3"));
    const std::string job = submit_zorbane("zbw");
    ASSERT_NE("", job);
    SimPartition p;
    ASSERT_TRUE(mztest::wait_for([&] { return booted(p); }, 120000)) << dump(sim) << zb_lines(c);
    EXPECT_EQ(1u, HostCluster::count_of(p.bps, ",")) << p.bps;
    EXPECT_EQ(std::string::npos, p.bps.find("R000")) << p.bps;
    EXPECT_TRUE(c.wait_log("cm", "CMLog",
                           "Detected errors in link card for midplane R000.  This midplane will "
                           "not be used for scheduling",
                           30000))
        << zb_lines(c);
    release_jobs();
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[job + ".0"].state) << c.logs();
}

// A cluster whose negotiator is given a drain file naming R000.
class ZorbaneDrainCluster : public ZorbaneCluster {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ok());
        const std::string drain = sim.base + "/drain";
        mztest::TestCluster::write_file(drain, "R000\n");
        ::setenv("MZ_BP_DRAIN_FILE", drain.c_str(), 1);
        ZorbaneCluster::SetUp();
    }
    void TearDown() override {
        ZorbaneCluster::TearDown();
        ::unsetenv("MZ_BP_DRAIN_FILE");
    }
};

// A job of one base partition runs on one that is not drained; a job of
// the whole machine stays idle and mzq -s names the drained one.
TEST_F(ZorbaneDrainCluster, ADrainedBasePartitionIsAvoidedAndNamedInTheReasons) {
    HostCluster &c = *cluster;
    const std::string one = submit_zorbane("zbd1", "# @ zb_size = 512\n");
    ASSERT_NE("", one);
    SimPartition p;
    ASSERT_TRUE(mztest::wait_for([&] { return booted(p); }, 120000)) << dump(sim) << zb_lines(c);
    EXPECT_EQ(std::string::npos, p.bps.find(',')) << p.bps;
    EXPECT_EQ(std::string::npos, p.bps.find("R000")) << p.bps;
    release_jobs();
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[one + ".0"].state) << c.logs();

    const std::string whole = submit_zorbane("zbd2", "# @ zb_size = 4096\n");
    ASSERT_NE("", whole);
    mztest::Outcome s;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            s = c.run("mzuser1", "cm", "mzq", {"-s", whole + ".0"});
            return s.out.find("BP \"R000\" is on drain list.") != std::string::npos;
        },
        60000))
        << s.out << zb_lines(c);
    EXPECT_EQ(0u, c.history().count(whole + ".0"));
}

// A cluster whose class "zbone" may use the base partition R011 alone.
class ZorbaneClassCluster : public ZorbaneCluster {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o = ZorbaneCluster::options();
        o.admin_extra = "zbone: type = class\n  zb_base_partitions = R011\n";
        for (std::string &e : o.exec_stanzas) e = "  class = default(1) zbone(1)\n";
        return o;
    }
};

// A job of the class runs on R011; one that needs more base partitions than
// the class may use stays idle with the class named in its reasons.
TEST_F(ZorbaneClassCluster, AClassLimitedToOneBasePartitionIsPlacedOnlyThere) {
    HostCluster &c = *cluster;
    const std::string one = submit_zorbane("zbc1", "# @ class = zbone\n# @ zb_size = 512\n");
    ASSERT_NE("", one);
    SimPartition p;
    ASSERT_TRUE(mztest::wait_for([&] { return booted(p); }, 120000)) << dump(sim) << zb_lines(c);
    EXPECT_EQ("R011", p.bps) << dump(sim);
    release_jobs();
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[one + ".0"].state) << c.logs();

    const std::string two = submit_zorbane("zbc2", "# @ class = zbone\n# @ zb_size = 1024\n");
    ASSERT_NE("", two);
    mztest::Outcome s;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            s = c.run("mzuser1", "cm", "mzq", {"-s", two + ".0"});
            return s.out.find("cannot be used by job class.") != std::string::npos;
        },
        60000))
        << s.out << zb_lines(c);
    EXPECT_EQ(0u, c.history().count(two + ".0"));
}

// A cluster where users may make reservations of the simulated machine.
class ZorbaneReservationCluster : public ZorbaneCluster {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o = ZorbaneCluster::options();
        o.admin_extra += "mzuser1: type = user\n  max_reservations = 2\n";
        o.config_extra["cm"] += "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_RESERVATION\n";
        return o;
    }
    static std::string cmd(const char *name) {
        return std::string(MIROZ_BINARY_DIR "/commands/") + name;
    }
    // mzuser1's reservation of 1024 c-nodes for 30 minutes from the minute
    // of at (local time); its id, or "" (with the failure recorded).
    std::string make_reservation(time_t at) {
        HostCluster &c = *cluster;
        const std::vector<std::string> when = mztest::date_and_time(at);
        mztest::Outcome made;
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                made = c.run("mzuser1", "cm", cmd("mzmkres"),
                             {"-t", when[0], when[1], "-d", "30", "-c", "1024"});
                return made.status == 0;
            },
            120000))
            << "status " << made.status << "\n"
            << made.out << zb_lines(c);
        return mztest::made_id(made);
    }
    // The Zorbane lines of the reservation's block in mzqres -l.
    std::string zorbane_lines(const std::string &id) {
        mztest::Outcome q = cluster->run("mzuser1", "cm", cmd("mzqres"), {"-l", "-R", id});
        std::string out, line;
        std::istringstream in(q.out);
        bool in_bps = false;
        while (std::getline(in, line)) {
            if (line.find(" ZB ") != std::string::npos) {
                out += line + "\n";
                in_bps = line.find("ZB BPs") != std::string::npos;
            } else if (in_bps && line.rfind("                   ", 0) == 0) {
                out += line + "\n";
            } else {
                in_bps = false;
            }
        }
        return out;
    }
};

// A user's reservation of 1024 c-nodes made with mzmkres -c one to two
// minutes ahead is listed by mzqres -l with its partition; after the
// negotiator is killed and started again by its master, while the
// reservation waits, it is listed with the same partition (the new
// negotiator learnt it back from the schedd's copy), becomes active, and
// a Zorbane job bound to it runs on the reservation's base partitions.
TEST_F(ZorbaneReservationCluster, ABoundJobRunsInAPartitionRestoredByANewNegotiator) {
    HostCluster &c = *cluster;
    const std::string id = make_reservation(time(nullptr) + 120);
    ASSERT_NE("", id);
    const std::string lines = zorbane_lines(id);
    EXPECT_NE(std::string::npos, lines.find("       ZB C-nodes: 1024\n")) << lines;
    EXPECT_TRUE(std::regex_search(lines, std::regex("     ZB Partition: \\S+\n"))) << lines;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines, m, std::regex("ZB BPs: 2\n +(\\S+)\n +(\\S+)\n")))
        << lines;
    const std::string bps = m[1].str() + "," + m[2].str();

    ASSERT_TRUE(c.kill_daemon("cm", "Miroz_negotiator", SIGKILL)) << c.logs();
    ASSERT_TRUE(mztest::wait_for([&] { return zorbane_lines(id) == lines; }, 120000))
        << zorbane_lines(id) << zb_lines(c);
    // Active once its start has come.
    mztest::Outcome q;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            q = c.run("mzuser1", "cm", cmd("mzqres"), {"-l", "-R", id});
            return q.out.find("           Status: ACTIVE\n") != std::string::npos;
        },
        240000))
        << q.out << zb_lines(c);

    const std::string job =
        submit_zorbane("zbr1", "# @ zb_size = 1024\n# @ mz_res_id = " + id + "\n");
    ASSERT_NE("", job);
    SimPartition p;
    ASSERT_TRUE(mztest::wait_for([&] { return booted(p); }, 120000))
        << c.run("mzuser1", "cm", "mzq", {"-s", job + ".0"}).out << dump(sim) << zb_lines(c);
    EXPECT_EQ(bps, p.bps) << dump(sim);
    release_jobs();
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[job + ".0"].state) << c.logs();
}

}  // namespace
