/*
 * Walks the reservation tree under its read lock and collects the partitions that reservations
 * hold. A recurring series is replaced by its current occurrence before its state and partition
 * are looked at.
 */
#include "cm/daemon/ReservedZbPartitions.h"

#include <algorithm>

#include "cm/daemon/cm.h"
#include "cm/state/cmReservation.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"

void reserved_zb_partitions(const string *leave_out, std::vector<ZbPartition *> &out) {
    static const char *sig = "void Hard::initializeZorbaneResources(String*)";
    cm *n = cm::thecm;
    if (n == nullptr) return;
    SemaphoreHolder path(n->global_reservation_path.lock, SemaphoreHolder::READ,
                         "global_reservation_path.lock", sig);
    BT_Path::List list(0, 5);
    for (void *e = n->global_reservation_path.path.locate_first(list); e != nullptr;
         e = n->global_reservation_path.path.locate_next(list)) {
        Reservation *r = static_cast<Reservation *>(e);
        // Compared before a series is swapped for its occurrence, so the id of a series leaves out
        // the whole series.
        if (leave_out != nullptr && reservation_id_compare(r, leave_out) == 0) continue;
        cmReservation *c = dynamic_cast<cmReservation *>(r);
        // An occurrence may itself answer true to recurs, so is_occurrence keeps it from being
        // resolved a second time. A series without a current occurrence adds nothing.
        if (c != nullptr && c->recurs() && !c->is_occurrence) {
            c = c->currentOccurrence();
            if (c == nullptr) continue;
        }
        if (c == nullptr) {
            dprintfx(D_RESERVATION, "%s: dynamic_cast to NULL\n", sig);
            continue;
        }
        dprintfx(D_RESERVATION, "%s: %s reservation: %s\n", sig,
                 c->recurs() ? "Recurring" : "One time", c->id.data());
        // Entries the caller already had in out count as duplicates too. Two active reservations
        // on the same partition object add it once.
        if ((c->state == Reservation::SETUP || c->state == Reservation::ACTIVE) &&
            c->zb_partition != nullptr &&
            std::find(out.begin(), out.end(), c->zb_partition) == out.end()) {
            out.push_back(c->zb_partition);
            dprintfx(D_FULLDEBUG, "ZB: reservation %s assigned to partition %s\n", c->id.data(),
                     c->zb_partition->id.data());
        }
    }
}
