// A whole job (steps, settings, limits, nodes, tasks, instances) through a
// memory XDR stream, compared field by field; step states and reference
// counts.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "testing/ContextDump.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/Thread.h"

namespace {

// A vector of texts, as the members keep them; every described field as
// "<number>=<value>", objects' fields nested.
Vector<string> texts(std::initializer_list<const char *> items) { return text_vector(items); }
std::vector<string> dump(Context &c) { return field_dump(c); }

// Collects the list's members in order, so that two lists can be compared by index. The vector
// holds bare pointers and no references, so it is good only as long as the list keeps its members.
template <class T>
std::vector<T *> elements(ContextList<T> &l) {
    std::vector<T *> out;
    UiLink<T> *cur = nullptr;
    for (int i = 0; i < l.count(); i++) out.push_back(l._list.next(cur));
    return out;
}

// Field by field, down through the lists.
void expect_same(Job &a, Job &b) {
    EXPECT_EQ(dump(a), dump(b));
    auto sa = elements(a.steps), sb = elements(b.steps);
    // The size checks are fatal because the loops below index both sides with one counter. A fatal
    // failure leaves this helper alone; the calling test goes on after it.
    ASSERT_EQ(sa.size(), sb.size());
    for (size_t i = 0; i < sa.size(); i++) {
        SCOPED_TRACE(sa[i]->id().data());
        EXPECT_EQ(dump(*sa[i]), dump(*sb[i]));
        // Links must name the objects on b's side. Equal field texts would not show a step whose
        // job was left null or still pointed into a.
        EXPECT_EQ(sb[i]->job(), &b);
        auto na = elements(sa[i]->nodes), nb = elements(sb[i]->nodes);
        ASSERT_EQ(na.size(), nb.size());
        for (size_t n = 0; n < na.size(); n++) {
            EXPECT_EQ(dump(*na[n]), dump(*nb[n]));
            EXPECT_EQ(nb[n]->step, sb[i]);
            auto ta = elements(na[n]->tasks), tb = elements(nb[n]->tasks);
            ASSERT_EQ(ta.size(), tb.size());
            for (size_t t = 0; t < ta.size(); t++) {
                EXPECT_EQ(dump(*ta[t]), dump(*tb[t]));
                EXPECT_EQ(tb[t]->node, nb[n]);
                auto ia = elements(ta[t]->instances.get()), ib = elements(tb[t]->instances.get());
                ASSERT_EQ(ia.size(), ib.size());
                for (size_t k = 0; k < ia.size(); k++) EXPECT_EQ(dump(*ia[k]), dump(*ib[k]));
            }
        }
    }
}

// Builds the tree most tests send: three steps with two nodes each, one task per node and two
// instances per task, so 6 nodes, 6 tasks and 12 instances. Later tests derive their counts from
// this shape, so a change here changes their expected numbers. The job is returned without a
// reference; the caller takes one with get_ref(), and releasing it frees the whole tree.
Job *three_step_job() {
    Job *j = new Job();
    j->schedd_host = "sched1.example";
    j->number = 4711;
    j->name = "nightly";
    j->submit_host = "login2";
    j->queue_date = 1700000123;
    j->submit_time = 1700000100;
    j->job_type = Job::BATCH;
    j->flags = 0x12;
    j->executables = texts({"/home/ann/run.sh", "/home/ann/post.sh"});
    j->jcf_text = "# a command file\n";
    j->cluster_file_flags = 0x6;
    Credential *c = j->credential();
    c->user_name = "ann";
    c->uid = 1001;
    c->gid = 100;
    c->group_name = "staff";
    c->flags = Credential::FETCH_FROM_SCHEDD;
    for (int i = 0; i < 3; i++) {
        Step *s = static_cast<Step *>(Step::allocate());
        s->number = i;
        s->name = string("step") + i;
        s->state_code = i == 2 ? Step::RUNNING : Step::IDLE;
        s->dispatch_time = 1700001000 + i;
        // The low 32 bits of this value hold nothing but i, so a key cut to 32 bits on its way
        // would come out as 0, 1 or 2 and the comparison would fail. The image size below is
        // chosen the same way.
        s->accounting_key = (int64_t(1) << 35) + i;
        s->preempt_wait_list = texts({"sched1.example.4700.0"});
        s->setMessages("queued\n");
        StepVars &v = s->editStepVars();
        v.step_class = "short";
        v.account = "proj7";
        v.image_size = int64_t(3) << 33;
        v.user_priority = 60 + i;
        // Hard and soft values differ from each other and from step to step: 3600 and 3000 for the
        // first, 10800 and 9000 for the third. A mixed-up pair or a swapped step therefore shows.
        v.setWallClockLimit(3600 * (i + 1), 3000 * (i + 1));
        v.cpu_proc_limit()._hard = 100;
        v.cpu_proc_limit()._soft = 90;
        v.job_cpu_limit._hard = MzLimit::UNLIMITED;
        v.zb_shape.x = 2;
        v.zb_user_list = texts({"bob", "cy"});
        // The job built here has no environments, so this index has nothing behind it.
        // Job::environment() gives null for it, while the index itself still has to travel
        // unchanged.
        v.env_ref._index = 3;
        v.user_specified()._text = "wall_clock_limit";
        for (int n = 0; n < 2; n++) {
            Node *node = new Node();
            node->index = n;
            node->name = string("node") + n;
            node->min_instances = 1;
            node->max_instances = 2 + n;
            node->requirements = "(Arch == \"x86_64\")";
            Task *t = new Task();
            t->index = 0;
            t->num_tasks = 4;
            t->parallel_type = Task::PARALLEL;
            t->vars().executable = "/home/ann/run.sh";
            t->vars().exec_size = int64_t(1) << 32;
            for (int k = 0; k < 2; k++) {
                TaskInstance *ti = new TaskInstance();
                ti->task_id = k;
                ti->machine_name = string("m") + k;
                ti->state = TaskInstance::STARTED;
                t->addInstance(ti);
            }
            node->addTask(t);
            s->addNode(node);
        }
        j->addStep(s);
    }
    return j;
}

// Owns the block that a writing stream fills and a reading stream takes its bytes from. The
// streams are given its address, so a Wire has to be declared before them and outlive them. It
// must not be copied, since both copies would free the same block.
struct Wire {
    datum block{nullptr, 0};
    ~Wire() { std::free(block.dptr); }
};

// Writes the job to the Wire and reads it back as a new object: the target starts out null, so the
// decoder has to make it, and the callback turns away anything that is not a Job. The result
// carries no reference and is null when the read failed, so callers test it first and then take a
// reference.
Job *round_trip(Job *sent, Wire &w) {
    {
        // The inner scope ends the writing stream before the reading one is opened on the same
        // block.
        MzStream out(&w.block, 0);
        EXPECT_TRUE(Element::route_encode(out, sent));
        out.endofrecord(1);
    }
    MzStream in(&w.block, 1);
    Element *got = nullptr;
    EXPECT_TRUE(Element::route_decode(
        in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    return dynamic_cast<Job *>(got);
}

// Compares the number of live Context objects before and after each test, so a missed rel_ref() or
// an object left over from a failed read fails the test that caused it. A test's own local objects
// are gone by then, as TearDown() runs after its body has returned.
class JobTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

// A job's id is its id host (else its schedd's) and its number, whatever
// the host's length (a text in place or on the heap) or the number's sign.
TEST_F(JobTest, AnIdIsItsHostAndNumber) {
    const std::string long_host(200, 'h');
    // The cases sit on both sides of the limit in Job::id(): a host of 112 characters is the
    // longest put together in place, one of 113 is the first that is joined on the heap. INT_MIN
    // gives the longest number, 11 characters with its sign. A filled id_host has to win over
    // schedd_host.
    struct Case {
        std::string schedd_host, id_host;
        int number;
        std::string id;
    } cases[] = {
        {"sched1.example", "", 4711, "sched1.example.4711"},
        {"now.example", "first.example", 7, "first.example.7"},
        {"", "", 0, ".0"},
        {"h", "", -12, "h.-12"},
        {"h", "", INT_MIN, "h.-2147483648"},
        {"h", "", INT_MAX, "h.2147483647"},
        {std::string(112, 'a'), "", 1234567890, std::string(112, 'a') + ".1234567890"},
        {std::string(113, 'a'), "", -1234567890, std::string(113, 'a') + ".-1234567890"},
        {"x", long_host, 5, long_host + ".5"},
        {std::string("nul\0in", 6), "", 3, std::string("nul\0in.3", 8)},
    };
    for (const Case &c : cases) {
        Job *j = new Job;
        j->get_ref("test");
        // Host and length are passed together, because the case with a zero character in the
        // middle would otherwise end there. The id is compared by length below for the same
        // reason.
        j->schedd_host = string(c.schedd_host.data(), int(c.schedd_host.size()));
        j->id_host = string(c.id_host.data(), int(c.id_host.size()));
        j->number = c.number;
        const string id = j->id();
        EXPECT_EQ(std::string(id.data(), size_t(id.length())), c.id);
        j->rel_ref("test");
    }
}

// A step's id is its job's id and its own number, with a host that fits
// the text made in place and one that does not, and for a step of no job.
TEST_F(JobTest, AStepsIdIsItsJobsIdAndItsNumber) {
    struct Case {
        bool in_job;
        std::string schedd_host, id_host;
        int job_number, step_number;
    } cases[] = {
        {true, "sched1.example", "", 4711, 0},
        {true, "now.example", "first.example", 7, 12},
        {true, "", "", 0, 0},
        {true, "h", "", INT_MIN, INT_MIN},
        {true, "h", "", INT_MAX, INT_MAX},
        {true, std::string(128, 'a'), "", -1234567890, 1234567890},
        {true, std::string(129, 'a'), "", 1234567890, -1234567890},
        {true, "x", std::string(300, 'h'), 5, 6},
        {true, std::string("nul\0in", 6), "", 3, 4},
        {false, "", "", 0, 9},
        {false, "", "", 0, -1},
    };
    for (const Case &c : cases) {
        Job *j = new Job;
        j->get_ref("test");
        j->schedd_host = string(c.schedd_host.data(), int(c.schedd_host.size()));
        j->id_host = string(c.id_host.data(), int(c.id_host.size()));
        j->number = c.job_number;
        Step *s = static_cast<Step *>(Step::allocate());
        // The test's own reference keeps the step alive beside the job's list, and after the job
        // is gone.
        s->get_ref("test");
        s->number = c.step_number;
        // A step without a job has nothing in front of its dot: number 9 gives ".9" and -1 gives
        // ".-1". For a step in a job the job's id is put in front, taken from Job::id(), so this
        // test checks what the step adds and not how the host is handled.
        std::string want = "." + std::to_string(c.step_number);
        if (c.in_job) {
            j->addStep(s);
            const string job_id = j->id();
            want = std::string(job_id.data(), size_t(job_id.length())) + want;
        }
        const string id = s->id();
        EXPECT_EQ(std::string(id.data(), size_t(id.length())), want);
        // The job goes first while the step is still held, which takes the way through the job's
        // destructor that clears the step's link to it.
        j->rel_ref("test");
        s->rel_ref("test");
    }
}

TEST_F(JobTest, ThreeStepJobRoundTripsFieldByField) {
    Job *sent = three_step_job();
    sent->get_ref("test");
    Wire w;
    Job *got = round_trip(sent, w);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    expect_same(*sent, *got);
    // A few members by name, so that a dump that missed them would show.
    EXPECT_EQ(got->id(), "sched1.example.4711");
    EXPECT_EQ(got->credential()->user_name, "ann");
    EXPECT_EQ(got->stepCount(), 3);
    UiLink<Step> *cur = nullptr;
    Step *third = got->getFirstStep(cur);
    third = got->getNextStep(cur);
    third = got->getNextStep(cur);
    EXPECT_EQ(third->id(), "sched1.example.4711.2");
    EXPECT_EQ(third->state_code, Step::RUNNING);
    // This is the step built with i = 2, so 10800 hard and 9000 soft are expected. One call set
    // both values, and the two checks read them from different records, the limit in force and the
    // original one.
    EXPECT_EQ(third->stepVars().wall_clock_limit._hard, 3600 * 3);
    EXPECT_EQ(third->stepVars().orig_wall_clock_limit._soft, 3000 * 3);
    EXPECT_EQ(third->stepVars().job_cpu_limit._hard, MzLimit::UNLIMITED);
    EXPECT_EQ(third->stepVars().image_size, int64_t(3) << 33);
    string m;
    EXPECT_EQ(third->getMessages(m), "queued\n");
    got->rel_ref("test");
    sent->rel_ref("test");
}

TEST_F(JobTest, DecodingIntoAnExistingJobUpdatesItsSteps) {
    Job *sent = three_step_job();
    sent->get_ref("test");
    Wire w;
    Job *got = round_trip(sent, w);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    // Step lists merge in update-or-append mode: the second read updates.
    UiLink<Step> *cur = nullptr;
    // Changed on the sending side only, so the second read has a difference to carry over. The
    // step's number stays, and with it the id.
    sent->getFirstStep(cur)->name = "renamed";
    Wire again;
    {
        MzStream out(&again.block, 0);
        ASSERT_TRUE(Element::route_encode(out, sent));
        out.endofrecord(1);
    }
    MzStream in(&again.block, 1);
    // The target is an existing job this time, so the stream is read into it and no new object is
    // made.
    Element *target = got;
    ASSERT_TRUE(Element::route_decode(in, target));
    // The size checks in expect_same() matter here: had the second read appended its steps, the
    // receiver would hold six against three.
    expect_same(*sent, *got);
    got->rel_ref("test");
    sent->rel_ref("test");
}

// Every list of a job, down to the task instances.
void each_list(Job &j, void (*fn)(Context &, int &), int &acc) {
    // The visits here have to agree with the sum in the test that counts them: 1 + 15 + 12 + 12 +
    // 12 = 52 lists for a job of three_step_job().
    fn(j.steps, acc);
    for (Step *s : elements(j.steps)) {
        fn(s->nodes, acc);
        fn(s->adapters.get(), acc);
        fn(s->dstg_resources.get(), acc);
        fn(s->machine_usage.get(), acc);
        fn(s->usage_total().events, acc);
        for (Node *n : elements(s->nodes)) {
            fn(n->tasks, acc);
            fn(n->resources, acc);
            for (Task *t : elements(n->tasks)) {
                fn(t->instances.get(), acc);
                fn(t->resources, acc);
                for (TaskInstance *ti : elements(t->instances.get())) fn(ti->adapter_usages, acc);
            }
        }
    }
}

// Gives the list a locate value of 1 and counts it, so that after a round trip the sum over all
// lists tells how many of them received the value.
void set_locate(Context &l, int &count) {
    l.insert(MZ_ContextListLocate, Element::allocate_int(1));
    count++;
}

// The fetched element belongs to this function and is given back with deallocate(). A list without
// the item, or with one that is no number, adds nothing to the sum.
void sum_locate(Context &l, int &sum) {
    Element *e = l.fetch(MZ_ContextListLocate);
    int v = 0;
    if (e && e->to_int(v)) sum += v;
    if (e) e->deallocate();
}

TEST_F(JobTest, OlderPeerLosesExactlyTheNewerSettings) {
    Machine *peer = new Machine("peer.example");
    peer->get_ref("test");
    // The stream is not told who will read it. The encoder learns the peer's version from the
    // machine set in the running thread's record, so the test steers it through that record.
    Thread *record = Thread::origin_thread->current();
    ASSERT_NE(record, nullptr);
    Job *sent = three_step_job();
    sent->get_ref("test");
    int lists = 0;
    each_list(*sent, &set_locate, lists);
    // steps; per step nodes, adapters, staging resources, usage by machine
    // and the events of its usage totals; per node tasks and resources; per
    // task instances and resources; per task instance its adapter usages
    EXPECT_EQ(lists, 1 + 3 * 5 + 6 * 2 + 6 * 2 + 12);

    struct Result {
        int bytes;
        int locate_sum;
    } results[4];
    // The values stand on the edges of two changes in the form. 194 gets everything, 100 loses
    // three texts per step but still gets the locate values, and 99 is the first to lose those
    // too. A missing peer has to count as the newest one.
    const int versions[4] = {194, 100, 99, -1};  // -1: no peer machine
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(versions[i]);
        if (versions[i] >= 0) {
            peer->setLastKnownVersion(versions[i]);
            record->current_machine = peer;
        }
        Wire w;
        Job *got = round_trip(sent, w);
        // Cleared right after the round trip and before the fatal check, so neither the next round
        // nor a later test sees this peer.
        record->current_machine = nullptr;
        ASSERT_NE(got, nullptr);
        got->get_ref("test");
        // Has to hold in all four rounds, even where items are held back: the texts left out are
        // empty on the sending side as well. The locate values are therefore checked apart,
        // through sum_locate().
        expect_same(*sent, *got);
        results[i].bytes = w.block.dsize;
        results[i].locate_sum = 0;
        // Reads the lists of the received job and not of the sent one, whose values are 1 in every
        // round.
        each_list(*got, &sum_locate, results[i].locate_sum);
        got->rel_ref("test");
    }
    EXPECT_EQ(results[0].locate_sum, lists);
    EXPECT_EQ(results[1].locate_sum, lists);
    EXPECT_EQ(results[2].locate_sum, 0);  // receivers kept their own value
    EXPECT_EQ(results[3].locate_sum, lists);
    // One item (number, type code, value) less per list, nothing else.
    EXPECT_EQ(results[1].bytes - results[2].bytes, lists * 12);
    // Below 194 the step's physical network, virtual address and netmask
    // stay home (three steps, three empty texts of 12 bytes each).
    EXPECT_EQ(results[0].bytes - results[1].bytes, 3 * 3 * 12);
    // No peer and the newest peer must give records of the same size. The differences above come
    // to 52 * 12 = 624 bytes for the locate items and 108 bytes for the texts.
    EXPECT_EQ(results[0].bytes, results[3].bytes);
    sent->rel_ref("test");
    peer->rel_ref("test");
}

TEST_F(JobTest, ClusterInformationTravelsWhenTheJobHasIt) {
    Job *local = three_step_job();
    local->get_ref("test");
    Wire w;
    Job *got = round_trip(local, w);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->clusterInfo(), nullptr);  // none sent, none made
    // The received job came without a reference; taking one and releasing it is what frees it.
    got->get_ref("test");
    got->rel_ref("test");

    ClusterInfo *info = new ClusterInfo();
    info->submitting_cluster = "east";
    info->sending_cluster = "east";
    info->schedd_host = "sched1.example";
    info->submitting_user = "ann";
    info->transfer_request = 1;
    info->cluster_list = texts({"west", "north"});
    info->schedd_history = texts({"sched1.example"});
    local->setClusterInfo(info);
    // The job's reference is the sole one, as the test takes none of its own. The record may be
    // used below only while local is alive.
    EXPECT_EQ(info->display_ref(), 1);
    Wire w2;
    Job *remote = round_trip(local, w2);
    ASSERT_NE(remote, nullptr);
    remote->get_ref("test");
    expect_same(*local, *remote);
    ASSERT_NE(remote->clusterInfo(), nullptr);
    EXPECT_TRUE(remote->clusterInfo()->isRemote());
    EXPECT_EQ(remote->clusterInfo()->submitting_user, "ann");
    EXPECT_EQ(remote->clusterInfo()->schedd_history.size(), 1);
    // A second read updates the record the job already has.
    ClusterInfo *kept = remote->clusterInfo();
    // Changes the sent record in place, so the second message differs from the first in this one
    // field.
    info->requested_cluster = "west";
    Wire w3;
    {
        MzStream out(&w3.block, 0);
        ASSERT_TRUE(Element::route_encode(out, local));
        out.endofrecord(1);
    }
    MzStream in(&w3.block, 1);
    Element *target = remote;
    ASSERT_TRUE(Element::route_decode(in, target));
    // The address must stay the same: Job::decode() makes a new record only for a job that has
    // none, and otherwise the read goes into the one already there. A pointer taken earlier from
    // clusterInfo() therefore stays good.
    EXPECT_EQ(remote->clusterInfo(), kept);
    EXPECT_EQ(kept->requested_cluster, "west");
    remote->rel_ref("test");
    local->rel_ref("test");
}

TEST_F(JobTest, FreshLimitsAreUnset) {
    ProcessLimit p(MzLimit::RES_STACK);
    EXPECT_EQ(p._hard, -1);
    EXPECT_EQ(p._soft, -1);
    EXPECT_EQ(p._flag, 0);
    EXPECT_EQ(p._source, 0);
    EXPECT_EQ(p.label(), "STACK_LIMIT");
    EXPECT_EQ(p.shortLabel(), "stack");
    StepVars v;
    EXPECT_EQ(v.checkpoint, StepVars::CHECKPOINT_NO);
    EXPECT_EQ(v.user_priority, 50);
    // With -1 a step that was given no environment is not tied by accident to the first one, whose
    // index is 0.
    EXPECT_EQ(v.env_ref._index, -1);
    EXPECT_EQ(v.wall_clock_limit.getResource(), MzLimit::RES_WALL_CLOCK);
    EXPECT_EQ(v.ckpt_time_limit.getResource(), MzLimit::RES_CKPT_TIME);
}

TEST_F(JobTest, StepStatesAndTheirNames) {
    EXPECT_STREQ(Step::stateName(Step::IDLE), "Idle");
    EXPECT_STREQ(Step::stateName(Step::COMPLETE_PENDING), "Complete Pending");
    EXPECT_STREQ(Step::stateName(Step::SUBMISSION_ERR), "Submission Error");
    EXPECT_STREQ(Step::stateName(Step::RESUME_PENDING), "Resume Pending");
    // A code without a state behind it, negative ones included, gives a fixed text and not null,
    // so the result can be printed without a test.
    EXPECT_STREQ(Step::stateName(23), "Unknown");
    EXPECT_STREQ(Step::stateName(-1), "Unknown");
    JobStep s;
    s.state_code = Step::PENDING;
    s.previous_state = Step::IDLE;
    s.changeState(Step::STARTING);
    // The state before the change moves into previous_state and overwrites the IDLE that stood
    // there, so a single earlier state is remembered.
    EXPECT_EQ(s.previous_state, Step::PENDING);
    EXPECT_EQ(s.state_code, Step::STARTING);
    EXPECT_EQ(s.recorded_state, Step::STARTING);
    EXPECT_GT(s.state_time, 0);
}

TEST_F(JobTest, ReceivedStepWithAnImpossibleStateIsRefused) {
    JobStep *s = new JobStep();
    s->get_ref("test");
    // The writing side does not look at the state, as the encode below is expected to succeed. The
    // refusal has to come from the reader.
    s->state_code = 40;
    Wire w;
    {
        MzStream out(&w.block, 0);
        ASSERT_TRUE(Element::route_encode(out, s));
        out.endofrecord(1);
    }
    MzStream in(&w.block, 1);
    Element *got = nullptr;
    // The callback accepts any type, so the failure can only come from the content. Nothing here
    // releases got: the decoder has to free the half-read step itself, which the count in
    // TearDown() checks.
    EXPECT_FALSE(Element::route_decode(in, got, [](Element *e) -> Element * { return e; }));
    s->rel_ref("test");
}

// Writes the job with the given route flag on another thread; true when it
// finished within 5 s.
bool encode_finishes(Job *j, uint32_t flag) {
    // The encoder runs on a thread of its own because the caller holds a step's lock on this one,
    // and the two must meet as separate holders. The inner scope closes the stream before its
    // block is freed.
    auto done = std::async(std::launch::async, [j, flag] {
        datum block{nullptr, 0};
        int ok;
        {
            MzStream out(&block, 0);
            out.setRouteFlag(flag);
            ok = Element::route_encode(out, j);
        }
        std::free(block.dptr);
        return ok;
    });
    bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // get() is asked only once the result is ready, and it passes on the encoder's own return, so
    // a write that finished but failed counts as false too.
    return finished && done.get();
}

TEST_F(JobTest, StepsAreReadLockedWhileRouted) {
    Job *j = three_step_job();
    j->get_ref("test");
    UiLink<Step> *cur = nullptr;
    // One held step is enough, since the encoder goes through all steps and cannot finish the job
    // while it waits for one of them.
    Step *first = j->getFirstStep(cur);
    // A reader does not wait for another reader.
    first->contextReadLock(nullptr);
    EXPECT_TRUE(encode_finishes(j, 0x32000003));
    first->contextUnLock(nullptr);
    // The history writer takes no step lock, so a writer's hold does not
    // stop it.
    first->contextLock(nullptr);
    // The result is kept and tested after the unlock, so the step is free again before anything is
    // reported.
    bool finished = encode_finishes(j, Step::HISTORY_ROUTE_FLAG);
    first->contextUnLock(nullptr);
    EXPECT_TRUE(finished);
    Step::contextLock(nullptr, nullptr);  // a null step only writes its line
    j->rel_ref("test");
}

TEST_F(JobTest, MessagesAppend) {
    JobStep s;
    // setMessages() replaces the text and messages() adds to it, hence "ab" below and not "b".
    s.setMessages("a");
    s.messages("b");
    string out;
    EXPECT_EQ(s.getMessages(out), "ab");
    s.clearMessages();
    EXPECT_EQ(s.getMessages(out), "");
}

// Steps may hold one messages text: what one step then adds, sets or
// clears is its own, and the text the others hold reads as it did.
TEST_F(JobTest, MessagesSharedBetweenStepsChangeForOneStepAlone) {
    JobStep a, b, c;
    // The steps share this one object, and it is const, so a step that wants another text has to
    // leave it for one of its own. The test keeps a handle too, to look at the original
    // afterwards.
    auto text = std::make_shared<const string>("Not enough resources to start now.\n");
    a.shareMessages(text);
    b.shareMessages(text);
    c.shareMessages(text);
    // Each step leaves the shared text in another way: a by adding to it, b by replacing it and,
    // further down, c by clearing it. c is read before that, to show that the first two left its
    // text alone.
    a.messages("held by the test\n");
    b.setMessages("other\n");
    string out;
    EXPECT_EQ(a.getMessages(out), "Not enough resources to start now.\nheld by the test\n");
    EXPECT_EQ(b.getMessages(out), "other\n");
    EXPECT_EQ(c.getMessages(out), "Not enough resources to start now.\n");
    c.clearMessages();
    EXPECT_EQ(c.getMessages(out), "");
    EXPECT_EQ(*text, "Not enough resources to start now.\n");
    // An empty shared text is no messages, as an empty set one is.
    a.shareMessages(std::make_shared<const string>(""));
    EXPECT_EQ(a.getMessages(out), "");
    // Adding after an empty shared text must start from nothing, without any of the text a held
    // before.
    a.messages("x\n");
    EXPECT_EQ(a.getMessages(out), "x\n");
}

TEST_F(JobTest, CredentialSwapKeepsBothCountsRight) {
    Job *j = new Job();
    j->get_ref("test");
    Credential *c = new Credential();
    c->get_ref("test");
    j->setCredential(c);
    // Two holders at this point, the test and the job. The job's release brings the count to 1,
    // and the test's own reference is what keeps c valid for the second look. The credential the
    // job was born with lost its one reference in the swap and has to be gone by TearDown().
    EXPECT_EQ(c->display_ref(), 2);
    j->rel_ref("test");
    EXPECT_EQ(c->display_ref(), 1);
    c->rel_ref("test");
}

}  // namespace

