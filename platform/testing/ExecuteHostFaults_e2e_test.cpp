// Faults on an execute machine while every slot runs a step: the startd
// killed with SIGKILL (its master starts another), one starter killed with
// SIGKILL, and the machine's master killed with SIGKILL and started again.
// A central manager (negotiator and schedd) and two execute machines with
// two slots each, every machine in namespaces of its own
// (testing/NetHosts.h). After each fault, as a user sees it: mzq lists
// every step; no machine runs more of the steps than it has slots (counted
// from the processes on it); every step ends once (one history record, its
// output written once); a step submitted afterwards runs.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

const size_t central = 0, faulty = 1;
const int slots_per_machine = 2;
const std::vector<std::pair<std::string, std::string>> machines = {
    {"central", "10.79.0.1"}, {"exec1", "10.79.0.2"}, {"exec2", "10.79.0.3"}};

enum Fault { STARTD_KILLED, STARTER_KILLED, MASTER_KILLED };

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The pid after the last "what" in text; 0 when there is none.
pid_t last_pid_after(const std::string &text, const std::string &what) {
    size_t at = text.rfind(what);
    return at == std::string::npos ? 0 : pid_t(atoi(text.c_str() + at + what.size()));
}

class ExecuteHostFaultsE2eTest : public ::testing::Test {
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

        jobdir = cluster.dir() + "/jobs";
        ASSERT_EQ(0, mkdir(jobdir.c_str(), 0755));
        ASSERT_EQ(0, chown(jobdir.c_str(), owner_uid, owner_gid));
        std::string bindir = cluster.dir() + "/bin";
        ASSERT_EQ(0, mkdir(bindir.c_str(), 0755));
        for (const std::string &p :
             {master_path, negotiator_path, schedd_path, startd_path, starter_path, checkpriv_path})
            ASSERT_EQ(0, symlink(p.c_str(), (bindir + p.substr(p.rfind('/'))).c_str()));

        std::string admin = machines[central].first + ": type = machine\n";
        for (size_t i = 1; i < machines.size(); i++)
            admin += machines[i].first + ": type = machine\n  class = default(" +
                     std::to_string(slots_per_machine) + ")\n";
        mztest::TestCluster::write_file(cluster.admin_file(), admin);
        chmod(cluster.admin_file().c_str(), 0644);

