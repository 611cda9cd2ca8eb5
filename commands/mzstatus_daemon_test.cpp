// mzstatus against the negotiator program, with the schedd program and
// startd instances reporting machines of the configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "testing/Eventually.h"
#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string startd_path = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
const std::string mzstatus_path = MIROZ_BINARY_DIR "/commands/mzstatus";
const std::string mzctl_path = MIROZ_BINARY_DIR "/commands/mzctl";

using mztest::Outcome;

// The line of the output that begins with the text, or "".
std::string line_of(const std::string &out, const std::string &start) {
    size_t at = out.find(start);
    while (at != std::string::npos && at != 0 && out[at - 1] != '\n') at = out.find(start, at + 1);
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

class MzstatusDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        startd_port = mztest::free_loopback_port();
        // The local machine runs two classes under three starters and
        // has consumable resources; node2 and node9 never report; node5
        // only submits.
        cluster.write_config(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 1\n"
            "SCHEDULE_BY_RESOURCES = ConsumableMemory\nMIROZ_STARTD_PORT = " +
                std::to_string(startd_port) + "\n",
            "  max_starters = 3\n  class = night(2) day(1)\n"
            "  resources = ConsumableMemory(2048) licenses(4)\n"
            "night: type = class\nday: type = class\n"
            "node2.example: type = machine\n  class = night(1)\n"
            "node9.example: type = machine\n"
            "node5.example: type = machine\n  submit_only = true\n" +
                clusters());
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        negotiator = cluster.start(negotiator_path, {"-f"});
        ASSERT_NE(nullptr, negotiator);
        ASSERT_TRUE(cluster.wait_for_log(cmlog(), "MIROZ_NEGOTIATOR STARTING UP", 10000));
        ASSERT_NE(nullptr, cluster.start(schedd_path, {"-f"}));
        ASSERT_NE(nullptr, cluster.start(startd_path, {"-f", "-c", cluster.dir() + "/comm"}));
        // The local machine reported by its schedd and its startd.
        std::string last;
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                Outcome o = run({});
                last = o.out;
                std::string line = line_of(o.out, cluster.host().substr(0, 25));
                return line.find(" Avail ") != std::string::npos &&
                       line.find(" Idle ") != std::string::npos;
            },
            30000))
            << last << mztest::read_file(cluster.dir() + "/log/StartLog").substr(0, 3000)
            << mztest::read_file(cmlog()).substr(0, 6000);
    }
    void TearDown() override {
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
    }
    // Cluster stanzas of the administration file (none: no multicluster).
    virtual std::string clusters() const { return ""; }
    std::string cmlog() const { return cluster.dir() + "/log/CMLog"; }
    Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(mzstatus_path, args, cluster.config_file());
    }

    mztest::TestCluster cluster;
    mztest::Child *negotiator = nullptr;
    int startd_port = 0;
};

