// The job query object against the negotiator program, with a job submitted
// through the schedd program; and against an in-process stand-in for the
// answers a negotiator must never give (cut short, of the wrong kind).
#include <gtest/gtest.h>

#include <atomic>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzQuery.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/frame/ApiProcess.h"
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
#include "coremz/runtime/MzError.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/RefusedThreadStarts.h"

namespace {

const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

std::string me() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// The pending messages as text (cleared).
std::string pending_text() {
    MzError *e = MzError::takePending();
    if (e == nullptr) return "";
    string t;
    e->explain(t);
    delete e;
    return t.data();
}

class QueryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config("NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDD_DEBUG = D_FULLDEBUG\n");
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        delete MzError::takePending();
    }
    void TearDown() override {
        delete jm;
        delete ApiProcess::theApiProcess;
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        unsetenv("MZ_CLUSTER_LIST");
        unsetenv("MZ_CLUSTER_OPTION");
        delete MzError::takePending();
    }
    std::string cm_log() const { return mztest::read_file(cluster.dir() + "/log/CMLog"); }

    mztest::TestCluster cluster;
    JobManagement *jm = nullptr;
    Job *job = nullptr;
};

class MzQueryJobsDaemonTest : public QueryFixture {
  protected:
    void SetUp() override {
        QueryFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(nullptr, cluster.start(negotiator_path, {"-f"}));
        ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                         "MIROZ_NEGOTIATOR STARTING UP", 5000));
        ASSERT_NE(nullptr, cluster.start(schedd_path, {"-f"}));
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 10000));

        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
        std::string jcf = cluster.dir() + "/two.cmd";
        mztest::TestCluster::write_file(jcf, "# @ job_name = two\n# @ executable = " + prog +
                                                 "\n# @ queue\n# @ executable = " + prog +
                                                 "\n# @ queue\n");
        std::vector<char> name(jcf.begin(), jcf.end());
        name.push_back('\0');
        MzError *err = nullptr;
        ASSERT_EQ(0,
                  mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1));
        delete err;
        ASSERT_NE(nullptr, job);
        id = job->id().data();
        host = job->schedd_host.data();
        ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                         "Step " + id + ".1 added to global_steppath.\n", 5000))
            << cm_log();
    }
    std::string id, host;
};

// The ids of the jobs of an answer with their steps; err and count out.
struct Answer {
    int count = -99, err = -99;
    std::vector<std::pair<std::string, std::vector<std::string>>> jobs;
};

Answer ask(int flags, std::vector<std::string> list) {
    Answer a;
    void *q = mz_query(JOBS);
    EXPECT_NE(nullptr, q);
    std::vector<char *> words;
    for (std::string &w : list) words.push_back(w.data());
    words.push_back(nullptr);
    EXPECT_EQ(0, mz_set_request(q, flags, flags == QUERY_ALL ? nullptr : words.data(), ALL_DATA));
    for (void *o = mz_get_objs(q, MZ_CM, nullptr, &a.count, &a.err); o; o = mz_next_obj(q)) {
        Job *j = static_cast<Job *>(o);
        std::vector<std::string> steps;
        UiLink<Step> *cur = nullptr;
        for (Step *s = j->getFirstStep(cur); s != nullptr; s = j->getNextStep(cur))
            steps.push_back(s->id().data());
        a.jobs.push_back({j->id().data(), steps});
    }
    mz_free_objs(q);
    mz_deallocate(q);
    return a;
}