// ---------------------------------------------------------------------------
// The encoder's bytes, and values stored together against one at a time.

namespace {

// Writes each described field as the element it holds (a new element per
// field, as the wire form defines it): the reference for the encoder.
class ElementPerField : public FieldVisitor {
  public:
    explicit ElementPerField(MzStream &s) : s(s) {}
    void field(MZ_Specification n, int &v) override { put(n, new IntegerElement(v)); }
    void field(MZ_Specification n, int64_t &v) override { put(n, new Int64Element(v)); }
    void field(MZ_Specification n, double &v) override { put(n, new FloatElement(v)); }
    void field(MZ_Specification n, string &v) override { put(n, new StringElement(v)); }
    void field(MZ_Specification n, Vector<string> &v) override {
        put(n, Element::allocate_array(MZ_StringElement, &v));
    }
    void field(MZ_Specification n, Vector<int> &v) override {
        put(n, Element::allocate_array(MZ_IntegerElement, &v));
    }
    bool needs_object(MZ_Specification) const override { return false; }
    void object(MZ_Specification n, Context *obj) override {
        // A null object leaves no trace in the record, not even its number.
        if (obj == nullptr) return;
        int tag = n;
        ok = ok && s.route(tag) && Element::route_encode(s, obj);
    }
    bool ok = true;

