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

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "coremz/model/MzMoveJobParms.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/JobControlParms.h"
#include "schedd/testing/RemoteJobFixture.h"
#include "testing/NegotiatorPeers.h"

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

// Another schedd of home handing a job it moves to home's outbound schedd
// (ForwardRemoteJobCmd, 138), as that schedd's forward does: the job, an
// answer, the executables, the job command file flag and file, an answer.
// The two answers are kept (-1000 when none came).
class Forward : public OutboundTransAction {
  public:
    Forward(Job *job, std::string file, std::string jcf, std::atomic<int> *first,
            std::atomic<int> *second)
        : OutboundTransAction(MZ_CMD_FORWARD_REMOTE_JOB, MZ_SOCKET_STREAM),
          _job(job),
          _file(std::move(file)),
          _jcf(std::move(jcf)),
          _first(first),
          _second(second) {
        setRouteLevels(3, 2);
    }
    void do_command() override {
        MzStream &s = *_stream;
        s.setRouteFlag(routeFlag());
        s.encode();
        Element *e = _job;
        if (!(_result = Element::route_encode(s, e) && s.endofrecord(1))) return;
        int v = -1000;
        s.decode();
        if (!s.skiprecord() || !s.route(v)) return;
        _first->store(v);
        if (v != 1) return;
        s.encode();
        bool sent = true;
        for (int i = 0; i < _job->executables.size() && sent; i++) sent = send_file(s, _file);
        int follows = 1;
        if (!sent || !s.route(follows) || !s.endofrecord(1) || !send_file(s, _jcf)) return;
        s.decode();
        v = -1000;
        if (s.skiprecord() && s.route(v)) _second->store(v);
    }
    int reInit(int) override { return 0; }

