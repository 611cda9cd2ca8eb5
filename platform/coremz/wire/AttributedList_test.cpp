// Association lists: finding by identity, both wire forms, and how a
// receiver obtains the objects of arriving entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "coremz/wire/AttributedList.h"

namespace {

constexpr int HOST_TYPE = MZ_MetaFirst + 1;
constexpr int USAGE_TYPE = MZ_MetaFirst + 2;

// An object the process may already know by name.
class Host : public Context {
  public:
    explicit Host(const string &n = string()) : name(n) {}
    int sub_type() const override { return HOST_TYPE; }
    Element *key() override { return allocate_string(name); }
    // The list finds the entry to update through this; a key that is not a string matches no host.
    int matches(Element *k) override {
        string t;
        if (!k || k->type() != MZ_StringElement) return 0;
        k->to_string(t);
        return t == name;
    }
    // FastEntryOfAnotherTypeIsRefused writes an entry by hand in this order, name before load, so
    // the two must change together.
    int routeFastPath(MzStream &s) override { return s.route(name) && s.route(load); }
    // The object goes out with a reference of its own, which the list gives back once its
    // association holds one. A null result fails the read.
    static Host *locate(Element &k) {
        string t;
        k.to_string(t);
        auto it = known.find(std::string(t.data()));
        if (it == known.end()) return nullptr;
        it->second->get_ref("locate");
        return it->second;
    }
    // No reference is taken here: the association's is the first, and the object goes when that
    // one is released.
    static Host *allocate(Element &k) {
        if (!allow_allocate) return nullptr;
        string t;
        k.to_string(t);
        return new Host(t);
    }
    string name;
    int load = 0;
    // The map holds bare pointers; a test that enters a host takes the reference for it and must
    // clear the entry before releasing that.
    static std::map<std::string, Host *> known;
    static bool allow_allocate;

  protected:
    void describe(FieldVisitor &v) override {
        v.field(MZ_NodeName, name);
        v.field(MZ_NodeIndex, load);
    }
};
std::map<std::string, Host *> Host::known;
bool Host::allow_allocate = true;

class Usage : public Context {
  public:
    int sub_type() const override { return USAGE_TYPE; }
    int routeFastPath(MzStream &s) override { return s.route(count); }
    int count = 0;

  protected:
    void describe(FieldVisitor &v) override { v.field(MZ_NodeInitiatorCount, count); }
};

typedef AttributedList<Host, Usage> HostList;

// Owns the bytes the writing stream leaves in block. A block that was never filled stays null,
// which free accepts.
struct Wire {
    datum block{nullptr, 0};
    ~Wire() { std::free(block.dptr); }
};

// Compares the number of live Context objects before and after each test, so a reference kept too
// long shows up as a failure, also after reads that end early.
class AttributedListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        live_at_start = Context::live_objects();
        // The flag is static and would otherwise carry over from a test that turned it off.
        Host::allow_allocate = true;
    }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }

    // Load and count follow from the name, so "bb" becomes "bb:2:20" in contents() and a value
    // that arrived differs from a fresh record's zeros.
    static void fill(HostList &l, std::initializer_list<const char *> names) {
        for (const char *n : names) {
            Host *h = new Host(n);
            h->load = static_cast<int>(std::strlen(n));
            l.add(*h)->_attribute->count = h->load * 10;
        }
    }
    static std::vector<std::string> contents(HostList &l) {
        std::vector<std::string> out;
        UiLink<HostList::AttributedAssociation> *cur = nullptr;
        for (int i = 0; i < l.count(); i++) {
            auto *a = l._associations.next(cur);
            out.push_back(std::string(a->_object->name.data()) + ":" +
                          std::to_string(a->_object->load) + ":" +
                          std::to_string(a->_attribute->count));
        }
        return out;
    }
    // Gives -1 when writing fails, otherwise the reader's own result. The merge mode is set on the
    // writing stream alone, so the receiver can learn it only from the data.
    static int send(HostList &from, HostList &into, int mode, bool fast) {
        Wire w;
        {
            MzStream out(&w.block, 0);
            out.list_merge_mode = mode;
            if (!(fast ? from.routeFastPath(out) : Element::route_encode(out, &from)) ||
                !out.endofrecord(1))
                return -1;
        }
        MzStream in(&w.block, 1);
        if (fast) return into.routeFastPath(in);
        // With a target given, the decode reads into the existing list, so its entries are there
        // to be merged with.
        Element *target = &into;
        return Element::route_decode(in, target);
    }
    int live_at_start = 0;
};

