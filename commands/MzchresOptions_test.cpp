// The change entries mzchres builds from its command line, in command-line
// order, and their form for the change call.
#include "commands/MzchresOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/model/ChangeReservationParms.h"

namespace {

// Owns the texts and gives parse() writable pointers to them, ended by a null as in main(). A copy
// would have pointers into the words of the object it was copied from, so it is built in place and
// not copied.
struct Argv {
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        // The program name has to go in before the pointers are taken, because inserting moves the
        // strings.
        words.insert(words.begin(), "mzchres");
        for (std::string &s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    // Counts the program name but not the closing null.
    int argc() const { return int(words.size()); }
    std::vector<std::string> words;
    std::vector<char *> ptrs;
};

// This and the next two helpers set only the field their code uses; the rest keep their defaults,
// as in the entries from parse(), because show() prints every field.
chres::Entry num(int code, int n) {
    chres::Entry e;
    e.code = code;
    e.number = n;
    return e;
}
chres::Entry text(int code, const std::string &t) {
    chres::Entry e;
    e.code = code;
    e.text = t;
    return e;
}
chres::Entry names(int code, std::vector<std::string> n) {
    chres::Entry e;
    e.code = code;
    e.names = std::move(n);
    return e;
}

// Comparing text makes a failed case print both lists in readable form. Code 7 with nodeA and
// nodeB shows as "7:0::nodeA,nodeB, ".
std::string show(const std::vector<chres::Entry> &entries) {
    std::string out;
    for (const chres::Entry &e : entries) {
        out += std::to_string(e.code) + ":" + std::to_string(e.number) + ":" + e.text + ":";
        for (const std::string &n : e.names) out += n + ",";
        out += " ";
    }
    return out;
}

TEST(MzchresOptions, EntriesInCommandLineOrder) {
    struct Case {
        // The words after the program name, which Argv puts in front.
        std::vector<std::string> args;
        std::vector<chres::Entry> entries;
    } cases[] = {
        {{"-d", "+", "30", "-R", "5"}, {num(3, 30)}},
        {{"-d", "-", "30", "-R", "5"}, {num(3, -30)}},
        {{"-d", "30", "-R", "5"}, {num(2, 30)}},
        {{"-d", "-30", "-R", "5"}, {num(3, -30)}},
        // A sign counts only in its own option.
        {{"-d", "-", "10", "-n", "2", "-R", "5"}, {num(3, -10), num(4, 2)}},
        {{"-n", "+2", "-R", "5"}, {num(5, 2)}},
        {{"-t", "+15", "-R", "5"}, {num(1, 15)}},
        {{"-t", "-", "15", "-R", "5"}, {num(1, -15)}},
        {{"-t", "12/30/2031", "10:00", "-R", "5"}, {text(0, "12/30/2031 10:00")}},
        {{"-h", "+", "nodeA", "nodeB", "-R", "5"}, {names(7, {"nodeA", "nodeB"})}},
        {{"-h", "+nodeA", "nodeB", "-R", "5"}, {names(7, {"nodeA", "nodeB"})}},
        {{"-h", "-nodeA", "-R", "5"}, {names(8, {"nodeA"})}},
        {{"-h", "nodeA", "-R", "5"}, {names(6, {"nodeA"})}},
        {{"-h", "free", "-R", "5"}, {names(6, {"free"})}},
        {{"-U", "+ann", "-G", "-", "g1", "g2", "-R", "5"},
         {names(12, {"ann"}), names(16, {"g1", "g2"})}},
        {{"-U", "ann", "bob", "-G", "g1", "-R", "5"},
         {names(11, {"ann", "bob"}), names(14, {"g1"})}},
        {{"-s", "YES", "-i", "no", "-R", "5"}, {num(17, 1), num(18, 0)}},
        {{"-u", "ann", "-g", "g1", "-m", "Soft", "-R", "5"},
         {text(19, "ann"), text(20, "g1"), num(23, 8)}},
        {{"-m", "firm", "-o", "-R", "5"}, {num(23, 4), num(26, 1)}},
        {{"-j", "h.3.0", "-R", "5"}, {text(9, "h.3.0")}},
        {{"-c", "4", "-R", "5"}, {num(21, 4)}},
        {{"-F", "hosts", "-R", "5"}, {text(22, "hosts")}},
        {{"-f", "job.cmd", "-R", "5"}, {text(10, "job.cmd")}},
        {{"-e", "12/30/2031", "10:00", "-R", "5"}, {text(24, "12/30/2031 10:00")}},
        // A recurring start with a first occurrence: the recurrence, then
        // the start.
        {{"-t", "0 10 * * 1 12/29/2031 10:00", "-R", "5"},
         {text(25, "0 10 * * 1"), text(0, "12/29/2031 10:00")}},
        {{"-t", "30 9 * * *", "-R", "5"}, {text(25, "30 9 * * *")}},
    };
    for (const Case &c : cases) {
        Argv v(c.args);
        // New for each case, since parse() adds to what is already there.
        chres::Parsed p;
        chres::Stop s = chres::parse(v.argc(), v.ptrs.data(), "mzchres", p);
        std::string line;
        for (const std::string &w : c.args) line += w + " ";
        // A failed EXPECT lets the loop go on, and the joined command line tells which case it
        // was.
        EXPECT_FALSE(s.stop) << line;
        EXPECT_EQ(show(c.entries), show(p.entries)) << line;
        EXPECT_EQ("5", p.id) << line;
    }
}

// Status and usage are checked apart because they vary apart: a sign with no names exits with 1
// and no usage, while a line that asks for no change exits with 0 and the usage.
TEST(MzchresOptions, HowParsingStops) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage;
    } cases[] = {
        {{"-R", "5"}, 0, true},   // nothing was asked
        {{"-d", "30"}, 1, true},  // no -R
        {{"-d", "+", "x", "-R", "5"}, 1, true},
        {{"-d", "30", "40", "-R", "5"}, 1, true},
        {{"-n", "3", "-c", "2", "-R", "5"}, 1, true},
        {{"-n", "3", "-n", "2", "-R", "5"}, 1, true},
        {{"-h", "+", "-R", "5"}, 1, false},  // a sign and no names
        {{"-h", "-R", "5"}, 1, true},
        {{"-s", "maybe", "-R", "5"}, 1, true},
        {{"-m", "loose", "-R", "5"}, 1, true},
        {{"-t", "a", "b", "c", "-R", "5"}, 1, true},
        {{"-e", "a", "b", "c", "-R", "5"}, 1, true},
        {{"-R", "5", "extra"}, 1, true},
        {{"-i"}, 1, true},
    };
    for (const Case &c : cases) {
        Argv v(c.args);
        // The contents are not compared: in the case without -R, for instance, the duration entry
        // is already there when parsing stops.
        chres::Parsed p;
        chres::Stop s = chres::parse(v.argc(), v.ptrs.data(), "mzchres", p);
        std::string line;
        for (const std::string &w : c.args) line += w + " ";
        EXPECT_TRUE(s.stop) << line;
        EXPECT_EQ(c.status, s.status) << line;
        EXPECT_EQ(c.usage, s.usage) << line;
    }
}

