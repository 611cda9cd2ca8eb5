// mzsummary as a user runs it on history files: two files make one set of
// tables, the configured history file is the default, -l and the date
// ranges select, and every bad option, keyword or date is refused with its
// message and status before a file is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/FileRecordStream.h"
#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

const std::string program = MIROZ_BINARY_DIR "/commands/mzsummary";

// Every test gets a fresh fixture, so its temporary directory, configuration and history files are
// shared with no other test.
class MzsummaryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config = dir.path() + "/Miroz_config";
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // a command starts. HISTORY names the file that is read when the arguments give none.
        std::ofstream(config) << "HISTORY = " << dir.path() << "/default_history\n";
    }
    std::string path(const std::string &name) const { return dir.path() + "/" + name; }
    // One ended step of user's job number from schedd, queued at when.
    void record(const std::string &file, const char *schedd, int number, const char *user,
                int64_t when, int cpu) {
        Job *j = new Job();
        // This reference keeps the job alive through the encoding; the rel_ref with the same label
        // at the end gives it up.
        j->get_ref("test");
        j->schedd_host = schedd;
        j->number = number;
        j->queue_date = when;
        j->credential()->user_name = user;
        Step *s = new JobStep();
        s->number = 0;
        s->state_code = Step::COMPLETED;
        s->editStepVars().step_class = "small";
        // The step runs for 60 seconds, from when + 5 to when + 65. The Job Cpu column does not
        // come from these times but from ru_utime below.
        s->dispatch_time = when + 5;
        s->completion_date = when + 65;
        s->usage_total().step_rusage.ru_utime.tv_sec = cpu;
        j->addStep(s);
        // O_APPEND with O_CREAT lets a first call make the file and a further call with the same
        // name add a record behind the others.
        FileDesc *fd = FileDesc::open(path(file).c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
        ASSERT_NE(nullptr, fd);
        {
            // The stream is built on fd, so this inner block ends its life before fd is deleted.
            FileRecordStream out(fd);
            out.setRouteFlag(Step::HISTORY_ROUTE_FLAG);
            // The order matters: the job is encoded between beginRecord and endRecord, and a step
            // that fails stops those after it. ASSERT_TRUE needs a function returning void, as
            // this helper does.
            ASSERT_TRUE(out.beginRecord() && Element::route_encode(out, j) && out.endRecord());
        }
        delete fd;
        j->rel_ref("test");
    }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(program, args, config);
    }
    mztest::TempDir dir{"mzsummary"};
    std::string config;
};

// 2010-01-01 12:00 and 2010-03-01 12:00 UTC (midday, whatever the zone).
const int64_t JAN = 1262347200, MAR = 1267444800;

