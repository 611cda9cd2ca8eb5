// The job queue on real files in a scratch spool directory: jobs with steps
// written, rewritten and removed and read back by a fresh queue; numbers
// that survive crashes; compaction; damaged files; a spool that fails and
// recovers; concurrent writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "testing/ContextDump.h"
#include "testing/RefusedThreadStarts.h"
#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/SpoolBatch.h"
#include "coremz/spool/SpoolDb.h"

namespace {

std::vector<Step *> steps_of(Job &j) {
    std::vector<Step *> out;
    UiLink<Step> *cur = nullptr;
    for (Step *s = j.getFirstStep(cur); s != nullptr; s = j.getNextStep(cur)) out.push_back(s);
    return out;
}

// The job and its steps, with their nodes, field by field.
std::vector<std::string> dump(Job &j) {
    FieldDump d;
    j.visit_fields(d);
    for (Step *s : steps_of(j)) {
        s->visit_fields(d);
        UiLink<Node> *cur = nullptr;
        for (int i = 0; i < s->nodes.count(); i++) s->nodes._list.next(cur)->visit_fields(d);
    }
    std::vector<std::string> out;
    for (const string &l : d.lines) out.push_back(l.data());
    return out;
}

Job *make_job(int key, int steps, const char *name = "job") {
    Job *j = static_cast<Job *>(Job::allocate());
    j->schedd_host = "sched1.example";
    j->number = key;
    j->queue_key = key;
    j->name = name;
    j->queue_date = 1700000000 + key;
    j->cluster_file_flags = 0x5;
    j->move_spool_step_count = steps;
    j->executables.insert(string("/home/ann/run.sh"));
    j->credential()->user_name = "ann";
    j->credential()->uid = 1001;
    for (int i = 0; i < steps; i++) {
        Step *s = static_cast<Step *>(Step::allocate());
        s->number = i;
        s->name = string("step") + i;
        s->state_code = Step::IDLE;
        s->editStepVars().step_class = "short";
        s->editStepVars().image_size = int64_t(3) << 33;
        Node *n = new Node();
        n->name = string("node") + i;
        n->max_instances = 2;
        s->addNode(n);
        j->addStep(s);
    }
    j->get_ref("test");
    return j;
}

struct JobRef {
    void operator()(Job *j) const { j->rel_ref("test"); }
};
typedef std::unique_ptr<Job, JobRef> JobPtr;

std::vector<Job *> *collected = nullptr;
int collect(Job *j) {
    j->get_ref("test");
    collected->push_back(j);
    return 0;
}

// What a scan delivers, held until the end of the test.
struct Scan {
    int rc = 0;
    std::vector<Job *> jobs;
    ~Scan() {
        for (Job *j : jobs) j->rel_ref("test");
    }
    Job *byKey(int key) {
        for (Job *j : jobs)
            if (j->queue_key == key) return j;
        return nullptr;
    }
    std::vector<int> keys() {
        std::vector<int> out;
        for (Job *j : jobs) out.push_back(j->queue_key);
        return out;
    }
};

void scan_into(JobQueue &q, Scan &s) {
    collected = &s.jobs;
    s.rc = q.scan(collect);
    collected = nullptr;
}

// The queue's error callbacks (from any thread).
struct Callbacks {
    std::mutex m;
    std::vector<std::string> functions;
    static void record(void *arg, const char *function) {
        Callbacks *c = static_cast<Callbacks *>(arg);
        std::lock_guard<std::mutex> l(c->m);
        c->functions.push_back(function);
    }
};

std::vector<std::string> directory_names(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

class JobQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/jobqueue_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/job_queue";
        live_at_start = Context::live_objects();
    }
    void TearDown() override {
        EXPECT_EQ(Context::live_objects(), live_at_start);
        for (const std::string &n : directory_names(dir)) unlink((dir + "/" + n).c_str());
        rmdir(dir.c_str());
    }
    std::unique_ptr<JobQueue> open_queue() {
        return std::make_unique<JobQueue>(path.c_str(), O_RDWR | O_CREAT, 0660, &Callbacks::record,
                                          &calls);
    }
    std::string dir, path;
    Callbacks calls;
    int live_at_start = 0;
};

