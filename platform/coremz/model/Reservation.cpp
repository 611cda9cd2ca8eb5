/*
 * Keeps the attributes of one reservation, copies and routes them, and turns them into log and
 * history text. Most setters hold the write lock for the whole change, while queries such as
 * selectReservation hold it for read. describe names the fields for a visitor that may read or
 * write them; decode takes over for the partitions and the current occurrence, which need objects
 * made first. Partitions and the first occurrence are shared by reference count, so code replacing
 * one takes the new reference before dropping the old. The free functions at the end give names,
 * queue orders and id parsing.
 */
#include "coremz/model/Reservation.h"

#include <cstdlib>
#include <string>

#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextList.h"

Reservation::Reservation() : reservation_lock(1, 0, 0) {}

// Gives back the references taken by setFirstOccurrence, setReservationZbPartition and the
// alternates. Passing null to the partition setter releases the held partition without taking
// another.
Reservation::~Reservation() {
    if (first_occurrence) first_occurrence->rel_ref(__PRETTY_FUNCTION__);
    setReservationZbPartition(nullptr);
    for (ZbPartition *p : alternate_partitions)
        if (p != nullptr) p->rel_ref("Reservation::alternate_partitions");
}

// The whole id is compared, so a key with an occurrence suffix does not match the series' id. A
// null key or one that is not a string element matches nothing.
int Reservation::matches(Element *k) {
    if (k == nullptr || k->type() != MZ_StringElement) return 0;
    string text;
    k->to_string(text);
    return text == id;
}

int Reservation::verify_content() {
    if (state < 0 || state >= STATE_COUNT) return 0;
    // The two lists hold the halves of (step id, occurrence) pairs by index, so unequal lengths
    // would leave a step without its occurrence.
    return bound_step_ids.size() == bound_step_occurrences.size();
}

namespace {

// Exact comparison, name by name. An empty list gives false, so selectReservation tests the size
// first to let an empty list mean no restriction.
bool listed(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); i++)
        if (list[i] == name) return true;
    return false;
}

}  // namespace

// The lists are joined by "and", the names within one list by "or". With users {u1} and hosts {n1,
// n2}, a reservation of u1 holding n2 and n5 matches, while one of u2 holding n1 does not. Four
// empty lists match every reservation.
bool Reservation::selectReservation(const Vector<string> &users, const Vector<string> &groups,
                                    const Vector<string> &hosts, const Vector<string> &partitions) {
    ReadHold hold(reservation_lock);
    bool ok = true;
    if (users.size() > 0 && !listed(users, owner)) ok = false;
    if (ok && groups.size() > 0 && !listed(groups, group)) ok = false;
    if (ok && hosts.size() > 0) {
        bool any = false;
        for (int i = 0; i < reserved_nodes.size() && !any; i++)
            any = listed(hosts, reserved_nodes[i]);
        ok = any;
    }
    if (ok && partitions.size() > 0) {
        // A Zorbane reservation matches a listed base partition of its own.
        bool any = false;
        // Without a partition the loop does not run and any stays false, so a reservation of
        // machines fails a base-partition query.
        for (int i = 0; zb_partition != nullptr && i < zb_partition->base_partitions.size() && !any;
             i++)
            any = listed(partitions, zb_partition->base_partitions[i]);
        ok = any;
    }
    return ok;
}

void Reservation::contextReadLock(MzStream *) { reservation_lock.pr(); }

// The same v() ends a read hold and a write hold; unlock uses it as well.
void Reservation::contextUnLock(MzStream *) { reservation_lock.v(); }

// Reached through WriteHold, which pairs it with unlock at the end of the scope. The flag is
// tested before each trace so that the arguments are not evaluated when lock tracing is off.
void Reservation::lock(const char *sig) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n",
                 sig, id.data(), reservation_lock.value());
    reservation_lock.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", sig,
                 reservation_lock.value());
}

void Reservation::unlock(const char *sig) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", sig,
                 id.data(), reservation_lock.value());
    // Released after the trace line, so the id and value printed are read while the lock is still
    // held.
    reservation_lock.v();
}

