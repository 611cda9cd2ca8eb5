// The schedd object's own pieces that need no running daemon: the switch
// table index, the debug dumps, the shutdown notice and the thread start
// with an argument vector.
#include "schedd/daemon/QdDaemon.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/LogCapture.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/peers/ScheddNotices.h"
#include "testing/MzTestCluster.h"

namespace {

// Exercises parts of the schedd object inside the test process, without its full start-up. The
// dump tests go through a fixture that writes a configuration, publishes it and lets init_params
// hand it to the dumps. The notice tests watch the semaphore that do_shutdown waits on, and the
// worker test runs a whole shutdown in a child process, because that ends in exit. The last test
// swaps the process-wide origin thread and must put it back.
TEST(QdDaemonFrame, SwitchTableIndexesAreConsecutiveAcrossThreads) {
    QdDaemon d;
    // One inner vector per thread, all made before the threads start, so the push_backs need no
    // lock.
    std::vector<std::vector<int>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; i++) got[t].push_back(d.switchTableIndex());
        });
    for (std::thread &t : threads) t.join();
    std::vector<int> all;
    for (const auto &g : got) {
        EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    // Four threads with 250 calls each must yield exactly 0 to 999: a doubled or skipped index
    // shifts the sorted list and stops here.
    for (int i = 0; i < 1000; i++) ASSERT_EQ(i, all[i]);
}

// A schedd object on a configuration of its own, with one job of two steps.
class DumpTest : public ::testing::Test {
  protected:
    void configure(const std::string &extra) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before config() reads it.
        std::ofstream(dir.path() + "/config") << "LOGDIR = " << logdir() << "\n" << extra;
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));
        // Must come before init_params, which takes its settings from theConfig and passes that
        // same pointer to dumps.configure.
        MzNetProcess::theConfig = &config;
        daemon.init_params();
    }
    void SetUp() override {
        mkdir(logdir().c_str(), 0700);
        job = new QdJob();
        job->schedd_host = "hostA";
        job->number = 3;
        for (int n : {0, 1}) {
            QdStep *s = new QdStep();
            s->number = n;
            job->addStep(s);
        }
        // The test's own reference keeps the job valid past deleteJob in TearDown, where it is
        // given back.
        job->get_ref("test");
        ASSERT_EQ(0, daemon.insertJob(job, 0));
    }
    void TearDown() override {
        daemon.deleteJob(job);
        job->rel_ref("test");
        // The configuration is a member of this fixture and dies with it, so no global pointer to
        // it may remain.
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
    }
    std::string logdir() const { return dir.path() + "/log"; }
    std::string dump() const { return logdir() + "/SCHEDD.MzStep"; }

    mztest::TempDir dir;
    MzConfig config;
    // Declared after dir and config, so it is destroyed before them.
    QdDaemon daemon;
    QdJob *job = nullptr;
};

