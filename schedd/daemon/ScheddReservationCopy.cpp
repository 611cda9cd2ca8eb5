/*
 * Applies the central manager's reservation orders to two stores, the in-memory tree and the spool
 * queue. The transactions decode an order from the stream and hand it to storeReservationCopy or
 * removeReservationCopy, which take the tree's write lock, write the spool where the change needs
 * it, and only then swap the entry in the tree. Entries are replaced by new objects, so a reader
 * that took a reference through collectReservationCopies can go on routing its object after the
 * lock is gone. The helpers that search or change the tree take no lock themselves and rely on
 * their caller holding it.
 */
#include "schedd/daemon/ScheddReservationCopy.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/Reservation.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/ReservationQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/history/HistoryFile.h"

namespace {

// Besides finding the entry, the search leaves its path in list, and delete_element and
// insert_element work from that path. The path holds only until the tree changes, so search again
// after each change. The caller holds the tree lock.
Reservation *find_copy(QdDaemon *d, const string &id, BT_Path::List &list) {
    return static_cast<Reservation *>(d->globalScheddReservationTreePath.locate_value(list, &id));
}

// Puts r in the place of old (null: a new entry) in the tree, which takes
// a reference on r and gives up its reference on old.
void replace_in_tree(QdDaemon *d, Reservation *old, Reservation *r, const char *label) {
    // The old entry goes only if the tree still holds that very object, not merely one with the
    // same id. The second search is needed even after a deletion: it gives the insertion point for
    // r and shows whether the id is free. If another object still has r's id, r is not inserted
    // and no reference is taken on it.
    BT_Path::List list(0, 5);
    if (old != nullptr && find_copy(d, old->id, list) == old) {
        d->globalScheddReservationTreePath.delete_element(list);
        // Released only after the deletion, because this may be the last reference and the search
        // above still reads old->id.
        old->rel_ref(label);
    }
    list.resize(0);
    if (find_copy(d, r->id, list) == nullptr) {
        d->globalScheddReservationTreePath.insert_element(list, r);
        r->get_ref(label);
    }
}

// A new object with every attribute of r and a copy of its current
// occurrence (the tree's objects are never changed in place: the exchange
// routes them outside the tree lock).
Reservation *copy_of(Reservation *r) {
    // The copy comes back with no reference taken on it: the caller must put it in the tree or in
    // a RefHolder, or it leaks.
    Reservation *c = new Reservation();
    c->setData(r);
    // An occurrence is copied separately only when it is an object of its own; if
    // firstOccurrence() gives r itself, setData has already done the work.
    if (Reservation *cur = r->firstOccurrence(); cur != nullptr && cur != r) {
        Reservation *o = new Reservation();
        o->setData(cur);
        c->setFirstOccurrence(o);
    }
    return c;
}

bool listed(const Vector<int> &v, int x) {
    for (int i = 0; i < v.size(); i++)
        if (v[i] == x) return true;
    return false;
}

// The number of the occurrence the series holds wins; the number at the end of the received id is
// only the fallback. With neither, the result is -1, which planReservationRemoval turns into 0.
int current_number(Reservation *r, const string &received_id) {
    if (Reservation *cur = r->firstOccurrence(); cur != nullptr && cur->occurrence_id >= 0)
        return cur->occurrence_id;
    int n = -1;
    cut_occurrence_id(received_id, n);
    return n;
}

bool ended_state(int state) {
    return state == Reservation::CANCEL || state == Reservation::COMPLETE;
}

}  // namespace

