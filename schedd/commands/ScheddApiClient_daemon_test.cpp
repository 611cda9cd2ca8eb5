// The schedd's side of an interactive job's API client, against a fake
// client on loopback (a listener of this process, behind a private munged):
// a step's event reaches the client with the job's and the step's ids; a
// client on a host outside the configuration or on a port out of range is
// never contacted; a client that stops listening has its job completed by
// force after the heartbeat's three tries; a step that ends before its
// checkpoint's result is known answers its checkpoint client once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/HeartbeatTimer.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "testing/MzTestCluster.h"

namespace {

// What the fake client heard: "29 <job> <step>" per event, "93 <step>
// <event> <message>" per checkpoint answer.
struct Heard {
    // Guards lines, which the command handlers append to while a test polls them through all().
    std::mutex m;
    std::vector<std::string> lines;
    void add(const std::string &l) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(l);
    }
    // Returns a copy, so the caller can walk the lines after the lock is released.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
};

// Sends the one int the sending transaction waits for, then turns the stream back to decoding. The
// result is 0 when the int or the end of the record could not be written.
int answer_one(MzStream &s) {
    s.encode();
    int one = 1;
    int ok = s.route(one) && s.endofrecord(1);
    s.decode();
    return ok;
}

// Reads just the two leading ids and drops the rest of the record with skiprecord, so the answer
// starts on a clean record boundary. The arg is the fixture's Heard. A record without both strings
// is neither noted nor answered.
int take_event(MzStream &s, Machine *, void *arg) {
    s.decode();
    string job, step;
    if (!s.route(job) || !s.route(step)) return 0;
    s.skiprecord();
    static_cast<Heard *>(arg)->add(std::string("29 ") + job.data() + " " + step.data());
    return answer_one(s);
}

// Hands back the element route_decode gives it, unchanged; the check for the expected type is left
// to the dynamic_cast in take_ckpt.
Element *any_element(Element *e) { return e; }

int take_ckpt(MzStream &s, Machine *, void *arg) {
    s.decode();
    Element *e = nullptr;
    if (!Element::route_decode(s, e, &any_element) || !e) return 0;
    s.skiprecord();
    // An element of another type gives null here: it adds no line, but is still discarded and
    // answered.
    CkptUpdateData *u = dynamic_cast<CkptUpdateData *>(e);
    if (u)
        static_cast<Heard *>(arg)->add(std::string("93 ") + u->step_id.data() + " " +
                                       std::to_string(u->event) + " " + u->message.data());
    // The line above has already copied the id and the message out of the element, so it can go
    // before the answer is sent.
    Element::discard(e);
    return answer_one(s);
}

class RecordingDaemon : public QdDaemon {
  public:
    // Notes the job's id before the real handling runs. The inner block ends the lock first, so m
    // is not held during the daemon's own work and endedJobs() can be polled meanwhile.
    void stepsHaveTerminated(ScheddJob *jr) override {
        {
            std::lock_guard<std::mutex> l(m);
            ended.push_back(jr->jobId().data());
        }
        QdDaemon::stepsHaveTerminated(jr);
    }
    std::vector<std::string> endedJobs() {
        std::lock_guard<std::mutex> l(m);
        return ended;
    }
    std::mutex m;
    std::vector<std::string> ended;
};

// Builds a daemon and a fake client for each test. The configuration is loaded and made current
// before the daemon is created, and both commands are registered before listen() starts serving
// the table.
class ApiClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        // The short heartbeat interval lets the checks happen within the sleeps and waits of the
        // tests below.
        cluster.write_config("SPOOL = " + cluster.dir() + "/spool\nAPI_HEARTBEAT_INTERVAL = 1\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzNetProcess::theConfig = &config;
        MzConfig::setCurrent(&config);
        daemon = std::make_unique<RecordingDaemon>();
        ASSERT_EQ(0, daemon->createJobQueue());
        table.registerCommand(29, "Event", &take_event);
        table.registerCommand(93, "CkptUpdate", &take_ckpt);
        client_port = mztest::free_loopback_port();
        listen();
    }
    void TearDown() override {
        daemon->workers.synchronize();
        // The jobs are gathered first and deleted in a second loop, so the walk that path keeps
        // track of is over before deleteJob takes anything away.
        std::vector<Job *> jobs;
        BT_Path::List path(0, 5);
        for (void *e = daemon->registry.ScheddJobTreePath.locate_first(path); e;
             e = daemon->registry.ScheddJobTreePath.locate_next(path))
            jobs.push_back(static_cast<ScheddJob *>(e)->job());
        for (Job *j : jobs) daemon->deleteJob(j);
        // The listener and the daemon go while the configuration is still current; the global
        // pointers to it are cleared after them.
        client.reset();
        daemon.reset();
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
    }
    // The address of heard becomes the arg of the handlers. The listen info is a member because
    // startStream gets a bare pointer to it.
    void listen() {
        client = std::make_unique<Listener>(&table, &heard);
        info = std::make_unique<InetListenInfo>(client_port);
        ASSERT_EQ(0, client->startStream(info.get(), 1));
    }
    // An interactive job of one idle step whose client is host:port.
    std::string make(const std::string &host, int port) {
        // Each job gets its own key, used as number and queue key and added to the submit time:
        // the first has key 1 and submit time 2001.
        int key = ++next_key;
        QdJob *j = new QdJob();
        // This reference is held until the id has been copied into a std::string below; j is not
        // used after rel_ref.
        j->get_ref("test");
        j->schedd_host = cluster.host().c_str();
        j->number = key;
        j->queue_key = key;
        j->submit_time = 2000 + key;
        j->job_type = Job::INTERACTIVE;
        j->submit_host = host.c_str();
        j->api_port = port;
        QdStep *s = new QdStep();
        s->number = 0;
        s->state_code = Step::IDLE;
        j->addStep(s);
        EXPECT_EQ(0, daemon->jobQueue->store(*j, 1));
        EXPECT_EQ(0, daemon->insertJob(j, 0));
        std::string id = j->id().data();
        j->rel_ref("test");
        return id;
    }
    // Runs f with the step record of the job's step, write-locked.
    template <class F>
    void withStep(const std::string &job, F f) {
        // The step is always number 0, as make() sets it, so job "x" gives step "x.0". A failed
        // assertion leaves only withStep: f is not run and the calling test goes on.
        ScheddStep *r = daemon->findStep(string((job + ".0").c_str()), "test");
        ASSERT_NE(nullptr, r);
        r->Lock("test");
        f(r);
        // The lock is released before the reference that findStep gave.
        r->UnLock("test");
        r->rel_stepRef("test");
    }
    // Polls for an exact match, trailing newline included, for up to ms milliseconds.
    bool heardLine(const std::string &line, int ms = 10000) {
        return mztest::wait_for(
            [&] {
                for (const std::string &l : heard.all())
                    if (l == line) return true;
                return false;
            },
            ms);
    }

    mztest::TestCluster cluster;
    MzConfig config;
    std::unique_ptr<RecordingDaemon> daemon;
    CommandTable table;
    Heard heard;
    std::unique_ptr<Listener> client;
    std::unique_ptr<InetListenInfo> info;
    int client_port = 0;
    int next_key = 0;
};