void Reservation::setReservationStatus(int s) {
    static const char *sig = "void Reservation::setReservationStatus(reservation_state_code)";
    WriteHold hold(*this, sig);
    state = s;
}

void Reservation::setReservationDuration(int seconds) {
    static const char *sig = "void Reservation::setReservationDuration(int)";
    WriteHold hold(*this, sig);
    duration = seconds;
}

void Reservation::setReservationExpiration(int64_t t) {
    static const char *sig = "void Reservation::setReservationExpiration(time_t)";
    WriteHold hold(*this, sig);
    expiration = t;
}

void Reservation::setReservationModificationTime(int64_t t) {
    static const char *sig = "void Reservation::setReservationModificationTime(time_t)";
    WriteHold hold(*this, sig);
    modification_time = t;
    // Raised here directly: incrementReservationUpdateCount would ask for the write lock that this
    // method already holds.
    update_count++;
}

void Reservation::reservationLastModifiedBy(const string &user) {
    static const char *sig = "void Reservation::reservationLastModifiedBy(const String&)";
    WriteHold hold(*this, sig);
    last_modified_by = user;
}

void Reservation::incrementReservationUpdateCount() {
    static const char *sig = "void Reservation::incrementReservationUpdateCount()";
    WriteHold hold(*this, sig);
    update_count++;
}

void Reservation::setActualReservationStartTime(int64_t t) {
    static const char *sig = "void Reservation::setActualReservationStartTime(time_t)";
    WriteHold hold(*this, sig);
    actual_start_time = t;
}

void Reservation::setActualReservationEndTime(int64_t t) {
    static const char *sig = "void Reservation::setActualReservationEndTime(time_t)";
    WriteHold hold(*this, sig);
    actual_end_time = t;
}

void Reservation::setModeShared(int on) {
    static const char *sig = "void Reservation::setModeShared(int)";
    WriteHold hold(*this, sig);
    // Touches one bit and keeps the rest: mode 6 (REMOVE_ON_IDLE and BIND_FIRM) becomes 7 when
    // sharing is set, and 7 goes back to 6 when it is cleared.
    mode = on ? (mode | SHARED) : (mode & ~SHARED);
}

void Reservation::setReservationMode(int m) {
    static const char *sig = "void Reservation::setReservationMode(int)";
    WriteHold hold(*this, sig);
    // Replaces the word as a whole, so bits set earlier through setModeShared or
    // setModeRemoveOnIdle last only if m carries them too.
    mode = m;
}

namespace {

// kind: replace (first), add (first + 1) or remove (first + 2).
void change_names(Vector<string> &list, int kind, int first, const Vector<string> &names) {
    // Replace is a clear followed by the add below, so an empty names list leaves the list empty.
    // names must not be the list itself, or the clear would empty both. A kind outside the three
    // leaves the list as it is.
    if (kind == first) list.clear();
    if (kind == first || kind == first + 1) {
        for (int i = 0; i < names.size(); i++)
            if (!list.find(names[i])) list.insert(names[i]);
    } else if (kind == first + 2) {
        // A removal shifts the later indexes, so the name is located afresh each time until no
        // copy of it is left.
        for (int i = 0; i < names.size(); i++)
            for (int at = list.locate(names[i]); at >= 0; at = list.locate(names[i]))
                list.remove(at);
    }
}

}  // namespace

void Reservation::changeUsers(int kind, const Vector<string> &names) {
    static const char *sig = "void Reservation::changeUsers(int, Vector<String>&)";
    WriteHold hold(*this, sig);
    // With 11 as first, kind 12 is first + 1 and adds, and 13 is first + 2 and removes.
    change_names(users, kind, 11, names);
}

void Reservation::changeGroups(int kind, const Vector<string> &names) {
    static const char *sig = "void Reservation::changeGroups(int, Vector<String>&)";
    WriteHold hold(*this, sig);
    // Groups use the same scheme from 14: kind 15 adds and 16 removes.
    change_names(groups, kind, 14, names);
}

void Reservation::setModeRemoveOnIdle(int on) {
    static const char *sig = "void Reservation::setModeRemoveOnIdle(int)";
    WriteHold hold(*this, sig);
    mode = on ? (mode | REMOVE_ON_IDLE) : (mode & ~REMOVE_ON_IDLE);
}