// Finds the number of the occurrence that follows the one named in the id, or -1 when there is
// none: unknown id, not a series, series ended, no schedule, or the next start lies beyond the
// expiration. The read lock is held to the end because r is used without a reference of its own.
int QdDaemon::nextRecurringOccurrence(const string &reservation_id) {
    static const char *label = "int QdDaemon::nextRecurringOccurrence(const string&)";
    int n = -1;
    const string base = cut_occurrence_id(reservation_id, n);
    SemaphoreHolder hold(globalScheddReservationTreeLock, SemaphoreHolder::READ,
                         "globalScheddReservationTreeLock", label);
    BT_Path::List list(0, 5);
    Reservation *r = find_copy(this, base, list);
    if (r == nullptr || r->reservation_type != Reservation::RECURRING || ended_state(r->state))
        return -1;
    // Here the number in the id comes first, the reverse of current_number: a caller naming
    // occurrence 3 wants the one after 3, whatever the series' current one is. With no number
    // anywhere, counting starts at 0 and the first candidate is 1.
    if (n < 0) n = current_number(r, reservation_id);
    if (n < 0) n = 0;
    std::unique_ptr<CrontabSchedule> S = r->recurrenceSchedule();
    if (!S) return -1;
    // Cancelled occurrences are passed over: from n = 3 with 4 and 5 cancelled, next becomes 6.
    // The bound of n + 10000 keeps the search finite.
    int next = n + 1;
    while (r->isCanceledOccurrence(next) && next < n + 10000) next++;
    const int64_t t = S->timeAtIndex(next);
    // A time of 0 or less counts as no such occurrence. An expiration of -1 means no limit, and an
    // occurrence that starts exactly at the expiration still counts.
    if (t <= 0 || (r->expiration != -1 && t > r->expiration)) return -1;
    return next;
}

namespace {

bool accepts_reservation(int type) { return type == MZ_Reservation; }
// The list of an exchange must also admit the integer element, since that is what ends it; a
// single change order admits a Reservation only.
bool accepts_list_item(int type) { return type == MZ_Reservation || type == MZ_IntegerElement; }
Element *keep(Element *e) { return e; }

}  // namespace

int storeReservationCopy(QdDaemon *d, Reservation *r, const char *prefix) {
    static const char *label = "int storeReservationCopy(QdDaemon*, Reservation*, const char*)";
    if (d == nullptr || r == nullptr) return -1;
    // Held across both the spool write and the tree change, so no reader sees one without the
    // other and two orders for the same id cannot interleave.
    SemaphoreHolder hold(d->globalScheddReservationTreeLock, SemaphoreHolder::WRITE,
                         "globalScheddReservationTreeLock", label);
    BT_Path::List list(0, 5);
    if (r->is_occurrence) {
        const string series_id = cut_occurrence_id(r->id);
        Reservation *series = find_copy(d, series_id, list);
        if (series == nullptr) {
            dprintfx(D_ALWAYS,
                     "%s: failed to find reservation  %s in globalScheddReservationTreePath.\n",
                     prefix, series_id.data());
            return 0;
        }
        dprintfx(D_RESERVATION,
                 "%s: Update only an occurrence of existing reservation %s in "
                 "globalScheddReservationTreePath.\n",
                 prefix, series_id.data());
        // The series in the tree may be in the middle of being routed by a holder of a reference,
        // so the new occurrence goes into a copy, which then takes the series' place.
        Reservation *c = copy_of(series);
        c->setFirstOccurrence(r);
        replace_in_tree(d, series, c, label);
        return 0;
    }
    Reservation *old = find_copy(d, r->id, list);
    int rc;
    if (old == nullptr) {
        if (d->reservationQueue) d->reservationQueue->setCluster(r->number);
        // A missing queue counts as a failed write, so the tree never gets a reservation that was
        // not spooled.
        rc = d->reservationQueue ? d->reservationQueue->store(r) : -1;
        dprintfx(D_RESERVATION, "%s: Store Reservation %s in ReservationQueue, rc=%d.\n", prefix,
                 r->id.data(), rc);
    } else {
        // Only announced here: the entry leaves the tree in replace_in_tree below, once the spool
        // update has succeeded.
        dprintfx(D_RESERVATION,
                 "%s: Delete existing reservation %s in globalScheddReservationTreePath.\n", prefix,
                 r->id.data());
        rc = d->reservationQueue ? d->reservationQueue->update(r) : -1;
        dprintfx(D_RESERVATION, "%s: Update Reservation %s in ReservationQueue, rc=%d.\n", prefix,
                 r->id.data(), rc);
    }
    if (rc < 0) {
        dprintfx(D_ALWAYS,
                 "%s: Reservation %s could not be written to the spool; the schedd keeps its "
                 "earlier copy.\n",
                 prefix, r->id.data());
        return -1;
    }
    // The object r itself enters the tree, not a copy of it, so the caller must not change it from
    // here on.
    replace_in_tree(d, old, r, label);
    dprintfx(D_RESERVATION, "%s: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
             prefix, r->id.data(), d->globalScheddReservationTree.count());
    return 0;
}

