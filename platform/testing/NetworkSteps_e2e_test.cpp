// Steps with a network statement on the shared cluster, under the default
// and the backfill scheduler: ex1 and ex2 name a switch adapter "sw0" in
// their machine stanzas, ex3 names none and so reports its network
// interfaces. A serial step asking for the ethernet network runs on ex3; a
// parallel step of two nodes asking for user space on any one switch
// network runs on ex1 and ex2, and mzq -l shows the window each task holds
// on sw0; a step asking for a network no host has stays Idle and mzq -s
// says why.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/Eventually.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

HostCluster::Options switch_hosts(const std::string &scheduler) {
    HostCluster::Options o;
    o.scheduler = scheduler;
    o.exec_stanzas[0] = "  class = default(2)\n  adapter_stanzas = ex1_sw\n";
    o.exec_stanzas[1] = "  class = default(2)\n  adapter_stanzas = ex2_sw\n";
    o.exec_stanzas[2] = "  class = default(2)\n";
    o.admin_extra =
        "ex1_sw: type = adapter\n  adapter_name = sw0\n  network_type = switch\n"
        "  interface_address = 10.79.0.2\n"
        "ex2_sw: type = adapter\n  adapter_name = sw0\n  network_type = switch\n"
        "  interface_address = 10.79.0.3\n";
    return o;
}

class DefaultNetworkE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override { return switch_hosts(""); }
};

class BackfillNetworkE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override { return switch_hosts("BACKFILL"); }
};

// A step's job command file. The executable waits (at most two minutes)
// until the file "go" appears in the owner's home, so that the test sees
// the step run.
std::string network_job(HostCluster &c, const std::string &name, const std::string &network,
                        bool parallel) {
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    const std::string script =
        c.write_file(user, "wait_go.sh",
                     "#!/bin/sh\nhostname\ni=0\nwhile [ ! -f " + home +
                         "/go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n",
                     0755);
    std::string text = "# @ job_name = " + name + "\n";
    if (parallel) text += "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n";
    text += "# @ network.MPI = " + network + "\n# @ executable = " + script +
            "\n# @ output = " + home + "/" + name + ".out\n# @ error = " + home + "/" + name +
            ".err\n# @ initialdir = " + home +
            "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:05:00\n# @ queue\n";
    return c.write_file(user, name + ".cmd", text);
}

// mzq's output (with args) once it holds every text of what; the last
// output otherwise.
std::string mzq_saying(HostCluster &c, const std::vector<std::string> &args,
                       const std::vector<std::string> &what) {
    std::string out;
    mztest::wait_for(
        [&] {
            out = c.run("mzuser1", "cm", "mzq", args).out;
            for (const std::string &w : what)
                if (out.find(w) == std::string::npos) return false;
            return true;
        },
        120000);
    return out;
}

void network_steps_run(HostCluster &c) {
    const std::string serial =
        c.submit("mzuser1", network_job(c, "ipstep", "ethernet,shared,IP", false));
    ASSERT_NE("", serial) << c.logs();
    const std::string par =
        c.submit("mzuser1", network_job(c, "usstep", "sn_single,shared,US", true));
    ASSERT_NE("", par) << c.logs();
    const std::string none =
        c.submit("mzuser1", network_job(c, "nonet", "nosuchnet,shared,IP", false));
    ASSERT_NE("", none) << c.logs();

    // Both run at once: the parallel step on the two switch hosts with a
    // window each, the serial step on the host whose interfaces are its
    // adapters.
    const std::string listing =
        mzq_saying(c, {"-l", par + ".0"}, {"Status: Running", "+ ex", "sw0(MPI,US,"});
    if (listing.find("Status: Running") == std::string::npos) {
        std::string neg = c.log("cm", "CMLog"), lines;
        size_t at = 0;
        while (at < neg.size()) {
            size_t e = neg.find('\n', at);
            if (e == std::string::npos) e = neg.size();
            std::string l = neg.substr(at, e - at);
            if (l.find("dapter") != std::string::npos || l.find(par) != std::string::npos)
                lines += l + "\n";
            at = e + 1;
        }
        ADD_FAILURE() << c.run("mzuser1", "cm", "mzq", {"-s", par + ".0"}).out
                      << lines.substr(lines.size() > 20000 ? lines.size() - 20000 : 0);
    }
    EXPECT_NE(std::string::npos, listing.find("Allocated Hosts : ex")) << listing;
    EXPECT_NE(std::string::npos, listing.find("sw0(MPI,US,0,Shared,0M)")) << listing;
    EXPECT_EQ(std::string::npos, listing.find("ex3")) << listing;
    EXPECT_NE(std::string::npos, listing.find("Task Instance: ex1:")) << listing;
    EXPECT_NE(std::string::npos, listing.find("Task Instance: ex2:")) << listing;
    const std::string ip = mzq_saying(c, {"-l", serial + ".0"}, {"Status: Running"});
    EXPECT_NE(std::string::npos, ip.find("Adapter Requirement: ethernet(MPI,IP,SHARED")) << ip;

    c.write_file("mzuser1", "go", "");
    ASSERT_TRUE(c.wait_history(2, 120000)) << c.logs();
    std::map<std::string, HostCluster::HistoryRecord> h = c.history();
    EXPECT_EQ(int(Step::COMPLETED), h[serial + ".0"].state);
    EXPECT_EQ(int(Step::COMPLETED), h[par + ".0"].state);
    EXPECT_EQ(0u, h.count(none + ".0")) << "no host has the network";
    const std::string out = mztest::read_file(c.home("mzuser1") + "/ipstep.out");
    EXPECT_NE(std::string::npos, out.find("ex3")) << out;

    // No host has the network the third step asks for.
    const std::string why = mzq_saying(c, {"-s", none + ".0"}, {"adapter requirement"});
    EXPECT_NE(std::string::npos, why.find("cannot meet the adapter requirement")) << why;
    EXPECT_NE(std::string::npos, why.find("Idle")) << why;
}

TEST_F(DefaultNetworkE2eTest, NetworkStepsRunOnTheHostsWithTheirAdapters) {
    network_steps_run(*cluster);
}

TEST_F(BackfillNetworkE2eTest, NetworkStepsRunOnTheHostsWithTheirAdapters) {
    network_steps_run(*cluster);
}

}  // namespace
