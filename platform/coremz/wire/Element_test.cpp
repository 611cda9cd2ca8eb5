// Typed values and object framing on a memory XDR stream, and the decoder's
// behaviour on malformed input.
#include <gtest/gtest.h>

#include <initializer_list>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <random>

#include "coremz/wire/Context.h"
#include "coremz/model/ContextFactory.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"

namespace {

// A vector of texts, as the members keep them.
Vector<string> texts(std::initializer_list<const char *> items) {
    Vector<string> v;
    for (const char *t : items) v.insert(string(t));
    return v;
}

// An encoded record in memory.
struct Wire {
    // Starts null, and free accepts null, so a Wire nothing was written to is destroyed without
    // harm.
    datum block{nullptr, 0};
    Wire() = default;
    // A copy would hold the same pointer, and both destructors would free it.
    Wire(const Wire &) = delete;
    ~Wire() { std::free(block.dptr); }
};

// Writes one record into w: fn routes the content and returns nonzero on success, then endofrecord
// closes the record. The function returns void because the ASSERT macros need that. A failed
// ASSERT leaves only this helper, so the calling test still runs on.
template <class Fn>
void write_record(Wire &w, Fn fn) {
    // The second argument is the direction: 0 writes to the block, 1 reads from it.
    MzStream out(&w.block, 0);
    ASSERT_TRUE(fn(out));
    ASSERT_TRUE(out.endofrecord(1));
}

// Compares the count of live Context objects before and after each test, so one that is never
// deleted fails the test that made it. Locals of the test body are destroyed before TearDown runs
// and do not count.
class ElementTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

TEST_F(ElementTest, PlainValuesRoundTripWithTheirTypes) {
    // 1 << 40 does not fit in 32 bits, so a value cut to an int would show. The empty text in the
    // middle of the array checks that it keeps its place.
    Element *sent[] = {Element::allocate_int(-7),
                       Element::allocate_int64(int64_t(1) << 40),
                       Element::allocate_float(2.5),
                       Element::allocate_string("host.example"),
                       Element::allocate_array(std::vector<string>{"a", "", "ccc"}),
                       Element::allocate_array(std::vector<int>{1, -2, 3})};
    Wire w;
    write_record(w, [&](MzStream &s) {
        for (Element *e : sent)
            if (!Element::route_encode(s, e)) return 0;
        // A null element goes last, to be read after the six values.
        return Element::route_encode(s, nullptr);
    });
    MzStream in(&w.block, 1);
    for (Element *e : sent) {
        // Null at the start of each read, so the decoder has to supply the element. A target that
        // is not null is decoded into instead, as DecodingIntoAnObjectChecksItsType does.
        Element *got = nullptr;
        ASSERT_TRUE(Element::route_decode(in, got));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->type(), e->type());
        string a, b;
        // Comparing the text forms lets one loop check ints, floats, texts and arrays alike.
        e->to_string(a);
        got->to_string(b);
        EXPECT_EQ(a, b);
        got->deallocate();
        e->deallocate();
    }
    // "No element" reads as success without an element.
    Element *null_read = nullptr;
    ASSERT_TRUE(Element::route_decode(in, null_read));
    EXPECT_EQ(null_read, nullptr);
}

TEST_F(ElementTest, ArraysCopyToAndFromVectors) {
    Vector<string> names = texts({"a", "", "ccc"});
    Element *e = Element::allocate_array(MZ_StringElement, &names);
    ASSERT_NE(e, nullptr);
    // The old entry shows that to_vector replaces the content: appending would give a size of 4,
    // not 3.
    Vector<string> back = texts({"stale"});
    ASSERT_TRUE(e->to_vector(back));
    ASSERT_EQ(back.size(), 3);
    EXPECT_EQ(back[1], "");
    EXPECT_EQ(back[2], "ccc");
    // Texts do not go into a vector of ints, nor ints into texts.
    Vector<int> ints;
    ints.insert(4);
    EXPECT_FALSE(e->to_vector(ints));
    // A refused conversion leaves the target as it was, with its one entry.
    EXPECT_EQ(ints.size(), 1);
    // The kind named must match the vector's entries. On a mismatch the result is null, so there
    // is nothing to deallocate.
    EXPECT_EQ(Element::allocate_array(MZ_IntegerElement, &names), nullptr);
    EXPECT_EQ(Element::allocate_array(MZ_FloatElement, &names), nullptr);
    e->deallocate();
    Element *n = Element::allocate_array(MZ_IntegerElement, &ints);
    EXPECT_FALSE(n->to_vector(back));
    Vector<int> got;
    ASSERT_TRUE(n->to_vector(got));
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], 4);
    n->deallocate();
    // An empty array empties either kind.
    Vector<string> none;
    Element *empty = Element::allocate_array(MZ_StringElement, &none);
    // got still holds the 4 from above, so a size of 0 proves it was emptied, although the array
    // is of texts and the vector of ints.
    ASSERT_TRUE(empty->to_vector(got));
    EXPECT_EQ(got.size(), 0);
    empty->deallocate();
}