// Works on its arguments alone, without lock, tree or spool. For a series, received {3, 5, 3} with
// canceled {5} gives history {3} and drops false; an empty received list with current 4 gives
// history {4} and drops true.
ReservationRemoval planReservationRemoval(int type, const Vector<int> &received,
                                          const Vector<int> &canceled, int current) {
    ReservationRemoval plan;
    if (type == Reservation::ONE_TIME) {
        // A one-time reservation has no occurrence number, so -1 stands in the list for the
        // reservation itself.
        plan.history.push_back(-1);
        return plan;
    }
    // Only the first entry decides whether the whole series goes; a -1 further on is skipped in
    // the loop below, so {2, -1} removes just occurrence 2.
    if (received.size() == 0 || received[0] == -1) {
        // The whole series: its current occurrence is the one that ends
        // with it (no schedule travels with the copy).
        const int o = current < 0 ? 0 : current;
        // If the current occurrence was cancelled earlier, the history list stays empty, but the
        // series is still dropped.
        if (!listed(canceled, o)) plan.history.push_back(o);
        return plan;
    }
    plan.drops = false;
    for (int i = 0; i < received.size(); i++) {
        const int n = received[i];
        // Skipping numbers already cancelled makes a repeated order harmless: the second time its
        // list comes out empty and no occurrence is recorded twice.
        if (n == -1 || listed(canceled, n)) continue;
        if (std::find(plan.history.begin(), plan.history.end(), n) == plan.history.end())
            plan.history.push_back(n);
    }
    return plan;
}

int removeReservationCopy(QdDaemon *d, const string &id, int actual_end, int type,
                          const Vector<int> &pending) {
    static const char *label = "int removeReservationCopy(QdDaemon*, ...)";
    static const char *prefix = "RES: RemoveReservationCmd";
    if (d == nullptr) return -1;
    // Checked before anything else because the plan treats every type other than ONE_TIME as a
    // series. The type is the one sent with the order, not the one stored in the reservation.
    if (type != Reservation::ONE_TIME && type != Reservation::RECURRING) {
        dprintfx(D_ALWAYS,
                 "%s: Reservation type %d of %s is neither one-time nor recurring; nothing is "
                 "changed.\n",
                 prefix, type, id.data());
        return -1;
    }
    // Held to the end: r is used without a reference of its own, and the path in list must still
    // fit the tree when the entry is deleted at the bottom.
    SemaphoreHolder hold(d->globalScheddReservationTreeLock, SemaphoreHolder::WRITE,
                         "globalScheddReservationTreeLock", label);
    BT_Path::List list(0, 5);
    // The tree holds series, not single occurrences, so an occurrence's number is cut off for the
    // search; the full id still goes to current_number below.
    Reservation *r = find_copy(d, cut_occurrence_id(id), list);
    if (r == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot locate reservation with id: %s.\n", prefix, id.data());
        return -1;
    }
    const ReservationRemoval plan =
        planReservationRemoval(type, pending, r->canceled_occurrences, current_number(r, id));

    // The spool first: a failed write changes nothing, so the order can
    // come again.
    Reservation *kept = nullptr;
    int rc;
    if (plan.drops) {
        rc = d->reservationQueue ? d->reservationQueue->eliminate(r) : -1;
        dprintfx(D_RESERVATION, "%s: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                 prefix, r->id.data(), rc);
    } else {
        // The cancelled numbers go into a copy, so that r, still in the tree, is untouched if the
        // spool write fails.
        kept = copy_of(r);
        for (int n : plan.history)
            if (!listed(kept->canceled_occurrences, n)) kept->canceled_occurrences.insert(n);
        // The pending list matters only to the history record, which gets its own below; the
        // stored series does not carry it.
        kept->history_pending_occurrences.clear();
        rc = d->reservationQueue ? d->reservationQueue->update(kept) : -1;
        dprintfx(D_RESERVATION, "%s: Update Reservation %s in ReservationQueue, rc=%d.\n", prefix,
                 r->id.data(), rc);
    }
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Reservation %s could not be changed in the spool.\n", prefix,
                 r->id.data());
        RefHolder<Reservation> unused(kept, label);  // a copy nothing took goes
        return -1;
    }

    // Comes after the spool write, so a failed order leaves no history record, and before the tree
    // change, because r may be gone once the tree gives up its reference.
    if (d->accountingFlags.load() & ACCT_RESERVATION_BIT) {
        dprintfx(D_RESERVATION, "%s: Appending reservation %s to history file.\n", prefix,
                 r->id.data());
        // The history gets a copy with the ending times; the stored series
        // keeps its own.
        RefHolder<Reservation> h(copy_of(r), label);
        h->history_pending_occurrences.clear();
        for (int n : plan.history) h->history_pending_occurrences.insert(n);
        // For a series the actual end belongs to the current occurrence, and the series takes over
        // that occurrence's start time so that both times in the record speak of the same one.
        // Without a separate occurrence the end goes on the reservation itself.
        if (type == Reservation::RECURRING) {
            Reservation *cur = h->firstOccurrence();
            if (cur != nullptr && cur != h.get()) {
                h->start_time = cur->start_time;
                cur->actual_end_time = actual_end;
            } else {
                h->actual_end_time = actual_end;
            }
        } else {
            h->actual_end_time = actual_end;
        }
        d->appendReservationHistory(h.get());
    }

    if (plan.drops) {
        dprintfx(D_RESERVATION,
                 "%s: Delete existing reservation %s in globalScheddReservationTreePath.\n", prefix,
                 r->id.data());
        // Uses the path found at the top. The tree's reference is given up only if the entry was
        // really removed, and r must not be used afterwards.
        if (d->globalScheddReservationTreePath.delete_element(list)) r->rel_ref(label);
    } else {
        replace_in_tree(d, r, kept, label);
    }
    return 0;
}