  private:
    // Takes over the element and deletes it even when nothing is written. Once a write has failed,
    // ok stays false and the later items are skipped, so the caller needs to look at it only once,
    // at the end.
    void put(MZ_Specification n, Element *e) {
        int tag = n;
        ok = ok && s.route(tag) && Element::route_encode(s, e);
        delete e;
    }
    MzStream &s;
};

// Copies by length, so zero bytes count, and two records are equal only if their sizes are equal
// too.
std::vector<char> bytes_of(const Wire &w) {
    return std::vector<char>(w.block.dptr, w.block.dptr + w.block.dsize);
}

// The objects of a job whose fields the core encoder writes.
std::vector<Context *> described_objects(Job &j) {
    // Gathers the objects in the order job, credential, then step by step, each with its settings
    // and everything below its nodes. For the three-step job that makes 2 + 3 * (2 + 2 * 5) = 38,
    // the number the test expects. The pointers are borrowed from the job.
    std::vector<Context *> all{&j, j.credential()};
    for (Step *s : elements(j.steps)) {
        all.push_back(s);
        all.push_back(&s->editStepVars());
        for (Node *n : elements(s->nodes)) {
            all.push_back(n);
            for (Task *t : elements(n->tasks)) {
                all.push_back(t);
                all.push_back(&t->vars());
                for (TaskInstance *ti : elements(t->instances.get())) all.push_back(ti);
            }
        }
    }
    return all;
}

// Answers false where values would be stored together, so they are stored one at a time. That
// slower way serves as the reference for the other.
class AloneStep : public JobStep {
  protected:
    bool stores_values_together() const override { return false; }
};

// The counterpart for the job's own fields; a plain Job answers true. The same record is read into
// one of each and the results are compared.
class AloneJob : public Job {
  protected:
    bool stores_values_together() const override { return false; }
};

// Reads the record into the job, its steps made by make_step.
int read_into(Wire &w, Job &into, Step *(*make_step)()) {
    // The hook is shared by the whole process, so the old value is put back after the read,
    // whether it succeeded or not. A null make_step clears the hook for the duration of the read.
    // The caller keeps its reference on the job, as the record is read into it in place.
    Step *(*was)() = Step::_allocFcn;
    Step::_allocFcn = make_step;
    MzStream in(&w.block, 1);
    Element *target = &into;
    int rc = Element::route_decode(in, target);
    Step::_allocFcn = was;
    return rc;
}

Step *alone_step() { return new AloneStep(); }

}  // namespace

