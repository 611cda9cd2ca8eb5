// The checkpoint file list across clean-up intervals: names recorded while
// the program runs come before the names it leaves, a program that empties
// its snapshot takes the names away, names that could steer the program at
// the schedd's own files are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <thread>

#include "coremz/config/MzConfig.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/Thread.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "testing/MzTestCluster.h"

namespace {

// Children are reaped through the signal thread: the handled signals are
// blocked, and the manager is made, before any other thread exists.
class ManagerEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        Thread::initialize();
        QdDaemon::ensureProcessManager();
        ProcessQueuedInterrupt::process_manager->lock();
    }
};
// GoogleTest owns the environment once it is added and deletes it itself. Registering at static
// initialisation makes SetUp run before the first fixture, and so before a QdDaemon is built.
const auto *env = ::testing::AddGlobalTestEnvironment(new ManagerEnv);

class CkptListTest : public ::testing::Test {
  protected:
    // Call this before recording or cleaning up: it makes the spool directory, loads the settings
    // and publishes them through theConfig. A failed load returns from this helper only, with
    // theConfig still unset.
    void configure(const std::string &program, int interval) {
        mkdir((cluster.dir() + "/spool").c_str(), 0755);
        cluster.write_config("CKPT_CLEANUP_INTERVAL = " + std::to_string(interval) +
                             "\nCKPT_CLEANUP_PROGRAM = " + program + "\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzNetProcess::theConfig = &config;
    }
    // theConfig points at the fixture's own config member, so it is cleared before that member is
    // destroyed.
    void TearDown() override { MzNetProcess::theConfig = nullptr; }
    std::string list() const { return cluster.dir() + "/spool/ckpt_file_list"; }
    std::string script(const std::string &name, const std::string &body) {
        std::string p = cluster.dir() + "/" + name;
        mztest::TestCluster::write_file(p, "#!/bin/sh\n" + body);
        chmod(p.c_str(), 0755);
        return p;
    }
    // A step of a job that checkpoints into dir with file.
    void record(const char *dir, const char *file, int checkpoint = StepVars::CHECKPOINT_YES) {
        QdJob *j = new QdJob();
        j->get_ref("test");
        j->schedd_host = "sched1";
        // Job numbers run from 1 within a test, so two recorded steps do not share an identity.
        j->number = ++jobs;
        QdStep *s = new QdStep();
        s->editStepVars().checkpoint = checkpoint;
        s->editStepVars().ckpt_dir = dir;
        s->editStepVars().ckpt_file = file;
        j->addStep(s);
        // The name is recorded directly, without ending the step. The test's reference on the job
        // is held across the call, because the daemon reads the directory and file from the step.
        daemon.recordCkptFileName(s);
        j->rel_ref("test");
    }
    // The 15 characters compared include the underscore after "list", so snapshots are counted and
    // "ckpt_file_list" itself is not. A spool that cannot be opened counts as 0.
    int snapshots_left() {
        int n = 0;
        DIR *d = opendir((cluster.dir() + "/spool").c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (strncmp(e->d_name, "ckpt_file_list_", 15) == 0) n++;
        if (d) closedir(d);
        return n;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    QdDaemon daemon;
    int jobs = 0;
};

TEST_F(CkptListTest, NamesRecordedWhileTheProgramRunsComeBeforeTheNamesItLeaves) {
    // The two marker files are a handshake: the program creates "started" once it has looked at
    // its snapshot, then polls until the test creates "go".
    std::string started = cluster.dir() + "/started", go = cluster.dir() + "/go",
                args = cluster.dir() + "/args";
    // The program gets the snapshot path as $1 and the interval as $2. It only reads the snapshot,
    // so both names are still in it when it ends.
    configure(script("cleanup", "echo \"$2 $(cat $1 | wc -l)\" > " + args + "\ntouch " + started +
                                    "\nwhile [ ! -e " + go + " ]; do sleep 0.02; done\n"),
              600);
    record("/ckpt/a", "one");
    // An absolute file name stands alone: /ckpt/b does not appear in the recorded path, while
    // "one" above is joined to /ckpt/a.
    record("/ckpt/b", "/abs/two");
    EXPECT_EQ("/ckpt/a/one\n/abs/two\n", mztest::read_file(list()));

    // The clean-up does not return until its program has ended, so it needs its own thread for the
    // test to record a name meanwhile.
    std::thread interval([&] { daemon.ckptCleanup(); });
    ASSERT_TRUE(mztest::wait_for([&] { return access(started.c_str(), F_OK) == 0; }, 10000));
    EXPECT_NE(0, access(list().c_str(), F_OK)) << "the list went to the snapshot";
    // The old list has been moved aside, so this name starts a new one. The two names from the
    // snapshot are appended after it, which gives the order c, a, two.
    record("/ckpt/c", "three");
    mztest::TestCluster::write_file(go, "");
    interval.join();

    EXPECT_EQ("600 2\n", mztest::read_file(args)) << "the interval and a snapshot of two names";
    EXPECT_EQ("/ckpt/c/three\n/ckpt/a/one\n/abs/two\n", mztest::read_file(list()));
    EXPECT_EQ(0, snapshots_left());
}

TEST_F(CkptListTest, WhatTheProgramRemovesIsGoneAndAnEmptyIntervalStartsNothing) {
    std::string runs = cluster.dir() + "/runs";
    // Each start adds one "run" line, so the file counts starts. Truncating $1 tells the daemon
    // that both the file and its name are dealt with.
    configure(script("cleanup", "echo run >> " + runs + "\n: > \"$1\"\n"), 600);
    record("/ckpt/a", "one");
    daemon.ckptCleanup();
    EXPECT_EQ("run\n", mztest::read_file(runs));
    EXPECT_EQ("", mztest::read_file(list()));
    // Removing the list makes the second clean-up meet a missing list, not an empty one.
    unlink(list().c_str());
    daemon.ckptCleanup();
    EXPECT_EQ("run\n", mztest::read_file(runs)) << "no list: the program is not started";
    EXPECT_EQ(0, snapshots_left());
}

TEST_F(CkptListTest, AProgramThatCannotStartGivesEveryNameBack) {
    // Nothing creates this path, so the start fails after the list was moved aside and the name
    // has to come back from the snapshot.
    configure(cluster.dir() + "/no-such-program", 600);
    record("/ckpt/a", "one");
    daemon.ckptCleanup();
    EXPECT_EQ("/ckpt/a/one\n", mztest::read_file(list()));
    EXPECT_EQ(0, snapshots_left());
}

// A step that ends hands its checkpoint file to the clean-up program.
TEST_F(CkptListTest, AStepThatEndsRecordsItsCheckpointFile) {
    // The program is not run in this test; the interval above 0 is what turns recording on.
    configure("/bin/true", 600);
    QdJob *j = new QdJob();
    j->get_ref("test");
    j->schedd_host = "sched1";
    j->number = 40;
    QdStep *s = new QdStep();
    s->state_code = Step::RUNNING;
    s->editStepVars().checkpoint = StepVars::CHECKPOINT_YES;
    s->editStepVars().ckpt_dir = "/ckpt/ended";
    s->editStepVars().ckpt_file = "step0";
    j->addStep(s);
    ASSERT_EQ(0, daemon.insertJob(j, 0));
    // The step id is made of the schedd host, the job number 40 and the step number 0. The job
    // must have been inserted for the lookup to find it.
    ScheddStep *r = daemon.findStep(string("sched1.40.0"), "test");
    ASSERT_NE(nullptr, r);
    // completeStep is called with the step locked, and the reference obtained through findStep is
    // given back only after the unlock.
    r->Lock("test");
    daemon.completeStep(r, Step::COMPLETED);
    r->UnLock("test");
    r->rel_stepRef("test");
    EXPECT_EQ("/ckpt/ended/step0\n", mztest::read_file(list()));
    daemon.workers.synchronize();  // the ending's own threads are done
    daemon.deleteJob(j);
    j->rel_ref("test");
}

TEST_F(CkptListTest, OnlyPlainNamesOfCheckpointingStepsAreRecorded) {
    configure("/bin/true", 600);
    std::string spool = cluster.dir() + "/spool", logdir = cluster.dir() + "/log";
    // The fifth case has an absolute file name, so its directory /x plays no part and the doubled
    // slash must still be seen as inside the spool. The last has an acceptable name and is refused
    // for its checkpoint setting alone.
    struct Case {
        std::string dir, file;
        int checkpoint;
        const char *why;
    } cases[] = {
        {"/ckpt", "a\nb", StepVars::CHECKPOINT_YES, "a newline"},
        {"/ckpt/../etc", "passwd", StepVars::CHECKPOINT_YES, "a .. component"},
        {"/ckpt", "../../etc/passwd", StepVars::CHECKPOINT_YES, "a .. in the file name"},
        {spool, "job000001.ckpt.0", StepVars::CHECKPOINT_YES, "under the spool"},
        {"/x", spool + "//job_queue.pag", StepVars::CHECKPOINT_YES, "the spool, doubled slash"},
        {logdir, "ScheddLog", StepVars::CHECKPOINT_YES, "under the log directory"},
        {"/ckpt", "fine", StepVars::CHECKPOINT_NO, "a step that does not checkpoint"},
    };
    for (const Case &c : cases) record(c.dir.c_str(), c.file.c_str(), c.checkpoint);
    // One check covers all the cases, since a single accepted name would have created the list.
    // The message prints the contents, which show the name that got in.
    EXPECT_NE(0, access(list().c_str(), F_OK)) << mztest::read_file(list());
    // Only a component that is exactly ".." is refused; "..data" merely begins with two dots.
    record("/ckpt/..data", "ok");
    EXPECT_EQ("/ckpt/..data/ok\n", mztest::read_file(list()));
}

TEST_F(CkptListTest, NoIntervalNoList) {
    // The step and its name would be accepted with an interval above 0, so the interval alone
    // keeps the list from being created.
    configure("/bin/true", 0);
    record("/ckpt/a", "one");
    EXPECT_NE(0, access(list().c_str(), F_OK));
}

}  // namespace