TEST_F(MzQueryJobsDaemonTest, ReturnsTheSubmittedJobWithItsStepsAndFilters) {
    const std::vector<std::string> both{id + ".0", id + ".1"};
    struct Case {
        const char *what;
        int flags;
        std::vector<std::string> list;
        int err;
        size_t jobs;
    } cases[] = {
        {"all", QUERY_ALL, {}, 0, 1},
        {"this user", QUERY_USER, {me()}, 0, 1},
        {"another user", QUERY_USER, {"nosuchuser"}, MZQ_NONE_MATCHED, 0},
        {"the schedd host", QUERY_HOST, {host}, 0, 1},
        {"another host", QUERY_HOST, {"nosuchhost.example"}, MZQ_NONE_MATCHED, 0},
        {"the job", QUERY_JOBID, {id}, 0, 1},
    };
    for (const Case &c : cases) {
        Answer a = ask(c.flags, c.list);
        EXPECT_EQ(c.err, a.err) << c.what << pending_text();
        EXPECT_EQ(int(c.jobs), a.count) << c.what;
        ASSERT_EQ(c.jobs, a.jobs.size()) << c.what;
        if (c.jobs == 0) continue;
        EXPECT_EQ(id, a.jobs[0].first) << c.what;
        EXPECT_EQ(both, a.jobs[0].second) << c.what;
    }
    // One step selected: the job comes with that step only.
    Answer one = ask(QUERY_STEPID, {id + ".1"});
    ASSERT_EQ(1u, one.jobs.size()) << pending_text();
    EXPECT_EQ(std::vector<std::string>{id + ".1"}, one.jobs[0].second);

    // The negotiator answers machine queries with the machines that have
    // reported.
    void *q = mz_query(MACHINES);
    ASSERT_EQ(0, mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA));
    int count = -1, err = -1;
    EXPECT_NE(nullptr, mz_get_objs(q, MZ_CM, nullptr, &count, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(1, count);
    mz_deallocate(q);
}

TEST_F(MzQueryJobsDaemonTest, AttributesAreReadAsCopiesByTheirNumbers) {
    void *q = mz_query(JOBS);
    ASSERT_EQ(0, mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA));
    int count = 0, err = 0;
    void *o = mz_get_objs(q, MZ_CM, nullptr, &count, &err);
    ASSERT_NE(nullptr, o) << pending_text();
    char *name = nullptr;
    ASSERT_EQ(0, mz_get_data(o, MZ_JobName, &name));
    EXPECT_STREQ("two", name);
    free(name);
    int number = -1;
    ASSERT_EQ(0, mz_get_data(o, MZ_JobNumber, &number));
    EXPECT_EQ(job->number, number);
    char **exes = nullptr;
    ASSERT_EQ(0, mz_get_data(o, MZ_JobExecutables, &exes));
    ASSERT_NE(nullptr, exes);
    int n = 0;
    for (; exes[n] != nullptr; n++) free(exes[n]);
    free(exes);
    EXPECT_GE(n, 1);
    // A number that is no attribute of a job.
    int unused = 0;
    EXPECT_EQ(-1, mz_get_data(o, 999999, &unused));
    mz_free_objs(q);
    mz_deallocate(q);
}

TEST_F(QueryFixture, AnUnreachableCentralManagerGivesANegativeCodeAndTheReason) {
    // Nothing listens on the negotiator port.
    void *q = mz_query(JOBS);
    ASSERT_EQ(0, mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA));
    int count = -1, err = 0;
    EXPECT_EQ(nullptr, mz_get_objs(q, MZ_CM, nullptr, &count, &err));
    EXPECT_EQ(MZQ_NO_CONNECTION, err);
    EXPECT_EQ(0, count);
    char *text = mz_error(nullptr, 1);
    ASSERT_NE(nullptr, text);
    EXPECT_NE(nullptr, strstr(text, "Miroz_negotiator")) << text;
    EXPECT_NE(nullptr, strstr(text, ApiProcess::theApiProcess->cmHostName().data())) << text;
    free(text);
    mz_deallocate(q);
}

// Out of threads for the queue toward the negotiator: the query ends at
// once with its failure instead of waiting for good for an unsent order.
TEST_F(QueryFixture, AQueueThatCannotStartItsThreadFailsTheQuery) {
    void *q = mz_query(JOBS);
    ASSERT_EQ(0, mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA));
    int count = -1, err = 0;
    {
        mztest::RefusedThreadStarts no("queue port " +
                                       std::to_string(cluster.port("NEGOTIATOR_PORT")));
        EXPECT_EQ(nullptr, mz_get_objs(q, MZ_CM, nullptr, &count, &err));
        // At least the first order's start was refused (each later order
        // on the queue tries a thread of its own again).
        EXPECT_GE(no.refusals(), 1);
    }
    EXPECT_EQ(MZQ_NO_CONNECTION, err);
    EXPECT_EQ(0, count);
    mz_deallocate(q);
}

