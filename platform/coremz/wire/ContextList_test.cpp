// Object lists: ownership rules, settings by specification number, both
// wire forms and the receiver's merge modes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "coremz/model/ContextFactory.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/MzStream.h"

namespace {

// The fixture registers a maker for this code with the context factory, so that a decoder meeting
// it on the wire can build an Item. Item::sub_type() must return the same number, or a sent
// element would not be rebuilt as an Item.
constexpr int ITEM_TYPE = MZ_MetaFirst;  // a type number for the test's element class

// Raised by each Item destructor, including those of Items a test builds on the stack. A test that
// compares it must therefore start from zero and count just the elements it expects the list to
// give up.
int items_deleted = 0;

// A small element: its key is its id, its data one value.
class Item : public Context {
  public:
    explicit Item(int id = 0, int value = 0) : id(id), value(value) {}
    ~Item() override { items_deleted++; }
    int sub_type() const override { return ITEM_TYPE; }
    Element *key() override { return allocate_int(id); }
    // A null key, or one that does not convert to an int, matches nothing. Going through to_int()
    // is what lets the text "2" or a 64-bit 2 find the element with id 2. Clearing the matching
    // flag makes an element that no key can find.
    int matches(Element *k) override {
        int v = 0;
        return matching && k && k->to_int(v) && v == id;
    }
    // A list asks this while sending; with enabled at 0 the element is left out of both wire
    // forms, which DisabledElementsAreNotSent relies on.
    int enableRoute() override { return enabled; }
    // The same two calls write or read, depending on the direction of the stream, so their order
    // is the layout. The && stops after a failed id and leaves value untouched.
    int routeFastPath(MzStream &s) override { return s.route(id) && s.route(value); }

    int id;
    int value;
    int enabled = 1;
    bool matching = true;

  protected:
    // Names the two values for the tagged form. The numbers merely have to be known
    // specifications; nothing about tasks is meant by them here.
    void describe(FieldVisitor &v) override {
        v.field(MZ_TaskIndex, id);
        v.field(MZ_TaskNumTasks, value);
    }
};

// Counts the list's insert and delete hooks, so a test can tell an element leaving the list
// (deleted) from its memory being freed (items_deleted). The two differ when somebody else still
// holds a reference.
class ItemList : public ContextList<Item> {
  public:
    void actionOnInsert(Item *) override { inserted++; }
    void actionOnDelete(Item *) override { deleted++; }
    int inserted = 0;
    int deleted = 0;
};

// Holds the bytes between a writing and a reading stream. Tests declare it outside the writer's
// scope, because the block has to outlive the writer and is then opened again by the reader. It is
// released with free(), not delete.
struct Wire {
    datum block{nullptr, 0};
    ~Wire() { std::free(block.dptr); }
};

class ContextListTest : public ::testing::Test {
  protected:
    // Runs before each test. The live object count is taken here, before the test makes anything,
    // so that TearDown can compare against it.
    void SetUp() override {
        context_factory()->add_context_allocator(ITEM_TYPE,
                                                 []() -> Context * { return new Item(); });
        items_deleted = 0;
        live_at_start = Context::live_objects();
    }
    // The locals of the test body are already destroyed at this point, so a higher count means a
    // leaked object and a lower one an object freed too often. This is how tests without an
    // explicit check on freeing still cover ownership.
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }

