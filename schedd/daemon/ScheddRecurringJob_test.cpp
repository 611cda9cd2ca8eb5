// The end of a job bound to a recurring reservation the schedd holds: a
// job bound to the series (or brought back before) stays for the next
// occurrence with its steps Idle and their history marks cleared; one
// bound to a named occurrence, to a series with no occurrence left, to a
// one-time reservation or to none the schedd knows ends as any job does.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Reservation.h"
#include "coremz/spool/JobQueue.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/SpoolSchedd.h"
#include "testing/MzTestCluster.h"

namespace {

class RecurringJobTest : public mztest::SpoolScheddOf<QdDaemon> {
  protected:
    void TearDown() override {
        daemon.workers.synchronize();
        mztest::delete_registered_jobs(daemon);
        for (Reservation *r : copies) {
            BT_Path::List list(0, 5);
            if (daemon.globalScheddReservationTreePath.locate_value(list, &r->id) == r)
                daemon.globalScheddReservationTreePath.delete_element(list);
            r->rel_ref("test");
        }
        SpoolScheddOf::TearDown();
    }

    // The schedd's copy of an hourly series from an hour ahead, its
    // occurrence `current` current.
    Reservation *series(const char *id, int current, int64_t expiration) {
        Reservation *r = new Reservation;
        r->get_ref("test");
        r->id = id;
        r->reservation_type = Reservation::RECURRING;
        r->recurrence = "0 * * * *";
        r->start_time = (time(nullptr) + 3600) / 3600 * 3600;
        r->duration = 1800;
        r->expiration = expiration;
        Reservation *occ = new Reservation;
        occ->id = string(id) + "." + string(std::to_string(current).c_str());
        occ->occurrence_id = current;
        occ->is_occurrence = 1;
        r->setFirstOccurrence(occ);
        BT_Path::List list(0, 5);
        EXPECT_EQ(nullptr, daemon.globalScheddReservationTreePath.locate_value(list, &r->id));
        daemon.globalScheddReservationTreePath.insert_element(list, r);
        copies.push_back(r);
        return r;
    }

    // A job of two completed steps bound to rid, their history written.
    std::string job(const std::string &rid, int recurring) {
        int key = ++next_key;
        QdJob *j = new QdJob();
        j->get_ref("test");
        j->schedd_host = "hostA";
        j->number = key;
        j->queue_key = key;
        j->submit_time = 1000 + key;
        for (int n = 0; n < 2; n++) {
            QdStep *s = new QdStep();
            s->number = n;
            s->state_code = Step::COMPLETED;
            s->reservation_id = string(rid.c_str());
            s->recurring = recurring;
            s->history_mark = 1;
            j->addStep(s);
        }
        EXPECT_EQ(0, daemon.jobQueue->store(*j, 1));
        // As read from the spool: the job's end is not started by its insertion
        // (the test ends it itself).
        EXPECT_EQ(0, daemon.insertJob(j, 1));
        j->rel_ref("test");
        return string::format("hostA.%d", key).data();
    }

    std::vector<Reservation *> copies;
    int next_key = 0;
};

TEST_F(RecurringJobTest, AJobStaysForTheNextOccurrenceOnlyWhileItsSeriesHasOne) {
    const int64_t week = time(nullptr) + 7 * 86400;
    series("hostA.1.r", 0, -1);
    series("hostA.2.r", 3, time(nullptr) + 3 * 3600);  // occurrence 4 is past it
    Reservation *once = series("hostA.4.r", 0, -1);
    once->reservation_type = Reservation::ONE_TIME;
    Reservation *skips = series("hostA.5.r", 0, week);
    skips->canceled_occurrences.insert(1);
    skips->canceled_occurrences.insert(2);
    EXPECT_EQ(1, daemon.nextRecurringOccurrence(string("hostA.1.r")));
    EXPECT_EQ(4, daemon.nextRecurringOccurrence(string("hostA.1.r.3")));
    EXPECT_EQ(3, daemon.nextRecurringOccurrence(string("hostA.5.r")));

    struct Case {
        const char *what;
        std::string rid;
        int recurring;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"bound to the series", "hostA.1.r", 0, true},
        {"brought back before", "hostA.1.r.2", 1, true},
        {"bound to one named occurrence", "hostA.1.r.2", 0, false},
        {"no occurrence left before the expiration", "hostA.2.r", 0, false},
        {"a one-time reservation", "hostA.4.r", 0, false},
        {"a reservation the schedd does not hold", "hostB.1.r", 0, false},
        {"no reservation", "", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        string id(job(c.rid, c.recurring).c_str());
        ScheddJob *jr = daemon.findJob(id);
        ASSERT_NE(nullptr, jr);
        daemon.stepsHaveTerminated(jr);
        jr->rel_ref("test");
        ScheddJob *after = daemon.findJob(id);
        EXPECT_EQ(c.stays, after != nullptr);
        if (after == nullptr) continue;
        after->rel_ref("test");
        for (int n = 0; n < 2; n++) {
            ScheddStep *r = daemon.findStep(
                string((std::string(id.data()) + "." + std::to_string(n)).c_str()), "test");
            ASSERT_NE(nullptr, r);
            ASSERT_NE(nullptr, r->step());
            EXPECT_EQ(Step::IDLE, r->step()->state_code);
            EXPECT_EQ(0, r->step()->history_mark);
            EXPECT_EQ(1, r->step()->recurring);
            r->rel_stepRef("test");
        }
    }
}

}  // namespace
