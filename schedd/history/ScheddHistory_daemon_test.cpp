// The schedd's accounting entry points as the step-state and job-end code
// call them, on a schedd object with a generated configuration: records of
// a completed job, a history directory that cannot be written (accounting
// off, one mail, nothing afterwards), the monitor program run as the owner
// and the job's state log written as the owner.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/Thread.h"
#include "coremz/spool/JobHistoryReader.h"
#include "schedd/history/HistoryFile.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"

namespace {

// Runs once before the first test. It has no TearDown, so the process manager's lock taken here is
// not given back by this class.
class ManagerEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        Thread::initialize();
        QdDaemon::ensureProcessManager();
        ProcessQueuedInterrupt::process_manager->lock();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new ManagerEnv);

// Names come in readdir's order, so the tests read the first mail after checking that there is
// just one. A directory that cannot be opened gives an empty list.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    if (d) closedir(d);
    return out;
}

// Each test gets its own cluster directory, configuration and daemon. cluster and config are
// declared before daemon and so are destroyed after it.
class ScheddHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Children that run as nobody reach the files below.
        chmod(cluster.dir().c_str(), 0755);
        mkdir((cluster.dir() + "/spool").c_str(), 0755);
        mkdir((cluster.dir() + "/mail").c_str(), 0700);
        shared = cluster.dir() + "/shared";
        mkdir(shared.c_str(), 0777);
        // The umask cuts mkdir's mode (0777 under 022 becomes 0755), and nobody could then create
        // files here; chmod sets the full mode.
        chmod(shared.c_str(), 0777);
    }
    // Call it before the daemon is used: init_params works on the configuration loaded here. A
    // failed ASSERT leaves just this helper, and the test goes on.
    void configure(const std::string &extra) {
        cluster.write_config("ACCT = A_ON\n" + extra);
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzNetProcess::theConfig = &config;
        daemon.init_params();
    }
    // Jobs go first, while the configuration and the history objects are still there. rel_ref
    // returns the reference make_job took, and theConfig is cleared because config is destroyed
    // with the fixture.
    void TearDown() override {
        for (QdJob *j : jobs) {
            daemon.deleteJob(j);
            j->rel_ref("test");
        }
        daemon.closeHistoryFiles();
        MzNetProcess::theConfig = nullptr;
    }
    // A job of n steps owned by owner, entered in the registry.
    QdJob *make_job(int number, int steps, const char *owner = "nobody") {
        QdJob *j = new QdJob();
        j->schedd_host = "sched1";
        j->number = number;
        j->name = "nightly";
        j->credential()->user_name = owner;
        // Steps are numbered from 0, so make_job(5, 3) gives sched1.5.0 to sched1.5.2, the ids the
        // tests look up.
        for (int n = 0; n < steps; n++) {
            QdStep *s = new QdStep();
            s->number = n;
            j->addStep(s);
        }
        // The test's own reference keeps the job alive until TearDown, even when the daemon drops
        // its own.
        j->get_ref("test");
        EXPECT_EQ(0, daemon.insertJob(j, 0));
        jobs.push_back(j);
        return j;
    }
    // The pointer returned carries no reference of its own and is good while the job stays in the
    // registry, here until TearDown.
    ScheddStep *record_of(const std::string &id) {
        ScheddStep *r = daemon.findStep(string(id.c_str()), "test");
        EXPECT_NE(nullptr, r) << id;
        if (r) r->rel_stepRef("test");  // the tree keeps it
        return r;
    }
    // A step ends in state: what the step-state code calls, under the
    // step's write lock.
    int end_step(ScheddStep *r, int state) {
        r->step()->state_code = state;
        r->Lock("test");
        int rc = daemon.appendStepHistory(r);
        r->UnLock("test");
        return rc;
    }
    // Each record is a job with a single step, so the count returned is the number of steps
    // written, and ids lists them in file order. -1 means the file could not be opened; the last
    // next() must leave status 0.
    int history_records(const std::string &path, std::vector<std::string> *ids = nullptr) {
        JobHistoryReader reader(path.c_str());
        if (reader.open() != 0) return -1;
        int status, n = 0;
        while (Job *j = reader.next(status)) {
            UiLink<Step> *cur = nullptr;
            if (ids) ids->push_back(j->getFirstStep(cur)->id().data());
            EXPECT_EQ(1, j->stepCount());
            j->rel_ref("JobHistoryReader");
            n++;
        }
        EXPECT_EQ(0, status);
        return n;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    QdDaemon daemon;
    std::vector<QdJob *> jobs;
    std::string shared;
};