// The standard table and the summary of the configured machines; -f
// with the summary, -r without.
TEST_F(MzstatusDaemonTest, TableAndSummary) {
    Outcome o = run({});
    EXPECT_EQ(0, o.status) << o.out;
    EXPECT_EQ(0u, o.out.find("Name                      Schedd InQ  Act Startd Run LdAvg Idle "
                             "Arch      OpSys    \n"))
        << o.out;
    std::string me = line_of(o.out, cluster.host().substr(0, 25));
    EXPECT_EQ(0u, me.find(cluster.host().substr(0, 25))) << me;
    EXPECT_NE(std::string::npos, me.find(" Avail     0   0 Idle     0 ")) << me;
    for (const char *text :
         {"Total Machines              1 machines      0  jobs      0  running tasks\n\n",
          "The MZ_DEFAULT scheduler is in use\n\n",
          "The following machine is marked SUBMIT_ONLY\nnode5.example\n\n",
          "The following 2 machines are marked absent\nnode2.example\nnode9.example\n"})
        EXPECT_NE(std::string::npos, o.out.find(text)) << text << "\n" << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("The Central Manager is defined on " + cluster.host() + "\n"))
        << o.out;
    // The interval of the configuration is in force.
    EXPECT_EQ(std::string::npos, o.out.find("Negotiator interval has been disabled.")) << o.out;

    Outcome f = run({"-f", "%n", "%sts", "%mt", "%cpu"});
    EXPECT_EQ(0, f.status) << f.out;
    EXPECT_EQ(0u, f.out.find("Name                      Startd   MaxT  Cpus \n")) << f.out;
    EXPECT_NE(std::string::npos, line_of(f.out, cluster.host()).find(" Idle     3     ")) << f.out;
    EXPECT_NE(std::string::npos, f.out.find("Total Machines")) << f.out;
    Outcome r = run({"-r", "%n", "%sts", "%mt"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(cluster.host() + "!Idle!3\n", r.out);

    // A host list: the machine alone, no summary; a machine that never
    // reported has no status.
    Outcome h = run({"-h", cluster.host()});
    EXPECT_EQ(0, h.status) << h.out;
    EXPECT_NE(std::string::npos, h.out.find(" Idle ")) << h.out;
    EXPECT_EQ(std::string::npos, h.out.find("Total Machines")) << h.out;
    Outcome none = run({"node9.example"});
    EXPECT_EQ(0, none.status) << none.out;
    EXPECT_EQ("mzstatus: There is currently no machine status to report.\n", none.out);
}

// The long block of the machine: its classes under the starter limit, its
// resources as the SCHEDULE_BY_RESOURCES list marks them; -R with its
// legend; -a the adapters the startd reported.
TEST_F(MzstatusDaemonTest, LongResourceAndAdapterListings) {
    Outcome l = run({"-l"});
    EXPECT_EQ(0, l.status) << l.out;
    EXPECT_EQ(0u,
              l.out.find(std::string(79, '=') + "\nName                = " + cluster.host() + "\n"))
        << l.out;
    for (const char *text :
         {"ConfiguredClasses   = night(2) day(1) \n", "AvailableClasses    = night(2) day(1) \n",
          "DrainingClasses     = \n", "Max_Starters        = 3\n",
          "ConsumableResources = ConsumableMemory(2048,2048) licenses*(4,4)\n",
          "RSetSupportType     = RSET_NONE\n", "State               = Idle\n",
          "ScheddState         = Avail\n", "Running Steps       = \n"})
        EXPECT_NE(std::string::npos, l.out.find(text)) << text << "\n" << l.out;
    EXPECT_EQ(std::string::npos, l.out.find("Mcms ")) << l.out;

    Outcome r = run({"-R"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(
        "Machine                        Consumable Resource(Available, Total)            \n"
        "------------------------------ -------------------------------------------------\n" +
            std::string(cluster.host() + std::string(31 - cluster.host().size(), ' ')) +
            "ConsumableMemory(2048,2048) licenses*(4,4)       \n\n"
            "Resources with \"*\" appended to their names are not in the "
            "SCHEDULE_BY_RESOURCES list.\n",
        r.out);
    Outcome m = run({"-R", "-M"});
    EXPECT_EQ(0, m.status) << m.out;
    EXPECT_EQ(
        "mzstatus: No machine in the list of specified machine(s) is configured to use "
        "MCMs.\n",
        m.out);

    Outcome a = run({"-a"});
    EXPECT_EQ(0, a.status) << a.out;
    EXPECT_EQ(0u, a.out.find(std::string(79, '=') + "\n" + cluster.host() + "\n")) << a.out;
    EXPECT_EQ("\n\n", a.out.substr(a.out.size() - 2)) << a.out;
}

// Listings served elsewhere say so; refusals end with the usage.
TEST_F(MzstatusDaemonTest, UnservedListingsAndRefusals) {
    Outcome b = run({"-b"});
    EXPECT_EQ(0, b.status) << b.out;
    EXPECT_EQ("mzstatus: 2512-305 Support for Zorbane is not enabled.\n", b.out);
    Outcome c = run({"-C"});
    EXPECT_EQ(0, c.status) << c.out;
    EXPECT_EQ("mzstatus: No multicluster environment found.\n", c.out);
    Outcome x = run({"-X", "all"});
    EXPECT_EQ(0, x.status) << x.out;
    EXPECT_EQ("mzstatus: No multicluster environment found.\n", x.out);
    Outcome fl = run({"-F"});
    EXPECT_EQ(0, fl.status) << fl.out;
    EXPECT_EQ("mzstatus: No floating consumable resource is defined in this Mirozen cluster.\n",
              fl.out);
    // -F with a host list is refused only once the cluster record is in.
    Outcome fh = run({"-F", "-h", cluster.host()});
    EXPECT_EQ(1, fh.status) << fh.out;
    EXPECT_EQ(0u, fh.out.find("mzstatus: 2512-299 If -F option is specified then a host list can "
                              "not be specified.\nmzstatus: Usage: mzstatus"))
        << fh.out;
}

// Bad command lines end with their message and the usage, status 1,
// before anything is asked.
TEST_F(MzstatusDaemonTest, BadCommandLines) {
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-l", "-f", "%n"},
         "mzstatus: 2512-039 The -f option is not compatible with any of the following options: "
         "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r.\n"},
        {{"-M", "-R"}, "mzstatus: 2512-039 The -R option is not compatible"},
        {{"-h", "-b"}, "mzstatus: 2512-039 The -b option is not compatible"},
        {{"-f", "n"}, "mzstatus: 2512-296 An invalid category"},
        {{"-r", "%N"}, "mzstatus: 2512-296 An invalid category"},
        {{"-f", "%n", "%n"}, "mzstatus: 2512-293 A duplicate category"},
        {{"-B"},
         "mzstatus: 2512-848 No base partition list was specified. A base partition list is "
         "required with the -B option.\n"},
        {{"node1", "-l", "node2"}, ""},
        {{"-Z"}, ""},
    };
    for (const auto &c : cases) {
        Outcome o = run(c.args);
        EXPECT_EQ(1, o.status) << c.args[0] << "\n" << o.out;
        EXPECT_EQ(0u, o.out.find(c.message)) << c.args[0] << "\n" << o.out;
        EXPECT_NE(std::string::npos, o.out.find("mzstatus: Usage: mzstatus [-?] [-H] [-v]"))
            << o.out;
    }
    // Accepted together: the option given last chooses the listing.
    Outcome rm = run({"-R", "-M"});
    EXPECT_EQ(0, rm.status) << rm.out;
    Outcome la = run({"-l", "-a"});
    EXPECT_EQ(0, la.status) << la.out;
    EXPECT_EQ(std::string::npos, la.out.find("Max_Starters")) << la.out;
    // -h without a host: later operands are ignored.
    Outcome h = run({"-h", "-l", "node9.example"});
    EXPECT_EQ(0, h.status) << h.out;
    EXPECT_NE(std::string::npos, h.out.find("Max_Starters        = 3\n")) << h.out;
}

// A negotiator that does not answer: 2512-301 naming it, status 1.
TEST_F(MzstatusDaemonTest, StoppedNegotiator) {
    kill(negotiator->pid(), SIGTERM);
    ASSERT_TRUE(negotiator->wait_exit(20000));
    Outcome o = run({});
    EXPECT_EQ(1, o.status) << o.out;
    // The connection's own lines go to standard error, merged here.
    EXPECT_NE(std::string::npos,
              o.out.find("mzstatus: 2512-301 An error occurred while receiving data from the "
                         "Miroz_negotiator daemon on host " +
                         cluster.host() + ".\n"))
        << o.out;
    EXPECT_EQ(std::string::npos, o.out.find("Total Machines")) << o.out;
}

// In a multicluster environment -X reports each cluster under its
// heading: the local one in full with its name, another one (not
// reachable from here) with 2512-304 and status 1.
class MzstatusClustersDaemonTest : public MzstatusDaemonTest {
  protected:
    std::string clusters() const override {
        return "home: type = cluster\n  local = true\n"
               "east: type = cluster\n  central_managers = cm1.east\n";
    }
};

TEST_F(MzstatusClustersDaemonTest, EachClusterUnderItsHeading) {
    Outcome o = run({"-X", "home", "east"});
    EXPECT_EQ(1, o.status) << o.out;
    size_t home = o.out.find(
        "=================== Cluster home ====================================\n\nName   ");
    size_t east =
        o.out.find("=================== Cluster east ====================================\n\n");
    ASSERT_NE(std::string::npos, home) << o.out;
    ASSERT_NE(std::string::npos, east) << o.out;
    EXPECT_LT(home, east) << o.out;
    std::string first = o.out.substr(home, east - home);
    EXPECT_NE(std::string::npos, first.find("Cluster name is home\n\n")) << first;
    EXPECT_NE(std::string::npos, first.find(" Idle ")) << first;
    EXPECT_NE(std::string::npos,
              o.out.find("mzstatus: 2512-304 An error occurred while receiving data from the "
                         "Miroz_negotiator daemon in cluster east.\n",
                         east))
        << o.out;

    // -C asks this machine's schedd (home names no outbound schedd) for its
    // multicluster description: both clusters, home first as the local one.
    Outcome c = run({"-C"});
    EXPECT_EQ(0, c.status) << c.out;
    size_t h = c.out.find("home: type = cluster\n\tLocal = True\n");
    size_t e = c.out.find("east: type = cluster\n\tLocal = False\n");
    EXPECT_NE(std::string::npos, c.out.find("Sending request to Schedd \"")) << c.out;
    ASSERT_NE(std::string::npos, h) << c.out;
    ASSERT_NE(std::string::npos, e) << c.out;
    EXPECT_LT(h, e) << c.out;
}

// Under a master that runs the negotiator, the schedd and the startd, an
// administrator's mzctl drain of the startd shows in the table: the idle
// startd becomes Drained ("Drned"), and a resume makes it Idle again.
class MzstatusUnderMasterDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        mkdir((cluster.dir() + "/core").c_str(), 0755);
        const int startd_port = mztest::free_loopback_port();
        cluster.write_config(
            "MASTER = " MIROZ_BINARY_DIR "/master/Miroz_master\nMASTER_LOG = " + cluster.dir() +
            "/log/MasterLog\nMIROZ_USER = nobody\nMIROZ_ADMIN = root\nCOMM = " + cluster.dir() +
            "/mcomm\nNEGOTIATOR = " + negotiator_path + "\nSCHEDD = " + schedd_path +
            "\nSCHEDD_COREDUMP_DIR = " + cluster.dir() + "/core\nSTARTD = " + startd_path +
            "\nSTARTD_COREDUMP_DIR = " + cluster.dir() +
            "/core\nSTARTD_ADDRESS = 127.0.0.1\nMIROZ_STARTD_PORT = " +
            std::to_string(startd_port) +
            "\nSTARTER = " MIROZ_BINARY_DIR
            "/starter/Miroz_starter\nSTARTD_INTERVAL = 1\nSTARTD_DEBUG = D_FULLDEBUG\n"
            "DAEMON_STOP_TIMEOUT = 2\n");
        const char *asan = getenv("ASAN_OPTIONS");
        master = cluster.start(MIROZ_BINARY_DIR "/master/Miroz_master", {"-f", "-t"},
                               {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                (asan && *asan ? ":" : "") + "handle_segv=0"});
        ASSERT_NE(nullptr, master);
    }
    void TearDown() override {
        if (master != nullptr && master->running()) {
            mztest::run_command(mzctl_path, {"stop"}, cluster.config_file());
            master->wait_exit(30000);
        }
        MzIdentity::setSocket(nullptr);
    }
    // Waits until the local machine's row shows the startd state; false
    // with the last listing in last.
    bool shows(const std::string &state, std::string &last) {
        return mztest::wait_for(
            [&] {
                Outcome o = mztest::run_command(mzstatus_path, {}, cluster.config_file());
                last = o.out;
                std::string line = line_of(o.out, cluster.host().substr(0, 25));
                return o.status == 0 && line.find(" " + state + " ") != std::string::npos;
            },
            90000);
    }
    mztest::TestCluster cluster;
    mztest::Child *master = nullptr;
};

TEST_F(MzstatusUnderMasterDaemonTest, DrainedStartdShowsAsDrned) {
    std::string last;
    ASSERT_TRUE(shows("Idle", last))
        << last << mztest::read_file(cluster.dir() + "/Miroz_master.out");
    Outcome drain = mztest::run_command(mzctl_path, {"drain", "startd"}, cluster.config_file());
    ASSERT_EQ(0, drain.status) << drain.out;
    EXPECT_TRUE(shows("Drned", last)) << last << mztest::read_file(cluster.dir() + "/log/StartLog");
    // The long listing says it in full.
    Outcome l = mztest::run_command(mzstatus_path, {"-l"}, cluster.config_file());
    EXPECT_NE(std::string::npos, l.out.find("State               = Drained\n")) << l.out;

    Outcome resume = mztest::run_command(mzctl_path, {"resume", "startd"}, cluster.config_file());
    ASSERT_EQ(0, resume.status) << resume.out;
    EXPECT_TRUE(shows("Idle", last)) << last;
}

}  // namespace