    // ids with values id*10.
    static void fill(ItemList &l, std::initializer_list<int> ids) {
        for (int id : ids) l.insert_last(new Item(id, id * 10));
    }
    // Walks from a null cursor, which makes next() start at the first element, and returns (id,
    // value) pairs in list order. Tests comparing the result therefore check the order of elements
    // as well as their data.
    static std::vector<std::pair<int, int>> contents(ItemList &l) {
        std::vector<std::pair<int, int>> out;
        UiLink<Item> *cur = nullptr;
        for (int i = 0; i < l._list.count(); i++) {
            Item *it = l._list.next(cur);
            out.push_back({it->id, it->value});
        }
        return out;
    }
    // Sends list in the tagged form with merge mode, reads it into into.
    static int send(ItemList &from, ItemList &into, int mode, bool fast = false) {
        // The result separates the two halves of the trip: -1 means the writer failed, while 0 or
        // 1 is the reader's own result. A test expecting 1 thus cannot mistake a broken writer for
        // a refusal.
        Wire w;
        {
            // The inner scope ends the writing stream before the reader is opened on the same
            // block.
            MzStream out(&w.block, 0);
            out.list_merge_mode = mode;
            // route_encode() puts the type code in front of the list; routeFastPath() called
            // directly does not. The reader below has to make the matching choice, or it would
            // take the type code for the first setting.
            int ok = fast ? from.routeFastPath(out) : Element::route_encode(out, &from);
            if (!ok || !out.endofrecord(1)) return -1;
        }
        MzStream in(&w.block, 1);
        // 7 is none of the modes the tests send (0, 1 and 2). A merge that follows the sender's
        // mode must have taken it from the wire, and finding 7 again afterwards shows the reader
        // put its own value back.
        in.list_merge_mode = 7;
        int rc;
        if (fast) {
            rc = into.routeFastPath(in);
        } else {
            Element *target = &into;
            rc = Element::route_decode(in, target);
            EXPECT_EQ(in.list_merge_mode, 7);  // the reader's mode comes back
        }
        return rc;
    }
    int live_at_start = 0;
};

TEST_F(ContextListTest, RemovalFollowsTheListFlags) {
    // The three inputs are whether the list deletes what it removes, whether it holds a reference
    // on each element, and which call empties it. With three elements and no other holder, all
    // four combinations must free all three.
    struct Case {
        int delete_on_remove;
        bool hold;
        bool use_destroy;
        int deleted_expected;
    } cases[] = {
        {1, true, false, 3},   // clearList frees every element
        {0, true, false, 3},   // references released: the list held the last ones
        {1, true, true, 3},    // destroy only releases (the last release frees)
        {1, false, false, 3},  // owned, nobody counts on them
    };
    for (const Case &c : cases) {
        // Packs the flags into decimal digits for the failure message: delete 1, hold true,
        // destroy false reads as 110, and the same flags with destroy as 111.
        SCOPED_TRACE(c.delete_on_remove * 100 + c.hold * 10 + c.use_destroy);
        items_deleted = 0;
        ItemList l;
        l._delete_on_remove = c.delete_on_remove;
        l._hold_references = c.hold;
        fill(l, {1, 2, 3});
        EXPECT_EQ(l.inserted, 3);
        if (c.use_destroy) {
            // The cursor starts at a value that is not null, so finding null after the call shows
            // that destroy() reset it. Starting from null would prove nothing.
            UiLink<Item> *cur = reinterpret_cast<UiLink<Item> *>(1);
            l.destroy(cur);
            EXPECT_EQ(cur, nullptr);
        } else {
            l.clearList();
        }
        // These checks run while the list is still in scope, so the removals are the work of
        // clearList() or destroy() and not of the list's destructor.
        EXPECT_EQ(l.count(), 0);
        EXPECT_EQ(l.deleted, 3);
        EXPECT_EQ(items_deleted, c.deleted_expected);
    }
}

TEST_F(ContextListTest, ElementsOthersHoldSurviveTheList) {
    Item *shared = new Item(5, 50);
    // Stands for a second owner. The counts below show that a new Item starts at zero references:
    // this call makes it 1 and the insertion makes it 2.
    shared->get_ref("other holder");
    {
        ItemList l;
        l._delete_on_remove = 1;
        l.insert_last(shared);
        EXPECT_EQ(shared->display_ref(), 2);
    }
    // The list's destructor gave back its one reference. Although _delete_on_remove was set, the
    // element stays alive because the other holder still counts on it.
    EXPECT_EQ(shared->display_ref(), 1);
    {
        // Neither flag: the list only points at it.
        ItemList l;
        // With references off as well as deletion, inserting and clearing leave the count at 1
        // throughout, yet the delete hook still runs once for the removed element.
        l._hold_references = false;
        l.insert_last(shared);
        l.clearList();
        EXPECT_EQ(shared->display_ref(), 1);
        EXPECT_EQ(l.deleted, 1);
    }
    // This is the last reference, so the element is freed here. Without it the live count in
    // TearDown would be one too high.
    shared->rel_ref("other holder");
}

