// The starters' data service on loopback: a starter stand-in on the
// machine a step was dispatched to fetches the job with that step alone,
// the staged executable and the owner's credential; a step dispatched
// elsewhere, or one that does not exist, gives nothing away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "coremz/net/CommandTable.h"
#include "coremz/model/Credential.h"
#include "coremz/wire/Element.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/model/Job.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/config/MzConfig.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/model/MzMachine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/NetFile.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/model/Step.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/commands/ScheddCommands.h"
#include "schedd/records/ScheddStep.h"
#include "testing/MzTestCluster.h"

namespace {

// Hands back any element; do_command checks the type with a dynamic_cast before using it.
Element *accept_any(Element *e) { return e; }

// What the stand-in got back.
struct Answer {
    // Set by finish() on every way out of do_command, so ask can tell that the request ran to its
    // end, whatever the answer was.
    std::atomic<bool> done{false};
    int first = -1;       // the ack (88) or the status (59); -1 none
    std::string stepIds;  // 88: the steps of the job received
    std::string file;     // 59: the bytes received
    std::string owner;    // 81: the credential's user name
};

// Plays the starter's side on the stream that ask gives it: sends the step id in one record, reads
// what the command code calls for, and copies the results into the Answer. A read that fails
// leaves the Answer's defaults, which the tests take as no answer.
class StarterRequest : public OutboundTransAction {
  public:
    StarterRequest(int code, const std::string &step, const std::string &into, Answer *a)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _step(step.c_str()), _into(into), _a(a) {}
    int reInit(int) override { return 0; }
    void do_command() override {
        MzStream &s = *_stream;
        s.encode();
        if (!(s.route(_step) && s.endofrecord(1))) return finish();
        s.decode();
        // The credential comes without an int before it, so this code must branch off before the
        // read of v below.
        if (command() == 81) {
            Element *e = nullptr;
            if (s.skiprecord() && Element::route_decode(s, e, &accept_any)) {
                if (Credential *c = dynamic_cast<Credential *>(e)) _a->owner = c->user_name.data();
                Element::discard(e);
            }
            return finish();
        }
        int v = -1;
        // A lost answer leaves first at -1, which keeps it apart from a refusal, which gives 0.
        if (!(s.skiprecord() && s.route(v))) return finish();
        _a->first = v;
        if (command() == 88 && v == 1) {
            Element *e = nullptr;
            if (s.skiprecord() && Element::route_decode(s, e, &accept_any)) {
                if (Job *j = dynamic_cast<Job *>(e)) {
                    UiLink<Step> *cur = nullptr;
                    // A space follows each id, so one step gives "sched1.4.1 " while a job sent
                    // whole would show three ids.
                    for (Step *st = j->getFirstStep(cur); st; st = j->getNextStep(cur))
                        _a->stepIds += std::string(st->id().data()) + " ";
                }
                Element::discard(e);
            }
            // The service waits for this ack after the job; without it, its last read would fail
            // and be logged.
            s.encode();
            int ack = 1;
            s.route(ack);
            s.endofrecord(1);
        }
        if (command() == 59 && v == 1) {
            // Requests in one test share this path, and O_TRUNC clears what an earlier one wrote.
            FileDesc *fd = FileDesc::open(_into.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            NetFile nf(_into.c_str(), fd, &s);
            if (s.skiprecord() && nf.receive() >= 0) _a->file = mztest::read_file(_into);
            delete fd;
        }
        finish();
    }

  private:
    void finish() { _a->done = true; }
    string _step;
    std::string _into;
    // Borrowed: the Answer belongs to the shared pointer in ask, which outlives the run of the
    // request.
    Answer *_a;
};

class StarterServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config();
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        // The executable service reads SPOOL through this global, so it must be set before a
        // request comes in.
        MzNetProcess::theConfig = &config;
        daemon.init_params();

        // A job of three steps: step 1 runs on this machine, step 2 on
        // another one, step 0 is not dispatched.
        job = new QdJob();
        job->schedd_host = "sched1";
        job->number = 4;
        job->queue_key = 4;
        job->credential()->user_name = "ann";
        // Numbers and positions agree here, so sched1.4.1 is also at position 1 and its staged
        // file ends in .ickpt.1.
        for (int n : {0, 1, 2}) {
            QdStep *s = new QdStep();
            s->number = n;
            job->addStep(s);
        }
        // The fixture's own reference keeps job usable in the tests, and in TearDown after
        // deleteJob.
        job->get_ref("test");
        ASSERT_EQ(0, daemon.insertJob(job, 0));
        // The first name is this host's, so the machine check can match a connection made from
        // here. Names under .invalid are reserved and do not resolve.
        here = new MzMachine(string(cluster.host().c_str()));
        there = new MzMachine(string("elsewhere.invalid"));
        here->get_ref("test");
        there->get_ref("test");
        dispatch("sched1.4.1", here);
        dispatch("sched1.4.2", there);
        mztest::TestCluster::write_file(cluster.dir() + "/spool/job000004.ickpt.1",
                                        "#!/bin/sh\necho run\n");
        // Step 2 has a staged file too, so a status of 0 for it comes from the refusal and not
        // from a missing file.
        mztest::TestCluster::write_file(cluster.dir() + "/spool/job000004.ickpt.2", "elsewhere");

