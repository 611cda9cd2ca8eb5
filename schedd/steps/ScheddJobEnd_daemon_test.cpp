// The schedd program, this process as its central manager and the real
// startd with the stand-in starter, on loopback: the central manager's
// orders that end a step (JobTerminate in its modes, JobRemove, JobNotRun,
// MachineFailure, preempt and resume) and what the central manager hears
// back; orders that cannot be read are answered -1 and change nothing;
// orders that follow each other without waiting for their answers are
// answered together and stay carried out across a SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/spool/JobHistoryReader.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdStep.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"
#include "schedd/testing/ScheddDaemonFixture.h"

namespace {

// The payload of the central manager's order to end step id (133) for
// user in mode (0 remove, 1 vacate, 2 vacate with a user hold).
std::function<int(MzStream &)> end_order(const std::string &id, const char *user, int mode) {
    return [id, user, mode](MzStream &s) {
        string i(id.c_str()), u(user);
        int m = mode;
        return s.route(i) && s.route(u) && s.route(m);
    };
}

class JobEndTest : public mztest::ScheddDaemonFixture {
  protected:
    void SetUp() override {
        mztest::ScheddDaemonFixture::SetUp();
        if (!HasFatalFailure()) start_schedd();
    }
};

TEST_F(JobEndTest, TerminateInRemoveModeRemovesARunningStepThroughItsStartd) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(1, order(133, end_order(id, "alice", 0)));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 8;
        },
        15000))
        << logText();
    EXPECT_TRUE(logHas("REMOVE_STEP: Step " + id + " starting remove."));
    // The starter was told to remove the step (SIGINT) and reported it.
    EXPECT_TRUE(logHas("is being updated to new state (REMOVED)."));
}

TEST_F(JobEndTest, TerminateOfAnUnknownStepIsAnsweredAndReportedRemoved) {
    std::string id = "nosuchhost.99.0";
    EXPECT_EQ(1, order(133, end_order(id, "bob", 1)));
    ASSERT_TRUE(mztest::wait_for([&] { return !fake.codes(id).empty(); }, 8000)) << logText();
    EXPECT_EQ(std::vector<int>{8}, fake.codes(id));
}

TEST_F(JobEndTest, TruncatedOrEmptyOrdersAreAnsweredMinusOneAndChangeNothing) {
    start_startd();
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    UiLink<Step> *cur = nullptr;
    std::string id = job->getFirstStep(cur)->id().data();
    struct Case {
        int code;
        std::function<int(MzStream &)> fill;
    };
    const Case cases[] = {
        // the terminate type is missing
        {133,
         [&](MzStream &s) {
             string i(id.c_str()), u("alice");
             return s.route(i) && s.route(u);
         }},
        // an empty step id
        {133,
         [&](MzStream &s) {
             string i, u("alice");
             int mode = 0;
             return s.route(i) && s.route(u) && s.route(mode);
         }},
        // the removal lacks the user name
        {6,
         [&](MzStream &s) {
             string i(id.c_str());
             return s.route(i);
         }},
        // the not-run order lacks its messages
        {65,
         [&](MzStream &s) {
             string i(id.c_str());
             return s.route(i);
         }},
    };
    for (const Case &c : cases) EXPECT_EQ(-1, order(c.code, c.fill)) << c.code;
    EXPECT_TRUE(fake.codes(id).empty());
    EXPECT_EQ(std::string::npos, logText().find("REMOVE_STEP: Step " + id + " starting remove."));
    EXPECT_EQ(std::string::npos, logText().find("state change"));
}

TEST_F(JobEndTest, NotRunEndsAnIdleStepWithTheNegotiatorsText) {
    start_startd();
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    UiLink<Step> *cur = nullptr;
    std::string id = job->getFirstStep(cur)->id().data();
    EXPECT_EQ(1, order(65, [&](MzStream &s) {
                  string i(id.c_str()), text("No machine can run this step.\n");
                  return s.route(i) && s.route(text);
              }));
    ASSERT_TRUE(logHas("NOT_RUN: Marking step " + id + " \"not runnable\".")) << logText();
    EXPECT_TRUE(logHas("->Not Run(new)")) << logText();
    // The job's only step has ended: the job leaves the schedd.
    EXPECT_TRUE(logHas("stepsHaveTerminated: Every step of job")) << logText();
    // The negotiator decided it: it is not told again.
    EXPECT_TRUE(fake.codes(id).empty());
}

