// Pieces of job intake without a running schedd: who may submit, job
// numbers, the reception of a job's executables and the reservation id of a
// recurring job's next occurrence.
#include "schedd/intake/ScheddIntake.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coremz/runtime/FileDesc.h"
#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/SpoolDb.h"
#include "testing/LogCapture.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/intake/ScheddJobNotices.h"
#include "testing/MzTestCluster.h"

namespace {

// The configuration the schedd's checks read, as MzNetProcess::theConfig.
class ConfiguredTest : public ::testing::Test {
  protected:
    void configure(const std::string &extra = "") {
        std::string admin = dir.path() + "/admin";
        std::ofstream(admin) << "localhost: type = machine\n";
        std::ofstream(dir.path() + "/config")
            << "ADMIN_FILE = " << admin << "\nCENTRAL_MANAGERS = localhost\n"
            << "SPOOL = " << dir.path() << "/spool\n"
            << extra;
        mkdir((dir.path() + "/spool").c_str(), 0700);
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0))
            << config.last_error().data();
        saved = MzNetProcess::theConfig;
        MzNetProcess::theConfig = &config;
    }
    void TearDown() override { MzNetProcess::theConfig = saved; }

    // The spool's files other than the job queue's own.
    std::vector<std::string> spool_files() {
        std::vector<std::string> out;
        DIR *d = opendir((dir.path() + "/spool").c_str());
        if (!d) return out;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' && std::string(e->d_name).rfind("job_queue", 0) != 0)
                out.push_back(e->d_name);
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

    mztest::TempDir dir;
    MzConfig config;
    MzConfig *saved = nullptr;
};

typedef ConfiguredTest MaySubmitTest;

TEST_F(MaySubmitTest, OwnerMustBeTheConnectionsUserUnlessADaemonSends) {
    configure();
    int me = int(geteuid());
    int other = me == 4242 ? 4343 : 4242;
    struct Case {
        const char *what;
        const char *owner;
        int ownerUid;      // -1: the job names no uid
        const char *user;  // the connection's user; null: not authenticated
        int uid;
        bool admitted;
    } cases[] = {
        {"the owner itself", "alice", other, "alice", other, true},
        {"the owner without a uid in the job", "alice", -1, "alice", other, true},
        {"another owner's name", "bob", other, "alice", other, false},
        {"the right name with another uid", "alice", other + 1, "alice", other, false},
        {"no proven identity", "alice", other, nullptr, -1, false},
        {"a daemon of the cluster for a user", "bob", other, "daemon", me, true},
    };
    for (const Case &c : cases) {
        MzStream s;
        if (c.user) s.setIdentity(c.user, c.uid, c.uid, false);
        Job *job = new Job();
        job->get_ref("test");
        job->credential()->user_name = c.owner;
        job->credential()->uid = c.ownerUid;
        string why;
        EXPECT_EQ(c.admitted, scheddMaySubmit(s, nullptr, job, why)) << c.what;
        if (!c.admitted) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
        job->rel_ref("test");
    }
}

// A schedd object with a job queue in the spool of the configuration.
class DaemonTest : public ConfiguredTest {
  protected:
    void SetUp() override {
        configure();
        daemon = std::make_unique<QdDaemon>();
        daemon->jobQueue = new JobQueue((dir.path() + "/spool/job_queue").c_str(), O_RDWR | O_CREAT,
                                        0600, nullptr, nullptr);
    }
    void TearDown() override {
        daemon.reset();
        ConfiguredTest::TearDown();
    }
    std::unique_ptr<QdDaemon> daemon;
};

// GetJobid over a socket pair: the host name and the number of the answer.
void ask_jobid(std::string &host, int &number) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    MzStream client(new FileDesc(sv[1]));
    MzStream server(new FileDesc(sv[0]));
    client.encode();
    int code = 30;
    ASSERT_TRUE(client.route(code) && client.endofrecord(1));
    GetJobidInboundTransaction tx(server, nullptr);
    tx.do_command();
    client.decode();
    string name;
    number = -99;
    ASSERT_TRUE(client.skiprecord() && client.route(name) && client.route(number));
    host = name.data();
}

