// Moving a job to another cluster, at the job's schedd: home's central
// manager (this process) sends MoveJob (143) for a job of home's schedd,
// which is home's outbound schedd; the waiting command is a listener of
// this process. What is checked is what the command and the clusters see:
// the answers, the job in east, its copy gone from home once east says it
// has it, the owner's mail, and the central manager's hold requests.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/MzMoveJobParms.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/JobControlParms.h"
#include "schedd/testing/RemoteJobFixture.h"

namespace {

struct Answer {
    int rc;
    int final_flag;
    std::string text;
};

struct Hold {
    int type;
    std::string job;
};

std::mutex seen_lock;
std::vector<Answer> answers;
std::vector<Hold> holds;

// The waiting command's port: every answer record kept.
int take_answer(MzStream &s, Machine *, void *) {
    RemoteCmdAnswer a;
    s.decode();
    if (!a.route(s)) return 0;
    s.skiprecord();
    Answer got{a.rc, a.final_flag, ""};
    for (int i = 0; i < a.messages.size(); i++) got.text += a.messages[i].data();
    {
        std::lock_guard<std::mutex> l(seen_lock);
        answers.push_back(got);
    }
    s.encode();
    int one = 1;
    return s.route(one) && s.endofrecord(1);
}

// home's central manager: the schedd's hold requests, answered 0.
int take_hold(MzStream &s, Machine *, void *) {
    MzHoldParms p(0);
    s.decode();
    if (!p.route(s)) return 0;
    s.skiprecord();
    {
        std::lock_guard<std::mutex> l(seen_lock);
        holds.push_back({p.hold_type, p.jobs.size() > 0 ? p.jobs[0].data() : ""});
    }
    s.encode();
    int zero = 0;
    return s.route(zero) && s.endofrecord(1);
}

class RemoteJobMoveTest : public mztest_remote::RemoteJobFixture {
  protected:
    void SetUp() override {
        RemoteJobFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        {
            std::lock_guard<std::mutex> l(seen_lock);
            answers.clear();
            holds.clear();
        }
        home.cm_table.registerCommand(MZ_CMD_HOLD, "Hold", &take_hold);
        command_table.registerCommand(MZ_CMD_REMOTE_RETURN, "RemoteReturnCmd", &take_answer);
        command = std::make_unique<Listener>(&command_table, nullptr);
        ASSERT_EQ(0, command->startStream(&command_port, 1));
    }
    void TearDown() override {
        if (command) command->stop();
        RemoteJobFixture::TearDown();
    }
    void start(bool withEast = true) {
        configure_home(home.cluster.host());
        configure_east();
        if (withEast) {
            east.start();
            ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
        }
        home.start();
        ASSERT_TRUE(home.logged("serves other clusters on port")) << home.logText();
    }
    // A job of home's own; its id.
    std::string home_job() {
        size_t before = home.cm_fake.job_count();
        mztest::Outcome sub = submit({});
        EXPECT_EQ(0, sub.status) << sub.out;
        if (!mztest::wait_for([&] { return home.cm_fake.job_count() > before; }, 60000)) return "";
        return home.cm_fake.jobs[before]->id().data();
    }
    // 143 as home's central manager sends it; the schedd's answer.
    int move(const std::string &job, const std::string &to = "east") {
        return mztest_remote::send_order(home.cluster.host(), home.cluster.port("SCHEDD_PORT"),
                                         MZ_CMD_MOVE_JOB, [&](MzStream &s) {
                                             MzMoveJobParms p(0);
                                             p.job_id = job.c_str();
                                             p.cluster_name = to.c_str();
                                             p.has_requester = true;
                                             p.requester.issuing_cluster = "home";
                                             p.requester.remote_cluster = to.c_str();
                                             p.requester.orig_host = home.cluster.host().c_str();
                                             p.requester.socket_port = command_port.port;
                                             return p.route(s);
                                         });
    }
    // The first final answer whose text holds part (any with "").
    bool final_answer(Answer &out, const std::string &part = "", int ms = 60000) {
        return mztest::wait_for(
            [&] {
                std::lock_guard<std::mutex> l(seen_lock);
                for (const Answer &a : answers)
                    if (a.final_flag && a.text.find(part) != std::string::npos) {
                        out = a;
                        return true;
                    }
                return false;
            },
            ms);
    }
    std::vector<Hold> holds_of(const std::string &job) {
        std::vector<Hold> out;
        for (const Hold &h : hold_requests())
            if (h.job == job) out.push_back(h);
        return out;
    }
    std::string all_texts() {
        std::lock_guard<std::mutex> l(seen_lock);
        std::string t;
        for (const Answer &a : answers) t += std::to_string(a.rc) + " " + a.text;
        return t;
    }
    std::vector<Hold> hold_requests() {
        std::lock_guard<std::mutex> l(seen_lock);
        return holds;
    }

