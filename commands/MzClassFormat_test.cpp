// The class query command's texts: the table's rows and widths, the text
// helpers, the constraint notes and the long block of a class read from a
// class stanza.
#include "commands/MzClassFormat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "coremz/api/MzClassQuery.h"
#include "coremz/config/MzConfig.h"

namespace {

// One table case. job and proc are CPU limits in seconds, and expected is the whole row with its
// trailing blanks, so a description that lost its padding fails the comparison.
struct Row {
    const char *what;
    bool wide;
    const char *name;
    int64_t job, proc;
    int free_slots, max_slots;
    const char *description;
    const char *expected;
};

// The default widths are 15, 14, 14, 5, 5 and 21 characters with one blank between them. 90061
// seconds are one day (86400) plus 3661, so they print as 1+01:01:01; -1 prints as undefined and
// 2147483647 as unlimited. A name of 15 characters fits whole, while one of 16 keeps 14 and ends
// in a dash. Without -W a free count of 10000 shows as 9999+, and a count of -5 shows as 0 with or
// without it.
TEST(FormatClassShortRecord, RowsAtTheDefaultWidths) {
    const Row rows[] = {
        {"plain", false, "small", 3600, 90061, 3, 10, "short jobs",
         "small                 01:00:00     1+01:01:01     3    10 short jobs           "},
        {"15 characters whole", false, "abcdefghijklmno", -1, 2147483647, 0, 0, "",
         "abcdefghijklmno      undefined      unlimited     0     0                      "},
        {"16 characters cut", false, "abcdefghijklmnop", -1, -1, 0, 0, "",
         "abcdefghijklmn-      undefined      undefined     0     0                      "},
        {"data stage marked", false, "data_stage", -1, -1, 1, 1, "",
         "*data_stage          undefined      undefined     1     1                      "},
        {"slots above 9999 and below 0", false, "big", -1, -1, 10000, -5, "",
         "big                  undefined      undefined 9999+     0                      "},
        {"wide shows 10000", true, "big", -1, -1, 10000, -5, "",
         "big                  undefined      undefined 10000     0                      "},
        {"a long description pads nothing", false, "d", -1, -1, 0, 0,
         "a description longer than twenty-one",
         "d                    undefined      undefined     0     0 a description longer "
         "than twenty-one"},
    };
    for (const Row &r : rows) {
        // Each case gets fresh columns, so a width changed by one row cannot shift the expected
        // text of the next.
        ClassColumns cols;
        EXPECT_EQ(r.expected, FormatClassShortRecord(cols, 4, r.wide, r.name, r.job, r.proc,
                                                     r.free_slots, r.max_slots, r.description))
            << r.what;
    }
}

TEST(FormatClassShortRecord, LongTextsAreCutUnlessWide) {
    const std::string name(20, 'n'), description(300, 'd');
    ClassColumns cols;
    std::string row =
        FormatClassShortRecord(cols, 4, false, name.c_str(), -1, -1, 0, 0, description.c_str());
    EXPECT_EQ(std::string(14, 'n') + "-", row.substr(0, 15));
    // The description is the last column, so the row's last 256 characters are its cut form: 255
    // characters and a dash.
    EXPECT_EQ(std::string(255, 'd') + "-", row.substr(row.size() - 256));

    // -W: the first pass widens the name, slot and description columns to
    // the data; the row then holds everything whole.
    ClassColumns wide;
    // Mode 8 returns no text and leaves its result in the columns, so the same object must go to
    // the mode 4 call below.
    EXPECT_EQ("", FormatClassShortRecord(wide, 8, true, name.c_str(), -1, -1, 123456, 7,
                                         description.c_str()));
    EXPECT_EQ(20, wide.recs[0].width);
    EXPECT_EQ(14, wide.recs[1].width);  // CPU columns keep their width
    // 123456 has six digits and pushes this column from 5 to 6, while 7 leaves the next one at its
    // default of 5.
    EXPECT_EQ(6, wide.recs[3].width);
    EXPECT_EQ(5, wide.recs[4].width);
    // The description width is stored negated: 300 characters give -300. Code that compares widths
    // has to allow for the sign.
    EXPECT_EQ(-300, wide.recs[5].width);
    row =
        FormatClassShortRecord(wide, 4, true, name.c_str(), -1, -1, 123456, 7, description.c_str());
    EXPECT_EQ(name + " ", row.substr(0, 21));
    EXPECT_NE(std::string::npos, row.find(" 123456 "));
    EXPECT_EQ(description, row.substr(row.size() - 300));
}

// The six widths add up to 74, and the five blanks between the columns make the 79.
TEST(ClassTableHeader, ThreeLinesOf79AtTheDefaultWidths) {
    ClassColumns cols;
    const std::string header = ClassTableHeader(cols);
    EXPECT_EQ(
        "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
        "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
        "--------------- -------------- -------------- ----- ----- ---------------------\n",
        header);

    // Widened columns carry into the second line and the separator.
    ClassColumns wide;
    // The name has 19 characters, four more than the default, so MaxJobCPU begins at offset 25
    // instead of 21 and the first run of dashes grows to 19.
    FormatClassShortRecord(wide, 8, true, "a_rather_long_class", -1, -1, 0, 0, "");
    std::string text = ClassTableHeader(wide);
    EXPECT_EQ(0u, text.find("Name                     MaxJobCPU"));
    EXPECT_NE(std::string::npos, text.find("\n------------------- ---"));
}

// A trailing quote is dropped only behind a leading one, so a"b" comes back unchanged. A lone
// quote counts as the leading one and leaves an empty text.
TEST(ClassTextHelpers, RemoveQuotes) {
    const struct {
        const char *in, *out;
    } cases[] = {{nullptr, ""},
                 {"plain", "plain"},
                 {"\"quoted\"", "quoted"},
                 {"\"open", "open"},
                 {"\"", ""},
                 {"a\"b\"", "a\"b\""},
                 {"\"\"", ""},
                 {"", ""}};
    for (const auto &c : cases) EXPECT_EQ(c.out, RemoveQuotes(c.in)) << (c.in ? c.in : "(null)");
    // No fixed buffer: a long text comes back whole.
    const std::string big = "\"" + std::string(10000, 'x') + "\"";
    EXPECT_EQ(std::string(10000, 'x'), RemoveQuotes(big.c_str()));
}

// "User " takes 5 of the 20 characters and leaves 15 for the name: fifteen_letters fills the width
// exactly, and the 21 characters of a_very_long_user_name lose their last six. An empty name still
// keeps the prefix.
TEST(ClassTextHelpers, PadClassUserName) {
    const struct {
        const char *name;
        const char *out;
    } cases[] = {
        {"default", "        User default"},
        {"bob", "            User bob"},
        {"fifteen_letters", "User fifteen_letters"},
        {"a_very_long_user_name", "User a_very_long_use"},
        {"", "               User "},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.out, pad_class_user_name(c.name, 20).substr(0, 20)) << c.name;
        // The comparison above looks at the first 20 characters only, so this check is the one
        // that catches a result that is too long.
        EXPECT_LE(pad_class_user_name(c.name, 20).size(), 20u) << c.name;
    }
}

