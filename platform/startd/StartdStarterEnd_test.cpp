// The end of a hung starter's tree: every process the starter left behind
// goes, however it tried to get away (its own group, a new session, an
// orphan), and nothing outside the tree is touched.
#include "startd/StartdStarterEnd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

bool wait_for(const std::function<bool()> &cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Alive and not a zombie.
bool alive(pid_t pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "re");
    if (!f) return false;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    std::string s(buf);
    std::string::size_type at = s.rfind(')');
    return at != std::string::npos && at + 2 < s.size() && s[at + 2] != 'Z';
}

void report(int fd, pid_t pid) {
    ssize_t w = write(fd, &pid, sizeof pid);
    (void)w;
}

// A child that ignores the signals a starter is asked to end by.
void ignore_ends() {
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
}

// A "starter" in a session of its own, whose step left: a process in a
// group of its own, one in a session of its own, and an orphan (its parent
// exited). Each reports its pid on fd; the starter then stops. Returns the
// starter's pid.
pid_t hung_starter(int fd) {
    pid_t starter = fork();
    if (starter != 0) return starter;
    setsid();
    ignore_ends();
    if (fork() == 0) {  // its own group, as a task
        setpgid(0, 0);
        report(fd, getpid());
        for (;;) pause();
    }
    if (fork() == 0) {  // a session of its own
        setsid();
        report(fd, getpid());
        for (;;) pause();
    }
    pid_t middle = fork();
    if (middle == 0) {  // an orphan: its parent exits at once
        if (fork() == 0) {
            ignore_ends();
            report(fd, getpid());
            for (;;) pause();
        }
        _exit(0);
    }
    waitpid(middle, nullptr, 0);
    report(fd, getpid());
    raise(SIGSTOP);  // hangs
    for (;;) pause();
}

TEST(StarterEnd, EndsTheWholeTreeOfAHungStarterAndNothingElse) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // A bystander: a process of this test that is not in the tree.
    pid_t bystander = fork();
    if (bystander == 0) {
        setsid();
        for (;;) pause();
    }
    pid_t starter = hung_starter(p[1]);
    ASSERT_GT(starter, 0);
    close(p[1]);
    // Four pids, in any order (the orphan may report after the starter).
    std::vector<pid_t> pids;
    pid_t pid;
    struct pollfd in = {p[0], POLLIN, 0};
    while (pids.size() < 4 && poll(&in, 1, 30000) == 1 &&
           read(p[0], &pid, sizeof pid) == sizeof pid)
        pids.push_back(pid);
    close(p[0]);
    ASSERT_EQ(4u, pids.size());
    // The starter has stopped: it hangs.
    ASSERT_TRUE(wait_for(
        [&] {
            int st = 0;
            return waitpid(starter, &st, WUNTRACED | WNOHANG) == starter && WIFSTOPPED(st);
        },
        30000));

    std::set<pid_t> leaders;
    std::vector<pid_t> tree = StarterEnd::treeOf(starter, leaders);
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(starter, tree.front());
    for (pid_t q : pids) EXPECT_NE(tree.end(), std::find(tree.begin(), tree.end(), q)) << q;
    EXPECT_EQ(tree.end(), std::find(tree.begin(), tree.end(), bystander));
    EXPECT_EQ(tree.end(), std::find(tree.begin(), tree.end(), getpid()));

    EXPECT_EQ(4, StarterEnd::endTree(starter));
    int st = 0;
    EXPECT_EQ(starter, waitpid(starter, &st, 0));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    for (pid_t q : pids)
        EXPECT_TRUE(wait_for([&] { return !alive(q); }, 30000)) << q << " still runs";
    EXPECT_TRUE(alive(bystander));
    // What is left of the tree without its starter is nothing.
    EXPECT_TRUE(StarterEnd::treeOf(starter, leaders).empty());
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}

// The start of pid in clock ticks after boot (field 22 of its stat).
unsigned long long start_ticks(pid_t pid) {
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    unsigned long long t = 0;
    if (!p || sscanf(p + 1,
                     " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                     "%*d %*d %llu",
                     &t) != 1)
        return 0;
    return t;
}

// A process that leads a group of its own with one more member: what a
// reaped starter's pid can be given to on a busy machine. The member's pid
// in *member.
pid_t group_leader(pid_t *member) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t leader = fork();
    if (leader == 0) {
        setpgid(0, 0);
        if (fork() == 0) {
            report(p[1], getpid());
            for (;;) pause();
        }
        for (;;) pause();
    }
    close(p[1]);
    if (read(p[0], member, sizeof *member) != sizeof *member) *member = -1;
    close(p[0]);
    return leader;
}

void end_group(pid_t leader) {
    kill(-leader, SIGKILL);
    waitpid(leader, nullptr, 0);
}

// The leftovers and the tree of a starter whose pid was given to another
// process since it was reaped are never that process's: nothing is killed
// when the start time differs, or when the members started after the
// starter was seen to end.
TEST(StarterEnd, APidGivenAgainIsNotTheStartersAndNothingOfItsGroupIsKilled) {
    pid_t member = -1;
    pid_t leader = group_leader(&member);
    ASSERT_GT(leader, 0);
    ASSERT_GT(member, 0);
    unsigned long long ticks = start_ticks(leader);
    ASSERT_NE(0u, ticks);

    EXPECT_TRUE(StarterEnd::pidTaken(leader, ticks + 7));
    EXPECT_TRUE(StarterEnd::pidTaken(leader, 0));
    EXPECT_FALSE(StarterEnd::pidTaken(leader, ticks));
    EXPECT_EQ(0, StarterEnd::endLeftovers(leader, ticks + 7));
    EXPECT_EQ(0, StarterEnd::endLeftovers(leader, 0));
    EXPECT_EQ(0, StarterEnd::endTree(leader, ticks + 7));
    // Seen to end before the member started: the member is another's.
    unsigned long long ended = start_ticks(member) - 1;
    EXPECT_EQ(0, StarterEnd::endLeftovers(leader, ticks, ended));
    EXPECT_TRUE(alive(leader));
    EXPECT_TRUE(alive(member));

    // The same process, seen to end now: its group's other member goes.
    EXPECT_EQ(1, StarterEnd::endLeftovers(leader, ticks, StarterEnd::nowTicks()));
    EXPECT_TRUE(wait_for([&] { return !alive(member); }, 30000));
    EXPECT_TRUE(alive(leader));
    end_group(leader);
}

TEST(StarterEnd, NoStarterNoTree) {
    std::set<pid_t> leaders;
    EXPECT_TRUE(StarterEnd::treeOf(0, leaders).empty());
    EXPECT_TRUE(StarterEnd::treeOf(1, leaders).empty());
    EXPECT_EQ(0, StarterEnd::endTree(-1));
}

}  // namespace
