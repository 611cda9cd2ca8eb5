// The wire form of the step's records (settings, step, node, task, job):
// fixed bytes for a table of records left at their defaults and filled in
// every field, so that a change in how a record holds its fields cannot
// change what it sends; and a round trip of each that gives the same bytes
// and the same fields back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/wire/RoutedList.h"
#include "testing/ContextDump.h"

namespace {

// Writes a distinct value into every field it is shown, nested records
// included (lists are left to their entries).
class FillEveryField : public FieldVisitor {
  public:
    explicit FillEveryField(int seed) : seed(seed) {}
    // The result stays within 1 to 7 and so differs from a zero default: specno 10 with seed 4
    // gives 14 % 7 + 1 = 1, and specno 11 gives 2.
    void field(MZ_Specification specno, int &v) override { v = (specno + seed) % 7 + 1; }
    // The shift happens after widening to 64 bits, so a large specno is not cut off: from specno
    // 4096 on the value no longer fits 32 bits. Specno 3 with seed 1 gives 3145729.
    void field(MZ_Specification specno, int64_t &v) override { v = (int64_t(specno) << 20) + seed; }
    // Quarters are exact in binary, so a value such as 3.5 (specno 10, seed 1) can be compared
    // after a round trip without rounding.
    void field(MZ_Specification specno, double &v) override {
        v = static_cast<int>(specno) * 0.25 + seed;
    }
    // Specno 5 with seed 1 gives "t5.1"; specno 6 is divisible by three and gives "t6.1" followed
    // by the long path, so both short and long texts are written.
    void field(MZ_Specification specno, string &v) override {
        v = string("t") + static_cast<int>(specno) + "." + seed;
        // Some texts longer than the inline buffer of a string.
        if (specno % 3 == 0) v += "/a/path/longer/than/the/inline/buffer";
    }
    // Cleared first, so that exactly two entries remain whatever the record held before: one shows
    // the specno, the other the seed.
    void field(MZ_Specification specno, Vector<string> &v) override {
        v.clear();
        v.insert(string("a") + static_cast<int>(specno));
        v.insert(string("b") + seed);
    }
    void field(MZ_Specification specno, Vector<int> &v) override {
        v.clear();
        v.insert(static_cast<int>(specno));
        v.insert(seed);
    }
    // Nested records are filled by the same visitor with the same seed. A null object is passed
    // over, and so is a list, whose entries the sample functions below add and fill themselves.
    void object(MZ_Specification, Context *obj) override {
        if (obj != nullptr && dynamic_cast<RoutedList *>(obj) == nullptr) obj->visit_fields(*this);
    }

