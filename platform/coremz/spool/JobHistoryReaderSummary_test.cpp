// The accounting summary over history files written as the schedd writes
// them: the rows and TOTAL of the resource and throughput tables, the
// filters and date ranges, the long block, and a damaged file.
#include "coremz/spool/JobHistoryReaderSummary.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "coremz/model/DispatchUsage.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/FileRecordStream.h"
#include "testing/MzTestCluster.h"

namespace {

// The times in the records are offsets from this one fixed instant, so expected waits, run times
// and date ranges do not depend on the clock.
const int64_t T0 = 1700000000;

// Each test writes its records into files of a private temporary directory and then compares the
// printed text. The tests build on record, which appends one job, and most of them read back
// through summarize.
class HistorySummaryTest : public ::testing::Test {
  protected:
    std::string path(const char *name = "history") const { return dir.path() + "/" + name; }
    // One record: job number of user on schedd, its one step in class,
    // queued at T0 + queued, dispatched dispatch seconds later, ending
    // run seconds after that with cpu seconds of CPU; dispatch 0: never ran.
    void record(const char *file, const char *schedd, int number, const char *user, const char *cls,
                int64_t queued, int64_t dispatch, int64_t run, int cpu,
                const char *machine = "node1") {
        Job *j = new Job();
        j->get_ref("test");
        j->schedd_host = schedd;
        j->number = number;
        j->name = "job" + string::format("%d", number);
        j->queue_date = T0 + queued;
        j->credential()->user_name = user;
        j->credential()->unix_group = "staff";
        Step *s = new JobStep();
        s->number = 0;
        s->state_code = Step::COMPLETED;
        s->editStepVars().step_class = cls;
        s->editStepVars().group = "research";
        // A step that never ran keeps the dispatch time its constructor gave it and completes 10
        // seconds after it was queued. Bob, queued at T0 + 200, therefore ends at T0 + 210, which
        // the end range test relies on.
        if (dispatch > 0) {
            s->dispatch_time = j->queue_date + dispatch;
            s->completion_date = s->dispatch_time + run;
            // The same CPU seconds go into the step's total and into its one dispatch on the
            // machine, so the tables and the dispatch details have matching figures to show.
            s->usage_total().step_rusage.ru_utime.tv_sec = cpu;
            DispatchUsage *du = new DispatchUsage();
            du->step_rusage.ru_utime.tv_sec = cpu;
            s->machineUsage(string(machine))->addDispatchUsage(du);
        } else {
            s->completion_date = j->queue_date + 10;
        }
        j->addStep(s);
        // O_APPEND lets several calls build up one file, in the order of the calls; O_CREAT makes
        // the file on the first of them.
        FileDesc *fd = FileDesc::open(path(file).c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
        ASSERT_NE(nullptr, fd);
        {
            // The inner scope ends the stream before the descriptor it writes through is deleted.
            FileRecordStream out(fd);
            out.setRouteFlag(Step::HISTORY_ROUTE_FLAG);
            ASSERT_TRUE(out.beginRecord() && Element::route_encode(out, j) && out.endRecord());
        }
        delete fd;
        j->rel_ref("test");
    }
    // Two schedds' histories: ann twice on s1, bob once on s2 (never ran).
    void fixture() {
        // Completion is queue time plus wait plus run: s1.1 ends at T0 + 3660, s1.2 at T0 + 100 +
        // 120 + 7200 = T0 + 7420.
        record("one", "s1", 1, "ann", "small", 0, 60, 3600, 100);
        record("one", "s1", 2, "ann", "big", 100, 120, 7200, 4000);
        record("two", "s2", 7, "bob", "small", 200, 0, 0, 0);
    }
    std::string summarize(int reports, int sections, const HistoryFilter &f = {},
                          bool long_listing = false) {
        // One summary object reads both files, so its tables add up across them. The long blocks
        // collected in out come before the tables in the returned text.
        JobHistorySummary sum(reports, sections, 2, long_listing);
        std::string out, why;
        EXPECT_EQ(0, sum.read(path("one"), f, out, why)) << why;
        EXPECT_EQ(0, sum.read(path("two"), f, out, why)) << why;
        return out + sum.tables();
    }
    mztest::TempDir dir{"mzsum"};
};

// Ann's 100 and 4000 CPU seconds make 4100, printed as 01:08:20. By class, small holds ann's 100
// and bob's 0, so 00:01:40, and big holds 4000, so 01:06:40. Bob's step counts under Jobs and
// Steps although it never ran.
TEST_F(HistorySummaryTest, ResourceTableCoversEveryFile) {
    fixture();
    EXPECT_EQ(
        "                User   Jobs  Steps        Job Cpu\n"
        "                 ann      2      2       01:08:20\n"
        "                 bob      1      1       00:00:00\n"
        "               TOTAL      3      3       01:08:20\n\n"
        "               Class   Jobs  Steps        Job Cpu\n"
        "                 big      1      1       01:06:40\n"
        "               small      2      2       00:01:40\n"
        "               TOTAL      3      3       01:08:20\n\n",
        summarize(REPORT_RESOURCE, SECTION_USER | SECTION_CLASS));
    // Numeric: seconds, and no resource table unless asked for.
    EXPECT_EQ("", summarize(REPORT_NUMERIC, SECTION_USER));
    // 4100 is the total that the table above shows as 01:08:20; the newline in the searched text
    // pins it to the end of a row.
    EXPECT_NE(std::string::npos,
              summarize(REPORT_NUMERIC | REPORT_RESOURCE, SECTION_USER).find("      4100\n"));
}

// The averages are (60 + 120) / 2 = 90, (3600 + 7200) / 2 = 5400 and (100 + 4000) / 2 = 2050. Bob
// keeps his row with its job and step counts, but has zeros for the times.
TEST_F(HistorySummaryTest, ThroughputCountsOnlyStepsThatRan) {
    fixture();
    std::string t = summarize(REPORT_THROUGHPUT | REPORT_NUMERIC, SECTION_USER);
    // ann: queue 60 and 120, run 3600 and 7200, cpu 100 and 4000.
    EXPECT_NE(
        std::string::npos,
        t.find("Average throughput of the steps that ran\n"
               "                User   Jobs  Steps      QueueTime        RunTime        "
               "CPUTime\n"
               "                 ann      2      2             90           5400           "
               "2050\n"
               "                 bob      1      0              0              0              "
               "0\n"))
        << t;
    // No heading is searched for here: the larger of ann's two values in each column, 120, 7200
    // and 4000, tells this row from the average and minimum ones.
    EXPECT_NE(std::string::npos,
              t.find("                 ann      2      2            120           7200           "
                     "4000\n"))
        << t;
    EXPECT_NE(std::string::npos,
              t.find("Minimum throughput of the steps that ran\n"
                     "                User   Jobs  Steps      QueueTime        RunTime        "
                     "CPUTime\n"
                     "                 ann      2      2             60           3600            "
                     "100\n"))
        << t;
}

// The jobs are queued at T0, T0 + 100 and T0 + 200 and end at T0 + 3660, T0 + 7420 and T0 + 210. A
// start at T0 + 100 still takes in ann's second job, so the lower bound is inclusive.
TEST_F(HistorySummaryTest, FiltersAndDateRanges) {
    fixture();
    const struct {
        const char *what;
        // Sets one field of a default filter; the fields left alone match everything, so each case
        // tests a single condition.
        std::function<void(HistoryFilter &)> set;
        const char *users;  // the user rows expected, in order
    } cases[] = {
        {"user", [](HistoryFilter &f) { f.user = "bob"; }, "bob"},
        {"class", [](HistoryFilter &f) { f.job_class = "small"; }, "ann bob"},
        {"job", [](HistoryFilter &f) { f.job = "s1.2"; }, "ann"},
        {"allocated host", [](HistoryFilter &f) { f.allocated = "node1"; }, "ann"},
        {"queued from T0+100", [](HistoryFilter &f) { f.start_from = T0 + 100; }, "ann bob"},
        {"queued up to T0+50", [](HistoryFilter &f) { f.start_to = T0 + 50; }, "ann"},
        {"ended before T0+1000", [](HistoryFilter &f) { f.end_to = T0 + 1000; }, "bob"},
        {"nothing", [](HistoryFilter &f) { f.user = "zed"; }, ""},
    };
    for (const auto &c : cases) {
        HistoryFilter filter;
        c.set(filter);
        std::string t = summarize(REPORT_RESOURCE, SECTION_USER, filter);
        std::string users;
        // Starts after the heading line.
        size_t at = t.find('\n') + 1;
        // At the top of the loop, at stands on the first character of a line. The step to end + 1
        // relies on each line of the table ending in a newline.
        while (at < t.size()) {
            size_t end = t.find('\n', at);
            std::string line = t.substr(at, end - at);
            at = end + 1;
            // The blank line that closes a table must be skipped before the name is cut out, as it
            // has no first non-blank character to start from.
            if (line.empty()) continue;
            std::string name = line.substr(line.find_first_not_of(' '));
            name = name.substr(0, name.find(' '));
            // TOTAL is not a user; leaving it out lets the filter that matches nobody compare with
            // an empty text.
            if (name == "TOTAL") continue;
            users += (users.empty() ? "" : " ") + name;
        }
        EXPECT_EQ(c.users, users) << c.what << "\n" << t;
    }
}

TEST_F(HistorySummaryTest, LongBlockPerJob) {
    fixture();
    HistoryFilter f;
    f.user = "ann";
    std::string t = summarize(REPORT_RESOURCE, SECTION_USER, f, true);
    // Position 0 means that the block of s1.1 opens the output, with nothing printed before it.
    EXPECT_EQ(0u, t.find("==================== Job s1.1 ====================\n")) << t;
    EXPECT_NE(std::string::npos, t.find("==================== Job s1.2 ====================\n"));
    EXPECT_NE(std::string::npos, t.find("               Owner: ann\n"));
    EXPECT_NE(std::string::npos, t.find("               Class: big\n"));
    EXPECT_NE(std::string::npos, t.find("     Allocated Hosts: node1 \n"));
    EXPECT_EQ(std::string::npos, t.find("Dispatch: ")) << "only with the extended flag";
    EXPECT_EQ(std::string::npos, t.find("TOTAL")) << "no tables with the long listing";

    // Built directly because summarize fixes the flags at 2. The dispatch line expected below
    // shows ann's 100 seconds as 00:01:40.
    JobHistorySummary extended(REPORT_RESOURCE, SECTION_USER, 3, true);
    std::string out, why;
    ASSERT_EQ(0, extended.read(path("one"), f, out, why));
    EXPECT_NE(std::string::npos, out.find("            Dispatch: node1 #1: step cpu 00:01:40"))
        << out;
}

TEST_F(HistorySummaryTest, ADamagedFileEndsWithTheReason) {
    fixture();
    {
        // Opened without O_CREAT: the file must already hold the two good records from the
        // fixture, so the damage comes after readable data.
        FileDesc *fd = FileDesc::open(path("one").c_str(), O_WRONLY | O_APPEND, 0600);
        ASSERT_NE(nullptr, fd);
        const char junk[] = "\x7f\xff\xff\xffnot a record";
        // sizeof counts the terminating NUL of the literal too, so that byte is written and
        // expected in the result.
        ASSERT_EQ(ssize_t(sizeof junk), fd->write(junk, sizeof junk));
        delete fd;
    }
    JobHistorySummary sum(REPORT_RESOURCE, SECTION_USER, 2, false);
    std::string out, why;
    // The two good records ahead of the junk do not turn the result into a success, and the reason
    // starts with the path of the file.
    EXPECT_EQ(-1, sum.read(path("one"), {}, out, why));
    EXPECT_EQ(0u, why.find(path("one") + ": ")) << why;
    // A file that cannot be opened gives the same -1 as a damaged one; the text in why tells the
    // two apart.
    EXPECT_EQ(-1, sum.read(path("missing"), {}, out, why));
    EXPECT_NE(std::string::npos, why.find("cannot open")) << why;
}

}  // namespace
