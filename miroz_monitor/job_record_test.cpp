// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include <ctime>

#include "miroz_monitor/appdata.h"
#include "miroz_monitor/job_record.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

// Filled by collect through ExternDprintfRoutine. SetUp empties it, so a test searches only the
// text that was written since its own start.
std::string messages;
void collect(const char *text) { messages += text; }

class JobRecords : public ::testing::Test {
  protected:
    // The widths and headings are globals that a test may change, as the one that hides the owner
    // column does. They are copied from columns again before each test, so the order of the tests
    // does not matter.
    void SetUp() override {
        for (int i = 0; i < COLUMNS; i++) {
            column_len[i] = columns[i].width;
            column_label[i] = columns[i].heading;
        }
        messages.clear();
        DebugFlags = D_ALWAYS | D_FULLDEBUG;
        ExternDprintfRoutine = collect;
    }
    void TearDown() override {
        // The routine is unhooked and the global list emptied even after a failed test, so neither
        // the collector nor leftover records reach the next one.
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
        cmd_ProcList.clear();
        cmd_ProcStrings.clear();
    }
};

// Builds a record with just the fields the tests compare. step_number stays 0, so a test about
// step numbers sets it itself; the identifier column shows step_name instead.
GuiProc proc(const std::string &host, int job, const std::string &step_name, int state = 0) {
    GuiProc r;
    r.id_host = host;
    r.job_number = job;
    r.step_name = step_name;
    r.state = state;
    return r;
}

TEST_F(JobRecords, TheIdentifierColumnShortensHostAndStepName) {
    struct Case {
        GuiProc r;
        int width;
        std::string shown;
    } cases[] = {
        {proc("a", 12, "0"), 24, "a.12.0" + std::string(18, ' ')},
        // 30 characters of host.job and a 17-character step name.
        {proc("abcdefghijklmnopqrstuvwxy", 1234, "stepname_is_long1"), 24,
         "abcdefghijklmnopq-.step-"},
        // The domain goes first when the whole does not fit.
        {proc("node1.example.com", 5, "0"), 12, "node1.5.0   "},
        // A long step name with a short host: only the name is cut.
        {proc("n", 7, "a_very_long_step_name_here"), 24, "n.7.a_very_long_step_na-"},
    };
    // The second size check matters because the column must fill its width exactly, cut or padded.
    // In the second case host.job keeps 17 characters and a dash, then comes a dot, then the step
    // name keeps 4 and a dash: 18 + 1 + 5 = 24. In the last one n.7 and its dot take 4, which
    // leaves 20 for the name: 19 characters and a dash.
    for (const Case &c : cases) {
        std::string col = job_id_column(c.r, c.width);
        EXPECT_EQ(c.shown, col) << c.r.id_host;
        EXPECT_EQ(static_cast<size_t>(c.width), col.size()) << c.r.id_host;
    }
}

TEST_F(JobRecords, StateCodesFollowStateHoldAndCheckpoint) {
    struct Case {
        int state, flags, ckpt;
        const char *code;
    } cases[] = {
        {0, 0, 0, "I"},     {0, 0x10, 0, "H"},   {0, 0x18, 0, "HS"}, {0, 0x8, 0, "S"},
        {15, 0x10, 0, "H"}, {3, 0, 0, "R"},      {3, 0, 1, "CK"},    {17, 0, 0, "H"},
        {17, 0x8, 0, "S"},  {17, 0x18, 0, "HS"}, {22, 0, 0, "MP"},   {23, 0, 0, "?"},
        {30, 0, 0, "?"},    {10, 0, 0, "RM"},
    };
    // The table pins the precedence: for state 0 the hold bits replace I, and both bits together
    // give HS. State 17 shows H without any bit, yet 0x8 alone turns it into S. The checkpoint
    // flag changes R into CK in state 3, and states 23 and 30 give a question mark.
    for (const Case &c : cases) {
        GuiProc r;
        r.state = c.state;
        r.step_flags = c.flags;
        r.checkpointing = c.ckpt;
        EXPECT_EQ(c.code, job_state_code(r)) << c.state << " " << c.flags;
    }
}

TEST_F(JobRecords, DatesKeepTheirElevenCharactersAndBlankAnUnsetTime) {
    // mktime reads the fields as local time, and tm_isdst of -1 lets it find out whether summer
    // time applies. The expected text then holds in whatever zone the test runs.
    struct tm tm = {};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_isdst = -1;
    int when = static_cast<int>(mktime(&tm));
    // The result is one longer than the width because of the leading blank: width 15 gives 16
    // characters. Width 8 is too small for the eleven characters of the date, which are kept
    // whole, so the result has 12.
    EXPECT_EQ("  3/4  05:06    ", job_date_column(when, 15, true));
    EXPECT_EQ("  3/4  05:06", job_date_column(when, 8, true));
    EXPECT_EQ(std::string(11, ' '), job_date_column(0, 10, false));
}