void Reservation::setOccurrenceID(int occurrence) {
    static const char *sig = "void Reservation::setOccurrenceID(int)";
    WriteHold hold(*this, sig);
    occurrence_id = occurrence;
}

void Reservation::setReservationStartTime(int64_t t) {
    static const char *sig = "void Reservation::setReservationStartTime(time_t, int)";
    WriteHold hold(*this, sig);
    start_time = t;
}

// Takes the write lock of this reservation but not that of from, so from must stay unchanged
// during the copy. A new attribute has to be added here as well as in describe, or copies will
// lack it.
void Reservation::setData(const Reservation *from) {
    static const char *sig = "virtual void Reservation::setData(Reservation*)";
    if (from == nullptr || from == this) return;
    WriteHold hold(*this, sig);
    id = from->id;
    number = from->number;
    schedd_host = from->schedd_host;
    submit_host = from->submit_host;
    owner = from->owner;
    group = from->group;
    users = from->users;
    groups = from->groups;
    reserved_nodes = from->reserved_nodes;
    bound_step_ids = from->bound_step_ids;
    bound_step_occurrences = from->bound_step_occurrences;
    start_time = from->start_time;
    setup_lead = from->setup_lead;
    duration = from->duration;
    mode = from->mode;
    state = from->state;
    last_modified_by = from->last_modified_by;
    modification_time = from->modification_time;
    update_count = from->update_count;
    actual_start_time = from->actual_start_time;
    actual_end_time = from->actual_end_time;
    occurrence_id = from->occurrence_id;
    is_occurrence = from->is_occurrence;
    expiration = from->expiration;
    reservation_type = from->reservation_type;
    canceled_occurrences = from->canceled_occurrences;
    history_pending_occurrences = from->history_pending_occurrences;
    creation_time = from->creation_time;
    alternate_times = from->alternate_times;
    alternate_machines = from->alternate_machines;
    // Can be called under the hold because this setter takes no reservation lock itself; it also
    // moves the partition references.
    setReservationZbPartition(from->zb_partition);
    // References on the incoming partitions come first: a partition present in both lists might
    // otherwise lose its last reference in the release loop before the list is copied.
    for (ZbPartition *p : from->alternate_partitions)
        if (p != nullptr) p->get_ref("Reservation::alternate_partitions");
    for (ZbPartition *p : alternate_partitions)
        if (p != nullptr) p->rel_ref("Reservation::alternate_partitions");
    alternate_partitions = from->alternate_partitions;
    recurrence = from->recurrence;
    recurrence_base = from->recurrence_base;
}

bool Reservation::isCanceledOccurrence(int occurrence) const {
    for (int i = 0; i < canceled_occurrences.size(); i++)
        if (canceled_occurrences[i] == occurrence) return true;
    return false;
}

void Reservation::to_string(string &out) {
    out = "Reservation " + id + ": state " + string(reservation_state(state)) + ", owner " + owner +
          ", group " + group + ", start " + string(static_cast<long long>(start_time)) +
          ", setup lead " + string(static_cast<long long>(setup_lead)) + ", duration " +
          string(duration) + ", mode " + reservation_mode(mode) + ", update count " +
          string(update_count) + "\n\t reserved_nodes =";
    for (int i = 0; i < reserved_nodes.size(); i++) out += " " + reserved_nodes[i];
    out += "\n";
}