TEST_F(JobEndTest, RemoveRecordsTheCancellerAndRemovesTheStep) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(1, order(6, [&](MzStream &s) {
                  string i(id.c_str()), user("carol");
                  return s.route(i) && s.route(user);
              }));
    EXPECT_TRUE(logHas("REMOVE_STEP: Step " + id + " queueing remove."));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 8;
        },
        15000))
        << logText();
}

TEST_F(JobEndTest, MachineFailureOfTheStepsMachineEndsTheRunningStep) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    // A machine that is not the step's: -1, nothing changes.
    auto failure = [&](std::vector<std::string> names) {
        return order(2, [&, names](MzStream &s) {
            Element *e = Element::allocate_string(string(id.c_str()));
            int ok = Element::route_encode(s, e);
            e->deallocate();
            Vector<string> v(0, 5);
            for (const std::string &n : names) v.insert(string(n.c_str()));
            Element *a = Element::allocate_array(MZ_StringElement, &v);
            ok = ok && Element::route_encode(s, a);
            a->deallocate();
            return ok;
        });
    };
    EXPECT_EQ(-1, failure({cluster.host(), "elsewhere.example"}));
    EXPECT_EQ(1, failure({cluster.host()}));
    EXPECT_TRUE(logHas("MACH_FAILURE: Received 1 failed machines: " + cluster.host()));
    EXPECT_TRUE(logHas("(MACHINE_FAILED)")) << logText();
}

TEST_F(JobEndTest, PreemptThenResumeOfARunningStep) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(1, order(95, [&](MzStream &s) {
                  string i(id.c_str()), by("other.1.0");
                  return s.route(i) && s.route(by);
              }));
    EXPECT_TRUE(logHas("->Preempt Pending(new)")) << logText();
    EXPECT_TRUE(logHas("PREEMPT_JOB: Step " + id + " enqueued to Startd on")) << logText();
    EXPECT_EQ(1, order(96, [&](MzStream &s) {
                  string i(id.c_str());
                  return s.route(i);
              }));
    EXPECT_TRUE(logHas("->Resume Pending(new)")) << logText();
    EXPECT_TRUE(logHas("RESUME_JOB: Step " + id + " enqueued to Startd on")) << logText();
    // A preempt of an unknown step is answered and reported removed.
    EXPECT_EQ(1, order(95, [&](MzStream &s) {
                  string i("nosuchhost.7.0"), by("x");
                  return s.route(i) && s.route(by);
              }));
    EXPECT_TRUE(mztest::wait_for([&] { return !fake.codes("nosuchhost.7.0").empty(); }, 8000));
}

}  // namespace

// ------------------------------------------------------------ orders in a row

// JobTerminate orders for the steps, written back to back on one connection
// as a negotiator's group sends them (each with its code and record, the
// last one flushed), then, when read is set, one answer per order.
class TerminateOrders : public OutboundTransAction {
  public:
    TerminateOrders(std::vector<std::string> ids, std::vector<int> *answers, bool read = true)
        : OutboundTransAction(MZ_CMD_JOB_TERMINATE, MZ_SOCKET_STREAM),
          _ids(std::move(ids)),
          _answers(answers),
          _read(read) {
        setRouteLevels(3, 2);
    }
    void do_command() override {
        MzStream &s = *_stream;
        for (size_t i = 0; i < _ids.size() && _result; i++) {
            int code = MZ_CMD_JOB_TERMINATE;
            string id(_ids[i].c_str()), user("carol");
            int mode = 0;
            _result = (i == 0 || s.route(code)) && s.route(id) && s.route(user) && s.route(mode) &&
                      s.endofrecord(i + 1 == _ids.size());
        }
        if (!_result || !_read) return;
        s.decode();
        for (size_t i = 0; i < _ids.size(); i++) {
            int v = 0;
            if (!s.skiprecord() || !s.route(v)) break;
            _answers->push_back(v);
        }
        s.encode();
    }
    int reInit(int) override { return 0; }

  private:
    std::vector<std::string> _ids;
    std::vector<int> *_answers;
    bool _read;
};

