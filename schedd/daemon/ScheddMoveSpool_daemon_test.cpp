// Moving a stopped schedd's spool into the schedd program on loopback: the
// move-spool call reads the old job queue and files, the schedd takes the
// jobs over under keys of its own, a fake negotiator answers the move
// notices (and counts the schedd resets), and the call reports each job.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/api/MzMoveSpool.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/NetStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunAs.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const char *const old_host = "oldsched.example";
const int64_t dispatched = 1700000123;

// The fake startd: what each move update carried, and its answer.
struct FakeStartd {
    std::mutex m;
    std::vector<std::string> updates;
    std::atomic<int> answer{1};
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> l(m);
        return updates;
    }
};

bool serve_startd(MzStream &s, FakeStartd &f) {
    s.decode();
    int code = 0;
    if (!s.skiprecord() || !s.route(code)) return true;
    int a = 1;
    if (code == MZ_CMD_MOVE_SPOOL_JOBS) {
        string step, host;
        int when = 0;
        if (!s.route(step) || !s.route(host) || !s.route(when)) return true;
        std::lock_guard<std::mutex> l(f.m);
        f.updates.push_back(std::string(step.data()) + " " + host.data() + " " +
                            std::to_string(when));
        a = f.answer.load();
    }
    s.skiprecord();
    s.encode();
    s.route(a) && s.endofrecord(1);
    return true;
}

// The fake negotiator: the job ids of the move notices, the answer it
// gives them, and the schedd resets.
struct FakeNegotiator {
    std::mutex m;
    std::vector<std::string> moved;
    std::atomic<int> answer{1};
    std::atomic<int> resets{0};
};

int take_move(MzStream &s, Machine *, void *arg) {
    FakeNegotiator *f = static_cast<FakeNegotiator *>(arg);
    s.decode();
    string job, from, to;
    if (!s.route(job) || !s.route(from) || !s.route(to)) return 0;
    {
        std::lock_guard<std::mutex> l(f->m);
        f->moved.push_back(std::string(job.data()) + " " + from.data() + " " + to.data());
    }
    s.skiprecord();
    s.encode();
    int a = f->answer.load();
    return s.route(a) && s.endofrecord(1);
}

int take_reset(MzStream &, Machine *, void *arg) {
    static_cast<FakeNegotiator *>(arg)->resets++;
    return 1;
}

// What the call hands its callback, per job.
struct Outcome {
    std::string job;
    int failed;
    std::string text;
};
std::vector<Outcome> *outcomes = nullptr;

int note_outcome(char *job, int failed, MzError **err) {
    string text;
    if (err && *err) (*err)->explain(text);
    outcomes->push_back({job, failed, text.data()});
    return 0;
}

// A caller that sends a move's header, reads its answer and then stops
// until released, its connection open: the schedd waits for its job.
class StalledMove : public OutboundTransAction {
  public:
    StalledMove() : OutboundTransAction(MZ_CMD_MOVE_SPOOL_JOBS, MZ_SOCKET_STREAM) {
        setRouteLevels(8, 2);
    }
    void do_command() override {
        MzStream &s = *_stream;
        int last = 0, port = 0;
        string host = old_host;
        int got = 0;
        if (!s.route(last) || !s.route(port) || !s.route(host) || !s.endofrecord(1)) return;
        s.decode();
        if (!s.skiprecord() || !s.route(got)) return;
        std::unique_lock<std::mutex> l(m);
        answer = got;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
    }
    int reInit(int) override { return 0; }
    void release() {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    }
    bool wait_answer(int ms) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return answer != 0; });
    }
    std::mutex m;
    std::condition_variable cv;
    int answer = 0;
    bool released = false;
};

class MoveSpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the move is an administrator's (root here)";
        // This process's environment is set before any of its threads runs
        // (a listener's connection thread reads it).
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        table.registerCommand(MZ_CMD_MOVE_SPOOL_JOBS, "MoveSpoolJobs", &take_move);
        table.registerCommand(22, "ScheddReset", &take_reset);
        negotiator = std::make_unique<Listener>(&table, &fake);
        negotiator->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, negotiator->startStream(info.get(), 1));
        startd_port = mztest::free_loopback_port();
        ASSERT_GT(startd_port, 0);
        cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nMOVE_SPOOL_REPORT_WAIT = 60\n"
            "MIROZ_STARTD_PORT = " +
            std::to_string(startd_port) + "\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        old_spool = cluster.dir() + "/oldspool";
        ASSERT_EQ(0, mkdir(old_spool.c_str(), 0700));
        outcomes = &seen;
    }
    void TearDown() override {
        stop();
        if (schedd) {
            EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
        }
        if (HasFailure()) std::cerr << "ScheddLog:\n" << mztest::read_file(log()) << std::endl;
        negotiator.reset();
        delete ApiProcess::theApiProcess;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        outcomes = nullptr;
    }

    std::string spool() const { return cluster.dir() + "/spool"; }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }

    void start() {
        // The schedd checks its lock order and ends on a break (a step's
        // record looked up under its job's lock).
        schedd = cluster.start(schedd_program, {"-f"}, {"MIROZ_LOCK_ORDER=abort"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000))
            << mztest::read_file(log());
        // The reset of its start comes first; the move's are counted after.
        ASSERT_TRUE(mztest::wait_for([&] { return fake.resets.load() >= 1; }, 30000));
        started_resets = fake.resets.load();
    }
    int move_resets() { return fake.resets.load() - started_resets; }
    void stop() {
        if (!schedd || !schedd->running()) return;
        kill(schedd->pid(), SIGTERM);
        EXPECT_TRUE(schedd->wait_exit(10000));
    }

    // Puts a job of one step of the old schedd into the old spool: queue
    // key and number key, one executable, and a job command file when jcf
    // is set; a step in a state other than Idle runs on this machine.
    void old_job(int key, bool jcf, int state = Step::IDLE) {
        Job *j = new Job();
        j->get_ref("test");
        string why;
        ASSERT_TRUE(j->credential()->setFromProcess(why)) << why.data();
        j->number = key;
        j->queue_key = key;
        j->schedd_host = old_host;
        j->submitting_schedd_host = old_host;
        j->name = "moved";
        Step *s = new Step();
        s->number = 0;
        if (state != Step::IDLE) {
            s->state_code = state;
            s->dispatch_time = dispatched;
            s->setAssignedMachines({{string(cluster.host().c_str()), Status::RUNNING}});
        }
        j->addStep(s);
        j->executables.insert(string("/bin/true"));
        char name[64];
        snprintf(name, sizeof name, "/job%06d.ickpt.0", key);
        mztest::TestCluster::write_file(old_spool + name,
                                        "#!/bin/sh\necho " + std::to_string(key) + "\n");
        if (jcf) {
            snprintf(name, sizeof name, "/job%06d.jcf", key);
            mztest::TestCluster::write_file(old_spool + name, "# @ queue\n");
        }
        JobQueue q((old_spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ASSERT_EQ(0, q.store(*j, 1) < 0 ? -1 : 0);
        j->rel_ref("test");
    }
    // The jobs of a job queue: id and key.
    static std::vector<std::pair<std::string, int>> jobs_in(const std::string &dir) {
        std::vector<std::pair<std::string, int>> out;
        JobQueue q((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        SimpleVector<Job *> *jobs = q.scan_all();
        if (!jobs) return out;
        for (int i = 0; i < jobs->size(); i++) {
            out.push_back({(*jobs)[i]->id().data(), (*jobs)[i]->queue_key});
            (*jobs)[i]->get_ref("test");
            (*jobs)[i]->rel_ref("test");
        }
        delete jobs;
        std::sort(out.begin(), out.end());
        return out;
    }
    int move() {
        std::string host = cluster.host();
        char *hosts[] = {host.data(), nullptr};
        MzMoveSpoolRecord record = {hosts, old_spool.data(), 0};
        MzMoveSpoolRecord *records[] = {&record, nullptr};
        MzError *err = nullptr;
        int rc = mz_move_spool(340, records, note_outcome, &err);
        delete err;
        return rc;
    }
    std::vector<std::string> moved() {
        std::lock_guard<std::mutex> l(fake.m);
        return fake.moved;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    FakeNegotiator fake;
    CommandTable table;
    std::unique_ptr<Listener> negotiator;
    std::unique_ptr<InetListenInfo> info;
    mztest::Child *schedd = nullptr;
    std::string old_spool;
    int startd_port = 0;
    std::vector<Outcome> seen;
    int started_resets = 0;
};

// Every job moves under a key of the new schedd with its id kept, its files
// named by the new key; the negotiator did not know them, so one reset
// follows the last job; the old spool is left empty.
TEST_F(MoveSpoolTest, EveryJobMovesWithItsIdAndOneResetFollowsTheLast) {
    old_job(7, true);
    old_job(9, false);
    fake.answer = 2;
    start();
    ASSERT_EQ(0, move()) << mztest::read_file(log());
    ASSERT_EQ(2u, seen.size());
    for (const Outcome &o : seen) {
        EXPECT_EQ(0, o.failed) << o.job << ": " << o.text;
        EXPECT_NE(std::string::npos, o.text.find("were successfully transferred")) << o.text;
    }
    std::string here = cluster.host();
    EXPECT_EQ((std::vector<std::string>{std::string(old_host) + ".7 " + old_host + " " + here,
                                        std::string(old_host) + ".9 " + old_host + " " + here}),
              moved());
    ASSERT_TRUE(mztest::wait_for([&] { return move_resets() >= 1; }, 30000));
    EXPECT_TRUE(jobs_in(old_spool).empty());
    stop();
    auto jobs = jobs_in(spool());
    ASSERT_EQ(2u, jobs.size());
    EXPECT_EQ(std::string(old_host) + ".7", jobs[0].first);
    EXPECT_EQ(std::string(old_host) + ".9", jobs[1].first);
    for (auto &j : jobs) {
        char name[64];
        snprintf(name, sizeof name, "/job%06d.ickpt.0", j.second);
        EXPECT_EQ(0, access((spool() + name).c_str(), F_OK)) << name;
    }
    char jcf[64];
    snprintf(jcf, sizeof jcf, "/job%06d.jcf", jobs[0].second);
    EXPECT_EQ("# @ queue\n", mztest::read_file(spool() + jcf));
    EXPECT_EQ(1, move_resets());
}

// Twenty jobs: each is stored once with its own files (an executable's
// text names its old key), the outcomes come in the old spool's order, the
// last job reaches the negotiator after every other one, and one reset
// follows it.
TEST_F(MoveSpoolTest, ManyJobsKeepTheirOwnFilesAndTheLastComesLast) {
    const int count = 20;
    for (int k = 1; k <= count; k++) old_job(k, k % 2 == 0);
    fake.answer = 2;
    start();
    ASSERT_EQ(0, move()) << mztest::read_file(log());
    ASSERT_EQ(size_t(count), seen.size());
    for (int k = 1; k <= count; k++) {
        const Outcome &o = seen[k - 1];
        EXPECT_EQ(std::string(old_host) + "." + std::to_string(k), o.job);
        EXPECT_EQ(0, o.failed) << o.job << ": " << o.text;
    }
    std::vector<std::string> notices = moved();
    ASSERT_EQ(size_t(count), notices.size());
    EXPECT_EQ(0u,
              notices.back().rfind(std::string(old_host) + "." + std::to_string(count) + " ", 0))
        << notices.back();
    ASSERT_TRUE(mztest::wait_for([&] { return move_resets() >= 1; }, 30000));
    EXPECT_TRUE(jobs_in(old_spool).empty());
    stop();
    auto jobs = jobs_in(spool());
    ASSERT_EQ(size_t(count), jobs.size());
    std::vector<int> keys;
    for (auto &j : jobs) {
        keys.push_back(j.second);
        std::string old_key = j.first.substr(j.first.rfind('.') + 1);
        char name[64];
        snprintf(name, sizeof name, "/job%06d.ickpt.0", j.second);
        EXPECT_EQ("#!/bin/sh\necho " + old_key + "\n", mztest::read_file(spool() + name))
            << j.first;
        snprintf(name, sizeof name, "/job%06d.jcf", j.second);
        EXPECT_EQ(std::stoi(old_key) % 2 == 0, access((spool() + name).c_str(), F_OK) == 0)
            << j.first;
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys.end(), std::adjacent_find(keys.begin(), keys.end()));
    EXPECT_EQ(1, move_resets());
}

// The negotiator's refusals and a job already here: the job is not taken
// over (nothing of it stays in the new schedd) and stays in the old spool,
// except for the one the new schedd holds already.
TEST_F(MoveSpoolTest, RefusedJobsStayInTheOldSpoolAndLeaveNothingBehind) {
    struct Case {
        int answer;
        const char *text;
    } cases[] = {
        {4, "2512-730 The Miroz_schedd on host oldsched.example is not fenced."},
        {5, "is fenced."},
        {7, "2512-200 Errors encountered, processing halted."},
    };
    old_job(11, false);
    start();
    for (const Case &c : cases) {
        seen.clear();
        fake.answer = c.answer;
        EXPECT_NE(0, move()) << c.answer;
        ASSERT_EQ(1u, seen.size()) << c.answer;
        EXPECT_EQ(1, seen[0].failed) << c.answer;
        EXPECT_NE(std::string::npos, seen[0].text.find(c.text)) << seen[0].text;
        EXPECT_EQ(1u, jobs_in(old_spool).size()) << c.answer;
    }
    // Taken over at last, then offered again: refused as a duplicate, and
    // gone from the old spool, since the new schedd holds it.
    seen.clear();
    fake.answer = 1;
    ASSERT_EQ(0, move());
    EXPECT_TRUE(jobs_in(old_spool).empty());
    old_job(11, false);
    seen.clear();
    EXPECT_NE(0, move());
    ASSERT_EQ(1u, seen.size());
    EXPECT_NE(std::string::npos, seen[0].text.find("2512-731")) << seen[0].text;
    EXPECT_TRUE(jobs_in(old_spool).empty());
    EXPECT_EQ(0, move_resets());
    stop();
    auto jobs = jobs_in(spool());
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ(std::string(old_host) + ".11", jobs[0].first);
    // Only the job's own files: none of the refused attempts' stayed.
    int files = 0;
    if (DIR *d = opendir(spool().c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) files++;
        }
        closedir(d);
    }
    EXPECT_EQ(1, files);
}

// Only an administrator (or a daemon) may hand jobs over: a user's move is
// refused before anything of it is taken, and its jobs stay where they are.
TEST_F(MoveSpoolTest, AUsersMoveIsRefusedWithNothingStored) {
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no account \"nobody\"";
    old_job(31, false);
    // The user may read and write the old spool: the schedd alone refuses.
    chmod(old_spool.c_str(), 0777);
    if (DIR *d = opendir(old_spool.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                chmod((old_spool + "/" + e->d_name).c_str(), 0666);
        closedir(d);
    }
    chmod(cluster.dir().c_str(), 0755);
    chmod(cluster.config_file().c_str(), 0644);
    chmod(cluster.admin_file().c_str(), 0644);
    start();
    mztest::Outcome o =
        mztest::run_as(pw->pw_uid, pw->pw_gid, MIROZ_BINARY_DIR "/commands/mzmovespool",
                       {"-d", old_spool, "-h", cluster.host()}, cluster.config_file());
    EXPECT_NE(0, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("were not transferred")) << o.out;
    EXPECT_TRUE(moved().empty());
    EXPECT_EQ(1u, jobs_in(old_spool).size());
    stop();
    EXPECT_TRUE(jobs_in(spool()).empty());
}

// A job whose step runs is moved once the startd of its machine knows the
// new schedd (the step id, this host and the dispatch time in 32 bits); a
// startd that does not know the step has it vacated (Running) or rejected
// (Pending) here, and the move still ends.
TEST_F(MoveSpoolTest, AnActiveStepsStartdIsToldOrTheStepIsRecovered) {
    FakeStartd startd;
    mztest::FakePeer peer(startd_port, [&](MzStream &s, bool) { return serve_startd(s, startd); });
    ASSERT_TRUE(peer.ok());
    struct Case {
        int key;
        int state;
        int answer;
        const char *recovery;  // logged by the recovery; null: none
    } cases[] = {
        {21, Step::RUNNING, 1, nullptr},
        {22, Step::RUNNING, 2, "successfully started to vacate step"},
        {23, Step::PENDING, 2, "successfully started to reject step"},
    };
    fake.answer = 1;
    start();
    std::string here = cluster.host();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        seen.clear();
        old_job(c.key, false, c.state);
        startd.answer = c.answer;
        size_t before = startd.all().size();
        std::string log_before = mztest::read_file(log());
        ASSERT_EQ(0, move()) << mztest::read_file(log());
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(0, seen[0].failed) << seen[0].text;
        std::vector<std::string> got = startd.all();
        ASSERT_EQ(before + 1, got.size());
        std::string step = std::string(old_host) + "." + std::to_string(c.key) + ".0";
        EXPECT_EQ(step + " " + here + " " + std::to_string(i64toi32(dispatched)), got.back());
        if (c.recovery) {
            EXPECT_TRUE(mztest::wait_for(
                [&] {
                    return mztest::read_file(log()).substr(log_before.size()).find(c.recovery) !=
                           std::string::npos;
                },
                30000))
                << mztest::read_file(log());
        }
    }
}

// A caller that stops in the middle of a job holds up nobody: while the
// schedd waits for its job, the jobs of another move are taken and
// reported, and the stalled job is refused with nothing stored once its
// caller goes.
TEST_F(MoveSpoolTest, ACallerThatStopsMidJobHoldsUpNoOtherMove) {
    for (int k = 41; k <= 44; k++) old_job(k, k % 2 == 0);
    fake.answer = 2;
    start();
    std::string host = cluster.host();
    MachineQueue *q = new MachineQueue(host.c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
    auto *stalled = new StalledMove();
    stalled->get_ref("test");
    q->enQueue(stalled, nullptr);
    ASSERT_TRUE(stalled->wait_answer(30000)) << mztest::read_file(log());
    EXPECT_EQ(1, stalled->answer);
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread mover([&] {
        rc = move();
        done = true;
    });
    bool moved_meanwhile = mztest::wait_for([&] { return done.load(); }, 60000);
    stalled->release();
    mover.join();
    EXPECT_TRUE(moved_meanwhile) << "the move waited for the stalled caller";
    EXPECT_EQ(0, rc) << mztest::read_file(log());
    ASSERT_EQ(4u, seen.size());
    for (const Outcome &o : seen) EXPECT_EQ(0, o.failed) << o.job << ": " << o.text;
    EXPECT_TRUE(jobs_in(old_spool).empty());
    q->waitIdle(10000);
    stalled->rel_ref("test");
    q->rel_ref("test");
    EXPECT_TRUE(cluster.wait_for_log(log(), "Cannot receive job from mz_move_spool API", 30000))
        << mztest::read_file(log());
    stop();
    EXPECT_EQ(4u, jobs_in(spool()).size());
}

// The target killed in the middle of a move of many jobs at once loses
// none: each job is in the new spool or still in the old one (or both),
// and a second move after the restart leaves every job in the new spool
// once, with its own files, and the old spool empty.
TEST_F(MoveSpoolTest, AKilledTargetLosesNoJobAndASecondMoveEndsTheMove) {
    const int count = 40;
    cluster.write_config("MOVE_SPOOL_REPORT_WAIT = 3\n");
    for (int k = 1; k <= count; k++) old_job(k, k % 2 == 0);
    fake.answer = 2;
    start();
    auto stored = [&] {
        std::string text = mztest::read_file(log());
        size_t n = 0;
        for (size_t at = text.find("were successfully transferred"); at != std::string::npos;
             at = text.find("were successfully transferred", at + 1))
            n++;
        return n;
    };
    int first = -1;
    std::thread mover([&] { first = move(); });
    bool some = mztest::wait_for([&] { return stored() >= 5; }, 60000);
    kill(schedd->pid(), SIGKILL);
    EXPECT_TRUE(schedd->wait_exit(10000));
    mover.join();
    ASSERT_TRUE(some) << mztest::read_file(log());
    EXPECT_NE(0, first);
    ASSERT_EQ(size_t(count), seen.size());
    std::vector<std::pair<std::string, int>> left = jobs_in(old_spool);
    size_t moved_first = 0;
    for (const Outcome &o : seen) moved_first += o.failed == 0 ? 1 : 0;
    EXPECT_EQ(size_t(count) - moved_first, left.size());

    // Started again on its spool, the target takes the rest.
    std::string before = mztest::read_file(log());
    schedd = cluster.start(schedd_program, {"-f"}, {"MIROZ_LOCK_ORDER=abort"});
    ASSERT_NE(nullptr, schedd);
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return mztest::read_file(log()).find("init_wakeup_timers:", before.size()) !=
                   std::string::npos;
        },
        30000))
        << mztest::read_file(log());
    seen.clear();
    move();
    ASSERT_EQ(left.size(), seen.size());
    for (const Outcome &o : seen)
        EXPECT_TRUE(o.failed == 0 || o.text.find("2512-731") != std::string::npos)
            << o.job << ": " << o.text;
    EXPECT_TRUE(jobs_in(old_spool).empty());
    stop();
    auto jobs = jobs_in(spool());
    ASSERT_EQ(size_t(count), jobs.size());
    std::vector<int> keys;
    for (auto &j : jobs) {
        keys.push_back(j.second);
        std::string old_key = j.first.substr(j.first.rfind('.') + 1);
        char name[64];
        snprintf(name, sizeof name, "/job%06d.ickpt.0", j.second);
        EXPECT_EQ("#!/bin/sh\necho " + old_key + "\n", mztest::read_file(spool() + name))
            << j.first;
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys.end(), std::adjacent_find(keys.begin(), keys.end()));
}

}  // namespace