  private:
    static bool send_file(MzStream &s, const std::string &path) {
        FileDesc *fd = FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (!fd) return false;
        NetFile f(path.c_str(), fd, &s);
        bool ok = f.send() >= 0;
        delete fd;
        return ok;
    }
    Job *_job;
    std::string _file, _jcf;
    std::atomic<int> *_first, *_second;
};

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
    // withEast false: east does not run; eastTakesHome false: east's
    // stanza of home names no schedd host, so east refuses home's jobs.
    void start(bool withEast = true, bool eastTakesHome = true) {
        configure_home(home.cluster.host());
        configure_east(eastTakesHome);
        if (withEast) {
            ASSERT_NO_FATAL_FAILURE(start_east_then_home());
            return;
        }
        home.start();
        ASSERT_TRUE(home.logged(serving)) << home.logText();
    }
    // Both up, east taking for home's port one nobody serves: what east
    // says to home is held back.
    void start_with_easts_answers_held_back() {
        configure_home(home.cluster.host());
        configure_east(true, mztest::free_loopback_port());
        start_east_then_home();
    }
    // Fills a for east's answer about a move of job, sent from home to
    // the waiting command.
    void move_answer(RemoteCmdAnswer &a, const std::string &job, int final_flag, int rc) {
        a.data_kind = RemoteCmdAnswer::JOB_RESULT;
        a.command = MZ_CMD_MOVE_JOB;
        a.rc = rc;
        a.final_flag = final_flag;
        a.job_id = job.c_str();
        a.dest_host = home.cluster.host().c_str();
        a.dest_port = command_port.port;
        a.previous_schedd = home.cluster.host().c_str();
    }
    // A job home's central manager has, as a job of another schedd of
    // home: its number one this schedd never handed out.
    Job *other_schedds_job() {
        Job *job = home.cm_fake.jobs[0];
        job->number += 500;
        return job;
    }
    // A job of home's that moved to east: its id, once the command heard
    // the move's final answer, which was a success.
    std::string moved_job() {
        std::string job = home_job();
        EXPECT_FALSE(job.empty());
        if (job.empty()) return job;
        EXPECT_EQ(-1, move(job));
        Answer last;
        EXPECT_TRUE(final_answer(last)) << home.logText() << east.logText();
        EXPECT_EQ(0, last.rc) << all_texts();
        return job;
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
    // job as another schedd of home forwards it to home's schedd, marked
    // for a move to east by the command's request; the two answers.
    std::pair<int, int> forward(Job *job, bool asOwner = false) {
        ClusterInfo *info = new ClusterInfo();
        info->submitting_cluster = "home";
        info->schedd_host = job->schedd_host;
        info->submitting_user = job->credential()->user_name;
        info->schedd_history.insert(job->schedd_host);
        info->scheduling_cluster = "east";
        info->sending_cluster = "home";
        info->requested_cluster = "east";
        info->destination_cluster = "home";
        info->sending_schedd_host = home.cluster.host().c_str();
        info->transfer_request = 1;
        info->cluster_list.insert("east");
        job->setClusterInfo(info);
        job->api_port = command_port.port;
        UiLink<Step> *cur = nullptr;
        for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur)) st->flags |= 0x2;
        std::string file = jobdir + "/forwarded.bin";
        mztest::TestCluster::write_file(file, "#!/bin/sh\ntrue\n");
        std::atomic<int> first{-1000}, second{-1000};
        if (asOwner) {
            // The job's owner sends it: a process of its own as that user
            // (the connection's MUNGE credential is the process's), which
            // starts no thread; the first answer is its status.
            int port = home.cluster.port("SCHEDD_PORT");
            pid_t pid = fork();
            if (pid == 0) {
                if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
                int answer = mztest::exchange(port, MZ_CMD_FORWARD_REMOTE_JOB, [&](MzStream &s) {
                    Element *e = job;
                    return Element::route_encode(s, e) != 0;
                });
                _exit(answer == 0 ? 0 : answer == 1 ? 1 : 2);
            }
            int status = -1;
            EXPECT_EQ(pid, waitpid(pid, &status, 0));
            return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, -1000};
        }
        return send_forward(job, file, first, second);
    }
    std::pair<int, int> send_forward(Job *job, const std::string &file, std::atomic<int> &first,
                                     std::atomic<int> &second) {
        MachineQueue *q = new MachineQueue(home.cluster.host().c_str(),
                                           home.cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(10000);
        q->enQueue(new Forward(job, file, jcf, &first, &second), nullptr);
        EXPECT_TRUE(mztest::wait_for([&] { return q->pending() == 0; }, 60000));
        q->rel_ref("test");
        return {first.load(), second.load()};
    }
    std::string move_across_a_restart(bool eastTakesHome);
    // Both clusters up and a job of home's moved to east (moved_job), the
    // move's outcome (rc 0) queued to the job's schedd; its id, "" after a
    // failure.
    std::string moved_with_its_outcome_queued() {
        start();
        if (HasFatalFailure()) return "";
        std::string job = moved_job();
        if (job.empty() || HasFailure()) return "";
        const bool queued = home.logged("RemoveMovedJob for job " + job +
                                        " (rc 0) queued to the schedd on " + home.cluster.host());
        EXPECT_TRUE(queued) << home.logText();
        return queued ? job : "";
    }
    // east has one job, job, whose steps are no longer marked as moving.
    void expect_only_in_east(const std::string &job) {
        ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000))
            << east.logText();
        Job *there = east.cm_fake.jobs[0];
        EXPECT_EQ(job, there->id().data());
        UiLink<Step> *cur = nullptr;
        for (Step *st = there->getFirstStep(cur); st; st = there->getNextStep(cur))
            EXPECT_EQ(0, st->flags & 0x2) << st->id().data();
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
    ASSERT_NO_FATAL_FAILURE(expect_only_in_east(job));
    // home's copy goes, with a mail to its owner; no hold was asked for.
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 60000))
        << home.logText();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return home.mailed("Your job has been moved to cluster east."); }, 60000))
        << home.logText();
    EXPECT_TRUE(hold_requests().empty());
}