        registerScheddCommands(&table);
        listener = new Listener(&table);
        info.port = cluster.port("SCHEDD_PORT");
        ASSERT_EQ(0, listener->startStream(&info, 1));
    }
    void TearDown() override {
        // The listener stops first, before the job and the machines its requests use are let go.
        listener->stop();
        delete listener;
        daemon.deleteJob(job);
        job->rel_ref("test");
        here->rel_ref("test");
        there->rel_ref("test");
        // These globals refer to things that end with the fixture, so they are cleared before the
        // next test.
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
    }
    void dispatch(const char *stepId, MzMachine *m) {
        // Makes the record look dispatched to m alone, which is what starterStep compares the
        // requester with.
        ScheddStep *r = daemon.findStep(string(stepId), "test");
        ASSERT_NE(nullptr, r);
        r->machines = new MzMachine *[1] { m };
        r->machineCount = 1;
        r->rel_stepRef("test");
    }
    // Connects as the cluster's daemons do (the credential first) and runs
    // one request on this thread; an answer that does not come ends the
    // wait after timeout_ms.
    std::shared_ptr<Answer> ask(int code, const char *step, int timeout_ms = 5000) {
        auto a = std::make_shared<Answer>();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(cluster.port("SCHEDD_PORT"));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure the default Answer goes back, with done still false and first at -1.
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ADD_FAILURE() << "cannot connect";
            if (fd >= 0) close(fd);
            return a;
        }
        FileDesc *desc = new FileDesc(fd);
        desc->setTimeout(timeout_ms);
        MzStream stream(desc, 1);
        // The identity goes first, in a record of its own, because starterStep refuses a
        // connection that lacks a daemon's identity.
        EXPECT_TRUE(sendIdentity(stream) && stream.endofrecord(TRUE));
        StarterRequest *tx = new StarterRequest(code, step, cluster.dir() + "/received", a.get());
        // This reference keeps tx alive through executeCommand; its release must be the last use
        // of tx here.
        tx->get_ref("test");
        tx->executeCommand(&stream);
        tx->rel_ref("test");
        EXPECT_TRUE(a->done.load());
        return a;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    // Members are destroyed in reverse order, so the daemon goes before the config and the cluster
    // it was set up from.
    QdDaemon daemon;
    QdJob *job = nullptr;
    MzMachine *here = nullptr, *there = nullptr;
    CommandTable table;
    Listener *listener = nullptr;
    InetListenInfo info;
};

// Step 1 is the one dispatched to this host, so all three requests are granted. The step count at
// the end shows that the other steps were dropped from the copy and not from the schedd's job.
TEST_F(StarterServiceTest, TheStarterOfTheStepFetchesStepExecutableAndCredential) {
    auto step = ask(88, "sched1.4.1");
    EXPECT_EQ(1, step->first);
    EXPECT_EQ("sched1.4.1 ", step->stepIds) << "the job travels with the requested step alone";
    auto exe = ask(59, "sched1.4.1");
    EXPECT_EQ(1, exe->first);
    EXPECT_EQ("#!/bin/sh\necho run\n", exe->file);
    auto cred = ask(81, "sched1.4.1");
    EXPECT_EQ("ann", cred->owner);
    // The schedd's own job still has its three steps.
    EXPECT_EQ(3, job->stepCount());
}

// Covers three refusals: a machine of another name, a step with no machine, and an id with no
// record. A first of 0 rather than -1 shows that the service did answer; for the credential the
// only sign is an empty owner.
TEST_F(StarterServiceTest, OtherRequestersAndUnknownStepsGetNothing) {
    struct Case {
        const char *step;
        const char *why;
    } cases[] = {
        {"sched1.4.2", "dispatched to another machine"},
        {"sched1.4.0", "not dispatched at all"},
        {"sched1.9.0", "no such step"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        auto step = ask(88, c.step);
        EXPECT_EQ(0, step->first);
        EXPECT_EQ("", step->stepIds);
        // The executable request is answered 0 at once (the starter rejects
        // the step); no answer comes to the credential request, and the
        // stand-in gives up.
        auto exe = ask(59, c.step, 1000);
        EXPECT_EQ(0, exe->first);
        EXPECT_EQ("", exe->file);
        auto cred = ask(81, c.step, 1000);
        EXPECT_EQ("", cred->owner);
    }
}

// The requester passes the machine check here, so the 0 comes from stat failing on the removed
// file. A broken connection would have left -1 instead.
TEST_F(StarterServiceTest, AMissingExecutableIsAnsweredWithStatusZero) {
    unlink((cluster.dir() + "/spool/job000004.ickpt.1").c_str());
    auto exe = ask(59, "sched1.4.1");
    EXPECT_EQ(0, exe->first);
    EXPECT_EQ("", exe->file);
}

}  // namespace
