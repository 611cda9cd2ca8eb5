// Parallel steps across machines: a central manager (its master starts the
// negotiator and the schedd) and three execute machines (each master starts
// a startd), each in a network and host-name namespace of its own
// (testing/NetHosts.h). A 2-node and a 3-node step of one task per node and
// a step of two tasks on one node run on the machines the negotiator chose:
// the master task on the first, as the owner, with the machine file naming
// every task's machine; each ends Completed in the schedd's history, and
// mzq -x lists the steps while the schedd holds them. Skipped, with the
// reason, where the namespaces cannot be made.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/spool/JobHistoryReader.h"
#include "testing/MzTestCluster.h"
#include "testing/NetHosts.h"
#include "testing/RunAs.h"

namespace {

const std::string bin = MIROZ_BINARY_DIR;
const std::string master_path = bin + "/master/Miroz_master";
const std::string negotiator_path = bin + "/cm/Miroz_negotiator";
const std::string schedd_path = bin + "/schedd/Miroz_schedd";
const std::string startd_path = bin + "/platform/startd/Miroz_startd";
const std::string starter_path = bin + "/starter/Miroz_starter";
const std::string checkpriv_path = bin + "/auxiliary/mzcheckpriv";
const std::string mzsubmit_path = bin + "/commands/mzsubmit";
const std::string mzq_path = bin + "/commands/mzq";

const size_t central = 0;
const std::vector<std::pair<std::string, std::string>> machines = {{"central", "10.79.0.1"},
                                                                   {"exec1", "10.79.0.2"},
                                                                   {"exec2", "10.79.0.3"},
                                                                   {"exec3", "10.79.0.4"}};

// A step of the test: its job name, nodes and tasks per node.
struct ParallelCase {
    std::string name;
    int nodes, tasks_per_node;
};

class ParallelJobsE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the masters, startds and starters run as root only";
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account \"nobody\" to own the jobs";
        owner_uid = pw->pw_uid;
        owner_gid = pw->pw_gid;
        std::string why;
        if (!mztest::NetHosts::private_mounts(why)) GTEST_SKIP() << why;
        if (!hosts.make(machines, cluster.dir(), why)) GTEST_SKIP() << "no network: " << why;
        ASSERT_TRUE(cluster.start_munge());

        // The jobs' own directory, shared by every machine: each job writes
        // its output there as its owner.
        jobdir = cluster.dir() + "/jobs";
        ASSERT_EQ(0, mkdir(jobdir.c_str(), 0755));
        ASSERT_EQ(0, chown(jobdir.c_str(), owner_uid, owner_gid));
        // The programs' folder: the masters start the daemons from there and
        // the starters run their helpers from it.
        std::string bindir = cluster.dir() + "/bin";
        ASSERT_EQ(0, mkdir(bindir.c_str(), 0755));
        for (const std::string &p :
             {master_path, negotiator_path, schedd_path, startd_path, starter_path, checkpriv_path})
            ASSERT_EQ(0, symlink(p.c_str(), (bindir + p.substr(p.rfind('/'))).c_str()));

        // Every machine is in the administration file; the execute machines
        // run slots() tasks of the default class at a time.
        std::string admin = machines[central].first + ": type = machine\n";
        for (size_t i = 1; i < machines.size(); i++)
            admin += machines[i].first + ": type = machine\n  class = default(" +
                     std::to_string(slots()) + ")\n";
        mztest::TestCluster::write_file(cluster.admin_file(), admin);
        chmod(cluster.admin_file().c_str(), 0644);

