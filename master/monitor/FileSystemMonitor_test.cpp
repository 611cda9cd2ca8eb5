// Thresholds and monitor sets over a played file system: each crossing fires
// once in each direction, the bounds themselves do not fire, directories of
// one file system share their monitors, a rebuilt set continues from the
// old one (also with other bounds) and resumes what it suspended.
#include "master/monitor/FileSystemMonitor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// What fake_statfs reports for one path. Paths with the same id count as one file system, because
// the id becomes f_fsid.
struct Fs {
    int id;
    int64_t freeBytes;
    int64_t freeInodes;
    long type;
};
std::map<std::string, Fs> filesystems;

// Looks the path up exactly as written, so "/fs2/hist/" needs its final slash. An unknown path
// fails with ENOENT as a missing directory would.
int fake_statfs(const char *path, struct statfs *out) {
    auto it = filesystems.find(path);
    if (it == filesystems.end()) {
        errno = ENOENT;
        return -1;
    }
    memset(out, 0, sizeof *out);
    out->f_bsize = 4096;
    // Whole blocks only: 100 << 20 bytes become 25600 blocks, and value() multiplies them back to
    // 104857600.
    out->f_bavail = it->second.freeBytes / 4096;
    out->f_bfree = out->f_bavail + 1000;  // the root reserve is not the user's
    out->f_ffree = it->second.freeInodes;
    out->f_type = it->second.type;
    int id[2] = {it->second.id, 0};
    memcpy(&out->f_fsid, id, sizeof id);
    return 0;
}

// Keeps mails and other actions in separate lists, so a test can check the order within each but
// not between them. The logs field plays the logging state, which lets enableLogs return the
// former one as the terminate action needs.
struct Recorder : FsActions {
    std::vector<std::string> subjects;
    std::vector<std::string> bodies;
    std::vector<std::string> acts;
    int logs = 1;
    void mail(const std::string &s, const std::string &b) override {
        subjects.push_back(s);
        bodies.push_back(b);
    }
    int enableLogs(int on) override {
        int was = logs;
        logs = on;
        acts.push_back(std::string("logs ") + (on ? "on" : "off"));
        return was;
    }
    void enableSavelogs(int on) override {
        acts.push_back(std::string("savelogs ") + char('0' + on));
    }
    void enableAccounting(int on) override {
        acts.push_back(std::string("acct ") + char('0' + on));
    }
    void enableReservationAccounting(int on) override {
        acts.push_back(std::string("resacct ") + char('0' + on));
    }
    void drain(int t) override { acts.push_back(std::string("drain ") + char('0' + t)); }
    void resume(int t) override { acts.push_back(std::string("resume ") + char('0' + t)); }
    void shutdown() override { acts.push_back("shutdown"); }
};

class FileSystemMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // statFn is static and shared by all monitors in the process, so it is put back in
        // TearDown for other tests.
        saved = FileSystemMonitor::statFn;
        FileSystemMonitor::statFn = fake_statfs;
        filesystems.clear();
        filesystems["/fs1/log"] = {1, 100 << 20, 100000, 0x01021994};
        filesystems["/fs1/spool"] = {1, 100 << 20, 100000, 0x01021994};
        filesystems["/fs1/execute"] = {1, 100 << 20, 100000, 0x01021994};
        filesystems["/fs2/hist/"] = {2, 100 << 20, 100000, 0x52654973};  // Reiser
    }
    void TearDown() override { FileSystemMonitor::statFn = saved; }
    // Changes every path of the file system, because a monitor reads only its first directory.
    void setFree(int id, int64_t bytes) {
        for (auto &f : filesystems)
            if (f.second.id == id) f.second.freeBytes = bytes;
    }
    // The ranges do not overlap, so a test can pick a value that crosses just the thresholds it
    // wants. The inode bounds stay at -1, which a free count of 0 or more does not fall below, so
    // the inode monitors keep silent.
    static FsSettings settings() {
        FsSettings s;
        s.minutes = 1;
        s.size[0][0] = 50 << 20;  // notify
        s.size[0][1] = 60 << 20;
        s.size[1][0] = 20 << 20;  // suspend
        s.size[1][1] = 30 << 20;
        s.size[2][0] = 5 << 20;  // terminate
        s.size[2][1] = 6 << 20;
        s.logDir = "/fs1/log";
        s.spoolDir = "/fs1/spool";
        s.executeDir = "/fs1/execute";
        return s;
    }
    Recorder r;
    FileSystemMonitor::StatFn saved = nullptr;
};

