// Faults on an execute host while every slot runs a step, on the shared
// cluster (testing/HostCluster.h): the startd of ex1 killed with SIGKILL
// (its master starts another), a starter on ex1 killed with SIGKILL, and
// ex1's master killed with SIGKILL and started again. Before the fault the
// user has cancelled a step that ran on ex1; in three more cases the
// cancel is still under way when the fault comes (ex1's master and startd
// down, or the negotiator or the schedd killed right after it). After
// each, as a user sees it: mzq lists every step; no host runs more of the
// steps than it has slots (counted from the owner's processes on it); the
// cancelled step stays ended (never listed as waiting or running again,
// one Removed record in the history, its program never started again);
// every step ends once (one history record, its output written once); a
// step submitted after the fault runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ScriptProcesses.h"
#include "testing/SeenProcess.h"

namespace {

using mztest::HostCluster;

const char *const user = "mzuser1";
const char *const faulty = "ex1";
const int slots_per_host = 2;
const std::vector<std::string> exec_hosts = {"ex1", "ex2", "ex3"};

enum Fault { STARTD_KILLED, STARTER_KILLED, MASTER_KILLED };

class ExecuteHostFaultsE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        for (std::string &s : o.exec_stanzas)
            s = "  class = default(" + std::to_string(slots_per_host) + ")\n";
        o.config_extra["*"] = "RESTARTS_PER_HOUR = 20\n";
        return o;
    }

    void TearDown() override {
        // Every held step may end, so that none outlives the test.
        if (cluster) cluster->write_file(user, "GO", "");
        mztest::ClusterTest::TearDown();
    }

    std::string cmdline(pid_t pid) const {
        std::string cmd = mztest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        for (char &c : cmd)
            if (c == 0) c = ' ';
        return cmd;
    }
    // The processes of user on host whose command line holds what. A
    // process that is exiting has given up its memory, and with it its
    // command line, before it is a zombie: such a one is known by its name
    // in its stat line (a daemon's program name fits there whole), so a
    // startd still on its way out is not taken for gone.
    std::vector<pid_t> processes_with(const std::string &who, const std::string &host,
                                      const std::string &what) const {
        std::vector<pid_t> v;
        for (pid_t p : cluster->processes(who, host)) {
            std::string stat = mztest::read_file("/proc/" + std::to_string(p) + "/stat");
            size_t open = stat.find('(');
            size_t close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open ||
                close + 2 >= stat.size() || stat[close + 2] == 'Z')
                continue;
            std::string cmd = cmdline(p);
            if (cmd.empty()) cmd = stat.substr(open + 1, close - open - 1);
            if (cmd.find(what) != std::string::npos) v.push_back(p);
        }
        return v;
    }
    // The steps' programs that run on host: the starter runs the step's
    // staged copy of its script from the execute directory (each once, not
    // also its shell's forks).
    int steps_running_on(const std::string &host) const {
        std::vector<pid_t> scripts;
        for (pid_t p : processes_with(user, host, "/execute/"))
            if (cmdline(p).find(".sh") != std::string::npos) scripts.push_back(p);
        return int(mztest::without_forks(scripts).size());
    }
    int steps_running() const {
        int n = 0;
        for (const std::string &h : exec_hosts) n += steps_running_on(h);
        return n;
    }
    void expect_no_host_over_its_slots() const {
        for (const std::string &h : exec_hosts) {
            if (steps_running_on(h) <= slots_per_host) continue;
            // Again, and with what was seen, should the host still be over.
            std::string seen;
            for (pid_t p : processes_with(user, h, "/execute/"))
                seen += std::to_string(p) + " (parent " + std::to_string(mztest::parent_of(p)) +
                        "): " + cmdline(p) + "\n";
            EXPECT_LE(steps_running_on(h), slots_per_host) << h << "\n" << seen;
        }
    }

    // A job whose step notes each start with its host, runs until GO is
    // there and then notes, once, that it ran; its step id.
    std::string submit(const std::string &name) {
        HostCluster &c = *cluster;
        std::string home = c.home(user);
        std::string script = c.write_file(user, name + ".sh",
                                          "#!/bin/sh\necho \"start $(hostname)\" >> " + home + "/" +
                                              name + ".starts\nwhile [ ! -f " + home +
                                              "/GO ]; do sleep 0.2; done\nhostname >> " + home +
                                              "/" + name + ".ran\n",
                                          0755);
        std::string jcf =
            c.write_file(user, name + ".cmd",
                         "# @ job_name = " + name + "\n# @ executable = " + script +
                             "\n# @ output = " + home + "/" + name + ".out\n# @ error = " + home +
                             "/" + name + ".err\n# @ initialdir = " + home +
                             "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:10:00\n# @ queue\n");
        mztest::Outcome out;
        std::string job = c.submit(user, jcf, &out);
        EXPECT_FALSE(job.empty()) << out.out;
        names[job + ".0"] = name;
        return job + ".0";
    }

    std::string started(const std::string &step) const {
        return mztest::read_file(cluster->home(user) + "/" + names.at(step) + ".starts");
    }

    // The state code mzq lists the step with, "" when it is not listed.
    std::string listed_state(const std::string &step) {
        mztest::Outcome q = cluster->run(user, "cm", "mzq", {"-f", "%id", "%st"});
        std::istringstream in(q.out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string id, st;
            if (words >> id >> st && id == step) return st;
        }
        return "";
    }

    // Every slot of every execute host runs a step and one more waits; the
    // step that runs on the faulty host is the one its user cancels. With
    // cancel, the user has cancelled it and the step that waited behind it
    // took its slot.
    void fill_every_slot(bool cancel = true) {
        HostCluster &c = *cluster;
        int slots = slots_per_host * int(exec_hosts.size());
        for (int n = 0; n <= slots + 1; n++) steps.push_back(submit("held" + std::to_string(n)));
        ASSERT_TRUE(mztest::wait_for([&] { return steps_running() == slots; }, 180000)) << c.logs();
        for (const std::string &s : steps)
            if (started(s) == std::string("start ") + faulty + "\n") cancelled = s;
        ASSERT_NE("", cancelled) << c.logs();
        steps.erase(std::find(steps.begin(), steps.end(), cancelled));
        // Listed as running, so that its not being listed later means it
        // ended.
        ASSERT_EQ("R", listed_state(cancelled)) << c.run(user, "cm", "mzq").out;
        if (!cancel) return;
        cancel_step();
        if (HasFatalFailure()) return;
        wait_cancelled_ended();
        expect_cancelled_stays_ended();
    }

    void cancel_step() {
        mztest::Outcome out = cluster->run(user, "cm", "mzcancel", {cancelled});
        ASSERT_EQ(0, out.status) << out.out << cluster->logs();
    }

    // The cancelled step has its history record and its slot runs the step
    // that waited.
    void wait_cancelled_ended() {
        HostCluster &c = *cluster;
        int slots = slots_per_host * int(exec_hosts.size());
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                for (const HostCluster::HistoryRecord &r : c.history_records())
                    if (r.step == cancelled) return steps_running() == slots;
                return false;
            },
            120000))
            << c.run(user, "cm", "mzq").out << c.logs();
    }

    // The cancelled step is ended as its user sees it: no longer listed, or
    // listed as removed (never as waiting, on its way or running again),
    // one record in the history, Removed, and its program was started once
    // and never ran to its end.
    void expect_cancelled_stays_ended() {
        HostCluster &c = *cluster;
        std::string st = listed_state(cancelled);
        EXPECT_EQ(1u, std::set<std::string>({"", "RM", "CA"}).count(st))
            << cancelled << " listed as " << st << "\n"
            << c.run(user, "cm", "mzq").out;
        int records = 0;
        for (const HostCluster::HistoryRecord &r : c.history_records())
            if (r.step == cancelled) {
                records++;
                EXPECT_TRUE(r.state == int(Step::REMOVED) || r.state == int(Step::CANCELED))
                    << Step::stateName(r.state);
            }
        EXPECT_EQ(1, records) << cancelled;
        EXPECT_EQ(std::string("start ") + faulty + "\n", started(cancelled)) << cancelled;
        EXPECT_EQ("", mztest::read_file(c.home(user) + "/" + names[cancelled] + ".ran"));
    }

    // The faulty host's new startd has taken back both of its steps.
    void settled_by_adoption() {
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                return cluster->count_in_log(faulty, "StartLog",
                                             "outlived the earlier startd; adopted") >=
                       size_t(slots_per_host);
            },
            60000))
            << cluster->logs();
    }

    // host's master killed with SIGKILL; returns once its startd, which goes
    // with it, is gone.
    void kill_master(const std::string &host) {
        mztest::Child *m = cluster->master(host);
        ASSERT_NE(nullptr, m);
        ASSERT_EQ(0, kill(m->pid(), SIGKILL));
        ASSERT_TRUE(m->wait_exit(30000));
        ASSERT_TRUE(mztest::wait_for(
            [&] { return processes_with("root", host, "Miroz_startd").empty(); }, 30000))
            << cluster->logs();
    }

    // Every slot filled, the faulty host's master killed, then a step of it
    // cancelled.
    void cancel_with_its_host_down() {
        fill_every_slot(false);
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(kill_master(faulty));
        cancel_step();
    }

    void inject(Fault fault) {
        HostCluster &c = *cluster;
        if (fault == STARTD_KILLED) {
            ASSERT_TRUE(c.kill_daemon(faulty, "Miroz_startd", SIGKILL)) << c.logs();
            settled_by_adoption();
        } else if (fault == STARTER_KILLED) {
            std::vector<pid_t> starters = processes_with("root", faulty, "Miroz_starter");
            ASSERT_FALSE(starters.empty()) << c.logs();
            // The cancelled step's starter has ended before (the startd logs
            // that before it reports the step's end).
            size_t ended = c.count_in_log(faulty, "StartLog", "its starter ended (status");
            ASSERT_EQ(0, kill(starters.front(), SIGKILL));
            // Settled once its recovering starter has ended what was left
            // and reported the step's end (no other step ends before GO).
            ASSERT_TRUE(mztest::wait_for(
                [&] {
                    return c.count_in_log(faulty, "StartLog", "its starter ended (status") >=
                           ended + 1;
                },
                60000))
                << c.logs();
        } else {
            // Its startd goes with it; the steps run on under their starters.
            ASSERT_NO_FATAL_FAILURE(kill_master(faulty));
            EXPECT_EQ(slots_per_host, steps_running_on(faulty));
            ASSERT_TRUE(c.start_master(faulty)) << c.logs();
            settled_by_adoption();
        }
    }

    // What a user sees after the fault.
    void check_after_fault() {
        HostCluster &c = *cluster;
        mztest::Outcome q;
        bool listed = mztest::wait_for(
            [&] {
                q = c.run(user, "cm", "mzq");
                if (q.status != 0) return false;
                for (const std::string &s : steps)
                    if (q.out.find(s + " ") == std::string::npos) return false;
                return true;
            },
            60000);
        EXPECT_TRUE(listed) << q.out << c.logs();
        expect_cancelled_stays_ended();
        // The faulty host is back to its slots (its steps run on or were
        // replaced) without ever holding more.
        bool back = mztest::wait_for(
            [&] {
                expect_no_host_over_its_slots();
                return steps_running_on(faulty) == slots_per_host;
            },
            120000);
        EXPECT_TRUE(back) << c.logs();
        steps.push_back(submit("after"));
        c.write_file(user, "GO", "");
        std::map<std::string, int> records;
        bool all = mztest::wait_for(
            [&] {
                expect_no_host_over_its_slots();
                records.clear();
                for (const HostCluster::HistoryRecord &r : c.history_records()) records[r.step]++;
                for (const std::string &s : steps)
                    if (!records.count(s)) return false;
                return true;
            },
            180000);
        ASSERT_TRUE(all) << "steps missing from the history" << c.logs();
        for (const std::string &s : steps) {
            EXPECT_EQ(1, records[s]) << s;
            EXPECT_EQ(int(Step::COMPLETED), c.history()[s].state) << s;
            // Its program ran to its end once.
            std::string ran = mztest::read_file(c.home(user) + "/" + names[s] + ".ran");
            EXPECT_EQ(1u, HostCluster::count_of(ran, "\n")) << names[s] << ": " << ran;
        }
        // A while later nothing more has come to the history, and the
        // cancelled step is still ended.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(steps.size() + 1, c.history_records().size());
        expect_cancelled_stays_ended();
    }

    // Every slot filled and a step cancelled, then the fault, then what a
    // user sees after it.
    void with_every_slot_filled(Fault fault) {
        fill_every_slot();
        if (HasFatalFailure()) return;
        inject(fault);
        if (HasFatalFailure()) return;
        check_after_fault();
    }

    std::vector<std::string> steps;  // every step but the cancelled one
    std::string cancelled;
    std::map<std::string, std::string> names;  // step id -> job name
};

