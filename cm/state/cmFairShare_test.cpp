// The negotiator's fair-share table: per-share figures, merging the tables
// of several schedds, the save file written and read back, the refusal of
// each malformed line, and the query that makes no records.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cm/state/UserRec.h"
#include "cm/state/cmFairShare.h"
#include "coremz/model/FairShare.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

// The search is for a substring within each captured line, so a caller can pass just the telling
// part of a message and ignore any prefix or values around it.
bool mentions(LogCapture &log, const std::string &part) {
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// The fair-share settings are static and outlive a test, so SetUp gives them known values and
// TearDown switches fair share off again. With the interval at 0 usage does not decay, which lets
// the tests use tiny time stamps such as 1000 and still expect exact sums.
class FairShareTableTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        // The base fixture goes first because the negotiator, from which table is taken below, has
        // to exist by then.
        NegotiatorFixture::SetUp();
        FairShare::isOn = true;
        FairShare::fair_share_interval = 0;  // no decay: figures stay exact
        FairShare::fair_share_total_shares = 1000;
        cmFairShare::number_of_processors = 8;
        cmFairShare::number_of_ZB_cnodes = 0;
        // At DBL_MAX per share any realistic usage comes to 0 used shares, so a test that wants a
        // count above 0 has to calculate the figure first.
        cmFairShare::cpu_per_share = DBL_MAX;
        cmFairShare::cnode_seconds_per_share = DBL_MAX;
        table = negotiator->fair_share_table;
    }
    void TearDown() override {
        FairShare::isOn = false;
        FairShare::fair_share_interval = 0;
        FairShare::fair_share_total_shares = 0;
        cmFairShare::number_of_processors = 0;
        cmFairShare::cpu_per_share = DBL_MAX;
        cmFairShare::cnode_seconds_per_share = DBL_MAX;
        NegotiatorFixture::TearDown();
    }

    // A schedd's table with one record per (name, type, cpu, time).
    struct Usage {
        const char *name;
        // 0 for a user, 1 for a group, the same codes as in the save file.
        int type;
        double cpu;
        // Compared with the stamp of the same schedd's previous contribution to tell whether the
        // data is outdated.
        int64_t when;
    };
    static FairShareHashtable *schedd_table(const std::vector<Usage> &rows) {
        FairShareHashtable *t = new FairShareHashtable("sent");
        for (const Usage &u : rows) {
            FairShareData *d = new FairShareData(string(u.name), u.cpu, u.when, u.type);
            // The key is the label, "USER_ann" or "GROUP_physics", so a user and a group of the
            // same name stay separate records.
            t->insert(d->label(), d, "test");
        }
        return t;
    }
    void merge(const char *schedd, const std::vector<Usage> &rows) {
        FairShareHashtable *t = schedd_table(rows);
        // Merging leaves t with the caller, which is why it is deleted here. The merged records
        // are shared by reference and remain usable through table afterwards.
        table->receiveNewData(string(schedd), t, "test");
        delete t;
    }
    double cpu_of(const char *key) {
        FairShareData *d = table->do_find(string(key));
        // -1 marks a missing record, since 0 is a valid usage.
        return d ? d->cpu : -1;
    }

    // A save file written as the negotiator writes one.
    std::string save_file(const std::vector<std::string> &lines) {
        // Only the bytes before each newline are raised: '0' (0x30) becomes 0x8a and a blank
        // (0x20) becomes 0x7a. Printable ASCII ends up in 0x7a to 0xd8, so no scrambled character
        // can be mistaken for the newline (0x0a) that ends a line. The unsigned cast keeps bytes
        // above 0x7f from entering the sum as negative numbers.
        std::string text;
        for (std::string l : lines) {
            for (char &c : l)
                c = static_cast<char>(
                    (static_cast<unsigned char>(c) + cmFairShareHashtable::SCRAMBLE_OFFSET) & 0xff);
            text += l + "\n";
        }
        return write("saved", text);
    }
    // The caller deletes the returned table; null means the file was refused.
    FairShareHashtable *restore(const std::string &path) {
        FILE *f = fopen(path.c_str(), "r");
        EXPECT_NE(nullptr, f);
        FairShareHashtable *t = cmFairShareHashtable::restoreFromFile(f, string("restored"));
        fclose(f);
        return t;
    }
    // A header later than the current time is refused, so the stamp is set 100 seconds back.
    static std::string past() {
        return std::to_string(static_cast<long long>(time(nullptr)) - 100);
    }

    cmFairShareHashtable *table = nullptr;
};

