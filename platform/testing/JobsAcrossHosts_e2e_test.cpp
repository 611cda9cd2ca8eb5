// Jobs across machines: a central manager (its master starts the
// negotiator and the schedd) and two execute machines (each master starts
// a startd, which runs the starters), each machine in a network and
// host-name namespace of its own with directories and a configuration of
// its own (testing/NetHosts.h). Jobs submitted on the central manager run
// as their owner on both execute machines, end Completed in the schedd's
// job history, and mzq shows them ended. Skipped, with the reason, where
// the namespaces cannot be made.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
const std::vector<std::pair<std::string, std::string>> machines = {
    {"central", "10.78.0.1"}, {"exec1", "10.78.0.2"}, {"exec2", "10.78.0.3"}};

class JobsAcrossHostsE2eTest : public ::testing::Test {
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
        // run one step of the default class at a time, so that steps that
        // run at once are on different machines.
        std::string admin = machines[central].first + ": type = machine\n";
        for (size_t i = 1; i < machines.size(); i++)
            admin += machines[i].first + ": type = machine\n  class = default(1)\n";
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
                "STARTD_INTERVAL = 2\n";
            for (const char *k : {"NEGOTIATOR_PORT", "NEGOTIATOR_UPDATE_PORT", "SCHEDD_PORT",
                                  "SCHEDD_UPDATE_PORT", "MASTER_PORT", "MASTER_HEARTBEAT_PORT"})
                text += std::string(k) + " = " + std::to_string(cluster.port(k)) + "\n";
            mztest::TestCluster::write_file(config(i), text);
            // The commands read the configuration as the jobs' owner.
            chmod(config(i).c_str(), 0644);
        }
    }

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

    mztest::TestCluster cluster;
    mztest::NetHosts hosts;
    std::vector<std::unique_ptr<mztest::Child>> masters;
    std::string jobdir;
    uid_t owner_uid = 0;
    gid_t owner_gid = 0;
};

TEST_F(JobsAcrossHostsE2eTest, JobsRunOnBothExecuteMachinesAndEndCompletedInTheHistory) {
    for (size_t i = 0; i < machines.size(); i++) {
        start_master(i);
        if (HasFatalFailure()) return;
    }
    // The central manager's master starts the negotiator and the schedd;
    // each execute machine's master starts a startd, which reports to the
    // negotiator across the network.
    ASSERT_TRUE(logged(central, "CMLog", "MIROZ_NEGOTIATOR STARTING UP", 30000)) << logs();
    ASSERT_TRUE(logged(central, "ScheddLog", "init_wakeup_timers:", 30000)) << logs();
    for (size_t i = 1; i < machines.size(); i++)
        ASSERT_TRUE(logged(central, "CMLog",
                           "Marking startd available in machine object for " + machines[i].first,
                           30000))
            << logs();

    // Each job prints the name of the machine it ran on and runs long
    // enough that the next one finds that machine's one slot taken.
    std::string script = jobdir + "/job.sh";
    mztest::TestCluster::write_file(script, "#!/bin/sh\necho \"$(hostname) $(id -u)\"\nsleep 3\n");
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    const int jobs = 4;
    std::vector<std::string> steps;
    for (int n = 0; n < jobs; n++) {
        std::string name = "across" + std::to_string(n);
        std::string jcf = jobdir + "/" + name + ".cmd";
        mztest::TestCluster::write_file(
            jcf, "# @ job_name = " + name + "\n# @ executable = " + script +
                     "\n# @ output = " + jobdir + "/" + name + ".out\n# @ error = " + jobdir + "/" +
                     name + ".err\n# @ initialdir = " + jobdir +
                     "\n# @ shell = /bin/sh\n"
                     "# @ wall_clock_limit = 00:05:00\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
        mztest::Outcome sub = command(mzsubmit_path, {jcf});
        ASSERT_EQ(0, sub.status) << sub.out << logs();
        std::string::size_type at = sub.out.find("job \"");
        ASSERT_NE(std::string::npos, at) << sub.out;
        steps.push_back(sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5) + ".0");
    }

    // Every step ends Completed in the schedd's history.
    std::map<std::string, int> recorded;
    bool all_recorded = mztest::wait_for(
        [&] {
            recorded = history();
            for (const std::string &s : steps)
                if (!recorded.count(s)) return false;
            return true;
        },
        120000);
    ASSERT_TRUE(all_recorded) << "steps missing from the history" << logs();
    for (const std::string &s : steps)
        EXPECT_EQ(int(Step::COMPLETED), recorded[s]) << s << " " << Step::stateName(recorded[s]);

    // Each ran as its owner on an execute machine, and both machines ran some.
    std::set<std::string> ran_on;
    for (int n = 0; n < jobs; n++) {
        std::string out_file = jobdir + "/across" + std::to_string(n) + ".out";
        struct stat st;
        ASSERT_EQ(0, stat(out_file.c_str(), &st)) << out_file << logs();
        EXPECT_EQ(owner_uid, st.st_uid) << out_file;
        std::string text = mztest::read_file(out_file);
        std::string machine = text.substr(0, text.find(' '));
        EXPECT_EQ(machine + " " + std::to_string(owner_uid) + "\n", text) << out_file;
        ran_on.insert(machine);
    }
    EXPECT_EQ((std::set<std::string>{machines[1].first, machines[2].first}), ran_on) << logs();

    // mzq on the central manager lists each step Completed (C), or no
    // longer lists it.
    auto ended = [&](const std::string &listing) {
        for (const std::string &s : steps) {
            std::string::size_type at = listing.find(s + " ");
            if (at == std::string::npos) continue;
            std::string line = listing.substr(at, listing.find('\n', at) - at);
            if (line.find(" C ") == std::string::npos) return false;
        }
        return true;
    };
    mztest::Outcome q;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            q = command(mzq_path, {});
            return q.status == 0 && ended(q.out);
        },
        30000))
        << q.out << logs();

    // The masters end cleanly, and their daemons with them.
    for (size_t i = 0; i < masters.size(); i++) {
        kill(masters[i]->pid(), SIGTERM);
        ASSERT_TRUE(masters[i]->wait_exit(30000)) << machines[i].first << logs();
        EXPECT_TRUE(WIFEXITED(masters[i]->wait_status()) &&
                    WEXITSTATUS(masters[i]->wait_status()) == 0)
            << machines[i].first << " " << masters[i]->wait_status();
    }
}

}  // namespace