TEST_F(JobQueueTest, JobsWithStepsReadBackAfterStoreUpdateAndTerminate) {
    JobPtr a(make_job(7, 3, "alpha")), b(make_job(3, 2, "beta")), c(make_job(12, 1, "gamma"));
    {
        auto q = open_queue();
        ASSERT_EQ(q->store(*a, 1), 0);
        ASSERT_EQ(q->store(*b, 1), 0);
        ASSERT_EQ(q->store(*c, 1), 0);
        // A step rewritten on its own, then the job rewritten as a whole.
        Step *a1 = steps_of(*a)[1];
        a1->state_code = Step::RUNNING;
        a1->dispatch_time = 1700005000;
        ASSERT_EQ(q->update(*a1), 0);
        b->name = "beta-renamed";
        steps_of(*b)[0]->state_code = Step::HOLD;
        ASSERT_EQ(q->update(*b), 0);
        ASSERT_EQ(q->terminate(*c), 0);
        // Terminating twice is not a failure.
        EXPECT_EQ(q->terminate(*c), 0);
    }
    auto q = open_queue();
    Scan s;
    scan_into(*q, s);
    ASSERT_EQ(s.rc, 2);
    EXPECT_EQ(s.keys(), (std::vector<int>{3, 7}));  // ascending queue keys
    EXPECT_EQ(dump(*s.byKey(7)), dump(*a));
    EXPECT_EQ(dump(*s.byKey(3)), dump(*b));
    Step *read = steps_of(*s.byKey(7))[1];
    EXPECT_EQ(read->state_code, Step::RUNNING);
    EXPECT_EQ(read->job(), s.byKey(7));
    EXPECT_EQ(read->nodes.count(), 1);
    EXPECT_EQ(s.byKey(7)->cluster_file_flags, 0x5);
    EXPECT_TRUE(calls.functions.empty());
}

// A step record must never win over a later rewrite of its whole job, and
// a later step rewrite must win over the job record.
TEST_F(JobQueueTest, LatestWriteOfAStepWinsWhicheverWayItWasWritten) {
    JobPtr j(make_job(5, 2));
    Step *s0 = steps_of(*j)[0];
    {
        auto q = open_queue();
        ASSERT_EQ(q->store(*j, 1), 0);
        s0->state_code = Step::RUNNING;
        ASSERT_EQ(q->update(*s0), 0);
        s0->state_code = Step::COMPLETED;
        ASSERT_EQ(q->update(*j), 0);
    }
    {
        auto q = open_queue();
        Scan s;
        scan_into(*q, s);
        ASSERT_EQ(s.rc, 1);
        EXPECT_EQ(steps_of(*s.jobs[0])[0]->state_code, Step::COMPLETED);
        s0->state_code = Step::REMOVED;
        ASSERT_EQ(q->update(*s0), 0);
    }
    auto q = open_queue();
    Scan s;
    scan_into(*q, s);
    ASSERT_EQ(s.rc, 1);
    EXPECT_EQ(steps_of(*s.jobs[0])[0]->state_code, Step::REMOVED);
    // The same job stored again as new work replaces nothing.
    errno = 0;
    EXPECT_EQ(q->store(*j, 1), -1);
    EXPECT_EQ(errno, EEXIST);
}

