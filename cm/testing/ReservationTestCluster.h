// Test helper of the reservation requests: the backfill test cluster with
// the start collection's lock given up (a request takes it itself), its
// machines schedulable (in serverpath and the machine table), ann's user
// and group records in their trees with a reservation limit, the settings
// of the tests (no remove delay, a minute's set-up, no advance limit, no
// total limit) restored at the end, and the reservations the test made
// taken out of the index again.
#ifndef CM_RESERVATIONTESTCLUSTER_H
#define CM_RESERVATIONTESTCLUSTER_H

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cm/daemon/ChangeReservationCommand.h"
#include "cm/reservations/ChangeReservation.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/BackfillTestCluster.h"
#include "coremz/model/Machine.h"

class ReservationTestCluster : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        mz_unlock(coll->lock, "JobStartPreemptCollection", "fixture");
        enter_machine_table("Idle", schedulable);
        for (int i = 0; i < schedulable; i++)
            ASSERT_EQ(negotiator->serverpath.enqueue(m(i), m(i)), 1);
        negotiator->userpath.enqueue(user.get(), user->name);
        negotiator->grouppath.enqueue(group.get(), group->name);
        user->max_reservations = limit;
        group->max_reservations = limit;
        saved = cmReservation::settings;
        cmReservation::settings.remove_delay = 0;
        cmReservation::settings.setup_time = 60;
        cmReservation::settings.min_advance_time = 0;
        cmReservation::settings.max_reservations = -1;
        negotiator->Max_CM_cycle_delay = 0;
        base_total = cmReservation::cur_total_reservations;
        now = time(nullptr);
    }

    void TearDown() override {
        releaseReservations();
        BackfillTestCluster::TearDown();
    }

  protected:
    // All but the cluster's own tear-down, for a fixture that has more to
    // undo before it.
    void releaseReservations() {
        negotiator->reservation_queues->stop();
        dropMade();
        for (int i = 0; i < schedulable; i++) {
            for (auto &s : on_machine) m(i)->running_steps.dequeue(s);
            negotiator->serverpath.dequeue(m(i));
        }
        leave_machine_table(schedulable);
        negotiator->userpath.dequeue(user->name);
        negotiator->grouppath.dequeue(group->name);
        cmReservation::settings = saved;
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "fixture");
    }

    // The reservations made off their machines and out of the index, their
    // counts and the test's references given back.
    void dropMade() {
        for (cmReservation *r : made) {
            if (schedulable > 0) r->removeAllMachines();
            r->releaseCounts();
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
            r->rel_ref("test");
        }
        made.clear();
    }

    // ann's request from the schedd s0, numbered in turn; the caller sets
    // the kind, the window and the selection.
    MakeReservationValues request() {
        MakeReservationValues v;
        v.owner = "ann";
        v.group = "physics";
        v.schedd_host = "s0";
        v.submit_host = "s0";
        v.number = ++number;
        return v;
    }

    // Runs the request; the reservation it made is kept for the tear-down.
    int make(const MakeReservationValues &v, std::string *id = nullptr) {
        cmReservation *r = nullptr;
        int rc = make(v, &r);
        if (id) *id = last_id;
        return rc;
    }
    int make(const MakeReservationValues &v, cmReservation **out) {
        MakeReservationRequest req(negotiator.get(), v);
        req.now = now;
        int rc = req.run();
        if (req.made != nullptr) {
            req.made->get_ref("test");
            made.push_back(req.made);
        }
        last_id = req.id().data();
        if (out) *out = req.made;
        return rc;
    }

    // The change as ann (or an administrator) asks for it; the code it
    // answered, once.
    int change(cmReservation *r, const std::function<void(MzChangeReservationParms &)> &fill,
               bool administrator = false) {
        MzChangeReservationParms p;
        p.reservation_id = r->id;
        fill(p);
        ChangeReservationRequest req(change_places_of(negotiator.get()), p, "ann", administrator);
        int answers = 0, answered = INT_MIN;
        int rc = req.run([&](int code) {
            answers++;
            answered = code;
        });
        EXPECT_EQ(1, answers);
        EXPECT_EQ(rc, answered);
        return rc;
    }

    // The reservation of that id in the index, or null.
    cmReservation *indexed(const std::string &id) {
        string key(id.c_str());
        Reservation *r = negotiator->global_reservation_path.find_r(&key);
        if (r == nullptr) return nullptr;
        r->rel_ref(nullptr);
        return dynamic_cast<cmReservation *>(r);
    }

    static std::vector<std::string> reserved(cmReservation *r) {
        std::vector<std::string> out;
        for (int i = 0; i < r->reserved_nodes.size(); i++)
            out.push_back(r->reserved_nodes[i].data());
        return out;
    }

    // Set by a fixture's constructor: how many of the cluster's machines
    // are schedulable, and ann's and physics's reservation limit.
    int schedulable = 3;
    int limit = 5;

    ReservationSettings saved;
    int base_total = 0;
    int number = 0;
    int64_t now = 0;
    std::string last_id;
    std::vector<cmReservation *> made;
    // Steps a test put on the machines' running queues.
    std::vector<cmStep *> on_machine;
};

#endif