TEST_F(ApiClientTest, EventsReachOnlyAClientOnAConfiguredHostAndAValidPort) {
    std::string job = make(cluster.host(), client_port);
    withStep(job, [&](ScheddStep *r) { daemon->tellAPI(r); });
    EXPECT_TRUE(heardLine("29 " + job + " " + job + ".0")) << heard.all().size();

    // Clients nobody may send to: nothing goes out.
    struct Case {
        std::string host;
        int port;
    } refused[] = {
        {"elsewhere.example.com", client_port}, {cluster.host(), 0}, {cluster.host(), 70000}};
    for (const Case &c : refused) {
        std::string other = make(c.host, c.port);
        withStep(other, [&](ScheddStep *r) { daemon->tellAPI(r); });
    }
    // There is no event to wait for, so the pause gives a wrongly sent one time to arrive.
    // Counting all lines catches any extra: only the first job's event may be there.
    sleep(1);
    EXPECT_EQ(1u, heard.all().size());
}

TEST_F(ApiClientTest, AClientThatStopsListeningHasItsJobCompletedByForce) {
    std::string job = make(cluster.host(), client_port);
    // The client answers the first checks: the job stays.
    sleep(3);
    EXPECT_TRUE(daemon->endedJobs().empty());
    // Destroying the listener leaves nobody on client_port, so later checks of this job's client
    // fail.
    client.reset();
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::vector<std::string> e = daemon->endedJobs();
            return !e.empty() && e[0] == job;
        },
        20000));
    // Comparing the whole vector also shows that the job was ended once and that no other job was.
    EXPECT_EQ(std::vector<std::string>{job}, daemon->endedJobs());
}

TEST_F(ApiClientTest, TheCheckpointClientOfAStepThatEndsIsAnsweredOnce) {
    std::string job = make(cluster.host(), client_port);
    std::string id = job + ".0";
    withStep(job, [&](ScheddStep *r) {
        r->step()->ckptRequesterHost = cluster.host().c_str();
        r->step()->ckptRequesterPort = client_port;
        daemon->tellCkptAPI(r);
        EXPECT_EQ(-1, r->step()->ckptRequesterPort);
        // The first call set the port to -1, so this one returns at once. Both run under the same
        // step lock, with nothing in between to set a new requester.
        daemon->tellCkptAPI(r);
    });
    // The 4 is the event code of a start failure. No remote requester was remembered for this
    // step, so the answer comes as command 93, and its message keeps the newline of the daemon's
    // format.
    std::string line = "93 " + id + " 4 Miroz_schedd: Step " + id +
                       " terminated before checkpoint status could be determined.\n";
    EXPECT_TRUE(heardLine(line));
    sleep(1);
    EXPECT_EQ(1u, heard.all().size());
}

// Two changes are pinned from both sides: 14 gives 0 and 15 gives 120000, 29 gives 0 and 30 gives
// 300000. The last case, 60, shows that the 600000 given at 42 is not repeated there.
TEST(HeartbeatBackOff, TheIntervalGrowsAfterThe14th29thAnd41stCheck) {
    struct Case {
        int beats, interval;
    } cases[] = {{2, 0}, {14, 0}, {15, 120000}, {29, 0}, {30, 300000}, {42, 600000}, {60, 0}};
    for (const Case &c : cases) EXPECT_EQ(c.interval, HeartbeatTimer::intervalAfter(c.beats));
}

}  // namespace