TEST_F(ScheddHistoryTest, ACompletedJobsStepsAreEachWrittenOnce) {
    std::string history = cluster.dir() + "/spool/history";
    configure("");
    QdJob *j = make_job(5, 3);
    EXPECT_EQ(1, end_step(record_of("sched1.5.0"), Step::COMPLETED));
    EXPECT_EQ(1, end_step(record_of("sched1.5.1"), Step::REMOVED));
    // The mark stays 0 after this refusal, so the job's end finds the step, and appendJobHistory
    // writes it whatever its state.
    EXPECT_EQ(-1, end_step(record_of("sched1.5.2"), Step::VACATED)) << "not an end written";
    EXPECT_EQ(-1, end_step(record_of("sched1.5.0"), Step::COMPLETED)) << "written already";
    // The job's end writes the one step not yet written.
    EXPECT_EQ(1, daemon.appendJobHistory(daemon.registry.getJob(j)));
    EXPECT_EQ(0, daemon.appendJobHistory(daemon.registry.getJob(j)));
    std::vector<std::string> ids;
    EXPECT_EQ(3, history_records(history, &ids));
    EXPECT_EQ((std::vector<std::string>{"sched1.5.0", "sched1.5.1", "sched1.5.2"}), ids);
}

TEST_F(ScheddHistoryTest, AnUnwritableHistoryDirectorySwitchesAccountingOffWithOneMail) {
    // The directory is not made yet, so the write fails with errno 2 (ENOENT), the number the log
    // and the mail must show.
    std::string dir = cluster.dir() + "/histdir";
    configure("HISTORY = " + dir + "/history\nMIROZ_ADMIN = root mzadmin\n");
    make_job(6, 3);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(0, end_step(record_of("sched1.6.0"), Step::COMPLETED));
    EXPECT_EQ(0, daemon.accountingFlags.load() & ACCT_JOB_BIT);
    EXPECT_TRUE(log.contains("Writing sched1.6[nightly] to history file FAILED, errno = 2.\n"));
    // The mark must stay 0 after a failed write, or the step would count as written.
    EXPECT_EQ(0, record_of("sched1.6.0")->step()->history_mark);
    // Later steps write nothing and mail nothing, even once the directory
    // is there.
    mkdir(dir.c_str(), 0755);
    // The result is -1, not 0: the flag bit is off, so no write is tried, and the missing file
    // below confirms it.
    EXPECT_EQ(-1, end_step(record_of("sched1.6.1"), Step::COMPLETED));
    EXPECT_NE(0, access((dir + "/history").c_str(), F_OK));
    std::vector<std::string> mails = files_in(cluster.dir() + "/mail");
    ASSERT_EQ(1u, mails.size());
    std::string mail = mztest::read_file(mails[0]);
    for (const char *part : {"To: root, mzadmin", "Problem with history file.",
                             "Error appending job nightly to the "
                             "history file, errno = 2.",
                             "Accounting has been disabled on machine: ", "reconfig or mzctl -h "})
        EXPECT_NE(std::string::npos, mail.find(part)) << part << "\n" << mail;
    // Switched on again (code 113), the next step is written.
    daemon.accountingFlags.fetch_or(ACCT_JOB_BIT);
    // The history object was kept while the flag was off, so setting the bit is enough and no
    // reconfiguration is needed. This first successful write creates the file and adds no mail.
    EXPECT_EQ(1, end_step(record_of("sched1.6.2"), Step::COMPLETED));
    EXPECT_EQ(1, history_records(dir + "/history"));
    EXPECT_EQ(1u, files_in(cluster.dir() + "/mail").size());
}