TEST_F(DaemonTest, GetJobidHandsOutConsecutiveNumbersAndNoneWhileDrained) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    std::string host;
    int first = 0, second = 0, none = 0, after = 0;
    ask_jobid(host, first);
    EXPECT_EQ(daemon->scheddHostName().data(), host);
    ask_jobid(host, second);
    EXPECT_EQ(first + 1, second);
    for (int state : {int(QdDaemon::DRAINED), int(QdDaemon::DRAINING)}) {
        daemon->scheddState = state;
        ask_jobid(host, none);
        EXPECT_EQ("Drained", host);
        EXPECT_EQ(-1, none);
    }
    EXPECT_TRUE(log.contains("GET_JOBID: Schedd is drained. No jobid returned.\n"));
    daemon->scheddState = QdDaemon::NORMAL;
    ask_jobid(host, after);
    EXPECT_EQ(second + 1, after);  // nothing was drawn while drained
    // The counter is on disk: a queue opened afresh goes on after it.
    delete daemon->jobQueue;
    daemon->jobQueue =
        new JobQueue((dir.path() + "/spool/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
    EXPECT_EQ(after + 1, daemon->createCluster());
}

// Files sent into a memory block, one record each, as a client sends them;
// a file given as "" is cut off after its header (the connection broke).
struct Upload {
    datum block{nullptr, 0};
    ~Upload() { std::free(block.dptr); }
    void add(const std::vector<std::string> &files, const std::string &dir) {
        MzStream out(&block, 0);
        int i = 0;
        for (const std::string &contents : files) {
            if (contents.empty()) {
                string name("cut");
                int64_t size = 1000;
                out.route(name);
                out.route(size);
                out.endofrecord(1);
                continue;
            }
            std::string p = dir + "/upload" + std::to_string(i++);
            mztest::TestCluster::write_file(p, contents);
            FileDesc *fd = FileDesc::open(p.c_str(), O_RDONLY);
            NetFile nf(p.c_str(), fd, &out);
            EXPECT_GE(nf.send(), 0);
            delete fd;
            unlink(p.c_str());
        }
    }
};

TEST_F(DaemonTest, ExecutablesArriveUnderTheirFinalNamesOrNotAtAll) {
    struct Case {
        const char *what;
        std::vector<std::string> sent;  // "" = a broken transfer
        int announced;
        int result;
        std::vector<std::string> left;
    } cases[] = {
        {"all three",
         {"one", "two", "three"},
         3,
         1,
         {"job000012.ickpt.0", "job000012.ickpt.1", "job000012.ickpt.2"}},
        {"the second breaks", {"one", "", "three"}, 3, 0, {}},
        {"none announced", {}, 0, 0, {}},
    };
    for (const Case &c : cases) {
        Upload up;
        up.add(c.sent, dir.path());
        Job *job = new Job();
        job->get_ref("test");
        job->queue_key = 12;
        for (int i = 0; i < c.announced; i++) job->executables.insert(string("/bin/prog"));
        MzStream in(&up.block, 1);
        EXPECT_EQ(c.result, daemon->receiveSubmitExecutables(in, job)) << c.what;
        job->rel_ref("test");
        EXPECT_EQ(c.left, spool_files()) << c.what;
        if (c.result == 1) {
            EXPECT_EQ("two", mztest::read_file(dir.path() + "/spool/job000012.ickpt.1"));
            for (const std::string &f : c.left) unlink((dir.path() + "/spool/" + f).c_str());
        }
    }
}

// The copies are on disk before anything is acknowledged: the job's files
// are synced as a whole (data and names), and a sync that fails fails
// them, which the intake answers by dropping the job.
int failing_file_sync(const char *point, const string &, const string &) {
    return std::string(point) == "file-sync" ? EIO : 0;
}

TEST_F(DaemonTest, TheJobsFilesAreSyncedTogetherAndAFailedSyncFailsThem) {
    struct Case {
        const char *what;
        SpoolDb::FaultHook hook;
        int expected;
    };
    const Case cases[] = {
        {"a data sync fails", &failing_file_sync, EIO},
        {"every sync works", nullptr, 0},
    };
    int key = 13;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Upload up;
        up.add({"one", "two"}, dir.path());
        Job *job = new Job();
        job->get_ref("test");
        job->queue_key = key;
        for (int i = 0; i < 2; i++) job->executables.insert(string("/bin/prog"));
        MzStream in(&up.block, 1);
        ASSERT_EQ(1, daemon->receiveSubmitExecutables(in, job));
        SpoolDb::setFaultHook(c.hook);
        EXPECT_EQ(c.expected, scheddSyncJobFiles(job, false));
        SpoolDb::setFaultHook(nullptr);
        char a[32], b[32];
        snprintf(a, sizeof a, "job%06d.ickpt.0", key);
        snprintf(b, sizeof b, "job%06d.ickpt.1", key);
        EXPECT_EQ((std::vector<std::string>{a, b}), spool_files());
        EXPECT_EQ("two", mztest::read_file(dir.path() + "/spool/" + b));
        for (const char *f : {a, b}) unlink((dir.path() + "/spool/" + f).c_str());
        job->rel_ref("test");
        key++;
    }
    // A file the job names that is not in the spool fails the sync too.
    Job *job = new Job();
    job->get_ref("test");
    job->queue_key = key;
    job->executables.insert(string("/bin/prog"));
    EXPECT_EQ(ENOENT, scheddSyncJobFiles(job, false));
    job->rel_ref("test");
}

