// The negotiator's half of a schedd's reservation synchronisation (after
// a schedd reset: the 131 exchange, or the schedd's own 132 below protocol
// version 133). The schedd sends its copies; the negotiator
// - sends back its own copy of a reservation it knows when that copy's
//   update count is higher;
// - restores a reservation it does not know, in the state the schedd
//   recorded (its machines reserved again, counted for its owner and
//   group, modes its state no longer allows reset and then sent back),
//   unless it has ended or loses a collision with a reservation it holds;
// - gives an ended or losing one a remove order to its schedd;
// - sends the schedd every reservation of that schedd's host that the
//   schedd did not send.
// Only reservations whose schedd host is the sending schedd are restored,
// cancelled or answered; any other is logged and left alone, so that no
// schedd can plant a reservation or cancel another schedd's through a
// collision.
//
// Wire form of a list (either direction): routed Reservation elements,
// then an integer element (the negotiator sends -1) and the end of record.
#ifndef CM_RESERVATIONSYNC_H
#define CM_RESERVATIONSYNC_H

#include <vector>

#include "cm/reservations/RemoveReservation.h"
#include "coremz/runtime/string.h"

class cmReservation;
class MzStream;
class Reservation;
class Semaphore;

struct ReservationSyncPlaces {
    ReservationPlaces places;
    Semaphore *serverpath;  // "serverpath" (read), taken before "Update Queues"; may be null
};

// Who yields when a received reservation R collides with one the
// negotiator holds, X.
enum class CollisionOutcome {
    NONE,           // no collision: R may be restored as far as X goes
    RECEIVED_WINS,  // X is cancelled, R restored
    EXISTING_WINS,  // R is discarded
};

// The collision rule for R against X (a one-time pair overlaps in time
// and shares a machine): an active X wins, then an active R, then the
// older by creation time, X on a tie. A series collides through any of its
// occurrences that is not cancelled (the current one by its own times, an
// alternate's machines in place of its own), and yields or wins by the
// state of its current occurrence.
CollisionOutcome judgeCollision(const Reservation *received, const Reservation *existing);

// Decides for every received reservation (each with one reference, taken
// over) and gives, in received, the reservations to send back (each with
// one reference for the caller). schedd_host is the sending schedd's.
// Takes "serverpath" (read) and "Update Queues" (write) itself.
void process_reservations(std::vector<Reservation *> &received, const string &schedd_host,
                          const ReservationSyncPlaces &at);

// The exchange on stream, positioned at the schedd's list: reads it,
// decides, skips to the record's end and sends the answer list with its
// end marker (the caller ends that record). 1 on success, 0 on failure.
int syncReservations(MzStream &stream, const string &schedd_host, const ReservationSyncPlaces &at);

#endif