TEST_F(ExecuteHostFaultsE2eTest, AStartdKilledWithSigkillLosesNoStepAndRunsNoneTwice) {
    with_every_slot_filled(STARTD_KILLED);
}

TEST_F(ExecuteHostFaultsE2eTest, AStarterKilledWithSigkillLeavesNoOrphanAndItsStepEndsOnce) {
    with_every_slot_filled(STARTER_KILLED);
}

TEST_F(ExecuteHostFaultsE2eTest, AMasterKilledWithSigkillRejoinsWithItsSteps) {
    with_every_slot_filled(MASTER_KILLED);
}

// The user cancels a running step while its host's master and startd are
// down: the cancel cannot reach the host, and the step is listed Remove
// Pending while its program runs on under its starter. Once the master is
// started again its new startd adopts the starter and the step ends, once,
// removed, without its program running to its end or starting again.
TEST_F(ExecuteHostFaultsE2eTest,
       AStepCancelledWhileItsHostsMasterIsDownEndsOnceWhenTheHostRejoins) {
    HostCluster &c = *cluster;
    ASSERT_NO_FATAL_FAILURE(cancel_with_its_host_down());
    std::string st;
    EXPECT_TRUE(mztest::wait_for([&] { return (st = listed_state(cancelled)) == "RP"; }, 60000))
        << cancelled << " listed as " << st << "\n"
        << c.run(user, "cm", "mzq").out << c.logs();
    EXPECT_EQ(slots_per_host, steps_running_on(faulty));
    for (const HostCluster::HistoryRecord &r : c.history_records())
        EXPECT_NE(cancelled, r.step) << "ended while its program still runs";
    ASSERT_TRUE(c.start_master(faulty)) << c.logs();
    wait_cancelled_ended();
    if (HasFatalFailure()) return;
    check_after_fault();
}

