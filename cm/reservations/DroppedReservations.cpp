#include "cm/reservations/DroppedReservations.h"

#include <algorithm>

#include "coremz/model/Reservation.h"
#include "coremz/runtime/debug.h"

namespace {

// When a copy of r could no longer be restored anyway: a one-time
// reservation at its end, a series at its expiration; -1 when never.
int64_t over_at(const Reservation &r) {
    if (r.reservation_type == Reservation::RECURRING) return r.expiration;
    return r.start_time + int64_t(r.duration);
}

}  // namespace

void DroppedReservations::remember(const Reservation &r, int64_t now) {
    forget(now);
    int64_t until = now + KEEP_SECONDS;
    const int64_t over = over_at(r);
    if (over != -1) until = std::min(until, over);
    const std::string id = r.id.data();
    if (until <= now) {
        _entries.erase(id);
        return;
    }
    _entries[id] = Entry{r.creation_time, r.update_count, until};
    _by_forget.emplace(until, id);
}

bool DroppedReservations::isStale(const Reservation &copy, int64_t now) {
    forget(now);
    auto it = _entries.find(copy.id.data());
    if (it == _entries.end()) return false;
    return it->second.creation_time == copy.creation_time &&
           copy.update_count <= it->second.update_count;
}

void DroppedReservations::forget(int64_t now) {
    while (!_by_forget.empty() && _by_forget.begin()->first <= now) {
        auto first = _by_forget.begin();
        auto it = _entries.find(first->second);
        // A later drop of the same id keeps its own time.
        if (it != _entries.end() && it->second.forget_at == first->first) _entries.erase(it);
        _by_forget.erase(first);
    }
}

DroppedReservations &DroppedReservations::negotiators() {
    static DroppedReservations dropped;
    return dropped;
}

bool setAsideStaleCopy(Reservation *R, int64_t now) {
    if (R == nullptr || !DroppedReservations::negotiators().isStale(*R, now)) return false;
    dprintfx(D_ALWAYS,
             "RES_SYNC: Reservation %s (update count %d) was removed here; the schedd's copy is "
             "stale and is not restored.\n",
             R->id.data(), R->update_count);
    // The whole reservation goes at the schedd, not some occurrences of it.
    R->history_pending_occurrences.clear();
    return true;
}