  private:
    int seed;
};

// Changes the record in place and hands back the same pointer, so that a table entry can create
// and fill one in a single expression. Ownership stays with the caller.
template <class T>
T *filled(T *c, int seed) {
    FillEveryField f(seed);
    c->visit_fields(f);
    return c;
}

// The bytes are copied out with their explicit length, since a wire form may hold zero bytes, and
// the copy outlives the local record. The element itself is not released here. A failed encode is
// reported without stopping the test.
std::string bytes_of(Element *e) {
    WireRecord w;
    EXPECT_TRUE(encode_element(w, e));
    return std::string(w.block.dptr, static_cast<size_t>(w.block.dsize));
}

// FNV-1a, 64 bits.
uint64_t hash_of(const std::string &b) {
    uint64_t h = 1469598103934665603ull;
    // Each byte is taken as unsigned, so that values above 127 are not sign-extended into the
    // upper bits of the hash. The product wraps modulo 2^64, which is well defined for an unsigned
    // type. The hashes in the table below hold only for this exact loop and its constants.
    for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Makes a node with two tasks. Without fill the seed has no effect; with it the tasks get
// different seeds, so seed 3 fills them with 3 and 4.
Node *sample_node(int seed, bool fill) {
    Node *n = new Node;
    if (fill) filled(n, seed);
    for (int i = 0; i < 2; i++) {
        Task *t = new Task;
        if (fill) filled(t, seed + i);
        // Set after the fill, so that the tasks keep the indexes 0 and 1 whatever the visitor
        // wrote.
        t->index = i;
        // Resources are a list, which the visitor leaves alone, so a filled task gets its entry
        // here: a count of 2 for the first task and 3 for the second.
        if (fill) t->resources.insert_last(new ResourceReq(string("ConsumableCpus"), 2 + i));
        n->addTask(t);
    }
    return n;
}

JobStep *sample_step(int seed, bool fill) {
    JobStep *s = new JobStep;
    if (fill) {
        filled(s, seed);
        // The fill puts some number from 1 to 7 into the integers it is shown, which for a state
        // would be an arbitrary one; the step is put back to a known state afterwards.
        s->state_code = Step::IDLE;
        s->setMessages(string("held for a while\n"));
    }
    // The node is added in both cases, as the fill does not add entries to lists. The step holds
    // its own reference on it.
    s->addNode(sample_node(seed, fill));
    return s;
}

// Makes a job with one step, which holds one node with two tasks. The tests on texts and lists
// rely on this shape, as they reach for the first step, node and task without checking for null.
Job *sample_job(int seed, bool fill) {
    Job *j = new Job;
    Credential *c = new Credential;
    c->user_name = "ann";
    j->setCredential(c);
    if (fill) {
        filled(j, seed);
        Vector<string> env;
        env.insert(string("HOME=/home/ann"));
        j->addEnvironment(env);
    }
    // Set after the fill, so that plain and filled jobs name the same host.
    j->schedd_host = "sched1";
    j->addStep(sample_step(seed, fill));
    return j;
}

struct Record {
    const char *name;
    // A function rather than a finished object: each test makes a fresh record and releases it, so
    // nothing one test does to a record shows in another.
    std::function<Element *()> make;
    size_t size;    // bytes of the wire form
    uint64_t hash;  // and their hash
};

// Size and hash belong to the exact way each record is built here. Changing a seed, a sample
// function or a value written by FillEveryField changes the bytes, and the affected entries then
// no longer match, even though the wire code is the same.
std::vector<Record> records() {
    return {
        {"StepVars default", [] { return new StepVars; }, 2328, 0x16498387a107e296ull},
        {"StepVars filled", [] { return filled(new StepVars, 1); }, 2764, 0x59c81d78f523ff42ull},
        {"StepVars bench-like",
         [] {
             // Only these four settings differ from a default record; the form is 16 bytes longer
             // than the default one (2344 against 2328).
             StepVars *v = new StepVars;
             v->step_class = "batch";
             v->group = "physics";
             v->wall_clock_limit._hard = 3600;
             v->blocking_type = 2;
             return v;
         },
         2344, 0x07b66cc560f6de4full},
        {"Task default", [] { return new Task; }, 364, 0x44e56048e4a5c7e2ull},
        {"Task filled", [] { return filled(new Task, 2); }, 556, 0x7088391509a3efdeull},
        {"Node default", [] { return new Node; }, 276, 0xfb49e08a8d1b68d7ull},
        {"Node filled", [] { return sample_node(3, true); }, 1612, 0xd5e36fa27b1153f8ull},
        {"Step default", [] { return new JobStep; }, 3988, 0x1e9fbaf6ee36dfd1ull},
        {"Step with a node", [] { return sample_step(4, false); }, 5008, 0xd76239807e0f3e30ull},
        {"Step filled", [] { return sample_step(5, true); }, 6388, 0xf3f6938089a4b5e2ull},
        {"Job default", [] { return new Job; }, 604, 0xfe259b34c1cf5c8cull},
        {"Job with a step", [] { return sample_job(6, false); }, 5628, 0xa2e727a2093f2bd4ull},
        // With the id host of a moved job.
        {"Job filled", [] { return sample_job(7, true); }, 7476, 0xc46bddb70fc842a4ull},
    };
}

// Disposes of a record through its reference count instead of deleting it: one reference is taken
// and given back. A null pointer, or an element that is not a Context, is passed over.
void release(Element *e) {
    if (Context *c = dynamic_cast<Context *>(e)) {
        c->get_ref("test");
        c->rel_ref("test");
    }
}

TEST(StepRecordsWire, FormIsUnchanged) {
    for (const Record &r : records()) {
        SCOPED_TRACE(r.name);
        Element *e = r.make();
        const std::string b = bytes_of(e);
        // The size is compared apart from the hash, so that a failure tells whether the form
        // changed its length or only its content. Neither check stops the loop, so one run reports
        // every record that differs.
        EXPECT_EQ(b.size(), r.size);
        EXPECT_EQ(hash_of(b), r.hash);
        release(e);
    }
}

// Decoded from its own bytes, each record writes the same bytes again and
// shows the same fields.
TEST(StepRecordsWire, RoundTripGivesTheSameRecord) {
    for (const Record &r : records()) {
        SCOPED_TRACE(r.name);
        Element *sent = r.make();
        WireRecord w;
        ASSERT_TRUE(encode_element(w, sent));
        Context *got = decode_object<Context>(w);
        // This has to stop the test, as the decoded record is dereferenced just below.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(bytes_of(got), bytes_of(sent));
        EXPECT_EQ(field_dump(*got), field_dump(*dynamic_cast<Context *>(sent)));
        release(got);
        release(sent);
    }
}

// The texts a step, its settings, its job, node and task hold only once
// set: one that arrives empty is not kept, one that arrives set reads back
// as sent, and each can be set after arrival.
TEST(StepRecordsWire, TextsArriveAsSentAndEmptyOnesAreNotKept) {
    struct Text {
        const char *name;
        // Finds the text in whichever job it is given, so that one row serves for the job sent as
        // well as for the one that arrived.
        std::function<LazyString &(Job &)> of;
    };
    // The null cursor starts at the head of the list. The reference return type must be spelled
    // out: with a deduced one the lambda would return by value, and changes would miss the job's
    // own step.
    auto step = [](Job &j) -> Step & {
        UiLink<Step> *cur = nullptr;
        return *j.getFirstStep(cur);
    };
    auto node = [step](Job &j) -> Node & {
        UiLink<Node> *cur = nullptr;
        return *step(j).nodes._list.next(cur);
    };
    auto task = [node](Job &j) -> Task & {
        UiLink<Task> *cur = nullptr;
        return *node(j).tasks._list.next(cur);
    };
    // Turns a pointer to a settings member into an accessor. It goes through editStepVars, so a
    // settings record shared with another step is copied first and a text set through the accessor
    // changes this step alone.
    auto var = [step](LazyString StepVars::*f) {
        return [step, f](Job &j) -> LazyString & { return step(j).editStepVars().*f; };
    };
    auto member = [step](LazyString Step::*f) {
        return [step, f](Job &j) -> LazyString & { return step(j).*f; };
    };
    auto job = [](LazyString Job::*f) { return [f](Job &j) -> LazyString & { return j.*f; }; };
    const std::vector<Text> texts = {
        {"account", var(&StepVars::account)},
        {"comment", var(&StepVars::comment)},
        {"ckpt_dir", var(&StepVars::ckpt_dir)},
        {"ckpt_file", var(&StepVars::ckpt_file)},
        {"notify_user", var(&StepVars::notify_user)},
        {"dstg_dependency", var(&StepVars::dstg_dependency)},
        {"execute_dir", var(&StepVars::execute_dir)},
        {"cluster_option", var(&StepVars::cluster_option)},
        {"mcm_request", var(&StepVars::mcm_request)},
        {"zb_partition", var(&StepVars::zb_partition)},
        {"zb_requirements", var(&StepVars::zb_requirements)},
        {"cluster_dstg", var(&StepVars::cluster_dstg)},
        {"rset", var(&StepVars::rset)},
        {"parallel_path", var(&StepVars::parallel_path)},
        {"user specified text",
         [step](Job &j) -> LazyString & { return step(j).editStepVars().user_specified()._text; }},
        {"dependency", member(&Step::dependency)},
        {"task_geometry", member(&Step::task_geometry)},
        {"reservation_id", member(&Step::reservation_id)},
        {"requested_reservation_id", member(&Step::requested_reservation_id)},
        {"preempt_history", member(&Step::preempt_history)},
        {"tracker", member(&Step::tracker)},
        {"tracker_args", member(&Step::tracker_args)},
        {"umask", member(&Step::umask)},
        {"physnet", member(&Step::physnet)},
        {"virtual_address", member(&Step::virtual_address)},
        {"virtual_netmask", member(&Step::virtual_netmask)},
        {"submitting_schedd_host", job(&Job::submitting_schedd_host)},
        {"api_host", job(&Job::api_host)},
        {"jcf_text", job(&Job::jcf_text)},
        {"monitor_program", job(&Job::monitor_program)},
        {"monitor_arg", job(&Job::monitor_arg)},
        {"node name", [node](Job &j) -> LazyString & { return node(j).name; }},
        {"task name", [task](Job &j) -> LazyString & { return task(j).name; }},
    };
    // Sends a job through its wire form and gives back a new one, which the caller releases. The
    // checks here are of the kind that does not return, because a fatal one needs a void function;
    // callers therefore test the result for null themselves.
    auto arrived = [](Job *sent) {
        WireRecord w;
        EXPECT_TRUE(encode_element(w, sent));
        Job *got = decode_object<Job>(w);
        EXPECT_NE(got, nullptr);
        return got;
    };

    // The seed is unused for a job that is not filled, so the numbers passed to sample_job in this
    // test and the next do not alter what is built.
    Job *plain = sample_job(8, false);
    Job *got = arrived(plain);
    ASSERT_NE(got, nullptr);
    EXPECT_FALSE(step(*got).stepVars().hasProcessLimits());
    for (const Text &t : texts) {
        SCOPED_TRACE(t.name);
        // Asked before the assignment below, which makes the text. Each pass sets only its own
        // text, so the later rows still find theirs as it arrived.
        EXPECT_FALSE(t.of(*got).made());
        // Set after arrival, it is written like any other text.
        t.of(*got) = string("later ") + t.name;
        EXPECT_STREQ(t.of(*got).data(), (string("later ") + t.name).data());
    }
    release(got);

    for (const Text &t : texts) {
        SCOPED_TRACE(t.name);
        // A fresh job for each row, so that the text under test is the only one of the table that
        // was set on it.
        Job *sent = sample_job(9, false);
        t.of(*sent) = string("sent ") + t.name;
        Job *back = arrived(sent);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(t.of(*back).data(), t.of(*sent).data());
        EXPECT_EQ(bytes_of(back), bytes_of(sent));
        // With one text sent, the other rows must all find theirs unmade. Rows are told apart by
        // address, which works because both loops walk the same vector.
        for (const Text &other : texts) {
            if (&other != &t) {
                EXPECT_FALSE(other.of(*back).made()) << other.name;
            }
        }
        release(back);
        release(sent);
    }
    release(plain);
}

// The lists a job, its step and the step's tasks hold only once filled: one
// that arrives empty with the default settings is not kept, one that
// arrives with an element or another setting reads back as sent (the same
// bytes), and the others stay unmade.
TEST(StepRecordsWire, ListsArriveAsSentAndEmptyOnesAreNotKept) {
    auto step = [](Job &j) -> Step & {
        UiLink<Step> *cur = nullptr;
        return *j.getFirstStep(cur);
    };
    auto task = [step](Job &j) -> Task & {
        UiLink<Node> *nc = nullptr;
        UiLink<Task> *tc = nullptr;
        return *step(j).nodes._list.next(nc)->tasks._list.next(tc);
    };
    // Here made tells whether the job holds the list at all, and fill gives it one element or one
    // changed setting.
    struct List {
        const char *name;
        std::function<bool(Job &)> made;
        std::function<void(Job &)> fill;
    };
    const std::vector<List> lists = {
        {"dstg_resources", [step](Job &j) { return step(j).dstg_resources.made(); },
         [step](Job &j) {
             step(j).dstg_resources.insert_last(new ResourceReq(string("ConsumableMemory"), 64));
         }},
        {"dstg_resources, a setting alone",
         [step](Job &j) { return step(j).dstg_resources.made(); },
         [step](Job &j) { step(j).dstg_resources.get()._delete_on_remove = 1; }},
        {"adapters", [step](Job &j) { return step(j).adapters.made(); },
         [step](Job &j) {
             AdapterReq *a = new AdapterReq;
             a->name = "sn_all";
             a->comm = "MPI";
             step(j).adapters.insert_last(a);
         }},
        {"adapters, a setting alone", [step](Job &j) { return step(j).adapters.made(); },
         [step](Job &j) { step(j).adapters.get()._locate_by_key = 1; }},
        {"machine_usage", [step](Job &j) { return step(j).machine_usage.made(); },
         [step](Job &j) { step(j).machineUsage(string("node7")); }},
        {"task instances", [task](Job &j) { return task(j).instances.made(); },
         [task](Job &j) {
             TaskInstance *ti = new TaskInstance;
             ti->task_id = 4;
             ti->machine_name = "node7";
             task(j).addInstance(ti);
         }},
        {"task instances, a setting alone", [task](Job &j) { return task(j).instances.made(); },
         [task](Job &j) { task(j).instances.get()._locate_by_key = 1; }},
        {"preempt_wait_list", [step](Job &j) { return step(j).preempt_wait_list.made(); },
         [step](Job &j) { step(j).preempt_wait_list.insert(string("sched1.4.0")); }},
        {"cluster_input_local", [](Job &j) { return j.cluster_input_local.made(); },
         [](Job &j) { j.cluster_input_local.insert(string("/l/in")); }},
        {"cluster_input_remote", [](Job &j) { return j.cluster_input_remote.made(); },
         [](Job &j) { j.cluster_input_remote.insert(string("/r/in")); }},
        {"cluster_output_local", [](Job &j) { return j.cluster_output_local.made(); },
         [](Job &j) { j.cluster_output_local.insert(string("/l/out")); }},
        {"cluster_output_remote", [](Job &j) { return j.cluster_output_remote.made(); },
         [](Job &j) { j.cluster_output_remote.insert(string("/r/out")); }},
        {"requested_clusters", [](Job &j) { return j.requested_clusters.made(); },
         [](Job &j) { j.requested_clusters.insert(string("east")); }},
    };
    auto arrived = [](Job *sent) {
        WireRecord w;
        EXPECT_TRUE(encode_element(w, sent));
        return decode_object<Job>(w);
    };

    Job *plain = sample_job(10, false);
    Job *got = arrived(plain);
    ASSERT_NE(got, nullptr);
    // All rows are checked before the first is filled, because two rows can name the same list:
    // filling "adapters" would make "adapters, a setting alone" read as made too.
    for (const List &l : lists) EXPECT_FALSE(l.made(*got)) << l.name;
    // Filled after arrival, each is written like a list that came so.
    for (const List &l : lists) l.fill(*got);
    Job *again = arrived(got);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(bytes_of(again), bytes_of(got));
    EXPECT_EQ(field_dump(*again), field_dump(*got));
    release(again);
    release(got);

    for (const List &l : lists) {
        SCOPED_TRACE(l.name);
        Job *sent = sample_job(11, false);
        // Taken before the fill, so that the comparison below proves that the element or setting
        // reaches the wire. Otherwise equal bytes on both sides could also mean that neither sent
        // it.
        const std::string before = bytes_of(sent);
        l.fill(*sent);
        EXPECT_NE(bytes_of(sent), before);
        Job *back = arrived(sent);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(l.made(*back));
        EXPECT_EQ(bytes_of(back), bytes_of(sent));
        EXPECT_EQ(field_dump(*back), field_dump(*sent));
        // A row whose name begins with another's is about the same list, so such pairs are skipped
        // in both directions: "task instances" does not check "task instances, a setting alone",
        // nor the reverse. "adapters" and "machine_usage" share no such beginning and are checked.
        // A further row for a list already present has to keep this naming, and names of different
        // lists must not begin with one another, or their check is lost.
        for (const List &other : lists)
            if (&other != &l && std::string(other.name).rfind(l.name, 0) != 0 &&
                std::string(l.name).rfind(other.name, 0) != 0) {
                EXPECT_FALSE(other.made(*back)) << other.name;
            }
        release(back);
        release(sent);
    }
    release(plain);
}

}  // namespace