// The same, with the host down until the schedd has given the removal up
// (its order could not reach the host, or its wait, twice the starters'
// termination wait, here 4 s, ran out) and ended the step: once the master
// is started again, the step's program, still running under its adopted
// starter, is ended there before it runs to its end, and its slot is not
// given to another step while it runs.
class CancelPastTheRemoveWaitE2eTest : public ExecuteHostFaultsE2eTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o = ExecuteHostFaultsE2eTest::options();
        o.config_extra["*"] += "STARTER_TERMINATE_WAIT = 2\n";
        return o;
    }
};

TEST_F(CancelPastTheRemoveWaitE2eTest, AStepCancelledWhileItsHostIsDownIsEndedThereWhenItRejoins) {
    HostCluster &c = *cluster;
    ASSERT_NO_FATAL_FAILURE(cancel_with_its_host_down());
    // The schedd has given up on the host: the step has its record.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            for (const HostCluster::HistoryRecord &r : c.history_records())
                if (r.step == cancelled) return true;
            return false;
        },
        60000))
        << c.logs();
    EXPECT_EQ(slots_per_host, steps_running_on(faulty));
    ASSERT_TRUE(c.start_master(faulty)) << c.logs();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return processes_with(user, faulty, "/execute/" + cancelled + "/").empty(); }, 60000))
        << c.logs();
    wait_cancelled_ended();
    if (HasFatalFailure()) return;
    check_after_fault();
}

