// The negotiator's work for a remove-reservation request (code 125 from a
// user): the reservations named by id (an occurrence suffix names one
// occurrence of a recurring one; "all" every reservation the requester may
// remove) or selected by the request's lists, optionally narrowed for a
// recurring reservation to the occurrences of a begin and end window. Each
// one removed goes to CANCEL and onto the remove queue (which unbinds its
// steps and gives its machines back) and its schedd is sent a remove order;
// when only future occurrences of a series go, the series stays WAITING
// with its steps and machines and lists them as cancelled.
//
// Who may remove a reservation: its owner, an administrator of its owning
// group (the group stanza's "admin" list), or an administrator of the
// cluster; the requester is the connection's user, never the request's.
//
// run() gives the answer: 0 when everything named was cancelled or had
// ended already, -17 when an id names no reservation (or an occurrence past
// the expiration), else -19 when one of them may not be removed by the
// requester; the others are removed all the same. It takes
// "global_reservation_path.lock" (read, alone) and then "Update Queues"
// (write) itself; the caller holds neither.
#ifndef CM_REMOVERESERVATION_H
#define CM_REMOVERESERVATION_H

#include <functional>
#include <vector>

#include "coremz/runtime/string.h"
#include "util/BTreeManager.h"

class cmReservation;
class MzConfig;
class MzRemoveReservationParms;
class Reservation;
class Semaphore;
struct ReservationQueues;

// The negotiator's places a removal works on.
struct ReservationPlaces {
    BTreeManager<Reservation, string> &index;   // by id ("global_reservation_path.lock")
    BTreeManager<Reservation, string> &active;  // the active reservations
    Semaphore &update_queues;                   // "Update Queues"
    ReservationQueues *queues;
};

class RemoveReservationRequest {
  public:
    // administersGroup(user, group): whether user administers group.
    using GroupAdminCheck = std::function<bool(const string &, const string &)>;

    RemoveReservationRequest(const ReservationPlaces &places, const MzRemoveReservationParms &parms,
                             const string &requester, bool administrator,
                             GroupAdminCheck administersGroup);
    ~RemoveReservationRequest();
    RemoveReservationRequest(const RemoveReservationRequest &) = delete;
    RemoveReservationRequest &operator=(const RemoveReservationRequest &) = delete;

    int run();

    // Whether the requester may remove r.
    bool mayRemove(const cmReservation *r) const;

  private:
    struct Entry {
        cmReservation *r;  // one reference held
        int occurrence;    // -1: the whole reservation (or none named)
    };
    void collect();
    // Under "Update Queues": the id lists' occurrences into the series'
    // lists, then each entry removed.
    void removeAll();
    void removeOne(cmReservation *r);
    void removeRecurring(cmReservation *r);
    // Takes r out of the setup, start and end queues and the active index.
    void takeOutOfQueues(cmReservation *r);

    ReservationPlaces _places;
    const MzRemoveReservationParms &_parms;
    string _requester;
    bool _admin;
    GroupAdminCheck _administersGroup;
    std::vector<Entry> _named;           // from the id list, in order
    std::vector<cmReservation *> _list;  // to remove, one reference each
    bool _not_found = false;
    bool _refused = false;
};

// Whether user is in the "admin" list of the group stanza of group in
// config (blank- or comma-separated names).
bool administers_group(const MzConfig *config, const string &user, const string &group);

#endif