// The usual caller of update(Step&) holds the step's write lock.
TEST_F(JobQueueTest, AStepIsRewrittenWhileItsCallerHoldsItsLock) {
    auto q = open_queue();
    JobPtr j(make_job(8, 2));
    ASSERT_EQ(q->store(*j, 1), 0);
    Step *s1 = steps_of(*j)[1];
    s1->contextLock(nullptr);
    s1->state_code = Step::STARTING;
    auto done = std::async(std::launch::async, [&] { return q->update(*s1); });
    bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    s1->contextUnLock(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_EQ(done.get(), 0);
    q.reset();
    q = open_queue();
    Scan s;
    scan_into(*q, s);
    ASSERT_EQ(s.rc, 1);
    EXPECT_EQ(steps_of(*s.jobs[0])[1]->state_code, Step::STARTING);
}

// Requests the queue refuses: nothing changes on disk, no spool error.
TEST_F(JobQueueTest, RefusedRequestsChangeNothingAndAreNoSpoolFailure) {
    auto q = open_queue();
    JobPtr stored(make_job(4, 1, "stored"));
    ASSERT_EQ(q->store(*stored, 1), 0);
    JobPtr gone(make_job(9, 1)), keyless(make_job(0, 1)), intruder(make_job(4, 1, "intruder"));
    ASSERT_EQ(q->store(*gone, 1), 0);
    ASSERT_EQ(q->terminate(*gone), 0);
    Step *orphan = static_cast<Step *>(Step::allocate());
    orphan->get_ref("test");

    struct Case {
        const char *what;
        std::function<int()> call;
        int err;
    } cases[] = {
        {"new job on an occupied key", [&] { return q->store(*intruder, 1); }, EEXIST},
        {"update of a terminated job", [&] { return q->update(*gone); }, ENOENT},
        {"update of a step of a terminated job", [&] { return q->update(*steps_of(*gone)[0]); },
         ENOENT},
        {"job without a queue key", [&] { return q->store(*keyless, 1); }, EINVAL},
        {"step without a job", [&] { return q->update(*orphan); }, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_FALSE(q->error());
    EXPECT_TRUE(calls.functions.empty());
    EXPECT_EQ(q->clearJobQueueKey(0), 0);
    EXPECT_EQ(q->clearJobQueueKey(-3), 0);

    q.reset();
    q = open_queue();
    Scan s;
    scan_into(*q, s);
    ASSERT_EQ(s.rc, 1);  // no ghost of the terminated job
    EXPECT_EQ(s.jobs[0]->name, "stored");
    orphan->rel_ref("test");
}

TEST_F(JobQueueTest, ClearingAKeyRemovesItsJobAndSteps) {
    auto q = open_queue();
    JobPtr j(make_job(21, 2)), other(make_job(22, 1));
    ASSERT_EQ(q->store(*j, 1), 0);
    ASSERT_EQ(q->update(*steps_of(*j)[1]), 0);
    ASSERT_EQ(q->store(*other, 1), 0);
    int64_t with = q->dataSize();
    ASSERT_EQ(q->clearJobQueueKey(21), 0);
    EXPECT_LT(q->dataSize(), with);
    Scan s;
    scan_into(*q, s);
    EXPECT_EQ(s.keys(), std::vector<int>{22});
}

// What a job's files held at intake comes back with the job until it is
// forgotten or the job ends; a rewrite without checks keeps them, and a
// damaged record of them is a damaged queue, never an empty list.
TEST_F(JobQueueTest, FileChecksComeBackWithTheirJobUntilForgottenOrTheJobEnds) {
    typedef std::map<int, std::vector<std::pair<std::string, std::pair<int64_t, uint32_t>>>> Seen;
    auto seen = [](JobQueue &q) {
        std::map<int, std::vector<JobQueue::FileCheck>> checks;
        EXPECT_EQ(q.fileChecks(checks), 0);
        Seen out;
        for (auto &[key, list] : checks)
            for (auto &c : list) out[key].push_back({c.name.data(), {c.size, c.crc}});
        return out;
    };
    JobPtr a(make_job(4, 1)), b(make_job(5, 2)), c(make_job(6, 1));
    const std::vector<JobQueue::FileCheck> for_a = {{"job000004.ickpt.0", 21, 0xdeadbeefu},
                                                    {"job000004.jcf", 0, 7}};
    const std::vector<JobQueue::FileCheck> for_b = {{"job000005.ickpt.0", 1 << 20, 1}};
    {
        auto q = open_queue();
        for (Job *j : {a.get(), b.get(), c.get()}) ASSERT_EQ(q->store(*j, 1), 0);
        ASSERT_EQ(q->update(*a, for_a, JobQueue::DEFERRED), 0);
        ASSERT_EQ(q->update(*b, for_b, JobQueue::DEFERRED), 0);
        ASSERT_EQ(q->sync(), 0);
        // A job without a stored record takes no checks either.
        JobPtr none(make_job(9, 1));
        EXPECT_EQ(q->update(*none, for_b, JobQueue::SYNCED), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    const Seen both = {{4, {{"job000004.ickpt.0", {21, 0xdeadbeefu}}, {"job000004.jcf", {0, 7u}}}},
                       {5, {{"job000005.ickpt.0", {1 << 20, 1u}}}}};
    {
        auto q = open_queue();
        EXPECT_EQ(seen(*q), both);
        Scan s;
        scan_into(*q, s);
        EXPECT_EQ(s.keys(), (std::vector<int>{4, 5, 6}));
        // Rewritten without checks: they stay.
        ASSERT_EQ(q->update(*b), 0);
        EXPECT_EQ(seen(*q), both);
        ASSERT_EQ(q->forgetFileChecks(4), 0);
        EXPECT_EQ(q->forgetFileChecks(6), 0);  // none to forget
        // The forgetting rides on the next synced change.
        ASSERT_EQ(q->update(*c), 0);
        ASSERT_EQ(q->terminate(*b), 0);
        EXPECT_EQ(seen(*q), Seen());
    }
    auto q = open_queue();
    EXPECT_EQ(seen(*q), Seen());
    {
        SpoolDb db;
        q.reset();
        ASSERT_EQ(db.open(path.c_str(), O_RDWR, 0660), 0);
        const char junk[] = "MZQ1\0\0\0\0job000004.jcf twelve 3\n";
        ASSERT_EQ(db.store("files.4", SpoolDb::Bytes(junk, junk + sizeof junk - 1)), 0);
    }
    q = open_queue();
    std::map<int, std::vector<JobQueue::FileCheck>> checks;
    EXPECT_EQ(q->fileChecks(checks), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(checks.empty());
    EXPECT_TRUE(calls.functions.empty());
}

class SpoolJob : public Job {};
class SpoolStep : public JobStep {};

TEST_F(JobQueueTest, ScanBuildsTheDaemonsSubclasses) {
    {
        auto q = open_queue();
        JobPtr j(make_job(1, 2));
        ASSERT_EQ(q->store(*j, 1), 0);
        ASSERT_EQ(q->update(*steps_of(*j)[0]), 0);
    }
    Job::_allocFcn = []() -> Job * { return new SpoolJob(); };
    Step::_allocFcn = []() -> Step * { return new SpoolStep(); };
    auto q = open_queue();
    std::unique_ptr<SimpleVector<Job *>> all(q->scan_all());
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->size(), 1);
    Job *j = (*all)[0];
    j->get_ref("test");
    EXPECT_NE(dynamic_cast<SpoolJob *>(j), nullptr);
    for (Step *s : steps_of(*j)) EXPECT_NE(dynamic_cast<SpoolStep *>(s), nullptr);
    j->rel_ref("test");
}

TEST_F(JobQueueTest, NumbersNeverRepeatAndNeverGoBack) {
    auto q = open_queue();
    EXPECT_EQ(q->getCluster(), 1);
    EXPECT_EQ(q->getCluster(), 2);
    EXPECT_EQ(q->setCluster(1), 0);  // lower: ignored
    EXPECT_EQ(q->getCluster(), 3);
    EXPECT_EQ(q->setCluster(40), 0);
    EXPECT_EQ(q->getCluster(), 41);
    // A second opening while the first is still open (as after a crash
    // that left no chance to close) continues from the disk, past every
    // number the first may still hand out.
    auto again = open_queue();
    EXPECT_GT(again->getCluster(), 41);
}

TEST_F(JobQueueTest, AClosedQueueGoesOnFromItsLastNumber) {
    // Numbers are put aside in blocks with one sync; closing gives back
    // what was not used, so a clean restart skips none.
    {
        auto q = open_queue();
        for (int i = 1; i <= 3; i++) ASSERT_EQ(q->getCluster(), i);
    }
    {
        auto q = open_queue();
        EXPECT_EQ(q->lastCluster(), 3);
        EXPECT_EQ(q->getCluster(), 4);
        EXPECT_EQ(q->setCluster(200), 0);
    }
    auto q = open_queue();
    EXPECT_EQ(q->getCluster(), 201);
}

// The numbers put aside with a sync that failed are not handed out later
// as if they were on disk: the next number puts aside again, with a sync of
// its own.
int failing_sync(const char *point, const string &, const string &) {
    return std::string(point) == "sync" ? EIO : 0;
}
int syncs_seen = 0;
int counting_sync(const char *point, const string &, const string &) {
    if (std::string(point) == "sync") syncs_seen++;
    return 0;
}

TEST_F(JobQueueTest, NumbersPutAsideWithAFailedSyncAreNotUsed) {
    auto q = open_queue();
    SpoolDb::setFaultHook(&failing_sync);
    EXPECT_EQ(q->getCluster(), -1);
    SpoolDb::setFaultHook(&counting_sync);
    syncs_seen = 0;
    int next = q->getCluster();
    EXPECT_GT(next, 1) << "the failed number is never handed out";
    EXPECT_GE(syncs_seen, 1) << "the number after a failed sync was handed out unsynced";
    syncs_seen = 0;
    EXPECT_EQ(q->getCluster(), next + 1);
    EXPECT_EQ(syncs_seen, 0) << "a number put aside and synced needs no sync of its own";
    SpoolDb::setFaultHook(nullptr);
    auto again = open_queue();
    EXPECT_GT(again->getCluster(), next + 1);
}

TEST_F(JobQueueTest, ChangesInASpoolBatchAreSyncedOnceAtItsCommitAndNumbersAtOnce) {
    JobPtr a(make_job(4, 2, "alpha")), b(make_job(5, 1, "beta")), c(make_job(6, 1, "gamma"));
    auto q = open_queue();
    ASSERT_EQ(q->store(*c, 1), 0);
    uint64_t before = q->syncRounds();
    {
        SpoolBatch batch;
        // The counter is never left to a batch: a number is on disk before
        // it is handed out.
        EXPECT_GT(q->getCluster(), 0);
        EXPECT_EQ(q->syncRounds(), before + 1);
        ASSERT_EQ(q->store(*a, 1), 0);
        ASSERT_EQ(q->store(*b, 1), 0);
        Step *a0 = steps_of(*a)[0];
        a0->state_code = Step::REMOVED;
        ASSERT_EQ(q->update(*a0), 0);
        ASSERT_EQ(q->terminate(*c), 0);
        EXPECT_EQ(q->syncRounds(), before + 1) << "a change in the batch was synced on its own";
        EXPECT_EQ(1u, SpoolBatch::pendingSyncs());
        EXPECT_EQ(0, batch.commit());
        EXPECT_EQ(q->syncRounds(), before + 2);
    }
    EXPECT_EQ(q->syncRounds(), before + 2) << "the batch's end synced again with nothing new";

    // A sync that fails at the commit is the batch's result and the queue's
    // spool error, as it would have been the call's.
    SpoolDb::setFaultHook(&failing_sync);
    {
        SpoolBatch batch;
        steps_of(*b)[0]->state_code = Step::HOLD;
        EXPECT_EQ(q->update(*steps_of(*b)[0]), 0);
        EXPECT_TRUE(calls.functions.empty());
        EXPECT_EQ(EIO, batch.commit());
    }
    SpoolDb::setFaultHook(nullptr);
    EXPECT_FALSE(calls.functions.empty());
    q.reset();

    auto again = open_queue();
    Scan s;
    scan_into(*again, s);
    EXPECT_EQ((std::vector<int>{4, 5}), s.keys());
    ASSERT_NE(nullptr, s.byKey(4));
    EXPECT_EQ(Step::REMOVED, steps_of(*s.byKey(4))[0]->state_code);
}

// A child that hands out numbers and stores jobs, reporting each after the
// call returned, then dies without closing: everything it reported is on
// disk.
TEST_F(JobQueueTest, WhatAKilledProcessReportedSurvivesIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        JobQueue *q = new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        for (int i = 0; i < 10; i++) {
            int number = q->getCluster();
            Job *j = make_job(number, 2);
            int reply[2] = {number, q->store(*j, 1) == 0 ? 1 : 0};
            if (write(fds[1], reply, sizeof reply) != sizeof reply) _exit(2);
        }
        raise(SIGKILL);
        _exit(3);
    }
    close(fds[1]);
    std::vector<int> stored, numbers;
    int reply[2];
    while (read(fds[0], reply, sizeof reply) == sizeof reply) {
        numbers.push_back(reply[0]);
        if (reply[1]) stored.push_back(reply[0]);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(stored.size(), 10u);

    auto q = open_queue();
    Scan s;
    scan_into(*q, s);
    ASSERT_EQ(s.rc, 10);
    EXPECT_EQ(s.keys(), stored);
    for (Job *j : s.jobs) EXPECT_EQ(j->stepCount(), 2);
    EXPECT_GT(q->getCluster(), *std::max_element(numbers.begin(), numbers.end()));
}

TEST_F(JobQueueTest, NewFilesAreExactlyThePairAndItsJournalWithTheGivenMode) {
    mode_t old = umask(022);
    auto q = open_queue();
    umask(old);
    EXPECT_EQ(directory_names(dir),
              (std::vector<std::string>{".job_queue.journal", "job_queue.dir", "job_queue.pag"}));
    for (const char *name : {"/job_queue.dir", "/job_queue.pag", "/.job_queue.journal"}) {
        struct stat st;
        ASSERT_EQ(stat((dir + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    }
}

TEST_F(JobQueueTest, AQueueThatCannotBeCreatedThrows) {
    std::string missing = dir + "/no/such/dir/job_queue";
    JobQueue::err = "";
    EXPECT_THROW(JobQueue(missing.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr),
                 JobQueueOpenError);
    EXPECT_NE(std::strstr(JobQueue::err.data(), missing.c_str()), nullptr);
}

TEST_F(JobQueueTest, CompressionKeepsEveryRecordAndOnlyThePairAndItsJournal) {
    auto q = open_queue();
    std::vector<JobPtr> jobs;
    for (int k = 1; k <= 60; k++) {
        jobs.emplace_back(make_job(k, 2));
        jobs.back()->jcf_text = string(std::string(3000, 'x').c_str());
        ASSERT_EQ(q->store(*jobs.back(), 1), 0);
    }
    for (int k = 1; k <= 60; k++) {
        if (k % 6 == 0) {
            Step *s = steps_of(*jobs[k - 1])[1];
            s->state_code = Step::RUNNING;
            ASSERT_EQ(q->update(*s), 0);
        } else {
            ASSERT_EQ(q->terminate(*jobs[k - 1]), 0);
        }
    }
    int number = q->getCluster();
    // A pair left behind by a compression that crashed is no obstacle.
    for (const char *stale : {"/.job_queue.compress.pag", "/.job_queue.compress.dir"}) {
        int fd = open((dir + stale).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "junk", 4), 4);
        close(fd);
    }
    int64_t before = q->fileSize();
    int efficiency_before = q->efficiency();
    ASSERT_EQ(q->compress(), 0);
    EXPECT_LT(q->fileSize(), before);
    EXPECT_GT(q->efficiency(), efficiency_before);
    EXPECT_EQ(directory_names(dir),
              (std::vector<std::string>{".job_queue.journal", "job_queue.dir", "job_queue.pag"}));
    struct stat st;
    ASSERT_EQ(stat((dir + "/job_queue.pag").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    // Still usable, and a fresh queue reads the same.
    EXPECT_EQ(q->getCluster(), number + 1);
    JobPtr late(make_job(100, 1));
    ASSERT_EQ(q->store(*late, 1), 0);
    q.reset();
    q = open_queue();
    Scan s;
    scan_into(*q, s);
    ASSERT_EQ(s.rc, 11);
    for (int k = 6; k <= 60; k += 6) {
        SCOPED_TRACE(k);
        ASSERT_NE(s.byKey(k), nullptr);
        EXPECT_EQ(dump(*s.byKey(k)), dump(*jobs[k - 1]));
    }
    EXPECT_NE(s.byKey(100), nullptr);
}

// Damage of several kinds: the queue opens, reports the error, and a scan
// gives -1 without delivering anything.
TEST_F(JobQueueTest, ADamagedSpoolIsReportedNotSilentlyDropped) {
    struct Case {
        const char *what;
        std::function<void(const std::string &dir)> damage;
        bool access_fails;  // the file itself is unusable
    } cases[] = {
        {"data file overwritten",
         [](const std::string &d) {
             int fd = open((d + "/job_queue.pag").c_str(), O_WRONLY);
             std::string junk(8192, '\x5a');
             ASSERT_EQ(write(fd, junk.data(), junk.size()), (ssize_t)junk.size());
             close(fd);
         },
         true},
        {"data file truncated",
         [](const std::string &d) { ASSERT_EQ(truncate((d + "/job_queue.pag").c_str(), 100), 0); },
         true},
        {"job record garbled",
         [](const std::string &d) {
             SpoolDb db;
             ASSERT_EQ(db.open((d + "/job_queue").c_str(), O_RDWR, 0660), 0);
             SpoolDb::Bytes rec;
             ASSERT_EQ(db.fetch("job.2", rec), 0);
             for (size_t i = 40; i < rec.size(); i += 7) rec[i] = '\xff';
             ASSERT_EQ(db.store("job.2", rec), 0);
         },
         false},
        {"step record cut short",
         [](const std::string &d) {
             SpoolDb db;
             ASSERT_EQ(db.open((d + "/job_queue").c_str(), O_RDWR, 0660), 0);
             SpoolDb::Bytes rec;
             ASSERT_EQ(db.fetch("step.1.0", rec), 0);
             rec.resize(rec.size() / 2);
             ASSERT_EQ(db.store("step.1.0", rec), 0);
         },
         false},
        // Half a pair, or an empty data file, is never taken as a new queue.
        {"data file empty",
         [](const std::string &d) { ASSERT_EQ(truncate((d + "/job_queue.pag").c_str(), 0), 0); },
         true},
        {"data file missing",
         [](const std::string &d) { ASSERT_EQ(unlink((d + "/job_queue.pag").c_str()), 0); }, true},
        {"marker file missing",
         [](const std::string &d) { ASSERT_EQ(unlink((d + "/job_queue.dir").c_str()), 0); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &n : directory_names(dir)) unlink((dir + "/" + n).c_str());
        {
            auto q = open_queue();
            JobPtr one(make_job(1, 1)), two(make_job(2, 2));
            ASSERT_EQ(q->store(*one, 1), 0);
            ASSERT_EQ(q->update(*steps_of(*one)[0]), 0);
            ASSERT_EQ(q->store(*two, 1), 0);
        }
        c.damage(dir);
        calls.functions.clear();
        std::unique_ptr<JobQueue> q;
        ASSERT_NO_THROW(q = open_queue());
        EXPECT_EQ(q->error(), c.access_fails);
        Scan s;
        scan_into(*q, s);
        EXPECT_EQ(s.rc, -1);
        EXPECT_TRUE(s.jobs.empty());
        EXPECT_EQ(!calls.functions.empty(), c.access_fails);
        std::unique_ptr<SimpleVector<Job *>> all(q->scan_all());
        EXPECT_EQ(all, nullptr);
        q.reset();
        // Nothing was made in place of what is missing.
        std::vector<std::string> names = directory_names(dir);
        EXPECT_EQ(std::count(names.begin(), names.end(), "job_queue.pag"),
                  std::string(c.what) == "data file missing" ? 0 : 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "job_queue.dir"),
                  std::string(c.what) == "marker file missing" ? 0 : 1);
    }
}

// A large queue is read in parts of 1,024 jobs, decoded on several threads
// while the next part is read: a record that does not decode among many
// (in the first part, while later ones are still read, or in the last)
// still stops the whole read, and nothing decoded is left over; otherwise
// every job comes back in key order with its steps, whichever part holds
// them.
TEST_F(JobQueueTest, ALargeQueueReadsBackWholeOrNotAtAll) {
    struct Case {
        int jobs;
        int updated;  // a job whose second step is rewritten
        int damaged;  // the job whose record is damaged afterwards
    };
    for (Case c : {Case{300, 7, 250}, Case{2100, 1500, 5}, Case{2100, 2050, 2099}}) {
        SCOPED_TRACE(testing::Message() << c.jobs << " jobs, job " << c.damaged << " damaged");
        for (const std::string &n : directory_names(dir)) unlink((dir + "/" + n).c_str());
        {
            auto q = open_queue();
            for (int key = 1; key <= c.jobs; key++) {
                JobPtr j(make_job(key, 2));
                ASSERT_EQ(q->store(*j, 1, key == c.jobs ? JobQueue::SYNCED : JobQueue::DEFERRED),
                          0);
            }
            JobPtr j(make_job(c.updated, 2));
            steps_of(*j)[1]->name = "updated";
            ASSERT_EQ(q->update(*steps_of(*j)[1]), 0);
        }
        {
            auto q = open_queue();
            Scan s;
            scan_into(*q, s);
            ASSERT_EQ(s.rc, c.jobs);
            std::vector<int> want;
            for (int key = 1; key <= c.jobs; key++) want.push_back(key);
            EXPECT_EQ(s.keys(), want);
            EXPECT_EQ("updated", std::string(steps_of(*s.byKey(c.updated))[1]->name.data()));
            EXPECT_EQ("step1", std::string(steps_of(*s.byKey(c.updated + 1))[1]->name.data()));
            EXPECT_EQ("step0", std::string(steps_of(*s.byKey(c.jobs))[0]->name.data()));
        }
        {
            SpoolDb db;
            ASSERT_EQ(db.open((dir + "/job_queue").c_str(), O_RDWR, 0660), 0);
            SpoolDb::Bytes rec;
            string name = string("job.") + string(c.damaged);
            ASSERT_EQ(db.fetch(name, rec), 0);
            for (size_t i = 40; i < rec.size(); i += 7) rec[i] = '\xff';
            ASSERT_EQ(db.store(name, rec), 0);
        }
        auto q = open_queue();
        int before = Context::live_objects();
        Scan s;
        scan_into(*q, s);
        EXPECT_EQ(s.rc, -1);
        EXPECT_TRUE(s.jobs.empty());
        EXPECT_EQ(before, Context::live_objects());
    }
}

// With no thread to be had for the decoding helpers the reading thread
// decodes every part itself, between the parts too: a queue of three parts
// still reads back whole and in order.
TEST_F(JobQueueTest, AQueueReadWithoutDecodingThreadsComesBackWhole) {
    const int jobs = 2100;
    {
        auto q = open_queue();
        for (int key = 1; key <= jobs; key++) {
            JobPtr j(make_job(key, 2));
            ASSERT_EQ(q->store(*j, 1, key == jobs ? JobQueue::SYNCED : JobQueue::DEFERRED), 0);
        }
    }
    mztest::RefusedThreadStarts none("queue decoding");
    auto q = open_queue();
    Scan s;
    scan_into(*q, s);
    EXPECT_GE(none.refusals(), 1);
    ASSERT_EQ(s.rc, jobs);
    std::vector<int> want;
    for (int key = 1; key <= jobs; key++) want.push_back(key);
    EXPECT_EQ(s.keys(), want);
    EXPECT_EQ("step1", std::string(steps_of(*s.byKey(jobs))[1]->name.data()));
}

// Writes that cannot grow the file fail (the file-size limit stands in for
// a full file system, which root cannot otherwise be denied): the store
// fails, the callback names it, error() stays true until writing works
// again, and then the queue works and nothing stored before is lost. The
// limit falls at, just past and well past the end of the file, so the
// failing write stops before its first byte or part way.
TEST_F(JobQueueTest, ErrorIsTrueWhileTheSpoolFailsAndFalseOnceItWorks) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, old_action = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    for (rlim_t margin : {rlim_t(0), rlim_t(16), rlim_t(9000)}) {
        SCOPED_TRACE(margin);
        for (const std::string &n : directory_names(dir)) unlink((dir + "/" + n).c_str());
        calls.functions.clear();
        auto q = open_queue();
        JobPtr small(make_job(1, 1));
        ASSERT_EQ(q->store(*small, 1), 0);
        EXPECT_FALSE(q->error());

        JobPtr big(make_job(2, 1));
        big->jcf_text = string(std::string(512 * 1024, 'b').c_str());
        struct stat st;
        ASSERT_EQ(stat((dir + "/job_queue.pag").c_str(), &st), 0);
        struct rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(st.st_size) + margin;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);

        errno = 0;
        int rc = q->store(*big, 1);
        int store_errno = errno;
        bool failing = q->error(), still_failing = q->error();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

        EXPECT_EQ(rc, -1);
        EXPECT_EQ(store_errno, EFBIG);
        EXPECT_TRUE(failing);
        EXPECT_TRUE(still_failing);
        ASSERT_EQ(calls.functions.size(), 1u);
        EXPECT_EQ(calls.functions[0], "int JobQueue::store(Job&, int)");

        EXPECT_FALSE(q->error());
        EXPECT_EQ(q->store(*big, 1), 0);
        q.reset();
        q = open_queue();
        Scan s;
        scan_into(*q, s);
        EXPECT_EQ(s.keys(), (std::vector<int>{1, 2}));
    }
    sigaction(SIGXFSZ, &old_action, nullptr);
}

TEST_F(JobQueueTest, ConcurrentWritersAllLand) {
    auto q = open_queue();
    const int threads = 8, per_thread = 15;
    std::vector<std::vector<int>> numbers(threads);
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                int number = q->getCluster();
                numbers[t].push_back(number);
                JobPtr j(make_job(number, 2));
                if (q->store(*j, 1) != 0 || q->update(*steps_of(*j)[1]) != 0) failures[t]++;
            }
        });
    for (auto &w : workers) w.join();
    std::set<int> all;
    for (auto &v : numbers) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * per_thread));
    EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), threads);
    q.reset();
    q = open_queue();
    Scan s;
    scan_into(*q, s);
    EXPECT_EQ(std::vector<int>(all.begin(), all.end()), s.keys());
}