// The user cancels a running step and the negotiator, or the schedd, is
// killed with SIGKILL right after, with the cancel on its way; its master
// starts it again. The step ends once, removed, and never runs again; the
// others run on.
class CancelAsTheCentralManagerFailsE2eTest : public ExecuteHostFaultsE2eTest {
  protected:
    void cancel_then_kill(const std::string &program) {
        fill_every_slot(false);
        if (HasFatalFailure()) return;
        cancel_step();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cluster->kill_daemon("cm", program, SIGKILL)) << cluster->logs();
        wait_cancelled_ended();
        if (HasFatalFailure()) return;
        check_after_fault();
    }
};

TEST_F(CancelAsTheCentralManagerFailsE2eTest,
       ACancelJustBeforeTheNegotiatorIsKilledEndsTheStepOnce) {
    cancel_then_kill("Miroz_negotiator");
}

TEST_F(CancelAsTheCentralManagerFailsE2eTest, ACancelJustBeforeTheScheddIsKilledEndsTheStepOnce) {
    cancel_then_kill("Miroz_schedd");
}

// The job ends while its starter cannot see it (stopped), and the starter is
// then killed: the job's exit status is not lost with its starter, so the
// step ends Completed with the job's own exit code and does not run again.
// The same when the startd was killed and started again before: the starter
// the new startd adopted is no child of it, and the job's end is kept by
// the starter's keeper, which the startd's death left in place.
class JobEndsAsItsStarterIsKilledE2eTest : public ExecuteHostFaultsE2eTest {
  protected:
    // A job of the user's that notes its pid and host, waits for GO, notes
    // its host in quick.ran, runs last (a line or none) and exits with 3;
    // its id, once its pid and host are noted ("" if they never were).
    std::string submit_quick(const std::string &last, pid_t &pid, std::string &host) {
        HostCluster &c = *cluster;
        std::string home = c.home(user);
        std::string script = c.write_file(user, "quick.sh",
                                          "#!/bin/sh\necho \"$$ $(hostname)\" > " + home +
                                              "/quick.pid\nwhile [ ! -f " + home +
                                              "/GO ]; do sleep 0.2; done\nhostname >> " + home +
                                              "/quick.ran\n" + last + "exit 3\n",
                                          0755);
        std::string jcf = c.write_file(
            user, "quick.cmd",
            "# @ job_name = quick\n# @ executable = " + script + "\n# @ output = " + home +
                "/quick.out\n# @ error = " + home + "/quick.err\n# @ initialdir = " + home +
                "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:10:00\n# @ queue\n");
        mztest::Outcome out;
        std::string job = c.submit(user, jcf, &out);
        EXPECT_FALSE(job.empty()) << out.out;
        if (job.empty()) return job;
        bool noted = mztest::wait_for(
            [&] {
                std::istringstream in(mztest::read_file(home + "/quick.pid"));
                return bool(in >> pid >> host) && pid > 0;
            },
            180000);
        EXPECT_TRUE(noted) << c.logs();
        return noted ? job : "";
    }
    // A while later nothing more has come to the history than step's one
    // record, Completed with the job's exit code: it did not run again.
    void expect_completed_once(const std::string &step) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::vector<HostCluster::HistoryRecord> records = cluster->history_records();
        ASSERT_EQ(1u, records.size()) << cluster->logs();
        EXPECT_EQ(step, records[0].step);
        EXPECT_EQ(int(Step::COMPLETED), records[0].state) << Step::stateName(records[0].state);
        EXPECT_EQ(3 << 8, records[0].completion_code);
    }
    void run_case(bool startd_restarted_first) {
        HostCluster &c = *cluster;
        std::string home = c.home(user);
        pid_t pid = 0;
        std::string host;
        std::string job = submit_quick("", pid, host);
        ASSERT_FALSE(job.empty());
        std::string step = job + ".0";
        if (startd_restarted_first) {
            ASSERT_TRUE(c.kill_daemon(host, "Miroz_startd", SIGKILL)) << c.logs();
            ASSERT_TRUE(mztest::wait_for(
                [&] {
                    return c.count_in_log(host, "StartLog",
                                          "outlived the earlier startd; adopted") >= 1;
                },
                60000))
                << c.logs();
        }
        std::vector<pid_t> starters = processes_with("root", host, "Miroz_starter");
        ASSERT_EQ(1u, starters.size()) << host << c.logs();
        auto state_of = [](pid_t p) {
            std::string stat = mztest::read_file("/proc/" + std::to_string(p) + "/stat");
            size_t close = stat.rfind(')');
            return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
        };
        // The starter stopped, the job ends: it waits as a zombie of the
        // stopped starter, which is then killed.
        ASSERT_EQ(0, kill(starters.front(), SIGSTOP));
        c.write_file(user, "GO", "");
        bool ended = mztest::wait_for([&] { return state_of(pid) == 'Z'; }, 60000);
        ASSERT_EQ(0, kill(starters.front(), SIGKILL));
        ASSERT_TRUE(ended) << c.logs();

        ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
        // A while later nothing more has come to the history: it did not run
        // again.
        ASSERT_TRUE(mztest::wait_for(
            [&] { return c.count_in_log(host, "StartLog", "its starter ended (status") >= 1; },
            60000))
            << c.logs();
        // Nothing of the job is left behind, not even its zombie.
        EXPECT_TRUE(mztest::wait_for([&] { return state_of(pid) == '?'; }, 60000))
            << state_of(pid) << c.logs();
        ASSERT_NO_FATAL_FAILURE(expect_completed_once(step));
        EXPECT_EQ(1u, HostCluster::count_of(mztest::read_file(home + "/quick.ran"), "\n"));
    }
};