TEST_F(FairShareTableTest, PerShareFiguresFollowProcessorsIntervalAndShares) {
    FairShare::fair_share_interval = 24;
    cmFairShare::calculateCpuPerShare("test");
    // 8 processors for 24 hours give 8 * 24 * 3600 = 691200 CPU seconds. The expected figure is a
    // third of that, 230400, spread over 1000 shares.
    EXPECT_DOUBLE_EQ(230.4, cmFairShare::cpu_per_share.load());
    // Turning decay off does not recalculate the figure, which stays 230.4; 1000 CPU seconds are
    // then 4.34 shares, counted as 4.
    FairShare::fair_share_interval = 0;
    merge("s1", {{"ann", 0, 1000.0, 100}});
    int zb = -1;
    EXPECT_EQ(4, table->get_used_shares(string("USER_ann"), zb));
    EXPECT_EQ(0, zb);

    // No shares: DBL_MAX, every count 0.
    FairShare::fair_share_total_shares = 0;
    LogCapture log(D_FAIRSHARE);
    cmFairShare::calculateCpuPerShare("test");
    EXPECT_EQ(DBL_MAX, cmFairShare::cpu_per_share.load());
    EXPECT_TRUE(mentions(log, "total_effective_cpu = 0 seconds.\n"));
    // The later stamp, 200 against 100, lets this data replace the first, and the shares are
    // worked out again with the new figure.
    merge("s1", {{"ann", 0, 1000.0, 200}});
    EXPECT_EQ(0, table->get_used_shares(string("USER_ann"), zb));

    // addProcessors with fair share off only counts.
    FairShare::isOn = false;
    LogCapture quiet(D_FAIRSHARE);
    cmFairShare::addProcessors(4, string("node"), "test");
    EXPECT_EQ(12, cmFairShare::number_of_processors.load());
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(FairShareTableTest, TablesOfTwoScheddsAddUpAndEachReplacesOnlyItsOwnPart) {
    merge("s1", {{"ann", 0, 100.0, 1000}, {"physics", 1, 40.0, 1000}});
    merge("s2", {{"ann", 0, 50.0, 1000}});
    // 100 from s1 plus 50 from s2.
    EXPECT_DOUBLE_EQ(150.0, cpu_of("USER_ann"));
    EXPECT_DOUBLE_EQ(40.0, cpu_of("GROUP_physics"));
    // A later table of s1 replaces s1's part only.
    merge("s1", {{"ann", 0, 120.0, 2000}});
    // 120 + 50: the new part of s1 takes the place of its 100 and is not added to it, which would
    // give 270.
    EXPECT_DOUBLE_EQ(170.0, cpu_of("USER_ann"));
    // The same data again (equal time stamps) changes nothing.
    merge("s1", {{"ann", 0, 120.0, 2000}});
    EXPECT_DOUBLE_EQ(170.0, cpu_of("USER_ann"));
    // Older data than s1's last part is kept out.
    LogCapture log(D_FAIRSHARE);
    // 1500 lies before the 2000 of s1's current part, so the 999 must not reach the sum.
    merge("s1", {{"ann", 0, 999.0, 1500}});
    EXPECT_DOUBLE_EQ(170.0, cpu_of("USER_ann"));
    EXPECT_TRUE(mentions(log, "Newly Received Data is Outdated"));
    std::vector<string> schedds = table->contributingSchedds();
    // s1 has sent four tables but is listed once, because contributors are keyed by name.
    EXPECT_EQ(2u, schedds.size());
}

TEST_F(FairShareTableTest, ASavedTableRestoresItsRecords) {
    merge("s1", {{"ann", 0, 100.5, 1000}, {"physics", 1, 40.25, 1000}});
    std::string path = dir + "/saved";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_EQ(0, table->saveToFile(f));
    fclose(f);
    // Put the header in the past, as a file saved earlier has it.
    FILE *in = fopen(path.c_str(), "r");
    char buf[1024];
    std::vector<std::string> lines;
    while (fgets(buf, sizeof buf, in)) {
        std::string l(buf);
        // The newline is not scrambled, so it is dropped before the bytes are lowered.
        l.pop_back();
        for (char &c : l)
            c = static_cast<char>(
                (static_cast<unsigned char>(c) + 256 - cmFairShareHashtable::SCRAMBLE_OFFSET) &
                0xff);
        lines.push_back(l);
    }
    fclose(in);
    // The header and one line for each of the two records.
    ASSERT_EQ(3u, lines.size());
    lines[0] = past();
    FairShareHashtable *t = restore(save_file(lines));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(2, t->size());
    FairShareData *ann = t->do_find(string("USER_ann"));
    ASSERT_NE(nullptr, ann);
    EXPECT_DOUBLE_EQ(100.5, ann->cpu);
    // The stamp comes from the header; the 1000 the record was merged with is not in the file.
    EXPECT_EQ(std::stoll(lines[0]), ann->time_stamp);
    FairShareData *physics = t->do_find(string("GROUP_physics"));
    ASSERT_NE(nullptr, physics);
    EXPECT_DOUBLE_EQ(40.25, physics->cpu);
    delete t;

    // An empty table saves one line and restores an empty table.
    table->clearRecords("test");
    f = fopen(path.c_str(), "w");
    ASSERT_EQ(0, table->saveToFile(f));
    fclose(f);
    t = restore(save_file({past()}));
    // A header without records is a complete file, so the result is a table of size 0 and not
    // null.
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, t->size());
    delete t;
}

