// Restarts on the central manager lose nothing and run nothing twice. One
// step has completed, every slot of the execute hosts holds a running
// step, two more steps wait Idle and one was cancelled; then (1) the
// central manager's master is stopped with SIGTERM and started again, (2)
// the negotiator is killed with SIGKILL and its master starts it again, or
// (3) the schedd is killed with SIGKILL and started again. After each, as a
// user sees it: mzq lists every step that was queued or running, the
// running ones with their host (mzq, mzq -l's "Allocated Host:", mzq -f %h
// %nh, mzq -h <host>); no host runs more steps than it has slots (counted
// from the owner's processes there); the cancelled step stays ended and the
// completed one never runs again; once let go, every step ends exactly
// once (one history record, its output written once), and a step
// submitted after the restart runs too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/ScriptProcesses.h"

namespace {

using mztest::HostCluster;

const char *const kUser = "mzuser1";
const char *const kExecHosts[] = {"ex1", "ex2", "ex3"};

// The words of a text.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The line of a listing that starts with the step's id, "" when none.
std::string line_of(const std::string &listing, const std::string &step) {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = words_of(line);
        if (!w.empty() && w[0] == step) return line;
    }
    return "";
}

class CentralManagerRestartE2eTest : public mztest::ClusterTest {
  protected:
    // The negotiator logs its cycles ("Dispatching.").
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.config_extra["cm"] = "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n";
        return o;
    }

    // The steps of the test: one completed, every slot filled, two
    // waiting, one cancelled.
    struct Queue {
        std::string completed;
        std::vector<std::string> running;  // step ids
        std::vector<std::string> idle;
        std::string cancelled;
        // What the listings printed of the running and waiting steps
        // before the restart.
        std::map<std::string, std::string> listed;
    };

    std::string home() const { return cluster->home(kUser); }

    // A job that notes where it started (one line in its output, appended,
    // so a second start shows), then holds its slot until the release file
    // appears (bounded, so a forgotten job still ends).
    std::string job_file(const std::string &name) {
        HostCluster &c = *cluster;
        if (script.empty())
            script = c.write_file(
                kUser, "hold.sh",
                "#!/bin/sh\necho \"start $1 $(hostname)\" >> " + home() +
                    "/$1.starts\ni=0\nwhile [ ! -f " + home() + "/release ] && [ ! -f " + home() +
                    "/$1.go ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n",
                0755);
        return c.write_file(kUser, name + ".cmd",
                            "# @ job_name = " + name + "\n# @ executable = " + script +
                                "\n# @ arguments = " + name + "\n# @ output = " + home() + "/" +
                                name + ".out\n# @ error = " + home() + "/" + name +
                                ".err\n# @ initialdir = " + home() +
                                "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:10:00\n"
                                "# @ queue\n");
    }

    std::string submit(const std::string &name) {
        mztest::Outcome out;
        std::string job = cluster->submit(kUser, job_file(name), &out);
        EXPECT_NE("", job) << out.out << cluster->logs();
        names[job + ".0"] = name;
        return job.empty() ? "" : job + ".0";
    }

    mztest::Outcome mzq(const std::vector<std::string> &args = {}) {
        return cluster->run(kUser, "cm", "mzq", args);
    }

    // Step id to its state code and host in the standard listing, the host
    // from "mzq -f %id %st %h".
    std::map<std::string, std::pair<std::string, std::string>> listed() {
        std::map<std::string, std::pair<std::string, std::string>> out;
        mztest::Outcome q = mzq({"-f", "%id", "%st", "%h"});
        std::istringstream in(q.out);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> w = words_of(line);
            if (w.size() >= 2 && names.count(w[0]))
                out[w[0]] = {w[1], w.size() >= 3 ? w[2] : std::string()};
        }
        return out;
    }

    // The host each running step started on, from its starts file.
    std::string started_on(const std::string &step) {
        std::vector<std::string> w =
            words_of(mztest::read_file(home() + "/" + names[step] + ".starts"));
        return w.size() >= 3 ? w[2] : "";
    }

    // The job processes (the hold script, each once, not also its shell's
    // forks) of the user on a host.
    size_t jobs_on(const std::string &host) {
        std::vector<pid_t> seen;
        for (pid_t pid : cluster->processes(kUser, host)) {
            std::string cmd = mztest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmd.find("hold.sh") != std::string::npos) seen.push_back(pid);
        }
        return mztest::without_forks(seen).size();
    }

    // Fills the cluster: one running step per execute host (each has one
    // slot), two idle ones behind them and a cancelled one.
    Queue fill() {
        Queue q;
        // One that has ended before: it goes at once.
        cluster->write_file(kUser, "early.go", "");
        q.completed = submit("early");
        EXPECT_TRUE(cluster->wait_history(1, 120000)) << cluster->logs();
        for (int i = 0; i < 3; i++) q.running.push_back(submit("run" + std::to_string(i)));
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                auto l = listed();
                for (const std::string &s : q.running)
                    if (l[s].first != "R") return false;
                return true;
            },
            120000))
            << mzq().out << cluster->logs();
        for (int i = 0; i < 2; i++) q.idle.push_back(submit("wait" + std::to_string(i)));
        q.cancelled = submit("cancelled");
        mztest::Outcome cancel = cluster->run(kUser, "cm", "mzcancel", {q.cancelled});
        EXPECT_EQ(0, cancel.status) << cancel.out;
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                auto l = listed();
                return l.count(q.cancelled) == 0 || l[q.cancelled].first == "CA" ||
                       l[q.cancelled].first == "RM";
            },
            60000))
            << mzq().out;
        q.listed = listings(q);
        return q;
    }

    // What the listings print of each running and waiting step: its line
    // of the standard listing, its long listing and the schedd's listing
    // of a waiting one (a running step's CPU time goes on meanwhile).
    std::map<std::string, std::string> listings(const Queue &q) {
        std::map<std::string, std::string> out;
        const std::string standard = mzq().out;
        auto note = [&](const std::string &s, bool waiting) {
            out[s + ": mzq"] = line_of(standard, s);
            out[s + ": mzq -l"] = mzq({"-l", s}).out;
            if (waiting) out[s + ": mzq -x"] = line_of(mzq({"-x", s}).out, s);
        };
        for (const std::string &s : q.running) note(s, false);
        for (const std::string &s : q.idle) note(s, true);
        return out;
    }

    // Each listing after the restart reads as it did before, byte for byte.
    void expect_listed_as_before(const std::map<std::string, std::string> &before, const Queue &q) {
        std::map<std::string, std::string> after = listings(q);
        for (const auto &[what, text] : before) {
            EXPECT_NE("", text) << what;
            EXPECT_EQ(text, after[what]) << what;
        }
    }

    // What a user sees after the restart: every queued and running step
    // listed, the running ones on the host they started on, no host
    // running more than its one slot, the cancelled step ended.
    void check_after_restart(const Queue &q) {
        std::map<std::string, std::pair<std::string, std::string>> l;
        bool complete = mztest::wait_for(
            [&] {
                l = listed();
                for (const std::string &s : q.running)
                    if (l[s].first != "R" || l[s].second.empty()) return false;
                for (const std::string &s : q.idle)
                    if (l.count(s) == 0) return false;
                return true;
            },
            120000);
        ASSERT_TRUE(complete) << mzq().out << cluster->logs();
        expect_listed_as_before(q.listed, q);
        for (const std::string &s : q.running) {
            std::string host = started_on(s);
            EXPECT_EQ(host, l[s].second) << s;
            // The long listing and the host query say the same.
            mztest::Outcome lq = mzq({"-l", s});
            EXPECT_NE(std::string::npos, lq.out.find("Allocated Host: " + host)) << lq.out;
            mztest::Outcome hq = mzq({"-h", host});
            EXPECT_NE("", line_of(hq.out, s)) << hq.out;
            mztest::Outcome nh = mzq({"-f", "%id", "%nh"});
            std::vector<std::string> w = words_of(line_of(nh.out, s));
            EXPECT_EQ((std::vector<std::string>{s, "1"}), w) << nh.out;
        }
        for (const std::string &s : q.idle) EXPECT_EQ("I", l[s].first) << s << mzq().out;
        // Ended, or no longer listed; never waiting or on its way again.
        if (l.count(q.cancelled)) {
            EXPECT_EQ(
                0u, std::set<std::string>({"I", "R", "ST", "P", "NQ"}).count(l[q.cancelled].first))
                << mzq().out;
        }
        // A few negotiation cycles after the schedd's resend: still one
        // job on each host, and the waiting steps still wait.
        size_t cycles = cluster->count_in_log("cm", "CMLog", "Dispatching.\n");
        mztest::wait_for(
            [&] { return cluster->count_in_log("cm", "CMLog", "Dispatching.\n") >= cycles + 3; },
            60000);
        for (const char *h : kExecHosts) EXPECT_EQ(1u, jobs_on(h)) << h << cluster->logs();
        l = listed();
        for (const std::string &s : q.idle) EXPECT_EQ("I", l[s].first) << s << mzq().out;
    }

    // Lets the steps go, submits one more and waits until every step has
    // ended: each once in the history, each output written once, the
    // cancelled step Removed.
    void check_ends(const Queue &q) {
        std::string late = submit("late");
        cluster->write_file(kUser, "release", "");
        std::vector<std::string> all = q.running;
        all.insert(all.end(), q.idle.begin(), q.idle.end());
        all.push_back(late);
        ASSERT_TRUE(cluster->wait_history(all.size() + 2, 240000)) << mzq().out << cluster->logs();
        std::map<std::string, int> records;
        for (const HostCluster::HistoryRecord &r : cluster->history_records()) records[r.step]++;
        auto last = cluster->history();
        for (const std::string &s : all) {
            EXPECT_EQ(1, records[s]) << s;
            EXPECT_EQ(int(Step::COMPLETED), last[s].state) << s;
            std::string starts = mztest::read_file(home() + "/" + names[s] + ".starts");
            EXPECT_EQ(1u, HostCluster::count_of(starts, "start ")) << s << ": " << starts;
        }
        // The step that had completed before the restart did not run again.
        EXPECT_EQ(1, records[q.completed]);
        EXPECT_EQ(int(Step::COMPLETED), last[q.completed].state);
        EXPECT_EQ(1u, HostCluster::count_of(mztest::read_file(home() + "/early.starts"), "start "));
        EXPECT_EQ(1, records[q.cancelled]);
        EXPECT_TRUE(last[q.cancelled].state == int(Step::REMOVED) ||
                    last[q.cancelled].state == int(Step::CANCELED))
            << Step::stateName(last[q.cancelled].state);
        EXPECT_EQ("", mztest::read_file(home() + "/cancelled.starts"));
    }

    std::string script;
    std::map<std::string, std::string> names;  // step id to job name
};