// The host's master is killed (its startd goes with it), then the job's
// starter, and the job ends while nothing of the host's daemons runs above
// it: the starter's keeper, which outlives them, keeps the job's end, and
// once the master is started again the step ends Completed with the job's
// exit code, once.
TEST_F(JobEndsAsItsStarterIsKilledE2eTest,
       WithItsMasterKilledAJobThatEndsWhileItsStarterIsDeadEndsWithItsExitCodeOnce) {
    HostCluster &c = *cluster;
    std::string home = c.home(user);
    pid_t pid = 0;
    std::string host;
    std::string job = submit_quick("echo done\n", pid, host);
    ASSERT_FALSE(job.empty());
    mztest::SeenProcess task(pid);
    ASSERT_NO_FATAL_FAILURE(kill_master(host));
    std::vector<pid_t> starters = processes_with("root", host, "Miroz_starter");
    ASSERT_EQ(1u, starters.size()) << host << c.logs();
    mztest::SeenProcess starter(starters.front());
    starter.signal(SIGKILL);
    ASSERT_TRUE(mztest::wait_for([&] { return !starter.running(); }, 30000));
    c.write_file(user, "GO", "");
    ASSERT_TRUE(mztest::wait_for([&] { return !task.running(); }, 60000)) << c.logs();
    ASSERT_TRUE(c.start_master(host)) << c.logs();

    ASSERT_TRUE(c.wait_history(1, 180000)) << c.logs();
    ASSERT_NO_FATAL_FAILURE(expect_completed_once(job + ".0"));
    // A line for each host it ran on.
    std::string ran = mztest::read_file(home + "/quick.ran");
    EXPECT_EQ(1u, HostCluster::count_of(ran, "\n")) << ran << c.logs();
    EXPECT_EQ("done\n", mztest::read_file(home + "/quick.out"));
}

TEST_F(JobEndsAsItsStarterIsKilledE2eTest,
       AJobThatEndsAsItsStarterIsKilledEndsWithItsExitCodeOnce) {
    run_case(false);
}

TEST_F(JobEndsAsItsStarterIsKilledE2eTest,
       AfterAStartdRestartAJobThatEndsAsItsAdoptedStarterIsKilledEndsWithItsExitCodeOnce) {
    run_case(true);
}

}  // namespace