TEST_F(MzsummaryTest, FilesDefaultAndSelections) {
    record("one", "s1", 1, "ann", JAN, 30);
    record("two", "s2", 4, "bob", MAR, 90);
    record("default_history", "s3", 9, "cy", MAR, 1);

    // The comparison covers the whole output, so an extra line or a shifted column fails too. The
    // total is the sum over both files: 30 + 90 = 120 seconds, shown as 00:02:00.
    mztest::Outcome both = run({"-d", "user", path("one"), path("two")});
    ASSERT_EQ(0, both.status) << both.out;
    EXPECT_EQ(
        "                User   Jobs  Steps        Job Cpu\n"
        "                 ann      1      1       00:00:30\n"
        "                 bob      1      1       00:01:30\n"
        "               TOTAL      2      2       00:02:00\n\n",
        both.out);

    // No file is named, so the job of cy in default_history must appear. Both -r values take
    // effect together, and its one second of CPU is printed as 1 instead of 00:00:01.
    mztest::Outcome standard = run({"-d", "user", "-r", "numeric", "-r", "resource"});
    ASSERT_EQ(0, standard.status) << standard.out;
    EXPECT_NE(std::string::npos,
              standard.out.find("                  cy      1      1              1\n"))
        << standard.out;

    // The start range keeps January's job only; the end range March's.
    mztest::Outcome january =
        run({"-s", "12/31/2009", "to", "01/31/2010", "-d", "user", path("one"), path("two")});
    ASSERT_EQ(0, january.status) << january.out;
    EXPECT_NE(std::string::npos, january.out.find(" ann ")) << january.out;
    EXPECT_EQ(std::string::npos, january.out.find(" bob ")) << january.out;
    // A single date leaves the range open at its end. The job of ann completes 65 seconds after
    // noon on January 1, before February 1, and drops out; that of bob completes on March 1 and
    // stays.
    mztest::Outcome march = run({"-e", "02/01/2010", "-d", "user", path("one"), path("two")});
    EXPECT_EQ(std::string::npos, march.out.find(" ann ")) << march.out;
    EXPECT_NE(std::string::npos, march.out.find(" bob ")) << march.out;
    // With "all" on both sides neither end limits anything, so both jobs are counted again.
    mztest::Outcome open = run({"-e", "all", "to", "all", "-d", "user", path("one"), path("two")});
    EXPECT_NE(std::string::npos, open.out.find("TOTAL      2")) << open.out;

    mztest::Outcome longer = run({"-l", "-u", "bob", path("one"), path("two")});
    ASSERT_EQ(0, longer.status) << longer.out;
    // Position 0 means the banner opens the output. As file one is given first, this also shows
    // that nothing was printed for the job of ann. The name s2.4 is the schedd host and the job
    // number.
    EXPECT_EQ(0u, longer.out.find("==================== Job s2.4 ====================\n"))
        << longer.out;
    // The long listing takes the place of the tables, so there is no total line.
    EXPECT_EQ(std::string::npos, longer.out.find("TOTAL")) << longer.out;

    // A file that cannot be read ends the run: the files after it are not
    // read and nothing is summed.
    mztest::Outcome missing = run({path("none"), path("one")});
    // File none is never created, while one is readable and would give a total if it were reached.
    EXPECT_EQ(1, missing.status) << missing.out;
    EXPECT_NE(std::string::npos, missing.out.find("mzsummary: cannot open " + path("none")))
        << missing.out;
    EXPECT_EQ(std::string::npos, missing.out.find("TOTAL")) << missing.out;
}

TEST_F(MzsummaryTest, Refusals) {
    // Only the start of the usage text is held here, which is enough because the cases are matched
    // as substrings.
    const std::string usage = "mzsummary: Usage: mzsummary [-?] [-H] [-v] [-x] [-l] [-s";
    // The same usage text comes with status 0 when -? asks for it and with status 1 after a bad
    // flag. The refused ranges are one that ends the day before it starts and one with "to" but no
    // second date.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-H", "-?"}, 0, usage},
        {{"-H"}, 0, " -r report\n\n     Specifies the report type."},
        {{"-z"}, 1, usage},
        {{"-u"}, 1, usage},
        {{"-d", "users"}, 1, "mzsummary: 2512-318 users is not a valid option for the -d flag.\n"},
        {{"-r", "fast"}, 1, "mzsummary: 2512-311 fast is not a valid option for the -r flag.\n"},
        {{"-s", "01/01/2010", "to", "12/31/2009"},
         1,
         "mzsummary: 2512-313 The date range specified is not valid.\n" + usage},
        {{"-s", "01/01/2010", "to"}, 1, "mzsummary: 2512-312 Missing date for -s or -e flag\n"},
        {{"-e", "02/30/2010"},
         1,
         "mzsummary: 2512-125 Unable to convert \"date = 02/30/2010\" to a valid date/time "
         "format.\n" +
             usage},
    };
    for (const Case &c : cases) {
        mztest::Outcome r = run(c.args);
        // The first argument labels a failure, so each case needs at least one argument.
        EXPECT_EQ(c.status, r.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.args[0] << "\n" << r.out;
    }
}

}  // namespace