TEST(ClassTextHelpers, StringsToString) {
    // The list is a char **, so its words are writable arrays rather than string literals.
    char a[] = "a", b[] = "b";
    char *list[] = {a, b, nullptr};
    char *empty[] = {nullptr};
    EXPECT_EQ("a b ", strings_to_string(list));
    EXPECT_EQ("", strings_to_string(empty));
    EXPECT_EQ("", strings_to_string(nullptr));
}

const std::string separator = std::string(80, '-') + "\n";

// With no selection the text speaks of "limit(s)", with a selection of "limit". The verb and the
// noun follow the number of names listed, not the number of names filed.
TEST(ClassConstraintNotes, SingularPluralAndSelection) {
    ClassConstraintNotes none;
    // Without a bit the class goes into no list, and with nothing to report even the separator is
    // left out.
    none.add("quiet", 0);
    EXPECT_EQ("", none.notes(nullptr));

    ClassConstraintNotes notes;
    notes.add("A", ClassConstraintNotes::FREE_BY_MAXJOBS);
    notes.add("B", ClassConstraintNotes::FREE_BY_MAXJOBS);
    // Two bits file C under two lists, so it appears in two notes. It was added last but is
    // reported first, because the order of the lists counts before the order of arrival.
    notes.add("C", ClassConstraintNotes::FREE_BY_MAX_STARTERS |
                       ClassConstraintNotes::MAX_BY_MAX_STARTERS);
    // All classes: one separator, the lists in their fixed order.
    EXPECT_EQ(separator +
                  "\"Maximum Slots\" value of the class \"C\" is constrained by the MAX_STARTERS "
                  "limit(s).\n"
                  "\"Free Slots\" value of the class \"C\" is constrained by the MAX_STARTERS "
                  "limit(s).\n"
                  "\"Free Slots\" values of the classes \"A\", \"B\" are constrained by the "
                  "MAXJOBS limit(s).\n",
              notes.notes(nullptr));

    // A selection keeps its own order and only the names it holds.
    char a[] = "A", b[] = "B", x[] = "X";
    // X was never filed and drops out, which leaves one name and so the singular wording.
    char *one[] = {a, x, nullptr};
    EXPECT_EQ(separator +
                  "\"Free Slots\" value of the class \"A\" is constrained by the MAXJOBS limit.\n",
              notes.notes(one));
    char *reversed[] = {b, a, nullptr};
    EXPECT_NE(std::string::npos, notes.notes(reversed).find("\"B\", \"A\""));
    char *unrelated[] = {x, nullptr};
    EXPECT_EQ("", notes.notes(unrelated));
    // A class named twice counts twice.
    char *twice[] = {a, a, nullptr};
    EXPECT_NE(std::string::npos, notes.notes(twice).find("classes \"A\", \"A\" are"));

    notes.clear();
    EXPECT_EQ("", notes.notes(nullptr));
}