TEST_F(CentralManagerRestartE2eTest, TheCentralManagersMasterStoppedAndStartedAgain) {
    Queue q = fill();
    int status = cluster->stop_master("cm");
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << cluster->logs();
    ASSERT_TRUE(cluster->start_master("cm")) << cluster->logs();
    check_after_restart(q);
    check_ends(q);
}

TEST_F(CentralManagerRestartE2eTest, TheNegotiatorKilledAndStartedAgainByItsMaster) {
    Queue q = fill();
    ASSERT_TRUE(cluster->kill_daemon("cm", "Miroz_negotiator", SIGKILL)) << cluster->logs();
    check_after_restart(q);
    check_ends(q);
}

TEST_F(CentralManagerRestartE2eTest, TheScheddKilledAndStartedAgainByItsMaster) {
    Queue q = fill();
    ASSERT_TRUE(cluster->kill_daemon("cm", "Miroz_schedd", SIGKILL)) << cluster->logs();
    check_after_restart(q);
    check_ends(q);
}

// Many running steps, and a schedd whose own report to the central manager
// comes only every quarter of an hour: after the negotiator is killed with
// SIGKILL and started again by its master, the new negotiator learns of
// the schedd's steps at once (the master passes on its start-up notice),
// and every step keeps running where it ran, is never put back to Idle and
// ends once.
class ManyRunningStepsRestartE2eTest : public CentralManagerRestartE2eTest {
  protected:
    static constexpr int kSlots[3] = {7, 7, 6};
    static constexpr int kReportInterval = 900;  // seconds

