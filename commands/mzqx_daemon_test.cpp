// mzq -x against peers of the test's own on loopback: a central manager
// that tells which schedd holds each job (QueryJobSchedd, 147) and lists
// the machines (32), and a schedd that answers job queries (31). The job and
// step operands are grouped per schedd; without operands the active schedds
// are asked; -x -d prints each job's command file statements. The same
// central manager answers the job query of mzq -s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/wire/Specification.h"
#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

const std::string mzq_path = MIROZ_BINARY_DIR "/commands/mzq";

// What the peers saw and what they hold.
struct Peers {
    std::mutex m;
    std::vector<std::string> schedd_requests;  // "jobs:a,b steps:c" per request
    std::vector<int> which_fields;             // the fields the last 147 asked for
    std::vector<std::string> unknown;          // job ids no schedd holds
    std::string down_machine;                  // a machine whose schedd is down
    std::string up_machine;
};
Peers peers;

std::string joined(const Vector<string> &v) {
    std::string out;
    for (int i = 0; i < v.size(); i++) out += (i ? "," : "") + std::string(v[i].data());
    return out;
}

// A job of the id text host.number with one idle step per step number.
Job *jobOf(const std::string &id, std::vector<int> steps) {
    size_t dot = id.rfind('.');
    Job *j = new Job();
    j->get_ref("peer");
    j->schedd_host = id.substr(0, dot).c_str();
    j->number = atoi(id.c_str() + dot + 1);
    j->name = "peerjob";
    j->queue_date = 1700000000;
    j->credential()->user_name = "ann";
    j->jcf_text = ("# @ job_name = peerjob" + std::to_string(j->number) + "\n# @ queue\n").c_str();
    for (int n : steps) {
        Step *s = static_cast<Step *>(Step::allocate());
        s->number = n;
        s->editStepVars().step_class = "night";
        j->addStep(s);
    }
    return j;
}

// The peers' threads read it while the test changes it.
void setUnknown(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> l(peers.m);
    peers.unknown = std::move(ids);
}

bool isUnknown(const std::string &id) {
    std::lock_guard<std::mutex> l(peers.m);
    for (const std::string &u : peers.unknown)
        if (u == id) return true;
    return false;
}

// Answers jobs then the ending integer.
void answerJobs(MzStream &s, std::vector<Job *> jobs) {
    s.encode();
    s.setRouteFlag(0x3100001f);
    for (Job *j : jobs) {
        Element::route_encode(s, j);
        j->rel_ref("peer");
    }
    s.setRouteFlag(0);
    IntegerElement end(0);
    Element::route_encode(s, &end);
    s.endofrecord(TRUE);
}

std::vector<Job *> jobsFor(const QueryParms &p, bool all_steps) {
    std::vector<Job *> jobs;
    for (int i = 0; i < p.jobs.size(); i++) {
        std::string id = p.jobs[i].data();
        if (!isUnknown(id)) jobs.push_back(jobOf(id, {0, 1}));
    }
    for (int i = 0; i < p.steps.size(); i++) {
        std::string sid = p.steps[i].data();
        size_t dot = sid.rfind('.');
        std::string id = sid.substr(0, dot);
        if (isUnknown(id)) continue;
        jobs.push_back(jobOf(id, all_steps ? std::vector<int>{0, 1}
                                           : std::vector<int>{atoi(sid.c_str() + dot + 1)}));
    }
    return jobs;
}

class WhichSchedd : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        QueryParms p;
        _stream->decode();
        if (!p.route(*_stream)) return;
        {
            std::lock_guard<std::mutex> l(peers.m);
            peers.which_fields.clear();
            for (int i = 0; i < p.fields.size(); i++) peers.which_fields.push_back(p.fields[i]);
        }
        answerJobs(*_stream, jobsFor(p, true));
    }
};

class Machines : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        QueryParms p;
        _stream->decode();
        if (!p.route(*_stream)) return;
        _stream->encode();
        for (const std::string &name : {peers.up_machine, peers.down_machine}) {
            MzMachine *m = new MzMachine(string(name.c_str()));
            m->get_ref("peer");
            if (name == peers.down_machine) m->schedd_state = MzMachine::SCHEDD_DOWN;
            Element::route_encode(*_stream, m);
            m->rel_ref("peer");
        }
        IntegerElement end(0);
        Element::route_encode(*_stream, &end);
        _stream->endofrecord(TRUE);
    }
};

class ScheddJobs : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        QueryParms p;
        _stream->decode();
        if (!p.route(*_stream)) return;
        {
            std::lock_guard<std::mutex> l(peers.m);
            peers.schedd_requests.push_back((p.flags & QueryParms::ALL)
                                                ? std::string("all")
                                                : "jobs:" + joined(p.jobs) +
                                                      " steps:" + joined(p.steps));
        }
        std::vector<Job *> jobs;
        if (p.flags & QueryParms::ALL)
            jobs.push_back(jobOf(peers.up_machine + ".1", {0}));
        else
            jobs = jobsFor(p, false);
        answerJobs(*_stream, jobs);
    }
};

// The central manager's answer to mzq -s: the job asked for with a
// running, a deferred and an idle step.
class AnalysisJobs : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        QueryParms p;
        _stream->decode();
        if (!p.route(*_stream)) return;
        std::vector<Job *> jobs = jobsFor(p, true);
        for (Job *j : jobs) {
            UiLink<Step> *cur = nullptr;
            Step *running = j->getFirstStep(cur);
            running->state_code = Step::RUNNING;
            Step *deferred = static_cast<Step *>(Step::allocate());
            deferred->number = 2;
            deferred->state_code = Step::DEFERRED;
            deferred->editStepVars().start_date = int64_t(time(nullptr)) + 86400;
            j->addStep(deferred);
        }
        answerJobs(*_stream, jobs);
    }
};

class MzqScheddQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config("");
        cm_table.registerCommand(MZ_CMD_QUERY_JOB_SCHEDD, "QueryJobSchedd",
                                 CommandDriver<WhichSchedd>::run);
        cm_table.registerCommand(MZ_CMD_QUERY_JOBS, "QueryJobs", CommandDriver<AnalysisJobs>::run);
        cm_table.registerCommand(MZ_CMD_QUERY_MACHINES, "QueryMachines",
                                 CommandDriver<Machines>::run);
        schedd_table.registerCommand(MZ_CMD_QUERY_JOBS, "QueryJobs",
                                     CommandDriver<ScheddJobs>::run);
        cm_listener.setConnectionTimeout(5000);
        schedd_listener.setConnectionTimeout(5000);
        ASSERT_EQ(0, cm_listener.startStream(&cm_tcp, 1));
        ASSERT_EQ(0, schedd_listener.startStream(&schedd_tcp, 1));
        std::lock_guard<std::mutex> l(peers.m);
        peers.schedd_requests.clear();
        peers.unknown.clear();
        peers.up_machine = cluster.host();
        peers.down_machine = "down.invalid";
    }
    void TearDown() override { MzIdentity::setSocket(nullptr); }
    mztest::Outcome mzq(const std::vector<std::string> &args) {
        return mztest::run_command(mzq_path, args, cluster.config_file());
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> l(peers.m);
        return peers.schedd_requests;
    }

    mztest::TestCluster cluster;
    CommandTable cm_table, schedd_table;
    InetListenInfo cm_tcp{cluster.port("NEGOTIATOR_PORT")};
    InetListenInfo schedd_tcp{cluster.port("SCHEDD_PORT")};
    Listener cm_listener{&cm_table, nullptr};
    Listener schedd_listener{&schedd_table, nullptr};
};

TEST_F(MzqScheddQueryTest, OperandsAreGroupedBySchedd) {
    // Two names of this machine stand for two schedds.
    std::string a = cluster.host(), b = "localhost";
    setUnknown({a + ".8"});
    mztest::Outcome r = mzq({"-x", a + ".5", a + ".7", b + ".9.0", a + ".8", b + ".4", a + ".7.1"});
    EXPECT_EQ(0, r.status) << r.out;
    std::vector<std::string> got = requests();
    std::vector<std::string> want = {"jobs:" + a + ".5," + a + ".7 steps:" + a + ".7.1",
                                     "jobs:" + b + ".4 steps:" + b + ".9.0"};
    EXPECT_EQ(want, got) << r.out;
    {
        // The central manager is asked only for what tells a job's schedd.
        std::lock_guard<std::mutex> l(peers.m);
        EXPECT_EQ((std::vector<int>{MZ_JobNumber, MZ_JobIdHost, MZ_JobScheddHost}),
                  peers.which_fields);
    }
    // Each schedd's steps in the -x columns, then one summary of them all.
    EXPECT_EQ(
        0u,
        r.out.find(
            "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\n8 job step(s) in query, 8 waiting, 0 pending"))
        << r.out;
    EXPECT_EQ(r.out.find(" job step(s) in "), r.out.rfind(" job step(s) in ")) << r.out;
}

TEST_F(MzqScheddQueryTest, WithoutOperandsTheActiveScheddsAreAsked) {
    mztest::Outcome r = mzq({"-x"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::vector<std::string>{"all"}, requests()) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\n1 job step(s) in queue, 1 waiting")) << r.out;

    // -x -d: the statements as the user wrote them, no summary.
    r = mzq({"-x", "-d", cluster.host() + ".3"});
    EXPECT_EQ(0, r.status) << r.out;
    std::string id = cluster.host() + ".3";
    EXPECT_EQ("================== Job " + id +
                  " ==================\n# @ job_name = peerjob3\n# @ queue\n",
              r.out);

    // A job no schedd holds: nothing to report.
    setUnknown({id});
    r = mzq({"-x", id});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("mzq: There is currently no job status to report.\n", r.out);
}

// mzq -s reads the steps of the central manager's answer: a running step is
// not analysed, a deferred one is held until its date, an idle one waits.
TEST_F(MzqScheddQueryTest, StepAnalysisOfARunningADeferredAndAnIdleStep) {
    std::string id = cluster.host() + ".6";
    mztest::Outcome r = mzq({"-s", id});
    EXPECT_EQ(0, r.status) << r.out;
    size_t running = r.out.find("===== EVALUATIONS FOR JOB STEP " + id +
                                ".0 =====\n\n"
                                "Step state                       : Running\n");
    size_t idle = r.out.find("===== EVALUATIONS FOR JOB STEP " + id +
                             ".1 =====\n\n"
                             "Step state                       : Idle\n"
                             "This step is waiting to be scheduled.\n");
    size_t deferred = r.out.find("===== EVALUATIONS FOR JOB STEP " + id +
                                 ".2 =====\n\n"
                                 "Step state                       : Deferred\n");
    EXPECT_NE(std::string::npos, running) << r.out;
    EXPECT_LT(running, idle) << r.out;
    EXPECT_LT(idle, deferred) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("The job is being held until", deferred)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("waiting to be scheduled", deferred)) << r.out;
}

TEST_F(MzqScheddQueryTest, ACentralManagerThatCannotBeReachedEndsTheCommand) {
    cm_listener.stop();
    mztest::Outcome r = mzq({"-x", cluster.host() + ".5"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("2512-301 An error occurred while receiving data from the "
                         "Miroz_negotiator daemon on host "))
        << r.out;
}

}  // namespace