// The outcome of a move reaches the job's schedd from the outbound schedd
// that received east's final answer: once per final answer, with that
// answer's code, and never for an intermediate one. Records from east
// for a job that was never moved from here queue nothing.
TEST_F(RemoteJobMoveTest, OnlyAFinalAnswerOfAMoveTellsTheJobsScheddWithItsCode) {
    std::string job = moved_with_its_outcome_queued();
    ASSERT_FALSE(job.empty());
    const std::string queued = "RemoveMovedJob for job " + job + " (rc ";
    ASSERT_TRUE(home.logged("Job " + job + " moved to east.")) << home.logText();
    const std::string submitHost = home.cluster.host();
    const struct {
        const char *name;
        std::string job;
        int final_flag, rc;
        std::string logged;  // what home logs once it handled the record
    } records[] = {
        {"intermediate", job, 0, 0, "the job's last answer was given already"},
        {"final, another code", job, 1, 7, queued + "7) queued"},
        {"never moved from here", "elsewhere.example.7", 1, 0,
         "The outcome of the move of job elsewhere.example.7 from cluster east is dropped: no "
         "job of that id was moved there from here"},
    };
    for (const auto &r : records) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(1, answer_from_east([&](RemoteCmdAnswer &a) {
                      move_answer(a, r.job, r.final_flag, r.rc);
                      a.dest_host = submitHost.c_str();
                  }));
        EXPECT_TRUE(home.logged(r.logged)) << home.logText();
    }
    // The second order reached the job's schedd, which no longer has it.
    EXPECT_TRUE(home.logged("Job " + job + " not found.")) << home.logText();
    EXPECT_EQ(2u, count_in(home.logText(), queued)) << home.logText();
}

// home, the outbound schedd that sent the job, restarts between the
// hand-over and a late answer of east's: what the exchange needs of the
// job (where it was moved to, from which schedd, for which command) comes
// back from the spool, and the late final answer still reaches the job's
// schedd.
TEST_F(RemoteJobMoveTest, ALateFinalAnswerAfterTheOutboundScheddRestartsStillTellsTheJobsSchedd) {
    std::string job = moved_with_its_outcome_queued();
    ASSERT_FALSE(job.empty());
    const std::string queued = "RemoveMovedJob for job " + job + " (rc ";
    ASSERT_TRUE(restart_home()) << home.logText();
    EXPECT_EQ(1, answer_from_east([&](RemoteCmdAnswer &a) { move_answer(a, job, 1, 7); }));
    EXPECT_TRUE(home.logged(queued + "7) queued to the schedd on " + home.cluster.host()))
        << home.logText();
    EXPECT_EQ(std::string::npos, home.logText().find("no job of that id was moved there from here"))
        << home.logText();
}

// home restarts after it handed the job over and before east's word that
// it has the job came (east's answers are held back: the port it takes for
// home's is served by nobody). The restarted schedd does not send the job
// again, and east's late final answer still ends the move: home's copy
// goes, the owner is mailed, and no hold is lifted.
TEST_F(RemoteJobMoveTest, AJobHandedOverBeforeARestartIsNotSentAgainAndItsMoveEnds) {
    ASSERT_NO_FATAL_FAILURE(start_with_easts_answers_held_back());
    std::string job = home_job();
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(-1, move(job));
    ASSERT_TRUE(home.logged("Job " + job +
                                " was handed to cluster east; it stays here until that "
                                "cluster has it.",
                            60000))
        << home.logText() << east.logText();
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000))
        << east.logText();
    ASSERT_FALSE(home.job_files().empty());
    // The queue is read before the port for other clusters is served.
    ASSERT_TRUE(restart_home()) << home.logText();
    EXPECT_EQ(std::string::npos,
              home.logText().find("Job " + job + " is sent to cluster east again"))
        << home.logText();
    EXPECT_EQ(1u, count_in(home.logText(), "Sending job " + job + " to remote Schedd"))
        << home.logText();
    EXPECT_EQ(1u, east.cm_fake.job_count());
    // east's final answer, as east would send it.
    EXPECT_EQ(1, answer_from_east([&](RemoteCmdAnswer &a) {
                  move_answer(a, job, 1, 0);
                  a.messages.insert(string("has been submitted to cluster \"east\"\n"));
              }));
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 60000))
        << home.logText();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return home.mailed("Your job has been moved to cluster east."); }, 60000))
        << home.logText();
    EXPECT_TRUE(holds_of(job).empty());
    EXPECT_EQ(1u, east.cm_fake.job_count());
    EXPECT_EQ(1u, count_in(east.logText(), "RemoteJobCmd: job " + job + " is received."))
        << east.logText();
}

