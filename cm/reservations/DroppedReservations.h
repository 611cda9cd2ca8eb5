// Reservations the negotiator has dropped from its index (cancelled,
// lost a collision or over), remembered for a while by id, creation time
// and update count. The schedd that owns one is sent a remove order when it
// ends, but its synchronisation may run before it has taken that order and
// still carry its old copy; such a copy is not restored, and the schedd is
// sent the remove order again.
//
// Not locked of its own: the negotiator's callers hold "Update Queues"
// (the remove queue drops under it, a synchronisation decides under it).
#ifndef CM_DROPPEDRESERVATIONS_H
#define CM_DROPPEDRESERVATIONS_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

class Reservation;

class DroppedReservations {
  public:
    // How long a drop is remembered at most: a schedd is told of it well
    // within that, unless it is down; one that comes back later finds its
    // order still queued before its synchronisation.
    static constexpr int64_t KEEP_SECONDS = 24 * 3600;

    // r has left the index at now. Kept until r would have ended anyway
    // (a copy past its end is not restored whatever it says), a day at most.
    void remember(const Reservation &r, int64_t now);
    // Whether copy is a schedd's copy of a reservation dropped here: the same
    // id and creation time, and no update newer than the one it had.
    bool isStale(const Reservation &copy, int64_t now);
    size_t size() const { return _entries.size(); }

    // The negotiator's own.
    static DroppedReservations &negotiators();

  private:
    struct Entry {
        int64_t creation_time;
        int update_count;
        int64_t forget_at;
    };
    void forget(int64_t now);

    std::unordered_map<std::string, Entry> _entries;
    std::multimap<int64_t, std::string> _by_forget;
};

// For a synchronisation: true when the received copy R is a stale copy of a
// reservation dropped here (logged; R then names the whole reservation for
// its remove order). The caller gives it the remove order.
bool setAsideStaleCopy(Reservation *R, int64_t now);

#endif
