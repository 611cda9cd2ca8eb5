// The keeper between the startd and a starter, run as the startd runs it,
// with a shell script for the starter: it ends as its starter ends while
// its startd lives, and when the startd is gone or going it stays the
// subreaper of the step's processes and keeps their ends for the recovery.
#include "startd/StarterKeeper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/SeenProcess.h"

namespace {

const std::string keeper_path = MIROZ_BINARY_DIR "/platform/startd/Miroz_keeper";

// The parent pid /proc gives (0: no such process).
pid_t parent_of(pid_t pid) {
    std::string stat = mztest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
    return pid_t(ppid);
}

class StarterKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, access(keeper_path.c_str(), X_OK)) << keeper_path;
        char tmpl[] = "/tmp/mz_keeper_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        stray.kill_all();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::vector<std::string> starter(const std::string &script) {
        return {"/bin/sh", "-c", script};
    }
    std::string dir;
    mztest::StrayProcesses stray;
};

TEST_F(StarterKeeperTest, WhileItsStartdLivesTheKeeperEndsAsItsStarterEnded) {
    struct Case {
        const char *name;
        std::string script;
        int signal;  // sent to the starter (0: none)
        int status;  // the keeper's wait status
    } cases[] = {
        {"exit 0", "exit 0", 0, 0},
        {"exit 5", "exit 5", 0, 5 << 8},
        {"killed", "exec sleep 60", SIGKILL, SIGKILL},
        {"terminated", "exec sleep 60", SIGTERM, SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t keeper = -1;
        pid_t s = StarterKeeper::spawn(keeper_path, dir + "/s", starter(c.script),
                                       {"PATH=/usr/bin:/bin"}, keeper);
        ASSERT_GT(s, 0) << strerror(errno);
        ASSERT_GT(keeper, 0);
        // A starter that runs until it is signalled is the keeper's child
        // (one that exits at once may be reaped before /proc is read).
        if (c.signal) {
            EXPECT_EQ(keeper, parent_of(s));
        }
        mztest::SeenProcess seen(s);
        stray.push_back(seen);
        if (c.signal) seen.signal(c.signal);
        int st = -1;
        ASSERT_TRUE(
            mztest::wait_for([&] { return waitpid(keeper, &st, WNOHANG) == keeper; }, 20000));
        EXPECT_EQ(c.status, st);
    }
    // Nothing of a starter was kept: only processes handed to the keeper
    // have their ends kept.
    EXPECT_NE(0, access((dir + "/s.exit").c_str(), F_OK));
}

TEST_F(StarterKeeperTest, AStarterThatCannotRunIsAnErrorWithNothingLeft) {
    pid_t keeper = 1;
    errno = 0;
    EXPECT_EQ(
        -1, StarterKeeper::spawn(keeper_path, dir + "/s", {dir + "/no-such-starter"}, {}, keeper));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, keeper);
    errno = 0;
    EXPECT_EQ(-1,
              StarterKeeper::spawn(dir + "/no-such-keeper", dir + "/s", {"/bin/true"}, {}, keeper));
    EXPECT_EQ(ENOENT, errno);
    // Both children were reaped.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

// The startd goes (here the process that started the keeper), then the
// starter; the step's main task ends afterwards with nothing of the step's
// daemons left: its end is in the step's exit file all the same, and the
// keeper ends with the last of the step's processes.
TEST_F(StarterKeeperTest, WithItsStartdGoneTheKeeperKeepsTheEndOfATaskThatOutlivedItsStarter) {
    std::ofstream(dir + "/7.0.startd") << "record";
    const std::string task = "echo $$ > " + dir + "/7.0.task; while [ ! -f " + dir +
                             "/GO ]; do sleep 0.05; done; exit 3";
    // Another process of the step, which ends first. It says when it runs:
    // the starter is killed only once it has started both (on a busy
    // machine the first can write its number before the second is made).
    const std::string other = "echo $$ > " + dir + "/other.started; while [ ! -f " + dir +
                              "/GO ]; do sleep 0.05; done; echo $$ > " + dir + "/other.pid";
    const std::string script = "sh -c '" + task + "' & sh -c '" + other + "' & wait";
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t startd = fork();
    if (startd == 0) {
        pid_t keeper = -1;
        pid_t s = StarterKeeper::spawn(keeper_path, dir + "/7.0", starter(script),
                                       {"PATH=/usr/bin:/bin"}, keeper);
        pid_t both[2] = {s, keeper};
        _exit(write(pipefd[1], both, sizeof both) == ssize_t(sizeof both) ? 0 : 1);
    }
    close(pipefd[1]);
    pid_t got[2] = {0, 0};
    ASSERT_EQ(ssize_t(sizeof got), read(pipefd[0], got, sizeof got));
    close(pipefd[0]);
    int st = 0;
    ASSERT_EQ(startd, waitpid(startd, &st, 0));
    ASSERT_GT(got[0], 0);
    mztest::SeenProcess starter_seen(got[0]), keeper_seen(got[1]);
    stray.push_back(keeper_seen);
    stray.push_back(starter_seen);
    pid_t task_pid = 0;
    ASSERT_TRUE(mztest::wait_for(
        [&] { return (task_pid = atoi(mztest::read_file(dir + "/7.0.task").c_str())) > 0; },
        20000));
    mztest::SeenProcess task_seen(task_pid);
    stray.push_back(task_seen);
    pid_t other_started = 0;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return (other_started = atoi(mztest::read_file(dir + "/other.started").c_str())) > 0;
        },
        20000));
    stray.push_back(mztest::SeenProcess(other_started));
    ASSERT_TRUE(keeper_seen.running());
    starter_seen.signal(SIGKILL);
    ASSERT_TRUE(mztest::wait_for([&] { return parent_of(task_pid) == got[1]; }, 20000))
        << parent_of(task_pid);
    // The keeper does not go with its starter.
    EXPECT_TRUE(keeper_seen.running());
    std::ofstream(dir + "/GO") << "";
    EXPECT_TRUE(mztest::wait_for([&] { return !keeper_seen.running(); }, 20000));
    EXPECT_FALSE(task_seen.running());
    // A line per process, in the order they ended.
    std::string other_pid = mztest::read_file(dir + "/other.pid");
    ASSERT_FALSE(other_pid.empty());
    other_pid.pop_back();
    std::string lines = mztest::read_file(dir + "/7.0.exit");
    EXPECT_NE(std::string::npos, lines.find(other_pid + " 0\n")) << lines;
    EXPECT_NE(std::string::npos,
              lines.find(std::to_string(task_pid) + " " + std::to_string(3 << 8) + "\n"))
        << lines;
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), '\n')) << lines;
    struct stat sb;
    ASSERT_EQ(0, stat((dir + "/7.0.exit").c_str(), &sb));
    EXPECT_EQ(0600u, sb.st_mode & 0777u);
}

