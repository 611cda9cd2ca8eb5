// A schedd's copies restored into the negotiator in one synchronisation:
// what comes back, what loses a collision with a reservation held, what is
// answered with the negotiator's own copy, and what is left alone.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "cm/reservations/ReservationQueues.h"
#include "cm/reservations/ReservationSync.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/BackfillTestCluster.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Machine.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/MzTestCluster.h"

namespace {

class ReservationSyncRestoreTest : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        mz_unlock(coll->lock, "JobStartPreemptCollection", "fixture");
        enter_machine_table("Idle");
        negotiator->userpath.enqueue(user.get(), user->name);
        negotiator->grouppath.enqueue(group.get(), group->name);
        saved = cmReservation::settings;
        cmReservation::settings.remove_delay = 3600;
        cmReservation::settings.administrators = {"root"};
        negotiator->Max_CM_cycle_delay = 0;
        mkdir((dir.path() + "/mail").c_str(), 0700);
        std::ofstream(dir.path() + "/config") << "MAIL_DROP_DIR = " << dir.path() << "/mail\n";
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));
        MzConfig::setCurrent(&config);
        base = static_cast<int64_t>(time(nullptr)) + 24 * 3600;
    }

    void TearDown() override {
        negotiator->reservation_queues->stop();
        for (cmReservation *r : indexed()) {
            r->removeAllMachines();
            r->releaseCounts();
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
        }
        for (cmReservation *r : held) r->rel_ref("test");
        leave_machine_table();
        negotiator->userpath.dequeue(user->name);
        negotiator->grouppath.dequeue(group->name);
        cmReservation::settings = saved;
        MzConfig::setCurrent(nullptr);
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "fixture");
        BackfillTestCluster::TearDown();
    }

    // The schedd's copy of a one-time WAITING reservation of ann's; hours
    // from base.
    Reservation *copy(const char *id, const char *host, double from, double hours, int64_t created,
                      const char *schedd = "s0") {
        Reservation *r = new Reservation();
        r->get_ref("test");
        r->id = id;
        r->owner = "ann";
        r->group = "physics";
        r->schedd_host = schedd;
        r->reservation_type = Reservation::ONE_TIME;
        r->state = Reservation::WAITING;
        r->start_time = base + static_cast<int64_t>(from * 3600);
        r->duration = static_cast<int>(hours * 3600);
        r->creation_time = created;
        r->reserved_nodes.insert(string(host));
        return r;
    }

    // The same, held by the negotiator already (one reference kept here).
    cmReservation *hold(const char *id, const char *host, double from, double hours,
                        int64_t created) {
        Reservation *c = copy(id, host, from, hours, created);
        cmReservation *r = new cmReservation(*c);
        c->rel_ref("test");
        r->get_ref("test");
        std::vector<string> names{string(host)};
        r->reserved_nodes.clear();
        r->initializeCM(nullptr, nullptr);
        r->addMachines(names);
        {
            MZ_WRITE_HOLD(h, negotiator->update_queues_lock, "Update Queues");
            enqueue_reservation(r, false);
        }
        held.push_back(r);
        return r;
    }

    std::vector<cmReservation *> indexed() {
        std::vector<cmReservation *> out;
        BTreeManager<Reservation, string>::PathList list(0, 5);
        for (void *e = negotiator->global_reservation_path.path.locate_first(list); e != nullptr;
             e = negotiator->global_reservation_path.path.locate_next(list))
            out.push_back(dynamic_cast<cmReservation *>(static_cast<Reservation *>(e)));
        return out;
    }

    std::vector<std::string> indexed_ids() {
        std::vector<std::string> out;
        for (cmReservation *r : indexed()) out.push_back(r->id.data());
        std::sort(out.begin(), out.end());
        return out;
    }

    ReservationSyncPlaces places() {
        return ReservationSyncPlaces{
            {negotiator->global_reservation_path, negotiator->active_reservation_path,
             negotiator->update_queues_lock, negotiator->reservation_queues},
            nullptr};
    }

    mztest::TempDir dir;
    MzConfig config;
    ReservationSettings saved;
    int64_t base = 0;
    std::vector<cmReservation *> held;
};

TEST_F(ReservationSyncRestoreTest, ManyCopiesComeBackAndCollisionsAreJudgedAgainstWhatIsHeld) {
    cmReservation *older = hold("s0.1.r", "m0", 0, 1, 100);
    cmReservation *younger = hold("s0.2.r", "m1", 0, 1, 300);
    cmReservation *known = hold("s0.3.r", "m2", 0, 1, 100);
    known->update_count = 5;

    std::vector<Reservation *> sent;
    // The one cancelled stays indexed until its removal delay has passed.
    std::vector<std::string> expected{"s0.1.r", "s0.2.r", "s0.3.r"};
    // Many on m2, two of them overlapping each other: copies from the same
    // schedd are not judged against one another.
    for (int i = 0; i < 200; i++) {
        std::string id = "s0." + std::to_string(10 + i) + ".r";
        sent.push_back(copy(id.c_str(), "m2", 2 + i, 0.5, 200));
        expected.push_back(id);
    }
    sent.push_back(copy("s0.300.r", "m2", 2.25, 0.5, 200));
    expected.push_back("s0.300.r");
    // Younger than the one held on m0: it yields.
    sent.push_back(copy("s0.5.r", "m0", 0.5, 1, 200));
    // Older than the one held on m1: that one is cancelled.
    sent.push_back(copy("s0.6.r", "m1", 0.5, 1, 200));
    expected.push_back("s0.6.r");
    // The negotiator's copy has the higher update count.
    Reservation *stale = copy("s0.3.r", "m2", 0, 1, 100);
    stale->update_count = 2;
    sent.push_back(stale);
    // Another schedd's.
    sent.push_back(copy("s9.7.r", "m2", 300, 1, 200, "s9"));
    std::sort(expected.begin(), expected.end());

    process_reservations(sent, "s0", places());

    EXPECT_EQ(expected, indexed_ids());
    EXPECT_EQ(Reservation::WAITING, older->state);
    EXPECT_EQ(Reservation::CANCEL, younger->state);
    EXPECT_EQ(5, known->update_count);
    // Back to the schedd: its own copy that is newer here, and what it
    // held and did not send; not the one cancelled.
    std::vector<std::string> back;
    for (Reservation *r : sent) {
        back.push_back(r->id.data());
        r->rel_ref("test");
    }
    std::sort(back.begin(), back.end());
    EXPECT_EQ((std::vector<std::string>{"s0.1.r", "s0.3.r"}), back);
    cmReservation *restored = nullptr;
    for (cmReservation *r : indexed())
        if (r->id == "s0.6.r") restored = r;
    ASSERT_NE(nullptr, restored);
    EXPECT_TRUE(restored->holdsMachineIndex(1));
}

}  // namespace