TEST_F(QueryFixture, RequestsThatCannotBeServedHereFailWithoutSending) {
    void *q = mz_query(JOBS);
    int count = -1, err = 0;
    // No selection yet; a selection without its list; an unknown flag.
    EXPECT_EQ(nullptr, mz_get_objs(q, MZ_CM, nullptr, &count, &err));
    EXPECT_EQ(MZQ_BAD_REQUEST, err);
    EXPECT_EQ(-1, mz_set_request(q, QUERY_USER, nullptr, ALL_DATA));
    EXPECT_EQ(-1, mz_set_request(q, 0x40000000, nullptr, ALL_DATA));
    ASSERT_EQ(0, mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA));
    // Another cluster: refused, never a quiet local query.
    setenv("MZ_CLUSTER_LIST", "elsewhere", 1);
    EXPECT_EQ(nullptr, mz_get_objs(q, MZ_CM, nullptr, &count, &err));
    EXPECT_EQ(MZQ_OTHER_CLUSTER, err);
    EXPECT_NE(std::string::npos, pending_text().find("elsewhere"));
    setenv("MZ_CLUSTER_LIST", "", 1);
    // A daemon that does not answer job queries.
    EXPECT_EQ(nullptr, mz_get_objs(q, MZ_STARTD, nullptr, &count, &err));
    EXPECT_EQ(MZQ_NOT_SERVED, err);
    EXPECT_NE(std::string::npos, pending_text().find("Miroz_startd"));
    mz_deallocate(q);
    // Kinds a daemon does not serve end at once with a clear error.
    struct {
        int kind, daemon;
        const char *names;
    } kinds[] = {{TESSELSTAT, MZ_CM, "Miroz_negotiator"}, {MACHINES, MZ_SCHEDD, "Miroz_schedd"}};
    for (const auto &k : kinds) {
        q = mz_query(k.kind);
        ASSERT_NE(nullptr, q);
        char step[] = "h.1.0";
        char *steps[] = {step, nullptr};
        ASSERT_EQ(0, mz_set_request(q, k.kind == TESSELSTAT ? QUERY_STEPID : QUERY_ALL,
                                    k.kind == TESSELSTAT ? steps : nullptr, ALL_DATA));
        EXPECT_EQ(nullptr, mz_get_objs(q, k.daemon, nullptr, &count, &err));
        EXPECT_EQ(MZQ_NOT_SERVED, err);
        EXPECT_NE(std::string::npos, pending_text().find(k.names));
        mz_deallocate(q);
    }
    EXPECT_EQ(nullptr, mz_query(12345));
    EXPECT_NE(std::string::npos, pending_text().find("12345"));
}

// ------------------------------------------------------ a bad negotiator

enum Reply { CUT_JOB, WRONG_KIND, NOT_BUILT, EMPTY };
std::atomic<Reply> reply_kind{CUT_JOB};  // set by the test, read by the handler

class BadQueryAnswer : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        QueryParms p;
        _stream->decode();
        if (!p.route(*_stream)) return;
        _stream->encode();
        switch (reply_kind) {
            case CUT_JOB: {
                // A job's type code and the start of its items, then the
                // record ends.
                int type = MZ_Job, field = MZ_JobName;
                string name("cut");
                _stream->route(type);
                _stream->route(field);
                _stream->route(name);
                break;
            }
            case WRONG_KIND: {
                // A plain text where a job belongs.
                StringElement s(string("not a job"));
                Element::route_encode(*_stream, &s);
                break;
            }
            case NOT_BUILT: {
                int minus = -1;
                _stream->route(minus);
                break;
            }
            case EMPTY: {
                IntegerElement end(0);
                Element::route_encode(*_stream, &end);
                break;
            }
        }
        _stream->endofrecord(TRUE);
    }
};

TEST_F(QueryFixture, AMalformedAnswerFailsTheQueryAndHandsOutNothing) {
    CommandTable table;
    table.registerCommand(MZ_CMD_QUERY_JOBS, "QueryJobs", CommandDriver<BadQueryAnswer>::run);
    // The endpoint outlives the listener that serves it.
    InetListenInfo tcp(cluster.port("NEGOTIATOR_PORT"));
    Listener listener(&table, nullptr);
    listener.setConnectionTimeout(5000);
    ASSERT_EQ(0, listener.startStream(&tcp, 1));
    struct Case {
        Reply reply;
        int err;
    } cases[] = {{CUT_JOB, MZQ_BAD_REPLY},
                 {WRONG_KIND, MZQ_BAD_REPLY},
                 {NOT_BUILT, MZQ_BAD_REPLY},
                 {EMPTY, MZQ_NONE_MATCHED}};
    for (const Case &c : cases) {
        reply_kind = c.reply;
        void *q = mz_query(JOBS);
        ASSERT_EQ(0, mz_set_request(q, QUERY_ALL, nullptr, ALL_DATA));
        int count = -1, err = 0;
        EXPECT_EQ(nullptr, mz_get_objs(q, MZ_CM, nullptr, &count, &err)) << c.reply;
        EXPECT_EQ(c.err, err) << c.reply;
        EXPECT_EQ(0, count) << c.reply;
        EXPECT_EQ(nullptr, mz_next_obj(q));
        std::string why = pending_text();
        if (c.err == MZQ_BAD_REPLY) {
            EXPECT_NE(std::string::npos, why.find("Miroz_negotiator")) << why;
        }
        mz_deallocate(q);
    }
}