// home restarts while it still tries to reach east: east's port is a
// listener of this process that takes home's first connection and never
// speaks; once home has stopped, east (configured with eastTakesHome)
// starts and home starts again. The job's id.
std::string RemoteJobMoveTest::move_across_a_restart(bool eastTakesHome) {
    configure_home(home.cluster.host());
    configure_east(eastTakesHome);
    int mute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(mute, 0);
    int one = 1;
    setsockopt(mute, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(east_port));
    if (bind(mute, (struct sockaddr *)&a, sizeof a) != 0 || listen(mute, 8) != 0) {
        ADD_FAILURE() << "east's port cannot be taken: " << strerror(errno);
        close(mute);
        return "";
    }
    home.start();
    std::string job;
    if (home.logged(serving)) job = home_job();
    EXPECT_FALSE(job.empty()) << home.logText();
    int taken = -1;
    if (!job.empty()) {
        EXPECT_EQ(-1, move(job));
        // home's first attempt reached the mute listener.
        struct pollfd p = {mute, POLLIN, 0};
        if (poll(&p, 1, 60000) == 1) taken = accept4(mute, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(taken, 0) << home.logText();
    }
    home.stop();
    if (taken >= 0) close(taken);
    close(mute);
    if (job.empty() || taken < 0) return "";
    EXPECT_EQ(std::string::npos, home.logText().find("Sending job " + job)) << home.logText();
    east.start();
    EXPECT_TRUE(east.logged(serving)) << east.logText();
    home.start();
    return job;
}

// The move, read back from the spool, goes on once home is up again and
// ends as any move does (one copy in east, home's gone, the owner mailed).
TEST_F(RemoteJobMoveTest, AMoveNotHandedOverBeforeARestartGoesOnAfterIt) {
    std::string job = move_across_a_restart(true);
    ASSERT_FALSE(job.empty());
    Answer last;
    ASSERT_TRUE(final_answer(last, "has been submitted to cluster"))
        << home.logText() << east.logText();
    EXPECT_EQ(0, last.rc) << all_texts();
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000))
        << east.logText();
    EXPECT_EQ(job, east.cm_fake.jobs[0]->id().data());
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 60000))
        << home.logText();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return home.mailed("Your job has been moved to cluster east."); }, 60000))
        << home.logText();
    EXPECT_TRUE(holds_of(job).empty());
    EXPECT_EQ(1u, east.cm_fake.job_count());
}

// The move goes on after the restart and east refuses it: the job is
// home's own job again as it was before the move, on disk too (no cluster
// information, which the move made, and no step marked), and the central
// manager is asked to lift its mark.
TEST_F(RemoteJobMoveTest, AMoveThatFailsAfterARestartLeavesTheJobAsItWasBeforeIt) {
    std::string job = move_across_a_restart(false);
    ASSERT_FALSE(job.empty());
    Answer last;
    ASSERT_TRUE(final_answer(last, "2539-845")) << home.logText() << east.logText();
    EXPECT_EQ(-1, last.rc) << all_texts();
    ASSERT_TRUE(mztest::wait_for([&] { return holds_of(job).size() == 1; }, 30000))
        << home.logText();
    EXPECT_EQ(MZ_HOLD_RELEASE_SCHEDD, holds_of(job)[0].type);
    home.stop();
    JobQueue q((home.cluster.dir() + "/spool/job_queue").c_str(), O_RDWR, 0660, nullptr, nullptr);
    std::unique_ptr<SimpleVector<Job *>> all(q.scan_all());
    ASSERT_TRUE(all);
    ASSERT_EQ(1, all->size());
    Job *j = (*all)[0];
    j->get_ref("test");
    EXPECT_EQ(job, j->id().data());
    EXPECT_EQ(nullptr, j->clusterInfo());
    UiLink<Step> *cur = nullptr;
    for (Step *st = j->getFirstStep(cur); st; st = j->getNextStep(cur))
        EXPECT_EQ(0, st->flags & 0x2) << st->id().data();
    j->rel_ref("test");
    EXPECT_EQ(0u, east.cm_fake.job_count());
}