TEST_F(JobTest, EveryObjectOfAJobIsWrittenAsAnElementPerField) {
    Job *sent = three_step_job();
    sent->get_ref("test");
    // With one environment of two entries the list is written as "2", "HOME=/home/ann", "LANG=C".
    // Without it the comparison would cover only an empty list.
    sent->addEnvironment(texts({"HOME=/home/ann", "LANG=C"}));
    UiLink<Step> *cur = nullptr;
    sent->getFirstStep(cur)->editStepVars().env_ref._index = 0;
    int objects = 0;
    for (Context *c : described_objects(*sent)) {
        SCOPED_TRACE(c->type_name());
        Wire direct, reference;
        {
            MzStream out(&direct.block, 0);
            // The qualified call passes by any override of encode() in the object's class, so only
            // the writing of the described fields is compared with the reference.
            ASSERT_TRUE(c->Context::encode(out));
            ASSERT_TRUE(out.endofrecord(1));
        }
        {
            MzStream out(&reference.block, 0);
            ElementPerField v(out);
            c->visit_fields(v);
            ASSERT_TRUE(v.ok);
            ASSERT_TRUE(out.endofrecord(1));
        }
        // Compared byte by byte, so the order of the fields counts as much as their values.
        EXPECT_EQ(bytes_of(direct), bytes_of(reference));
        objects++;
    }
    EXPECT_EQ(objects, 2 + 3 * (2 + 2 * (1 + 2 + 2)));
    sent->rel_ref("test");
}