class CancelInRowTest : public mztest::ScheddDaemonFixture {
  protected:
    void SetUp() override {
        mztest::ScheddDaemonFixture::SetUp();
        if (!HasFatalFailure()) start_schedd("ACCT = A_ON\n");
    }
    std::string spool() const { return cluster.dir() + "/spool"; }
    // The ids of n submitted one-step jobs.
    std::vector<std::string> submit_jobs(int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; i++) {
            Job *job = submit();
            if (job == nullptr) break;
            UiLink<Step> *cur = nullptr;
            ids.push_back(job->getFirstStep(cur)->id().data());
        }
        return ids;
    }
    void kill_schedd() {
        kill(schedd->pid(), SIGKILL);
        ASSERT_TRUE(schedd->wait_exit(20000));
    }
    // History records per step id; with strict unset the file may end in a
    // record being written.
    // Whether every one of ids comes to have a history record within ms.
    bool recorded(const std::vector<std::string> &ids, int ms) {
        return mztest::wait_for(
            [&] {
                std::map<std::string, int> r = history(false);
                for (const std::string &id : ids)
                    if (r[id] < 1) return false;
                return true;
            },
            ms);
    }
    std::map<std::string, int> history(bool strict = true) {
        std::map<std::string, int> n;
        JobHistoryReader reader((spool() + "/history").c_str());
        if (reader.open() != 0) return n;
        int status;
        while (Job *j = reader.next(status)) {
            UiLink<Step> *cur = nullptr;
            n[j->getFirstStep(cur)->id().data()]++;
            j->rel_ref("JobHistoryReader");
        }
        if (strict) {
            EXPECT_EQ(0, status) << reader.error();
        }
        return n;
    }
    // The job files (job<number>...) the spool holds.
    std::vector<std::string> job_files() {
        std::vector<std::string> names;
        if (DIR *d = opendir(spool().c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 3 && n.compare(0, 3, "job") == 0 && isdigit((unsigned char)n[3]))
                    names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }
    // The state of each step the spool holds (the schedd stopped), and its
    // flags into flags when given.
    std::map<std::string, int> spooled_steps(std::map<std::string, int> *flags = nullptr) {
        std::map<std::string, int> states;
        JobQueue q((spool() + "/job_queue").c_str(), O_RDWR, 0660, nullptr, nullptr);
        std::unique_ptr<SimpleVector<Job *>> all(q.scan_all());
        EXPECT_TRUE(all);
        for (int i = 0; all && i < all->size(); i++) {
            Job *j = (*all)[i];
            j->get_ref("test");
            UiLink<Step> *cur = nullptr;
            for (Step *s = j->getFirstStep(cur); s != nullptr; s = j->getNextStep(cur)) {
                states[s->id().data()] = s->state_code;
                if (flags) (*flags)[s->id().data()] = s->flags;
            }
            j->rel_ref("test");
        }
        return states;
    }
};

TEST_F(CancelInRowTest, OrdersInARowAreAnsweredTogetherAndStayEndedWithOneRecordAfterAKill) {
    std::vector<std::string> ids = submit_jobs(6);
    ASSERT_EQ(6u, ids.size());
    std::vector<int> answers;
    send(new TerminateOrders(ids, &answers));
    EXPECT_EQ(std::vector<int>(6, 1), answers);
    EXPECT_TRUE(logHas("TERMINATE_STEP: 6 orders carried out and synced together.")) << logText();
    // Every step is reported removed to the central manager.
    for (const std::string &id : ids)
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                std::vector<int> c = fake.codes(id);
                return !c.empty() && c.back() == 8;
            },
            15000))
            << id << "\n"
            << logText();
    ASSERT_NO_FATAL_FAILURE(kill_schedd());
    // Whatever the kill cut off of the jobs' ends, the restarted schedd
    // brings no answered step back and writes no second record.
    ASSERT_NO_FATAL_FAILURE(launch_schedd());
    stop_schedd();
    std::map<std::string, int> states = spooled_steps();
    std::map<std::string, int> records = history();
    for (const std::string &id : ids) {
        EXPECT_TRUE(states.count(id) == 0 || states[id] == Step::REMOVED) << id;
        EXPECT_EQ(1, records[id]) << id;
    }
    // No file of the ended jobs stays in the spool (removed after their
    // removal from the queue was synced, or by the restart when the kill
    // came in between).
    EXPECT_EQ(std::vector<std::string>{}, job_files());
}