TEST_F(ElementTest, ConversionsAndTypeNames) {
    int i = 0;
    long l = 0;
    double d = 0;
    Element *s = Element::allocate_string("42");
    EXPECT_TRUE(s->to_int(i));
    EXPECT_EQ(i, 42);
    // The whole text must be a number: "4x" is refused, not read as 4.
    Element *t = Element::allocate_string("4x");
    EXPECT_FALSE(t->to_int(i));
    Element *n = Element::allocate_int64(5);
    EXPECT_TRUE(n->to_int64(l));
    EXPECT_EQ(l, 5);
    EXPECT_STREQ(s->type_name(), "String");
    EXPECT_STREQ(n->type_name(), "Int64");
    EXPECT_STREQ(type_to_string(MZ_Step), "Step");
    // A number without a name gives a printable text, not null.
    EXPECT_STREQ(type_to_string(9999), "UNKNOWN");
    EXPECT_STREQ(specification_name(MZ_ContextListItems), "MZ_ContextListItems");
    EXPECT_STREQ(specification_name(4242), "UNKNOWN");
    Element *f = Element::allocate_float(0.25);
    EXPECT_TRUE(f->to_float(d));
    // 0.25 is exact in binary, so plain equality holds.
    EXPECT_EQ(d, 0.25);
    for (Element *e : {s, t, n, f}) e->deallocate();
}

TEST_F(ElementTest, UntypedPlacesNeverCreateObjects) {
    // An object on the stream where only a value may stand is refused.
    Credential *c = new Credential();
    // The test's own reference. rel_ref at the end drops the count to 0, which deletes the object
    // and keeps the fixture's count even.
    c->get_ref("test");
    Wire w;
    write_record(w, [&](MzStream &s) { return Element::route_encode(s, c); });
    MzStream in(&w.block, 1);
    Element *got = nullptr;
    // No third argument is passed here. The tests that let an object be created pass a function
    // there, which receives the new object and returns the one to accept.
    EXPECT_FALSE(Element::route_decode(in, got));
    EXPECT_EQ(got, nullptr);
    c->rel_ref("test");
}

TEST_F(ElementTest, DecodingIntoAnObjectChecksItsType) {
    Credential *c = new Credential();
    c->user_name = "ann";
    c->uid = 1001;
    c->get_ref("test");
    Wire w;
    // The same object is written twice: the first copy is read into a Credential, the second into
    // an element of the wrong type.
    write_record(
        w, [&](MzStream &s) { return Element::route_encode(s, c) && Element::route_encode(s, c); });
    MzStream in(&w.block, 1);
    Credential into;
    Element *target = &into;
    ASSERT_TRUE(Element::route_decode(in, target));
    EXPECT_EQ(into.user_name, "ann");
    EXPECT_EQ(into.uid, 1001);
    // A plain value element cannot take an object, so the read must fail even though the bytes are
    // well formed.
    StringElement wrong;
    Element *wrong_target = &wrong;
    EXPECT_FALSE(Element::route_decode(in, wrong_target));
    c->rel_ref("test");
}

// Everything a reader may meet instead of a well-formed object.
struct Malformed {
    const char *what;
    std::vector<int> words;  // XDR ints after the type code of a Credential
};