// east refuses the move: the waiting command's last answer is east's own
// refusal, the job stays here as it was and its mark is lifted.
TEST_F(RemoteJobMoveTest, AMoveTheOtherClusterRefusesEndsWithItsRefusalAndTheJobStays) {
    start(true, false);
    std::string job = home_job();
    ASSERT_FALSE(job.empty());
    std::vector<std::string> before = home.job_files();
    EXPECT_EQ(-1, move(job));
    Answer last;
    ASSERT_TRUE(final_answer(last)) << home.logText() << east.logText();
    EXPECT_EQ(-1, last.rc) << all_texts();
    EXPECT_NE(
        std::string::npos,
        last.text.find("mzmovejob: 2539-845 The selected inbound Schedd " + east.cluster.host() +
                       " is not configured to receive remote jobs from cluster home."))
        << all_texts();
    EXPECT_EQ(std::string::npos, all_texts().find("(answer 5)")) << all_texts();
    ASSERT_TRUE(mztest::wait_for([&] { return holds_of(job).size() == 1; }, 30000))
        << home.logText();
    EXPECT_EQ(MZ_HOLD_RELEASE_SCHEDD, holds_of(job)[0].type);
    EXPECT_EQ(before, home.job_files());
    EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, east.cm_fake.job_count());
}

// The outbound schedd's side of a move another schedd of its cluster
// forwards (138): it takes the job from a daemon of its cluster, sends it
// on to east, tells the waiting command, and lets its own copy go (the
// job's own schedd keeps the job until east says it has it).
TEST_F(RemoteJobMoveTest, AJobForwardedByAnotherScheddOfTheClusterIsSentOnAndItsCopyGoes) {
    start();
    std::string local = home_job();
    ASSERT_FALSE(local.empty());
    std::vector<std::string> before = home.job_files();
    // The job of another schedd of home: a job number this schedd never
    // handed out.
    Job *job = other_schedds_job();
    std::string id = job->id().data();
    std::pair<int, int> acks = forward(job);
    EXPECT_EQ(1, acks.first) << home.logText();
    EXPECT_EQ(1, acks.second) << home.logText();
    Answer last;
    ASSERT_TRUE(final_answer(last)) << home.logText() << east.logText();
    EXPECT_EQ(0, last.rc) << all_texts();
    EXPECT_NE(std::string::npos, all_texts().find("assigned to remote inbound Schedd"))
        << all_texts();
    EXPECT_NE(std::string::npos, last.text.find("has been submitted to cluster \"east\""));
    ASSERT_NO_FATAL_FAILURE(expect_only_in_east(id));
    // The forwarded copy left nothing here; the schedd's own job stays.
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files() == before; }, 60000))
        << home.logText();
    EXPECT_TRUE(home.logged("the copy forwarded here goes", 0)) << home.logText();
    EXPECT_TRUE(hold_requests().empty());
}