// A class read from an administration file, as the class query builds it.
class ClassLongBlockTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's in place, so the template must be a writable array. A failed
    // assertion here keeps the test body from running, and dir stays empty.
    void SetUp() override {
        char tmpl[] = "/tmp/mzclass_format_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is handed on to a reader.
    std::string write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    }
    // Goes the whole way from stanza text to long block: writes the administration file and a
    // configuration that points to it, loads that, and wraps the stanza found for cls in a class
    // object. The slot counts do not come from the stanza but straight from the arguments.
    std::string block(const std::string &admin, const char *cls, int max_slots, int free_slots,
                      bool scale_across = false) {
        write("admin", admin);
        std::string path = write("Miroz_config", "ADMIN_FILE = " + dir + "/admin\n");
        MzConfig config;
        // ASSERT_EQ cannot be used in a function that returns a value, so a failed load is
        // recorded and the code runs on.
        EXPECT_EQ(0, config.config(path.c_str(), 0)) << config.last_error().data();
        ConfigStanza *s = config.find_stanza(cls, STANZA_CLASS);
        // The constructor takes the maximum before the free slots, the reverse of the order in
        // which the block prints them.
        MzClassInfo info(cls, max_slots, free_slots, 0, s);
        // The reference from find_stanza is given back once the class object has been built from
        // s; without a stanza there is none to give back.
        if (s) s->rel_ref("test");
        return ClassLongBlock(&info, scale_across);
    }
    std::string dir;
};

// 1:00:00 is read as hours, minutes and seconds (3600), 30:00 as minutes and seconds (1800). The
// unset include_users still gets its line, and a default user line appears although the stanza
// names only alice.
TEST_F(ClassLongBlockTest, KeysValuesResourcesAndUsers) {
    std::string text = block(
        "small: type = class\n"
        " priority = 5\n"
        " exclude_users = a b\n"
        " class_comment = \"short jobs\"\n"
        " resources = ConsumableCpus(4) ConsumableMemory(2 gb)\n"
        " wall_clock_limit = 1:00:00, 30:00\n"
        " user_stanza = alice maxjobs = 2 maxidle = 4\n",
        "small", 12, -3);
    // The two user entries stop at an opening parenthesis, so the test does not fix how a limit
    // that was not set is printed.
    const char *lines[] = {
        "=============== Class small ===============\n                Name: small\n"
        "            Priority: 5\n       Exclude_Users: a b \n       Include_Users: \n",
        "Resource_requirement: ConsumableCpus(4) ConsumableMemory(2 gb) \n",
        "       Class_comment: short jobs\n",
        "    Wall_clock_limit: 01:00:00 (3600 seconds), 00:30:00 (1800 seconds)\n",
        "          Free_slots: -3\n       Maximum_slots: 12\n",
        "          User alice: maxidle(4) maxqueued(",
        "        User default: maxidle(",
    };
    // Each fragment is searched from the start of the text, so the order of the fragments is not
    // checked, only the order of the lines inside one.
    for (const char *l : lines) EXPECT_NE(std::string::npos, text.find(l)) << l << "\n" << text;
    EXPECT_EQ(std::string::npos, text.find("Allow_Scale_Across")) << text;
    // Every key line ends its key at column 20.
    size_t at = text.find('\n') + 1;
    // The walk starts behind the title line, which has no key.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        // Keys are right-aligned in 20 characters, so the colon and blank stand at offsets 20 and
        // 21.
        EXPECT_EQ(": ", line.substr(20, 2)) << line;
        at = end + 1;
    }
}

// The line needs both the argument true and the stanza's key here. The name has 18 characters,
// hence two blanks before it.
TEST_F(ClassLongBlockTest, ScaleAcrossLineOnlyWhenConfigured) {
    std::string text =
        block("wide: type = class\n allow_scale_across_jobs = true\n", "wide", 0, 0, true);
    EXPECT_NE(std::string::npos, text.find("  Allow_Scale_Across: True\n")) << text;
}

}  // namespace