TEST_F(ElementTest, MalformedObjectsFailCleanly) {
    // A well-formed field is its number, a value type and the value, and 0 in place of a number
    // ends the object: MZ_CredentialUid, MZ_IntegerElement, 5, 0. Each case breaks one part of
    // that. An Int64 value takes two words (0, 5), and an array gives its entry type and count
    // first. The huge count claims 2147483647 ints with two words behind it, so the count cannot
    // be taken as the size to reserve.
    const Malformed cases[] = {
        {"no end number", {MZ_CredentialUid, MZ_IntegerElement, 5}},
        {"number outside the table", {4242, MZ_IntegerElement, 5, 0}},
        {"number the object does not have", {MZ_JobNumber, MZ_IntegerElement, 5, 0}},
        {"unknown value type", {MZ_CredentialUid, 777, 5, 0}},
        {"value of the wrong kind", {MZ_CredentialUid, MZ_Int64Element, 0, 5, 0}},
        {"object where a value stands", {MZ_CredentialUid, MZ_Job, 0}},
        {"array of arrays", {MZ_CredentialUserName, MZ_ArrayElement, MZ_ArrayElement, 1, 0}},
        {"negative array count", {MZ_CredentialUserName, MZ_ArrayElement, MZ_StringElement, -1, 0}},
        {"huge array count",
         {MZ_CredentialUserName, MZ_ArrayElement, MZ_IntegerElement, 0x7fffffff, 1, 2}},
        {"truncated value", {MZ_CredentialUserName, MZ_StringElement}},
    };
    for (const Malformed &m : cases) {
        SCOPED_TRACE(m.what);
        Wire w;
        write_record(w, [&](MzStream &s) {
            // The type code is valid in each case, so decoding gets as far as the words under
            // test.
            int type = MZ_Credential;
            if (!s.route(type)) return 0;
            for (int v : m.words)
                if (!s.route(v)) return 0;
            return 1;
        });
        MzStream in(&w.block, 1);
        Element *got = nullptr;
        // The function accepts whatever object it is given, so a failure comes from the words and
        // not from a refusal here. The half-built Credential must be deleted by the decoder,
        // because got stays null and the test has nothing to release.
        EXPECT_FALSE(Element::route_decode(in, got, [](Element *e) -> Element * { return e; }));
        EXPECT_EQ(got, nullptr);
    }
}

TEST_F(ElementTest, TooDeepNestingFails) {
    // A chain of objects each opening the next one's item never ends.
    Wire w;
    write_record(w, [&](MzStream &s) {
        int type = MZ_Job;
        if (!s.route(type)) return 0;
        for (int i = 0; i < 200; i++) {
            int steps = MZ_JobCredential, cred = MZ_Credential;
            if (!s.route(steps) || !s.route(cred)) return 0;
        }
        return 1;
    });
    MzStream in(&w.block, 1);
    Element *got = nullptr;
    EXPECT_FALSE(Element::route_decode(in, got, [](Element *e) -> Element * { return e; }));
    EXPECT_EQ(got, nullptr);
}

// A job as a sender builds it, small but with every kind of member.
Job *sample_job() {
    // Returned without a reference: the caller takes one, and releasing it deletes the job. Steps,
    // nodes and tasks are handed to their parents by the add calls and go with the job, which the
    // fixture's count confirms.
    Job *j = new Job();
    j->schedd_host = "sched1";
    j->number = 12;
    j->name = "sample";
    j->executables = texts({"/bin/a", "/bin/b"});
    j->queue_date = 1700000000;
    j->credential()->user_name = "ann";
    for (int i = 0; i < 2; i++) {
        Step *s = static_cast<Step *>(Step::allocate());
        s->number = i;
        s->editStepVars().wall_clock_limit._hard = 3600;
        Node *n = new Node();
        n->index = 0;
        Task *t = new Task();
        t->num_tasks = 4;
        n->addTask(t);
        s->addNode(n);
        j->addStep(s);
    }
    return j;
}

TEST_F(ElementTest, FuzzedRecordsNeverCrashOrLeak) {
    Job *j = sample_job();
    j->get_ref("test");
    Wire good;
    write_record(good, [&](MzStream &s) { return Element::route_encode(s, j); });
    j->rel_ref("test");
    // A fixed seed gives the same changes on each run, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    int decoded = 0;
    for (int round = 0; round < 400; round++) {
        // Each round damages its own copy, and the good record stays whole for the next.
        datum copy{static_cast<char *>(std::malloc(good.block.dsize)), good.block.dsize};
        std::memcpy(copy.dptr, good.block.dptr, good.block.dsize);
        if (round % 4 == 0) {
            // Truncate (keeping the record mark, shortened to match).
            int keep = 4 + static_cast<int>(rng() % (copy.dsize - 4));
            // The high bit marks the last fragment and the other 31 bits give its length. With
            // keep = 20 the mark is 0x80000010, for 16 bytes after it. The cut is then met by the
            // object decoder and not by a wrong fragment length.
            uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(keep - 4));
            std::memcpy(copy.dptr, &mark, 4);
            copy.dsize = keep;
        } else {
            // Overwrites one to six bytes, from offset 4 on, so the record mark is spared.
            int flips = 1 + static_cast<int>(rng() % 6);
            for (int f = 0; f < flips; f++)
                copy.dptr[4 + rng() % (copy.dsize - 4)] = static_cast<char>(rng());
        }
        {
            // The stream lives in this inner block so that it is destroyed before the buffer it
            // reads is freed.
            MzStream in(&copy, 1);
            Element *got = nullptr;
            // A changed type code may produce some other object; dynamic_cast turns that into
            // null, which refuses it.
            if (Element::route_decode(
                    in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); })) {
                decoded++;
                // Success with a null element is possible: it is how "no element" reads.
                if (got) {
                    Context *c = static_cast<Context *>(got);
                    // Taking and dropping one reference brings the count to 1 and back to 0, which
                    // deletes the decoded job.
                    c->get_ref("test");
                    c->rel_ref("test");
                }
            }
        }
        std::free(copy.dptr);
    }
    // Some single-byte changes leave a valid job (a value changed).
    EXPECT_LT(decoded, 400);
}