TEST_F(ContextListTest, SettingsBySpecificationNumber) {
    ItemList l;
    EXPECT_EQ(l._delete_on_remove, 0);
    EXPECT_EQ(l._locate_by_key, 0);
    EXPECT_TRUE(l._hold_references);
    // insert() reports 1 and takes over the element passed to it; the test does not free it. In
    // contrast, the element that fetch() returns below is the caller's to deallocate.
    EXPECT_EQ(l.insert(MZ_ContextListDelete, Element::allocate_int(7)), 1);
    EXPECT_EQ(l.insert(MZ_ContextListLocate, Element::allocate_int(1)), 1);
    Element *e = l.fetch(MZ_ContextListDelete);
    int v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 7);  // stored as received
    e->deallocate();
    // Unknown numbers are reported, ignored, and reading goes on.
    EXPECT_EQ(l.insert(static_cast<MZ_Specification>(4242), Element::allocate_int(1)), 1);
    // The unknown number 4242 has left both settings as the earlier calls set them.
    EXPECT_EQ(l._delete_on_remove, 7);
    EXPECT_EQ(l._locate_by_key, 1);
    // Asking a list for a number it does not keep gives null, not an element holding zero.
    EXPECT_EQ(l.fetch(MZ_JobName), nullptr);
    l._delete_on_remove = 0;
}