        int startd_port = mztest::free_loopback_port();
        ASSERT_GT(startd_port, 0);
        for (size_t i = 0; i < hosts.size(); i++) {
            std::string d = host_dir(i);
            ASSERT_EQ(0, mkdir(d.c_str(), 0755));
            for (const char *sub : {"/log", "/spool", "/mail"})
                ASSERT_EQ(0, mkdir((d + sub).c_str(), 0700)) << d + sub;
            // Every user reaches the daemons' sockets in COMM, and the
            // starter makes the step's run directory as the step's owner.
            for (const char *sub : {"/comm", "/execute"}) {
                ASSERT_EQ(0, mkdir((d + sub).c_str(), 0755)) << d + sub;
                ASSERT_EQ(0, chmod((d + sub).c_str(), 01777)) << d + sub;
            }
            bool is_central = i == central;
            std::string text =
                "MIROZ_BASE = " + d + "\nADMIN_FILE = " + cluster.admin_file() +
                "\nCENTRAL_MANAGERS = " + machines[central].first +
                "\nMUNGE_SOCKET = " + cluster.munge_socket() + "\nMAIL_DROP_DIR = " + d +
                "/mail\nBIN = " + bindir + "\nMASTER = " + bindir + "/Miroz_master" +
                "\nNEGOTIATOR = " + bindir + "/Miroz_negotiator\nSCHEDD = " + bindir +
                "/Miroz_schedd\nSTARTD = " + bindir + "/Miroz_startd\nSTARTER = " + bindir +
                "/Miroz_starter\nMASTER_LOG = " + d + "/log/MasterLog\nLOGDIR = " + d +
                "/log\nCOMM = " + d + "/comm\nEXECUTE = " + d +
                "/execute\nMIROZ_USER = nobody\nMIROZ_ADMIN = root\n" +
                "Schedd_runs_here = " + (is_central ? "true" : "false") +
                "\nStartd_runs_here = " + (is_central ? "false" : "true") +
                "\nMIROZ_STARTD_PORT = " + std::to_string(startd_port) +
                "\nACCT = A_ON\nFS_INTERVAL = 0\nDAEMON_STOP_TIMEOUT = 5\n"
                "MASTER_DEBUG = D_FULLDEBUG\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\n"
                "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\n"
                "STARTER_DEBUG = D_FULLDEBUG\nMin_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n"
                "STARTD_INTERVAL = 2\n" +
                scheduler_config();
            for (const char *k : {"NEGOTIATOR_PORT", "NEGOTIATOR_UPDATE_PORT", "SCHEDD_PORT",
                                  "SCHEDD_UPDATE_PORT", "MASTER_PORT", "MASTER_HEARTBEAT_PORT"})
                text += std::string(k) + " = " + std::to_string(cluster.port(k)) + "\n";
            mztest::TestCluster::write_file(config(i), text);
            // The commands read the configuration as the jobs' owner.
            chmod(config(i).c_str(), 0644);
        }
    }

    // What the configuration says of the scheduler (the default one).
    virtual std::string scheduler_config() const { return ""; }
    // Steps of the default class each execute machine runs at once.
    virtual int slots() const { return 1; }

    void TearDown() override {
        // The masters stop their daemons; then the namespaces go.
        for (auto &m : masters) m.reset();
        hosts.stop();
        // Every program ran clean: a sanitizer's report in a master's
        // output (its daemons write theirs there too) fails the test.
        for (size_t i = 0; i < machines.size(); i++) {
            std::string text = mztest::read_file(host_dir(i) + "/master.out");
            if (mztest::TestCluster::has_sanitizer_report(text))
                ADD_FAILURE() << machines[i].first << " master.out:\n" << text;
        }
    }

    std::string host_dir(size_t i) const { return cluster.dir() + "/" + machines[i].first; }
    std::string config(size_t i) const { return host_dir(i) + "/config"; }
    std::string log(size_t i, const std::string &name) const {
        return mztest::read_file(host_dir(i) + "/log/" + name);
    }
    // Waits for text in machine i's log name; false at once when a master
    // has ended.
    bool logged(size_t i, const std::string &name, const std::string &text, int ms) {
        std::string file = host_dir(i) + "/log/" + name;
        bool seen = false;
        mztest::wait_for(
            [&] {
                seen = mztest::read_file(file).find(text) != std::string::npos;
                for (auto &m : masters)
                    if (!m->running()) return true;
                return seen;
            },
            ms);
        return seen;
    }
    // Every log of every machine, for a failure's message.
    std::string logs() const {
        std::string all;
        for (size_t i = 0; i < machines.size(); i++) {
            std::string d = host_dir(i);
            all += "\n===== " + machines[i].first + " master.out\n" +
                   mztest::read_file(d + "/master.out");
            if (DIR *dir = opendir((d + "/log").c_str())) {
                while (struct dirent *e = readdir(dir))
                    if (e->d_name[0] != '.')
                        all += "\n===== " + machines[i].first + " " + e->d_name + "\n" +
                               log(i, e->d_name);
                closedir(dir);
            }
        }
        return all;
    }

    void start_master(size_t i) {
        auto m = std::make_unique<mztest::Child>();
        const char *asan = getenv("ASAN_OPTIONS");
        ASSERT_TRUE(m->start(
            mztest::NetHosts::nsenter_program, hosts.enter_args(i, master_path, {"-f", "-t"}),
            {"MIROZ_CONFIG=" + config(i), std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                              (asan && *asan ? ":" : "") + "handle_segv=0"},
            host_dir(i) + "/master.out"));
        masters.push_back(std::move(m));
    }

    // A command as the jobs' owner on the central manager.
    mztest::Outcome command(const std::string &program, const std::vector<std::string> &args) {
        return mztest::run_as(owner_uid, owner_gid, program, args, config(central),
                              [this] { return hosts.enter(central); });
    }

    // The steps in the schedd's job history, with their recorded states.
    std::map<std::string, int> history() const {
        std::map<std::string, int> steps;
        std::string file = host_dir(central) + "/spool/history";
        JobHistoryReader r(file.c_str());
        if (r.open() != 0) return steps;
        int status = 0;
        while (Job *j = r.next(status)) {
            UiLink<Step> *cur = nullptr;
            for (Step *st = j->getFirstStep(cur); st; st = j->getNextStep(cur))
                steps[std::string(st->id().data())] = st->state_code;
            j->rel_ref("JobHistoryReader");
        }
        return steps;
    }

    // Starts the cluster, submits the cases' steps and checks them.
    void run_cases(const std::vector<ParallelCase> &cases);

    mztest::TestCluster cluster;
    mztest::NetHosts hosts;
    std::vector<std::unique_ptr<mztest::Child>> masters;
    std::string jobdir;
    uid_t owner_uid = 0;
    gid_t owner_gid = 0;
};