TEST_F(JobTest, AJobsValuesStoredTogetherEndAsStoredOneAtATime) {
    Job *sent = three_step_job();
    sent->get_ref("test");
    sent->addEnvironment(texts({"HOME=/home/ann", "LANG=C"}));
    Wire w;
    {
        MzStream out(&w.block, 0);
        ASSERT_TRUE(Element::route_encode(out, sent));
        ASSERT_TRUE(out.endofrecord(1));
    }
    Job *together = new Job();
    AloneJob *alone = new AloneJob();
    together->get_ref("test");
    alone->get_ref("test");
    ASSERT_TRUE(read_into(w, *together, nullptr));
    ASSERT_TRUE(read_into(w, *alone, &alone_step));
    // Two comparisons are needed: this one shows that both ways of storing agree, the next one
    // that what they agree on is what was sent.
    expect_same(*alone, *together);
    expect_same(*sent, *together);
    // Checked through the job's own access by index, which shows that the flat list was split
    // again and its count entry taken off.
    ASSERT_EQ(together->environmentCount(), 1);
    EXPECT_EQ((*together->environment(0))[1], "LANG=C");
    together->rel_ref("test");
    alone->rel_ref("test");
    sent->rel_ref("test");
}

// A received array keeps exactly its members' storage, whether it lands in
// a fresh job or replaces a longer or shorter list; the list still grows
// as before afterwards. (Growing by the increment left five unused texts
// beside the one executable of every queued job in both daemons.)
TEST_F(JobTest, ReceivedArraysTakeOnlyTheStorageTheirMembersNeed) {
    const std::vector<std::vector<const char *>> cases = {
        {}, {"/a"}, {"/a", "/b"}, {"/1", "/2", "/3", "/4", "/5", "/6", "/7"}};
    for (const auto &members : cases) {
        // Against the three texts of the existing job the members make a shorter list (none, one
        // or two) and a longer one (seven). Storage left from the old list or from growing in
        // steps would show in the capacity.
        for (bool into_existing : {false, true}) {
            SCOPED_TRACE(std::to_string(members.size()) + (into_existing ? " into a job" : ""));
            Job *sent = three_step_job();
            sent->get_ref("test");
            sent->executables.clear();
            for (const char *m : members) sent->executables.insert(m);
            UiLink<Step> *cur = nullptr;
            Step *first = sent->getFirstStep(cur);
            // The built job already has two names in this list; they are removed so that it holds
            // the same members as the executables.
            first->editStepVars().zb_user_list.clear();
            for (const char *m : members) first->editStepVars().zb_user_list.insert(m);
            Wire w;
            {
                MzStream out(&w.block, 0);
                ASSERT_TRUE(Element::route_encode(out, sent));
                ASSERT_TRUE(out.endofrecord(1));
            }
            Job *got = new Job();
            got->get_ref("test");
            if (into_existing) got->executables = texts({"/x", "/y", "/z"});
            ASSERT_TRUE(read_into(w, *got, nullptr));
            const int n = static_cast<int>(members.size());
            EXPECT_EQ(got->executables.size(), n);
            EXPECT_EQ(got->executables.getCapacity(), n);
            for (int i = 0; i < n; i++) EXPECT_EQ(got->executables[i], members[i]);
            cur = nullptr;
            Step *got_first = got->getFirstStep(cur);
            ASSERT_NE(got_first, nullptr);
            EXPECT_EQ(got_first->stepVars().zb_user_list.size(), n);
            EXPECT_EQ(got_first->stepVars().zb_user_list.getCapacity(), n);
            expect_same(*sent, *got);
            // The storage is exactly full here, and for the empty case there is none at all, so
            // this insert has to grow it.
            got->executables.insert("/more");
            EXPECT_EQ(got->executables.size(), n + 1);
            EXPECT_EQ(got->executables[n], "/more");
            got->rel_ref("test");
            sent->rel_ref("test");
        }
    }
}