// Only the id and the canceled field depend on the occurrence argument. The times, state and
// machines are those of this object, so the caller passes the occurrence's own reservation to get
// that occurrence's times.
void Reservation::getHistory(string &text, int occurrence) {
    // One line of "name=value" fields, separated by "!" (no field value
    // holds one): the id (an occurrence's id names the occurrence), who
    // and for whom, its times and its machines.
    auto join = [](const Vector<string> &v) {
        string out;
        for (int i = 0; i < v.size(); i++) out += string(i ? "," : "") + v[i];
        return out;
    };
    string rid = id;
    // The number is appended only if the id has no suffix yet: "c1.42.r" with occurrence 3 becomes
    // "c1.42.r.3", and an id that is already "c1.42.r.3" stays so. Occurrence -1 leaves the id as
    // it is.
    if (occurrence >= 0 && cut_occurrence_id(id) == id) rid = id + "." + string(occurrence);
    auto num = [](int64_t v) { return string(static_cast<long long>(v)); };
    text = "id=" + rid + "!owner=" + owner + "!group=" + group + "!schedd=" + schedd_host +
           "!state=" + reservation_state(state) + "!mode=" + reservation_mode(mode) +
           "!start=" + num(start_time) + "!duration=" + string(duration) +
           "!actual_start=" + num(actual_start_time) + "!actual_end=" + num(actual_end_time) +
           "!created=" + num(creation_time) + "!users=" + join(users) + "!groups=" + join(groups) +
           "!machines=" + join(reserved_nodes) +
           "!canceled=" + string(isCanceledOccurrence(occurrence) ? 1 : 0) + "\n";
}

// Time and machine list are appended under one hold, so a reader under the lock finds them at
// matching indexes. The machine names are copied; the caller keeps its vector.
void Reservation::addAlternate(int64_t start, std::vector<string> &machines) {
    static const char *sig = "void Reservation::addAlternate(time_t, std::vector<String>&)";
    WriteHold hold(*this, sig);
    alternate_times.push_back(start);
    alternate_machines.push_back(machines);
}

void Reservation::addAlternate(int64_t start, ZbPartition *partition) {
    static const char *sig = "void Reservation::addAlternate(time_t, ZbPartition*)";
    WriteHold hold(*this, sig);
    alternate_times.push_back(start);
    if (partition != nullptr) {
        // This reference belongs to the list entry and is given back by clearAlternates, setData,
        // decodeZorbane or the destructor, whichever drops the entry.
        partition->get_ref("Reservation::alternate_partitions");
        alternate_partitions.push_back(partition);
    }
}

void Reservation::clearAlternates() {
    static const char *sig = "void Reservation::clearAlternates()";
    std::vector<ZbPartition *> gone;
    {
        WriteHold hold(*this, sig);
        // The pointers are moved out under the lock and released after it is given up, so whatever
        // a last release sets off does not run inside the write hold.
        gone.swap(alternate_partitions);
        alternate_times.clear();
        alternate_machines.clear();
    }
    for (ZbPartition *p : gone)
        if (p != nullptr) p->rel_ref("Reservation::alternate_partitions");
}

// Takes no reservation lock, which lets setData call it while holding one. Setting the partition
// already held changes no count.
void Reservation::setReservationZbPartition(ZbPartition *p) {
    static const char *sig = "void Reservation::setReservationZbPartition(ZbPartition*)";
    if (p == zb_partition) return;
    // The new reference is taken before the old partition is released, in case the old one was
    // what kept p alive.
    if (p != nullptr) p->get_ref(sig);
    ZbPartition *old = zb_partition;
    zb_partition = p;
    if (old != nullptr) old->rel_ref(sig);
}

void Reservation::setFirstOccurrence(Reservation *r) {
    static const char *sig = "void Reservation::setFirstOccurrence(Reservation*)";
    if (r == first_occurrence) return;
    if (r) r->get_ref(sig);
    if (first_occurrence) first_occurrence->rel_ref(sig);
    first_occurrence = r;
}

// Both parts must match, so one step bound to occurrences 1 and 2 is two entries. The loop stops
// at the shorter list and so cannot index past either one.
int Reservation::locate_bound_step(const string &step_id, int occurrence) {
    for (int i = 0; i < bound_step_ids.size() && i < bound_step_occurrences.size(); i++)
        if (bound_step_ids[i] == step_id && bound_step_occurrences[i] == occurrence) return i;
    return -1;
}

// Inserting a known pair returns its existing index and changes nothing. A new pair grows both
// lists by one, which keeps the equal lengths that verify_content checks. No lock is taken here.
int Reservation::insert_bound_step(const string &step_id, int occurrence) {
    int i = locate_bound_step(step_id, occurrence);
    if (i >= 0) return i;
    bound_step_ids.insert(step_id);
    bound_step_occurrences.insert(occurrence);
    return bound_step_ids.size() - 1;
}

