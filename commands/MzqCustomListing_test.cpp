// The -f and -r listings: the category table and its refusals, the values
// where the two forms differ, the -W widening, and the -p history table.
#include "commands/MzqCustomListing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include "commands/MzqPreemptListing.h"
#include "commands/MzqRecords.h"

namespace {

// The time of day is 22:13:20; the listings print only hours and minutes, so the expected texts
// end in 22:13. That reading also needs the UTC zone SetUp puts in place.
const int64_t kQueued = 1700000000;  // 11/14/2023 22:13 UTC

// With a count of 0 no earlier choices are searched, so the null list is enough and -2 cannot come
// back. The return code is dropped: a misspelled name yields the value -1.
int cat(const char *name) {
    int v = 0;
    MzqCustomListing::CheckUserFormat(name, nullptr, 0, &v);
    return v;
}

// The record points into the fixture's own job, so both live exactly as long as one test.
class MzqCustomListingTest : public ::testing::Test {
  protected:
    // Every call appends one more machine, so a test that calls this again must first replace the
    // step record.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        job.job_name = "job1";
        job.owner = "ann";
        job.host = "sub.example.site";
        job.queue_date = kQueued;
        step.job = &job;
        step.host = job.host;
        step.job_number = 17;
        step.step_number = 2;
        step.state = 3;  // Running
        step.user_priority = 50;
        step.class_name = "short";
        step.machines.push_back({"node01.example.site", "RUNNING", "", {}});
        step.machine_count = 1;
    }
    // Takes category names and returns the whole raw line, newline included, since the separators
    // and the line end are part of what is compared.
    std::string raw(std::vector<const char *> names) {
        std::vector<int> v;
        for (const char *n : names) v.push_back(cat(n));
        return MzqCustomListing(v, false).raw(&step);
    }
    // Cuts only the newline. The padding stays, so an expected text also fixes the width of its
    // column.
    std::string field(const char *name, bool wide = false) {
        MzqCustomListing l({cat(name)}, wide);
        std::string line = l.line(&step);
        return line.substr(0, line.size() - 1);
    }
    MzqJobRec job;
    MzqStepRec step;
};

