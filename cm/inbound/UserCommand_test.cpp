// The job query on an in-process negotiator over a socket pair: which jobs
// and steps a reply carries for each kind of request, the administrator
// integer taken from the connection's identity, and the references of the
// steps given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/JobQueryClient.h"
#include "testing/NegotiatorFixture.h"
#include "cm/inbound/UserCommand.h"
#include "coremz/runtime/FileDesc.h"

namespace {

using Ids = std::vector<std::string>;
using Jobs = std::vector<std::pair<std::string, Ids>>;

// The jobs behind each expected reply are sched1.1 (ann, steps 0 and 1), sched1.2 (bob, steps 0
// and 1) and sched1.3 (ann, step 0), with every step entered in global_steppath. The fourth job
// stays out of that tree, and no expected reply contains it, not even the one for all jobs.
class QueryJobsTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        configure("MIROZ_ADMIN = adm root\n");
        add_job("ann", 2, 1);
        add_job("bob", 2, 2);
        add_job("ann", 1, 3);
        routed_job("ann", {{"small", "physics", Step::IDLE}}, 4);  // held, no step in the step tree
    }
    void TearDown() override {
        for (string &id : in_tree) negotiator->global_steppath.do_dequeue(&id);
        NegotiatorFixture::TearDown();
    }
    void add_job(const char *owner, int steps, int number) {
        cmJob *job = routed_job(
            owner, std::vector<StepSpec>(steps, StepSpec{"small", "physics", Step::IDLE}), number);
        for (cmStep *s : steps_of(job)) {
            in_tree.push_back(s->id());
            negotiator->global_steppath.do_enqueue(s, &in_tree.back());
        }
    }
    // A snapshot of the reference count of every step, the held job's included. Two equal
    // snapshots around a query show that it gave back what it took.
    std::vector<int> counts() {
        std::vector<int> out;
        for (Job *j : jobs)
            for (cmStep *s : steps_of(j)) out.push_back(s->display_ref());
        return out;
    }

    // Runs one job query from user (null: an unauthenticated connection)
    // as the listener would, and reads its reply.
    JobQueryReply query(QueryParms &request, const char *user = "ann", bool truncated = false) {
        FileDesc *a = nullptr, *b = nullptr;
        EXPECT_EQ(0, FileDesc::socketpair(a, b));
        // One thread plays both ends of the socket pair, so a read that never gets its data has to
        // end by timeout.
        a->setTimeout(5000);
        b->setTimeout(5000);
        MzStream client(a), server(b);
        // The truncated form sends the command code and ends the record at once, so the command
        // finds no request block to decode.
        if (truncated) {
            client.encode();
            int code = 31;
            client.route(code);
            client.endofrecord(1);
        } else {
            EXPECT_TRUE(write_job_query(client, request));
        }
        // The code is consumed here, before the command exists, and also becomes the stream's
        // route flag; do_command then starts reading at the request block.
        server.decode();
        int code = 0;
        EXPECT_TRUE(server.skiprecord() && server.route(code));
        server.setRouteFlag(code);
        if (user) server.setIdentity(user, 1000, 1000, false);
        QueryJobs *tx = new QueryJobs(server, schedd);
        // The reference taken here keeps the transaction alive through reExecute; the matching
        // rel_ref drops it before the reply is read.
        tx->get_ref(nullptr);
        tx->reExecute();
        tx->rel_ref(nullptr);
        return read_job_query_reply(client);
    }

    std::vector<string> in_tree;
};

// Without filter bits the job and step lists add up, and an unknown name such as sched1.9 adds
// nothing. Filters combine by and: user ann, host sched1 and class small leave sched1.1 and
// sched1.3. BY_USER with an empty list selects no job, while BY_GROUP alone restricts nothing.
// Steps come back in job order, so asking for sched1.2.1 before sched1.2.0 still yields 0, then 1.
TEST_F(QueryJobsTest, EachJobOfTheSelectedStepsIsSentOnceWithOnlyThoseSteps) {
    std::vector<int> before = counts();
    struct Case {
        const char *what;
        int flags;
        Ids users, hosts, classes, steps, jobs;
        Jobs expected;
    } cases[] = {
        {"job and step lists",
         0,
         {},
         {},
         {},
         {"sched1.2.1"},
         {"sched1.1", "sched1.9"},
         {{"sched1.1", {"sched1.1.0", "sched1.1.1"}}, {"sched1.2", {"sched1.2.1"}}}},
        {"two steps of one job",
         0,
         {},
         {},
         {},
         {"sched1.2.1", "sched1.2.0"},
         {},
         {{"sched1.2", {"sched1.2.0", "sched1.2.1"}}}},
        {"all jobs, lists ignored",
         QueryParms::ALL | QueryParms::TOP_DOG,
         {},
         {},
         {},
         {"sched1.2.1"},
         {},
         {{"sched1.1", {"sched1.1.0", "sched1.1.1"}},
          {"sched1.2", {"sched1.2.0", "sched1.2.1"}},
          {"sched1.3", {"sched1.3.0"}}}},
        {"user filter, empty list", QueryParms::BY_USER, {}, {}, {}, {}, {}, {}},
        {"user filter",
         QueryParms::BY_USER,
         {"bob"},
         {},
         {},
         {},
         {},
         {{"sched1.2", {"sched1.2.0", "sched1.2.1"}}}},
        {"group bit only: no filter",
         QueryParms::BY_GROUP,
         {},
         {},
         {},
         {},
         {},
         {{"sched1.1", {"sched1.1.0", "sched1.1.1"}},
          {"sched1.2", {"sched1.2.0", "sched1.2.1"}},
          {"sched1.3", {"sched1.3.0"}}}},
        {"host and class filters",
         QueryParms::BY_HOST | QueryParms::BY_CLASS | QueryParms::BY_USER,
         {"ann"},
         {"sched1"},
         {"small"},
         {},
         {},
         {{"sched1.1", {"sched1.1.0", "sched1.1.1"}}, {"sched1.3", {"sched1.3.0"}}}},
        {"class filter, no match", QueryParms::BY_CLASS, {}, {}, {"large"}, {}, {}, {}},
        {"job list with a user filter: filter ignored",
         QueryParms::BY_USER,
         {"bob"},
         {},
         {},
         {},
         {"sched1.1"},
         {{"sched1.1", {"sched1.1.0", "sched1.1.1"}}}},
    };
    for (const Case &c : cases) {
        QueryParms r;
        r.flags = c.flags;
        for (const std::string &s : c.users) r.users.insert(s.c_str());
        for (const std::string &s : c.hosts) r.hosts.insert(s.c_str());
        for (const std::string &s : c.classes) r.classes.insert(s.c_str());
        for (const std::string &s : c.steps) r.steps.insert(s.c_str());
        for (const std::string &s : c.jobs) r.jobs.insert(s.c_str());
        JobQueryReply reply = query(r);
        EXPECT_EQ(c.expected, reply.jobs) << c.what;
        // The query runs as ann, who is not in the MIROZ_ADMIN list "adm root", so the last
        // integer is 0 in each case.
        EXPECT_EQ(0, reply.ending) << c.what;
        EXPECT_EQ(before, counts()) << c.what;
    }
}