// The visitor gets the fields by reference and can fill them as well as read them, so this one
// list serves both directions.
void Reservation::describe(FieldVisitor &v) {
    v.field(MZ_ReservationId, id);
    v.field(MZ_ReservationNumber, number);
    v.field(MZ_ReservationScheddHost, schedd_host);
    v.field(MZ_ReservationSubmitHost, submit_host);
    v.field(MZ_ReservationOwner, owner);
    v.field(MZ_ReservationGroup, group);
    v.field(MZ_ReservationUsers, users);
    v.field(MZ_ReservationGroups, groups);
    v.field(MZ_ReservationReservedNodes, reserved_nodes);
    v.field(MZ_ReservationBoundSteps, bound_step_ids);
    v.field(MZ_ReservationBoundOccurrences, bound_step_occurrences);
    v.field(MZ_ReservationStartTime, start_time);
    v.field(MZ_ReservationSetupLead, setup_lead);
    v.field(MZ_ReservationDuration, duration);
    v.field(MZ_ReservationMode, mode);
    v.field(MZ_ReservationState, state);
    v.field(MZ_ReservationModifiedBy, last_modified_by);
    v.field(MZ_ReservationModificationTime, modification_time);
    v.field(MZ_ReservationUpdateCount, update_count);
    v.field(MZ_ReservationActualStart, actual_start_time);
    v.field(MZ_ReservationActualEnd, actual_end_time);
    v.field(MZ_ReservationOccurrenceId, occurrence_id);
    v.field(MZ_ReservationIsOccurrence, is_occurrence);
    v.field(MZ_ReservationExpiration, expiration);
    v.field(MZ_ReservationType, reservation_type);
    v.field(MZ_ReservationCanceledOccurrences, canceled_occurrences);
    v.field(MZ_ReservationHistoryPending, history_pending_occurrences);
    v.field(MZ_ReservationCreationTime, creation_time);
    v.field(MZ_ReservationRecurrence, recurrence);
    v.field(MZ_ReservationRecurrenceBase, recurrence_base);
    // A reservation that is its own first occurrence passes null; otherwise routing it would
    // descend into itself without end.
    v.object(MZ_ReservationCurrentOccurrence,
             first_occurrence != this ? first_occurrence : nullptr);
    describeAlternates(v);
    describeZorbane(v);
}

// The partition travels as an object; the alternates' partitions as one
// list, in the order of the alternate times. Both are read into new
// objects (decodeZorbane): an object shared with another reservation is
// never written into.
void Reservation::describeZorbane(FieldVisitor &v) {
    v.object(MZ_ReservationZbPartition, zb_partition);
    // The list built below lives only until this function returns. A visitor that needs an object
    // here is therefore given null, as it is when there are no alternate partitions.
    if (alternate_partitions.empty() || v.needs_object(MZ_ReservationAlternatePartitions)) {
        v.object(MZ_ReservationAlternatePartitions, nullptr);
        return;
    }
    ContextList<ZbPartition> list;
    for (ZbPartition *p : alternate_partitions)
        if (p != nullptr) list.insert_last(p);
    v.object(MZ_ReservationAlternatePartitions, &list);
}

int Reservation::decodeZorbane(MZ_Specification specno, MzStream &s) {
    if (specno == MZ_ReservationZbPartition) {
        // The holder keeps the new partition alive during the read and drops its own reference on
        // return. After a good read the reservation has taken its own; after a failed one the old
        // partition stays in place.
        RefHolder<ZbPartition> p(new ZbPartition, "Reservation::decode");
        Element *target = p.get();
        const int rc = Element::route_decode(s, target);
        if (rc) setReservationZbPartition(p.get());
        return rc;
    }
    ContextList<ZbPartition> list;
    Element *target = &list;
    // Nothing of the reservation has changed yet, so a failed read leaves its former alternate
    // partitions intact.
    if (!Element::route_decode(s, target)) return 0;
    std::vector<RefHolder<ZbPartition>> taken;
    UiLink<ZbPartition> *cur = nullptr;
    for (int i = 0, n = list.count(); i < n; i++) {
        ZbPartition *p = list._list.next(cur);
        if (p == nullptr) continue;
        taken.emplace_back(p, "Reservation::alternate_partitions");
    }
    std::vector<ZbPartition *> read;
    // Reserving first means that no allocation can fail between here and the swap. The holders
    // keep their references until detach hands them over to the list.
    read.reserve(taken.size());
    for (auto &held : taken) read.push_back(held.get());
    for (auto &held : taken) held.detach();  // now the reservation's
    read.swap(alternate_partitions);
    // After the swap, read contains the former partitions, whose references are released here.
    for (ZbPartition *p : read) p->rel_ref("Reservation::alternate_partitions");
    return 1;
}

