// A job record's counted reference: given back once on every way out, with
// the line that says the count it left.
#include "schedd/records/CountedJobRef.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/LogCapture.h"
#include "schedd/records/QdJob.h"

namespace {

enum WayOut { SCOPE_END, RELEASED_EARLY, THROWN };

// Takes over one reference of record and leaves by the chosen way. The exception is caught here,
// after unwinding has destroyed held, so the caller sees the count already lowered.
void leave(ScheddJob *record, WayOut way) {
    try {
        CountedJobRef held(record, "cmd", "hostA.12");
        if (way == RELEASED_EARLY) {
            held.release();
            // The second call must neither lower the count again nor write a second line.
            held.release();
        }
        if (way == THROWN) throw std::runtime_error("out");
    } catch (const std::runtime_error &) {
    }
}

TEST(CountedJobRef, EveryWayOutGivesTheReferenceBackOnceWithItsLine) {
    struct Case {
        WayOut way;
        bool last;  // the held reference is the record's last
        std::string line;
    };
    const Case cases[] = {
        {SCOPE_END, false, "cmd: Job hostA.12, jobRef count decremented to 1.\n"},
        {RELEASED_EARLY, false, "cmd: Job hostA.12, jobRef count decremented to 1.\n"},
        {THROWN, false, "cmd: Job hostA.12, jobRef count decremented to 1.\n"},
        {THROWN, true, "cmd: Job hostA.12, jobRef count decremented to 0. Job deleted.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("way " + std::to_string(c.way) + (c.last ? ", last" : ""));
        // Taken before the record is made, so the comparison at the end shows that the record
        // itself is gone.
        int live = Context::live_objects();
        ScheddJob *record = new ScheddJob(nullptr);
        record->get_ref("test");
        // With this second reference leave lowers the count from 2 to 1; without it, from 1 to 0,
        // and the record is deleted.
        if (!c.last) record->get_ref("held");
        {
            LogCapture log(D_LOCKING | D_ALWAYS);
            leave(record, c.way);
            std::vector<std::string> said;
            // Other code may log at these levels too, so the lines are picked by the label that
            // leave uses.
            for (const std::string &l : log.lines())
                if (l.rfind("cmd: ", 0) == 0) said.push_back(l);
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0], c.line);
        }
        // In the last-reference case the record no longer exists here and must not be touched.
        if (!c.last) {
            EXPECT_EQ(record->display_ref(), 1);
            record->rel_ref("test");
        }
        EXPECT_EQ(Context::live_objects(), live);
    }
}

TEST(CountedJobRef, ANullRecordIsNothing) {
    LogCapture log(D_LOCKING | D_ALWAYS);
    leave(nullptr, THROWN);
    for (const std::string &l : log.lines()) EXPECT_NE(l.rfind("cmd: ", 0), 0u) << l;
}

}  // namespace