TEST_F(JobTest, JobItemsInAnyOrderEndAsStoredOneAtATime) {
    // (number, value) items written by hand; an object's value is written
    // as its own record.
    struct Item {
        int specno;
        // A maker and not an element: the element exists only while its item is written and is
        // discarded right after.
        std::function<Element *()> value;
    };
    auto text = [](const char *t) { return [t]() -> Element * { return new StringElement(t); }; };
    auto number = [](int n) { return [n]() -> Element * { return new IntegerElement(n); }; };
    auto list = [](std::initializer_list<const char *> items) {
        // Copied into the maker, because the texts behind an initializer list may be gone by the
        // time it is called. It is mutable since allocate_array() takes a pointer to a vector it
        // may change.
        Vector<string> v = texts(items);
        return [v]() mutable -> Element * { return Element::allocate_array(MZ_StringElement, &v); };
    };
    auto credential = [](const char *user) {
        return [user]() -> Element * {
            Credential *c = new Credential();
            c->user_name = user;
            c->uid = 1002;
            return c;
        };
    };
    struct Case {
        const char *what;
        std::vector<Item> items;
        bool ok;
    };
    // Plain values stand before and after items that are read in their own way, so values being
    // gathered have to keep their place in the order. The name sent twice shows it: "second" has
    // to win over "first". In the malformed list the count asks for five entries where one
    // follows.
    const Case cases[] = {
        {"plain values around an object and the environments",
         {{MZ_JobName, text("nightly")},
          {MZ_JobCredential, credential("bob")},
          {MZ_JobEnvironments, list({"1", "A=1"})},
          {MZ_JobNumber, number(12)},
          {MZ_JobExecutables, list({"/bin/a", "/bin/b"})},
          {MZ_JobQueueDate, number(1700000000)},
          {MZ_JobJcfText, text("# file\n")}},
         true},
        {"a number sent again after an object: the last value holds",
         {{MZ_JobName, text("first")},
          {MZ_JobCredential, credential("cy")},
          {MZ_JobName, text("second")},
          {MZ_JobNumber, number(3)}},
         true},
        {"an empty list and an empty text",
         {{MZ_JobExecutables, list({})}, {MZ_JobSubmitDir, text("")}},
         true},
        {"a text where a number stands is refused",
         {{MZ_JobName, text("kept?")}, {MZ_JobNumber, text("12")}},
         false},
        {"a number where a text list stands is refused", {{MZ_JobExecutables, number(1)}}, false},
        {"a malformed environment list is refused",
         {{MZ_JobName, text("x")}, {MZ_JobEnvironments, list({"5", "A=1"})}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Wire w;
        {
            MzStream out(&w.block, 0);
            // The record is put together by hand: the type of the object, then number and value of
            // each item, and a zero that ends the list of items. This allows orders and repeats
            // that the encoder itself would not write.
            int type = MZ_Job;
            ASSERT_TRUE(out.route(type));
            for (const Item &i : c.items) {
                int tag = i.specno;
                ASSERT_TRUE(out.route(tag));
                Element *e = i.value();
                ASSERT_TRUE(Element::route_encode(out, e));
                Element::discard(e);
            }
            int end = 0;
            ASSERT_TRUE(out.route(end));
            ASSERT_TRUE(out.endofrecord(1));
        }
        Job *together = new Job();
        AloneJob *alone = new AloneJob();
        together->get_ref("test");
        alone->get_ref("test");
        // Both jobs are held to the same expected result, so a record refused in one way of
        // storing has to be refused in the other.
        EXPECT_EQ(read_into(w, *alone, &alone_step) != 0, c.ok);
        EXPECT_EQ(read_into(w, *together, nullptr) != 0, c.ok);
        // Only accepted records are compared. After a refusal the two may have stored a different
        // part of what came before the bad item.
        if (c.ok) {
            EXPECT_EQ(dump(*together), dump(*alone));
        }
        together->rel_ref("test");
        alone->rel_ref("test");
    }
}

// The environments in every form a writer may send them, read from the
// stream, end as insert() of the same element leaves them: well formed
// lists (none, empty environments, empty and long texts) and malformed
// ones (a count past the end, no digits, a sign, ten digits, integers), and
// a list cut short fails as any element cut short.
TEST_F(JobTest, EnvironmentsReadFromTheStreamEndAsInsertedOnes) {
    const std::string long_text(5000, 'v');
    // Texts are built with their length and the items are captured by value, so each maker can be
    // called more than once: one element goes to insert(), another into the stream.
    auto strings = [](std::vector<std::string> items) {
        return [items]() -> Element * {
            ArrayElement *a = new ArrayElement(MZ_StringElement);
            for (const std::string &t : items)
                a->append(new StringElement(string(t.data(), int(t.size()))));
            return a;
        };
    };
    // The ten-digit count has the value 1 and one text behind it, yet it is refused, since
    // take_environments() allows nine digits. The arrays of integers and the single text do not
    // fit the direct read and go the way through do_insert().
    struct Case {
        const char *what;
        std::function<Element *()> make;
        bool cut = false;
    } cases[] = {
        {"none", strings({})},
        {"one empty environment", strings({"0"})},
        {"one", strings({"2", "HOME=/home/ann", "LANG=C"})},
        {"three, one empty, empty and long texts",
         strings({"1", "", "0", "3", "A=1", long_text, "B="})},
        {"a count past the end", strings({"3", "A=1"})},
        {"a count without digits", strings({"x", "A=1"})},
        {"a signed count", strings({"-1"})},
        {"a count of ten digits", strings({"0000000001", "A=1"})},
        {"an empty count", strings({""})},
        {"integers",
         [] {
             return Element::allocate_array(std::vector<int>{1, 2});
         }},
        {"no integers", [] { return new ArrayElement(MZ_IntegerElement); }},
        {"a text", [] { return Element::allocate_string("1"); }},
        {"cut short", strings({"2", "A=1", "B=2"}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job *expected = new Job();
        expected->get_ref("test");
        expected->addEnvironment(texts({"OLD=1"}));
        // insert() gives the reference, both the return code and the environments it leaves. Both
        // jobs start with OLD=1, so a refused list can be seen to have left the old environment in
        // place.
        const int expected_rc = expected->insert(MZ_JobEnvironments, c.make());
        Wire w;
        if (!c.cut) {
            MzStream out(&w.block, 0);
            int type = MZ_Job, tag = MZ_JobEnvironments;
            ASSERT_TRUE(out.route(type) && out.route(tag));
            Element *e = c.make();
            ASSERT_TRUE(Element::route_encode(out, e));
            Element::discard(e);
            int end = 0;
            ASSERT_TRUE(out.route(end));
            ASSERT_TRUE(out.endofrecord(1));
        } else {
            // A count of two, then the record ends after the first text.
            MzStream out(&w.block, 0);
            int type = MZ_Job, tag = MZ_JobEnvironments, array = MZ_ArrayElement,
                member = MZ_StringElement, count = 2;
            // The count promises two texts and this is the only one written, so the read of the
            // second runs into the end of the record.
            string first("A=1");
            ASSERT_TRUE(out.route(type) && out.route(tag) && out.route(array) &&
                        out.route(member) && out.route(count) && out.route(first));
            ASSERT_TRUE(out.endofrecord(1));
        }
        Job *got = new Job();
        got->get_ref("test");
        got->addEnvironment(texts({"OLD=1"}));
        EXPECT_EQ(read_into(w, *got, nullptr), c.cut ? 0 : expected_rc);
        if (c.cut) {
            // The number in the reason is the type of the array and not of the text that was
            // missing, because decode_environments() names the array for a failed member too.
            EXPECT_EQ(std::string(route_failure_reason()),
                      "failed to read the value (" + std::to_string(MZ_ArrayElement) + ")");
        }
        // For the cut list there is no job to compare with; the received one must still hold its
        // single old environment.
        const Job *want = c.cut ? nullptr : expected;
        const int n = want != nullptr ? want->environmentCount() : 1;
        ASSERT_EQ(got->environmentCount(), n);
        for (int i = 0; i < n; i++) {
            const Vector<string> &g = *got->environment(i);
            // One branch makes a new vector, so the expression gives a temporary in both cases,
            // and binding it to the reference keeps it alive for the rest of this pass.
            const Vector<string> &e = want != nullptr ? *want->environment(i) : texts({"OLD=1"});
            ASSERT_EQ(g.size(), e.size());
            for (int k = 0; k < g.size(); k++) EXPECT_EQ(g[k], e[k]);
        }
        got->rel_ref("test");
        expected->rel_ref("test");
    }
}
