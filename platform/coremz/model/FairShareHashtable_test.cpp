// Fair-share records and their locked table: log lines, the references a
// table holds, and the fast form through a memory XDR record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ContextDump.h"
#include "coremz/model/FairShareHashtable.h"
#include "testing/LogCapture.h"

namespace {

// Compares the number of live Context objects before and after each test, so a record leaked or
// released once too seldom fails the test that caused it. Objects local to a test body are gone
// before TearDown() runs.
class FairShareTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

// The captured lines that contain part, in the order they were logged.
std::vector<std::string> with(LogCapture &log, const std::string &part) {
    std::vector<std::string> out;
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

TEST_F(FairShareTest, TableNameIsNewTableWithoutOne) {
    // Creation lines need D_FAIRSHARE and the lock lines D_LOCKING, so both are captured.
    LogCapture log(D_ALWAYS | D_FAIRSHARE | D_LOCKING);
    {
        FairShareHashtable named("globalCMFairShareHashtable");
        FairShareHashtable unnamed(nullptr);
        EXPECT_EQ(unnamed.name(), "NewTable");
        // A null caller makes the lock lines name the method's own signature, which is checked
        // below.
        unnamed.clear(nullptr);
    }
    EXPECT_TRUE(log.contains(
        "FAIRSHARE: FairShareHashtable globalCMFairShareHashtable has been created.\n"));
    EXPECT_TRUE(log.contains("FAIRSHARE: FairShareHashtable NewTable has been created.\n"));
    // The value is 1 while the lock is free and 0 while a writer holds it.
    EXPECT_TRUE(
        log.contains("FAIRSHARE: void FairShareHashtable::clear(const char*): Attempting to lock "
                     "FairShareHashtable NewTable for write, value = 1\n"));
    // This line is written only by the destructor, which is why the tables live in an inner scope.
    EXPECT_TRUE(log.contains(
        "FAIRSHARE: NewTable Destructor: Releasing lock on FairShareHashtable NewTable , "
        "value = 0\n"));
}

TEST_F(FairShareTest, InsertAndClearWriteTheirLockLines) {
    FairShareHashtable t("fs");
    FairShareData *d = new FairShareData("ann", 10.0, 1700000000, FairShareData::USER);
    // Capture starts after the table is made and leaves out D_REFCOUNT, so only lock lines can
    // appear and the whole log can be compared.
    LogCapture log(D_ALWAYS | D_LOCKING);
    t.insert("USER_ann", d, "caller A");
    // Inserting the same record again changes nothing in the table but still takes and gives back
    // the lock.
    t.insert("USER_ann", d, nullptr);
    t.clear("caller B");
    const std::string ins =
        "void FairShareHashtable::insert(const String&, FairShareData*, const char*)";
    // Three lines per operation: the attempt with value 1, the lock gained with value 0, and the
    // release, also 0 because it is logged before the semaphore is raised.
    std::vector<std::string> want = {
        "FAIRSHARE: caller A: Attempting to lock FairShareHashtable fs for write, value = 1\n",
        "FAIRSHARE: caller A: Got FairShareHashtable write lock, value = 0\n",
        "FAIRSHARE: caller A: Releasing lock on FairShareHashtable fs , value = 0\n",
        "FAIRSHARE: " + ins + ": Attempting to lock FairShareHashtable fs for write, value = 1\n",
        "FAIRSHARE: " + ins + ": Got FairShareHashtable write lock, value = 0\n",
        "FAIRSHARE: " + ins + ": Releasing lock on FairShareHashtable fs , value = 0\n",
        "FAIRSHARE: caller B: Attempting to lock FairShareHashtable fs for write, value = 1\n",
        "FAIRSHARE: caller B: Got FairShareHashtable write lock, value = 0\n",
        "FAIRSHARE: caller B: Releasing lock on FairShareHashtable fs , value = 0\n",
    };
    EXPECT_EQ(log.lines(), want);  // clearing freed the record, whose count was the table's
}

TEST_F(FairShareTest, TablesHoldOneReferencePerRecord) {
    LogCapture log(D_ALWAYS | D_REFCOUNT);
    FairShareData *d = new FairShareData("staff", 1.5, 0, FairShareData::GROUP);
    // The test's own reference keeps d alive after both tables have gone, so its count can still
    // be read.
    d->get_ref("test");
    {
        FairShareHashtable a("a");
        FairShareHashtable b("b");
        a.insert("GROUP_staff", d, "into a");
        b.insert("GROUP_staff", d, "into b");
        a.insert("GROUP_staff", d, "again");  // the same record: no new reference
        // One reference each for the test, a and b.
        EXPECT_EQ(d->display_ref(), 3);
        // Replacing releases the record that was there.
        FairShareData *e = new FairShareData("staff", 2.5, 0, FairShareData::GROUP);
        // Table b gives up d, taking its count from 3 to 2, and holds the only reference on e.
        b.insert("GROUP_staff", e, "replace");
        EXPECT_EQ(d->display_ref(), 2);
        EXPECT_EQ(b.do_find("GROUP_staff"), e);
        EXPECT_EQ(b.size(), 1);
    }
    // The destructors gave their references back, labelled with the
    // table's name.
    EXPECT_EQ(d->display_ref(), 1);
    // Tables are destroyed in reverse order. Table b goes first and takes e from 1 to 0, which
    // frees it; then a takes d from 2 to 1. Both records are labelled GROUP_staff, so the
    // destructor's name tells the two lines apart.
    EXPECT_TRUE(log.contains(
        "-REF(FAIRSHARE): GROUP_staff: count decremented to 1, label a Destructor.\n"));
    EXPECT_TRUE(log.contains(
        "-REF(FAIRSHARE): GROUP_staff: count decremented to 0, label b Destructor.\n"));
    // The test's reference was the first, so the insertion into a makes two.
    EXPECT_TRUE(
        log.contains("+REF(FAIRSHARE): GROUP_staff: count incremented to 2, label into a.\n"));
    // Frees d; without this the live-object check in TearDown() would fail.
    d->rel_ref("test");
    EXPECT_TRUE(
        log.contains("-REF(FAIRSHARE): GROUP_staff: count decremented to 0, label test.\n"));
}

TEST_F(FairShareTest, PrintDataLine) {
    LogCapture log(D_ALWAYS | D_FAIRSHARE);
    // On the stack, as printing takes no reference.
    FairShareData d("ann", 12.5, 0, FairShareData::USER, -1, 3.0);
    d.printData("cm::reconfig");
    d.printData(nullptr);
    std::vector<std::string> lines = with(log, "FAIRSHARE:");
    ASSERT_EQ(lines.size(), 2u);
    // rfind() from position 0 finds a match only at the start of the line. The comparison stops at
    // the opening bracket because the date after it depends on the local time zone.
    EXPECT_EQ(
        lines[0].rfind(
            "FAIRSHARE: cm::reconfig: USER_ann: Cpu: 12.500000, Zbu: 3.000000, Time Stamp: 0(", 0),
        0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind(
                  "FAIRSHARE: void FairShareData::printData(const char*) const: USER_ann: ", 0),
              0u)
        << lines[1];
}

// A table of three records as the negotiator sends it.
void fill(FairShareHashtable &t) {
    const char *users[] = {"ann", "bob", "cy"};
    // Figures differ from record to record, so swapped entries show up: cy, at i = 2, gets cpu
    // 200, zbu 1.0, index 2 and stamp 1700000002.
    for (int i = 0; i < 3; i++) {
        FairShareData *d =
            new FairShareData(users[i], 100.0 * i, 1700000000 + i, FairShareData::USER, i, 0.5 * i);
        t.insert(FairShareData::formKey(FairShareData::USER, users[i]), d, "fill");
    }
    // A group beside the users covers both kinds, keeps the default index of -1 and brings the
    // table to four entries.
    t.insert("GROUP_staff", new FairShareData("staff", 7, 1, FairShareData::GROUP), "fill");
}

TEST_F(FairShareTest, FastFormRoundTrip) {
    FairShareHashtable sent("sent");
    fill(sent);
    WireRecord w;
    {
        // Opened with 0 to write; the reading stream below passes 1. The inner scope ends the
        // writer before the block is read.
        MzStream out(&w.block, 0);
        ASSERT_TRUE(sent.routeFastPath(out, "test"));
        // Completes the record, so the block holds everything before it is read back.
        out.endofrecord(1);
    }
    FairShareHashtable got("got");
    {
        MzStream in(&w.block, 1);
        ASSERT_TRUE(got.routeFastPath(in, "test"));
    }
    ASSERT_EQ(got.size(), 4);
    // Records are looked up by key, so the test does not depend on the order in which either table
    // walks its entries.
    for (const char *key : {"USER_ann", "USER_bob", "USER_cy", "GROUP_staff"}) {
        SCOPED_TRACE(key);
        FairShareData *a = sent.do_find(key), *b = got.do_find(key);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(field_dump(*b), field_dump(*a));
        // The label is not part of the routed fields, so equality here shows that it was rebuilt
        // from the received name and kind.
        EXPECT_EQ(b->label(), a->label());
        EXPECT_EQ(b->display_ref(), 1);  // the receiving table's
    }
}

TEST_F(FairShareTest, MalformedFastFormFailsCleanly) {
    FairShareHashtable sent("sent");
    fill(sent);
    WireRecord w;
    {
        MzStream out(&w.block, 0);
        ASSERT_TRUE(sent.routeFastPath(out, "test"));
        out.endofrecord(1);
    }
    // Every cut short record fails; what was read before the cut stays in
    // the table and nothing leaks.
    for (int n = 0; n < w.block.dsize; n += 4) {
        // Names the length of the cut in a failure message. Lengths go up in steps of 4, the XDR
        // unit, from an empty record to one unit short of the whole.
        SCOPED_TRACE(n);
        // At least one byte is requested, because malloc(0) may return null. The block is
        // otherwise exactly as long as the cut, so a read past the end leaves the allocation.
        datum part{static_cast<char *>(std::malloc(n > 0 ? n : 1)), n};
        for (int i = 0; i < n; i++) part.dptr[i] = w.block.dptr[i];
        {
            // The inner scope destroys the stream and the table before the buffer under them is
            // freed.
            FairShareHashtable got("got");
            MzStream in(&part, 1);
            EXPECT_FALSE(got.routeFastPath(in, "test"));
        }
        std::free(part.dptr);
    }
    // A negative count, and an entry that holds another kind of object.
    const struct {
        const char *what;
        // The integers that follow the table name: the record count, then for an entry its key (0
        // is the length of an empty string), its object's type number and that object's content.
        // The last case sends 9 as the kind, which is neither USER (0) nor GROUP (1), so
        // verify_content() refuses it.
        std::vector<int> words;
    } cases[] = {
        {"negative count", {-1}},
        {"not a record", {1, 0, MZ_Credential, 0}},
        {"no record", {1, 0, 0}},
        {"kind outside user and group",
         {1, 0, MZ_FairShareData, MZ_FairShareType, MZ_IntegerElement, 9, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WireRecord bad;
        {
            MzStream out(&bad.block, 0);
            // The name itself is well formed, so the failure must come from the words after it.
            string name = "t";
            ASSERT_TRUE(out.route(name));
            for (int v : c.words) {
                int x = v;
                ASSERT_TRUE(out.route(x));
            }
            out.endofrecord(1);
        }
        FairShareHashtable got("got");
        MzStream in(&bad.block, 1);
        EXPECT_FALSE(got.routeFastPath(in, "test"));
        // Each case breaks at the count or at its first entry, before anything is inserted, so the
        // table must be empty. TearDown() then checks that the refused objects were freed.
        EXPECT_EQ(got.size(), 0);
    }
}

}  // namespace
