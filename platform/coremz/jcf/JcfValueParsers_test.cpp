/*
 * Checks the job command file value parsers, mostly by running tables of sample texts through one
 * loop per parser. A row holds the text and the expected result, with a reserved number or a flag
 * marking texts that must be refused. Result objects are created afresh inside these loops, so one
 * row cannot affect the next. Several tests also fill the result with a marker beforehand, to show
 * that a refused text changes nothing. The C forms are checked together with the release of the
 * memory they return.
 */
#include "coremz/jcf/JcfValueParsers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {
constexpr long long BAD = LLONG_MIN;  // marks a value that must be refused
constexpr long long U = JCF_LIMIT_UNLIMITED;
constexpr long long N = JCF_LIMIT_UNSET;
}  // namespace

// Covers the pair hard,soft. A single value or an empty soft part gives both limits the same
// number, while an empty hard part leaves that limit unset. The text 5,10 is refused because the
// soft limit would exceed the hard one.
TEST(JcfValueParsers, Limits) {
    // Times read from the right as seconds, minutes and hours, so 2:30 is 2 * 60 + 30 = 150. A w
    // unit counts four bytes: 3w is 12 and 1 kw is 4 * 1024 = 4096. 7eb is 7 * 2^60 and fits, but
    // 8eb is 2^63, one more than a signed 64-bit number can hold.
    struct Case {
        const char *text;
        JcfLimitKind kind;
        long long hard, soft;  // hard BAD: refused
    } cases[] = {
        {"30", JCF_LIMIT_TIME, 30, 30},
        {"2:30", JCF_LIMIT_TIME, 150, 150},
        {"1:00:00,30:00", JCF_LIMIT_TIME, 3600, 1800},
        {"100:00:00", JCF_LIMIT_TIME, 360000, 360000},
        {" 10 , 5 ", JCF_LIMIT_TIME, 10, 5},
        {",5", JCF_LIMIT_TIME, N, 5},
        {"10,", JCF_LIMIT_TIME, 10, 10},
        {"unlimited,1:00", JCF_LIMIT_TIME, U, 60},
        {"RLIM_INFINITY", JCF_LIMIT_TIME, U, U},
        {"1:60", JCF_LIMIT_TIME, BAD, 0},
        {"1:2:3:4", JCF_LIMIT_TIME, BAD, 0},
        {"1h", JCF_LIMIT_TIME, BAD, 0},
        {"-5", JCF_LIMIT_TIME, BAD, 0},
        {"5,10", JCF_LIMIT_TIME, BAD, 0},
        {"1,2,3", JCF_LIMIT_TIME, BAD, 0},
        {"", JCF_LIMIT_TIME, BAD, 0},
        {",", JCF_LIMIT_TIME, BAD, 0},
        {"99999999999999999999", JCF_LIMIT_TIME, BAD, 0},
        {"4096", JCF_LIMIT_SIZE, 4096, 4096},
        {"2kb", JCF_LIMIT_SIZE, 2048, 2048},
        {"1 GB,512 mb", JCF_LIMIT_SIZE, 1LL << 30, 512LL << 20},
        {"3w", JCF_LIMIT_SIZE, 12, 12},
        {"1 kw", JCF_LIMIT_SIZE, 4096, 4096},
        {"7eb", JCF_LIMIT_SIZE, 7LL << 60, 7LL << 60},
        {"8eb", JCF_LIMIT_SIZE, BAD, 0},
        {"1ew", JCF_LIMIT_SIZE, BAD, 0},
        {"5 qb", JCF_LIMIT_SIZE, BAD, 0},
        {"5 kbx", JCF_LIMIT_SIZE, BAD, 0},
        {"mb", JCF_LIMIT_SIZE, BAD, 0},
        {"1.5gb", JCF_LIMIT_SIZE, BAD, 0},
        {"unlimited", JCF_LIMIT_SIZE, U, U},
        {"1024,256", JCF_LIMIT_COUNT, 1024, 256},
        {"unlimited", JCF_LIMIT_COUNT, U, U},
        {"10kb", JCF_LIMIT_COUNT, BAD, 0},
        {"ten", JCF_LIMIT_COUNT, BAD, 0},
    };
    for (const Case &c : cases) {
        // Adds the sample text to failure messages, without which a failure inside the shared loop
        // would not show its row.
        SCOPED_TRACE(c.text);
        JcfLimit l;
        // No row expects 77, so finding it after a refusal proves that the parser did not write to
        // the limit.
        l.hard = 77;
        string why;
        bool ok = jcfParseLimit(c.text, c.kind, l, why);
        if (c.hard == BAD) {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(l.hard, 77);  // untouched
            continue;
        }
        // A failed ASSERT leaves the whole test, so the remaining rows do not run; a failed EXPECT
        // lets the loop go on.
        ASSERT_TRUE(ok) << why.data();
        EXPECT_TRUE(l.set);
        EXPECT_EQ(l.hard, c.hard);
        EXPECT_EQ(l.soft, c.soft);
    }
}