TEST_F(FairShareTableTest, AShortOrFailedWriteIsAFailure) {
    merge("s1", {{"ann", 0, 100.0, 1000}});
    FILE *full = fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    // /dev/full can be opened, but writing to it fails for lack of space. Buffered output may not
    // meet that error until it is flushed, so success can be reported only after the final flush.
    EXPECT_NE(0, table->saveToFile(full));
    fclose(full);
    EXPECT_EQ(-1, table->saveToFile(nullptr));
}

TEST_F(FairShareTableTest, EachMalformedSaveFileIsRefusedWhole) {
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        // Part of the expected log line. A null result alone would not show which check refused
        // the file.
        const char *message;
    } cases[] = {
        {"header 0", {"0"}, "is too large or too small"},
        {"header negative", {"-5"}, "is too large or too small"},
        {"header in the future", {std::to_string(time(nullptr) + 1000)}, "too large or too small"},
        {"no blank", {past(), "ann"}, "No space is found in the line"},
        {"type 2", {past(), "ann 2 10 0"}, "fs_type = 2 is incorrect"},
        {"ends after the type", {past(), "ann 0"}, "Cant' go beyond the end of the line"},
        {"negative cpu", {past(), "ann 0 -1 0"}, "fs_cpu = "},
        {"negative zbu", {past(), "ann 0 1 -2"}, "fs_zbu = "},
        {"unprintable name, type checked first", {past(), "a\x7fn 5 1 0"}, "fs_type = 5"},
        {"unprintable name", {past(), "a\x7fn 0 1 0"}, "must be printable characters"},
        {"a good line, then a bad one", {past(), "ann 0 1 0", "bob 3 1 0"}, "fs_type = 3"},
    };
    for (const Case &c : cases) {
        // A fresh capture for each case keeps a message logged by an earlier one from satisfying
        // this one.
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(nullptr, restore(save_file(c.lines))) << c.what;
        EXPECT_TRUE(mentions(log, c.message)) << c.what;
    }
    // An empty file has no header.
    EXPECT_EQ(nullptr, restore(write("empty", "")));
}

TEST_F(FairShareTableTest, AQueryMakesNoRecordsForTheNamesItGets) {
    configure("",
              "default: type = user\n  fair_shares = 3\n"
              "ann: type = user\n  fair_shares = 7\n"
              "default: type = group\n  fair_shares = 11\n");
    merge("s1", {{"ann", 0, 2000.0, 1000}});
    Vector<string> users(0, 5), groups(0, 5), names(0, 5);
    Vector<int> types(0, 5), allocated(0, 5), used(0, 5), used_zb(0, 5);
    users.insert(string("ann"));
    users.insert(string("zed"));
    groups.insert(string("physics"));
    EXPECT_EQ(3, table->getQueryData(users, groups, names, types, allocated, used, used_zb));
    // Entries follow the request, users before groups: ann is 0, zed 1 and physics 2.
    EXPECT_EQ(string("zed"), names[1]);
    EXPECT_EQ(7, allocated[0]);
    EXPECT_EQ(3, allocated[1]);  // "default" user stanza
    EXPECT_EQ(11, allocated[2]);
    EXPECT_EQ(1, types[2]);
    EXPECT_EQ(0, used[1]);
    // Looking up the allocated shares must leave the user and group tables as they were, even for
    // names that fell back to a default stanza.
    EXPECT_EQ(nullptr, negotiator->userpath.do_find("zed"));
    EXPECT_EQ(nullptr, negotiator->grouppath.do_find("physics"));

    Vector<string> all_names(0, 5);
    Vector<int> all_types(0, 5), all_alloc(0, 5), all_used(0, 5), all_zb(0, 5);
    // Without a list the records themselves are reported. Only ann has one, so zed and physics
    // left nothing behind in the table either.
    EXPECT_EQ(1, table->getQueryData(all_names, all_types, all_alloc, all_used, all_zb));
    EXPECT_EQ(string("ann"), all_names[0]);
    EXPECT_EQ(7, all_alloc[0]);
}

TEST_F(FairShareTableTest, ScheddsThatAreNotConfiguredLeaveTheContributors) {
    merge("s1", {{"ann", 0, 1.0, 1}});
    merge("s2", {{"ann", 0, 1.0, 1}});
    table->retainSchedds([](const string &n) { return n == string("s2"); });
    std::vector<string> left = table->contributingSchedds();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(string("s2"), left[0]);
    // Neither has a machine: counted neither up nor down.
    std::vector<cmMachine *> up;
    std::vector<string> down;
    EXPECT_EQ(0, table->checkSchedds(up, down));
    EXPECT_TRUE(up.empty());
    // A configured machine counts by its schedd's state.
    merge("sched1", {{"ann", 0, 1.0, 2}});
    EXPECT_EQ(1, table->checkSchedds(up, down));
    EXPECT_EQ(string("sched1"), down[0]);
    schedd->schedd_state = 0;
    EXPECT_EQ(0, table->checkSchedds(up, down));
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(schedd, up[0]);
    // Each machine in up carries a reference for the caller, given back here after its last use.
    up[0]->rel_ref("int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, Vector<string>&)");
}

}  // namespace