// The schedd killed after a step's history record is appended and before
// the step's "written" mark is stored: the restarted schedd finds the
// record and does not write a second one.
TEST_F(CancelInRowTest, AKillBetweenAHistoryRecordAndItsMarkLeavesOneRecord) {
    stop_schedd();
    setenv("MIROZ_TEST_HISTORY_FAULT", "3", 1);
    launch_schedd();
    unsetenv("MIROZ_TEST_HISTORY_FAULT");
    if (HasFatalFailure()) return;
    std::vector<std::string> ids = submit_jobs(6);
    ASSERT_EQ(6u, ids.size());
    std::vector<int> unread;
    send(new TerminateOrders(ids, &unread, false));
    ASSERT_TRUE(schedd->wait_exit(120000)) << logText();
    ASSERT_TRUE(WIFSIGNALED(schedd->wait_status()) && WTERMSIG(schedd->wait_status()) == SIGKILL)
        << schedd->wait_status();
    std::map<std::string, int> before = history();
    size_t written = 0;
    for (const auto &r : before) written += size_t(r.second);
    ASSERT_EQ(3u, written);

    ASSERT_NO_FATAL_FAILURE(launch_schedd());
    std::vector<int> answers;
    send(new TerminateOrders(ids, &answers));
    EXPECT_EQ(std::vector<int>(6, 1), answers);
    ASSERT_TRUE(recorded(ids, 180000)) << logText();
    stop_schedd();
    std::map<std::string, int> records = history();
    for (const std::string &id : ids) EXPECT_EQ(1, records[id]) << id;
    EXPECT_TRUE(logHas("is in the history file already (written before this start)")) << logText();
}

namespace {

// The pids of the stand-in starters running now.
std::vector<pid_t> starter_pids(const std::string &comm) {
    std::vector<pid_t> pids;
    if (DIR *d = opendir(comm.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            const std::string prefix = "fake_starter.";
            if (n.compare(0, prefix.size(), prefix) != 0 || n.size() == prefix.size() ||
                !isdigit((unsigned char)n[prefix.size()]))
                continue;
            pid_t pid = pid_t(atoi(n.c_str() + prefix.size()));
            if (pid > 0 && kill(pid, 0) == 0) pids.push_back(pid);
        }
        closedir(d);
    }
    return pids;
}

// The one stand-in starter running now, stopped (SIGSTOP): its pid.
void stop_the_starter(const std::string &comm, pid_t &pid) {
    std::vector<pid_t> starters = starter_pids(comm);
    ASSERT_EQ(1u, starters.size());
    pid = starters[0];
    ASSERT_EQ(0, kill(pid, SIGSTOP));
}

// A status report (63) of a step's machine as its startd writes it; the
// process victim gets SIGKILL the moment the answer is read, and the answer
// is kept (INT_MIN when none came).
class StatusThenKill : public OutboundTransAction {
  public:
    StatusThenKill(const std::string &id, int when, int state, pid_t victim,
                   std::atomic<int> *answer)
        : OutboundTransAction(MZ_CMD_JOB_STATUS, MZ_SOCKET_STREAM),
          _id(id.c_str()),
          _when(when),
          _state(state),
          _victim(victim),
          _answer(answer) {}
    int reInit(int) override { return 0; }
    void do_command() override {
        MzStream &s = *_stream;
        Status *st = new Status();
        st->get_ref("test");
        st->state(_state);
        Element *e = st;
        _result = s.route(_id) && s.route(_when) && Element::route_encode(s, e) && s.endofrecord(1);
        st->rel_ref("test");
        if (!_result) return;
        s.decode();
        int v = 0;
        if (s.skiprecord() && s.route(v)) {
            kill(_victim, SIGKILL);
            *_answer = v;
        }
        s.encode();
    }

  private:
    string _id;
    int _when;
    int _state;
    pid_t _victim;
    std::atomic<int> *_answer;
};

}  // namespace

