// Job submission against the schedd program on loopback: the submit call,
// a hand-made client that breaks off, and a fake
// negotiator that takes (or never answers) the new-job notices.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/net/AllCommands.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/CommandTable.h"
#include "coremz/wire/Element.h"
#include "coremz/model/Job.h"
#include "coremz/api/JobManagement.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/MzError.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/model/Step.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

// The fake negotiator: job ids of the JobNew notices (one entry per job a
// notice carries), reset notices, and whether to acknowledge; with hold
// set, a notice is kept unanswered until hold is cleared.
struct FakeNegotiator {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> job_new;
    int notices = 0;
    int ending = -1;
    std::atomic<int> resets{0};
    std::atomic<bool> answer{true};
    bool hold = false;
    int held = 0;  // notices waiting in hold now
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return job_new.size();
    }
    size_t count_of(const std::string &id) {
        std::lock_guard<std::mutex> l(m);
        return size_t(std::count(job_new.begin(), job_new.end(), id));
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        hold = false;
        cv.notify_all();
    }
};

int take_job_new(MzStream &s, Machine *, void *arg) {
    FakeNegotiator *f = static_cast<FakeNegotiator *>(arg);
    s.decode();
    std::vector<std::string> ids;
    int ending = -1;
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e, [](Element *x) { return x; }) || !e) {
            ids.push_back("<undecoded>");
            break;
        }
        if (Job *j = dynamic_cast<Job *>(e)) {
            ids.push_back(j->id().data());
            Element::discard(e);
            continue;
        }
        e->to_int(ending);
        Element::discard(e);
        break;
    }
    {
        std::unique_lock<std::mutex> l(f->m);
        f->job_new.insert(f->job_new.end(), ids.begin(), ids.end());
        f->notices++;
        f->ending = ending;
        if (f->hold) {
            f->held++;
            f->cv.notify_all();
            f->cv.wait_for(l, std::chrono::seconds(60), [&] { return !f->hold; });
            f->held--;
            return 0;  // never answered
        }
    }
    if (!f->answer) return 0;  // the connection closes unanswered
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}

int take_reset(MzStream &, Machine *, void *arg) {
    static_cast<FakeNegotiator *>(arg)->resets++;
    return 1;
}

std::string user_name() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// A client that sends a job the way the submit call does, and then stops
// after the first acknowledgement (the connection drops before the files).
class BrokenSubmit : public OutboundTransAction {
  public:
    BrokenSubmit(Job *job, std::atomic<int> *a1)
        : OutboundTransAction(MZ_CMD_JOB_ARRIVED, MZ_SOCKET_STREAM), _job(job), _a1(a1) {
        setRouteLevels(8, 2);
    }
    void do_command() override {
        Element *e = _job;
        _result = Element::route_encode(*_stream, e) && _stream->endofrecord(1);
        if (!_result) return;
        _stream->decode();
        int a1 = -1;
        if (_stream->skiprecord() && _stream->route(a1)) _a1->store(a1);
    }
    int reInit(int) override { return 0; }

  private:
    Job *_job;
    std::atomic<int> *_a1;
};

// A job number request (its code alone), as the submit call sends it.
class NumberRequest : public OutboundTransAction {
  public:
    NumberRequest() : OutboundTransAction(MZ_CMD_GET_JOBID, MZ_SOCKET_STREAM) {
        setRouteLevels(8, 2);
    }
    void do_command() override {
        _result = _stream->endofrecord(1);
        if (!_result) return;
        _stream->decode();
        string host;
        int n = -1;
        if (_stream->skiprecord() && _stream->route(host) && _stream->route(n)) number = n;
    }
    int reInit(int) override { return 0; }
    std::atomic<int> number{-1};
};

class IntakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        table.registerCommand(MZ_CMD_JOB_NEW, "JobNew", &take_job_new);
        table.registerCommand(22, "ScheddReset", &take_reset);
        negotiator = std::make_unique<Listener>(&table, &fake);
        negotiator->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, negotiator->startStream(info.get(), 1));
        cluster.write_config("SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\n");
        // The configuration this process's listener reads identities with.
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
    }
    void TearDown() override {
        fake.release();
        stop();
        // The schedd ran clean (sanitizer reports go to its output).
        if (schedd) {
            EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
        }
        // What the schedd wrote, to read a failure by.
        if (HasFailure()) std::cerr << "ScheddLog:\n" << logText() << std::endl;
        negotiator.reset();
        delete ApiProcess::theApiProcess;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
    }

    std::string spool() const { return cluster.dir() + "/spool"; }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }

    void start() {
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000)) << logText();
    }
    // Stops the schedd so that its job queue can be read.
    void stop() {
        if (!schedd || !schedd->running()) return;
        kill(schedd->pid(), SIGTERM);
        EXPECT_TRUE(schedd->wait_exit(10000)) << logText();
    }
    // The jobs in the job queue (the schedd stopped): id and queue key.
    std::vector<std::pair<std::string, int>> spooled() {
        std::vector<std::pair<std::string, int>> out;
        JobQueue q((spool() + "/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
        SimpleVector<Job *> *jobs = q.scan_all();
        EXPECT_NE(nullptr, jobs);
        if (!jobs) return out;
        for (int i = 0; i < jobs->size(); i++) {
            out.push_back({(*jobs)[i]->id().data(), (*jobs)[i]->queue_key});
            (*jobs)[i]->get_ref("test");
            (*jobs)[i]->rel_ref("test");
        }
        delete jobs;
        return out;
    }
    // Spool files whose names begin with "job", other than the job queue's.
    std::vector<std::string> job_files() {
        std::vector<std::string> out;
        DIR *d = opendir(spool().c_str());
        if (!d) return out;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) out.push_back(n);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = cluster.dir() + "/" + name;
        mztest::TestCluster::write_file(path, text);
        return path;
    }
    int submit(const std::string &file, std::string &errors) {
        std::vector<char> name(file.begin(), file.end());
        name.push_back('\0');
        MzError *err = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        errors.clear();
        if (err) {
            string e;
            err->explain(1, e);
            errors = e.data();
            delete err;
        }
        return rc;
    }
    // Sends job as BrokenSubmit does; the first acknowledgement (-1: none).
    int send_and_break(Job *j) {
        std::atomic<int> a1{-1};
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        BrokenSubmit *tx = new BrokenSubmit(j, &a1);
        q->enQueue(tx, nullptr);
        mztest::wait_for([&] { return q->pending() == 0; }, 60000);
        q->rel_ref("test");
        return a1.load();
    }
    // A job of one step with one executable, owned by owner.
    Job *hand_made_job(const std::string &owner, int number) {
        Job *j = new Job();
        j->get_ref("test");
        string why;
        EXPECT_TRUE(j->credential()->setFromProcess(why)) << why.data();
        j->credential()->user_name = owner.c_str();
        j->number = number;
        j->queue_key = number;
        j->schedd_host = cluster.host().c_str();
        j->submitting_schedd_host = j->schedd_host;
        j->name = "handmade";
        Step *s = new Step();
        s->number = 0;
        j->addStep(s);
        j->executables.insert(string("/bin/true"));
        return j;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    FakeNegotiator fake;
    CommandTable table;
    std::unique_ptr<Listener> negotiator;
    std::unique_ptr<InetListenInfo> info;
    mztest::Child *schedd = nullptr;
    JobManagement *jm = nullptr;
    Job *job = nullptr;
};

TEST_F(IntakeTest, SubmittedJobIsStoredSpooledAndAnnouncedToTheNegotiator) {
    start();
    std::string prog = write("prog.sh", "#!/bin/sh\necho hello\n");
    std::string text =
        "# @ job_name = two\n"
        "# @ executable = " +
        prog +
        "\n"
        "# @ queue\n"
        "# @ executable = " +
        prog +
        "\n"
        "# @ queue\n";
    std::string jcf = write("two.cmd", text);
    std::string errors;
    ASSERT_EQ(0, submit(jcf, errors)) << errors << logText();
    ASSERT_NE(nullptr, job);
    EXPECT_EQ(job->schedd_host, cluster.host().c_str());
    EXPECT_GT(job->number, 0);
    std::string id = job->id().data();
    delete jm;

    ASSERT_TRUE(mztest::wait_for([&] { return fake.count() == 1; }, 5000)) << logText();
    {
        std::lock_guard<std::mutex> l(fake.m);
        EXPECT_EQ(id, fake.job_new[0]);
        EXPECT_EQ(9, fake.ending);
    }
    stop();
    auto jobs = spooled();
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ(id, jobs[0].first);
    int key = jobs[0].second;
    char base[64];
    snprintf(base, sizeof base, "job%06d", key);
    std::string b = base;
    // Both steps' executables and the file, under the schedd's key, and no
    // temporary file left.
    EXPECT_EQ((std::vector<std::string>{b + ".ickpt.0", b + ".ickpt.1", b + ".jcf"}), job_files());
    EXPECT_EQ("#!/bin/sh\necho hello\n", mztest::read_file(spool() + "/" + b + ".ickpt.0"));
    EXPECT_EQ(text, mztest::read_file(spool() + "/" + b + ".jcf"));
    struct stat st;
    ASSERT_EQ(0, stat((spool() + "/" + b + ".ickpt.0").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

// A submission takes one job number: the number handed out for it names
// the job and its spool files, and the next submission gets the next one.
TEST_F(IntakeTest, EachSubmissionTakesOneNumberThatAlsoNamesItsFiles) {
    start();
    std::string jcf = write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    std::vector<int> numbers;
    for (int i = 0; i < 3; i++) {
        std::string errors;
        ASSERT_EQ(0, submit(jcf, errors)) << errors << logText();
        ASSERT_NE(nullptr, job);
        numbers.push_back(job->number);
        delete jm;
        jm = nullptr;
        job = nullptr;
    }
    EXPECT_EQ(numbers[0] + 1, numbers[1]);
    EXPECT_EQ(numbers[1] + 1, numbers[2]);
    ASSERT_TRUE(mztest::wait_for([&] { return fake.count() == 3; }, 15000)) << logText();
    stop();
    auto jobs = spooled();
    ASSERT_EQ(3u, jobs.size());
    std::vector<std::string> want_files;
    for (auto &j : jobs) {
        int number = std::atoi(j.first.substr(j.first.rfind('.') + 1).c_str());
        EXPECT_EQ(number, j.second) << j.first;
        char base[64];
        snprintf(base, sizeof base, "job%06d", number);
        want_files.push_back(std::string(base) + ".ickpt.0");
        want_files.push_back(std::string(base) + ".jcf");
    }
    std::sort(want_files.begin(), want_files.end());
    EXPECT_EQ(want_files, job_files());
}

TEST_F(IntakeTest, ClientThatDropsBeforeTheFilesLeavesNothingBehind) {
    start();
    Job *j = hand_made_job(user_name(), 7);
    EXPECT_EQ(1, send_and_break(j));
    j->rel_ref("test");
    ASSERT_TRUE(
        cluster.wait_for_log(log(), "JOB_ARRIVED: Cannot receive executables from request.", 5000))
        << logText();
    stop();
    EXPECT_TRUE(spooled().empty());
    EXPECT_TRUE(job_files().empty());
    EXPECT_EQ(0u, fake.count());
}

// The submit call's queue sends the job on the connection of the number
// request when the job is queued before that connection is ended. The
// schedd reads the job as the next transaction of the batch: it answers it
// at once instead of waiting for another command while the client waits
// for the answer.
TEST_F(IntakeTest, AJobBehindTheNumberRequestOnOneConnectionIsAnswered) {
    start();
    Job *j = hand_made_job(user_name(), 7);
    std::atomic<int> a1{-1};
    MachineQueue *q =
        new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
    q->setTimeout(5000);
    q->drain();  // both go out in one batch
    NumberRequest *number = new NumberRequest();
    number->get_ref("test");
    q->enQueue(number, nullptr);
    q->enQueue(new BrokenSubmit(j, &a1), nullptr);
    q->unBlockQueue(nullptr);
    EXPECT_TRUE(mztest::wait_for([&] { return q->pending() == 0; }, 10000));
    q->rel_ref("test");
    EXPECT_GT(number->number.load(), 0) << logText();
    EXPECT_EQ(1, a1.load()) << logText();
    number->rel_ref("test");
    j->rel_ref("test");
}

// A notice the negotiator does not take is sent again for as long as it
// takes; once the negotiator answers, the schedd sends the reset notice (on
// which a negotiator asks for every job), and no copy of the jobs besides.
TEST_F(IntakeTest, UnansweredJobNewIsSentUntilAnsweredThenTheResetNoticeFollowsAlone) {
    fake.answer = false;
    start();
    ASSERT_TRUE(mztest::wait_for([&] { return fake.resets.load() == 1; }, 5000));
    std::string jcf = write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    std::string errors;
    ASSERT_EQ(0, submit(jcf, errors)) << errors;
    std::string id = job->id().data();
    delete jm;
    // More than the six attempts after which the notice used to be dropped.
    ASSERT_TRUE(mztest::wait_for([&] { return fake.count_of(id) >= 8; }, 20000)) << logText();
    EXPECT_EQ(std::string::npos, logText().find("Giving up."));
    EXPECT_EQ(1, fake.resets.load());
    // The next attempt is held, and answered no more than the ones before;
    // the one after it is answered.
    {
        std::lock_guard<std::mutex> l(fake.m);
        fake.hold = true;
    }
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::lock_guard<std::mutex> l(fake.m);
            return fake.held == 1;
        },
        20000));
    fake.answer = true;
    size_t before = fake.count_of(id);
    fake.release();
    ASSERT_TRUE(cluster.wait_for_log(log(), "The central manager answers again", 10000))
        << logText();
    EXPECT_TRUE(mztest::wait_for([&] { return fake.resets.load() == 2; }, 10000)) << logText();
    // A job submitted now goes behind anything queued to the negotiator
    // when it answered: no copy of the first job was.
    std::string jcf2 = write("two.cmd", "# @ executable = /bin/true\n# @ queue\n");
    ASSERT_EQ(0, submit(jcf2, errors)) << errors;
    std::string id2 = job->id().data();
    delete jm;
    ASSERT_TRUE(mztest::wait_for([&] { return fake.count_of(id2) >= 1; }, 20000)) << logText();
    EXPECT_EQ(before + 1, fake.count_of(id)) << logText();
    EXPECT_EQ(1u, fake.count_of(id2));
}

// The negotiator takes the connection and the notice and never answers:
// the schedd waits for that answer without holding up other submissions.
TEST_F(IntakeTest, ANoticeTheNegotiatorNeverAnswersDoesNotStallOtherIntake) {
    fake.hold = true;
    start();
    std::string jcf = write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    std::string errors;
    ASSERT_EQ(0, submit(jcf, errors)) << errors;
    delete jm;
    {
        std::unique_lock<std::mutex> l(fake.m);
        ASSERT_TRUE(fake.cv.wait_for(l, std::chrono::seconds(10), [&] { return fake.held == 1; }))
            << logText();
    }
    // Three more, each acknowledged while the first notice is unanswered.
    std::atomic<int> done{0}, ok{0};
    std::thread more([&] {
        for (int i = 0; i < 3; i++) {
            std::string e;
            if (submit(jcf, e) == 0) {
                ok++;
                delete jm;
            }
            done++;
        }
    });
    bool all = mztest::wait_for([&] { return done.load() == 3; }, 60000);
    {
        std::lock_guard<std::mutex> l(fake.m);
        EXPECT_EQ(1, fake.held) << "the first notice is still waiting";
    }
    fake.release();
    more.join();
    EXPECT_TRUE(all) << logText();
    EXPECT_EQ(3, ok.load()) << logText();
    // Once the negotiator lets go, the notices go through (the three jobs
    // joined one notice or came in several).
    fake.answer = true;
    EXPECT_TRUE(mztest::wait_for([&] { return fake.count() >= 4; }, 15000)) << logText();
}

// Eight submitting processes at once: every job is taken, each under its
// own number, and announced.
TEST_F(IntakeTest, EightParallelSubmissionsAreEachTakenOnce) {
    start();
    std::string jcf = write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    std::vector<mztest::Child *> clients;
    for (int i = 0; i < 8; i++) {
        mztest::Child *c =
            cluster.start(MIROZ_BINARY_DIR "/platform/testing/mz_sample_submit", {jcf});
        ASSERT_NE(nullptr, c);
        clients.push_back(c);
    }
    for (mztest::Child *c : clients) {
        ASSERT_TRUE(c->wait_exit(60000)) << logText();
        EXPECT_TRUE(WIFEXITED(c->wait_status()) && WEXITSTATUS(c->wait_status()) == 0)
            << mztest::read_file(cluster.dir() + "/mz_sample_submit.out") << logText();
    }
    ASSERT_TRUE(mztest::wait_for([&] { return fake.count() >= 8; }, 15000)) << logText();
    stop();
    auto jobs = spooled();
    EXPECT_EQ(8u, jobs.size());
    std::vector<std::string> ids;
    for (auto &j : jobs) ids.push_back(j.first);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::unique(ids.begin(), ids.end()));
    std::lock_guard<std::mutex> l(fake.m);
    std::vector<std::string> announced = fake.job_new;
    std::sort(announced.begin(), announced.end());
    announced.erase(std::unique(announced.begin(), announced.end()), announced.end());
    EXPECT_EQ(ids, announced);
}

}  // namespace