    CommandTable command_table;
    InetListenInfo command_port{0};
    std::unique_ptr<Listener> command;
};

// The whole road: the job goes, east has it with its steps no longer
// marked, home lets its copy go when east says so, and the owner is told.
TEST_F(RemoteJobMoveTest, AnIdleJobMovesAndItsCopyHereGoesOnceTheOtherClusterHasIt) {
    start();
    std::string job = home_job();
    ASSERT_FALSE(job.empty());
    ASSERT_GT(home.job_files().size(), 0u);
    EXPECT_EQ(-1, move(job));
    Answer last;
    ASSERT_TRUE(final_answer(last)) << home.logText() << east.logText();
    EXPECT_EQ(0, last.rc) << all_texts();
    EXPECT_NE(std::string::npos,
              all_texts().find("Job " + job + " assigned to local outbound Schedd"))
        << all_texts();
    EXPECT_NE(std::string::npos, all_texts().find("assigned to remote inbound Schedd"));
    EXPECT_NE(std::string::npos, last.text.find("has been submitted to cluster \"east\""));
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000))
        << east.logText();
    Job *there = east.cm_fake.jobs[0];
    EXPECT_EQ(job, there->id().data());
    UiLink<Step> *cur = nullptr;
    for (Step *st = there->getFirstStep(cur); st; st = there->getNextStep(cur))
        EXPECT_EQ(0, st->flags & 0x2) << st->id().data();
    // home's copy goes, with a mail to its owner; no hold was asked for.
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 60000))
        << home.logText();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return home.mailed("Your job has been moved to cluster east."); }, 60000))
        << home.logText();
    EXPECT_TRUE(hold_requests().empty());
}

// Refusals before anything is handed on: the command is told with the
// code, and the central manager's mark is lifted unless another move is
// under way.
TEST_F(RemoteJobMoveTest, AnUnknownJobOrOneMovingAlreadyIsRefusedAndOnlyTheFirstLiftsTheMark) {
    // east is down: a move under way stays under way while it retries.
    start(false);
    EXPECT_EQ(-1, move("nosuch.7"));
    Answer last;
    ASSERT_TRUE(final_answer(last)) << home.logText();
    EXPECT_EQ(-33, last.rc);
    EXPECT_NE(std::string::npos,
              last.text.find("Cannot move job nosuch.7 because the job was not found"));
    ASSERT_TRUE(mztest::wait_for([&] { return hold_requests().size() == 1; }, 30000))
        << home.logText();
    EXPECT_EQ(MZ_HOLD_RELEASE_SCHEDD, hold_requests()[0].type);
    EXPECT_EQ("nosuch.7", hold_requests()[0].job);

    std::string job = home_job();
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(-1, move(job));
    ASSERT_TRUE(home.logged("Received request to send job to cluster east")) << home.logText();
    EXPECT_EQ(-1, move(job));
    ASSERT_TRUE(final_answer(last, "2512-388")) << home.logText() << all_texts();
    EXPECT_EQ(-32, last.rc);
    EXPECT_NE(std::string::npos, last.text.find("2512-388 Cannot move job " + job)) << last.text;
    // The second request asked nothing of the central manager: a hold
    // request for the job comes only from the first move's failure.
    if (!holds_of(job).empty()) {
        EXPECT_TRUE(home.logged("2539-837 The job " + job, 0)) << home.logText();
    }
    // east stays down: the first move gives up, the command hears it, the
    // mark is lifted once, and the job is still here, no longer moving.
    ASSERT_TRUE(final_answer(last, "2539-837", 120000)) << home.logText() << all_texts();
    EXPECT_EQ(-1, last.rc);
    ASSERT_TRUE(mztest::wait_for([&] { return holds_of(job).size() == 1; }, 30000))
        << home.logText();
    EXPECT_EQ(MZ_HOLD_RELEASE_SCHEDD, holds_of(job)[0].type);
    EXPECT_GT(home.job_files().size(), 0u);
    // The marks are off in this schedd: a new move is taken again.
    EXPECT_EQ(-1, move(job));
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::lock_guard<std::mutex> l(seen_lock);
            int n = 0;
            for (const Answer &a : answers)
                if (a.text.find("Job " + job + " assigned to local outbound Schedd") !=
                    std::string::npos)
                    n++;
            return n == 2;
        },
        30000))
        << all_texts();
}

}  // namespace