// Exercises jcfParseResources, where memory amounts come back in megabytes: 3 GW is 3 * 4 * 1024 =
// 12288, and 1kb is rounded up to 1. Units on ConsumableCpus cause a refusal. An oversized number
// is kept as LLONG_MAX with one note.
TEST(JcfValueParsers, Resources) {
    struct Case {
        const char *text;
        bool ok;
        const char *names;  // blank-separated names kept
        long long first;    // amount of the first kept entry
        int notes;
    } cases[] = {
        {"ConsumableCpus(2) ConsumableMemory(512 mb)", true, "ConsumableCpus ConsumableMemory", 2,
         0},
        {"  ConsumableMemory( 2 gb )  ", true, "ConsumableMemory", 2048, 0},
        {"ConsumableMemory(100)", true, "ConsumableMemory", 100, 0},
        {"ConsumableMemory(1kb)", true, "ConsumableMemory", 1, 0},
        {"ConsumableVirtualMemory(3 GW)", true, "ConsumableVirtualMemory", 12288, 0},
        {"Licenses(3) licenses(4)", true, "Licenses", 3, 1},
        {"Big(99999999999999999999)", true, "Big", LLONG_MAX, 1},
        {"ConsumableMemory(9999999999999 eb)", true, "ConsumableMemory", LLONG_MAX, 1},
        {"", true, "", 0, 0},
        {"ConsumableCpus(2 mb)", false, "", 0, 0},
        {"ConsumableMemory(5 qb)", false, "", 0, 0},
        {"ConsumableCpus()", false, "", 0, 0},
        {"ConsumableCpus(-1)", false, "", 0, 0},
        {"1cpu(2)", false, "", 0, 0},
        {"ConsumableCpus 2", false, "", 0, 0},
        {"ConsumableCpus(2", false, "", 0, 0},
        {"ConsumableCpus(2)x", false, "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<JcfResource> res;
        std::vector<string> notes;
        string why;
        bool ok = jcfParseResources(c.text, res, notes, why);
        ASSERT_EQ(ok, c.ok) << why.data();
        if (!ok) {
            EXPECT_FALSE(why.empty());
            // Holds even when earlier items were good, because the parser hands over its list only
            // after the last item has passed.
            EXPECT_TRUE(res.empty());
            continue;
        }
        string names;
        // Joining the names lets one comparison check their number, order and spelling. For
        // Licenses(3) licenses(4) the first spelling has to remain.
        for (const JcfResource &r : res) names += names.empty() ? r.name : " " + r.name;
        EXPECT_STREQ(names, c.names);
        // The empty text is accepted but yields no entries, so there is no first element to read.
        if (!res.empty()) {
            EXPECT_EQ(res[0].amount, c.first);
        }
        EXPECT_EQ(static_cast<int>(notes.size()), c.notes);
    }
}

// The sample holds a good item, a malformed name, a repeat and a bad amount. The call must still
// return 0, as these faults are reported per entry, whereas jcfParseResources would refuse the
// same text.
TEST(JcfValueParsers, ResourceCountCFormFlagsAndFrees) {
    int count = -1, result = -1;
    char **names;
    long long *amounts;
    int *nf, *af;
    EXPECT_EQ(ParseConsumableResourceNameCount("A(1) 9x(2) A(3) B(zz)", 1, &count, &names, &amounts,
                                               &nf, &af, &result, 0),
              0);
    // Has to be an ASSERT, since the checks below index up to element 3 and would read past
    // shorter arrays.
    ASSERT_EQ(count, 4);
    EXPECT_STREQ(names[1], "9x");
    EXPECT_EQ(nf[0], 0);
    EXPECT_EQ(nf[1], 1);
    EXPECT_EQ(nf[2], 2);
    EXPECT_EQ(af[3], 1);
    // A repeat keeps its own amount next to its flag, so a caller can still see what was written.
    EXPECT_EQ(amounts[2], 3);
    // The names are separate allocations and must go before the array that holds their pointers.
    for (int i = 0; i < count; ++i) free(names[i]);
    free(names);
    free(amounts);
    free(nf);
    free(af);

    // The missing ")" is a syntax error, which gives 1 and no arrays. The pointers still hold the
    // addresses freed above, so the null check also shows that the function resets its outputs
    // before it scans.
    EXPECT_EQ(
        ParseConsumableResourceNameCount("A(1", 1, &count, &names, &amounts, &nf, &af, &result, 0),
        1);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(names, nullptr);
}

// Digits, dots, dashes and underscores are fine after the first character, which has to be a
// letter. Null and empty names are refused without being read further.
TEST(JcfValueParsers, ResourceNames) {
    EXPECT_TRUE(IsAValidConsumableResourceName("ConsumableCpus"));
    EXPECT_TRUE(IsAValidConsumableResourceName("lic.a-b_2"));
    EXPECT_FALSE(IsAValidConsumableResourceName("2lic"));
    EXPECT_FALSE(IsAValidConsumableResourceName("lic$"));
    EXPECT_FALSE(IsAValidConsumableResourceName(""));
    EXPECT_FALSE(IsAValidConsumableResourceName(nullptr));
}

// The leading fields go by position, and an empty one leaves its setting unset. Keyed fields
// follow them: a positional word after instances=2 is refused, and so is a repeated key. Zero is
// valid for rcxtblocks but not for instances.
TEST(JcfValueParsers, Network) {
    struct Case {
        const char *text;
        bool ok;
        // Here -1 means the field was left out, which differs from 0, a real value in usage, mode
        // and rcxt. For instances=max the number stays -1 and only the flag is set.
        int usage, mode, level, instances, rcxt;
        bool max;
    } cases[] = {
        {"sn_all,shared,US,high,instances=2,rcxtblocks=4", true, 0, 1, 2, 2, 4, false},
        {"sn_all", true, -1, -1, -1, -1, -1, false},
        {"sn_single,,IP,,instances=max", true, -1, 0, -1, -1, -1, true},
        {"sn_all,,us,,,rcxtblocks=0", true, -1, 1, -1, -1, 0, false},
        {"ethernet,not_shared,ip,average", true, 1, 0, 1, -1, -1, false},
        {"sn_all,shared,US,instances=3", true, 0, 1, -1, 3, -1, false},
        {",shared", false, 0, 0, 0, 0, 0, false},
        {"sn_all,sometimes", false, 0, 0, 0, 0, 0, false},
        {"sn_all,shared,XX", false, 0, 0, 0, 0, 0, false},
        {"sn_all,shared,US,top", false, 0, 0, 0, 0, 0, false},
        {"sn_all,shared,US,low,extra", false, 0, 0, 0, 0, 0, false},
        {"sn_all,instances=0", false, 0, 0, 0, 0, 0, false},
        {"sn_all,instances=2,instances=3", false, 0, 0, 0, 0, 0, false},
        {"sn_all,instances=2,shared", false, 0, 0, 0, 0, 0, false},
        {"sn_all,colour=red", false, 0, 0, 0, 0, 0, false},
        {"sn_all,rcxtblocks=x", false, 0, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        JcfNetwork n;
        string why;
        bool ok = jcfParseNetwork(c.text, "MPI", n, why);
        ASSERT_EQ(ok, c.ok) << why.data();
        // The zeros in refused rows are fillers and are never compared.
        if (!ok) continue;
        EXPECT_STREQ(n.protocol, "MPI");
        EXPECT_EQ(n.usage, c.usage);
        EXPECT_EQ(n.mode, c.mode);
        EXPECT_EQ(n.level, c.level);
        EXPECT_EQ(n.instances, c.instances);
        EXPECT_EQ(n.rcxtblocks, c.rcxt);
        EXPECT_EQ(n.instancesMax, c.max);
    }
}

// Task numbers have to cover 0 to count - 1 without gaps or repeats, in whatever order. {(0,3)
// (1,2)} has four tasks and uses 0 to 3, while {(0,2)} has two tasks, so only 0 and 1 would be
// allowed.
TEST(JcfValueParsers, TaskGeometry) {
    struct Case {
        const char *text;
        int tasks;  // -1: refused
        // A fragment of the expected message, so each row also proves which rule refused the text.
        // Rewording a message in the parser can therefore break a row here.
        const char *why;
    } cases[] = {
        {"{(0,3) (1,2)}", 4, ""},
        {"  { ( 0 , 1 )(2) }  ", 3, ""},
        {"{(0)}", 1, ""},
        {"", -1, "have to be specified"},
        {"(0,1)", -1, "start with"},
        {"{(0,1)", -1, "end with"},
        {"{(0,1)} x", -1, "after"},
        {"{(0,(1))}", -1, "nested"},
        {"{0,1}", -1, "expected"},
        {"{(0,1}", -1, "without a corresponding"},
        {"{(0,,1)}", -1, "not valid"},
        {"{(0 1)}", -1, "not valid"},
        {"{(a)}", -1, "unsigned integer"},
        {"{(0,1) (1)}", -1, "more than once"},
        {"{(0,2)}", -1, "exactly 0 to 1"},
        {"{}", -1, "within parentheses"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        JcfTaskGeometry g;
        string why;
        bool ok = jcfParseTaskGeometry(c.text, g, why);
        ASSERT_EQ(ok, c.tasks >= 0) << why.data();
        if (ok) {
            EXPECT_EQ(g.taskCount, c.tasks);
        } else {
            // In this string class find reports a missing fragment as -1.
            EXPECT_NE(why.find(c.why), -1) << why.data();
        }
    }
}

// Dates are month first, and date and time may come in either order. Two-digit years map to both
// centuries: 30 becomes 2030 and 99 becomes 1999. 02/29 passes for the leap year 2028 and fails
// for 2027. Hour 24 and minute 60 lie just outside their ranges.
TEST(JcfValueParsers, StartDate) {
    struct Case {
        const char *text;
        bool ok;
        // These tell which parts the text contained. The fields of a missing part are expected to
        // be 0, so a time of 0:0:0 alone does not show whether a time was given.
        bool date, time;
        int y, mo, d, h, mi, s;
    } cases[] = {
        {"12/31/2030 23:15:00", true, true, true, 2030, 12, 31, 23, 15, 0},
        {"23:15 12/31/2030", true, true, true, 2030, 12, 31, 23, 15, 0},
        {"02/29/2028", true, true, false, 2028, 2, 29, 0, 0, 0},
        {"01/02/30", true, true, false, 2030, 1, 2, 0, 0, 0},
        {"01/02/99", true, true, false, 1999, 1, 2, 0, 0, 0},
        {"08:05:09", true, false, true, 0, 0, 0, 8, 5, 9},
        {"02/29/2027", false, false, false, 0, 0, 0, 0, 0, 0},
        {"13/01/2030", false, false, false, 0, 0, 0, 0, 0, 0},
        {"12/31/2030 24:00", false, false, false, 0, 0, 0, 0, 0, 0},
        {"12/31/2030 10:60", false, false, false, 0, 0, 0, 0, 0, 0},
        {"12/31/2030 10:00 11:00", false, false, false, 0, 0, 0, 0, 0, 0},
        {"10:00 11:00", false, false, false, 0, 0, 0, 0, 0, 0},
        {"2030-12-31", false, false, false, 0, 0, 0, 0, 0, 0},
        {"12/31/203", false, false, false, 0, 0, 0, 0, 0, 0},
        {"", false, false, false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        JcfStartDate d;
        string why;
        bool ok = jcfParseStartDate(c.text, d, why);
        ASSERT_EQ(ok, c.ok) << why.data();
        if (!ok) continue;
        EXPECT_EQ(d.hasDate, c.date);
        EXPECT_EQ(d.hasTime, c.time);
        EXPECT_EQ(d.year, c.y);
        EXPECT_EQ(d.month, c.mo);
        EXPECT_EQ(d.day, c.d);
        EXPECT_EQ(d.hour, c.h);
        EXPECT_EQ(d.minute, c.mi);
        EXPECT_EQ(d.second, c.s);
    }
}

// Converts through local time in both directions, so the expected fields do not depend on the time
// zone of the machine.
TEST(JcfValueParsers, StartDateToTime) {
    JcfStartDate d;
    string why;
    ASSERT_TRUE(jcfParseStartDate("06/15/2031 10:20:30", d, why));
    time_t t = d.toTime(0);
    struct tm tm;
    localtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0, so 131 and 5 stand for June 2031.
    EXPECT_EQ(tm.tm_year, 131);
    EXPECT_EQ(tm.tm_mon, 5);
    EXPECT_EQ(tm.tm_mday, 15);
    EXPECT_EQ(tm.tm_hour, 10);
    EXPECT_EQ(tm.tm_sec, 30);

    // A time alone is taken on the day of "now".
    ASSERT_TRUE(jcfParseStartDate("07:00", d, why));
    // Builds noon on 4 March 2030 as the current time. The remaining fields start at zero, because
    // mktime reads them too.
    struct tm base = {};
    base.tm_year = 130;
    base.tm_mon = 2;
    base.tm_mday = 4;
    base.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving time applies.
    base.tm_isdst = -1;
    time_t now = mktime(&base);
    t = d.toTime(now);
    localtime_r(&t, &tm);
    // 07:00 lies before the noon used as now, yet the result stays on that day and does not move
    // to the next. Day 4 rather than 15 also shows that the second parse dropped the date left in
    // d.
    EXPECT_EQ(tm.tm_mday, 4);
    EXPECT_EQ(tm.tm_hour, 7);
}

// A node range may omit either end, but not both. Zero and a minimum above the maximum, as in 4,2,
// are refused.
TEST(JcfValueParsers, NodeAndBlocking) {
    struct NodeCase {
        const char *text;
        // A missing end is stored as -1, so refusal needs another marker, -2.
        int min, max;  // min -2: refused
    } nodes[] = {
        {"2", 2, -1},  {"2,4", 2, 4},    {",4", -1, 4}, {" 3 , 3 ", 3, 3},
        {"2,", 2, -1}, {"4,2", -2, 0},   {"0", -2, 0},  {",", -2, 0},
        {"", -2, 0},   {"1,2,3", -2, 0}, {"x", -2, 0},
    };
    for (const NodeCase &c : nodes) {
        SCOPED_TRACE(c.text);
        JcfNodeRange r;
        string why;
        bool ok = jcfParseNode(c.text, r, why);
        ASSERT_EQ(ok, c.min != -2) << why.data();
        if (!ok) continue;
        EXPECT_EQ(r.min, c.min);
        EXPECT_EQ(r.max, c.max);
    }
    // A number gives type 2 with that number as the factor. The word unlimited, in whatever case,
    // gives type 1 with factor 0.
    struct BlockCase {
        const char *text;
        int type, factor;  // type -1: refused
    } blocks[] = {{"4", 2, 4}, {"UNLIMITED", 1, 0}, {"0", -1, 0}, {"4x", -1, 0}, {"", -1, 0}};
    for (const BlockCase &c : blocks) {
        SCOPED_TRACE(c.text);
        JcfBlocking b;
        string why;
        bool ok = jcfParseBlocking(c.text, b, why);
        ASSERT_EQ(ok, c.type >= 0);
        if (!ok) continue;
        EXPECT_EQ(b.type, c.type);
        EXPECT_EQ(b.factor, c.factor);
    }
}

// Runs each text through both forms of parseDimension and through jcfParseZbShape. The row 0x2x3
// separates them: it has three valid parts but is no valid shape.
TEST(JcfValueParsers, DimensionAndShape) {
    struct Case {
        const char *text;
        int parts;     // what parseDimension finds
        bool shapeOk;  // a valid zb_shape
    } cases[] = {
        {"1x2x3", 3, true},  {"4X4X8", 3, true},  {"1x2", 2, false},  {"1x2x3x4", 4, false},
        {"0x2x3", 3, false}, {"1x x3", 0, false}, {"1xx3", 0, false}, {"axbxc", 0, false},
        {"", 0, false},      {"7", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int> p;
        EXPECT_EQ(parseDimension(c.text, p), c.parts);
        // Left unset on purpose: the call has to store null even when it fails, or the free below
        // would receive a wild pointer. Freeing null does nothing.
        int *cp;
        EXPECT_EQ(parseDimension(c.text, &cp), c.parts);
        // With no parts, cp is null and p is empty, so neither has a last element.
        if (c.parts > 0) {
            EXPECT_EQ(cp[c.parts - 1], p.back());
        }
        free(cp);
        int x = -1, y = -1, z = -1;
        string why;
        EXPECT_EQ(jcfParseZbShape(c.text, x, y, z, why), c.shapeOk);
    }
}

// Four words compete for three groups: mcm_mem_none loses to the earlier MCM_MEM_REQ and causes
// the single note, which must name both words as they were typed.
TEST(JcfValueParsers, McmOptions) {
    JcfMcmOptions m;
    std::vector<string> notes;
    string why;
    ASSERT_TRUE(
        jcfParseMcmOptions("MCM_MEM_REQ mcm_distribute mcm_mem_none mcm_sni_pref", m, notes, why));
    EXPECT_EQ(m.mem, 0);  // the first of a group wins
    EXPECT_EQ(m.sni, 4);
    EXPECT_EQ(m.task, 6);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("mcm_mem_none"), -1);
    EXPECT_NE(notes[0].find("MCM_MEM_REQ"), -1);

    // The option table has no value 9. The first word here is valid and only the second fails, so
    // an unchanged 9 proves that nothing is stored until all words have passed.
    JcfMcmOptions untouched;
    untouched.mem = 9;
    EXPECT_FALSE(jcfParseMcmOptions("mcm_mem_req mcm_fast", untouched, notes, why));
    EXPECT_NE(why.find("mcm_fast"), -1);
    EXPECT_EQ(untouched.mem, 9);
    // Text made only of blanks contains no words and counts as a missing option, not as an empty
    // set.
    EXPECT_FALSE(jcfParseMcmOptions("  ", untouched, notes, why));
}

// Checks the name tables through jcfParseChoice. Case and outer blanks do not matter, but the
// whole word must match: scale is not taken for scale_across. Several names may share a number, as
// yes and user_initiated do with 3 in the checkpoint table.
TEST(JcfValueParsers, Choices) {
    struct Case {
        const JcfChoice *list;
        const char *text;
        int value;  // -99: refused
    } cases[] = {
        {jcfNotificationChoices, "Always", 0},
        {jcfNotificationChoices, "error", 1},
        {jcfNotificationChoices, "start", 2},
        {jcfNotificationChoices, "NEVER", 3},
        {jcfNotificationChoices, "complete", 4},
        {jcfNotificationChoices, "mail", -99},
        {jcfCheckpointChoices, "no", 2},
        {jcfCheckpointChoices, "yes", 3},
        {jcfCheckpointChoices, "interval", 5},
        {jcfCheckpointChoices, "user_initiated", 3},
        {jcfCheckpointChoices, "system_initiated", 5},
        {jcfCheckpointChoices, "maybe", -99},
        {jcfLargePageChoices, "Y", 1},
        {jcfLargePageChoices, "Mandatory", 2},
        {jcfLargePageChoices, "n", 3},
        {jcfLargePageChoices, "x", -99},
        {jcfSmtChoices, "as_is", 2},
        {jcfSmtChoices, "on", -99},
        {jcfHoldChoices, "usersys", 3},
        {jcfHoldChoices, "none", -99},
        {jcfNodeUsageChoices, "slice_not_shared", 4},
        {jcfNodeUsageChoices, "not_shared", 3},
        {jcfZbConnectionChoices, "Prefer_Torus", 3},
        {jcfZbConnectionChoices, "ring", -99},
        {jcfZbPartitionTypeChoices, "HTC_LINUX_SMP", 4},
        {jcfZbPartitionTypeChoices, "htc", -99},
        {jcfClusterOptionChoices, "SCALE_ACROSS", 1},
        {jcfClusterOptionChoices, "scale", -99},
        {jcfJobTypeChoices, "Zorbane", 2},
        {jcfJobTypeChoices, "pvm", -99},
        {jcfYesNoChoices, " yes ", 1},
        {jcfYesNoChoices, "", -99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Differs from the values in the rows and from the refusal marker -99, so a refused word
        // that still wrote to v would show up.
        int v = -7;
        string why;
        bool ok = jcfParseChoice(c.text, c.list, v, why);
        ASSERT_EQ(ok, c.value != -99);
        if (ok) {
            EXPECT_EQ(v, c.value);
        } else {
            EXPECT_EQ(v, -7);
            EXPECT_NE(why.find("not one of"), -1);
        }
    }
}

// Only the form of the text is checked. A parenthesis inside quotes does not count, and an
// unclosed quote is refused. The text )( has equal numbers of both kinds but closes before it
// opens, so comparing totals would not be enough.
TEST(JcfValueParsers, ExpressionText) {
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"(Arch == \"x86_64\") && (Machine == {\"a\" \"b\"} )", true},
        {"((Memory >= 512) || (Disk >= 1))", true},
        {"(Feature == \"a)b\")", true},
        {"", true},
        {"(Memory >= 512", false},
        {"Memory >= 512)", false},
        {")(", false},
        {"(Arch == \"x86_64)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        string why;
        EXPECT_EQ(jcfCheckExpressionText(c.text, why), c.ok) << why.data();
    }
}

// Counts the comparisons, whatever the grouping: ((a <= 3) || (b > 0)) && c < 4 has three. Blanks
// are optional, so c<-1 must be read as < followed by -1. 99999999999 consists of digits only but
// is beyond the range of a 32-bit int.
TEST(JcfValueParsers, Dependency) {
    struct Case {
        const char *text;
        int terms;  // -1: refused
    } cases[] = {
        {"step1 == 0", 1},
        {"(a == 0) && (b != 1)", 2},
        {"a==0&&b>=2||c<-1", 3},
        {"((a <= 3) || (b > 0)) && c < 4", 3},
        {"", -1},
        {"a", -1},
        {"a = 0", -1},
        {"a == x", -1},
        {"a == 0 &&", -1},
        {"(a == 0", -1},
        {"a == 0)", -1},
        {"a == 0 and b == 1", -1},
        {"a == 99999999999", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<JcfDependencyTerm> t;
        string why;
        bool ok = jcfParseDependency(c.text, t, why);
        ASSERT_EQ(ok, c.terms >= 0) << why.data();
        if (ok) {
            EXPECT_EQ(static_cast<int>(t.size()), c.terms);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
    std::vector<JcfDependencyTerm> t;
    string why;
    // A step name may contain a dot, and the two-character operator must come back whole, with the
    // sign kept in the value.
    ASSERT_TRUE(jcfParseDependency("s.1 >= -3", t, why));
    EXPECT_STREQ(t[0].step, "s.1");
    EXPECT_STREQ(t[0].op, ">=");
    EXPECT_EQ(t[0].value, -3);
}

// The split is at the first =, so the value may contain more of them, as in (Memory >= 1024) && (a
// == b). Blanks around both parts are removed. An empty value is accepted, but an empty keyword or
// one with a blank inside is not.
TEST(JcfValueParsers, KeywordValuePair) {
    struct Case {
        const char *text;
        int rc;
        const char *keyword, *value;
    } cases[] = {
        {"class=fast", 1, "class", "fast"},
        {" wall_clock_limit = 1:00,30 ", 1, "wall_clock_limit", "1:00,30"},
        {"zb_requirements=(Memory >= 1024) && (a == b)", 1, "zb_requirements",
         "(Memory >= 1024) && (a == b)"},
        {"resources=", 1, "resources", ""},
        {"=x", 0, "", ""},
        {"class", 0, "", ""},
        {"two words=x", 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        string k, v;
        ASSERT_EQ(get_keyword_value_pair(c.text, k, v), c.rc);
        // A return code of 0 means no pair was found, and k and v are not checked then.
        if (c.rc) {
            EXPECT_STREQ(k, c.keyword);
            EXPECT_STREQ(v, c.value);
        }
    }
}