// A disk as the hook sees it: a record counts as on disk once a sync that
// began after it was written has succeeded. One sync fails (the fault
// between write and sync).
struct SimulatedDisk {
    std::mutex m;
    uint64_t writes = 0;
    std::map<std::string, uint64_t> written;  // record -> its last write
    std::map<std::string, uint64_t> durable;  // record -> last write on disk
    int syncs = 0;
    int fail_at = -1;  // the sync that fails (0 = the first)
    int failed = 0;
    static thread_local uint64_t my_last_write;
    static SimulatedDisk *current;

    static int hook(const char *point, const string &, const string &key) {
        SimulatedDisk *d = current;
        if (!d) return 0;
        std::lock_guard<std::mutex> l(d->m);
        if (std::strcmp(point, "stored") == 0) {
            d->written[key.data()] = my_last_write = ++d->writes;
        } else if (std::strcmp(point, "sync") == 0) {
            if (d->syncs++ == d->fail_at) {
                d->failed++;
                return EIO;
            }
            // A slow disk, so that the writers pile up behind the sync.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            for (auto &w : d->written) d->durable[w.first] = w.second;
        }
        return 0;
    }
};
thread_local uint64_t SimulatedDisk::my_last_write = 0;
SimulatedDisk *SimulatedDisk::current = nullptr;