// Alternates travel as one text each: "<start> <host>,<host>...".
void Reservation::describeAlternates(FieldVisitor &v) {
    // built keeps a copy of what was handed to the visitor; comparing it with texts afterwards
    // shows whether the visitor changed them. Start 1000 with machines a and b gives "1000 a,b".
    // Without machines the text is "1000 ", whose blank the parser below relies on.
    std::vector<std::string> built;
    Vector<string> texts(0, 5);
    for (size_t k = 0; k < alternate_times.size(); k++) {
        std::string t = std::to_string(alternate_times[k]) + " ";
        if (k < alternate_machines.size())
            for (size_t i = 0; i < alternate_machines[k].size(); i++) {
                if (i > 0) t += ",";
                t += alternate_machines[k][i].data();
            }
        built.push_back(t);
        texts.insert(string(t.c_str()));
    }
    v.field(MZ_ReservationAlternates, texts);
    bool same = texts.size() == int(built.size());
    for (int k = 0; same && k < texts.size(); k++) same = built[k] == texts[k].data();
    // Unchanged texts leave both lists alone, so a visitor that merely writes the fields out does
    // not cause a rebuild.
    if (same) return;
    // A visitor read new alternates into the texts.
    alternate_times.clear();
    alternate_machines.clear();
    for (int k = 0; k < texts.size(); k++) {
        std::string t = texts[k].data();
        size_t blank = t.find(' ');
        if (blank == std::string::npos) continue;
        // The number is read from a string of its own that outlives the
        // end pointer.
        const std::string number = t.substr(0, blank);
        char *endp = nullptr;
        long long start = strtoll(number.c_str(), &endp, 10);
        // The whole part before the blank must be a number above 0: "12x a" and "0 a" are skipped,
        // time and machines together, so the two lists stay in step.
        if (number.empty() || endp == nullptr || *endp != '\0' || start <= 0) continue;
        std::vector<string> hosts;
        const std::string rest = t.substr(blank + 1);
        size_t from = 0;
        while (from < rest.size()) {
            size_t comma = rest.find(',', from);
            if (comma == std::string::npos) comma = rest.size();
            // Empty names between commas are dropped: "5 a,,b" gives a and b.
            if (comma > from) hosts.push_back(string(rest.substr(from, comma - from).c_str()));
            from = comma + 1;
        }
        alternate_times.push_back(start);
        alternate_machines.push_back(hosts);
    }
    // A Zorbane reservation's alternates name no machines: their
    // partitions travel on their own, and no empty machine list may stand
    // in for them.
    bool any = false;
    // One alternate with machines is enough to keep the whole list, including empty entries,
    // because the indexes must go on matching alternate_times.
    for (const std::vector<string> &hosts : alternate_machines) any = any || !hosts.empty();
    if (!any) alternate_machines.clear();
}

// Parses anew on each call and hands the schedule to the caller. The parser's error text is
// dropped, so a caller cannot tell a bad recurrence from a one-time reservation by the null alone.
std::unique_ptr<CrontabSchedule> Reservation::recurrenceSchedule() const {
    if (reservation_type != RECURRING || recurrence.length() == 0) return nullptr;
    std::string error;
    std::unique_ptr<CrontabSchedule> s =
        CrontabSchedule::parse(recurrence.data(), start_time, error);
    // A base of 0 needs no shift. With a base of 5, the occurrence at start_time is to bear number
    // 5 instead of 0.
    if (s && recurrence_base != 0) s->backOffFirst(start_time, recurrence_base);
    return s;
}

