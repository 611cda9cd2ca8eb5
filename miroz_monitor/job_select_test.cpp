// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/job.h"
#include "miroz_monitor/job_select.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// Collects what the message routines write, so that the tests can search the reports as one text.
std::string messages;
void collect(const char *text) { messages += text; }

class JobSelectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        messages.clear();
        DebugFlags = D_ALWAYS;
        ExternDprintfRoutine = collect;
    }
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        // convert_stepname and the sorts work on this global list, so records left behind would
        // change the result of the next test.
        cmd_ProcList.clear();
    }
};

TEST_F(JobSelectionTest, StepNamesAreConvertedByTheListedRecords) {
    auto r = std::make_unique<GuiProc>();
    r->id_host = "m1";
    r->job_number = 5;
    r->step_number = 2;
    r->step_name = "final";
    cmd_ProcList.push_back(std::move(r));
    // The name final belongs to step 2 of job 5, so the word is rewritten with the number. In the
    // next line the first word is kept and the unknown one leaves just its blank, hence two blanks
    // at the end.
    EXPECT_EQ("m1.5.2 ", convert_stepname("m1.5.final", cmd_ProcList));
    EXPECT_EQ("m1.5.1  ", convert_stepname("m1.5.1 m1.5.other", cmd_ProcList));
    EXPECT_EQ(" ", convert_stepname("x.9.nosuch", cmd_ProcList));
    // A text that converts to a single blank is refused.
    JobSelection s;
    s.code = 6;
    EXPECT_FALSE(cmdParseQueryParms(s, "x.9.nosuch", {}));
    // The second word names a whole job: it has no step, and procstring shows it without one.
    EXPECT_TRUE(cmdParseQueryParms(s, "m1.5.final m2.7", {}));
    EXPECT_EQ(4, s.parms.request_flags);
    EXPECT_EQ((std::vector<std::string>{"m1.5.2", "m2.7"}), s.parms.procstring);
    // A word without a dot is taken for a step name without a job, dropped by the conversion and
    // so refused as empty.
    EXPECT_FALSE(cmdParseQueryParms(s, "notanid", {}));
}

TEST_F(JobSelectionTest, EachKindOfSelectionGivesItsRequest) {
    struct Case {
        int code;
        const char *text;
        bool ok;
        int flags;
    } cases[] = {
        {2, "alice bob", true, 8}, {0, "(^a)", true, 1},  {1, "   ", false, 0},
        {5, "n1 n2", true, 0x40},  {9, nullptr, true, 1}, {12, "dev test", true, 1},
        {3, "(^zz)", true, 0},
    };
    // Each case starts from a new selection, so a flag cannot come from the case before. The flags
    // are compared only for accepted texts, since a refused one does not set them.
    for (const Case &c : cases) {
        JobSelection s;
        s.code = c.code;
        EXPECT_EQ(c.ok, cmdParseQueryParms(s, c.text, {"n1", "n2"})) << c.code;
        if (c.ok) {
            EXPECT_EQ(c.flags, s.parms.request_flags) << c.code;
        }
    }
    JobSelection s;
    s.code = 12;
    cmdParseQueryParms(s, "dev test", {});
    EXPECT_EQ("(^dev$|^test$)", s.group_compare);
    s.code = 3;
    // n10 begins with n1 too, so the end anchor is what keeps it out of the list.
    cmdParseQueryParms(s, "(^n1$)", {"n1", "n2", "n10"});
    EXPECT_EQ((std::vector<std::string>{"n1"}), s.parms.host_list);
}

TEST_F(JobSelectionTest, RecordsPassByStateOwnerAndGroup) {
    GuiProc run, idle, dev, developers;
    run.state = 3;
    run.owner = "amy";
    idle.state = 0;
    idle.owner = "bob";
    dev.group = "dev";
    developers.group = "developers";
    JobSelection s;
    s.code = 7;
    EXPECT_TRUE(job_passes(s, run));
    EXPECT_FALSE(job_passes(s, idle));
    s.code = 8;
    EXPECT_FALSE(job_passes(s, run));
    EXPECT_TRUE(job_passes(s, idle));
    // Code 2 accepts every state, so here the owner alone decides between the two records.
    s.code = 2;
    s.user = "(^a)";
    EXPECT_TRUE(job_passes(s, run));
    EXPECT_FALSE(job_passes(s, idle));
    s.code = 12;
    // Set by hand because cmdParseQueryParms, which normally fills it, is not called in this test.
    s.group_compare = group_expression("dev test");
    EXPECT_TRUE(job_passes(s, dev));
    EXPECT_FALSE(job_passes(s, developers));
}

TEST_F(JobSelectionTest, ABadExpressionIsReported) {
    // An open parenthesis without its partner does not compile as an extended expression.
    EXPECT_NE(0, regcheck("("));
    EXPECT_NE(std::string::npos, messages.find("2539-087 Problem with regular expression:"));
    EXPECT_EQ(0, regcheck("(^a|b)"));
    EXPECT_EQ(0, regmatch("alice", "^al"));
    EXPECT_EQ(1, regmatch("bob", "^al"));
}

TEST_F(JobSelectionTest, TheShowItemsReportSelectionAndSortKeys) {
    JobSelection s;
    s.code = 2;
    s.user = "alice";
    cmdShowQueryParms(s);
    EXPECT_NE(std::string::npos, messages.find("Show all jobs owned by alice.\n"));
    s.code = 6;
    // The first identifier has a step and the second has none, which covers both forms of the
    // report. They must follow the heading directly and in the order typed.
    parse_step_refs("h.1.0 h.2", s.parms.step_list);
    cmdShowQueryParms(s);
    EXPECT_NE(std::string::npos, messages.find("Show the following jobs:\n   h.1.0\n   h.2\n"));
    messages.clear();
    job_show_sort(8, 16);
    EXPECT_NE(std::string::npos, messages.find("Job Sort - Primary:  state\n"));
    EXPECT_NE(std::string::npos, messages.find("Job Sort - Secondary:  no sort\n"));
    // -1 has a text of its own, whereas 42 is in no row and is shown as a number.
    job_show_sort(-1, 42);
    EXPECT_NE(std::string::npos, messages.find("Job Sort - Primary:  none\n"));
    EXPECT_NE(std::string::npos, messages.find("Job Sort - Secondary:  unknown 42\n"));
}

}  // namespace

namespace {

// Counts the occurrences, since finding a text once would not show that it was written only once.
// The search moves on by one character, so overlapping ones count as well.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

TEST_F(JobSelectionTest, ASortButtonPressedTwiceActsOnce) {
    // Raises the message level for this test alone; SetUp puts D_ALWAYS back before the next.
    DebugFlags = D_ALWAYS | D_FULLDEBUG;
    auto r = std::make_unique<GuiProc>();
    r->id_host = "h";
    r->job_number = 1;
    cmd_ProcList.push_back(std::move(r));
    JobSort(8);
    JobSort(8);
    EXPECT_EQ(1u, count_of(messages, "JobSort by (8)")) << messages;
    EXPECT_EQ(1u, count_of(messages, "state called\n"));
    EXPECT_EQ(8, JobSortParametersPrimary);
    JobSort2(0);
    EXPECT_EQ(0, JobSortParametersSecondary);
    // Code 6 is no sort key: it is reported as unknown and the primary key stays 8. The single
    // record still has exactly one line at the end.
    JobSort(6);
    EXPECT_NE(std::string::npos, messages.find("unknown called\n"));
    EXPECT_EQ(8, JobSortParametersPrimary);
    EXPECT_EQ(1u, cmd_ProcStrings.size());
}

}  // namespace