// The job's schedd forwards the same move a second time (it restarted
// before it heard that the first forward had ended) while east's word on
// the copy sent then has not come (east's answers are held back: the port
// it takes for home's is served by nobody): the second forward is answered
// 2, nothing of it is kept or sent, and east has the job once.
TEST_F(RemoteJobMoveTest, AMoveForwardedAgainWhileItsOutcomeIsAwaitedIsNotSentTwice) {
    ASSERT_NO_FATAL_FAILURE(start_with_easts_answers_held_back());
    ASSERT_FALSE(home_job().empty());
    std::vector<std::string> before = home.job_files();
    Job *job = other_schedds_job();
    std::string id = job->id().data();
    std::pair<int, int> acks = forward(job);
    EXPECT_EQ(1, acks.first) << home.logText();
    EXPECT_EQ(1, acks.second) << home.logText();
    ASSERT_TRUE(home.logged(
        "Job " + id + " was handed to cluster east; the copy forwarded here goes", 60000))
        << home.logText();
    ASSERT_TRUE(mztest::wait_for([&] { return home.job_files() == before; }, 60000))
        << home.logText();
    acks = forward(job);
    EXPECT_EQ(2, acks.first) << home.logText();
    EXPECT_EQ(-1000, acks.second);
    EXPECT_TRUE(home.logged("job " + id + " was forwarded here before and goes on from here", 0))
        << home.logText();
    EXPECT_EQ(before, home.job_files());
    EXPECT_EQ(1u, count_in(home.logText(), "Sending job " + id + " to remote Schedd"))
        << home.logText();
    EXPECT_EQ(1u, east.cm_fake.job_count());
    EXPECT_TRUE(hold_requests().empty());
}

// A forwarded job whose own schedd is no machine of home: east's final
// answer still reaches the command, and the outcome that would go to that
// schedd is given up with a log line.
TEST_F(RemoteJobMoveTest, AMoveOfAJobFromAScheddHomeDoesNotKnowEndsWithALogLine) {
    start();
    ASSERT_FALSE(home_job().empty());
    Job *job = other_schedds_job();
    job->id_host = job->schedd_host;
    job->schedd_host = "gone.example";
    std::string id = job->id().data();
    std::pair<int, int> acks = forward(job);
    EXPECT_EQ(1, acks.first) << home.logText();
    Answer last;
    ASSERT_TRUE(final_answer(last)) << home.logText() << east.logText();
    EXPECT_EQ(0, last.rc) << all_texts();
    EXPECT_TRUE(home.logged("Could not obtain machine object for host gone.example."))
        << home.logText();
    EXPECT_EQ(std::string::npos, home.logText().find("RemoveMovedJob for job " + id))
        << home.logText();
}

// east refuses a forwarded job: the command hears east's refusal, the
// copy goes, and the job's own schedd is told the move failed (-1), by
// the clean-up here as well as for east's final answer. Here that schedd
// is this one, where the job is only the copy: the orders are dropped.
TEST_F(RemoteJobMoveTest, AForwardedJobEastRefusesTellsItsOwnScheddTheMoveFailed) {
    start(true, false);
    ASSERT_FALSE(home_job().empty());
    std::vector<std::string> before = home.job_files();
    Job *job = other_schedds_job();
    std::string id = job->id().data();
    std::pair<int, int> acks = forward(job);
    EXPECT_EQ(1, acks.first) << home.logText();
    Answer last;
    ASSERT_TRUE(final_answer(last)) << home.logText() << east.logText();
    EXPECT_EQ(-1, last.rc) << all_texts();
    EXPECT_NE(std::string::npos, last.text.find("2539-845")) << all_texts();
    const std::string queued = "RemoveMovedJob for job " + id + " (rc -1) queued";
    EXPECT_TRUE(home.logged("RemoteJobOutboundTransaction::cleanupJob: " + queued))
        << home.logText();
    EXPECT_TRUE(home.logged("RemoteReturnInboundTransaction::do_command(): " + queued))
        << home.logText();
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files() == before; }, 60000))
        << home.logText();
    EXPECT_FALSE(home.logged("Job " + id + " moved to east", 0)) << home.logText();
}