        int startd_port = mztest::free_loopback_port();
        ASSERT_GT(startd_port, 0);
        for (size_t i = 0; i < hosts.size(); i++) {
            std::string d = host_dir(i);
            ASSERT_EQ(0, mkdir(d.c_str(), 0755));
            for (const char *sub : {"/log", "/spool", "/mail"})
                ASSERT_EQ(0, mkdir((d + sub).c_str(), 0700)) << d + sub;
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
                "RESTARTS_PER_HOUR = 20\n"
                "MASTER_DEBUG = D_FULLDEBUG\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\n"
                "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\n"
                "STARTER_DEBUG = D_FULLDEBUG\nMin_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n"
                "STARTD_INTERVAL = 2\n";
            for (const char *k : {"NEGOTIATOR_PORT", "NEGOTIATOR_UPDATE_PORT", "SCHEDD_PORT",
                                  "SCHEDD_UPDATE_PORT", "MASTER_PORT", "MASTER_HEARTBEAT_PORT"})
                text += std::string(k) + " = " + std::to_string(cluster.port(k)) + "\n";
            mztest::TestCluster::write_file(config(i), text);
            chmod(config(i).c_str(), 0644);
        }
    }

    void TearDown() override {
        // Let every held step end, so that no job outlives the test.
        if (!jobdir.empty()) mztest::TestCluster::write_file(jobdir + "/GO", "");
        for (auto &m : masters) m.reset();
        // What a killed master's daemons or a killed starter left.
        for (size_t i = 0; i < hosts.size(); i++)
            for (pid_t p : processes_on(i, "")) kill(p, SIGKILL);
        hosts.stop();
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
    // The master runs on its terminal (-t): its log is its output.
    std::string master_out(size_t i) const {
        return mztest::read_file(host_dir(i) + "/master.out");
    }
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
        if (masters.size() <= i) masters.resize(i + 1);
        masters[i] = std::move(m);
    }

    mztest::Outcome command(const std::string &program, const std::vector<std::string> &args) {
        return mztest::run_as(owner_uid, owner_gid, program, args, config(central),
                              [this] { return hosts.enter(central); });
    }

    // How often each step is in the schedd's job history.
    std::map<std::string, int> history_records() const {
        std::map<std::string, int> steps;
        std::string file = host_dir(central) + "/spool/history";
        JobHistoryReader r(file.c_str());
        if (r.open() != 0) return steps;
        int status = 0;
        while (Job *j = r.next(status)) {
            UiLink<Step> *cur = nullptr;
            for (Step *st = j->getFirstStep(cur); st; st = j->getNextStep(cur))
                steps[std::string(st->id().data())]++;
            j->rel_ref("JobHistoryReader");
        }
        return steps;
    }

    // The processes on machine i (in its host-name namespace) whose command
    // line holds what ("" for all of them but the namespace's holder).
    std::vector<pid_t> processes_on(size_t i, const std::string &what) const {
        std::vector<pid_t> v;
        std::string holder = hosts.pid(i);
        char want[128] = {0};
        if (readlink(("/proc/" + holder + "/ns/uts").c_str(), want, sizeof want - 1) <= 0) return v;
        DIR *dir = opendir("/proc");
        if (!dir) return v;
        while (struct dirent *de = readdir(dir)) {
            pid_t pid = pid_t(atoi(de->d_name));
            if (pid <= 0 || std::to_string(pid) == holder) continue;
            char ns[128] = {0};
            std::string base = "/proc/" + std::to_string(pid);
            if (readlink((base + "/ns/uts").c_str(), ns, sizeof ns - 1) <= 0) continue;
            if (strcmp(ns, want) != 0) continue;
            std::string stat = mztest::read_file(base + "/stat");
            size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
                continue;
            std::string cmd = mztest::read_file(base + "/cmdline");
            for (char &c : cmd)
                if (c == 0) c = ' ';
            if (what.empty() || cmd.find(what) != std::string::npos) v.push_back(pid);
        }
        closedir(dir);
        return v;
    }
    std::string process_list(size_t i) const {
        std::string out;
        for (pid_t p : processes_on(i, "")) {
            std::string cmd = mztest::read_file("/proc/" + std::to_string(p) + "/cmdline");
            for (char &c : cmd)
                if (c == 0) c = ' ';
            out += std::to_string(p) + " " + cmd + "\n";
        }
        return out;
    }
    // The user's programs of the steps that run on machine i.
    // (the starter runs the step's staged copy of its script).
    int steps_running_on(size_t i) const {
        int n = 0;
        for (pid_t p : processes_on(i, "/execute/")) {
            std::string cmd = mztest::read_file("/proc/" + std::to_string(p) + "/cmdline");
            if (cmd.find(".sh") != std::string::npos && cmd.find("Miroz_") == std::string::npos)
                n++;
        }
        return n;
    }

    // Submits a job whose step runs until GO is there and then notes once,
    // in its own file, that it ran; its step id.
    std::string submit(const std::string &name) {
        std::string script = jobdir + "/" + name + ".sh";
        mztest::TestCluster::write_file(script, "#!/bin/sh\nwhile [ ! -f " + jobdir +
                                                    "/GO ]; do sleep 0.2; done\n"
                                                    "hostname >> " +
                                                    jobdir + "/" + name + ".ran\n");
        chmod(script.c_str(), 0755);
        std::string jcf = jobdir + "/" + name + ".cmd";
        mztest::TestCluster::write_file(
            jcf, "# @ job_name = " + name + "\n# @ executable = " + script +
                     "\n# @ output = " + jobdir + "/" + name + ".out\n# @ error = " + jobdir + "/" +
                     name + ".err\n# @ initialdir = " + jobdir +
                     "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:10:00\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
        mztest::Outcome sub = command(mzsubmit_path, {jcf});
        EXPECT_EQ(0, sub.status) << sub.out;
        std::string::size_type at = sub.out.find("job \"");
        if (at == std::string::npos) {
            ADD_FAILURE() << sub.out;
            return std::string();
        }
        return sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5) + ".0";
    }

    // Every slot of both execute machines runs a step, and one more waits.
    void fill_every_slot() {
        for (size_t i = 0; i < machines.size(); i++) {
            start_master(i);
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(mztest::wait_for_log_line(host_dir(central) + "/log/ScheddLog",
                                              "init_wakeup_timers:", 60000))
            << logs();
        for (size_t i = 1; i < machines.size(); i++)
            ASSERT_TRUE(mztest::wait_for_log_line(host_dir(central) + "/log/CMLog",
                                                  "Marking startd available in machine object "
                                                  "for " +
                                                      machines[i].first,
                                                  60000))
                << logs();
        int slots = slots_per_machine * int(machines.size() - 1);
        for (int n = 0; n <= slots; n++) steps.push_back(submit("held" + std::to_string(n)));
        ASSERT_TRUE(mztest::wait_for(
            [&] { return steps_running_on(1) + steps_running_on(2) == slots; }, 120000))
            << process_list(1) << process_list(2);
    }

    // What a user sees after the fault: mzq lists every step; no machine
    // runs more steps than its slots, now or while the fault settles; once
    // the steps may end, each ends exactly once, and a step submitted after
    // the fault runs too.
    void check_after_fault() {
        mztest::Outcome q;
        bool listed = mztest::wait_for(
            [&] {
                q = command(mzq_path, {});
                if (q.status != 0) return false;
                for (const std::string &s : steps)
                    if (q.out.find(s + " ") == std::string::npos) return false;
                return true;
            },
            60000);
        EXPECT_TRUE(listed) << q.out << logs();
        // The faulty machine comes back to its slots (its steps run again
        // or are replaced) without ever holding more.
        bool back = mztest::wait_for(
            [&] {
                for (size_t i = 1; i < machines.size(); i++)
                    EXPECT_LE(steps_running_on(i), slots_per_machine) << machines[i].first;
                return steps_running_on(faulty) == slots_per_machine;
            },
            120000);
        EXPECT_TRUE(back) << logs();
        steps.push_back(submit("after"));
        mztest::TestCluster::write_file(jobdir + "/GO", "");
        std::map<std::string, int> recorded;
        bool all = mztest::wait_for(
            [&] {
                for (size_t i = 1; i < machines.size(); i++)
                    EXPECT_LE(steps_running_on(i), slots_per_machine) << machines[i].first;
                recorded = history_records();
                for (const std::string &s : steps)
                    if (!recorded.count(s)) return false;
                return true;
            },
            180000);
        ASSERT_TRUE(all) << "steps missing from the history" << logs();
        for (const std::string &s : steps) EXPECT_EQ(1, recorded[s]) << s;
        // Each step's program ran to its end once.
        for (size_t n = 0; n < steps.size(); n++) {
            std::string name = n + 1 == steps.size() ? "after" : "held" + std::to_string(n);
            std::string ran = mztest::read_file(jobdir + "/" + name + ".ran");
            EXPECT_EQ(1, count_of(ran, "\n")) << name << ": " << ran << logs();
        }
        // A while later nothing has been added to the history.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        for (auto &r : history_records()) EXPECT_EQ(1, r.second) << r.first;
    }

    // The faulty machine's new startd has taken back both of its steps.
    void settled_by_adoption() {
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                return count_of(log(faulty, "StartLog"), "outlived the earlier startd; adopted") >=
                       slots_per_machine;
            },
            60000))
            << logs();
    }

    void inject(Fault fault) {
        if (fault == STARTD_KILLED) {
            pid_t startd = last_pid_after(master_out(faulty), "Miroz_startd started, pid = ");
            ASSERT_GT(startd, 0) << logs();
            ASSERT_EQ(0, kill(startd, SIGKILL));
            ASSERT_TRUE(mztest::wait_for(
                [&] { return count_of(master_out(faulty), "Miroz_startd started") >= 2; }, 30000))
                << logs();
        } else if (fault == STARTER_KILLED) {
            std::vector<pid_t> starters = processes_on(faulty, "Miroz_starter");
            ASSERT_FALSE(starters.empty()) << logs();
            ASSERT_EQ(0, kill(starters.front(), SIGKILL));
            // Settled once its recovering starter has ended what was left
            // and reported the step's end (no other step ends before GO).
            ASSERT_TRUE(mztest::wait_for(
                [&] { return count_of(log(faulty, "StartLog"), "its starter ended (status") >= 1; },
                60000))
                << logs();
        } else {
            ASSERT_EQ(0, kill(masters[faulty]->pid(), SIGKILL));
            ASSERT_TRUE(masters[faulty]->wait_exit(30000));
            // Its startd goes with it; the steps run on under their starters.
            ASSERT_TRUE(mztest::wait_for(
                [&] { return processes_on(faulty, "Miroz_startd").empty(); }, 30000))
                << logs();
            EXPECT_EQ(slots_per_machine, steps_running_on(faulty));
            start_master(faulty);
            if (HasFatalFailure()) return;
            settled_by_adoption();
        }
    }

    mztest::TestCluster cluster;
    mztest::NetHosts hosts;
    std::vector<std::unique_ptr<mztest::Child>> masters;
    std::vector<std::string> steps;
    std::string jobdir;
    uid_t owner_uid = 0;
    gid_t owner_gid = 0;
};

TEST_F(ExecuteHostFaultsE2eTest, AStartdKilledWithSigkillLosesNoStepAndRunsNoneTwice) {
    fill_every_slot();
    if (HasFatalFailure()) return;
    inject(STARTD_KILLED);
    if (HasFatalFailure()) return;
    check_after_fault();
}

TEST_F(ExecuteHostFaultsE2eTest, AStarterKilledWithSigkillLeavesNoOrphanAndItsStepEndsOnce) {
    fill_every_slot();
    if (HasFatalFailure()) return;
    inject(STARTER_KILLED);
    if (HasFatalFailure()) return;
    check_after_fault();
}

TEST_F(ExecuteHostFaultsE2eTest, AMasterKilledWithSigkillRejoinsWithItsSteps) {
    fill_every_slot();
    if (HasFatalFailure()) return;
    inject(MASTER_KILLED);
    if (HasFatalFailure()) return;
    check_after_fault();
}

}  // namespace
