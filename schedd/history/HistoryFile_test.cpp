// The job history file on a real file: a record per ended step holding the
// job with that step alone, read back by the core's reader; a write that
// fails leaves the file whole and switches accounting off; a record cut
// short by a kill is cut off before the next append; the readers'
// init/complete pair; a removed file is made again with its mode; the file
// stays open from record to record, and an administrator's move of it
// takes effect at the next record; a step
// written before a restart is not written again; the reservation file's
// texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/FileRecordStream.h"
#include "coremz/spool/JobHistoryReader.h"
#include "coremz/spool/SpoolBatch.h"
#include "schedd/history/HistoryFile.h"
#include "testing/MzTestCluster.h"

namespace {

Job *three_step_job() {
    Job *j = new Job();
    j->get_ref("test");
    j->schedd_host = "sched1";
    j->number = 12;
    j->name = "nightly";
    j->credential()->user_name = "ann";
    for (int n = 0; n < 3; n++) {
        Step *s = new JobStep();
        s->number = n;
        s->state_code = Step::COMPLETED;
        s->completion_code = n << 8;
        s->editStepVars().account = string("acct") + n;
        j->addStep(s);
    }
    return j;
}

std::vector<Step *> steps_of(Job &j) {
    std::vector<Step *> out;
    UiLink<Step> *cur = nullptr;
    for (Step *s = j.getFirstStep(cur); s; s = j.getNextStep(cur)) out.push_back(s);
    return out;
}

class HistoryFileTest : public ::testing::Test {
  protected:
    std::string path() const { return dir.path() + "/history"; }
    mztest::TempDir dir{"mzhist"};
    std::atomic<int> flags{ACCT_JOB_BIT | ACCT_RESERVATION_BIT};
};

TEST_F(HistoryFileTest, EachEndedStepIsOneRecordOfItsJobWithThatStepAlone) {
    Job *job = three_step_job();
    {
        JobHistoryFile h(path().c_str(), &flags, 0660);
        for (Step *s : steps_of(*job)) {
            EXPECT_EQ(1, h.append(s));
            EXPECT_EQ(1, s->history_mark);
        }
    }
    EXPECT_EQ(3, job->stepCount()) << "the job itself keeps its steps";

    // The marks: fragments of at most 4092 bytes; a record's last fragment
    // has the top bit, and the file ends with one.
    std::string bytes = mztest::read_file(path());
    size_t at = 0;
    int records = 0;
    bool last = false;
    while (at + 4 <= bytes.size()) {
        uint32_t w = (uint32_t(uint8_t(bytes[at])) << 24) |
                     (uint32_t(uint8_t(bytes[at + 1])) << 16) |
                     (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
        last = (w & 0x80000000u) != 0;
        EXPECT_LE(w & 0x7fffffffu, 4092u);
        if (last) records++;
        at += 4 + (w & 0x7fffffffu);
    }
    EXPECT_EQ(bytes.size(), at);
    EXPECT_TRUE(last);
    EXPECT_EQ(3, records);

    JobHistoryReader r(path().c_str());
    ASSERT_EQ(0, r.open());
    int status = 9;
    int n = 0;
    while (Job *got = r.next(status)) {
        SCOPED_TRACE(n);
        EXPECT_EQ("sched1.12", std::string(got->id().data()));
        EXPECT_EQ("nightly", std::string(got->name.data()));
        EXPECT_EQ("ann", std::string(got->credential()->user_name.data()));
        ASSERT_EQ(1, got->stepCount());
        Step *s = steps_of(*got)[0];
        EXPECT_EQ(n, s->number);
        EXPECT_EQ(n << 8, s->completion_code);
        EXPECT_EQ(std::string("acct") + std::to_string(n), s->stepVars().account.data());
        got->rel_ref("JobHistoryReader");
        n++;
    }
    EXPECT_EQ(0, status);
    EXPECT_EQ(3, n);
    job->rel_ref("test");
}

// A step an earlier process wrote before it died (its mark lost): the next
// process recognises the record by the step id and the job's queue date and
// writes none; the same step id of another submission, and a step not yet
// written, are written once each.
TEST_F(HistoryFileTest, AStepWrittenBeforeARestartIsNotWrittenAgain) {
    Job *job = three_step_job();
    job->queue_date = 1700000000;
    std::vector<Step *> steps = steps_of(*job);
    {
        JobHistoryFile before(path().c_str(), &flags, 0660);
        ASSERT_EQ(1, before.append(steps[0]));
    }
    Job *again = three_step_job();
    again->queue_date = 1700000500;  // job number 12 used again later
    std::vector<Step *> other = steps_of(*again);
    {
        JobHistoryFile h(path().c_str(), &flags, 0660);
        steps[0]->history_mark = 0;
        EXPECT_EQ(1, h.appendOnce(steps[0]));
        EXPECT_EQ(1, steps[0]->history_mark);
        EXPECT_EQ(1, h.appendOnce(steps[1]));
        EXPECT_EQ(1, h.appendOnce(other[0]));
        // What this process wrote is recognised too.
        steps[1]->history_mark = 0;
        EXPECT_EQ(1, h.appendOnce(steps[1]));
    }
    JobHistoryReader r(path().c_str());
    ASSERT_EQ(0, r.open());
    int status = 9;
    std::vector<std::pair<int, long long>> seen;
    while (Job *got = r.next(status)) {
        seen.push_back({steps_of(*got)[0]->number, (long long)got->queue_date});
        got->rel_ref("JobHistoryReader");
    }
    EXPECT_EQ(0, status);
    std::vector<std::pair<int, long long>> want = {
        {0, 1700000000LL}, {1, 1700000000LL}, {0, 1700000500LL}};
    EXPECT_EQ(want, seen);
    job->rel_ref("test");
    again->rel_ref("test");
}

TEST_F(HistoryFileTest, AFailedWriteLeavesTheFileWholeAndSwitchesJobAccountingOff) {
    Job *job = three_step_job();
    std::vector<Step *> steps = steps_of(*job);
    // A long step, so that its record does not fit under the file size limit.
    steps[1]->messages(string(std::string(20000, 'm').c_str()));
    JobHistoryFile h(path().c_str(), &flags, 0660);
    ASSERT_EQ(1, h.append(steps[0]));
    std::string before = mztest::read_file(path());

    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct sigaction ign = {}, old = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    struct rlimit small = saved;
    small.rlim_cur = before.size() + 4096 + 100;
    setrlimit(RLIMIT_FSIZE, &small);
    int rc = h.append(steps[1]);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, steps[1]->history_mark);
    EXPECT_EQ(ACCT_RESERVATION_BIT, flags.load()) << "only the job bit is cleared";
    EXPECT_EQ(before, mztest::read_file(path())) << "nothing of the failed record stays";
    job->rel_ref("test");
}

TEST_F(HistoryFileTest, ReadersInitAndComplete) {
    {
        JobHistoryFile missing((dir.path() + "/no/such/dir/history").c_str(), &flags, 0660);
        EXPECT_EQ(-2, missing.init());
        missing.complete(0);
    }
    JobHistoryFile h(path().c_str(), &flags, 0660);
    EXPECT_EQ(-1, h.init()) << "an empty file";
    h.complete(0);
    Job *job = three_step_job();
    ASSERT_EQ(1, h.append(steps_of(*job)[0]));
    EXPECT_EQ(1, h.init());
    EXPECT_EQ(0, h.descriptor()->lseek(0, SEEK_CUR)) << "ready at the start";
    h.complete(0);
    EXPECT_GT(mztest::read_file(path()).size(), 0u) << "kept without the truncate flag";
    EXPECT_EQ(1, h.init());
    h.complete(1);
    EXPECT_EQ(0u, mztest::read_file(path()).size());
    // With job accounting off, complete closes the file.
    flags = 0;
    EXPECT_EQ(-1, h.init());
    h.complete(0);
    EXPECT_EQ(nullptr, h.descriptor());
    job->rel_ref("test");
}

TEST_F(HistoryFileTest, ARemovedFileIsMadeAgainWithItsMode) {
    Job *job = three_step_job();
    std::vector<Step *> steps = steps_of(*job);
    mode_t old = umask(077);
    {
        JobHistoryFile h(path().c_str(), &flags, 0640);
        ASSERT_EQ(1, h.append(steps[0]));
        ASSERT_EQ(0, unlink(path().c_str()));
        ASSERT_EQ(1, h.append(steps[1]));
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(path().c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777) << "the mode is set on the open file, umask or not";
    JobHistoryReader r(path().c_str());
    ASSERT_EQ(0, r.open());
    int status;
    Job *got = r.next(status);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(1, steps_of(*got)[0]->number) << "the new file holds the later step only";
    got->rel_ref("JobHistoryReader");
    EXPECT_EQ(nullptr, r.next(status));
    job->rel_ref("test");
}

// A schedd killed while it wrote a record leaves its first bytes at the
// file's end. The next schedd cuts them off before it appends: otherwise
// the reader takes them and the next record as one broken record, and the
// step written again is lost from the history.
TEST_F(HistoryFileTest, ARecordCutShortByAKillIsCutOffBeforeTheNextOneIsAppended) {
    auto mark = [](uint32_t w) {
        return std::string{char(w >> 24), char(w >> 16), char(w >> 8), char(w)};
    };
    struct Case {
        const char *what;
        std::string tail;
    } cases[] = {
        {"a whole first fragment", mark(40) + std::string(40, 'x')},
        {"a fragment cut short", mark(4000) + std::string(100, 'y')},
        {"a last fragment cut short", mark(0x80000000u | 3000) + std::string(7, 'z')},
        {"half a mark", std::string("\x80\x00", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path().c_str());
        Job *job = three_step_job();
        std::vector<Step *> steps = steps_of(*job);
        {
            JobHistoryFile h(path().c_str(), &flags, 0660);
            ASSERT_EQ(1, h.append(steps[0]));
        }
        std::string whole = mztest::read_file(path());
        {
            int fd = ::open(path().c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ssize_t(c.tail.size()), write(fd, c.tail.data(), c.tail.size()));
            close(fd);
        }
        {
            JobHistoryFile h(path().c_str(), &flags, 0660);
            ASSERT_EQ(1, h.append(steps[1]));
            std::string now = mztest::read_file(path());
            ASSERT_GT(now.size(), whole.size());
            EXPECT_TRUE(now.compare(0, whole.size(), whole) == 0) << "the whole record stays";
        }
        JobHistoryReader r(path().c_str());
        ASSERT_EQ(0, r.open());
        int status = 9;
        std::vector<int> numbers;
        while (Job *got = r.next(status)) {
            numbers.push_back(steps_of(*got)[0]->number);
            got->rel_ref("JobHistoryReader");
        }
        EXPECT_EQ(0, status) << r.error();
        EXPECT_EQ((std::vector<int>{0, 1}), numbers);
        job->rel_ref("test");
    }
}

// The numbers of the steps in the records of the history file at p.
std::vector<int> record_steps(const std::string &p) {
    std::vector<int> numbers;
    JobHistoryReader r(p.c_str());
    if (r.open() != 0) return numbers;
    int status = 0;
    while (Job *got = r.next(status)) {
        numbers.push_back(steps_of(*got)[0]->number);
        got->rel_ref("JobHistoryReader");
    }
    EXPECT_EQ(0, status) << r.error();
    return numbers;
}

// The file is not opened again for each record; what an administrator does
// to it between two records (in a spool batch or not) takes effect at the
// next one: a file moved away keeps what it holds and the next record goes
// to the file at the path, the one put in its place or a new one, with the
// file's mode. In a batch the records of a file moved away are still synced
// by the batch.
TEST_F(HistoryFileTest, TheFileStaysOpenAndAnAdministratorsMoveTakesEffectAtTheNextRecord) {
    const std::string moved = dir.path() + "/history.old";
    struct Case {
        const char *what;
        std::function<void(const std::string &)> change;
        bool reopened;
        std::vector<int> atPath, inMoved;
    } cases[] = {
        {"nothing", [](const std::string &) {}, false, {0, 1}, {}},
        {"moved away",
         [&](const std::string &p) { ASSERT_EQ(0, rename(p.c_str(), moved.c_str())); },
         true,
         {1},
         {0}},
        {"moved away, another file put in its place",
         [&](const std::string &p) {
             ASSERT_EQ(0, rename(p.c_str(), moved.c_str()));
             int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         true,
         {1},
         {0}},
        {"removed", [](const std::string &p) { ASSERT_EQ(0, unlink(p.c_str())); }, true, {1}, {}},
        {"its mode changed",
         [](const std::string &p) { ASSERT_EQ(0, chmod(p.c_str(), 0600)); },
         false,
         {0, 1},
         {}},
    };
    for (bool batched : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (batched ? ", in a batch" : ""));
            unlink(path().c_str());
            unlink(moved.c_str());
            Job *job = three_step_job();
            std::vector<Step *> steps = steps_of(*job);
            {
                JobHistoryFile h(path().c_str(), &flags, 0640);
                std::unique_ptr<SpoolBatch> batch;
                if (batched) batch = std::make_unique<SpoolBatch>();
                ASSERT_EQ(1, h.append(steps[0]));
                FileDesc *first = h.descriptor();
                // Held open here, so that no file made after it can take
                // the first file's inode: the second record went to another
                // file exactly when the open file's identity changed.
                int held = dup(first->fd());
                ASSERT_GE(held, 0);
                c.change(path());
                ASSERT_EQ(1, h.append(steps[1]));
                struct stat was, now;
                ASSERT_EQ(0, fstat(held, &was));
                ASSERT_EQ(0, fstat(h.descriptor()->fd(), &now));
                ::close(held);
                EXPECT_EQ(c.reopened, was.st_dev != now.st_dev || was.st_ino != now.st_ino);
                if (!c.reopened) {
                    EXPECT_EQ(first, h.descriptor()) << "the file was opened again";
                }
                if (batched) {
                    // One sync for the file, and one more for the file taken
                    // out of the path with the first record.
                    EXPECT_EQ(c.reopened ? 2u : 1u, SpoolBatch::pendingSyncs());
                    EXPECT_EQ(0, batch->commit());
                }
            }
            EXPECT_EQ(c.atPath, record_steps(path()));
            EXPECT_EQ(c.inMoved, record_steps(moved));
            struct stat st;
            ASSERT_EQ(0, stat(path().c_str(), &st));
            EXPECT_EQ(0640u, st.st_mode & 07777) << "the file's mode, whoever made it";
            job->rel_ref("test");
        }
    }
}

TEST_F(HistoryFileTest, ReservationTextsAreWrittenInOrder) {
    std::string rpath = dir.path() + "/reservation_history";
    ReservationHistoryFile h(rpath.c_str(), &flags, 0660);
    EXPECT_EQ(1,
              h.appendTexts("sched1.3.r", {"occurrence 1\n", "occurrence 2\n", "occurrence 3\n"}));
    EXPECT_EQ("occurrence 1\noccurrence 2\noccurrence 3\n", mztest::read_file(rpath));
    ReservationHistoryFile broken((dir.path() + "/none/reservation_history").c_str(), &flags, 0660);
    EXPECT_EQ(0, broken.appendTexts("sched1.4.r", {"lost\n"}));
    EXPECT_EQ(ACCT_JOB_BIT, flags.load()) << "only the reservation bit is cleared";
}

TEST_F(HistoryFileTest, ARecordWrittenWhileTalkingToAnOlderPeerIsWhole) {
    Job *job = three_step_job();
    std::vector<Step *> steps = steps_of(*job);
    Machine *peer = new Machine("peer.example");
    peer->get_ref("test");
    peer->setLastKnownVersion(99);
    Thread *record = Thread::origin_thread->current();
    ASSERT_NE(nullptr, record);
    {
        JobHistoryFile h(path().c_str(), &flags, 0660);
        ASSERT_EQ(1, h.append(steps[0]));
        record->current_machine = peer;
        ASSERT_EQ(1, h.append(steps[1]));
        EXPECT_EQ(peer, record->current_machine) << "the thread's peer is put back";
        record->current_machine = nullptr;
    }
    FileDesc *fd = FileDesc::open(path().c_str(), O_RDONLY);
    ASSERT_NE(nullptr, fd);
    FileRecordReader r(fd);
    std::string first, second;
    ASSERT_EQ(1, r.next(first));
    ASSERT_EQ(1, r.next(second));
    EXPECT_EQ(first.size(), second.size()) << "no field left out for the peer";
    delete fd;
    peer->rel_ref("test");
    job->rel_ref("test");
}

TEST(HistoryFileTransactionTest, OnlyTheHeldStepGoesOut) {
    Job *job = three_step_job();
    std::vector<Step *> steps = steps_of(*job);
    HistoryFileTransaction tx(steps[1]->id());
    EXPECT_EQ(0, tx.enableRoute(nullptr));
    EXPECT_EQ(1, tx.enableRoute(job)) << "whatever is not a step goes";
    EXPECT_EQ(0, tx.enableRoute(steps[0]));
    EXPECT_EQ(1, tx.enableRoute(steps[1]));
    EXPECT_EQ(0, tx.enableRoute(steps[2]));
    job->rel_ref("test");
}

}  // namespace