// Only a daemon of the cluster forwards jobs: the owner's own forward of
// its job is refused with a first answer of 0 and nothing of it stays.
TEST_F(RemoteJobMoveTest, AJobForwardedByItsOwnerIsRefusedAndNothingOfItStays) {
    start();
    std::string local = home_job();
    ASSERT_FALSE(local.empty());
    std::vector<std::string> before = home.job_files();
    Job *job = other_schedds_job();
    std::pair<int, int> acks = forward(job, true);
    EXPECT_EQ(0, acks.first) << home.logText();
    ASSERT_TRUE(home.logged("only a daemon of this cluster forwards jobs")) << home.logText();
    EXPECT_EQ(before, home.job_files());
    EXPECT_EQ(0u, east.cm_fake.job_count());
    EXPECT_TRUE(all_texts().empty()) << all_texts();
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

namespace {

// east's first inbound schedd is home's own schedd: a move to east is
// taken in here without a connection, and the command hears each step of
// it from here.
class RemoteJobMoveHereTest : public RemoteJobMoveTest {
  protected:
    // home with lines added to its own stanza; a job of home's, its id.
    std::string start_here(const std::string &lists) {
        host = home.cluster.host();
        home.cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = 300\n"
            "MIROZ_ADMIN = root\nMAIL_DROP_DIR = " +
                home.mail_dir() + "\nBIN = " + mztest_remote::bin + "/auxiliary\n",
            "home: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                "\n\toutbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(home_port) + "\n" + lists +
                "east: type = cluster\n\tcentral_managers = " + host + "\n\tinbound_hosts = " +
                host + " localhost\n\tsecure_schedd_port = " + std::to_string(home_port) + "\n");
        home.start();
        return home_job();
    }
    std::string host;
};

// The hand-over, the assignment and the last answer, in that order; the
// job stays here as east's, and nothing went over a link.
TEST_F(RemoteJobMoveHereTest, AMoveTakenInHereTellsTheCommandEachStepInOrder) {
    std::string job = start_here("");
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(-1, move(job));
    Answer last;
    ASSERT_TRUE(final_answer(last)) << home.logText() << all_texts();
    std::string told = all_texts();
    EXPECT_EQ(0, last.rc) << told;
    EXPECT_EQ("Job " + job + " has been submitted to cluster \"east\"\n", last.text);
    std::string::size_type local = told.find("Job " + job + " assigned to local outbound Schedd " +
                                             host),
                           inbound = told.find("Job " + job +
                                               " assigned to remote inbound Schedd " + host),
                           end = told.find("has been submitted to cluster");
    EXPECT_NE(std::string::npos, local) << told;
    EXPECT_NE(std::string::npos, inbound) << told;
    EXPECT_LT(local, inbound) << told;
    EXPECT_LT(inbound, end) << told;
    EXPECT_FALSE(home.job_files().empty());
    EXPECT_EQ(std::string::npos, home.logText().find("Receiving remote job from"));
    EXPECT_TRUE(hold_requests().empty());
    // Taken in, the job is not on its way any more: a restart leaves it
    // as it is, and sends nothing.
    ASSERT_TRUE(restart_home()) << home.logText();
    EXPECT_EQ(std::string::npos, home.logText().find("Job " + job + " is sent to cluster east"))
        << home.logText();
    EXPECT_EQ(told, all_texts());
    EXPECT_FALSE(home.job_files().empty());
}

// home's own stanza refuses the user: the command hears the refusal as the
// last answer, the job stays, and the central manager lifts its mark.
TEST_F(RemoteJobMoveHereTest, AMoveRefusedHereEndsWithTheRefusalAndTheJobStays) {
    std::string job = start_here("\texclude_users = nobody\n");
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(-1, move(job));
    Answer last;
    ASSERT_TRUE(final_answer(last)) << home.logText() << all_texts();
    EXPECT_EQ(-1, last.rc) << all_texts();
    EXPECT_NE(std::string::npos,
              last.text.find("2539-850 The user nobody of job " + job +
                             " is not allowed to submit jobs from cluster home to cluster east."))
        << last.text;
    EXPECT_FALSE(home.job_files().empty());
    ASSERT_TRUE(mztest::wait_for([&] { return holds_of(job).size() == 1; }, 30000))
        << home.logText();
    EXPECT_EQ(MZ_HOLD_RELEASE_SCHEDD, holds_of(job)[0].type);
}

}  // namespace