TEST_F(ScheddHistoryTest, TheMonitorProgramRunsAsTheOwnerAtRunningAndAtTheEnd) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run children as the owner";
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(nullptr, pw);
    std::string calls = shared + "/calls";
    std::string monitor = cluster.dir() + "/monitor";
    // The script notes its user id and arguments in shared, where the owner may write, and prints
    // a line that must turn up in the daemon's log.
    mztest::TestCluster::write_file(
        monitor, "#!/bin/sh\necho \"$(id -u) $*\" >> " + calls + "\necho monitor says hello\n");
    chmod(monitor.c_str(), 0755);
    configure("");
    QdJob *j = make_job(7, 1);
    j->monitor_program = monitor.c_str();
    j->monitor_arg = "host1:4000";
    ScheddStep *r = record_of("sched1.7.0");
    // NOTIFY_COMPLETE asks for mail at the end alone; the monitor program runs at both events
    // regardless.
    r->step()->editStepVars().notification = StepVars::NOTIFY_COMPLETE;
    LogCapture log(D_ALWAYS);
    daemon.notifyUser(r, QdDaemon::MAIL_RUNNING, Step::RUNNING);
    // The program runs on its own, so the test waits for its first line before it raises the next
    // event; otherwise the two lines could come in either order.
    ASSERT_TRUE(mztest::wait_for([&] { return mztest::read_file(calls).size() > 0; }, 10000));
    // Exit code 3 as a wait status: 3 << 8 is 768, the last argument the monitor gets at the end.
    r->step()->completion_code = 3 << 8;
    daemon.notifyUser(r, QdDaemon::MAIL_ENDED, Step::COMPLETED);
    std::string uid = std::to_string(pw->pw_uid);
    std::string want =
        uid + " sched1.7.0 host1:4000 Running 0\n" + uid + " sched1.7.0 host1:4000 Completed 768\n";
    EXPECT_TRUE(mztest::wait_for([&] { return mztest::read_file(calls) == want; }, 10000))
        << mztest::read_file(calls);
    EXPECT_TRUE(mztest::wait_for([&] { return log.contains("\tmonitor says hello\n"); }, 10000));
    EXPECT_TRUE(log.contains("Output from monitor program:\n"));
    // One mail, for the end, with the job's name as its subject.
    std::vector<std::string> mails = files_in(cluster.dir() + "/mail");
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos, mztest::read_file(mails[0]).find("Subject: nightly"));
    // The tracker threads hold the step record until they end.
    EXPECT_TRUE(mztest::wait_for([&] { return r->display_ref() == 1; }, 10000));
}

TEST_F(ScheddHistoryTest, TheStateLogIsWrittenAsTheOwnerAndNeverThroughALink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run children as the owner";
    configure("");
    std::string target = cluster.dir() + "/root-owned";
    mztest::TestCluster::write_file(target, "root's own\n");
    chmod(target.c_str(), 0666);  // even a file anyone may write is not reached through a link
    std::string link = shared + "/link";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    std::string plain = shared + "/state.log";

    QdJob *j = make_job(8, 1);
    ScheddStep *r = record_of("sched1.8.0");
    Vector<string> env(0, 5);
    // Entry 0 is the switch and entry 1 the log path; the test later rewrites both by index.
    env.insert(string("GLOBUS_NOTIFY_USER=YES"));
    env.insert(string(("GLOBUS_GRAM_JOB_LOG=" + link).c_str()));
    r->step()->editStepVars().env_ref._index = j->addEnvironment(env);
    // The step keeps both the index and a pointer to the job's stored environment, so a change
    // made through the pointer is seen by the next writeGlobusLogFile.
    r->step()->editStepVars().env_ref._env = j->environment(r->step()->stepVars().env_ref._index);
    LogCapture log(D_ALWAYS);
    daemon.writeGlobusLogFile(r, Step::RUNNING);
    EXPECT_EQ("root's own\n", mztest::read_file(target));
    EXPECT_TRUE(log.contains("Cannot open globus Mirozen log file for sched1.8.0.\n"));

    (*r->step()->stepVars().env_ref._env)[1] = string(("GLOBUS_GRAM_JOB_LOG=" + plain).c_str());
    r->step()->completion_code = 2 << 8;
    daemon.writeGlobusLogFile(r, Step::IDLE);
    daemon.writeGlobusLogFile(r, Step::COMPLETED);
    std::string text = mztest::read_file(plain);
    EXPECT_NE(std::string::npos, text.find(";sched1.8.0;1;2\n001;")) << text;
    // The searched text is 16 characters long, so this position means that the completed record
    // ends the file.
    EXPECT_EQ(text.size() - 16, text.rfind(";sched1.8.0;8;2\n")) << text;
    struct stat st;
    ASSERT_EQ(0, stat(plain.c_str(), &st));
    // A file made without switching to the owner would belong to root, since this test runs as
    // root.
    EXPECT_EQ(getpwnam("nobody")->pw_uid, st.st_uid) << "made by the owner";

    // An environment whose first entry asks for nothing writes nothing.
    (*r->step()->stepVars().env_ref._env)[0] = string("GLOBUS_NOTIFY_USER=NO");
    daemon.writeGlobusLogFile(r, Step::RUNNING);
    EXPECT_EQ(text, mztest::read_file(plain));
}

}  // namespace