// The removal of a running step is answered, and the schedd killed at once,
// while the step's starter has not ended it yet (it is stopped): the
// answered removal is on disk, and the restarted schedd ends the step once,
// removed, instead of finding it running and losing it.
TEST_F(CancelInRowTest, AnAnsweredRemovalOfARunningStepSurvivesAKillRightAfterTheAnswer) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    pid_t starter = 0;
    ASSERT_NO_FATAL_FAILURE(stop_the_starter(cluster.dir() + "/comm", starter));
    EXPECT_EQ(1, order(133, end_order(id, "alice", 0)));
    ASSERT_NO_FATAL_FAILURE(kill_schedd());
    std::map<std::string, int> states = spooled_steps();
    ASSERT_EQ(1u, states.count(id));
    EXPECT_EQ(Step::REMOVE_PENDING, states[id]) << Step::stateName(states[id]);

    // The starter goes on and ends the step; the schedd started again takes
    // its end (or verifies the step and removes it).
    ASSERT_EQ(0, kill(starter, SIGCONT));
    ASSERT_NO_FATAL_FAILURE(launch_schedd());
    ASSERT_TRUE(recorded({id}, 60000)) << logText();
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 8;
        },
        15000))
        << logText();
    stop_schedd();
    states = spooled_steps();
    EXPECT_TRUE(states.count(id) == 0 || states[id] == Step::REMOVED) << states[id];
    EXPECT_EQ(1, history()[id]);
}

// A user's removal of a running step reached the negotiator, and the
// schedd was killed before it had the removal on disk (here: before it
// came). Started again, it resends the step running; the negotiator sends
// the removal again in the name of the user who asked for it. The step
// ends removed once (one history record, one report), and its mail names
// that user as the canceller, as the first removal would have.
TEST_F(CancelInRowTest, ARemovalSentAgainAfterTheScheddLostItNamesTheCanceller) {
    std::string id = running("# @ executable = /bin/true\n# @ notification = always\n# @ queue\n");
    ASSERT_FALSE(id.empty());
    ASSERT_NO_FATAL_FAILURE(kill_schedd());
    const size_t before = logText().size();
    ASSERT_NO_FATAL_FAILURE(launch_schedd());
    // The schedd started again has the step back from its startd.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return logText().find("STATUS_UPDATE: Step " + id + " receiving status", before) !=
                   std::string::npos;
        },
        60000))
        << logText();
    EXPECT_EQ(1, order(133, end_order(id, "bob", 0)));
    ASSERT_TRUE(recorded({id}, 60000)) << logText();
    stop_schedd();
    EXPECT_EQ(1, history()[id]);
    std::vector<int> codes = fake.codes(id);
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), int(MZ_CMD_JOB_REMOVED)));

    std::string mail;
    if (DIR *d = opendir((cluster.dir() + "/mail").c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                mail += mztest::read_file(cluster.dir() + "/mail/" + e->d_name);
        closedir(d);
    }
    EXPECT_NE(std::string::npos, mail.find("The job step was canceled by bob at: ")) << mail;
}

// The same for a vacate with a user hold: answered while the starter has
// not vacated the step yet, the schedd killed at once. The hold is on disk
// with the vacate; the schedd started again takes the vacate's end and
// keeps the step, Idle and held, instead of losing the hold (and letting
// the step be dispatched again) or the step. Removed at last, it has one
// history record.
TEST_F(CancelInRowTest, AnAnsweredVacateWithAUserHoldKeepsItsHoldAcrossAKill) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    pid_t starter = 0;
    ASSERT_NO_FATAL_FAILURE(stop_the_starter(cluster.dir() + "/comm", starter));
    EXPECT_EQ(1, order(133, end_order(id, "alice", 2)));
    ASSERT_NO_FATAL_FAILURE(kill_schedd());
    std::map<std::string, int> flags;
    std::map<std::string, int> states = spooled_steps(&flags);
    ASSERT_EQ(1u, states.count(id));
    EXPECT_EQ(Step::VACATE_PENDING, states[id]) << Step::stateName(states[id]);
    EXPECT_NE(0, flags[id] & Step::FLAG_USER_HOLD) << flags[id];

    ASSERT_EQ(0, kill(starter, SIGCONT));
    ASSERT_NO_FATAL_FAILURE(launch_schedd());
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == MZ_CMD_JOB_VACATED;
        },
        60000))
        << logText();
    stop_schedd();
    states = spooled_steps(&flags);
    ASSERT_EQ(1u, states.count(id));
    EXPECT_EQ(Step::IDLE, states[id]) << Step::stateName(states[id]);
    EXPECT_NE(0, flags[id] & Step::FLAG_USER_HOLD) << flags[id];
    EXPECT_EQ(0, history(false)[id]);

    // Started once more, the schedd still has it held; its removal ends it
    // with one record.
    ASSERT_NO_FATAL_FAILURE(launch_schedd());
    EXPECT_EQ(1, order(6, [&](MzStream &s) {
                  string i(id.c_str()), user("alice");
                  return s.route(i) && s.route(user);
              }));
    ASSERT_TRUE(recorded({id}, 60000)) << logText();
    stop_schedd();
    states = spooled_steps();
    EXPECT_TRUE(states.count(id) == 0 || states[id] == Step::REMOVED) << states[id];
    EXPECT_EQ(1, history()[id]);
}