TEST_F(MzqCustomListingTest, CategoriesTheirBitsAndRefusals) {
    // The zeros are placeholders: the count passed to each call says how many entries are real
    // choices, so the first call looks at none of them.
    int list[3] = {0, 0, 0};
    int v = 0;
    EXPECT_EQ(0, MzqCustomListing::CheckUserFormat("jn", list, 0, &v));
    EXPECT_EQ(1, v);
    list[0] = v;
    EXPECT_EQ(0, MzqCustomListing::CheckUserFormat("st", list, 1, &v));
    EXPECT_EQ(16, v);
    list[1] = v;
    EXPECT_EQ(-2, MzqCustomListing::CheckUserFormat("jn", list, 2, &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(-1, MzqCustomListing::CheckUserFormat("JN", list, 2, &v));
    EXPECT_EQ(-1, v);
    EXPECT_EQ(-1, MzqCustomListing::CheckUserFormat("", list, 2, &v));
    // Bit 7 belongs to no category: %dd is bit 6, %dc bit 8, %BS the sign bit.
    EXPECT_EQ(64, cat("dd"));
    EXPECT_EQ(256, cat("dc"));
    EXPECT_EQ(int(1u << 28), cat("ZB"));
    // The sign bit makes this value negative. A refusal therefore has to be read from the return
    // code, not from the sign of the value.
    EXPECT_EQ(int(1u << 31), cat("BS"));
}

TEST_F(MzqCustomListingTest, RawLinesKeepTheirSeparators) {
    // The running step has no completion code, so that field is empty. Its separator still
    // appears, which lets a reader of the raw line find fields by position: "job1!" has two
    // fields, the second empty.
    EXPECT_EQ("job1!\n", raw({"jn", "cc"}));
    EXPECT_EQ("!job1\n", raw({"cc", "jn"}));
    EXPECT_EQ("sub.example.site.17.2!R!node01.example.site\n", raw({"id", "st", "h"}));
    EXPECT_EQ("11/14/2023 22:13\n", raw({"dq"}));
    EXPECT_EQ("", MzqCustomListing({cat("jn")}, false).raw(nullptr));
}

// Each row changes the step and gives the padded column text and the raw text. The column has
// limits the raw form lacks: a completion code of 1234 shows as 999 in three places, and a
// priority of -4 shows as -1. An image size of 99999999999 just fills its 11 places; one more
// digit turns it into 1.000e+11.
TEST_F(MzqCustomListingTest, WhereCustomAndRawValuesDiffer) {
    struct Case {
        const char *name;
        std::function<void(MzqStepRec &)> set;
        std::string f, r;
    } cases[] = {
        {"cc", [](MzqStepRec &s) { s.state = 8, s.completion_code = 1234; }, "999", "1234"},
        {"cc", [](MzqStepRec &s) { s.state = 13, s.completion_code = 5; }, "   ", ""},
        {"p", [](MzqStepRec &s) { s.user_priority = -4; }, "-1 ", "-4"},
        {"nh", [](MzqStepRec &s) { s.machine_count = -1; }, "-1  ", "0"},
        {"nh", [](MzqStepRec &s) { s.machine_count = 12345; }, "9999", "12345"},
        {"is", [](MzqStepRec &s) { s.image_size = 100000000000LL; }, "1.000e+11  ", "100000000000"},
        {"is", [](MzqStepRec &s) { s.image_size = 99999999999LL; }, "99999999999", "99999999999"},
        {"jt", [](MzqStepRec &s) { s.job_type = 1, s.mpich = 1; }, "PAR ", "MPICH Parallel"},
        {"jt", [](MzqStepRec &s) { s.job_type = 1; }, "PAR ", "General Parallel"},
        {"jt", [](MzqStepRec &s) { s.job_type = 4; }, "    ", ""},
        {"dq", [](MzqStepRec &) {}, "11/14 22:13", "11/14/2023 22:13"},
        {"dc", [](MzqStepRec &s) { s.completion_date = kQueued; }, "           ", ""},
        {"h", [](MzqStepRec &) {}, "node01                  ", "node01.example.site"},
        {"h", [](MzqStepRec &s) { s.state = 0; }, "(alloc)                 ", "(alloc)"},
        {"id", [](MzqStepRec &s) { s.host = "averyveryverylonghostname.example.site"; },
         "averyveryverylongh-.17.2", "averyveryverylonghostname.example.site.17.2"},
        {"fj", [](MzqStepRec &s) { s.flags |= MzqStepRec::REC_FAVORED; }, "Yes        ", "Yes"},
    };
    for (const Case &c : cases) {
        SetUp();
        // The fresh record drops the previous row's changes and the machine already appended; the
        // SetUp after it fills the record again. The rows change nothing in the job, so the job
        // needs no such reset.
        step = MzqStepRec();
        SetUp();
        c.set(step);
        EXPECT_EQ(c.f, field(c.name)) << c.name;
        EXPECT_EQ(c.r + "\n", raw({c.name})) << c.name;
    }
}

// The calls run in the order a listing needs: measure first, then header, which may still widen
// columns, and only then the separator and the lines.
TEST_F(MzqCustomListingTest, WideningGrowsOnlyTheColumnsThatMayGrow) {
    job.job_name = std::string(25, 'j');
    MzqCustomListing l({cat("jn"), cat("dq")}, true);
    l.measure(&step);
    std::string head = l.header();
    // The heading is 8 characters plus 17 blanks, which makes the 25 of the measured name; one
    // blank follows, then "Queue Date" padded to the 11 places of the date column.
    EXPECT_EQ(std::string("Job Name") + std::string(17, ' ') + " Queue Date \n", head);
    EXPECT_EQ(std::string(25, '-') + " " + std::string(11, '-') + "\n", l.separator());
    EXPECT_EQ(std::string(25, 'j') + " 11/14 22:13\n", l.line(&step));
    // Without -W the name is cut to its column.
    MzqCustomListing narrow({cat("jn")}, false);
    // Here measure is not called either, so 20 of the 25 letters remain.
    EXPECT_EQ(std::string(20, 'j') + "\n", narrow.line(&step));
    // A header longer than its column widens it.
    MzqCustomListing cc({cat("cc"), cat("fj")}, false);
    // "CC" fills up to 3 places and one blank separates the columns, hence two blanks in the text.
    EXPECT_EQ("CC  Favored Job\n", cc.header());
}

struct PmptCase {
    std::string history;
    std::vector<std::string> lines;
};

// Builds an expected row by itself, independent of the listing: widths 5, 11, 64, 14 and 2 with
// single blanks between them, 100 characters in all.
std::string row(const char *e, const char *t, const std::string &p, const char *end,
                const char *st) {
    auto fit = [](const std::string &s, size_t w) {
        // Cutting comes first, so the width minus the length below cannot go under zero.
        std::string r = s.substr(0, w);
        return r + std::string(w - r.size(), ' ');
    };
    return fit(e, 5) + " " + fit(t, 11) + " " + fit(p, 64) + " " + fit(end, 14) + " " + fit(st, 2);
}

// A history has one record per line with its fields separated by "#": event, time, preemptor, its
// end and the state. Fields after the fifth and empty records leave no trace in the table.
TEST(MzqPreemptListing, HistoryTables) {
    // 72 characters, 8 more than the preemptor column holds.
    std::string p64 = "h." + std::string(70, 'p');
    std::string two = "P#11/14 22:13#h.5.0#11/14 23:00#RN\nR#11/14 23:01#h.6.0#N/A#PM";
    PmptCase cases[] = {
        {"", {}},
        {two,
         {row("P", "11/14 22:13", "h.5.0", "11/14 23:00", "RN"),
          row("R", "11/14 23:01", "h.6.0", "N/A", "PM")}},
        {"P#t1#h.5.0#e1#RN\n\n", {row("P", "t1", "h.5.0", "e1", "RN")}},
        {"P#t1#h.5.0#e1#RN#extra#more", {row("P", "t1", "h.5.0", "e1", "RN")}},
        // A record with fewer fields keeps the previous record's values.
        {"P#t1#h.5.0#e1#RN\nR#t2",
         {row("P", "t1", "h.5.0", "e1", "RN"), row("R", "t2", "h.5.0", "e1", "RN")}},
        {"Preempt#t1#x#e1#ST", {row("Preem", "t1", "x", "e1", "ST")}},
        {"P#t#" + p64 + "#e#RN", {row("P", "t", p64.substr(0, 64), "e", "RN")}},
    };
    MzqJobRec job;
    for (const PmptCase &c : cases) {
        MzqStepRec s;
        s.job = &job;
        s.preempt_history = c.history;
        // A new listing for each history keeps values carried over from a short record inside that
        // one case.
        MzqPreemptListing l;
        std::string want;
        for (const std::string &line : c.lines) want += line + "\n";
        // The extra newline is the empty line that closes a table. It is there even for an empty
        // history, whose whole output is that line.
        EXPECT_EQ(want + "\n", l.history(&s)) << c.history;
    }
    MzqPreemptListing l;
    EXPECT_EQ(row("Event", "Time", "Preemptor", "Preemptor End", "ST") + "\n", l.header());
    EXPECT_EQ(std::string(5, '-') + " " + std::string(11, '-') + " " + std::string(64, '-') + " " +
                  std::string(14, '-') + " " + std::string(2, '-') + "\n",
              l.separator());
    MzqStepRec orphan;
    // A step without a job gives no text at all, not even the closing empty line.
    EXPECT_EQ("", l.history(&orphan));
    EXPECT_EQ("", l.history(nullptr));
}

}  // namespace
