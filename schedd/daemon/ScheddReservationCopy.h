// The schedd's copy of the reservations made through it: the reservation
// tree and the reservation queue in the spool, kept current by the central
// manager's orders (accepted only from the central manager):
//   124 ChangeReservation  one routed Reservation; end of record. Answer:
//       XDR int 0 once the copy is stored (or, for an occurrence, made the
//       series' current one), -1 when the spool could not be written (the
//       tree keeps the old copy; the central manager sends it again), and
//       the end of record. Nothing is answered to a record that cannot be
//       decoded.
//   125 RemoveReservation  string id (an occurrence's id for one
//       occurrence); XDR int actual end; XDR int type (0 one-time, 1
//       recurring); a routed list of ints, the occurrences whose history
//       is pending; end of record. Answer after the work: 0, or -1 when a
//       field cannot be read, no reservation has the id, the type is
//       neither 0 nor 1, or the spool could not be written (nothing is
//       changed and no history is written then).
//   131 SendAllReservationsCmd  the two-way exchange: the schedd sends
//       every reservation it holds, then the int element -1 and the end
//       of record; it reads the central manager's list, ended the same
//       way, and stores every reservation of it.
//
// The spool is written before the tree is changed; a failed write goes
// through the spool-error handling of the reservation queue.
#ifndef SCHEDD_SCHEDDRESERVATIONCOPY_H
#define SCHEDD_SCHEDDRESERVATIONCOPY_H

#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "schedd/commands/ScheddCommands.h"

class CommandTable;
class QdDaemon;
class Reservation;

// Stores or replaces r (which the caller keeps its own reference on) in
// d's tree and spool; an occurrence becomes the current occurrence of its
// series and is not written to the spool. 0 done (also for an occurrence
// of a series the schedd does not hold: nothing changes), -1 when the
// spool could not be written.
int storeReservationCopy(QdDaemon *d, Reservation *r, const char *prefix);

// The work of a 125 order. 0, or -1 as the answer above.
int removeReservationCopy(QdDaemon *d, const string &id, int actual_end, int type,
                          const Vector<int> &pending);

// The history-pending list that a 125 order leaves for the reservation,
// and whether the reservation goes (false: only the listed occurrences
// are recorded and cancelled). current is the number of the series'
// current occurrence (-1 when none is known).
struct ReservationRemoval {
    std::vector<int> history;
    bool drops = true;
};
ReservationRemoval planReservationRemoval(int type, const Vector<int> &received,
                                          const Vector<int> &canceled, int current);

// Every reservation of the tree, each with a reference the caller
// releases, in tree order.
std::vector<Reservation *> collectReservationCopies(QdDaemon *d, const char *label);

class ChangeReservationInboundTransaction : public InboundCmTransAction {
  public:
    ChangeReservationInboundTransaction(MzStream &s, Machine *peer)
        : InboundCmTransAction(s, peer) {}
    ~ChangeReservationInboundTransaction() override;
    void do_command() override;
};

class RemoveReservationInboundTransaction : public InboundCmTransAction {
  public:
    RemoveReservationInboundTransaction(MzStream &s, Machine *peer)
        : InboundCmTransAction(s, peer) {}
    ~RemoveReservationInboundTransaction() override;
    void do_command() override;
};

// Enters the three handlers over the table's not-built ones.
void registerReservationCopyCommands(CommandTable *t);

class SendAllReservationsInboundTransaction : public InboundCmTransAction {
  public:
    SendAllReservationsInboundTransaction(MzStream &s, Machine *peer)
        : InboundCmTransAction(s, peer) {}
    ~SendAllReservationsInboundTransaction() override;
    void log_trans_start() override;
    void do_command() override;
};

#endif
