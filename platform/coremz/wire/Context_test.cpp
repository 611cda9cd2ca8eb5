// Reading an object's items: the plain values of a class that stores them
// together (one walk of its fields) end as they would one at a time.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "coremz/model/MzLimit.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/StepVars.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"

namespace {

// The same class storing each value as it arrives, for comparison.
class OneAtATime : public StepVars {
  public:
    // Turns off the single walk over the fields and changes nothing else, which makes this class
    // the reference: the tests read one record into both and expect the same end state.
    bool stores_values_together() const override { return false; }
};

// Every field as text, to compare two objects.
class Dump : public FieldVisitor {
  public:
    void field(MZ_Specification n, int &v) override { add(n, std::to_string(v)); }
    void field(MZ_Specification n, int64_t &v) override { add(n, std::to_string(v)); }
    void field(MZ_Specification n, double &v) override { add(n, std::to_string(v)); }
    void field(MZ_Specification n, string &v) override { add(n, v.data()); }
    void field(MZ_Specification n, Vector<string> &v) override {
        std::string all;
        // Each entry is followed by a comma, so a list with one empty text gives "," and stays
        // different from an empty list.
        for (int i = 0; i < v.size(); i++) all += std::string(v[i].data()) + ",";
        add(n, all);
    }
    void field(MZ_Specification n, Vector<int> &v) override {
        std::string all;
        for (int i = 0; i < v.size(); i++) all += std::to_string(v[i]) + ",";
        add(n, all);
    }
    bool needs_object(MZ_Specification) const override { return false; }
    // An object's own fields are part of the text.
    void object(MZ_Specification n, Context *o) override {
        // An absent object is written as a word of its own, so an object present on one side and
        // missing on the other makes the texts differ.
        if (o == nullptr) return add(n, "none");
        Dump inner;
        // A nested object goes through the same visitor class, to whatever depth it has, and ends
        // up in braces so its fields cannot run into those of the outer object.
        o->visit_fields(inner);
        add(n, "{" + inner.text + "}");
    }
    std::string text;