int Reservation::decode(MZ_Specification specno, MzStream &s) {
    if (specno == MZ_ReservationZbPartition || specno == MZ_ReservationAlternatePartitions)
        return decodeZorbane(specno, s);
    // Made once: a later decode finds first_occurrence set and reads into that same object. A
    // makeOccurrence that returns null fails the decode.
    if (specno == MZ_ReservationCurrentOccurrence && first_occurrence == nullptr) {
        Reservation *o = makeOccurrence();
        if (o == nullptr) return 0;
        setFirstOccurrence(o);
    }
    return Context::decode(specno, s);
}

const char *reservation_state(int state) {
    // Indexed by the State value, so the names must stay in enum order and a new state needs its
    // name here.
    static const char *const names[] = {"WAITING",       "SETUP",  "ACTIVE",
                                        "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    if (state < 0 || state >= Reservation::STATE_COUNT) return "UNKNOWN";
    return names[state];
}

// Names follow the order of the table, so mode 5 gives "SHARED|FIRM". Bits outside the table are
// passed over, and a word with no known bit reads "DEFAULT".
string reservation_mode(int mode) {
    static const struct {
        int bit;
        const char *name;
    } bits[] = {{Reservation::SHARED, "SHARED"},
                {Reservation::REMOVE_ON_IDLE, "REMOVE_ON_IDLE"},
                {Reservation::BIND_FIRM, "FIRM"},
                {Reservation::BIND_SOFT, "SOFT"}};
    string out;
    for (const auto &b : bits) {
        if ((mode & b.bit) == 0) continue;
        if (!out.empty()) out += "|";
        out += b.name;
    }
    return out.empty() ? string("DEFAULT") : out;
}

namespace {
int by_time_then_id(const Reservation *a, const Reservation *b, int64_t ta, int64_t tb) {
    // Compared rather than subtracted, since a 64-bit difference may not fit the int result. Equal
    // times fall back to the id, which keeps the order of such reservations fixed.
    if (ta != tb) return ta < tb ? -1 : 1;
    int c = a->id.compare(b->id);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace

int reservation_start_time_compare(void *pa, void *pb) {
    // The pointer is turned back into a Context before the cast down to Reservation, so callers
    // must pass addresses that were converted to void * from Context *.
    const Reservation *a = static_cast<const Reservation *>(static_cast<Context *>(pa));
    const Reservation *b = static_cast<const Reservation *>(static_cast<Context *>(pb));
    return by_time_then_id(a, b, a->start_time, b->start_time);
}

int reservation_end_time_compare(void *pa, void *pb) {
    const Reservation *a = static_cast<const Reservation *>(static_cast<Context *>(pa));
    const Reservation *b = static_cast<const Reservation *>(static_cast<Context *>(pb));
    // Orders by end, not start: 1000 plus 900 seconds ends at 1900 and comes after 1200 plus 500,
    // which ends at 1700.
    return by_time_then_id(a, b, a->start_time + int64_t(a->duration),
                           b->start_time + int64_t(b->duration));
}

// "c1.42.r.7" gives "c1.42.r" and occurrence 7. "c1.42.r" comes back whole with -1, as its last
// part is not a number, and so does "c1.42", where no ".r" stands before the last dot.
string cut_occurrence_id(const string &id, int &occurrence) {
    occurrence = -1;
    const std::string text = id.data();
    const size_t dot = text.rfind('.');
    if (dot == std::string::npos || dot + 1 >= text.size() || dot < 2) return id;
    const std::string tail = text.substr(dot + 1);
    for (char c : tail)
        if (c < '0' || c > '9') return id;
    // Nine digits at most keep the number within an int, so stoi cannot overflow; a longer tail
    // leaves the id uncut.
    if (tail.size() > 9 || text.compare(dot - 2, 2, ".r") != 0) return id;
    occurrence = std::stoi(tail);
    return string(text.substr(0, dot).c_str());
}

string cut_occurrence_id(const string &id) {
    // Needs no initial value, as the call sets it to -1 before anything else.
    int occurrence;
    return cut_occurrence_id(id, occurrence);
}
