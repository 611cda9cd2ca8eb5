// The scope holds of the records' own locks: the lock is given back once on
// every way out of the scope (its end, an early release, a throw), with the
// record's own trace lines.
#include "schedd/records/ScheddStepHold.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testing/LogCapture.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddJobHold.h"
#include "schedd/testing/HeldJob.h"

namespace {

using mztest::first_step;

enum WayOut { SCOPE_END, RELEASED_EARLY, THROWN };

// Runs a scope that holds the lock through Hold and leaves it by way.
template <class Hold, class Record>
void leave(Record *record, typename Hold::Mode mode, WayOut way) {
    try {
        Hold hold(record, mode, "t");
        if (way == RELEASED_EARLY) hold.release();
        if (way == THROWN) throw std::runtime_error("out");
    } catch (const std::runtime_error &) {
    }
}

// The lines that start with prefix and say what.
size_t count_lines(const std::vector<std::string> &lines, const std::string &prefix,
                   const char *what) {
    size_t n = 0;
    for (const std::string &l : lines)
        n += l.rfind(prefix, 0) == 0 && l.find(what) != std::string::npos;
    return n;
}

struct Case {
    bool write;
    WayOut way;
};
const Case cases[] = {
    {true, SCOPE_END},  {true, RELEASED_EARLY},  {true, THROWN},
    {false, SCOPE_END}, {false, RELEASED_EARLY}, {false, THROWN},
};

TEST(RecordHold, EveryWayOutGivesTheLockBackOnce) {
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.write ? "write" : "read") + ", way " + std::to_string(c.way));
        QdJob *j = mztest::held_job(1);
        ScheddJob *jr = new ScheddJob(j);
        jr->get_ref("test");
        ScheddStep *sr = new ScheddStep(first_step(j));
        sr->get_stepRef("test");
        LogCapture log(D_LOCKING);
        leave<ScheddStepHold>(sr, c.write ? ScheddStepHold::WRITE : ScheddStepHold::READ, c.way);
        leave<ScheddJobHold>(jr, c.write ? ScheddJobHold::WRITE : ScheddJobHold::READ, c.way);
        Semaphore &step_lock = first_step(j)->stepLock();
        EXPECT_EQ(step_lock.value(), 1);
        EXPECT_EQ(step_lock.reader_count(), 0);
        EXPECT_EQ(j->jobLock().value(), 1);
        EXPECT_EQ(j->jobLock().reader_count(), 0);
        std::vector<std::string> lines = log.lines();
        const char *take = c.write ? "Lock" : "ShareLock";
        for (const char *record : {"ScheddStep", "ScheddJob"}) {
            std::string prefix = std::string("void ") + record + "::";
            EXPECT_EQ(count_lines(lines, prefix + take + "(const char*)", "Attempting to lock"), 1u)
                << record;
            EXPECT_EQ(count_lines(lines, prefix + "UnLock(const char*)", "Releasing lock on"), 1u)
                << record;
        }
        sr->rel_stepRef("test");
        jr->rel_ref("test");
        j->rel_ref("test");
    }
}

// A step record without its step writes its null lines as by hand; a
// missing record (a look-up that found none) is held as nothing.
TEST(RecordHold, ARecordWithoutItsStepAndAMissingRecord) {
    ScheddStep *sr = new ScheddStep(nullptr);
    sr->get_stepRef("test");
    LogCapture log(D_LOCKING);
    leave<ScheddStepHold>(sr, ScheddStepHold::WRITE, THROWN);
    leave<ScheddStepHold>(static_cast<ScheddStep *>(nullptr), ScheddStepHold::WRITE, THROWN);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("void ScheddStep::Lock(const char*): Attempt to lock null Step "
                             "exclusive at line ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("void ScheddStep::UnLock(const char*): Attempt to release lock on "
                             "null Step at line ",
                             0),
              0u)
        << lines[1];
    sr->rel_stepRef("test");
}

}  // namespace