// A step's machine reports it completed, and the schedd is killed the
// moment it has answered: what the answer took is on disk, the step is
// ended in the spool with its history record, and the schedd started again
// neither runs it again nor writes a second record.
TEST_F(CancelInRowTest, AStatusTheScheddAnsweredIsOnDiskWhenItIsKilledRightAfter) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    std::atomic<int> answer{INT_MIN};
    send(new StatusThenKill(id, 1700000000, Status::COMPLETED, schedd->pid(), &answer));
    ASSERT_EQ(1, answer.load()) << logText();
    ASSERT_TRUE(schedd->wait_exit(20000));
    std::map<std::string, int> states = spooled_steps();
    EXPECT_TRUE(states.count(id) == 0 || states[id] == Step::COMPLETED)
        << Step::stateName(states[id]);
    EXPECT_EQ(1, history(false)[id]);

    ASSERT_NO_FATAL_FAILURE(launch_schedd());
    stop_schedd();
    states = spooled_steps();
    EXPECT_TRUE(states.count(id) == 0 || states[id] == Step::COMPLETED)
        << Step::stateName(states[id]);
    EXPECT_EQ(1, history()[id]);
}

TEST_F(CancelInRowTest, AScheddKilledDuringACancelEndsEveryStepWhenTheOrdersComeAgain) {
    std::vector<std::string> ids = submit_jobs(40);
    ASSERT_EQ(40u, ids.size());
    // The orders go out and the schedd is killed while it carries them
    // out, before it answers.
    size_t seen = logText().size();
    std::vector<int> unread;
    send(new TerminateOrders(ids, &unread, false));
    ASSERT_TRUE(mztest::wait_for(
        [&] { return logText().find("TERMINATE_STEP: Step ", seen) != std::string::npos; }, 30000))
        << logText();
    ASSERT_NO_FATAL_FAILURE(kill_schedd());

    ASSERT_NO_FATAL_FAILURE(launch_schedd());
    // The negotiator sends again what was not answered; a step that ended
    // before the kill is answered 1 as well.
    std::vector<int> answers;
    send(new TerminateOrders(ids, &answers));
    EXPECT_EQ(std::vector<int>(40, 1), answers);
    ASSERT_TRUE(recorded(ids, 180000)) << logText();
    stop_schedd();
    std::map<std::string, int> states = spooled_steps();
    std::map<std::string, int> records = history();
    for (const std::string &id : ids) {
        EXPECT_TRUE(states.count(id) == 0 || states[id] == Step::REMOVED) << id;
        EXPECT_EQ(1, records[id]) << id;
    }
    EXPECT_EQ(std::vector<std::string>{}, job_files());
}