// The link at position i (0 = first).
UiLink<HostList::AttributedAssociation> *link_at(HostList &l, int i) {
    UiLink<HostList::AttributedAssociation> *cur = nullptr;
    // A null cursor steps to the first link, so position i takes i + 1 steps.
    for (int k = 0; k <= i; k++) l._associations.next(cur);
    return cur;
}

TEST_F(AttributedListTest, FindWalksRoundFromTheCursor) {
    HostList l;
    UiLink<HostList::AttributedAssociation> *cur = nullptr;
    // It may live on the stack because it is only searched for: no association ever takes or
    // releases a reference on it.
    Host stranger("x");
    EXPECT_EQ(l.find(stranger, cur), 0);
    EXPECT_EQ(cur, nullptr);
    fill(l, {"a", "bb", "ccc", "dd"});
    Host &first = *link_at(l, 0)->element->_object;
    Host &third = *link_at(l, 2)->element->_object;
    cur = nullptr;
    EXPECT_EQ(l.find(third, cur), 1);
    EXPECT_EQ(cur, link_at(l, 2));
    // The search begins with the cursor's own link, so a repeated call finds the same entry
    // without moving.
    EXPECT_EQ(l.find(third, cur), 1);
    EXPECT_EQ(cur, link_at(l, 2));
    // From the fourth link the walk wraps round to the first.
    cur = link_at(l, 3);
    EXPECT_EQ(l.find(first, cur), 1);
    EXPECT_EQ(cur, link_at(l, 0));
    // An object with an equal name is not the same object.
    Host twin("ccc");
    // The walk passes links 2, 3 and 0, comes back to 1 and stops with the cursor restored.
    cur = link_at(l, 1);
    EXPECT_EQ(l.find(twin, cur), 0);
    EXPECT_EQ(cur, link_at(l, 1));
}

// The receiver starts with "bb:0:0" and "zz:0:7". Mode 0 drops both and appends what arrives; mode
// 1 updates "bb" in place and puts "a" behind "zz"; mode 2 reads "a" into scratch records and
// drops it.
TEST_F(AttributedListTest, MergeModesInBothForms) {
    struct Case {
        const char *what;
        int mode;
        std::vector<std::string> expected;
    } cases[] = {
        {"0 clears and appends", 0, {"a:1:10", "bb:2:20"}},
        {"1 updates and appends", 1, {"bb:2:20", "zz:0:7", "a:1:10"}},
        {"2 updates only", 2, {"bb:2:20", "zz:0:7"}},
    };
    for (bool fast : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fast ? " fast" : " tagged"));
            HostList sender, receiver;
            fill(sender, {"a", "bb"});
            Host *b = new Host("bb");
            receiver.add(*b);
            Host *z = new Host("zz");
            receiver.add(*z)->_attribute->count = 7;
            ASSERT_EQ(send(sender, receiver, c.mode, fast), 1);
            EXPECT_EQ(contents(receiver), c.expected);
        }
    }
}

TEST_F(AttributedListTest, KnownObjectsAreLinkedNotCopied) {
    Host *known = new Host("bb");
    known->get_ref("table");
    Host::known["bb"] = known;
    {
        HostList sender, receiver;
        fill(sender, {"bb"});
        receiver._locate_by_key = 1;
        // The flag travels with the list and replaces the receiver's, so the sender must have it
        // set as well.
        sender._locate_by_key = 1;
        ASSERT_EQ(send(sender, receiver, 1, false), 1);
        ASSERT_EQ(receiver.count(), 1);
        EXPECT_EQ(link_at(receiver, 0)->element->_object, known);
        // The sender's "bb" is another object with load 2; its fields were read into the known
        // one.
        EXPECT_EQ(known->load, 2);
        EXPECT_EQ(known->display_ref(), 2);  // the table's and the association's
    }
    EXPECT_EQ(known->display_ref(), 1);
    // The entry goes first: the release below gives up the last reference, and the map would be
    // left with a dangling pointer.
    Host::known.clear();
    known->rel_ref("table");
}

TEST_F(AttributedListTest, EntryWithoutAnObjectFailsTheRead) {
    Host::allow_allocate = false;
    HostList sender, receiver;
    fill(sender, {"a"});
    // No entry matches "a" and allocate gives null, so the read ends before anything is added and
    // the count stays 0.
    EXPECT_EQ(send(sender, receiver, 1, false), 0);
    EXPECT_EQ(send(sender, receiver, 1, true), 0);
    EXPECT_EQ(receiver.count(), 0);
}