// The startd is caught ending as the starter ends: killed with its master,
// it is still the keeper's parent while it goes (here a stand-in whose main
// thread has exited while another holds the process a while). The keeper
// does not end with its starter then: it stays the keeper of the step, and
// the end of the main task, which ends while the startd goes, is kept.
TEST_F(StarterKeeperTest, AStartdThatIsEndingAsTheStarterEndsLeavesTheStepToTheKeeper) {
    std::ofstream(dir + "/7.0.startd") << "record";
    const std::string release = dir + "/release";
    const std::string script = "sh -c 'echo $$ > " + dir + "/7.0.task; while [ ! -f " + dir +
                               "/GO ]; do sleep 0.05; done; exit 3' & wait";
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t startd = fork();
    if (startd == 0) {
        pid_t keeper = -1;
        pid_t s = StarterKeeper::spawn(keeper_path, dir + "/7.0", starter(script),
                                       {"PATH=/usr/bin:/bin"}, keeper);
        pid_t both[2] = {s, keeper};
        if (write(pipefd[1], both, sizeof both) != ssize_t(sizeof both)) _exit(1);
        // The process ends once release is there; its main thread at once.
        std::thread([release] {
            while (access(release.c_str(), F_OK) != 0) usleep(20000);
            _exit(0);
        }).detach();
        syscall(SYS_exit, 0);
    }
    close(pipefd[1]);
    pid_t got[2] = {0, 0};
    ASSERT_EQ(ssize_t(sizeof got), read(pipefd[0], got, sizeof got));
    close(pipefd[0]);
    ASSERT_GT(got[0], 0);
    mztest::SeenProcess startd_seen(startd), starter_seen(got[0]), keeper_seen(got[1]);
    stray.push_back(keeper_seen);
    stray.push_back(starter_seen);
    ASSERT_EQ(startd, parent_of(got[1]));
    // The stand-in startd shows as a zombie, its process still there.
    ASSERT_TRUE(mztest::wait_for([&] { return !startd_seen.running(); }, 20000));
    pid_t task_pid = 0;
    ASSERT_TRUE(mztest::wait_for(
        [&] { return (task_pid = atoi(mztest::read_file(dir + "/7.0.task").c_str())) > 0; },
        20000));
    mztest::SeenProcess task_seen(task_pid);
    stray.push_back(task_seen);
    starter_seen.signal(SIGKILL);
    ASSERT_TRUE(
        mztest::wait_for([&] { return mztest::SeenProcess::started_of(got[0]) == 0; }, 20000));
    // The main task ends while the startd is going, then it is gone.
    std::ofstream(dir + "/GO") << "";
    ASSERT_TRUE(mztest::wait_for([&] { return !task_seen.running(); }, 20000));
    std::ofstream(release) << "";
    int st = 0;
    ASSERT_EQ(startd, waitpid(startd, &st, 0));
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return mztest::read_file(dir + "/7.0.exit")
                       .find(std::to_string(task_pid) + " " + std::to_string(3 << 8) + "\n") !=
                   std::string::npos;
        },
        20000))
        << mztest::read_file(dir + "/7.0.exit");
    EXPECT_TRUE(mztest::wait_for([&] { return !keeper_seen.running(); }, 20000));
}

// A keeper ignores what ends a process by default (a signal to the
// startd's group, say): it runs on and still ends as its starter does.
TEST_F(StarterKeeperTest, ASignalThatEndsAProcessByDefaultLeavesTheKeeperRunning) {
    pid_t keeper = -1;
    pid_t s =
        StarterKeeper::spawn(keeper_path, dir + "/s",
                             starter("while [ ! -f " + dir + "/GO ]; do sleep 0.05; done; exit 4"),
                             {"PATH=/usr/bin:/bin"}, keeper);
    ASSERT_GT(s, 0);
    stray.push_back(s);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGALRM})
        ASSERT_EQ(0, kill(keeper, sig));
    std::ofstream(dir + "/GO") << "";
    int st = 0;
    ASSERT_EQ(keeper, waitpid(keeper, &st, 0));
    EXPECT_EQ(4 << 8, st);
}

}  // namespace