// Waits until the masters' daemons are up and every execute machine has
// reported to the negotiator.
#define START_CLUSTER()                                                                           \
    for (size_t i = 0; i < machines.size(); i++) {                                                \
        start_master(i);                                                                          \
        if (HasFatalFailure()) return;                                                            \
    }                                                                                             \
    ASSERT_TRUE(logged(central, "CMLog", "MIROZ_NEGOTIATOR STARTING UP", 30000)) << logs();       \
    ASSERT_TRUE(logged(central, "ScheddLog", "init_wakeup_timers:", 30000)) << logs();            \
    for (size_t i = 1; i < machines.size(); i++)                                                  \
        ASSERT_TRUE(logged(central, "CMLog",                                                      \
                           "Marking startd available in machine object for " + machines[i].first, \
                           30000))                                                                \
            << logs();

class ParallelJobsBackfillE2eTest : public ParallelJobsE2eTest {
  protected:
    std::string scheduler_config() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
    // Two tasks on one node need two of a machine's slots.
    int slots() const override { return 2; }
};

void ParallelJobsE2eTest::run_cases(const std::vector<ParallelCase> &cases) {
    START_CLUSTER();
    // The master task prints where it runs, as whom, and the machine file.
    std::string script = jobdir + "/par.sh";
    mztest::TestCluster::write_file(
        script, "#!/bin/sh\necho \"$(hostname) $(id -u)\"\ncat \"$MIROZ_HOSTFILE\"\nsleep 4\n");
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    std::map<std::string, std::string> step_of;
    for (const ParallelCase &c : cases) {
        std::string jcf = jobdir + "/" + c.name + ".cmd";
        mztest::TestCluster::write_file(
            jcf, "# @ job_name = " + c.name +
                     "\n# @ job_type = parallel\n# @ node = " + std::to_string(c.nodes) +
                     "\n# @ tasks_per_node = " + std::to_string(c.tasks_per_node) +
                     "\n# @ executable = " + script + "\n# @ output = " + jobdir + "/" + c.name +
                     ".out\n# @ error = " + jobdir + "/" + c.name +
                     ".err\n# @ initialdir = " + jobdir +
                     "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:05:00\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
        mztest::Outcome sub = command(mzsubmit_path, {jcf});
        ASSERT_EQ(0, sub.status) << sub.out << logs();
        std::string::size_type at = sub.out.find("job \"");
        ASSERT_NE(std::string::npos, at) << sub.out;
        step_of[c.name] = sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5) + ".0";
    }

    // While the schedd holds them, mzq -x (no -h: the active schedds) lists
    // the steps; every step ends Completed in the history.
    std::set<std::string> listed;
    std::map<std::string, int> recorded;
    bool all_recorded = mztest::wait_for(
        [&] {
            mztest::Outcome x = command(mzq_path, {"-x"});
            for (auto &s : step_of)
                if (x.out.find(s.second + " ") != std::string::npos) listed.insert(s.first);
            recorded = history();
            for (auto &s : step_of)
                if (!recorded.count(s.second)) return false;
            return true;
        },
        180000);
    ASSERT_TRUE(all_recorded) << "steps missing from the history" << logs();
    for (const ParallelCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &step = step_of[c.name];
        EXPECT_EQ(int(Step::COMPLETED), recorded[step]) << Step::stateName(recorded[step]);
        EXPECT_TRUE(listed.count(c.name)) << "mzq -x never listed " << step;

        // The master task ran as the owner on an execute machine, and the
        // machine file names one machine per task: the master's first,
        // distinct machines for distinct nodes.
        std::string out_file = jobdir + "/" + c.name + ".out";
        struct stat st;
        ASSERT_EQ(0, stat(out_file.c_str(), &st)) << out_file << logs();
        EXPECT_EQ(owner_uid, st.st_uid);
        std::vector<std::string> lines;
        std::string text = mztest::read_file(out_file), line;
        for (char ch : text) {
            if (ch == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += ch;
            }
        }
        ASSERT_EQ(size_t(1 + c.nodes * c.tasks_per_node), lines.size()) << text;
        std::string master = lines[0].substr(0, lines[0].find(' '));
        EXPECT_EQ(master + " " + std::to_string(owner_uid), lines[0]);
        EXPECT_EQ(master, lines[1]) << "the master's machine holds task 0";
        std::set<std::string> hosts(lines.begin() + 1, lines.end());
        EXPECT_EQ(size_t(c.nodes), hosts.size()) << text;
        for (const std::string &h : hosts)
            EXPECT_TRUE(h == "exec1" || h == "exec2" || h == "exec3") << h;
        // Every chosen machine's starter ran the step to its end.
        for (const std::string &h : hosts) {
            size_t i = 1;
            while (i < machines.size() && machines[i].first != h) i++;
            ASSERT_LT(i, machines.size());
            bool ended = false;
            if (DIR *dir = opendir((host_dir(i) + "/log").c_str())) {
                while (struct dirent *e = readdir(dir)) {
                    if (strncmp(e->d_name, "StarterLog", 10) != 0) continue;
                    std::string t = log(i, e->d_name);
                    if (t.find(step + " Sending COMPLETED status") != std::string::npos)
                        ended = true;
                }
                closedir(dir);
            }
            EXPECT_TRUE(ended) << h << " did not end " << step << logs();
        }
    }

    for (size_t i = 0; i < masters.size(); i++) {
        kill(masters[i]->pid(), SIGTERM);
        ASSERT_TRUE(masters[i]->wait_exit(30000)) << machines[i].first << logs();
    }
}

// The default scheduler places steps of one task per node.
TEST_F(ParallelJobsE2eTest, TwoAndThreeNodeStepsRunOnTheChosenMachinesAndEndCompleted) {
    run_cases({{"two", 2, 1}, {"three", 3, 1}});
}

// The backfill scheduler places them too, and two tasks on one node.
TEST_F(ParallelJobsBackfillE2eTest, NodeStepsAndTwoTasksOnOneNodeRunAndEndCompleted) {
    run_cases({{"two", 2, 1}, {"three", 3, 1}, {"pair", 1, 2}});
}

}  // namespace