// With the locate flag an unknown object fails the read even where the
// class could make one: only known objects may be named.
TEST_F(AttributedListTest, LocateFlagNeverFallsBackToMakingObjects) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        HostList sender, receiver;
        fill(sender, {"unknown"});
        sender._locate_by_key = 1;
        EXPECT_EQ(send(sender, receiver, 1, fast), 0);
        EXPECT_EQ(receiver.count(), 0);
        // The same receiver still has the flag from the failed read; the 0 that arrives now
        // overwrites it, and allocate may make the object.
        sender._locate_by_key = 0;
        EXPECT_EQ(send(sender, receiver, 1, fast), 1);
        EXPECT_EQ(receiver.count(), 1);
    }
}

TEST_F(AttributedListTest, LocateSettingBySpecificationNumber) {
    HostList l;
    EXPECT_EQ(l.insert(MZ_AttributedListLocate, Element::allocate_int(1)), 1);
    // An unknown number is also answered with 1 and its value discarded, so the flag must still be
    // 1 rather than 5.
    EXPECT_EQ(l.insert(static_cast<MZ_Specification>(4242), Element::allocate_int(5)), 1);
    EXPECT_EQ(l._locate_by_key, 1);
    Element *e = l.fetch(MZ_AttributedListLocate);
    int v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 1);
    // The fetched element is a new one that belongs to the caller.
    e->deallocate();
    EXPECT_EQ(l.fetch(MZ_JobName), nullptr);
}

// A compact entry must carry its object's type code; anything else ends
// the read before the object is touched.
TEST_F(AttributedListTest, FastEntryOfAnotherTypeIsRefused) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        Wire w;
        {
            MzStream out(&w.block, 0);
            // Written by hand in the order of the fast form: locate value, merge mode, count, then
            // key, type code and the object's fields. Only the type code is wrong.
            int locate = 0, m = mode, n = 1, type = MZ_IntegerElement, load = 5;
            StringElement key(string("bb"));
            string name("bb");
            ASSERT_TRUE(out.route(locate) && out.route(m) && out.route(n) &&
                        Element::route_encode(out, &key) && out.route(type) && out.route(name) &&
                        out.route(load));
            out.endofrecord(1);
        }
        HostList l;
        // "bb" is already in the list, so both modes find it and reach the type check on the
        // matched object. Its load must stay 0, not become the 5 in the data.
        Host *b = new Host("bb");
        l.add(*b);
        MzStream in(&w.block, 1);
        EXPECT_EQ(0, l.routeFastPath(in));
        EXPECT_EQ(0, b->load);
    }
}

// Reading the tagged form leaves the reader's merge mode as it was: a list
// nested in a routed object cannot change its container's mode.
TEST_F(AttributedListTest, TaggedReaderKeepsTheCallersMergeMode) {
    HostList sender, receiver;
    fill(sender, {"a"});
    Wire w;
    {
        MzStream out(&w.block, 0);
        out.list_merge_mode = 0;
        ASSERT_TRUE(Element::route_encode(out, &sender));
        out.endofrecord(1);
    }
    MzStream in(&w.block, 1);
    // The reader's mode differs from the 0 that arrives, so the two can be told apart afterwards.
    in.list_merge_mode = 2;
    Element *target = &receiver;
    ASSERT_EQ(1, Element::route_decode(in, target));
    EXPECT_EQ(2, in.list_merge_mode);
    // The mode that arrived did apply to this list: under the reader's own mode 2 the unmatched
    // "a" would have been dropped.
    EXPECT_EQ(1, receiver.count());
}

// A compact reader that cannot read its settings leaves the stream in
// update-or-append mode.
TEST_F(AttributedListTest, FastReaderWithoutSettingsLeavesModeOne) {
    // With 0 words the locate value is already missing; with 1 it is read and the merge mode is
    // missing.
    for (int words : {0, 1}) {
        SCOPED_TRACE(words);
        Wire w;
        {
            MzStream out(&w.block, 0);
            int locate = 1;
            if (words > 0) out.route(locate);
            out.endofrecord(1);
        }
        HostList l;
        MzStream in(&w.block, 1);
        // Starts at 0 so that the 1 seen afterwards must have been set by the failed read.
        in.list_merge_mode = 0;
        EXPECT_EQ(l.routeFastPath(in), 0);
        EXPECT_EQ(in.list_merge_mode, 1);
    }
}

}  // namespace