std::vector<Reservation *> collectReservationCopies(QdDaemon *d, const char *label) {
    std::vector<Reservation *> out;
    if (d == nullptr) return out;
    SemaphoreHolder hold(d->globalScheddReservationTreeLock, SemaphoreHolder::READ,
                         "globalScheddReservationTreeLock", label);
    BT_Path::List list(0, 5);
    for (void *e = d->globalScheddReservationTreePath.locate_first(list); e != nullptr;
         e = d->globalScheddReservationTreePath.locate_next(list)) {
        Reservation *r = static_cast<Reservation *>(e);
        // Taken while the read lock still keeps writers out; once it is released, an order may
        // replace the entry and drop the tree's reference.
        r->get_ref(label);
        out.push_back(r);
    }
    return out;
}

// ---------------------------------------------------------------- 124

ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {}

void ChangeReservationInboundTransaction::do_command() {
    static const char *label = "virtual void ChangeReservationInboundTransaction::do_command()";
    MzStream &s = *_stream;
    Element *e = nullptr;
    // The end of the record must arrive too before anything is stored, so a record cut short
    // changes nothing.
    if (!Element::route_decode(s, e, &accepts_reservation, &keep) || e == nullptr ||
        !s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationCmd: failed to receive a Reservation object from the "
                 "CM.\n");
        // An element can be there despite the failure, as when it was decoded but the end of the
        // record did not follow.
        if (e) Element::discard(e);
        _result = 0;
        return;
    }
    RefHolder<Reservation> r(static_cast<Reservation *>(e), label);
    string text;
    r->to_string(text);
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n%s",
             r->id.data(), text.data());
    int ack = storeReservationCopy(QdDaemon::theQdDaemon, r.get(), "RES: ChangeReservationCmd");
    r.release();
    s.encode();
    // _result tells whether the answer went out, not whether the copy was stored: an ack of -1
    // that was delivered still gives 1.
    _result = s.route(ack) && s.endofrecord(1) ? 1 : 0;
}

// ---------------------------------------------------------------- 125

RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {}