TEST_F(FileSystemMonitorTest, ABoundDoesNotFireOneUnitPastItDoes) {
    Threshhold t(Threshhold::NOTIFY, "File System Size", "B", 100, 200, &r);
    t.check(150, "d");
    t.check(100, "d");
    EXPECT_TRUE(r.subjects.empty());
    t.check(99, "d");
    ASSERT_EQ(1u, r.subjects.size());
    EXPECT_EQ("File System Size Low", r.subjects[0]);
    t.check(50, "d");
    // Equal to the upper bound, which is not yet above it.
    t.check(200, "d");
    EXPECT_EQ(1u, r.subjects.size());
    t.check(201, "d");
    ASSERT_EQ(2u, r.subjects.size());
    EXPECT_EQ("Filesystem Space recovered", r.subjects[1]);
    t.check(150, "d");  // between the bounds: nothing
    EXPECT_EQ(2u, r.subjects.size());
}

TEST_F(FileSystemMonitorTest, AValueBelowAtTheFirstCheckFiresAtOnce) {
    Threshhold t(Threshhold::NOTIFY, "Available Inodes", "", 100, 200, &r);
    // _previous starts at the lower bound plus one, here 101, so a first value of 10 counts as a
    // fall from above.
    t.check(10, "d");
    EXPECT_EQ(1u, r.subjects.size());
}

TEST_F(FileSystemMonitorTest, OneFileSystemOneMonitorPerKindAndTheSuspendActsOnAllItHolds) {
    FsSettings s = settings();
    s.historyDir = "/fs2/hist/";
    // Started without the timer; the constructor makes one pass and the test makes the others
    // through work().
    FileSystemIntervalTimer set(s, &r, nullptr, false);
    // fs1: a size and an inode monitor; fs2 (Reiser): a size monitor only.
    ASSERT_EQ(3u, set.monitors().size());
    EXPECT_EQ((std::vector<std::string>{"/fs1/log", "/fs1/spool", "/fs1/execute"}),
              set.monitors()[0]->dirs());
    EXPECT_EQ(3u, set.monitors()[0]->thresholds().size());
    // Size monitors come before inode monitors: fs1 size, fs2 size, fs1 inode.
    EXPECT_EQ(FileSystemMonitor::INODE, set.monitors()[2]->kind());
    EXPECT_TRUE(r.subjects.empty());

    // 10 MiB is under the lower bounds of 50 and 20 MiB but over terminate's 5 MiB.
    setFree(1, 10 << 20);  // below notify and suspend
    set.work();
    ASSERT_EQ(2u, r.subjects.size());
    EXPECT_EQ("Mirozen suspended", r.subjects[0]);  // suspend comes before notify
    EXPECT_EQ("File System Size Low", r.subjects[1]);
    const std::string &b = r.bodies[0];
    EXPECT_NE(std::string::npos, b.find("Directory(ies) = /fs1/log, /fs1/spool, /fs1/execute"));
    EXPECT_NE(std::string::npos, b.find("Mirozen logs are being stopped"));
    EXPECT_NE(std::string::npos, b.find("Schedd is being drained"));
    EXPECT_NE(std::string::npos, b.find("Startd is being drained"));
    // The drains are made while the body is built and the logs go off after the mail, so they come
    // last.
    EXPECT_EQ((std::vector<std::string>{"drain 1", "drain 2", "logs off"}), r.acts);

    r.acts.clear();
    setFree(1, 40 << 20);  // above suspend's upper bound, below notify's
    set.work();
    ASSERT_EQ(3u, r.subjects.size());
    EXPECT_EQ("Mirozen resumed", r.subjects[2]);
    EXPECT_EQ((std::vector<std::string>{"resume 1", "resume 2", "logs on"}), r.acts);
    // The same value again: suspend is already back in state 1 and notify still in state 0, so
    // neither fires.
    set.work();
    EXPECT_EQ(3u, r.subjects.size());

    // The history's file system: its own monitor.
    r.acts.clear();
    // Only the history directory lies here, so the suspend touches accounting and nothing else.
    setFree(2, 10 << 20);
    set.work();
    EXPECT_EQ((std::vector<std::string>{"acct 0"}), r.acts);
}

TEST_F(FileSystemMonitorTest, TerminateShutsDownWithTheLogsOnForItsLine) {
    FileSystemIntervalTimer set(settings(), &r, nullptr, false);
    // With logging off beforehand, the terminate action has to switch it on and then restore the 0
    // that enableLogs returned.
    r.logs = 0;
    setFree(1, 1 << 20);
    set.work();
    ASSERT_EQ(3u, r.subjects.size());
    EXPECT_EQ("Mirozen terminated", r.subjects[0]);
    EXPECT_NE(std::string::npos, r.bodies[0].find("Mirozen is being terminated because "));
    // The first three come from terminate. The recorder's shutdown() only takes a note, so the
    // same pass goes on to suspend, which adds the drains and its own "logs off".
    EXPECT_EQ((std::vector<std::string>{"logs on", "logs off", "shutdown", "drain 1", "drain 2",
                                        "logs off"}),
              r.acts);
}