TEST_F(ElementTest, RandomWordsNeverCrashOrLeak) {
    std::mt19937 rng(7);
    // Type codes, field numbers, small counts, the end number 0 and -1. Words drawn from here get
    // further into the decoder than random ones, which would seldom be a known number.
    const int likely[] = {0,
                          MZ_Job,
                          MZ_Step,
                          MZ_Node,
                          MZ_Task,
                          MZ_IntegerElement,
                          MZ_StringElement,
                          MZ_ArrayElement,
                          MZ_JobSteps,
                          MZ_StepNodes,
                          MZ_NodeTasks,
                          MZ_ContextListItems,
                          MZ_ContextListMergeMode,
                          1,
                          2,
                          3,
                          -1};
    for (int round = 0; round < 300; round++) {
        Wire w;
        write_record(w, [&](MzStream &s) {
            int type = MZ_Job;
            if (!s.route(type)) return 0;
            int n = 1 + static_cast<int>(rng() % 60);
            for (int i = 0; i < n; i++) {
                // About two words in three come from the table, the rest are arbitrary 32-bit
                // values.
                int v = (rng() % 3) ? likely[rng() % (sizeof likely / sizeof likely[0])]
                                    : static_cast<int>(rng());
                if (!s.route(v)) return 0;
            }
            return 1;
        });
        MzStream in(&w.block, 1);
        Element *got = nullptr;
        // The function accepts an object of whatever type was decoded, so the result is dropped
        // through Element and not as a Job.
        if (Element::route_decode(in, got, [](Element *e) -> Element * { return e; }) && got)
            Element::discard(got);
    }
}

TEST_F(ElementTest, FactoryMakesRegisteredSubclasses) {
    struct MyStep : public JobStep {};
    // The hook is static and outlives the test, so the earlier one is kept and put back below.
    Step *(*saved)() = Step::_allocFcn;
    Step::_allocFcn = []() -> Step * { return new MyStep(); };
    Context *c = Context::allocate_context(MZ_Step);
    // EXPECT and not ASSERT: a failure must still reach the line that restores the hook.
    EXPECT_NE(dynamic_cast<MyStep *>(c), nullptr);
    // No reference was taken, so the object is deleted directly.
    delete c;
    Step::_allocFcn = saved;
    EXPECT_EQ(Context::allocate_context(static_cast<MZ_Type>(4242)), nullptr);
    EXPECT_EQ(context_factory()->add_context_allocator(4242, nullptr), 0);
}

// get_ref and rel_ref return the count after the call. The object is still alive at 1 and gone at
// 0, so c must not be used after the last line; TearDown confirms the deletion.
TEST_F(ElementTest, ReleasingTheLastReferenceDeletes) {
    Credential *c = new Credential();
    EXPECT_EQ(c->get_ref("a"), 1);
    EXPECT_EQ(c->get_ref("b"), 2);
    EXPECT_EQ(c->rel_ref("b"), 1);
    EXPECT_EQ(Context::live_objects(), live_at_start + 1);
    EXPECT_EQ(c->rel_ref("a"), 0);
}

// A plain TEST without the fixture. The statement runs in a child process, so objects left there
// do not reach this process's count. The balanced get and release on c must pass; the release on
// d, which has no reference, is the one meant to abort.
TEST(ElementDeathTest, ReleaseBelowZeroAborts) {
    EXPECT_DEATH(
        {
            Credential *c = new Credential();
            c->get_ref("a");
            c->rel_ref("a");
            Credential *d = new Credential();
            d->rel_ref("x");
        },
        "");
}

}  // namespace