void RemoveReservationInboundTransaction::do_command() {
    MzStream &s = *_stream;
    string id;
    int end_time = 0, type = -1;
    Vector<int> pending(0, 5);
    // Stays -1 unless every field and the end of the record were read, and is sent in either case;
    // unlike a change order, an unreadable removal is answered.
    int ack = -1;
    // The fields are read in wire order: id, end time, type, pending list. Each condition first
    // logs the field just read, through the comma operator, then reads the next, so the first
    // failure ends the chain and the removal runs only in the last branch.
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
    } else if (dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n",
                        id.data()),
               !s.route(end_time)) {
        dprintfx(D_ALWAYS,
                 "RES: RemoveReservationCmd: Cannot receive actual reservation end time from "
                 "CM.\n");
    } else if (dprintfx(D_RESERVATION,
                        "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n",
                        end_time),
               !s.route(type)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n");
    } else if (dprintfx(D_RESERVATION,
                        "RES: RemoveReservationCmd: Received the type of reservation to be "
                        "removed %d\n",
                        type),
               !pending.route(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n");
    } else {
        ack = removeReservationCopy(QdDaemon::theQdDaemon, id, end_time, type, pending);
    }
    s.encode();
    _result = s.route(ack) && s.endofrecord(1) ? 1 : 0;
}

// ---------------------------------------------------------------- 131

SendAllReservationsInboundTransaction::~SendAllReservationsInboundTransaction() {}

void SendAllReservationsInboundTransaction::log_trans_start() {
    if (QdDaemon *d = QdDaemon::theQdDaemon) d->drainNegotiator();
    InboundCmTransAction::log_trans_start();
}

void SendAllReservationsInboundTransaction::do_command() {
    static const char *label = "virtual void SendAllReservationsInboundTransaction::do_command()";
    // With no daemon object the exchange still runs: the collected list is empty, and
    // storeReservationCopy turns away what arrives.
    QdDaemon *d = QdDaemon::theQdDaemon;
    MzStream &s = *_stream;
    dprintfx(D_ALWAYS, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES:  Error receiving first endofrecord.\n");
        _result = 0;
        return;
    }
    s.encode();
    dprintfx(D_RESERVATION, "RES_SYNC: Sending all reservations to CM.\n");
    // The tree lock is already released when this returns, so a slow peer does not hold up other
    // users of the tree while the list is sent.
    std::vector<Reservation *> mine = collectReservationCopies(d, label);
    const int sent = static_cast<int>(mine.size());
    bool ok = true;
    for (Reservation *r : mine) {
        // Takes over the reference collected for r. The loop goes on after a failed send, only
        // without sending, because leaving it early would leak the references of the remaining
        // entries.
        RefHolder<Reservation> held = RefHolder<Reservation>::adopt(r, label);
        if (ok) {
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", r->id.data());
            ok = Element::route_encode(s, r) != 0;
            if (!ok) dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
        }
    }
    if (!ok) {
        _result = 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    Element *end = Element::allocate_int(-1);
    ok = Element::route_encode(s, end) != 0;
    // Done before the result is checked, so the marker is freed on the failure path as well.
    end->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        _result = 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
        _result = 0;
        return;
    }

    s.decode();
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from CM.\n");
    std::vector<RefHolder<Reservation>> got;
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
        _result = 0;
        return;
    }
    while (true) {
        Element *e = nullptr;
        // A failure here leaves the loop instead of the method, so that the reservations received
        // before it still reach the store loop below.
        if (!Element::route_decode(s, e, &accepts_list_item, &keep) || e == nullptr) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
            if (e) Element::discard(e);
            _result = 0;
            break;
        }
        // The element's type ends the list; its value is not looked at.
        if (e->sub_type() == MZ_IntegerElement) {
            dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
            e->deallocate();
            s.skiprecord();
            break;
        }
        Reservation *r = static_cast<Reservation *>(e);
        got.emplace_back(r, label);
        dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n",
                 r->id.data(), r->update_count);
    }
    // What arrived is stored, also after a failed receive.
    for (RefHolder<Reservation> &r : got) {
        storeReservationCopy(d, r.get(), "RES_SYNC");
        r.release();
    }
    // The entries stay in got after their release, so its size is the number received, whether or
    // not each could be stored.
    dprintfx(D_ALWAYS, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
             sent, static_cast<int>(got.size()));
}

// The driver is instantiated for each transaction class, so the command number is tied to its
// handler only here; another order needs a class and an entry.
void registerReservationCopyCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_CHANGE_RESERVATION,
                       &CommandDriver<ChangeReservationInboundTransaction>::run);
    t->registerCommand(MZ_CMD_REMOVE_RESERVATION,
                       &CommandDriver<RemoveReservationInboundTransaction>::run);
    t->registerCommand(MZ_CMD_SEND_ALL_RESERVATIONS,
                       &CommandDriver<SendAllReservationsInboundTransaction>::run);
}