TEST(MzchresOptions, OccurrenceWithSeriesOptionsIsFlaggedButKept) {
    // -o comes first, so the clash can only be known once -m has been read.
    Argv v({"-o", "-m", "soft", "-R", "5"});
    chres::Parsed p;
    EXPECT_FALSE(chres::parse(v.argc(), v.ptrs.data(), "mzchres", p).stop);
    EXPECT_TRUE(p.incompatible);
    // Both entries stay, in the order typed, although the flag is set.
    EXPECT_EQ(show({num(26, 1), num(23, 8)}), show(p.entries));
}

// More changes than a fixed table of 256 would hold all travel, and the
// call's form keeps each datum where its entry points.
TEST(MzchresOptions, EveryChangeOfALongCommandLineTravels) {
    // Each round adds one -d and one -U, so 300 rounds make 600 entries, with durations at even
    // positions and users at odd ones.
    std::vector<std::string> args;
    for (int i = 0; i < 300; i++) {
        args.push_back("-d");
        args.push_back(std::to_string(i + 1));
        args.push_back("-U");
        // The sign selects the code for adding and is taken off the name: "+u0" has to arrive as
        // "u0".
        args.push_back("+u" + std::to_string(i));
    }
    args.push_back("-R");
    args.push_back("5");
    Argv v(args);
    chres::Parsed p;
    // ASSERT ends the test here, since the walk below has no meaning without the full set of
    // entries.
    ASSERT_FALSE(chres::parse(v.argc(), v.ptrs.data(), "mzchres", p).stop);
    ASSERT_EQ(600u, p.entries.size());
    chres::ChresEntries entries(p.entries);
    int count = 0;
    for (MZ_reservation_change **e = entries.list(); *e != nullptr; e++, count++) {
        if (count % 2 == 0) {
            EXPECT_EQ(RESERVATION_DURATION, (*e)->code);
            // The numbers differ from round to round, so an entry pointing at another one's data
            // would show up: position 6 must carry 4, and position 7 the name u3.
            EXPECT_EQ(count / 2 + 1, *static_cast<int *>((*e)->data));
        } else {
            EXPECT_EQ(RESERVATION_ADD_USERS, (*e)->code);
            // The data of a list code is an array of char pointers, so the cast must match what
            // list_code() says of the code.
            char **list = static_cast<char **>((*e)->data);
            EXPECT_EQ("u" + std::to_string(count / 2), std::string(list[0]));
            // Each list holds one name, and the null right after it is what ends the list for a
            // reader.
            EXPECT_EQ(nullptr, list[1]);
        }
    }
    // Only the closing null ends the walk, so 600 shows that it sits just after the last entry.
    EXPECT_EQ(600, count);
}

}  // namespace