TEST_F(ContextListTest, MergeModes) {
    // The sender holds 1, 2 and 3 with values 10, 20 and 30 in each case. The expected pairs are
    // in list order: updated elements keep the receiver's place, and new ones go to the end in the
    // order sent.
    struct Case {
        const char *what;
        int mode;
        std::initializer_list<int> receiver;
        std::vector<std::pair<int, int>> expected;
    } cases[] = {
        {"0 clears and appends", 0, {1, 9}, {{1, 10}, {2, 20}, {3, 30}}},
        {"1 updates and appends", 1, {9, 2}, {{9, 90}, {2, 20}, {1, 10}, {3, 30}}},
        {"2 updates only", 2, {9, 3}, {{9, 90}, {3, 30}}},
        {"2 with no match keeps the list", 2, {8, 9}, {{8, 80}, {9, 90}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ItemList sender, receiver;
        fill(sender, {1, 2, 3});
        fill(receiver, c.receiver);
        // Receiver's data that the sender overwrites.
        UiLink<Item> *cur = nullptr;
        // Marks the elements the sender also has with -1, so a correct value afterwards must have
        // come over the wire. In mode 1 with receiver 9, 2: 9 keeps 90, 2 goes from -1 to 20, then
        // 1 and 3 are appended. Ids 8 and 9 are left alone because the sender has no such elements
        // and their old values must survive.
        while (Item *it = receiver._list.next(cur))
            if (it->id != 9 && it->id != 8) it->value = -1;
        ASSERT_EQ(send(sender, receiver, c.mode), 1);
        EXPECT_EQ(contents(receiver), c.expected);
    }
}

TEST_F(ContextListTest, EmptySenderInModeZeroEmptiesTheReceiver) {
    ItemList sender, receiver;
    fill(receiver, {1, 2});
    // No element arrives, so the clearing must follow from the mode itself and not from reading a
    // first element. Both removed elements are freed, as the receiver held their last references.
    ASSERT_EQ(send(sender, receiver, 0), 1);
    EXPECT_EQ(receiver.count(), 0);
    EXPECT_EQ(items_deleted, 2);
}

TEST_F(ContextListTest, ElementsThatNeverMatchAreAppendedInModeOne) {
    ItemList sender, receiver;
    fill(sender, {1, 2});
    fill(receiver, {1});
    UiLink<Item> *cur = nullptr;
    while (Item *it = receiver._list.next(cur)) it->matching = false;
    ASSERT_EQ(send(sender, receiver, 1), 1);
    // The receiver's old 1 cannot be found, so the sent 1 is added beside it and 2 after it: one
    // old element and two new ones. Mode 1 does not guard against two elements with the same id.
    EXPECT_EQ(receiver.count(), 3);
}

TEST_F(ContextListTest, DisabledElementsAreNotSent) {
    for (bool fast : {false, true}) {
        ItemList sender, receiver;
        fill(sender, {1, 2, 3});
        UiLink<Item> *cur = nullptr;
        // The first call moves the cursor to element 1; the second returns element 2, which is
        // then disabled. The fast form carries a count ahead of its elements, so a skipped element
        // must be missing from that count too, or the reader would look for one more than was
        // sent.
        sender._list.next(cur);
        sender._list.next(cur)->enabled = 0;
        ASSERT_EQ(send(sender, receiver, 0, fast), 1);
        EXPECT_EQ(contents(receiver), (std::vector<std::pair<int, int>>{{1, 10}, {3, 30}}));
    }
}

TEST_F(ContextListTest, FastFormMergesLikeTheTaggedForm) {
    ItemList sender, receiver;
    fill(sender, {1, 2});
    fill(receiver, {2, 5});
    sender._delete_on_remove = 1;
    // Mode 2 updates without adding: the sent 1 has no partner and is dropped, 2 is updated and 5
    // stays. The dropped element has to be freed by the reader, which TearDown checks.
    ASSERT_EQ(send(sender, receiver, 2, true), 1);
    EXPECT_EQ(contents(receiver), (std::vector<std::pair<int, int>>{{2, 20}, {5, 50}}));
    // The receiver's flag started at 0, so the 1 found here came over the wire with the fast
    // form's settings.
    EXPECT_EQ(receiver._delete_on_remove, 1);
    receiver._delete_on_remove = 0;
}

TEST_F(ContextListTest, WriterSendsSettingsAndRestoresLocateSetting) {
    // The sender's own settings are both 1. A stream setting of 0 makes the reader receive 0 in
    // spite of that; 2 and 5 lead to 1, so the stream's number itself is not what gets sent.
    struct Case {
        int locate_setting, delete_setting;
        int expect_locate, expect_delete;
    } cases[] = {{2, 0, 1, 0}, {2, 2, 1, 1}, {0, 5, 0, 1}};
    for (const Case &c : cases) {
        for (bool fast : {false, true}) {
            ItemList sender, receiver;
            sender._locate_by_key = 1;
            sender._delete_on_remove = 1;
            Wire w;
            {
                MzStream out(&w.block, 0);
                out.list_locate_setting = c.locate_setting;
                out.list_delete_setting = c.delete_setting;
                ASSERT_TRUE(fast ? sender.routeFastPath(out) : Element::route_encode(out, &sender));
                // Writing a list may change the stream's locate setting for the lists nested in
                // it. The caller's value has to be back afterwards, or the next list written on
                // the same stream would be sent with the wrong one.
                EXPECT_EQ(out.list_locate_setting, c.locate_setting);
                out.endofrecord(1);
            }
            MzStream in(&w.block, 1);
            Element *target = &receiver;
            ASSERT_TRUE(fast ? receiver.routeFastPath(in) : Element::route_decode(in, target));
            EXPECT_EQ(receiver._locate_by_key, c.expect_locate);
            EXPECT_EQ(receiver._delete_on_remove, c.expect_delete);
            sender._delete_on_remove = 0;
            receiver._delete_on_remove = 0;
        }
    }
}

TEST_F(ContextListTest, LocateSettingRestoredWhenWritingFails) {
    ItemList sender;
    fill(sender, {1});
    MzStream out;  // own buffer, but in decode direction: every write fails
    out.decode();
    out.list_locate_setting = 0;
    // Both forms are called directly, each on a stream that refuses the write. The setting is
    // checked after each call, because an early return that skips restoring it would show up here
    // and not in a successful write.
    EXPECT_FALSE(sender.encode(out));
    EXPECT_EQ(out.list_locate_setting, 0);
    EXPECT_FALSE(sender.encodeFastPath(out));
    EXPECT_EQ(out.list_locate_setting, 0);
}

TEST_F(ContextListTest, ListWithoutEndFailsAndKeepsWhatWasRead) {
    ItemList receiver;
    Wire w;
    {
        MzStream out(&w.block, 0);
        // The list is written by hand: type code, the number that introduces the items, then pairs
        // of key and element. Neither the end text nor the closing 0 follows, so the reader looks
        // for a fourth key and finds the record finished.
        int type = MZ_ContextList, tag = MZ_ContextListItems;
        ASSERT_TRUE(out.route(type) && out.route(tag));
        for (int id = 1; id <= 3; id++) {
            Item it(id, id);
            IntegerElement k(id);
            ASSERT_TRUE(Element::route_encode(out, &k) && Element::route_encode(out, &it));
        }
        out.endofrecord(1);
    }
    MzStream in(&w.block, 1);
    Element *target = &receiver;
    EXPECT_FALSE(Element::route_decode(in, target));
    // Elements are put in the list as they are read, so the failure does not take back the three
    // that came before it.
    EXPECT_EQ(receiver.count(), 3);
}

// A list's delete and locate settings, in every form a writer may send
// them, leave the list as insert() of the same element does; a setting
// cut short after its type code fails the read, as any element cut short.
TEST_F(ContextListTest, SettingsOfEachFormAreTakenAsInsertTakesThem) {
    // WHOLE sends a complete list, AFTER_TYPE stops between the setting's type code and its value,
    // and AFTER_TAG stops right after the specification number.
    enum Cut { WHOLE, AFTER_TYPE, AFTER_TAG };
    struct Case {
        const char *what;
        // A function and not an element, because a case needs fresh ones: for each setting, one is
        // given away to insert() and another is written to the stream.
        std::function<Element *()> make;
        Cut cut;
    } cases[] = {
        {"zero", [] { return Element::allocate_int(0); }, WHOLE},
        {"one", [] { return Element::allocate_int(1); }, WHOLE},
        {"negative", [] { return Element::allocate_int(-5); }, WHOLE},
        {"largest", [] { return Element::allocate_int(INT_MAX); }, WHOLE},
        {"smallest", [] { return Element::allocate_int(INT_MIN); }, WHOLE},
        {"digits", [] { return Element::allocate_string("4"); }, WHOLE},
        {"a word", [] { return Element::allocate_string("no"); }, WHOLE},
        {"64-bit", [] { return Element::allocate_int64(int64_t(1) << 40 | 3); }, WHOLE},
        {"a float", [] { return Element::allocate_float(2.5); }, WHOLE},
        {"an array",
         [] {
             return Element::allocate_array(std::vector<int>{1, 2});
         },
         WHOLE},
        {"an integer cut after its type", [] { return Element::allocate_int(3); }, AFTER_TYPE},
        {"nothing after the number", [] { return Element::allocate_int(3); }, AFTER_TAG},
    };
    for (const Case &c : cases) {
        for (int specno : {int(MZ_ContextListDelete), int(MZ_ContextListLocate)}) {
            SCOPED_TRACE(std::string(c.what) +
                         (specno == MZ_ContextListDelete ? " delete" : " locate"));
            ItemList expected;
            // 9 is a starting value that no case sends, so an untouched setting can be told from
            // one set to 0 or 1. The setting that is not under test must still be 9 at the end.
            expected._delete_on_remove = expected._locate_by_key = 9;
            // The expectation comes from insert() itself, not from a table. If the conversion of
            // texts, floats or arrays changes, the wire reader has to change with it for this test
            // to hold.
            expected.insert(static_cast<MZ_Specification>(specno), c.make());
            Wire w;
            {
                MzStream out(&w.block, 0);
                int type = MZ_ContextList, tag = specno;
                ASSERT_TRUE(out.route(type) && out.route(tag));
                Element *e = c.make();
                if (c.cut == AFTER_TYPE) {
                    int code = e->sub_type();
                    ASSERT_TRUE(out.route(code));
                } else if (c.cut == WHOLE) {
                    ASSERT_TRUE(Element::route_encode(out, e));
                    // A merge mode and the end of the items follow the setting on purpose. If the
                    // reader took too few or too many bytes for the value, these would be read
                    // from the wrong place and the result would not be 1.
                    int mode_tag = MZ_ContextListMergeMode, items_tag = MZ_ContextListItems;
                    IntegerElement mode(1);
                    StringElement end{string(ENDOFCONTEXTLIST)};
                    ASSERT_TRUE(out.route(mode_tag) && Element::route_encode(out, &mode) &&
                                out.route(items_tag) && Element::route_encode(out, &end));
                    // A specification number of 0 ends the list object; the end text before it
                    // ended just the items.
                    int close = 0;
                    ASSERT_TRUE(out.route(close));
                }
                e->deallocate();
                out.endofrecord(1);
            }
            ItemList got;
            got._delete_on_remove = got._locate_by_key = 9;
            MzStream in(&w.block, 1);
            Element *target = &got;
            EXPECT_EQ(Element::route_decode(in, target), c.cut == WHOLE ? 1 : 0);
            if (c.cut == AFTER_TYPE) {
                EXPECT_EQ(std::string(route_failure_reason()),
                          "failed to read the value (" + std::to_string(MZ_IntegerElement) + ")");
            }
            // After a cut the receiver keeps its 9: a value that could not be read in full changes
            // nothing.
            EXPECT_EQ(got._delete_on_remove, c.cut == WHOLE ? expected._delete_on_remove : 9);
            EXPECT_EQ(got._locate_by_key, c.cut == WHOLE ? expected._locate_by_key : 9);
            got._delete_on_remove = expected._delete_on_remove = 0;
        }
    }
}

// Keys of every plain form a writer may send find the same entries, the
// end text ends the list only when it is the whole key, and a key cut
// short fails the read with the reason the element reader gives.
TEST_F(ContextListTest, KeysOfEachFormFindTheirEntries) {
    // The first three choose how the keys 1 to 3 are written. The two CUT forms write key 1 as an
    // integer and then stop inside key 2.
    enum Form { INTEGER, TEXT, INT64, CUT_INTEGER, CUT_TEXT };
    struct Case {
        const char *what;
        Form form;
        const char *extra_key;  // a text key sent before the end, with an item 7
        int rc;
        std::vector<std::pair<int, int>> expected;
        int failed_type;  // the type code the reason names (rc 0)
    } cases[] = {
        {"integer keys", INTEGER, nullptr, 1, {{1, 11}, {2, 21}, {3, 31}}, 0},
        {"texts naming the ids", TEXT, nullptr, 1, {{1, 11}, {2, 21}, {3, 31}}, 0},
        {"64-bit keys", INT64, nullptr, 1, {{1, 11}, {2, 21}, {3, 31}}, 0},
        {"a text like the end text is a key",
         TEXT,
         ".end of context list",
         1,
         {{1, 11}, {2, 21}, {3, 31}, {7, 71}},
         0},
        {"the end text with more after it is a key",
         INTEGER,
         ENDOFCONTEXTLIST "x",
         1,
         {{1, 11}, {2, 21}, {3, 31}, {7, 71}},
         0},
        {"an integer key cut after its type",
         CUT_INTEGER,
         nullptr,
         0,
         {{1, 11}, {2, -1}},
         MZ_IntegerElement},
        {"a text key cut after its type",
         CUT_TEXT,
         nullptr,
         0,
         {{1, 11}, {2, -1}},
         MZ_StringElement},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ItemList receiver;
        // Elements 1 and 2 exist beforehand and 3 does not, so a whole record in mode 1 must both
        // update and append. A key that failed to find its entry would show up as a duplicate at
        // the end of the list.
        fill(receiver, {1, 2});
        UiLink<Item> *cur = nullptr;
        while (Item *it = receiver._list.next(cur)) it->value = -1;
        Wire w;
        {
            MzStream out(&w.block, 0);
            int type = MZ_ContextList, tag = MZ_ContextListMergeMode;
            IntegerElement mode(1);
            ASSERT_TRUE(out.route(type) && out.route(tag) && Element::route_encode(out, &mode));
            tag = MZ_ContextListItems;
            ASSERT_TRUE(out.route(tag));
            for (int id = 1; id <= 3; id++) {
                const bool cut = id == 2 && (c.form == CUT_INTEGER || c.form == CUT_TEXT);
                if (cut) {
                    // Just the type code of key 2 goes out, with no value and no element after it.
                    // The expected contents follow: 1 has been updated to 11, 2 still holds -1 and
                    // 3 never arrives.
                    int code = c.form == CUT_INTEGER ? MZ_IntegerElement : MZ_StringElement;
                    ASSERT_TRUE(out.route(code));
                    break;
                }
                IntegerElement as_int(id);
                StringElement as_text{string(std::to_string(id).c_str())};
                Int64Element as_64(id);
                Element *key = c.form == TEXT    ? static_cast<Element *>(&as_text)
                               : c.form == INT64 ? static_cast<Element *>(&as_64)
                                                 : &as_int;
                // Values end in 1 (11, 21, 31) so that they differ from both the -1 marks and the
                // plain multiples of ten that fill() gives.
                Item it(id, id * 10 + 1);
                ASSERT_TRUE(Element::route_encode(out, key) && Element::route_encode(out, &it));
            }
            if (c.rc == 1) {
                if (c.extra_key != nullptr) {
                    // This text is close to the end text without being equal to it, so it must be
                    // taken as a key. It matches no entry, and item 7 is therefore appended; a
                    // reader that compared just part of the text would stop before it.
                    StringElement key{string(c.extra_key)};
                    Item it(7, 71);
                    ASSERT_TRUE(Element::route_encode(out, &key) &&
                                Element::route_encode(out, &it));
                }
                StringElement end{string(ENDOFCONTEXTLIST)};
                int last = 0;
                ASSERT_TRUE(Element::route_encode(out, &end) && out.route(last));
            }
            out.endofrecord(1);
        }
        MzStream in(&w.block, 1);
        Element *target = &receiver;
        EXPECT_EQ(Element::route_decode(in, target), c.rc);
        EXPECT_EQ(contents(receiver), c.expected);
        if (c.rc == 0) {
            const std::string reason =
                "failed to read the value (" + std::to_string(c.failed_type) + ")";
            EXPECT_EQ(std::string(route_failure_reason()), reason);
        }
    }
}

TEST_F(ContextListTest, ElementsOfOtherTypesAreRefused) {
    ItemList receiver;
    Wire w;
    {
        MzStream out(&w.block, 0);
        int type = MZ_ContextList, tag = MZ_ContextListItems;
        ASSERT_TRUE(out.route(type) && out.route(tag));
        IntegerElement k(1);
        // The list is a Context with its own type code, so what arrives after key 1 is a
        // well-formed object of the wrong class. The receiver must refuse it and stay empty.
        ContextList<Item> other;  // a list is not an Item
        ASSERT_TRUE(Element::route_encode(out, &k) && Element::route_encode(out, &other));
        out.endofrecord(1);
    }
    MzStream in(&w.block, 1);
    Element *target = &receiver;
    EXPECT_FALSE(Element::route_decode(in, target));
    EXPECT_EQ(receiver.count(), 0);
}

constexpr int PART_TYPE = MZ_MetaFirst + 3;   // a class that names its type code
constexpr int OTHER_TYPE = MZ_MetaFirst + 4;  // an object no list of the test takes

int parts_made = 0;
int others_made = 0;

// Inherits the wire layout of Item, so the bytes of an Item can be read into a Part once the type
// code in front says PART_TYPE. write_list_with() depends on this.
class Part : public Item {
  public:
    // This constant is what makes ContextList<Part> the typed list of the tests below: the list
    // can compare a type code with it before building anything. Item has no such member, so
    // ContextList<Item> is the untyped one.
    static constexpr int route_type = PART_TYPE;
    Part() { parts_made++; }
    int sub_type() const override { return route_type; }
};

class Other : public Context {
  public:
    Other() { others_made++; }
    int sub_type() const override { return OTHER_TYPE; }
    int routeFastPath(MzStream &s) override { return s.route(value); }
    int value = 3;

  protected:
    void describe(FieldVisitor &v) override { v.field(MZ_TaskIndex, value); }
};

// What a sender puts where a list element belongs: the element with its
// type code (tagged form), or the type code and what follows it (fast
// form).
struct Impostor {
    const char *what;
    std::function<int(MzStream &)> tagged;
    std::function<int(MzStream &)> fast;
};

std::vector<Impostor> impostors() {
    // Makes a writer for a fixed row of integers. The inner function keeps its own copy of the
    // row, because it is called long after impostors() has returned, and it stops with 0 at the
    // first failed write.
    auto words = [](std::vector<int> ws) {
        return [ws](MzStream &s) {
            for (int w : ws)
                if (!s.route(w)) return 0;
            return 1;
        };
    };
    return {
        {"an integer", words({MZ_IntegerElement, 5}), words({MZ_IntegerElement, 5})},
        {"a string",
         [](MzStream &s) {
             // The words below spell the same text by hand for the fast form: length 1, then the
             // character x in the first of four bytes, filled up with zeros as XDR does.
             StringElement t(string("x"));
             return Element::route_encode(s, &t);
         },
         words({MZ_StringElement, 1, 0x78000000})},
        {"an array", words({MZ_ArrayElement, MZ_IntegerElement, 1, 7}),
         words({MZ_ArrayElement, MZ_IntegerElement, 1, 7})},
        {"an object of another type",
         [](MzStream &s) {
             Other o;
             return Element::route_encode(s, &o);
         },
         [](MzStream &s) {
             Other o;
             // routeFastPath() writes the body alone, so the type code has to go out first. In the
             // tagged form route_encode() takes care of that.
             int t = OTHER_TYPE;
             return s.route(t) && o.routeFastPath(s);
         }},
        {"a type nobody makes", words({9999, 0}), words({9999, 0})},
        {"a list",
         [](MzStream &s) {
             // For the fast form the type code is followed by four zeros, the header of an empty
             // list in the order write_list_with() uses: locate, delete, merge mode and count.
             ContextList<Item> l;
             return Element::route_encode(s, &l);
         },
         words({MZ_ContextList, 0, 0, 0, 0})},
    };
}

// A list of one good element (key 1) and one impostor (key 2), in the
// tagged or the fast form.
int write_list_with(MzStream &out, const Impostor &bad, bool fast, int good_type) {
    IntegerElement k1(1), k2(2);
    Item good(1, 10);
    if (fast) {
        // The fast form starts with these four integers and has no end text, so n must be 2 to
        // cover the good element and the impostor. The type code of the good one is a parameter,
        // which lets the same bytes serve as an Item or a Part.
        int locate = 0, del = 0, mode = 0, n = 2, t = good_type;
        return out.route(locate) && out.route(del) && out.route(mode) && out.route(n) &&
               Element::route_encode(out, &k1) && out.route(t) && good.routeFastPath(out) &&
               Element::route_encode(out, &k2) && bad.fast(out) && out.endofrecord(1);
    }
    int type = MZ_ContextList, tag = MZ_ContextListItems, end = 0, t = good_type;
    StringElement last(string(ENDOFCONTEXTLIST));
    // good.route() writes the fields without a type code, which is why t is sent just before it.
    // The key comes ahead of its element, and the reader has to see key 2 before it meets the
    // impostor.
    return out.route(type) && out.route(tag) && Element::route_encode(out, &k1) && out.route(t) &&
           good.route(out) && Element::route_encode(out, &k2) && bad.tagged(out) &&
           Element::route_encode(out, &last) && out.route(end) && out.endofrecord(1);
}

// A list that names its element type refuses any other before anything
// is made; one that does not makes the object and refuses it before
// reading it. Either way the read fails, the list keeps what it took
// before, and no object is left behind (the fixture counts them).
TEST_F(ContextListTest, MembersOfTheWrongTypeAreRefusedInBothForms) {
    context_factory()->add_context_allocator(PART_TYPE, []() -> Context * { return new Part(); });
    context_factory()->add_context_allocator(OTHER_TYPE, []() -> Context * { return new Other(); });
    for (bool fast : {false, true}) {
        for (bool typed : {false, true}) {
            for (const Impostor &bad : impostors()) {
                SCOPED_TRACE(std::string(bad.what) + (fast ? " fast" : " tagged") +
                             (typed ? " typed list" : " untyped list"));
                Wire w;
                {
                    MzStream out(&w.block, 0);
                    ASSERT_TRUE(write_list_with(out, bad, fast, typed ? PART_TYPE : ITEM_TYPE));
                }
                ContextList<Item> items;
                ContextList<Part> parts;
                // The branches have different types, so one is cast to the common base; the other
                // then converts to it.
                Context &receiver = typed ? static_cast<Context &>(parts) : items;
                MzStream in(&w.block, 1);
                // Reset after writing, because the writers of some impostors build an Other
                // themselves. From here on the counters show what the reader alone makes.
                parts_made = others_made = 0;
                Element *target = &receiver;
                EXPECT_EQ(0, fast ? receiver.routeFastPath(in) : Element::route_decode(in, target));
                EXPECT_EQ(1, typed ? parts.count() : items.count());
                // The untyped list is left out: it builds an object before it can see that the
                // class is wrong, so others_made may rise there. What it built must still be
                // freed, which the fixture checks.
                if (typed) {
                    EXPECT_EQ(1, parts_made);  // the good one
                    EXPECT_EQ(0, others_made);
                }
            }
        }
    }
}

// The list's elements cannot be set through insert() as the settings can. EXPECT_DEATH runs the
// block in a child process, so the abort does not end the test program, and the empty pattern
// accepts whatever is printed.
TEST(ContextListDeathTest, ElementsInsertedAsAValueAbort) {
    EXPECT_DEATH(
        {
            ContextList<Context> l;
            l.insert(MZ_ContextListItems, Element::allocate_int(1));
        },
        "");
}

}  // namespace
