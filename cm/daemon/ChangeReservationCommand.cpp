/*
 * Serves a request to change a reservation. The command reads the parameters, waits if the named
 * job step is not known yet, then collects the negotiator's indexes, locks and callbacks into one
 * structure and runs the change on it. The result code goes back through a callback.
 */
#include "cm/daemon/ChangeReservationCommand.h"

#include <chrono>
#include <thread>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/daemon/cm.h"
#include "cm/inbound/JobControlCommands.h"
#include "cm/reservations/ChangeReservation.h"
#include "cm/reservations/cmReservationZb.h"
#include "cm/reservations/ReservationRequests.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmStep.h"
#include "coremz/model/ChangeReservationParms.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

// Ten tries with pauses of 1000 ms bound the wait to about ten seconds.
int ChangeReservationInboundTransaction::step_wait_tries = 10;
int ChangeReservationInboundTransaction::step_wait_ms = 1000;

// The structure points into the negotiator and its callbacks keep the same pointer, so it must not
// outlive the daemon object.
ChangeReservationPlaces change_places_of(cm *n) {
    ChangeReservationPlaces places;
    places.negotiator = n;
    places.index = &n->global_reservation_path;
    places.steps = &n->global_steppath;
    places.servers = &n->serverpath.lock;
    places.update_queues = &n->update_queues_lock;
    places.queues = n->reservation_queues;
    // Null when the scheduler in use is not a Hard.
    places.hard = dynamic_cast<Hard *>(n->scheduler);
    places.cycle_wanted = &n->cycle_wanted;
    places.user = [n](const char *name) { return n->do_get_user(name); };
    places.group = [n](const char *name) { return n->do_get_group(name); };
    // Applies a change to a step while it is out of the queues. True means the change was made and
    // the step queued again; false means change was not called.
    places.requeue = [n](cmStep *step, const std::function<void()> &change) {
        // Tested before anything is dequeued, so a step lacking one of these records stays where
        // it is.
        if (step->_user_class_rec == nullptr || step->_group_class_rec == nullptr ||
            step->_user_rec == nullptr || step->_group_rec == nullptr)
            return false;
        n->dequeue_step(step);
        if (!jobctl::take_out_of_class_queues(step, false)) {
            // The step has already left the negotiator's queue, so it has to go back before the
            // refusal.
            n->enqueue_step(step);
            return false;
        }
        change();
        n->add_to_user(step);
        n->enqueue_step(step);
        return true;
    };
    places.zorbane = zorbane_reservations_possible(n);
    places.restore_set_aside = [n]() {
        Hard *hard = dynamic_cast<Hard *>(n->scheduler);
        std::vector<ReservationAllocation *> back;
        for (int i = 0; i < n->change_resource_list.size(); i++)
            if (auto *a = dynamic_cast<ReservationAllocation *>(n->change_resource_list[i]))
                back.push_back(a);
        // The allocations were copied out above because the list is emptied before they go back to
        // the scheduler.
        n->change_resource_list.clear();
        if (hard != nullptr && !back.empty()) hard->addReservationVirtualSpace(back, false);
    };
    return places;
}

void ChangeReservationInboundTransaction::do_command() {
    MzChangeReservationParms parms;
    if (!open("ChangeReservationCmd", parms, [] {
            dprintfx(D_ALWAYS,
                     "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot "
                     "receive reservation request.\n");
            dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        }))
        return;
    cm *n = cm::thecm;

    // The step of a job-step change may still be on its way from its
    // schedd: the waits give the control up, so the negotiator's other
    // requests go on meanwhile.
    if (parms.node_kind == RESERVATION_CHANGE_BY_JOBSTEP && parms.job_step.length() > 0) {
        // A local copy gives each pause of this wait the same length.
        const int ms = step_wait_ms;
        ChangeReservationRequest::waitForStep(
            n->global_steppath, parms.job_step, step_wait_tries, [ms] {
                int had = Thread::loseControl();
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                // Control is taken back only if this thread had it before the pause.
                if (had) Thread::gainControl();
            });
    }

    // Collected after the wait: other requests may have run meanwhile, and the queues and
    // scheduler pointers are read at this moment.
    ChangeReservationPlaces places = change_places_of(n);
    ChangeReservationRequest request(places, parms, _user_name, _admin);
    request.run([this](int rc) { answer(rc); });
}