// A negotiator stand-in answering machine queries: n machines, then the
// ending integer, or (cut) the record ends after them.
std::atomic<int> machines_sent{0};
std::atomic<bool> machines_cut{false};
// Answers whose objects are all gone (counted after their scope ends, so
// the objects the stand-in made are no longer among the live ones).
std::atomic<int> machine_answers_done{0};

class MachinesAnswer : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        answer();
        machine_answers_done++;
    }

  private:
    void answer() {
        QueryParms p;
        _stream->decode();
        if (!p.route(*_stream)) return;
        _stream->encode();
        for (int i = 0; i < machines_sent; i++) {
            MzMachine m(string(("m" + std::to_string(i)).c_str()));
            m.cpus = i;
            Element::route_encode(*_stream, &m);
        }
        if (!machines_cut) {
            IntegerElement end(0);
            Element::route_encode(*_stream, &end);
        }
        _stream->endofrecord(TRUE);
    }
};

// Each machine is handed over as it is read, in the answer's order, and is
// the taker's; a failing answer says so after its machines were handed.
TEST_F(QueryFixture, MachinesAreHandedOutAsTheyAreRead) {
    CommandTable table;
    table.registerCommand(MZ_CMD_QUERY_MACHINES, "QueryMachines",
                          CommandDriver<MachinesAnswer>::run);
    InetListenInfo tcp(cluster.port("NEGOTIATOR_PORT"));
    Listener listener(&table, nullptr);
    // A bound for a silent peer only: on a loaded machine the reader may
    // take seconds over 3,000 machines while the answer waits to be sent.
    listener.setConnectionTimeout(120000);
    ASSERT_EQ(0, listener.startStream(&tcp, 1));
    struct Case {
        int machines;
        bool cut;
        int count, err;
    } cases[] = {
        {3000, false, 3000, 0}, {0, false, 0, MZQ_NONE_MATCHED}, {40, true, 0, MZQ_BAD_REPLY}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.machines);
        machines_sent = c.machines;
        machines_cut = c.cut;
        MzQueryMachines q;
        ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, ALL_DATA, 0));
        std::vector<std::pair<std::string, int>> got;
        int err = -99;
        const int live = Context::live_objects();
        const int answers = machine_answers_done;
        // Every other machine is given back to the reader to free.
        int count = q.getObjsEach(
            MZ_CM, nullptr,
            [&](Element *e) {
                MzMachine *m = dynamic_cast<MzMachine *>(e);
                if (m != nullptr) got.push_back({m->name().data(), m->cpus});
                if (got.size() % 2)
                    q.release(e);
                else
                    Element::discard(e);
            },
            &err);
        // The stand-in's thread, and the queue thread that sent the query,
        // may still hold their own objects as the query returns: count once
        // the stand-in is done and the queue has let go (an object the
        // taker was handed and never freed keeps the count up for good).
        for (int i = 0;
             i < 12000 && (machine_answers_done == answers || Context::live_objects() != live); i++)
            usleep(10000);
        ASSERT_EQ(answers + 1, machine_answers_done.load()) << "the stand-in never finished";
        EXPECT_EQ(live, Context::live_objects()) << "an object handed out was not freed";
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(c.err, err);
        ASSERT_EQ(size_t(c.machines), got.size());
        for (int i = 0; i < c.machines; i++)
            EXPECT_EQ(std::make_pair("m" + std::to_string(i), i), got[size_t(i)]);
        EXPECT_EQ(nullptr, q.nextObj());  // the query keeps nothing
        delete MzError::takePending();
    }
}

}  // namespace