// Only the word true, in either case, turns the dump on; yes does not. The result is 0 for a dump
// written and 1 for one not asked for.
TEST_F(DumpTest, StepDumpOnlyWhenAskedForInAnyCase) {
    struct Case {
        const char *setting;
        int rc;
    } cases[] = {{"", 1},
                 {"print_btree_info_schedd = false\n", 1},
                 {"print_btree_info_schedd = yes\n", 1},
                 {"print_btree_info_schedd = TRUE\n", 0},
                 {"print_btree_info_schedd = true\n", 0}};
    for (const Case &c : cases) {
        // Without this the file written for TRUE would still be there and satisfy the check for
        // true.
        unlink(dump().c_str());
        configure(c.setting);
        EXPECT_EQ(c.rc, daemon.dumps.steps("SCHEDD.MzStep")) << c.setting;
        EXPECT_EQ(c.rc == 0, access(dump().c_str(), F_OK) == 0) << c.setting;
    }
    // Reads what the last case left behind, so that case has to be one that writes a dump.
    std::string text = mztest::read_file(dump());
    EXPECT_NE(std::string::npos, text.find("Step hostA.3.0 ")) << text;
    EXPECT_NE(std::string::npos, text.find("Step hostA.3.1 ")) << text;
    struct stat st;
    ASSERT_EQ(0, stat(dump().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(DumpTest, StepDumpNeverFollowsALink) {
    configure("print_btree_info_schedd = true\n");
    std::string victim = dir.path() + "/victim";
    mztest::TestCluster::write_file(victim, "keep me\n");
    ASSERT_EQ(0, symlink(victim.c_str(), dump().c_str()));
    EXPECT_EQ(-1, daemon.dumps.steps("SCHEDD.MzStep"));
    // The return value alone would not show whether the link's target had been truncated before
    // the refusal, so its content is compared as well.
    EXPECT_EQ("keep me\n", mztest::read_file(victim));
    // Only a plain name inside the log directory.
    EXPECT_EQ(-1, daemon.dumps.steps("../victim"));
    EXPECT_EQ("keep me\n", mztest::read_file(victim));
}

TEST(ScheddShutdownNotice, UnreachableManagerStillReleasesTheWaiter) {
    // Nobody listens on the port: the first failed send gives up and posts.
    int port = mztest::free_loopback_port();
    Semaphore sent(0, 0, 0);
    MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
    q->setRetryDelay(10);
    ScheddShutdownOutboundTransaction *tx = new ScheddShutdownOutboundTransaction(&sent);
    q->enQueue(tx, nullptr);
    std::atomic<bool> released{false};
    // p() has no time limit, so it waits in a thread of its own and the test can give up after
    // five seconds.
    std::thread waiter([&] {
        sent.p();
        released = true;
    });
    EXPECT_TRUE(mztest::wait_for([&] { return released.load(); }, 5000));
    // After a failed wait the test posts by itself; otherwise the join below would hang.
    if (!released) sent.v();
    waiter.join();
    EXPECT_TRUE(mztest::wait_for([&] { return q->pending() == 0; }, 5000));
    q->rel_ref("test");
}

TEST(ScheddShutdownNotice, QueueDroppingItUnsentReleasesTheWaiter) {
    Semaphore sent(0, 0, 0);
    MachineQueue *q = new MachineQueue("127.0.0.1", mztest::free_loopback_port(), MZ_SOCKET_STREAM);
    q->drain();  // nothing is sent
    q->enQueue(new ScheddShutdownOutboundTransaction(&sent), nullptr);
    // One transaction dropped. With the queue drained, the post has to come from the dropping and
    // not from a send.
    EXPECT_EQ(1, q->cancelTransactions());
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        sent.p();
        released = true;
    });
    EXPECT_TRUE(mztest::wait_for([&] { return released.load(); }, 5000));
    if (!released) sent.v();
    waiter.join();
    q->rel_ref("test");
}

// A worker that holds on until shutdown has begun (its own thread starts are
// refused from then on), and then still works a while on what shutdown
// releases; it tells on its error output how it ended.
struct LateWorker {
    QdDaemon *daemon;
};
void nothing(void *) {}
void late_worker(void *arg) {
    LateWorker *w = static_cast<LateWorker *>(arg);
    int rc = 0;
    // Each probe start succeeds until workers.close has run, then the result is negative. 5000
    // tries a millisecond apart bound the wait to some five seconds; if none is refused, the last
    // line says "done" and the test fails.
    for (int i = 0; i < 5000 && (rc = w->daemon->workers.start(&nothing, nullptr, "probe")) >= 0;
         i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Keeps the worker busy after the refusal, so a shutdown that did not wait for it would exit
    // before the line below is printed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fprintf(stderr, "late worker ended, its own start %s\n", rc < 0 ? "refused" : "done");
}

// Shutdown releases the job records and the spool queues: a worker thread
// still running then ends first, and none starts any more.
TEST(ScheddShutdownWorkers, ShutdownWaitsForTheWorkersAndStartsNoNewOne) {
    // The threadsafe style runs the test binary afresh for the child instead of going on from a
    // fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        QdDaemon d;
        LateWorker w{&d};
        // Status 3 keeps a worker that never started apart from the expected 0.
        if (d.workers.start(&late_worker, &w, "late worker") < 0) ::_exit(3);
        // Ends in exit, which does not unwind the stack: d and w stay in place while the worker
        // still uses them.
        d.shutdown();
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "late worker ended, its own start refused");
}

// An origin thread whose creation fails with a given result.
class FailingOrigin : public Thread {
  public:
    explicit FailingOrigin(int rc) : Thread(0, "failing origin", 0), _rc(rc) {}
    int startThread(ThreadAttrs &, void (*)(void *), void *, int, const char *) override {
        return _rc;
    }

  private:
    int _rc;
};

std::atomic<int> seen_argc{0};
std::atomic<bool> seen_second{false};
void takes_argv(int argc, char **argv) {
    // Stored before seen_argc, the value the test waits for: once that reads 2, this one is
    // already set.
    seen_second = argc > 1 && std::string(argv[1]) == "second";
    seen_argc = argc;
}

TEST(ThreadStartWithArguments, RunsTheRoutineWithTheVectorAndLogsAsItShould) {
    const std::string ok =
        "static int Thread::start(ThreadAttrs&, void (*)(int, char**), int, char**, int, char*): "
        "Allocated new thread";
    char a0[] = "first", a1[] = "second";
    char *argv[] = {a0, a1, nullptr};
    for (uint64_t flags : {D_ALWAYS, D_ALWAYS | D_THREAD}) {
        LogCapture log(flags);
        // Reset for each round, so the second cannot pass on the first one's value.
        seen_argc = 0;
        ASSERT_GE(Thread::start(Thread::default_attrs, &takes_argv, 2, argv, 0, "argv test"), 0);
        EXPECT_TRUE(mztest::wait_for([] { return seen_argc.load() == 2; }, 5000));
        EXPECT_TRUE(seen_second.load());
        bool logged = false;
        for (const std::string &l : log.lines()) logged = logged || l.find(ok) == 0;
        // The line belongs to D_THREAD: absent in the first round, present in the second.
        EXPECT_EQ((flags & D_THREAD) != 0, logged);
        Thread::synchronize();
    }

    // A start that fails with -EAGAIN is logged, one that fails with -99 is not; both codes come
    // back to the caller unchanged.
    struct Case {
        int rc;
        bool logged;
    } cases[] = {{-EAGAIN, true}, {-99, false}};
    for (const Case &c : cases) {
        LogCapture log(D_ALWAYS);
        FailingOrigin fake(c.rc);
        Thread *saved = Thread::origin_thread;
        Thread::origin_thread = &fake;
        int rc = Thread::start(Thread::default_attrs, &takes_argv, 2, argv, 0, "argv test");
        // Restored before any check, since fake lives only for this round of the loop.
        Thread::origin_thread = saved;
        EXPECT_EQ(c.rc, rc);
        bool logged = false;
        for (const std::string &l : log.lines())
            logged = logged || l.find("Unable to allocate thread, running thread count = ") !=
                                   std::string::npos;
        EXPECT_EQ(c.logged, logged) << c.rc;
    }
}

}  // namespace
