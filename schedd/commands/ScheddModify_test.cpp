// The schedd's application of a modification request, as a table of the
// step before and after: the wall-clock limits under the hard, soft and
// startd flags across later kinds, consumable CPUs and the master task,
// resource texts, class with and without a stanza, the cluster option.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzModifyParms.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/commands/ScheddModify.h"
#include "testing/MzTestCluster.h"

namespace {

using M = MzModifyParms;
// The flag bits as ints, to be or-ed into kind words in the tables below: a kind with HARD and
// STARTD carries 0x11000 on top of its own number.
constexpr int HARD = ScheddModifyRequest::HARD, SOFT = ScheddModifyRequest::SOFT,
              STARTD = ScheddModifyRequest::STARTD;

// Requirements go into the list in the order given. reqs() prints in list order, so the expected
// texts depend on it.
Task *task(int type, std::vector<std::pair<const char *, int64_t>> reqs) {
    Task *t = new Task();
    t->parallel_type = type;
    for (auto &r : reqs) t->resources.insert_last(new ResourceReq(string(r.first), r.second));
    return t;
}

// A parallel step of job h.1 with a master task (no requirement) and a
// task that asks for "consumablecpus"; one node requirement; limits 1000
// (hard) and 900 (soft), the originals 2000 and 1800.
struct Fixture {
    // The four limits all differ, as do sysprio (40), previous_sysprio (30) and class_sysprio (7),
    // so a value written to the wrong field shows up in a comparison. Changing a number here means
    // working out the expected values of the tests again.
    Fixture() {
        job = new QdJob();
        // Held for the life of the fixture and given back by the destructor under the same label.
        // job and step are plain pointers and must not be used after that.
        job->get_ref("test");
        job->schedd_host = "h";
        job->number = 1;
        job->credential()->user_name = "ann";
        step = new QdStep();
        step->job_type = 1;
        Node *n = new Node();
        // The master task goes in first: the tests count on taskAt(step, 0) being the master and
        // taskAt(step, 1) the parallel task.
        n->tasks.insert_last(task(Task::MASTER, {}));
        // The lower-case spelling matters for the expected texts: an update changes the amount and
        // keeps this name, while a replaced list shows the spelling of the request text.
        n->tasks.insert_last(task(Task::PARALLEL, {{"consumablecpus", 1}, {"Memory", 5}}));
        n->resources.insert_last(new ResourceReq(string("Licences"), 2));
        step->addNode(n);
        job->addStep(step);
        StepVars &v = step->editStepVars();
        v.wall_clock_limit._hard = 1000;
        v.wall_clock_limit._soft = 900;
        v.orig_wall_clock_limit._hard = 2000;
        v.orig_wall_clock_limit._soft = 1800;
        v.step_class = "short";
        step->class_sysprio = 7;
        step->sysprio = 40;
        step->previous_sysprio = 30;
    }
    ~Fixture() { job->rel_ref("test"); }
    QdJob *job;
    QdStep *step;
};

// Prints a list as "name=amount" pairs with a blank between them, such as "consumablecpus=1
// Memory=5". An empty list gives an empty text, which is how the tables say that nothing is
// required.
std::string reqs(ContextList<ResourceReq> &l) {
    std::string out;
    UiLink<ResourceReq> *cur = nullptr;
    for (ResourceReq *r = l._list.next(cur); r; r = l._list.next(cur))
        out += std::string(out.empty() ? "" : " ") + r->name.data() + "=" +
               std::to_string((long long)r->amount);
    return out;
}
// Looks at the first node only. A null cursor makes the first next() yield task 0, and the loop
// then moves on i times: for i = 1 it runs once and yields the parallel task. i is not checked, so
// it must be below the number of tasks of that node.
Task *taskAt(QdStep *s, int i) {
    UiLink<Node> *nc = nullptr;
    Node *n = s->nodes._list.next(nc);
    UiLink<Task> *tc = nullptr;
    Task *t = n->tasks._list.next(tc);
    while (i-- > 0) t = n->tasks._list.next(tc);
    return t;
}
Node *nodeOf(QdStep *s) {
    UiLink<Node> *nc = nullptr;
    return s->nodes._list.next(nc);
}
// Prints the current limits and then the originals, each as hard/soft in seconds. An untouched
// fixture reads "1000/900 2000/1800".
std::string limits(QdStep *s) {
    const StepVars &v = s->stepVars();
    return std::to_string((long long)v.wall_clock_limit._hard) + "/" +
           std::to_string((long long)v.wall_clock_limit._soft) + " " +
           std::to_string((long long)v.orig_wall_clock_limit._hard) + "/" +
           std::to_string((long long)v.orig_wall_clock_limit._soft);
}

struct Applied {
    std::vector<ScheddExtension> extensions;
};

// Builds a request as it would arrive and applies its kinds in order, so a later kind sees what an
// earlier one did to the step. types and values pair up by index, hence at least one value per
// type is needed. Step id and cluster name are fixed to "h.1.0" and "local", which the cluster
// test relies on.
Applied apply(QdStep *step, std::vector<int> types, std::vector<Element *> values,
              const MzConfig *config = nullptr, bool main = false) {
    MzModifyParms p(0);
    for (int t : types) p.types.insert(t);
    for (Element *e : values) p.addValue(e);
    ScheddModifyRequest req = scheddModifyRequest(p);
    Applied a;
    EXPECT_TRUE(req.usable);
    for (int i = 0; i < static_cast<int>(req.kinds.size()); i++)
        scheddModifyApply(step, "h.1.0", req, i, p, config, main, "local", a.extensions);
    return a;
}

// Makers for the three value types the requests use. L is for amounts that do not fit an int, such
// as 5000000000.
Element *I(int v) { return Element::allocate_int(v); }
Element *L(int64_t v) { return Element::allocate_int64(v); }
Element *S(const char *v) { return Element::allocate_string(v); }

// The flags choose which limits change, and the same amount goes to the current and the original
// ones. Ten minutes are 600 seconds, so with both flags 1000/900 becomes 1600/1500 and 2000/1800
// becomes 2600/2400.
TEST(ScheddModify, WallClockLimitsFollowTheRequestsFlags) {
    struct Case {
        const char *what;
        std::vector<int> types;
        // A function and not a list, so that the elements are made only when the case runs and
        // belong to that one request.
        std::function<std::vector<Element *>()> values;
        std::string after;                                // current hard/soft, original hard/soft
        // An empty list and {{0, 0}} differ: without the startd flag no extension is ordered,
        // while the startd flag alone orders one that adds nothing to either limit.
        std::vector<std::pair<int64_t, int64_t>> startd;  // extensions (hard, soft)
    } cases[] = {
        {"ten minutes on all four limits, told to the startd",
         {M::WCLIMIT_ADD_MIN | HARD | SOFT | STARTD},
         [] { return std::vector<Element *>{I(10)}; },
         "1600/1500 2600/2400",
         {{600, 600}}},
        {"minutes without a flag change nothing",
         {M::WCLIMIT_ADD_MIN},
         [] { return std::vector<Element *>{I(10)}; },
         "1000/900 2000/1800",
         {}},
        {"a new limit with only the soft flag",
         {M::WALL_CLOCK_LIMIT | SOFT},
         [] { return std::vector<Element *>{L(3600)}; },
         "1000/3600 2000/3600",
         {}},
        {"hard and soft limits as the central manager sends them",
         {M::WALL_CLOCK_LIMIT | HARD | STARTD, 0 | SOFT},
         [] {
             // Value 0 is the hard limit and value 1, in the slot of the second kind word, the
             // soft one. The startd is told the differences to the old current limits: 7200 - 1000
             // = 6200 and 5400 - 900 = 4500.
             return std::vector<Element *>{L(7200), L(5400)};
         },
         "7200/5400 7200/5400",
         {{6200, 4500}}},
        {"the flags of the first word hold for a later kind",
         {M::ACCOUNT_NO | HARD, M::WALL_CLOCK_LIMIT},
         [] {
             // The limit is value 1 because its kind is word 1; HARD comes from word 0. Only the
             // hard limits move, to 1800. The original soft limit also reads 1800, but that is the
             // fixture's own value.
             return std::vector<Element *>{S("acct9"), L(1800)};
         },
         "1800/900 1800/1800",
         {}},
        {"the startd flag alone still tells the startd",
         {M::WCLIMIT_ADD_MIN | STARTD},
         [] { return std::vector<Element *>{I(5)}; },
         "1000/900 2000/1800",
         {{0, 0}}},
        {"limits stay 64-bit",
         {M::WALL_CLOCK_LIMIT | HARD | SOFT},
         [] { return std::vector<Element *>{L(5000000000LL)}; },
         "5000000000/5000000000 5000000000/5000000000",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        Applied a = apply(f.step, c.types, c.values());
        EXPECT_EQ(c.after, limits(f.step));
        std::vector<std::pair<int64_t, int64_t>> got;
        // ScheddExtension has no comparison of its own, so the entries are copied into pairs that
        // EXPECT_EQ can compare.
        for (const ScheddExtension &e : a.extensions) got.push_back({e.hard, e.soft});
        EXPECT_EQ(c.startd, got);
    }
}

// One parsed request is applied to two steps, as for a request that names several. Applying it
// must not use up the flags: both steps gain 60 seconds on the hard limits, and the soft ones stay
// at 900 and 1800.
TEST(ScheddModify, TheFlagsOfARequestReachItsSecondStep) {
    Fixture a, b;
    MzModifyParms p(0);
    p.types.insert(M::WCLIMIT_ADD_MIN | HARD);
    p.addValue(I(1));
    ScheddModifyRequest req = scheddModifyRequest(p);
    std::vector<ScheddExtension> ext;
    scheddModifyApply(a.step, "h.1.0", req, 0, p, nullptr, false, "", ext);
    scheddModifyApply(b.step, "h.1.0", req, 0, p, nullptr, false, "", ext);
    EXPECT_EQ("1060/900 2060/1800", limits(a.step));
    EXPECT_EQ("1060/900 2060/1800", limits(b.step));
}

// Two kinds with one value are refused; the second value makes the same parameters usable. The
// request is parsed anew for each check, since usable is a result of parsing.
TEST(ScheddModify, FewerValuesThanKindsIsRefused) {
    MzModifyParms p(0);
    p.types.insert(M::ACCOUNT_NO);
    p.types.insert(M::SYSPRIO);
    p.addValue(S("acct"));
    EXPECT_FALSE(scheddModifyRequest(p).usable);
    p.addValue(I(3));
    EXPECT_TRUE(scheddModifyRequest(p).usable);
}

// Each case sends one kind and compares three lists: the master task's, the other task's and the
// node's. The CPU case moves the other task from 1 to 4 and leaves the master's list empty. In the
// memory case "Memory" does not count as the requirement meant, so ConsumableMemory is added
// beside it.
TEST(ScheddModify, ResourcesAndTheMasterTask) {
    struct Case {
        const char *what;
        int kind;
        std::function<Element *()> value;
        std::string master, other, node;
    } cases[] = {
        {"CPUs: updated in any case, none created for the master task", M::CONSUMABLE_CPUS,
         [] { return I(4); }, "", "consumablecpus=4 Memory=5", "Licences=2"},
        {"memory: created where missing", M::CONSUMABLE_MEMORY, [] { return L(6000000000LL); }, "",
         "consumablecpus=1 Memory=5 ConsumableMemory=6000000000", "Licences=2"},
        {"an empty resource text empties every task but the master's", M::RESOURCES,
         [] { return S(""); }, "", "", "Licences=2"},
        {"resources replace the tasks' lists", M::RESOURCES,
         [] { return S("ConsumableCpus(2) Tapes(1)"); }, "", "ConsumableCpus=2 Tapes=1",
         "Licences=2"},
        {"an empty node resource text empties every node", M::NODE_RESOURCES, [] { return S(""); },
         "", "consumablecpus=1 Memory=5", ""},
        {"a text that cannot be parsed changes nothing", M::RESOURCES,
         [] { return S("ConsumableCpus(("); }, "", "consumablecpus=1 Memory=5", "Licences=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        apply(f.step, {c.kind}, {c.value()});
        EXPECT_EQ(c.master, reqs(taskAt(f.step, 0)->resources));
        EXPECT_EQ(c.other, reqs(taskAt(f.step, 1)->resources));
        EXPECT_EQ(c.node, reqs(nodeOf(f.step)->resources));
    }
}

TEST(ScheddModify, ClassAccountPreemptableSysprioAndStartDate) {
    mztest::TempDir dir;
    // Both streams are temporaries that close at the end of their statement, so the text is on
    // disk before config() reads it.
    std::ofstream(dir.path() + "/admin") << "long: type = class\n priority = 55\n"
                                         << "default: type = class\n priority = 11\n";
    std::ofstream(dir.path() + "/config") << "ADMIN_FILE = " << dir.path() << "/admin\n";
    MzConfig config;
    // An assertion that ends the test, because the priorities expected below come from this
    // configuration.
    ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));

    Fixture a;
    apply(a.step, {M::JOB_CLASS}, {S("long")}, &config);
    EXPECT_EQ("long", std::string(a.step->stepVars().step_class.data()));
    EXPECT_EQ(55, a.step->class_sysprio);

    // A class without a stanza is still stored by name; only its priority falls back, here to 11.
    Fixture b;
    apply(b.step, {M::JOB_CLASS}, {S("nosuch")}, &config);
    EXPECT_EQ("nosuch", std::string(b.step->stepVars().step_class.data()));
    EXPECT_EQ(11, b.step->class_sysprio) << "the default stanza's";

    Fixture c;
    // With this bit set the request leaves the class, its priority 7 and preemptable as they are,
    // although preemptable 0 is sent.
    c.step->editStepVars().flags |= 0x800;  // data staging
    apply(c.step, {M::JOB_CLASS, M::PREEMPTABLE}, {S("long"), I(0)}, &config);
    EXPECT_EQ("short", std::string(c.step->stepVars().step_class.data()));
    EXPECT_EQ(7, c.step->class_sysprio);
    EXPECT_EQ(1, c.step->preemptable);

    Fixture d;
    apply(d.step, {M::PREEMPTABLE, M::ACCOUNT_NO, M::STARTDATE}, {I(0), S("a7"), I(1700000000)});
    EXPECT_EQ(0, d.step->preemptable);
    EXPECT_EQ("a7", std::string(d.step->stepVars().account.data()));
    EXPECT_EQ(1700000000, d.step->stepVars().start_date);
    // Any nonzero value is stored as 1, shown here with 5.
    apply(d.step, {M::PREEMPTABLE}, {I(5)});
    EXPECT_EQ(1, d.step->preemptable);

    Fixture e;
    // The fixture's sysprio is already 40. Sending 40 leaves the previous value at 30 but still
    // marks the priority as fixed; sending 90 then moves 40 into the previous value.
    apply(e.step, {M::SYSPRIO}, {I(40)});
    EXPECT_EQ(30, e.step->previous_sysprio) << "an equal value keeps the previous one";
    EXPECT_TRUE(e.step->flags & Step::FLAG_SYSPRIO_FIXED);
    apply(e.step, {M::SYSPRIO}, {I(90)});
    EXPECT_EQ(40, e.step->previous_sysprio);
    EXPECT_EQ(90, e.step->sysprio);
}

TEST(ScheddModify, TheClusterOptionSetsTheScaleAcrossBitAndOneClusterRecord) {
    Fixture a;
    // The option is matched without regard to case. On the main cluster it also creates the job's
    // cluster record, filled from the job's credential, the local cluster name and the job's
    // schedd host.
    apply(a.step, {M::CLUSTER_OPTION}, {S("Scale_Across")}, nullptr, true);
    EXPECT_TRUE(a.step->stepVars().flags & StepVars::FLAG_SCALE_ACROSS);
    ClusterInfo *info = a.job->clusterInfo();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ("ann", std::string(info->submitting_user.data()));
    EXPECT_EQ("local", std::string(info->submitting_cluster.data()));
    EXPECT_EQ("h", std::string(info->schedd_host.data()));
    // The same pointer must come back: repeating the option keeps the record made by the first
    // request.
    apply(a.step, {M::CLUSTER_OPTION}, {S("scale_across")}, nullptr, true);
    EXPECT_EQ(info, a.job->clusterInfo()) << "no second record";
    apply(a.step, {M::CLUSTER_OPTION}, {S("none")}, nullptr, true);
    EXPECT_FALSE(a.step->stepVars().flags & StepVars::FLAG_SCALE_ACROSS);

    Fixture b;
    apply(b.step, {M::CLUSTER_OPTION}, {S("scale_across")}, nullptr, false);
    EXPECT_TRUE(b.step->stepVars().flags & StepVars::FLAG_SCALE_ACROSS);
    EXPECT_EQ(nullptr, b.job->clusterInfo()) << "not the main cluster";
}

TEST(ScheddModify, ZorbaneKindsResetEachOther) {
    Fixture a;
    // Bound once and read after each request, so the checks rely on stepVars() giving the same
    // object throughout.
    const StepVars &v = a.step->stepVars();
    apply(a.step, {M::ZB_SHAPE}, {S("2x3x4")});
    EXPECT_EQ(2, v.zb_shape.x);
    EXPECT_EQ(4, v.zb_shape.z);
    // Naming a partition clears the shape set before, and the size sent further down clears the
    // partition in turn. Rotation is a flag bit that 1 sets and 0 clears.
    apply(a.step, {M::ZB_PARTITION, M::ZB_CONNECTION, M::ZB_ROTATE}, {S("p1"), I(3), I(1)});
    EXPECT_EQ(0, v.zb_shape.x);
    EXPECT_EQ("p1", std::string(v.zb_partition.data()));
    EXPECT_EQ(3, v.zb_connection);
    EXPECT_TRUE(v.flags & StepVars::FLAG_ZB_ROTATE);
    apply(a.step, {M::ZB_SIZE, M::ZB_ROTATE}, {I(32), I(0)});
    EXPECT_EQ(32, v.zb_size);
    EXPECT_EQ("", std::string(v.zb_partition.data()));
    EXPECT_FALSE(v.flags & StepVars::FLAG_ZB_ROTATE);
}

}  // namespace