  private:
    void add(MZ_Specification n, const std::string &v) {
        text += std::to_string(static_cast<int>(n)) + "=" + v + ";";
    }
};

std::string dump(Context &c) {
    Dump d;
    c.visit_fields(d);
    return d.text;
}

// Owns the bytes that pass from writer to reader. Copying is ruled out because two copies would
// free the same block; declaring that takes away the implicit default constructor, hence the
// explicit one.
struct Wire {
    datum block{nullptr, 0};
    Wire() = default;
    Wire(const Wire &) = delete;
    ~Wire() { std::free(block.dptr); }
};

// A StepVars record written item by item: (number, value) pairs, each
// value an element the writer frees.
struct Item {
    int specno;
    // Makes a fresh element at each call, so a table of cases can be written without any element
    // being shared or freed twice.
    std::function<Element *()> value;
};

// Returns void because the ASSERT macros need it. A failed one leaves this function alone, and the
// calling test goes on with whatever was written.
void write_items(Wire &w, const std::vector<Item> &items) {
    MzStream out(&w.block, 0);
    int type = MZ_StepVars;
    ASSERT_TRUE(out.route(type));
    for (const Item &i : items) {
        int tag = i.specno;
        ASSERT_TRUE(out.route(tag));
        Element *e = i.value();
        ASSERT_TRUE(Element::route_encode(out, e));
        // Encoding leaves the element with the caller, so it is given up here once its bytes are
        // out.
        Element::discard(e);
    }
    // A specification number of 0 tells the reader that the object has no more items.
    int end = 0;
    ASSERT_TRUE(out.route(end));
    ASSERT_TRUE(out.endofrecord(1));
}

// Decodes the record into the object; the decoder's result.
int read_into(Wire &w, StepVars &into) {
    // Each call opens a new stream at the start of the block, so one record can be read into
    // several objects in turn.
    MzStream in(&w.block, 1);
    // The decoder takes a reference to the pointer; since it points at an existing object, that
    // object is filled.
    Element *target = &into;
    return Element::route_decode(in, target);
}

Element *text(const char *t) { return new StringElement(string(t)); }
Element *number(int n) { return new IntegerElement(n); }
Element *limit(int resource, int64_t hard, int64_t soft) {
    MzLimit *l = new MzLimit(resource);
    l->_hard = hard;
    l->_soft = soft;
    return l;
}
Element *texts(std::initializer_list<const char *> items) {
    Vector<string> v;
    for (const char *t : items) v.insert(string(t));
    return Element::allocate_array(MZ_StringElement, &v);
}

class ContextTest : public ::testing::Test {
  protected:
    // The count is taken before the test makes its objects and compared after they have been
    // released, so a limit or other nested object dropped by a refused read would show up as a
    // leak.
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

TEST_F(ContextTest, ValuesStoredTogetherEndAsStoredOneAtATime) {
    // The items are listed in wire order, which is the point of most cases: the single walk
    // follows the described order, while a sender may use another one, repeat a number, leave gaps
    // or put objects in between.
    struct Case {
        const char *what;
        std::vector<Item> items;
        bool ok;
    };
    const Case cases[] = {
        {"texts, lazy texts, numbers and lists",
         {{MZ_StepVarsClass, [] { return text("short"); }},
          {MZ_StepVarsAccount, [] { return text("acct7"); }},
          {MZ_StepVarsHold, [] { return number(2); }},
          {MZ_StepVarsComment, [] { return text("a comment"); }},
          {MZ_StepVarsUserPriority, [] { return number(77); }},
          {MZ_StepVarsZbUserList,
           [] {
               return texts({"ann", "bob"});
           }},
          {MZ_StepVarsEnvCopy, [] { return number(1); }}},
         true},
        {"out of the described order",
         {{MZ_StepVarsEnvCopy, [] { return number(1); }},
          {MZ_StepVarsUserPriority, [] { return number(5); }},
          {MZ_StepVarsClass, [] { return text("late"); }}},
         true},
        {"a number sent twice: the last value holds",
         {{MZ_StepVarsClass, [] { return text("first"); }},
          {MZ_StepVarsHold, [] { return number(1); }},
          {MZ_StepVarsClass, [] { return text("second"); }}},
         true},
        {"a number sent three times among others: the last value holds",
         {{MZ_StepVarsClass, [] { return text("first"); }},
          {MZ_StepVarsHold, [] { return number(1); }},
          {MZ_StepVarsClass, [] { return text("second"); }},
          {MZ_StepVarsAccount, [] { return text("acct"); }},
          {MZ_StepVarsClass, [] { return text("third"); }}},
         true},
        {"in the described order with gaps between them",
         {{MZ_StepVarsClass, [] { return text("batch"); }},
          {MZ_StepVarsGroup, [] { return text("grp"); }},
          {MZ_StepVarsHold, [] { return number(3); }},
          {MZ_StepVarsShell, [] { return text("/bin/sh"); }},
          {MZ_StepVarsOutput, [] { return text("out.txt"); }}},
         true},
        {"one value ahead of its turn, the others in order after it",
         {{MZ_StepVarsAccount, [] { return text("early"); }},
          {MZ_StepVarsClass, [] { return text("batch"); }},
          {MZ_StepVarsGroup, [] { return text("grp"); }},
          {MZ_StepVarsHold, [] { return number(4); }},
          {MZ_StepVarsShell, [] { return text("/bin/ksh"); }}},
         true},
        {"a value of the wrong kind is refused",
         {{MZ_StepVarsClass, [] { return text("kept?"); }},
          {MZ_StepVarsHold, [] { return text("not a number"); }}},
         false},
        {"a list where a number stands is refused",
         {{MZ_StepVarsUserPriority, [] { return texts({"x"}); }}},
         false},
        {"objects between the values",
         {{MZ_StepVarsClass, [] { return text("batch"); }},
          {MZ_StepVarsWallClockLimit, [] { return limit(MzLimit::RES_WALL_CLOCK, 3600, 1800); }},
          {MZ_StepVarsHold, [] { return number(2); }},
          {MZ_StepVarsAccount, [] { return text("acct9"); }},
          {MZ_StepVarsCkptTimeLimit, [] { return limit(MzLimit::RES_CKPT_TIME, 60, 30); }},
          {MZ_StepVarsComment, [] { return text("after two objects"); }},
          {MZ_StepVarsJobCpuLimit, [] { return limit(MzLimit::RES_JOB_CPU, 90, 80); }}},
         true},
        {"a number sent before and after an object: the last value holds",
         {{MZ_StepVarsClass, [] { return text("first"); }},
          {MZ_StepVarsWallClockLimit, [] { return limit(MzLimit::RES_WALL_CLOCK, 100, 50); }},
          {MZ_StepVarsClass, [] { return text("second"); }}},
         true},
        {"a refused value before an object refuses the record",
         {{MZ_StepVarsHold, [] { return text("not a number"); }},
          {MZ_StepVarsWallClockLimit, [] { return limit(MzLimit::RES_WALL_CLOCK, 100, 50); }},
          {MZ_StepVarsClass, [] { return text("after"); }}},
         false},
        {"an object of the wrong kind after values refuses the record",
         {{MZ_StepVarsClass, [] { return text("kept?"); }},
          {MZ_StepVarsWallClockLimit, [] { return text("not a limit"); }},
          {MZ_StepVarsHold, [] { return number(1); }}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Wire w;
        write_items(w, c.items);
        StepVars *together = new StepVars();
        OneAtATime *alone = new OneAtATime();
        // The test holds a reference while it uses the object; the rel_ref() at the end drops the
        // last one and frees it. Plain delete would go round the counting.
        together->get_ref("test");
        alone->get_ref("test");
        int got_together = read_into(w, *together);
        int got_alone = read_into(w, *alone);
        // The reference class is checked against the table as well, so the two ways cannot agree
        // on a wrong verdict without the test noticing.
        EXPECT_EQ(got_alone != 0, c.ok);
        EXPECT_EQ(got_together != 0, c.ok);
        // The fields are not compared after a refusal. Storing each value as it arrives may
        // already have set the class to "kept?" when the bad value turns up, so the two objects
        // need not be equal then.
        if (c.ok) {
            EXPECT_EQ(dump(*together), dump(*alone));
        }
        together->rel_ref("test");
        alone->rel_ref("test");
    }
}

// A record refused half-way leaves nothing of its values behind: the next
// records read on the thread, of the same class and another one, get
// their own values and nothing of it.
TEST_F(ContextTest, ARefusedRecordLeavesNothingForTheNextOne) {
    Wire refused, good;
    // Three good values come before the bad one, so there is something pending at the moment the
    // record is refused. That is what must not reach the next object.
    write_items(refused, {{MZ_StepVarsClass, [] { return text("refused"); }},
                          {MZ_StepVarsAccount, [] { return text("acct-refused"); }},
                          {MZ_StepVarsComment, [] { return text("from the refused one"); }},
                          {MZ_StepVarsHold, [] { return text("not a number"); }}});
    write_items(good, {{MZ_StepVarsGroup, [] { return text("grp"); }},
                       {MZ_StepVarsHold, [] { return number(1); }}});
    // Repeating the pair of reads also catches leftovers that need more than one refused record to
    // show.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        StepVars *first = new StepVars();
        first->get_ref("test");
        EXPECT_EQ(read_into(refused, *first), 0);
        first->rel_ref("test");

        StepVars *together = new StepVars();
        OneAtATime *alone = new OneAtATime();
        together->get_ref("test");
        alone->get_ref("test");
        EXPECT_NE(read_into(good, *together), 0);
        EXPECT_NE(read_into(good, *alone), 0);
        EXPECT_EQ(dump(*together), dump(*alone));
        // The good record has no class and the refused one had "refused", so anything but an empty
        // text here would have leaked from one record into the next.
        EXPECT_EQ(together->step_class, string(""));
        together->rel_ref("test");
        alone->rel_ref("test");
    }
}

// A machine record, whose values are stored together, reads as it would
// value by value.
class MachineOneAtATime : public MzMachine {
  public:
    MachineOneAtATime() : MzMachine(string("")) {}
    bool stores_values_together() const override { return false; }
};

TEST_F(ContextTest, AMachineRecordReadsAsValueByValue) {
    MzMachine *sent = new MzMachine(string("node7.example"));
    sent->get_ref("test");
    // The values set here cover an integer, a floating number, texts, a list of texts and a list
    // of integers, so each of these kinds passes through the common store.
    sent->cpus = 12;
    sent->load_average = 1.5;
    sent->startd_state = "Idle";
    sent->architecture = "x86_64";
    sent->feature_list.insert(string("fast"));
    sent->status_class_names.insert(string("batch"));
    sent->status_class_configured.insert(4);
    Wire w;
    {
        MzStream out(&w.block, 0);
        ASSERT_TRUE(Element::route_encode(out, sent));
        ASSERT_TRUE(out.endofrecord(1));
    }
    MzMachine *together = new MzMachine(string(""));
    MachineOneAtATime *alone = new MachineOneAtATime();
    together->get_ref("test");
    alone->get_ref("test");
    // The casts give both pointers one type, which the braced list needs. Each object gets its own
    // stream over the same block and so reads the record from its beginning.
    for (Context *into : {static_cast<Context *>(together), static_cast<Context *>(alone)}) {
        MzStream in(&w.block, 1);
        Element *target = into;
        EXPECT_EQ(1, Element::route_decode(in, target));
    }
    EXPECT_EQ(dump(*together), dump(*alone));
    // Comparing with the sender too matters, because both ways of reading could drop the same
    // field and still agree with each other.
    EXPECT_EQ(dump(*together), dump(*sent));
    together->rel_ref("test");
    alone->rel_ref("test");
    sent->rel_ref("test");
}

TEST_F(ContextTest, AnEncodedObjectDecodesToTheSameFields) {
    StepVars *sent = new StepVars();
    sent->get_ref("test");
    sent->step_class = "batch";
    sent->account = "proj";
    sent->hold = 1;
    sent->user_priority = 90;
    sent->comment = "nightly";
    sent->zb_user_list.insert(string("carol"));
    Wire w;
    {
        MzStream out(&w.block, 0);
        ASSERT_TRUE(Element::route_encode(out, sent));
        ASSERT_TRUE(out.endofrecord(1));
    }
    StepVars *got = new StepVars();
    got->get_ref("test");
    ASSERT_TRUE(read_into(w, *got));
    EXPECT_EQ(dump(*got), dump(*sent));
    // A check against the literal value, independent of dump(): if the class were lost on both
    // sides of the comparison above, this line would still fail.
    EXPECT_STREQ(got->step_class.data(), "batch");
    sent->rel_ref("test");
    got->rel_ref("test");
}

// Reads the items written into the object by its own route; its result.
int read_items(Context &into, const std::vector<Item> &items) {
    Wire w;
    {
        MzStream out(&w.block, 0);
        for (const Item &i : items) {
            int tag = i.specno;
            if (!out.route(tag)) return -1;
            Element *e = i.value();
            int ok = Element::route_encode(out, e);
            Element::discard(e);
            if (!ok) return -1;
        }
        int end = 0;
        if (!out.route(end) || !out.endofrecord(1)) return -1;
    }
    MzStream in(&w.block, 1);
    return into.route(in);
}

// A field described under a number the stream may not carry is still
// refused when it arrives, as any unknown number is.
class Stray : public Context {
  public:
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override {
        v.field(static_cast<MZ_Specification>(999999), number);
        v.field(MZ_StepVarsClass, name);
    }
    int number = 0;
    string name;
};

TEST_F(ContextTest, AnItemOfANumberOutsideTheTableIsRefusedEvenWhenDescribed) {
    // The rest of the test means something just as long as this number stays out of the table, so
    // it stops here if somebody adds it.
    ASSERT_FALSE(specification_known(999999));
    Stray *s = new Stray();
    s->get_ref("test");
    // The known item comes first and is fine; the record is refused because of the second. The 5
    // sent with it must not have been stored, so number is still 0.
    EXPECT_EQ(0, read_items(*s, {{MZ_StepVarsClass, [] { return text("kept"); }},
                                 {999999, [] { return number(5); }}}));
    EXPECT_EQ(0, s->number);
    Stray *t = new Stray();
    t->get_ref("test");
    // The same class reads a record without the bad number, which shows that the refusal came from
    // the arriving item and not from the field being described.
    EXPECT_EQ(1, read_items(*t, {{MZ_StepVarsClass, [] { return text("kept"); }}}));
    EXPECT_STREQ("kept", t->name.data());
    s->rel_ref("test");
    t->rel_ref("test");
}

}  // namespace

// A limit in a step's variables, written field by field: (number, type
// code, value) with the value a number, or a text for MZ_StringElement.
struct LimitField {
    int specno;
    int type;
    int64_t value;
};

// Writes a step's variables that hold one limit and one text after it. The limit's type code is a
// parameter, so a case can put the wrong kind of limit under a field's number.
void write_limit(Wire &w, int field, int type, const std::vector<LimitField> &fields) {
    MzStream out(&w.block, 0);
    // In wire order: the type of the whole record, the number of the field that holds the limit,
    // and the type code of the limit itself.
    int words[] = {MZ_StepVars, field, type};
    for (int &x : words) ASSERT_TRUE(out.route(x));
    for (const LimitField &f : fields) {
        int head[] = {f.specno, f.type};
        for (int &x : head) ASSERT_TRUE(out.route(x));
        // The type code decides how wide the value goes out. The same -1 can be sent as 64 bits or
        // as 32, and the reader must end with the same limit. For a text the value in the table is
        // not used.
        if (f.type == MZ_Int64Element) {
            int64_t v = f.value;
            ASSERT_TRUE(out.route(v));
        } else if (f.type == MZ_StringElement) {
            string t("text");
            ASSERT_TRUE(out.route(t));
        } else {
            int v = static_cast<int>(f.value);
            ASSERT_TRUE(out.route(v));
        }
    }
    // The end of the limit, then one more value of the variables.
    int tail[] = {0, MZ_StepVarsClass, MZ_StringElement};
    for (int &x : tail) ASSERT_TRUE(out.route(x));
    string after("after");
    ASSERT_TRUE(out.route(after));
    int end = 0;
    ASSERT_TRUE(out.route(end));
    ASSERT_TRUE(out.endofrecord(1));
}

// A limit written as it is encoded (every field once, in order, of its
// own type) is taken from the stream's bytes at once; the same values in
// any other form are read the long way. Both end the same, with the
// values after the limit read from the right place, and a form the long
// way refuses is refused.
TEST_F(ContextTest, ALimitTakenAtOnceEndsAsOneReadTheLongWay) {
    const int I = MZ_IntegerElement, L = MZ_Int64Element, S = MZ_StringElement;
    using F = std::vector<LimitField>;
    // Gives the five fields in the order and of the types an encoded process limit has, the form
    // that can be taken at once. The second list of a case carries the same values in some other
    // form.
    auto process = [](int resource, int64_t hard, int64_t soft, int flag, int source) {
        return F{{MZ_LimitResource, MZ_IntegerElement, resource},
                 {MZ_LimitHard, MZ_Int64Element, hard},
                 {MZ_LimitSoft, MZ_Int64Element, soft},
                 {MZ_ProcessLimitFlag, MZ_IntegerElement, flag},
                 {MZ_ProcessLimitSource, MZ_IntegerElement, source}};
    };
    struct Case {
        const char *what;
        int field, type;
        F encoded, other;  // other: empty when the case is a refusal
        bool ok;
        // What hasProcessLimits() must say after reading. It is true for the core limit with its
        // flag set and for the open files limit that names another resource, and false for the
        // unset stack limit and for the plain wall clock limit.
        bool keeps_process_limits;
    };
    // The first four cases are pairs that must end equal. In one, the resource is sent as 99 and
    // later as RES_CPU, and the last one holds. In the wall clock pair just the soft 1800 is sent,
    // so the resource and the hard value of -1 must already be there in a new limit. The other
    // four are refusals.
    const Case cases[] = {
        {"a process limit set, its fields in another order", MZ_StepVarsCoreProcLimit,
         MZ_ProcessLimit, process(MzLimit::RES_CORE, 1LL << 40, 50, 1, 2),
         F{{MZ_ProcessLimitSource, I, 2},
           {MZ_LimitSoft, L, 50},
           {MZ_LimitResource, I, MzLimit::RES_CORE},
           {MZ_LimitHard, L, 1LL << 40},
           {MZ_ProcessLimitFlag, I, 1}},
         true, true},
        {"a process limit unset, its hard value as a 32-bit number", MZ_StepVarsSavedStackLimit,
         MZ_ProcessLimit, process(MzLimit::RES_STACK, -1, -1, 0, 0),
         F{{MZ_LimitResource, I, MzLimit::RES_STACK},
           {MZ_LimitHard, I, -1},
           {MZ_LimitSoft, L, -1},
           {MZ_ProcessLimitFlag, I, 0},
           {MZ_ProcessLimitSource, I, 0}},
         true, false},
        {"a process limit of another resource than its field's, a field sent twice",
         MZ_StepVarsNofileProcLimit, MZ_ProcessLimit, process(MzLimit::RES_CPU, -1, -1, 0, 0),
         F{{MZ_LimitResource, I, 99},
           {MZ_LimitHard, L, -1},
           {MZ_LimitSoft, L, -1},
           {MZ_ProcessLimitFlag, I, 0},
           {MZ_ProcessLimitSource, I, 0},
           {MZ_LimitResource, I, MzLimit::RES_CPU}},
         true, true},
        {"a wall clock limit, a field left out and one value given", MZ_StepVarsWallClockLimit,
         MZ_Limit,
         F{{MZ_LimitResource, I, MzLimit::RES_WALL_CLOCK},
           {MZ_LimitHard, L, -1},
           {MZ_LimitSoft, L, 1800}},
         F{{MZ_LimitSoft, L, 1800}}, true, false},
        {"a process limit where a plain limit stands",
         MZ_StepVarsJobCpuLimit,
         MZ_ProcessLimit,
         process(MzLimit::RES_JOB_CPU, 5, 5, 0, 0),
         {},
         false,
         false},
        {"a plain limit where a process limit stands",
         MZ_StepVarsCpuProcLimit,
         MZ_Limit,
         F{{MZ_LimitResource, I, MzLimit::RES_CPU}, {MZ_LimitHard, L, 5}, {MZ_LimitSoft, L, 5}},
         {},
         false,
         false},
        {"a text for the hard value",
         MZ_StepVarsDataProcLimit,
         MZ_ProcessLimit,
         F{{MZ_LimitResource, I, MzLimit::RES_DATA},
           {MZ_LimitHard, S, 0},
           {MZ_LimitSoft, L, 5},
           {MZ_ProcessLimitFlag, I, 0},
           {MZ_ProcessLimitSource, I, 0}},
         {},
         false,
         false},
        {"a field the limit does not have",
         MZ_StepVarsCkptTimeLimit,
         MZ_Limit,
         F{{MZ_LimitResource, I, MzLimit::RES_CKPT_TIME},
           {MZ_LimitHard, L, 5},
           {MZ_LimitSoft, L, 5},
           {MZ_ProcessLimitFlag, I, 0}},
         {},
         false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Wire encoded;
        write_limit(encoded, c.field, c.type, c.encoded);
        StepVars *taken = new StepVars();
        taken->get_ref("test");
        // For a refusal this is the whole check: the record is not accepted, and the fixture finds
        // out whether a limit made on the way was left behind.
        EXPECT_EQ(read_into(encoded, *taken) != 0, c.ok);
        if (c.ok) {
            Wire other;
            write_limit(other, c.field, c.type, c.other);
            StepVars *read = new StepVars();
            OneAtATime *alone = new OneAtATime();
            read->get_ref("test");
            alone->get_ref("test");
            // Three objects are compared. taken reads the encoded form, read gets the other form,
            // and alone reads the encoded form storing value by value, so both the form and the
            // way of storing vary against the same result.
            EXPECT_NE(read_into(other, *read), 0);
            EXPECT_NE(read_into(encoded, *alone), 0);
            EXPECT_EQ(dump(*taken), dump(*read));
            EXPECT_EQ(dump(*taken), dump(*alone));
            EXPECT_EQ(taken->step_class, string("after"));
            EXPECT_EQ(taken->hasProcessLimits(), c.keeps_process_limits);
            EXPECT_EQ(read->hasProcessLimits(), c.keeps_process_limits);
            read->rel_ref("test");
            alone->rel_ref("test");
        }
        taken->rel_ref("test");
    }
}

// A record of every plain kind of field, for the bytes a writer puts out.
class EveryKind : public Context {
  public:
    void describe(FieldVisitor &v) override {
        v.field(MZ_StepVarsHold, number);
        v.field(MZ_StepVarsUserPriority, big);
        v.field(MZ_StepVarsClass, name);
        v.field(MZ_StepVarsAccount, other);
        v.field(MZ_StepVarsComment, empty);
    }
    int number = 0;
    int64_t big = 0;
    // The last text is left empty in all cases, so a text of length zero is part of each record.
    string name, other, empty;
};

// An object's fields go out as the bytes of each number, type code and
// value written one item at a time, whether a field lies in one piece of
// the record's buffer or across its end (thousands of records in a row).
TEST_F(ContextTest, AWrittenRecordIsTheBytesOfItsItemsOneByOne) {
    // The lengths are chosen around XDR's rule that text is filled up to a multiple of four bytes:
    // "abcd" needs none, "abc" one and "batch" three. The 255, 256 and 70000 cases test where a
    // long text is handled differently.
    struct Case {
        const char *what;
        int number;
        int64_t big;
        const char *name;
        int other_length;
    } cases[] = {
        {"small values", 3, 5, "batch", 1},
        {"extremes", INT_MIN, INT64_MIN, "", 0},
        {"more extremes", INT_MAX, INT64_MAX, "abc", 3},
        {"a text of each padding", -1, int64_t(1) << 40, "abcd", 7},
        {"the longest short text", 0, -1, "x", 255},
        {"the shortest long text", 7, 7, "y", 256},
        {"a text of many pieces", 1, 2, "z", 70000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EveryKind *sent = new EveryKind();
        sent->get_ref("test");
        sent->number = c.number;
        sent->big = c.big;
        sent->name = c.name;
        sent->other = string(std::string(static_cast<size_t>(c.other_length), 'q').c_str());
        // Many small records in one stream make fields land at different places relative to the
        // end of the buffer, including across it. With a text of 70000 characters three records
        // are enough for that.
        const int records = c.other_length > 1000 ? 3 : 3000;
        Wire fused, by_item;
        {
            MzStream out(&fused.block, 0);
            // route() writes the items and the closing 0 without a type code, so the hand-written
            // side has none either.
            for (int i = 0; i < records; i++) ASSERT_TRUE(sent->route(out));
            ASSERT_TRUE(out.endofrecord(1));
        }
        {
            MzStream out(&by_item.block, 0);
            // Each word on its own, each text's bytes the record library's way.
            auto put_text = [&out](int tag, const string &t) {
                int type = MZ_StringElement;
                // A text goes out as its length followed by its bytes, with padding added by the
                // opaque call. The const_cast is needed because that call takes a writable
                // pointer, as it serves reading and writing alike.
                u_int len = static_cast<u_int>(t.length());
                return out.route(tag) && out.route(type) && xdr_u_int(out.xdrs(), &len) &&
                       mz_xdr_opaque(out.xdrs(), const_cast<char *>(t.data()), len);
            };
            for (int i = 0; i < records; i++) {
                int tag = MZ_StepVarsHold, type = MZ_IntegerElement, v = sent->number;
                ASSERT_TRUE(out.route(tag) && out.route(type) && out.route(v));
                tag = MZ_StepVarsUserPriority;
                type = MZ_Int64Element;
                // A 64-bit value goes out as two words, the high one first. For 1 shifted left by
                // 40 that is 256 and then 0; for -1 both words are -1. The shift is done on the
                // unsigned value so that the sign plays no part in it.
                int hi = static_cast<int>(static_cast<uint64_t>(sent->big) >> 32);
                int lo = static_cast<int>(sent->big);
                ASSERT_TRUE(out.route(tag) && out.route(type) && out.route(hi) && out.route(lo));
                ASSERT_TRUE(put_text(MZ_StepVarsClass, sent->name));
                ASSERT_TRUE(put_text(MZ_StepVarsAccount, sent->other));
                ASSERT_TRUE(put_text(MZ_StepVarsComment, sent->empty));
                int end = 0;
                ASSERT_TRUE(out.route(end));
            }
            ASSERT_TRUE(out.endofrecord(1));
        }
        // The sizes must agree before the bytes are compared, since memcmp reads the same number
        // of bytes from both blocks.
        ASSERT_EQ(fused.block.dsize, by_item.block.dsize);
        EXPECT_EQ(0, memcmp(fused.block.dptr, by_item.block.dptr, fused.block.dsize));
        sent->rel_ref("test");
    }
}