// User names are compared whole: "adm" is in the list, "administrator" is not. The job part of the
// reply is the same for every user, even without an identity; only the last integer differs.
TEST_F(QueryJobsTest, TheEndingIntegerSaysWhetherTheConnectionsUserIsAnAdministrator) {
    struct Case {
        const char *user;
        int ending;
    } cases[] = {{"adm", 1}, {"root", 1}, {"ann", 0}, {"administrator", 0}, {nullptr, 0}};
    for (const Case &c : cases) {
        QueryParms r;
        r.steps.insert("sched1.3.0");
        JobQueryReply reply = query(r, c.user);
        EXPECT_EQ(c.ending, reply.ending) << (c.user ? c.user : "(unauthenticated)");
        EXPECT_EQ((Jobs{{"sched1.3", {"sched1.3.0"}}}), reply.jobs);
    }
}

TEST_F(QueryJobsTest, ARequestThatCannotBeReadIsAnsweredWithTheEndingIntegerAlone) {
    std::vector<int> before = counts();
    QueryParms r;
    // Asking as adm makes the expected integer 1, which shows that it is still worked out from the
    // connection when the request is unreadable, and is not just a zero sent on failure.
    JobQueryReply reply = query(r, "adm", true);
    EXPECT_TRUE(reply.jobs.empty());
    EXPECT_EQ(1, reply.ending);
    EXPECT_EQ(before, counts());
}

TEST_F(QueryJobsTest, OutsideATransactionEveryStepOfAJobGoes) {
    // The step filter belongs to the query transaction that is running; a
    // job routed by anyone else carries all its steps.
    Job *job = jobs[1];
    // The block starts empty and gets its memory while the job is encoded, which is why the test
    // frees dptr itself at the end. The inner scope ends the writing stream before the reading one
    // opens the same block.
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        ASSERT_TRUE(Element::route_encode(out, job));
        IntegerElement end(0);
        Element::route_encode(out, &end);
        out.endofrecord(1);
    }
    MzStream in(&block, 1);
    Element *e = nullptr;
    // The callback lets through only elements that are a Job; for another type it returns null.
    ASSERT_TRUE(Element::route_decode(
        in, e, [](Element *x) -> Element * { return dynamic_cast<Job *>(x); }));
    Job *got = dynamic_cast<Job *>(e);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(2, got->stepCount());
    Element::discard(e);
    std::free(block.dptr);
}

// A host selects the steps its schedd holds and the steps that run there
// (by its full name or the leading labels of it).
TEST_F(QueryJobsTest, AHostSelectsTheStepsThatRunThere) {
    cmMachine *exec = new cmMachine(string("ex7.example.site"));
    Machine::add_machine(exec);
    string id("sched1.2.1");
    // The rel_ref at the end of the test pairs with this find.
    cmStep *placed = negotiator->global_steppath.find(&id);
    ASSERT_NE(nullptr, placed);
    // Only step 1 of sched1.2 is placed on the machine. Step 0 of the same job is not, so a match
    // must return the job with one of its two steps.
    placed->_node_usages = {{{exec, 1}}};
    // Matching goes by whole labels from the left: "ex7" and "ex7.example" select the step, "ex"
    // is only part of a label, and a name longer than the machine's own does not match.
    struct Case {
        const char *host;
        Jobs expected;
    } cases[] = {{"ex7", {{"sched1.2", {"sched1.2.1"}}}},
                 {"ex7.example.site", {{"sched1.2", {"sched1.2.1"}}}},
                 {"ex7.example", {{"sched1.2", {"sched1.2.1"}}}},
                 {"ex", {}},
                 {"ex7.example.site.other", {}}};
    for (const Case &c : cases) {
        QueryParms r;
        r.flags = QueryParms::BY_HOST;
        r.hosts.insert(c.host);
        EXPECT_EQ(c.expected, query(r).jobs) << c.host;
    }
    // The usages hold a plain pointer to the machine, so they are emptied before it is removed.
    placed->_node_usages.clear();
    placed->rel_ref("test");
    Machine::remove_machine(exec);
}

}  // namespace