// The job and its files synced at once: the job's record carries what each
// file holds until all syncs are done, and a start-up keeps such a job only
// while its files still hold exactly that.
JobQueue *checked_queue = nullptr;
std::map<int, std::vector<JobQueue::FileCheck>> checks_at_sync;
int capture_checks(const char *point, const string &, const string &) {
    if (std::string(point) == "synced") checked_queue->fileChecks(checks_at_sync);
    return 0;
}

TEST_F(DaemonTest, AJobIsSyncedWithWhatItsFilesHoldAndKeptOnlyWhileTheyHoldIt) {
    const int key = 20;
    Upload up;
    up.add({"one", "two"}, dir.path());
    Job *job = new Job();
    job->get_ref("test");
    job->queue_key = key;
    job->number = key;
    job->schedd_host = "sched1.example";
    for (int i = 0; i < 2; i++) job->executables.insert(string("/bin/prog"));
    MzStream in(&up.block, 1);
    ASSERT_EQ(1, daemon->receiveSubmitExecutables(in, job));
    ASSERT_EQ(0, daemon->jobQueue->store(*job, 1));

    checked_queue = daemon->jobQueue;
    checks_at_sync.clear();
    SpoolDb::setFaultHook(&capture_checks);
    EXPECT_EQ(0, scheddCommitJobWithFiles(daemon->jobQueue, job));
    SpoolDb::setFaultHook(nullptr);
    // On disk with the job while the syncs ran, forgotten once they ended.
    ASSERT_EQ(1u, checks_at_sync.count(key));
    const std::vector<JobQueue::FileCheck> checks = checks_at_sync[key];
    ASSERT_EQ(2u, checks.size());
    EXPECT_STREQ("job000020.ickpt.0", checks[0].name.data());
    EXPECT_EQ(3, checks[0].size);
    EXPECT_EQ(spoolCrc32(0, "one", 3), checks[0].crc);
    EXPECT_EQ(spoolCrc32(0, "two", 3), checks[1].crc);
    std::map<int, std::vector<JobQueue::FileCheck>> after;
    ASSERT_EQ(0, daemon->jobQueue->fileChecks(after));
    EXPECT_TRUE(after.empty());

    const std::string second = dir.path() + "/spool/job000020.ickpt.1";
    struct Case {
        const char *what;
        std::function<void()> change;
        const char *why;  // "" when the files match
    } cases[] = {
        {"as received", [] {}, ""},
        {"cut short", [&] { ASSERT_EQ(0, truncate(second.c_str(), 1)); }, "holds 1 bytes"},
        {"the same size, other bytes", [&] { mztest::TestCluster::write_file(second, "twx"); },
         "holds 3 bytes with checksum"},
        {"gone", [&] { unlink(second.c_str()); }, "cannot be opened"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mztest::TestCluster::write_file(second, "two");
        c.change();
        string why;
        EXPECT_EQ(*c.why == '\0', scheddSpoolFilesMatch(checks, why));
        EXPECT_NE(std::string::npos, std::string(why.data()).find(c.why)) << why.data();
    }
    // Only plain names of the spool are looked at.
    std::vector<JobQueue::FileCheck> outside = {{"../config", 0, 0}};
    string why;
    EXPECT_FALSE(scheddSpoolFilesMatch(outside, why));

    // A failed file sync fails the whole commit.
    mztest::TestCluster::write_file(second, "two");
    SpoolDb::setFaultHook(&failing_file_sync);
    EXPECT_EQ(EIO, scheddCommitJobWithFiles(daemon->jobQueue, job));
    SpoolDb::setFaultHook(nullptr);
    job->rel_ref("test");
}

TEST(RecurringNotice, NextOccurrenceReservationIdReplacesTheTextFromTheLastR) {
    struct Case {
        const char *current, *next;
    } cases[] = {
        {"node1.5r", "node1.5r.3"},    // "r" ends the id
        {"node1.5r.2", "node1.5r.3"},  // an older occurrence number follows
        {"node1.5", "r.3"},            // no "r"
        {"r.7", "r.3"},                // the only "r" comes first
        {"", "r.3"},
        {"srv.12r.1", "srv.12r.3"},  // the last "r" counts, not the first
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.next,
                  std::string(RecurringJobArrivedOutboundTransaction::occurrenceReservationId(
                                  string(c.current), 3)
                                  .data()))
            << c.current;
}

}  // namespace