// Eight submitters at once, each as the schedd's intake: a number (synced),
// the job written with its key drawn alongside (deferred), then the job
// committed (synced). A job counts as acknowledged when its commit
// succeeds; each must then be on the simulated disk in its committed form,
// while the jobs of the failed sync are refused and cleared.
TEST_F(JobQueueTest, ConcurrentArrivalsAreAcknowledgedOnlyOnceTheirOwnJobIsSynced) {
    for (int fail_at : {-1, 0, 3}) {
        SCOPED_TRACE(fail_at);
        for (const std::string &n : directory_names(dir)) unlink((dir + "/" + n).c_str());
        calls.functions.clear();
        auto q = open_queue();
        SimulatedDisk disk;
        disk.fail_at = fail_at;
        SimulatedDisk::current = &disk;
        SpoolDb::setFaultHook(&SimulatedDisk::hook);

        const int threads = 8, per_thread = 6;
        std::mutex m;
        std::set<int> acknowledged, refused;
        int early = 0, no_number = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++)
            workers.emplace_back([&] {
                for (int i = 0; i < per_thread; i++) {
                    int number = q->getCluster(JobQueue::SYNCED_YIELDING);
                    int key = number < 0 ? -1 : q->getCluster(JobQueue::DEFERRED);
                    if (key < 0) {
                        std::lock_guard<std::mutex> l(m);
                        no_number++;
                        continue;
                    }
                    JobPtr j(make_job(key, 1));
                    j->number = number;
                    bool ok = q->store(*j, 1, JobQueue::DEFERRED) == 0;
                    j->name = "committed";
                    ok = ok && q->update(*j, JobQueue::SYNCED) == 0;
                    uint64_t mine = SimulatedDisk::my_last_write;
                    std::lock_guard<std::mutex> l(m);
                    if (!ok) {
                        refused.insert(key);
                        q->terminate(*j);
                        continue;
                    }
                    acknowledged.insert(key);
                    std::lock_guard<std::mutex> dl(disk.m);
                    auto on_disk = disk.durable.find(("job." + std::to_string(key)).c_str());
                    if (on_disk == disk.durable.end() || on_disk->second < mine) early++;
                }
            });
        for (auto &w : workers) w.join();
        SpoolDb::setFaultHook(nullptr);
        SimulatedDisk::current = nullptr;

        EXPECT_EQ(0, early) << "jobs acknowledged before their commit was synced";
        EXPECT_EQ(fail_at < 0 ? 0 : 1, disk.failed);
        if (fail_at >= 0) {
            EXPECT_FALSE(refused.empty() && no_number == 0);
            EXPECT_FALSE(calls.functions.empty());
        }
        EXPECT_EQ(size_t(threads * per_thread), acknowledged.size() + refused.size() + no_number);
        EXPECT_FALSE(acknowledged.empty());
        // Fewer syncs than synced changes: writers that arrive together
        // share one (two synced changes per job).
        std::cout << "jobs " << threads * per_thread << ", syncs " << q->syncRounds() << "\n";

        // What a restart reads back: every acknowledged job in its
        // committed form, and none of the refused ones.
        q.reset();
        q = open_queue();
        Scan s;
        scan_into(*q, s);
        std::vector<int> keys = s.keys();
        EXPECT_EQ(std::vector<int>(acknowledged.begin(), acknowledged.end()), keys);
        for (Job *j : s.jobs) EXPECT_EQ("committed", std::string(j->name.data()));
    }
}

}  // namespace