TEST_F(JobRecords, TheLineAndHeadingShowTheVisibleColumns) {
    GuiProc r = proc("a", 12, "0", 0);
    r.owner = "alice";
    // Both hold bits on state 0 give HS, which fills the two characters of the ST column, so the
    // search below also checks that the neighbouring columns do not run together.
    r.step_flags = 0x18;
    r.user_priority = 50;
    r.job_class = "batch";
    r.submit_time = 1;
    std::string line = format_proc_gui(&r);
    std::string heading = format_proc_gui(nullptr);
    EXPECT_EQ(0u, heading.find("Id | Name"));
    EXPECT_NE(std::string::npos, heading.find(" Owner      Submitted   ST PRI Class"));
    // Equal lengths keep the values under their headings; both come from the same widths.
    EXPECT_EQ(heading.size(), line.size());
    EXPECT_NE(std::string::npos, line.find(" alice      "));
    EXPECT_NE(std::string::npos, line.find(" HS 50  batch"));
    // A hidden column is left out of both.
    column_len[2] = 0;
    EXPECT_EQ(std::string::npos, format_proc_gui(nullptr).find("Owner"));
    EXPECT_EQ(std::string::npos, format_proc_gui(&r).find("alice"));
}

// A ProcList owns its records through unique_ptr and cannot be copied, so each sort gets a new
// list made from plain values.
ProcList list_of(const std::vector<GuiProc> &v) {
    ProcList l;
    for (const GuiProc &p : v) l.push_back(std::make_unique<GuiProc>(p));
    return l;
}
// Reduces a list to its job numbers, so that an order can be compared as a whole.
std::vector<int> jobs(const ProcList &l) {
    std::vector<int> out;
    for (const auto &p : l) out.push_back(p->job_number);
    return out;
}

TEST_F(JobRecords, SortsRunTheSecondaryKeyWithinEqualPrimaryKeys) {
    auto rec = [](int job, int state, const char *owner) {
        GuiProc r = proc("h", job, "0", state);
        r.owner = owner;
        return r;
    };
    // By state and then owner, state 0 comes first with al (4) before bob (2), then state 3 with
    // amy (3) before zed (1), which gives 4, 2, 3, 1.
    std::vector<GuiProc> v = {rec(1, 3, "zed"), rec(2, 0, "bob"), rec(3, 3, "amy"),
                              rec(4, 0, "al")};
    struct Case {
        int primary, secondary;
        std::vector<int> order;
        const char *message;
    } cases[] = {
        {8, 0, {4, 2, 3, 1}, ""},
        {16, 0, {1, 2, 3, 4}, ""},
        {0, 0, {4, 3, 2, 1}, "Primary = Secondary (Ignored)"},
        {6, 0, {1, 2, 3, 4}, "2539-072 Unrecognized job primary sort request: 6."},
        {0, 9, {4, 3, 2, 1}, "2539-073 Unrecognized job secondary sort request: 9."},
    };
    // An unknown primary code leaves the order alone even though the secondary is valid, while an
    // unknown secondary still lets the primary sort run. An empty message is found in any text, so
    // those rows check the order alone.
    for (const Case &c : cases) {
        messages.clear();
        ProcList l = list_of(v);
        sort_procs(l, c.primary, c.secondary);
        EXPECT_EQ(c.order, jobs(l)) << c.primary << "/" << c.secondary;
        EXPECT_NE(std::string::npos, messages.find(c.message)) << messages;
    }
}

TEST_F(JobRecords, TheDispatchOrderPutsRunningFirstAndFavouredIdleBeforeHigherPriority) {
    auto rec = [](int job, int state, int flags, int sysprio) {
        GuiProc r = proc("h", job, "0", state);
        r.step_flags = flags;
        r.system_priority = sysprio;
        return r;
    };
    // Job 3 has priority 10 but carries the favoured bit 0x4, so it goes before jobs 6 and 1 with
    // 95 and 90. Among records of state 0 without the bit the higher priority is first, and state
    // 8 ends up last.
    ProcList l = list_of({rec(1, 0, 0, 90), rec(2, 8, 0, 0), rec(3, 0, 0x4, 10), rec(4, 3, 0, 0),
                          rec(5, 1, 0, 0), rec(6, 0, 0, 95)});
    sort_procs(l, 18, 16);
    EXPECT_EQ((std::vector<int>{4, 5, 3, 6, 1, 2}), jobs(l));
    EXPECT_EQ(99, job_dispatch_level(23));
    EXPECT_EQ(0, job_dispatch_level(20));
}

TEST_F(JobRecords, ResortKeepsCodesOfMinusOneAndRebuildsTheLines) {
    // The records go in with host b first, so the line check below fails unless the stored code 4
    // really is used for the sort.
    cmd_ProcList = list_of({proc("b", 2, "0"), proc("a", 1, "0")});
    JobSortParametersPrimary = 4;
    JobSortParametersSecondary = 16;
    cmdResortJobList(-1, -1);
    ASSERT_EQ(2u, cmd_ProcStrings.size());
    EXPECT_EQ(0u, cmd_ProcStrings[0].find("a.1.0"));
    EXPECT_EQ(4, JobSortParametersPrimary);
}

TEST_F(JobRecords, StepIdentifiersSplitAtTheirLastTwoDots) {
    std::string host;
    int job = 0, step = 0;
    // The host holds dots itself, so splitting from the left would give a wrong host; only the
    // last two parts are numbers.
    split_step_id("a.b.c.7.1", host, job, step);
    EXPECT_EQ("a.b.c", host);
    EXPECT_EQ(7, job);
    EXPECT_EQ(1, step);
    GuiProc r = proc("a.b.c", 7, "x");
    // step_id uses step_number and not step_name, hence the 1 at the end and no x.
    r.step_number = 1;
    EXPECT_EQ("a.b.c.7.1", r.step_id());
    EXPECT_EQ("a.b.c.7", r.job_id());
}

}  // namespace