// A running step's startd is killed while its starter runs on, and the step
// is removed: the removal order cannot reach the machine, and after its
// last failed try the schedd removes the step by force. A startd started
// again adopts the starter and sends the step's status again. Whichever
// lands first, the forced removal or the live status (true: the status,
// the seams' schedd holding the forced removal until it is taken), the
// removal reaches the new startd and the starter is told to remove the
// step (SIGINT) instead of running on unwatched; the step ends removed
// once, with one history record.
class AdoptedStepRemoval : public CancelInRowTest {
  protected:
    // Which comes first at the schedd: the forced removal, the live status
    // (the seams' schedd holds the removal until the status is taken), or
    // the status's first look, then the removal, then the status's lock
    // (the seams' schedd holds each in turn). In the last the seams shut
    // every other way to the starter: the schedd sends no removal for a
    // status it refuses, and the startd does not end an adopted step whose
    // status was refused, so that only the order sent for the taken status
    // can end the step.
    enum First { FORCED, STATUS, BETWEEN_LOOKS };
    void remove_adopted_step(First first) {
        const bool status_first = first != FORCED;
        const bool only_taken = first == BETWEEN_LOOKS;
        if (status_first) {
            stop_schedd();
            program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd_seams";
            const char *hold =
                only_taken ? "MIROZ_TEST_FORCE_BETWEEN_LOOKS" : "MIROZ_TEST_HOLD_FORCED_REMOVAL";
            setenv(hold, "1", 1);
            if (only_taken) setenv("MIROZ_TEST_KEEP_BACK_REFUSED_REMOVAL", "1", 1);
            launch_schedd();
            unsetenv(hold);
            unsetenv("MIROZ_TEST_KEEP_BACK_REFUSED_REMOVAL");
            if (HasFatalFailure()) return;
        }
        std::string id = running();
        ASSERT_FALSE(id.empty());
        const std::string comm = cluster.dir() + "/comm";
        std::vector<pid_t> starters = starter_pids(comm);
        ASSERT_EQ(1u, starters.size());
        const std::string notes = comm + "/fake_starter." + std::to_string(starters[0]);
        ASSERT_EQ(0, kill(startd->pid(), SIGKILL));
        ASSERT_TRUE(startd->wait_exit(20000));
        ASSERT_EQ(0, kill(starters[0], 0));

        EXPECT_EQ(1, order(6, [&](MzStream &s) {
                      string i(id.c_str()), user("carol");
                      return s.route(i) && s.route(user);
                  }));
        if (status_first) {
            ASSERT_TRUE(logHas("TEST SEAM: the forced removal of step " + id + " waits", 120000))
                << logText();
        } else {
            ASSERT_TRUE(mztest::wait_for(
                [&] {
                    std::vector<int> c = fake.codes(id);
                    return !c.empty() && c.back() == MZ_CMD_JOB_REMOVED;
                },
                120000))
                << logText();
        }

        if (only_taken) setenv("MIROZ_TEST_KEEP_UNHELD_STEPS", "1", 1);
        startd = cluster.start(only_taken ? startd_seams : startd_program, {"-f", "-c", comm});
        unsetenv("MIROZ_TEST_KEEP_UNHELD_STEPS");
        ASSERT_NE(nullptr, startd);
        if (status_first) {
            // Removed by then when the removal came between the looks.
            const std::string state = only_taken ? "Removed" : "Remove Pending";
            EXPECT_TRUE(
                logHas("STATUS_UPDATE: Step " + id + " is " + state + " here but runs on ", 60000))
                << logText();
        }
        // The starter was told to remove the step, not left to its own end.
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                return mztest::read_file(notes).find("signal " + std::to_string(SIGINT)) !=
                       std::string::npos;
            },
            60000))
            << mztest::read_file(notes) << "\n"
            << mztest::read_file(cluster.dir() + "/log/StartLog") << "\n"
            << logText();
        ASSERT_TRUE(recorded({id}, 60000)) << logText();
        if (only_taken) {
            EXPECT_TRUE(logHas("TEST SEAM: a live status of step " + id +
                               " takes its lock (the forced removal is made)"))
                << logText();
        } else if (status_first) {
            EXPECT_TRUE(logHas("TEST SEAM: the forced removal of step " + id +
                               " goes on (a live status was taken)"))
                << logText();
        }
        stop_schedd();
        std::map<std::string, int> states = spooled_steps();
        EXPECT_TRUE(states.count(id) == 0 || states[id] == Step::REMOVED) << states[id];
        EXPECT_EQ(1, history()[id]);
        std::vector<int> codes = fake.codes(id);
        EXPECT_EQ(1, std::count(codes.begin(), codes.end(), int(MZ_CMD_JOB_REMOVED)));
    }
    static constexpr const char *startd_seams =
        MIROZ_BINARY_DIR "/platform/startd/Miroz_startd_seams";
};

class ForcedRemovalAgainstAnAdoptedStep : public AdoptedStepRemoval,
                                          public ::testing::WithParamInterface<bool> {};

TEST_P(ForcedRemovalAgainstAnAdoptedStep, TheRemovalReachesTheStarterAndTheStepEndsOnce) {
    remove_adopted_step(GetParam() ? STATUS : FORCED);
}

INSTANTIATE_TEST_SUITE_P(StatusFirst, ForcedRemovalAgainstAnAdoptedStep, ::testing::Bool());

// The removal forced between a live status's first look and its lock, and
// the other ways to the starter shut: the order sent for the taken status
// alone carries the removal to the starter.
TEST_F(AdoptedStepRemoval, TheOrderForATakenStatusAloneEndsTheStepOnce) {
    remove_adopted_step(BETWEEN_LOOKS);
}
