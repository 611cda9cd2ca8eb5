// A schedd object on spool queues of its own: spool failures drain it and
// mail the administrators once, recovery mails again and resumes it unless
// an administrator drained it.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "testing/LogCapture.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "testing/MzTestCluster.h"

namespace {

// Runs a daemon object inside the test process, with its queues and dropped mails in a temporary
// directory. The tests set its state and call its spool failure service directly, without waiting
// for a timer.
class SpoolErrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both directories are made before the queues are opened, since opening a queue creates
        // its files but not the directory.
        mkdir(spool().c_str(), 0700);
        mkdir(mail().c_str(), 0700);
        std::ofstream(dir.path() + "/config") << "SPOOL = " << spool() << "\n"
                                              << "MAIL_DROP_DIR = " << mail() << "\n"
                                              << "MIROZ_ADMIN = root ann\n";
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));
        // Must come before the create calls, which look up SPOOL through this pointer; with a null
        // pointer they would find no spool directory and return -1.
        MzNetProcess::theConfig = &config;
        daemon.init_params();
        ASSERT_EQ(0, daemon.createReservationQueue());
        ASSERT_EQ(0, daemon.createJobQueue());
        ASSERT_EQ(0, daemon.createFairShareQueue());
    }
    void TearDown() override {
        // The configuration is a member of the fixture and goes with it, while these static
        // pointers live on, so they are cleared before they can dangle.
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
    }
    std::string spool() const { return dir.path() + "/spool"; }
    std::string mail() const { return dir.path() + "/mail"; }
    // The dropped mails, oldest first.
    std::vector<std::string> mails() const {
        // readdir gives the names in no set order, so they are sorted; the result is oldest first
        // as long as the names sort by time. Names with a leading dot, among them the directory's
        // own two entries, are left out.
        std::vector<std::string> names;
        if (DIR *d = opendir(mail().c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> out;
        for (const std::string &n : names) out.push_back(mztest::read_file(mail() + "/" + n));
        return out;
    }
    static bool has(const std::string &text, const std::string &part) {
        return text.find(part) != std::string::npos;
    }

    // Members are destroyed in reverse order: the daemon goes first, while its configuration and
    // directory still exist.
    mztest::TempDir dir;
    MzConfig config;
    QdDaemon daemon;
};

// The text of 524288 characters makes the record far larger than the 4096 bytes of growth the test
// below allows, so storing it must fail. The caller gives back the reference taken here with
// rel_ref("test").
Job *big_job(int key) {
    Job *j = static_cast<Job *>(Job::allocate());
    j->schedd_host = "hostA";
    j->number = key;
    j->queue_key = key;
    j->jcf_text = string(std::string(512 * 1024, 'x').c_str());
    Step *s = static_cast<Step *>(Step::allocate());
    s->number = 0;
    j->addStep(s);
    j->get_ref("test");
    return j;
}

// A real write failure: the file-size limit stands in for a full spool file
// system. The first failure mails and drains; a second one only logs; the
// schedd stays drained while the queue still fails and is resumed with a
// recovery mail once it works.
TEST_F(SpoolErrorTest, FailingWriteDrainsAndMailsOnceAndRecoveryResumes) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct sigaction ignore = {}, old_action = {};
    // A write beyond the file-size limit raises SIGXFSZ, which by default ends the process. Once
    // ignored, the write fails with an error instead, which is what the queue has to handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);

    Job *a = big_job(1), *b = big_job(2);
    struct stat st;
    ASSERT_EQ(0, stat((spool() + "/job_queue.pag").c_str(), &st));
    // Only the soft limit is lowered, so it can be raised again afterwards. It holds for every
    // file the process writes, so the mail sent in the meantime has to fit below it too.
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(st.st_size) + 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &tight));
    // Results are only collected while the limit is tight and checked after it is lifted, so that
    // the test's own output is not written under it.
    int rc1 = daemon.jobQueue->store(*a, 1);
    int rc2 = daemon.jobQueue->store(*b, 1);
    int state_while_failing = daemon.scheddState;
    daemon.spoolFailure.check();  // still failing: nothing changes
    int flag_while_failing = daemon.spoolFailure.marked;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_EQ(-1, rc1);
    EXPECT_EQ(-1, rc2);
    EXPECT_EQ(QdDaemon::DRAINED, state_while_failing);
    EXPECT_EQ(1, flag_while_failing);
    EXPECT_EQ(std::string(daemon.jobQueuePath.data()),
              std::string(daemon.spoolFailure.failedPath.data()));
    std::vector<std::string> m = mails();
    // Two stores failed, but the second found the schedd drained already and sent nothing.
    ASSERT_EQ(1u, m.size());
    EXPECT_TRUE(has(m[0], "Subject: Mirozen Problem")) << m[0];
    EXPECT_TRUE(has(m[0], "root")) << m[0];
    EXPECT_TRUE(has(m[0], "ann")) << m[0];
    EXPECT_TRUE(has(m[0],
                    "2539-780 An error occurred in the function int JobQueue::store(Job&, "
                    "int) on "))
        << m[0];
    // The mail names the file and the directory separately, split at the last slash of the queue's
    // path.
    EXPECT_TRUE(has(m[0], "the file job_queue in the spool directory " + spool() + ".")) << m[0];
    EXPECT_TRUE(has(m[0], "Cannot access the Mirozen spool file system, " + spool() +
                              "/job_queue, on machine "))
        << m[0];
    EXPECT_TRUE(log.contains("DrainSchedd: This Miroz_schedd will be drained now.\n"));

    // The limit is lifted, so no queue reports an error any more and this call goes through the
    // whole recovery.
    daemon.spoolFailure.check();
    EXPECT_EQ(0, daemon.spoolFailure.marked);
    EXPECT_TRUE(daemon.spoolFailure.failedPath.empty());
    EXPECT_EQ(QdDaemon::NORMAL, daemon.scheddState);
    m = mails();
    ASSERT_EQ(2u, m.size());
    EXPECT_TRUE(has(m[1], "Subject: Mirozen Recovery")) << m[1];
    EXPECT_TRUE(has(m[1], "The Mirozen spool file system, " + spool() + "/job_queue, on machine "))
        << m[1];
    // Nothing the failures touched was stored; the queue works again.
    EXPECT_EQ(0, daemon.jobQueue->store(*a, 1));
    // Matches the get_ref("test") in big_job.
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(SpoolErrorTest, AnAdministratorsDrainIsKept) {
    // In the first row the failure finds a drained schedd, so no mark is set and neither mail is
    // sent. In the second both mails go out, yet the schedd stays drained. The third is the plain
    // course: two mails and a resumed schedd.
    struct Case {
        const char *what;
        bool drainedBefore;  // drained by an administrator before the failure
        bool drainedAfter;   // drained by an administrator after it
        int mailsAfterFailure;
        int mailsAfterCheck;
        int stateAfterCheck;
    } cases[] = {
        {"drained before the failure", true, false, 0, 0, QdDaemon::DRAINED},
        {"drained after the failure", false, true, 1, 2, QdDaemon::DRAINED},
        {"not drained by anyone", false, false, 1, 2, QdDaemon::NORMAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one fixture, so the mails of the case before are removed to let the
        // counts start from zero.
        if (DIR *d = opendir(mail().c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') unlink((mail() + "/" + e->d_name).c_str());
            closedir(d);
        }
        daemon.scheddState = c.drainedBefore ? QdDaemon::DRAINED : QdDaemon::NORMAL;
        daemon.spoolFailure.drainedBefore = c.drainedBefore ? 1 : 0;
        // The failure is only reported, the queues themselves work; the check() below therefore
        // finds no error and recovers at once.
        daemon.spoolFailure.failed("int JobQueue::update(Job&)", daemon.jobQueuePath.data());
        EXPECT_EQ(c.mailsAfterFailure, int(mails().size()));
        EXPECT_EQ(c.drainedBefore ? 0 : 1, daemon.spoolFailure.marked);
        // The failure has already drained the schedd, so a later drain by an administrator shows
        // in this flag alone.
        if (c.drainedAfter) daemon.spoolFailure.drainedBefore = 1;
        daemon.spoolFailure.check();
        EXPECT_EQ(c.mailsAfterCheck, int(mails().size()));
        EXPECT_EQ(0, daemon.spoolFailure.marked);
        EXPECT_EQ(c.stateAfterCheck, daemon.scheddState);
    }
}

// Without a slash there is no directory to name, so the paragraph with the message number is
// dropped and a log line takes its place; the administrators still hear of the failure.
TEST_F(SpoolErrorTest, APathWithoutDirectoryMailsOnlyTheSecondParagraph) {
    LogCapture log(D_ALWAYS);
    daemon.spoolFailure.failed("int JobQueue::store(Job&, int)", "job_queue");
    std::vector<std::string> m = mails();
    ASSERT_EQ(1u, m.size());
    EXPECT_FALSE(has(m[0], "2539-780")) << m[0];
    EXPECT_TRUE(has(m[0], "Cannot access the Mirozen spool file system, job_queue, on machine"))
        << m[0];
    EXPECT_TRUE(log.contains("DrainSchedd: JobQueue path job_queue is invalid, Ignored.\n"));
}

}  // namespace
