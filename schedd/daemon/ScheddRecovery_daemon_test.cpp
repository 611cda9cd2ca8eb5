// The schedd program recovering its spool at start-up: the jobs of the job
// queue come back exactly once across SIGKILL and restart, job files of no
// job are removed, each step read back is checked by its state with the
// startds of its machines, the central manager is told with the reset
// notice, and an unreadable job queue ends the start with status 28.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <iostream>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "coremz/net/CommandTable.h"
#include "coremz/net/AllCommands.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/HierJobCmd.h"
#include "coremz/model/Job.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/api/JobManagement.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/MzError.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Reservation.h"
#include "coremz/spool/ReservationQueue.h"
#include "coremz/model/Step.h"
#include "coremz/model/Status.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

std::atomic<int> reset_notices{0};
int count_reset(MzStream &, Machine *, void *) {
    reset_notices++;
    return 1;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class RecoveryDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config("SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_RESERVATION\n");
        // The configuration this process's listeners read identities with.
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
    }
    void TearDown() override {
        // What the schedd wrote, to read a failure by.
        if (HasFailure()) std::cerr << "ScheddLog:\n" << mztest::read_file(log()) << std::endl;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
    }

    std::string spool() const { return cluster.dir() + "/spool"; }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    bool present(const char *name) const {
        return access((spool() + "/" + name).c_str(), F_OK) == 0;
    }

    // Stores jobs of the given keys, with the given number of steps each,
    // as the schedd itself would have.
    void store_jobs(std::initializer_list<std::pair<int, int>> jobs) {
        JobQueue q((spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        for (auto [key, steps] : jobs) {
            Job *j = static_cast<Job *>(Job::allocate());
            j->schedd_host = "sched1";
            j->number = key;
            j->queue_key = key;
            for (int i = 0; i < steps; i++) {
                Step *s = static_cast<Step *>(Step::allocate());
                s->number = i;
                s->state_code = Step::IDLE;
                j->addStep(s);
            }
            j->get_ref("test");
            ASSERT_EQ(0, q.store(*j, 1));
            j->rel_ref("test");
        }
    }
    // Starts the schedd and waits for the end of this start-up (the log
    // holds the earlier ones too).
    mztest::Child *start() {
        size_t before = count_of(mztest::read_file(log()), "init_wakeup_timers:");
        mztest::Child *c = cluster.start(schedd_program, {"-f"});
        if (c &&
            !mztest::wait_for(
                [&] { return count_of(mztest::read_file(log()), "init_wakeup_timers:") > before; },
                10000))
            ADD_FAILURE() << "no start-up: " << mztest::read_file(log());
        return c;
    }

    mztest::TestCluster cluster;
    MzConfig config;
};

TEST_F(RecoveryDaemonTest, JobsComeBackExactlyOnceAcrossKillAndOrphanFilesGo) {
    CommandTable table;
    table.registerCommand(22, "ScheddReset", &count_reset);
    Listener collector(&table);
    InetListenInfo info(cluster.port("NEGOTIATOR_PORT"));
    ASSERT_EQ(0, collector.startStream(&info, 1));
    reset_notices = 0;

    store_jobs({{5, 2}, {7, 1}});
    {
        ReservationQueue rq((spool() + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660,
                            nullptr, nullptr);
        Reservation *r = new Reservation();
        r->id = "sched1.r.3";
        r->get_ref("test");
        ASSERT_EQ(0, rq.store(r));
        r->rel_ref("test");
    }
    const char *kept[] = {"job000005.jcf", "job000005.ickpt.0", "job000005.ickpt.1",
                          "job000007.ckpt.0"};
    const char *orphans[] = {"job000042.jcf", "job000042.ickpt.0", "jobabc", "job000006.jcf"};
    for (const char *n : kept) mztest::TestCluster::write_file(spool() + "/" + n, "kept");
    for (const char *n : orphans) mztest::TestCluster::write_file(spool() + "/" + n, "orphan");
    mztest::TestCluster::write_file(spool() + "/other000042.jcf", "not a job file");

    const char *steps[] = {"sched1.5.0", "sched1.5.1", "sched1.7.0"};
    size_t seen = 0;
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        mztest::Child *c = start();
        ASSERT_NE(nullptr, c);
        EXPECT_TRUE(mztest::wait_for([&] { return reset_notices.load() == run + 1; }, 5000));
        std::string text = mztest::read_file(log()).substr(seen);
        seen += text.size();
        for (const char *s : steps)
            EXPECT_EQ(1u,
                      count_of(text, std::string("doScanQueueJob: Step ") + s + " is marked Idle."))
                << s << "\n"
                << text;
        EXPECT_EQ(3u, count_of(text, "doScanQueueJob: Step ")) << text;
        EXPECT_EQ(0u, count_of(text, "is refused")) << text;
        EXPECT_EQ(1u, count_of(text,
                               "Reservation sched1.r.3 has been added to "
                               "globalScheddReservationTreePath(size=1)."))
            << text;
        for (const char *n : kept) EXPECT_TRUE(present(n)) << n;
        for (const char *n : orphans) EXPECT_FALSE(present(n)) << n;
        for (const char *n : {"job_queue.dir", "job_queue.pag", "other000042.jcf"})
            EXPECT_TRUE(present(n)) << n;
        if (run == 0) {
            EXPECT_NE(std::string::npos,
                      text.find("Found job file that isn't owned by a current job, removing file " +
                                spool() + "/job000042.jcf."))
                << text;
        }
        kill(c->pid(), SIGKILL);
        ASSERT_TRUE(c->wait_exit(5000));
    }
    collector.stop();

    // The spool itself still holds exactly the two jobs.
    JobQueue q((spool() + "/job_queue").c_str(), O_RDWR, 0660, nullptr, nullptr);
    std::unique_ptr<SimpleVector<Job *>> all(q.scan_all());
    ASSERT_TRUE(all);
    EXPECT_EQ(2, all->size());
    for (int i = 0; i < all->size(); i++) {
        (*all)[i]->get_ref("test");
        (*all)[i]->rel_ref("test");
    }
}

// A startd's side of the job commands down the fan-out tree: each
// HierarchicalMessage's job command is noted and the message answered 1.
struct StartdOrders {
    std::mutex m;
    std::vector<std::pair<int, std::string>> got;
    static int take(MzStream &s, void *self) {
        s.decode();
        HierarchicalCommunique *message = new HierarchicalCommunique(0, 0, 0);
        HierJobCmd *cmd = message->route(s) ? dynamic_cast<HierJobCmd *>(message->data()) : nullptr;
        if (cmd) {
            StartdOrders *o = static_cast<StartdOrders *>(self);
            std::lock_guard<std::mutex> l(o->m);
            o->got.emplace_back(cmd->command, cmd->stepId.data());
        }
        message->rel_ref("test");
        if (!cmd) return 0;
        s.skiprecord();
        s.encode();
        int ack = 1;
        return s.route(ack) && s.endofrecord(1);
    }
    bool has(int code, const std::string &step) {
        std::lock_guard<std::mutex> l(m);
        for (auto &g : got)
            if (g.first == code && g.second == step) return true;
        return false;
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return got.size();
    }
};
StartdOrders *startd_orders = nullptr;
int take_tree(MzStream &s, Machine *, void *) { return StartdOrders::take(s, startd_orders); }

// Steps of several states recovered together: each takes its path, with a
// startd that answers on one machine and none on the other.
TEST_F(RecoveryDaemonTest, RecoveredStepsAreCheckedWithTheirMachinesByTheirState) {
    StartdOrders orders;
    startd_orders = &orders;
    CommandTable startd_table;
    startd_table.registerCommand(103, "HierarchicalMessage", &take_tree);
    Listener startd(&startd_table);
    InetListenInfo startd_info(mztest::free_loopback_port());
    ASSERT_EQ(0, startd.startStream(&startd_info, 0));
    cluster.write_config("SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_SPOOL\nMIROZ_STARTD_PORT = " +
                         std::to_string(startd_info.port) + "\n");

    struct passwd *pw = getpwuid(getuid());
    ASSERT_TRUE(pw);
    std::string live_copy = cluster.dir() + "/live.input.copy",
                ended_copy = cluster.dir() + "/ended.input.copy";
    enum { NONE, UP, DOWN };
    struct Fixture {
        int key;
        int state;
        int machine;              // the startd of 127.0.0.1 answers, that of 127.0.0.2 is not there
        int status;               // the step's status on the machine
        bool pending;             // stored but not yet applied
        const std::string *copy;  // a cluster input file copy of the job
    } fixtures[] = {
        {1, Step::IDLE, NONE, 0, false, &live_copy},
        {2, Step::RUNNING, UP, Status::RUNNING, false, nullptr},
        {3, Step::RUNNING, DOWN, Status::RUNNING, false, nullptr},
        {4, Step::COMPLETED, UP, Status::COMPLETED, false, &ended_copy},
        {5, Step::PENDING, UP, Status::MACHINE_FAILED, true, nullptr},
    };
    {
        JobQueue q((spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        for (const Fixture &f : fixtures) {
            QdJob *j = new QdJob();
            j->get_ref("test");
            j->schedd_host = "sched1";
            j->number = f.key;
            j->queue_key = f.key;
            j->credential()->user_name = pw->pw_name;
            if (f.copy) {
                mztest::TestCluster::write_file(*f.copy, "copy");
                j->cluster_file_flags = QdJob::CLUSTER_INPUT_COPIES;
                j->cluster_input_local.insert("/home/elsewhere/input");
                j->cluster_input_remote.insert(string(f.copy->c_str()));
            }
            QdStep *st = new QdStep();
            st->number = 0;
            st->state_code = f.state;
            st->dispatch_time = 1700000000;
            st->editStepVars().flags |= StepVars::FLAG_RESTART;
            if (f.machine != NONE) {
                ScheddMachine *m = new ScheddMachine(f.machine == UP ? "127.0.0.1" : "127.0.0.2");
                m->get_ref("test");
                st->addMachine(*m, f.status)->pending_update = f.pending ? 1 : 0;
                m->rel_ref("test");
            }
            j->addStep(st);
            ASSERT_EQ(0, q.store(*j, 1));
            j->rel_ref("test");
            mztest::TestCluster::write_file(spool() + "/job00000" + std::to_string(f.key) + ".jcf",
                                            "jcf");
        }
    }

    mztest::Child *c = start();
    ASSERT_NE(nullptr, c);
    auto logged = [&](const std::string &line) {
        return mztest::wait_for(
            [&] { return mztest::read_file(log()).find(line) != std::string::npos; }, 60000);
    };
    // Idle: stays queued, nothing is sent for it.
    EXPECT_TRUE(logged("doScanQueueJob: Step sched1.1.0 is marked Idle."));
    // Running on a machine whose startd answers: verified there.
    EXPECT_TRUE(logged("verifyJobStatus: Verifying status of step sched1.2.0 with startd."));
    EXPECT_TRUE(mztest::wait_for([&] { return orders.has(55, "sched1.2.0"); }, 5000));
    // Running on a machine that cannot be reached: vacated back to idle.
    EXPECT_TRUE(logged("H_FAILURE: Verify (dispatched at "));
    EXPECT_TRUE(logged("failed for step sched1.3.0 at machine (127.0.0.2)."));
    EXPECT_TRUE(logged("MZ: Step sched1.3.0: state change "));
    EXPECT_TRUE(logged(" sched1.3.0 updated in Job Queue"));
    // Completed: its machine cleans up the step's files and the job ends.
    EXPECT_TRUE(mztest::wait_for([&] { return orders.has(17, "sched1.4.0"); }, 5000));
    EXPECT_TRUE(logged("stepsHaveTerminated: Every step of job sched1.4 has ended."));
    // Pending with a machine failure stored before the stop: the failure is
    // applied (back to idle) and the step is verified as well.
    EXPECT_TRUE(logged("jobStatusCommand: Step sched1.5.0: status"));
    EXPECT_TRUE(logged(" sched1.5.0 updated in Job Queue"));
    EXPECT_TRUE(mztest::wait_for([&] { return orders.has(55, "sched1.5.0"); }, 5000));
    EXPECT_TRUE(mztest::wait_for([&] { return !present("job000004.jcf"); }, 5000));
    EXPECT_TRUE(mztest::wait_for([&] { return access(ended_copy.c_str(), F_OK) != 0; }, 5000));
    std::string text = mztest::read_file(log());
    EXPECT_EQ(std::string::npos, text.find("sched1.1.0 with startd")) << text;
    EXPECT_FALSE(orders.has(55, "sched1.1.0"));
    EXPECT_FALSE(orders.has(55, "sched1.3.0"));
    // The live job keeps its files and its cluster file copy.
    EXPECT_TRUE(present("job000001.jcf"));
    EXPECT_EQ(0, access(live_copy.c_str(), F_OK));
    EXPECT_TRUE(c->running());
    kill(c->pid(), SIGTERM);
    ASSERT_TRUE(c->wait_exit(10000));
    startd.stop();
    startd_orders = nullptr;

    // What the spool holds afterwards: the ended job is gone, the vacated
    // and the failed steps are idle, the verified running step still runs.
    // Read as the schedd reads them: its steps carry their machines.
    Job::_allocFcn = &QdJob::createQdJob;
    Step::_allocFcn = &QdStep::createQdStep;
    JobQueue q((spool() + "/job_queue").c_str(), O_RDWR, 0660, nullptr, nullptr);
    std::unique_ptr<SimpleVector<Job *>> all(q.scan_all());
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
    ASSERT_TRUE(all);
    std::map<int, int> states;
    for (int i = 0; i < all->size(); i++) {
        Job *j = (*all)[i];
        j->get_ref("test");
        UiLink<Step> *cur = nullptr;
        states[j->number] = j->getFirstStep(cur)->state_code;
        j->rel_ref("test");
    }
    std::map<int, int> expected{
        {1, Step::IDLE}, {2, Step::RUNNING}, {3, Step::IDLE}, {5, Step::IDLE}};
    EXPECT_EQ(expected, states);
    // The schedd ran clean (sanitizer reports go to its output).
    EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
}

// A job stored at intake whose files had not all arrived when the schedd
// died was never reported queued to its client: recovery removes it and its
// files, and keeps the complete job beside it.
TEST_F(RecoveryDaemonTest, AJobStoppedHalfwayThroughIntakeDoesNotComeBack) {
    store_jobs({{5, 1}});
    {
        JobQueue q((spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        QdJob *j = new QdJob();
        j->schedd_host = "sched1";
        j->number = 9;
        j->queue_key = 9;
        Step *st = static_cast<Step *>(Step::allocate());
        st->number = 0;
        st->state_code = Step::IDLE;
        j->addStep(st);
        j->intake_incomplete = true;
        // A copy of its cluster input file was made before the stop.
        j->credential()->user_name = getpwuid(getuid())->pw_name;
        j->cluster_file_flags = QdJob::CLUSTER_INPUT_COPIES;
        j->cluster_input_local.insert("/home/elsewhere/input");
        j->cluster_input_remote.insert(string((cluster.dir() + "/input.copy").c_str()));
        mztest::TestCluster::write_file(cluster.dir() + "/input.copy", "copy");
        j->get_ref("test");
        ASSERT_EQ(0, q.store(*j, 1));
        j->rel_ref("test");
    }
    for (const char *n : {"job000005.jcf", "job000009.jcf", "job000009.ickpt.0.tmp"})
        mztest::TestCluster::write_file(spool() + "/" + n, "x");

    mztest::Child *c = start();
    ASSERT_NE(nullptr, c);
    std::string text = mztest::read_file(log());
    EXPECT_NE(std::string::npos, text.find("Job sched1.9 was not completely received")) << text;
    EXPECT_EQ(1u, count_of(text, "doScanQueueJob: Step sched1.5.0 is marked Idle.")) << text;
    EXPECT_EQ(0u, count_of(text, "doScanQueueJob: Step sched1.9.0")) << text;
    EXPECT_TRUE(present("job000005.jcf"));
    EXPECT_FALSE(present("job000009.jcf"));
    EXPECT_FALSE(present("job000009.ickpt.0.tmp"));
    EXPECT_NE(0, access((cluster.dir() + "/input.copy").c_str(), F_OK));
    kill(c->pid(), SIGKILL);
    ASSERT_TRUE(c->wait_exit(5000));

    JobQueue q((spool() + "/job_queue").c_str(), O_RDWR, 0660, nullptr, nullptr);
    std::unique_ptr<SimpleVector<Job *>> all(q.scan_all());
    ASSERT_TRUE(all);
    ASSERT_EQ(1, all->size());
    EXPECT_EQ(5, (*all)[0]->number);
    for (int i = 0; i < all->size(); i++) {
        (*all)[i]->get_ref("test");
        (*all)[i]->rel_ref("test");
    }
}

// The job queue's own pair of files always matches "job*"; they are
// skipped, and nothing is recovered or removed.
TEST_F(RecoveryDaemonTest, AnEmptySpoolRecoversNothingAndKeepsTheQueueFiles) {
    mztest::Child *c = start();
    ASSERT_NE(nullptr, c);
    std::string text = mztest::read_file(log());
    EXPECT_EQ(std::string::npos, text.find("doScanQueueJob:")) << text;
    EXPECT_EQ(std::string::npos, text.find("removing file")) << text;
    for (const char *n : {"job_queue.dir", "job_queue.pag"}) EXPECT_TRUE(present(n)) << n;
    EXPECT_TRUE(c->running());
}

TEST_F(RecoveryDaemonTest, AnUnreadableQueueEndsTheStartWith28) {
    struct Case {
        const char *queue;
        const char *line;
    } cases[] = {
        {"job_queue",
         "SPOOL ERROR: failed to read job data from spool due to spool error. This process will "
         "exit now."},
        {"reservation_queue", "SPOOL ERROR: failed to read reservation data from spool"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.queue);
        mztest::TestCluster local;
        ASSERT_TRUE(local.start_munge());
        local.write_config();
        std::string sp = local.dir() + "/spool";
        { JobQueue q((sp + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr); }
        mztest::TestCluster::write_file(sp + "/job000003.jcf", "kept");
        for (const char *suffix : {".dir", ".pag"})
            mztest::TestCluster::write_file(sp + "/" + k.queue + suffix, std::string(4096, 'z'));
        mztest::Child *c = local.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(c->wait_exit(10000));
        std::string text = mztest::read_file(local.dir() + "/log/ScheddLog");
        EXPECT_TRUE(WIFEXITED(c->wait_status()));
        EXPECT_EQ(28, WEXITSTATUS(c->wait_status())) << text;
        EXPECT_NE(std::string::npos, text.find(k.line)) << text;
        EXPECT_EQ(std::string::npos, text.find("listening on port")) << text;
        // Nothing was cleaned up from a spool that could not be read.
        EXPECT_EQ(0, access((sp + "/job000003.jcf").c_str(), F_OK));
    }
}

// A job queue pair that is incomplete beside a spool of jobs, or a queue
// that is new beside job files, is damage: the start ends with status 28
// and the spool error line, and nothing in the spool is removed or made.
TEST_F(RecoveryDaemonTest, AnIncompleteOrMismatchedQueueBesideJobsEndsTheStartWith28) {
    struct Case {
        const char *what;
        const char *line;
    } cases[] = {
        {"empty .pag", "the data file is empty"},
        {"missing .pag", "the data file is missing"},
        {"missing .dir", "the marker file is missing"},
        {"no pair at all", "the job queue does not match the spool"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        mztest::TestCluster local;
        ASSERT_TRUE(local.start_munge());
        local.write_config();
        std::string sp = local.dir() + "/spool";
        {
            JobQueue q((sp + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
            for (int key : {3, 4}) {
                ASSERT_EQ(key - 2, q.getCluster());
                Job *j = static_cast<Job *>(Job::allocate());
                j->schedd_host = "sched1";
                j->number = key;
                j->queue_key = key;
                Step *st = static_cast<Step *>(Step::allocate());
                st->number = 0;
                st->state_code = Step::IDLE;
                j->addStep(st);
                j->get_ref("test");
                ASSERT_EQ(0, q.store(*j, 1));
                j->rel_ref("test");
            }
        }
        for (const char *n : {"job000003.jcf", "job000003.ickpt.0", "job000004.jcf"})
            mztest::TestCluster::write_file(sp + "/" + n, "kept");
        std::string what = k.what;
        if (what == "empty .pag") truncate((sp + "/job_queue.pag").c_str(), 0);
        if (what == "missing .pag" || what == "no pair at all")
            unlink((sp + "/job_queue.pag").c_str());
        if (what == "missing .dir" || what == "no pair at all")
            unlink((sp + "/job_queue.dir").c_str());
        auto listing = [&] {
            std::vector<std::pair<std::string, long>> out;
            if (DIR *d = opendir(sp.c_str())) {
                while (struct dirent *e = readdir(d)) {
                    std::string n = e->d_name;
                    if (n.rfind("job", 0) != 0) continue;
                    struct stat st;
                    long size = stat((sp + "/" + n).c_str(), &st) == 0 ? long(st.st_size) : -1;
                    out.push_back({n, size});
                }
                closedir(d);
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        auto before = listing();
        mztest::Child *c = local.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(c->wait_exit(10000));
        std::string text = mztest::read_file(local.dir() + "/log/ScheddLog");
        EXPECT_TRUE(WIFEXITED(c->wait_status()));
        EXPECT_EQ(28, WEXITSTATUS(c->wait_status())) << text;
        EXPECT_NE(std::string::npos, text.find(k.line)) << text;
        EXPECT_NE(std::string::npos,
                  text.find("SPOOL ERROR: failed to read job data from spool due to spool "
                            "error. This process will exit now."))
            << text;
        EXPECT_EQ(std::string::npos, text.find("removing file")) << text;
        EXPECT_EQ(std::string::npos, text.find("listening on port")) << text;
        auto after = listing();
        if (what == "no pair at all") {
            // The new, empty pair the start made is all that was added.
            after.erase(std::remove_if(after.begin(), after.end(),
                                       [](auto &f) { return f.first.rfind("job_queue", 0) == 0; }),
                        after.end());
        }
        EXPECT_EQ(before, after);
    }
}

// Jobs submitted through the submit call, the schedd killed right after
// the acknowledgements and restarted twice: every acknowledged job comes
// back once each time, its files stay, an orphan goes, and the next job
// gets a number of its own.
// The negotiator's side of the new-job notice: the job and the end mark,
// acknowledged.
int take_job_new(MzStream &s, Machine *, void *) {
    s.decode();
    Element *e = nullptr;
    if (Element::route_decode(s, e,
                              [](Element *x) -> Element * { return dynamic_cast<Job *>(x); }) &&
        e)
        Element::discard(e);
    Element *end = nullptr;
    if (Element::route_decode(s, end) && end) Element::discard(end);
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}

class SubmitRecoveryTest : public RecoveryDaemonTest {
  protected:
    void SetUp() override {
        RecoveryDaemonTest::SetUp();
        // The submit call's environment, set before the listener's threads
        // run (they read it).
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        // A negotiator that takes the notices, so that the schedd is not
        // busy retrying them while jobs are submitted.
        table.registerCommand(MZ_CMD_JOB_NEW, "JobNew", &take_job_new);
        table.registerCommand(22, "ScheddReset", &count_reset);
        negotiator = std::make_unique<Listener>(&table);
        negotiator->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, negotiator->startStream(info.get(), 1));
    }
    void TearDown() override {
        if (negotiator) negotiator->stop();
        negotiator.reset();
        delete ApiProcess::theApiProcess;
        unsetenv("MIROZ_CONFIG");
        RecoveryDaemonTest::TearDown();
    }
    // Submits a job of the given number of steps; its id.
    std::string submit(int steps) {
        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
        std::string text;
        for (int i = 0; i < steps; i++) text += "# @ executable = " + prog + "\n# @ queue\n";
        std::string file = cluster.dir() + "/job.cmd";
        mztest::TestCluster::write_file(file, text);
        std::vector<char> name(file.begin(), file.end());
        name.push_back('\0');
        JobManagement *jm = nullptr;
        Job *job = nullptr;
        MzError *err = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        std::string errors;
        if (err) {
            string e;
            err->explain(1, e);
            errors = e.data();
            delete err;
        }
        EXPECT_EQ(0, rc) << errors << mztest::read_file(log());
        std::string id = job ? job->id().data() : "";
        delete jm;
        return id;
    }
    // Spool files whose names begin with "job", other than the job queue's.
    std::vector<std::string> job_files() {
        std::vector<std::string> out;
        if (DIR *d = opendir(spool().c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) out.push_back(n);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    CommandTable table;
    std::unique_ptr<Listener> negotiator;
    std::unique_ptr<InetListenInfo> info;
};

TEST_F(SubmitRecoveryTest, AcknowledgedJobsComeBackOnceAfterEachKill) {
    mztest::Child *c = start();
    ASSERT_NE(nullptr, c);
    std::string a = submit(2), b = submit(1);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    kill(c->pid(), SIGKILL);
    ASSERT_TRUE(c->wait_exit(5000));
    // Two executables and a job command file, and one executable and a
    // job command file.
    std::vector<std::string> kept = job_files();
    EXPECT_EQ(5u, kept.size());
    mztest::TestCluster::write_file(spool() + "/job009999.jcf", "orphan");

    std::vector<std::string> steps = {a + ".0", a + ".1", b + ".0"};
    size_t seen = mztest::read_file(log()).size();
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        c = start();
        ASSERT_NE(nullptr, c);
        std::string text = mztest::read_file(log()).substr(seen);
        seen += text.size();
        for (const std::string &s : steps)
            EXPECT_EQ(1u, count_of(text, "doScanQueueJob: Step " + s + " is marked")) << s << text;
        EXPECT_EQ(steps.size(), count_of(text, "doScanQueueJob: Step ")) << text;
        EXPECT_FALSE(present("job009999.jcf"));
        // Only the orphan was removed: the acknowledged jobs' files stay.
        EXPECT_EQ(run == 0 ? 1u : 0u, count_of(text, "isn't owned by a current job")) << text;
        EXPECT_EQ(kept, job_files());
        if (run == 0) {
            // A job after the restart has a number of its own, and is
            // recovered with the others next time.
            std::string d = submit(1);
            ASSERT_FALSE(d.empty());
            EXPECT_NE(a, d);
            EXPECT_NE(b, d);
            steps.push_back(d + ".0");
        }
        kill(c->pid(), SIGKILL);
        ASSERT_TRUE(c->wait_exit(5000));
        kept = job_files();
    }
}

}  // namespace