    HostCluster::Options options() const override {
        HostCluster::Options o = CentralManagerRestartE2eTest::options();
        for (size_t i = 0; i < 3; i++)
            o.exec_stanzas[i] = "  class = default(" + std::to_string(kSlots[i]) + ")\n";
        o.config_extra["cm"] += "SCHEDD_INTERVAL = " + std::to_string(kReportInterval) + "\n";
        return o;
    }

    // The vacates the schedd has logged.
    size_t vacates() const { return cluster->count_in_log("cm", "ScheddLog", "->Vacate Pending("); }
};

TEST_F(ManyRunningStepsRestartE2eTest, TheNegotiatorKilledKeepsEveryRunningStepWhereItRuns) {
    Queue q;
    for (int i = 0; i < 20; i++) q.running.push_back(submit("run" + std::to_string(i)));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            auto l = listed();
            for (const std::string &s : q.running)
                if (l[s].first != "R" || started_on(s).empty()) return false;
            return true;
        },
        240000))
        << mzq().out << cluster->logs();
    for (int i = 0; i < 2; i++) q.idle.push_back(submit("wait" + std::to_string(i)));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            auto l = listed();
            for (const std::string &s : q.idle)
                if (l[s].first != "I") return false;
            return true;
        },
        60000))
        << mzq().out;
    std::map<std::string, std::string> hosts;
    for (const std::string &s : q.running) hosts[s] = started_on(s);
    size_t vacated_before = vacates();

    ASSERT_TRUE(cluster->kill_daemon("cm", "Miroz_negotiator", SIGKILL)) << cluster->logs();
    // Far less than the schedd's report interval: without the notice the
    // listing would stay short until the next report.
    std::map<std::string, std::pair<std::string, std::string>> l;
    bool complete = mztest::wait_for(
        [&] {
            l = listed();
            for (const std::string &s : q.running)
                if (l[s].first != "R" || l[s].second != hosts[s]) return false;
            for (const std::string &s : q.idle)
                if (l[s].first != "I") return false;
            return true;
        },
        (kReportInterval / 4) * 1000);
    ASSERT_TRUE(complete) << mzq().out << cluster->logs();

    // A few negotiation cycles later: nothing was put back or moved, no
    // host runs more jobs than its slots, the waiting steps still wait.
    size_t cycles = cluster->count_in_log("cm", "CMLog", "Dispatching.\n");
    mztest::wait_for(
        [&] { return cluster->count_in_log("cm", "CMLog", "Dispatching.\n") >= cycles + 3; },
        60000);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(size_t(kSlots[i]), jobs_on(kExecHosts[i])) << kExecHosts[i] << cluster->logs();
    l = listed();
    for (const std::string &s : q.running) {
        EXPECT_EQ("R", l[s].first) << s;
        EXPECT_EQ(hosts[s], l[s].second) << s;
    }
    for (const std::string &s : q.idle) EXPECT_EQ("I", l[s].first) << s << mzq().out;
    EXPECT_EQ(vacated_before, vacates()) << cluster->log("cm", "ScheddLog");

    // Let go: each step ends once, with one history record and one start.
    cluster->write_file(kUser, "release", "");
    std::vector<std::string> all = q.running;
    all.insert(all.end(), q.idle.begin(), q.idle.end());
    ASSERT_TRUE(cluster->wait_history(all.size(), 300000)) << mzq().out << cluster->logs();
    std::map<std::string, int> records;
    for (const HostCluster::HistoryRecord &r : cluster->history_records()) records[r.step]++;
    auto last = cluster->history();
    for (const std::string &s : all) {
        EXPECT_EQ(1, records[s]) << s;
        EXPECT_EQ(int(Step::COMPLETED), last[s].state) << s;
        std::string starts = mztest::read_file(home() + "/" + names[s] + ".starts");
        EXPECT_EQ(1u, HostCluster::count_of(starts, "start ")) << s << ": " << starts;
    }
}

}  // namespace