TEST_F(FileSystemMonitorTest, ARebuiltSetContinuesAndResumesWhatTheOldOneSuspended) {
    auto *old = new FileSystemIntervalTimer(settings(), &r, nullptr, false);
    setFree(1, 10 << 20);
    old->work();
    ASSERT_EQ(2u, r.subjects.size());

    // The same bounds: still below, nothing fires again.
    auto *next = new FileSystemIntervalTimer(settings(), &r, old, false);
    // Deleted only now, as the constructor of the next set reads the old thresholds.
    delete old;
    EXPECT_EQ(2u, r.subjects.size());

    // Lower bounds now: the value is above the new suspend's upper bound,
    // so what the old set stopped is resumed.
    r.acts.clear();
    FsSettings lower = settings();
    // The free 10 MiB are now above the upper bound of 3 MiB. The carried state is still below, so
    // the constructor's own pass fires the resume, without a call of work().
    lower.size[1][0] = 2 << 20;
    lower.size[1][1] = 3 << 20;
    auto *third = new FileSystemIntervalTimer(lower, &r, next, false);
    delete next;
    ASSERT_EQ(3u, r.subjects.size());
    EXPECT_EQ("Mirozen resumed", r.subjects[2]);
    EXPECT_EQ((std::vector<std::string>{"resume 1", "resume 2", "logs on"}), r.acts);

    // The notify threshold is still below; it recovers once.
    setFree(1, 70 << 20);
    third->work();
    third->work();
    ASSERT_EQ(4u, r.subjects.size());
    EXPECT_EQ("Filesystem Space recovered", r.subjects[3]);
    delete third;
}

TEST_F(FileSystemMonitorTest, ASetThatNoLongerWatchesAFileSystemResumesItsFacilities) {
    auto *old = new FileSystemIntervalTimer(settings(), &r, nullptr, false);
    setFree(1, 10 << 20);
    old->work();
    r.acts.clear();
    // All bounds stay at -1, so no threshold of this set fires and the recorded actions can only
    // come from resuming the old one.
    FsSettings elsewhere;
    elsewhere.minutes = 1;
    elsewhere.logDir = "/fs2/hist/";
    // The only new monitor has file system id 2, so the old thresholds of id 1 find no successor
    // and the suspend one resumes what it stopped.
    auto *next = new FileSystemIntervalTimer(elsewhere, &r, old, false);
    delete old;
    EXPECT_EQ((std::vector<std::string>{"resume 1", "resume 2", "logs on"}), r.acts);
    delete next;
}

TEST_F(FileSystemMonitorTest, ADirectoryThatCannotBeExaminedIsLeftOut) {
    FsSettings s = settings();
    // create() returns null for this path in both kinds; the other two directories keep their
    // shared size and inode monitors.
    s.executeDir = "/nowhere";
    FileSystemIntervalTimer set(s, &r, nullptr, false);
    ASSERT_EQ(2u, set.monitors().size());
    EXPECT_EQ((std::vector<std::string>{"/fs1/log", "/fs1/spool"}), set.monitors()[0]->dirs());
}

TEST_F(FileSystemMonitorTest, TerabytesWithGigabyteBounds) {
    // 8 TiB in blocks of 4096 is 2147483648 blocks, one more than a 32-bit int holds, so this
    // needs the 64-bit arithmetic of value().
    filesystems["/big"] = {9, int64_t(8) << 40, 1000000, 0};
    FsSettings s;
    s.minutes = 1;
    // Only notify gets bounds, 5 and 6 GiB. The drop to 4 GiB and the rise to 7 GiB thus give one
    // mail each, while suspend and terminate stay at -1.
    s.size[0][0] = int64_t(5) << 30;
    s.size[0][1] = int64_t(6) << 30;
    s.logDir = "/big";
    FileSystemIntervalTimer set(s, &r, nullptr, false);
    EXPECT_TRUE(r.subjects.empty());
    filesystems["/big"].freeBytes = int64_t(4) << 30;
    set.work();
    filesystems["/big"].freeBytes = int64_t(7) << 30;
    set.work();
    EXPECT_EQ((std::vector<std::string>{"File System Size Low", "Filesystem Space recovered"}),
              r.subjects);
}

TEST(DirectoryPart, UpToTheLastSlashOrDot) {
    EXPECT_EQ("/var/spool/", directoryPart("/var/spool/history"));
    EXPECT_EQ(".", directoryPart("history"));
    // The slash at position 0 is kept, so the root directory does not turn into an empty path,
    // which the settings take as not monitored.
    EXPECT_EQ("/", directoryPart("/history"));
}

}  // namespace
