/*
 * Keeps the negotiator's side of a reservation: its machines, its share in the reservation counts,
 * its state changes and the current occurrence of a series. A machine link has parts that must
 * agree: the name in reserved_nodes, the entry in machines, the bit in machine_bits and, except
 * for an occurrence, the entry in the machine's own reservation_path. addMachine and removeMachine
 * change the first three under the write lock, whose release also notes the change. A state change
 * is recorded first and then passed to the scheduler; entering SETUP also tests the machines and
 * mails a report on trouble.
 */
#include "cm/state/cmReservation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "cm/state/GroupRec.h"
#include "cm/backfill/Hard.h"
#include "cm/state/UserRec.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Machine.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

// One set shared by the reservations. It is read through currentSettings and replaced by
// readSettings, both under settings_lock.
ReservationSettings cmReservation::settings;

namespace {
std::mutex settings_lock;
}  // namespace

// Returns a copy, so a caller works with one consistent set even if readSettings replaces the
// shared one meanwhile. A reference would let the list of administrators change while it is being
// read.
ReservationSettings cmReservation::currentSettings() {
    std::lock_guard<std::mutex> l(settings_lock);
    return settings;
}
// Counts the reservations of the whole cluster. It is atomic because each reservation changes it
// under its own lock at most, and those locks do not exclude each other.
std::atomic<int> cmReservation::cur_total_reservations{0};
std::atomic<uint64_t> cmReservation::changes{0};

// Orders by id and, for equal ids, by start time, so two entries with one id and starts 100 and
// 200 are different elements and the earlier comes first. The result is 0 just when both fields
// agree. The times are compared rather than subtracted, so a large difference cannot overflow the
// int result.
int reservation_compare(const void *a, const void *b) {
    const Reservation *x = static_cast<const Reservation *>(a);
    const Reservation *y = static_cast<const Reservation *>(b);
    int c = x->id.compare(y->id);
    if (c != 0) return c;
    if (x->start_time != y->start_time) return x->start_time < y->start_time ? -1 : 1;
    return 0;
}

namespace {

void log_created() {
    dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

// Gives null when there is no context yet or its scheduler is not a Hard. The callers test for
// that and then leave out the scheduler's part.
Hard *scheduler_of_negotiator() {
    ReservationContext *n = ReservationContext::the();
    return n != nullptr ? dynamic_cast<Hard *>(n->scheduler) : nullptr;
}

// Gives null for a host that is not in the machine table, and also for a machine that is not a
// cmMachine.
cmMachine *machine_named(const string &host) {
    return dynamic_cast<cmMachine *>(Machine::find_machine(host.data()));
}

}  // namespace

cmReservation::cmReservation()
    : reswaitpath(step_prio_compare),
      resrunningstepspath(step_compare),
      machines(machine_index_compare),
      cm_lock(1, 0, 0) {
    log_created();
}

// Copies the data of r through the base class's setData, named explicitly, so the user and group
// records and the counted mark stay as a new object has them. A recurring reservation also gets a
// schedule built from its own recurrence and a separate copy of the current occurrence, so the
// copy shares neither with r. Machines are not linked here.
cmReservation::cmReservation(const Reservation &r) : cmReservation() {
    Reservation::setData(&r);
    if (!recurs()) return;
    buildSchedule();
    // The current occurrence as the copy's source carried it.
    const Reservation *cur = r.firstOccurrence();
    // An occurrence gets no occurrence of its own, which keeps the nesting at one level.
    if (cur == nullptr || is_occurrence) return;
    cmReservation *o = new cmReservation;
    o->Reservation::setData(cur);
    o->is_occurrence = 1;
    setFirstOccurrence(o);
}

// Collects the machines under the tree's read lock and dequeues them after it is released, because
// removing entries during the walk would disturb its position. This undoes the reservation's side
// of the links; the entries in the machines' own trees are the business of removeMachine.
cmReservation::~cmReservation() {
    dprintfx(D_RESERVATION, "RES: cmReservation destructor entered for %s.\n", id.data());
    // The tree's references on the machines.
    std::vector<cmMachine *> held;
    BTreeManager<cmMachine, cmMachine>::PathList list(0, 5);
    machines.lock.pr();
    for (void *e = machines.path.locate_first(list); e != nullptr;
         e = machines.path.locate_next(list))
        held.push_back(static_cast<cmMachine *>(e));
    machines.lock.v();
    for (cmMachine *m : held) machines.dequeue(m);
}

// Logs once before waiting and once after getting the lock, so a thread that is stuck here shows
// in the log as an attempt without its "Got" line.
void cmReservation::lockWrite(const char *sig) {
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", sig,
             id.data(), cm_lock.value());
    cm_lock.p();
    dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", sig, cm_lock.value());
}

// Notes a change at each release, also for holders that just read, such as namesMachine and
// setupReservation. The note is made before the lock is given up, so the next holder comes after
// it.
void cmReservation::unlockWrite(const char *sig) {
    dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", sig, id.data(),
             cm_lock.value());
    // What was changed under the write lock (machines, bound steps, owner).
    noteChange();
    cm_lock.v();
}

// ------------------------------------------------------------ references

int cmReservation::get_ref(const char *label) {
    string rid = id;
    int n = Context::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(RES): %s: count incremented to %d, label %s.\n", rid.data(), n,
                 label ? label : "NULL");
    return n;
}

// Nothing after Context::rel_ref may touch a member, since the object may be gone by then; the log
// line uses just the copied id and the returned count.
int cmReservation::rel_ref(const char *label) {
    // The id is taken first: the last release deletes the reservation.
    string rid = id;
    int n = Context::rel_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(RES): %s: count decremented to %d, label %s.\n", rid.data(), n,
                 label ? label : "NULL");
    return n;
}

// ------------------------------------------------------------ text and dump

void cmReservation::to_string(string &out) {
    // The base class writes its part first and this adds what the negotiator alone keeps: the
    // bitmap and the sizes of the three trees. print_cmReservation uses this text for its dump.
    Reservation::to_string(out);
    string bits;
    machine_bits.output_vector(bits);
    out += "\t RES: reservation_bitmap = " + bits + "\n";
    out += "\t RES: resnodespath.count() = " + string(machines.count()) + "\n";
    out += "\t RES: reswaitpath.count() = " + string(reswaitpath.count()) + "\n";
    out += "\t RES: resrunningstepspath.count() = " + string(resrunningstepspath.count()) + "\n";
}

// Reads the configuration into a local set and publishes it in one assignment at the end, so
// settings_lock is held just for that copy and no reader sees a mixture of old and new values.
void cmReservation::readSettings(const MzConfig &config) {
    ReservationSettings s;
    s.remove_delay = config.param_int("RESERVATION_REMOVE_DELAY", 300, 0);
    s.preemption = config.param_bool("RESERVATION_PREEMPTION", true);
    s.preempt_method = config.param_int("RESERVATION_PREEMPT_METHOD", 1, 0, 4);
    s.steps_may_outlast = config.param_bool("RESERVATION_STEPS_MAY_OUTLAST", false);
    s.max_reservations = config.param_int("MAX_RESERVATIONS", -1);
    s.setup_time = config.param_int("RESERVATION_SETUP_TIME", 60, 0);
    s.min_advance_time = config.param_int("RESERVATION_MIN_ADVANCE_TIME", 0, 0);
    s.print_btree_info =
        strcasecmp(config.param_string("print_btree_info", "").data(), "true") == 0 ||
        strcasecmp(config.param_string("print_btree_info_cm", "").data(), "true") == 0;
    string admins = config.param_string("MIROZ_ADMIN", "");
    const std::string text = admins.data();
    size_t at = 0;
    // Splits the list at blanks, tabs and commas and drops empty pieces. For "op1, op2" the first
    // piece is 0 to 3; at 4 the blank is found at once, so end equals at and nothing is stored;
    // the last piece runs from 5 to the end of the text at 8, and at becomes 9, which ends the
    // loop.
    while (at < text.size()) {
        size_t end = text.find_first_of(" \t,", at);
        if (end == std::string::npos) end = text.size();
        if (end > at) s.administrators.push_back(string(text.substr(at, end - at).c_str()));
        at = end + 1;
    }
    // "high": an administrator may reserve machines whose nonpreemptable
    // steps end in time.
    string priority = config.param_string("RESERVATION_PRIORITY", "NONE");
    // Assigned on a change only, so reading the same configuration again leaves the string that
    // availableForReservation uses untouched.
    if (priority != cmMachine::reservation_priority) cmMachine::reservation_priority = priority;
    {
        std::lock_guard<std::mutex> l(settings_lock);
        settings = s;
    }
    dprintfx(D_FULLDEBUG,
             "RES: RESERVATION_REMOVE_DELAY = %d, RESERVATION_PREEMPTION = %d, "
             "RESERVATION_PREEMPT_METHOD = %d, RESERVATION_PRIORITY = %s\n",
             s.remove_delay, int(s.preemption), s.preempt_method,
             cmMachine::reservation_priority.data());
}

// Writes the text of the reservations in the global tree to a file in the log directory, replacing
// what an earlier dump left there. It does nothing unless the print_btree_info setting is on, and
// file must be a bare name without a slash.
void cmReservation::print_cmReservation(const char *file) {
    static const char *sig = "static void cmReservation::print_cmReservation(char*)";
    if (!currentSettings().print_btree_info || ReservationContext::the() == nullptr ||
        file == nullptr)
        return;
    // Into the log directory only, never through a link planted there.
    if (*file == '\0' || strchr(file, '/') != nullptr || MzNetProcess::theConfig == nullptr) return;
    string dir = MzNetProcess::theConfig->param_string("LOGDIR", "");
    if (dir.empty()) return;
    // The directory is opened first and the file is then opened relative to it, so the name is
    // resolved in that very directory. O_NOFOLLOW makes the open fail when the name is a symbolic
    // link.
    int dfd = ::open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    int fd = ::openat(dfd, file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Saved before close, which may overwrite errno, so that the log gives the reason of the
    // failed open.
    int err = errno;
    ::close(dfd);
    if (fd < 0) {
        dprintfx(D_RESERVATION, "RES: %s: cannot open %s/%s: %s\n", sig, dir.data(), file,
                 strerror(err));
        return;
    }
    // A file that was there keeps its old mode through O_CREAT.
    (void)::fchmod(fd, 0600);
    BTreeManager<Reservation, string> &tree = ReservationContext::the()->global_reservation_path;
    BTreeManager<Reservation, string>::PathList list(0, 5);
    // The read lock is held over the writing too, so the tree keeps its entries during the walk
    // and writers of the tree wait until the dump is done.
    mz_read_lock(tree.lock, "global_reservation_path.lock", sig);
    bool ok = true;
    for (void *e = tree.path.locate_first(list); e != nullptr && ok;
         e = tree.path.locate_next(list)) {
        Reservation *r = static_cast<Reservation *>(e);
        string text;
        r->to_string(text);
        text += "\n";
        const char *p = text.data();
        size_t left = static_cast<size_t>(text.length());
        // write may take less than it was given: of 5000 bytes it may accept 4096, and the next
        // round sends the remaining 904. An interrupted call is repeated; another error, or a
        // result of 0, ends the whole dump through ok.
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    mz_unlock(tree.lock, "global_reservation_path.lock", sig);
    ::close(fd);
}

// ------------------------------------------------------------ records and counts

void cmReservation::setData(Reservation *from) {
    ChangeNote noted;
    if (from == nullptr) return;
    Reservation::setData(from);
    // The records belonged to the previous owner and group. They stay null, and the reservation
    // uncounted, until initializeCM looks them up again for the copied names.
    user_rec = nullptr;
    group_rec = nullptr;
    counted = false;
    include_first_occurrence = 1;
    // The source may be a plain Reservation, which has no schedule_value; the member then keeps
    // its present value.
    if (cmReservation *c = dynamic_cast<cmReservation *>(from)) {
        schedule_value = c->schedule_value;
    }
    dprintfx(D_RESERVATION, "RES: set cmReservation date from %s\n", from->id.data());
}

// Finds the schedd's machine and the user and group records, looking up by name those the caller
// passes as null, and counts the reservation. The counted mark makes a second call refresh the
// pointers without counting again. An occurrence is not counted, since its series is, and without
// both records nothing is counted.
void cmReservation::initializeCM(UserRec *user, GroupRec *group_record) {
    schedd_machine = Machine::get_machine(schedd_host.data());
    ReservationContext *n = ReservationContext::the();
    if (user == nullptr && n != nullptr) user = n->do_get_user(owner.data());
    if (group_record == nullptr && n != nullptr) group_record = n->do_get_group(group.data());
    user_rec = user;
    group_rec = group_record;
    if (counted || is_occurrence || user_rec == nullptr || group_rec == nullptr) return;
    counted = true;
    user_rec->cur_total_reservations++;
    group_rec->cur_total_reservations++;
    int total = ++cur_total_reservations;
    dprintfx(D_RESERVATION,
             "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d "
             "for User %s, %d for Group %s\n",
             id.data(), schedd_machine ? schedd_machine->name().data() : schedd_host.data(), total,
             user_rec->cur_total_reservations, user_rec->name, group_rec->cur_total_reservations,
             group_rec->name);
}

// Moves the reservation to another owner, another group or both; an empty name leaves that part
// alone. A counted reservation takes its count along: with 3 for the old user and 1 for the new,
// both have 2 afterwards. The cluster's total does not change. The log line comes before the
// assignment because it prints the old name.
void cmReservation::changeReservationOwnerGroup(const string &new_owner, UserRec *user,
                                                const string &new_group, GroupRec *group_record) {
    static const char *sig =
        "void cmReservation::changeReservationOwnerGroup(String, UserRec*, String, GroupRec*)";
    lockWrite(sig);
    if (!new_owner.empty()) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has "
                 "been changed from %s to %s.\n",
                 id.data(), owner.data(), new_owner.data());
        if (counted && user_rec != nullptr) user_rec->cur_total_reservations--;
        if (counted && user != nullptr) user->cur_total_reservations++;
        user_rec = user;
        owner = new_owner;
    }
    if (!new_group.empty()) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation "
                 "%s has been changed from %s to %s.\n",
                 id.data(), group.data(), new_group.data());
        if (counted && group_rec != nullptr) group_rec->cur_total_reservations--;
        if (counted && group_record != nullptr) group_record->cur_total_reservations++;
        group_rec = group_record;
        group = new_group;
    }
    unlockWrite(sig);
}

// Takes back what initializeCM counted. The counted mark is cleared under the lock, so a
// reservation that is first cancelled and later completed is released just once. The records may
// be null after a change to an owner or group without one, hence the tests.
void cmReservation::releaseCounts() {
    static const char *sig = "void cmReservation::releaseCounts()";
    lockWrite(sig);
    if (counted && !is_occurrence) {
        counted = false;
        if (user_rec != nullptr) user_rec->cur_total_reservations--;
        if (group_rec != nullptr) group_rec->cur_total_reservations--;
        int total = --cur_total_reservations;
        dprintfx(D_RESERVATION,
                 "RES: Releasing reservation %s: cur_total_reservations = %d for cluster, %d for "
                 "User %s, %d for Group %s\n",
                 id.data(), total, user_rec ? user_rec->cur_total_reservations : 0,
                 user_rec ? user_rec->name : "", group_rec ? group_rec->cur_total_reservations : 0,
                 group_rec ? group_rec->name : "");
    }
    unlockWrite(sig);
}

// ------------------------------------------------------------ machines

bool cmReservation::holdsMachineName(const string &host) const {
    // Takes no lock itself; addMachine and namesMachine call it under the write lock.
    for (int i = 0; i < reserved_nodes.size(); i++)
        if (reserved_nodes[i] == host) return true;
    return false;
}

// The locked form of holdsMachineName, for callers that do not hold the reservation's lock, such
// as linkNamedReservations.
bool cmReservation::namesMachine(const string &host) {
    static const char *sig = "bool cmReservation::namesMachine(String)";
    lockWrite(sig);
    bool named = holdsMachineName(host);
    unlockWrite(sig);
    return named;
}

// Links the machine on both sides. The name and the tree entry are tested separately, because a
// name may be present without its machine: addMachines stores unknown hosts that way and
// removeMachine can keep the name. Calling it again for a linked machine changes nothing.
void cmReservation::addMachine(cmMachine *m) {
    static const char *sig = "void cmReservation::addMachine(cmMachine*)";
    if (m == nullptr) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", id.data());
        return;
    }
    const string host = m->name();
    lockWrite(sig);
    if (!holdsMachineName(host)) {
        reserved_nodes.insert(host);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::addMachine: %s has been added to reserved_nodes of "
                 "reservation %s.\n",
                 host.data(), id.data());
    }
    RefHolder<cmMachine> found = RefHolder<cmMachine>::adopt(machines.find(m), sig);
    if (!found) {
        int ok = machines.enqueue(m, nullptr);
        // A machine without an index, that is a negative one, gets no bit. Index 40 with 32 bits
        // present grows the vector to 41 so that bit 40 exists; index 31 fits as it is.
        if (ok && m->machine_index >= 0) {
            if (machine_bits.size() <= m->machine_index) machine_bits.resize(m->machine_index + 1);
            machine_bits.set(m->machine_index);
        }
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath "
                 "of reservation %s(%s).\n",
                 host.data(), m->machine_index, id.data(), ok ? "OK" : "FAILED");
        // The reservation's lock is given up before addReservation takes the machine's, so the two
        // are not nested here. An occurrence is not entered in the machine's tree.
        unlockWrite(sig);
        if (!is_occurrence) m->addReservation(this);
        return;
    }
    dprintfx(D_RESERVATION | D_QUEUE,
             "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath "
             "of reservation %s.\n",
             host.data(), m->machine_index, id.data());
    found.release();
    unlockWrite(sig);
}

// Undoes addMachine. With keep_name 0 the name goes too; otherwise it stays, and
// linkNamedReservations can link the machine again later. The name is the condition for the rest:
// if it is not in reserved_nodes, the method returns without looking at the tree, so callers must
// unlink machines before they drop names.
void cmReservation::removeMachine(cmMachine *m, int keep_name) {
    static const char *sig = "void cmReservation::removeMachine(cmMachine*, int)";
    if (m == nullptr) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n",
                 id.data());
        return;
    }
    const string host = m->name();
    lockWrite(sig);
    int at = -1;
    for (int i = 0; i < reserved_nodes.size() && at < 0; i++)
        if (reserved_nodes[i] == host) at = i;
    if (at < 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of "
                 "reservation %s.\n",
                 host.data(), id.data());
        unlockWrite(sig);
        return;
    }
    if (keep_name == 0) {
        Vector<string> rest(0, 5);
        for (int i = 0; i < reserved_nodes.size(); i++)
            if (i != at) rest.insert(reserved_nodes[i]);
        reserved_nodes = rest;
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of "
                 "reservation %s.\n",
                 host.data(), id.data());
    }
    RefHolder<cmMachine> found = RefHolder<cmMachine>::adopt(machines.find(m), sig);
    if (!found) {
        unlockWrite(sig);
        return;
    }
    if (m->machine_index >= 0 && m->machine_index < machine_bits.size())
        machine_bits.clear(m->machine_index);
    int ok = machines.dequeue(m);
    dprintfx(
        D_RESERVATION | D_QUEUE,
        "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath "
        "of reservation %s(%s).\n",
        host.data(), m->machine_index, id.data(), ok ? "OK" : "FAILED");
    unlockWrite(sig);
    // The machine's side is undone after the unlock, as in addMachine. found is released last,
    // because the dequeue above gave up the tree's reference and m is still used here.
    if (!is_occurrence) m->removeReservation(this);
    found.release();
}

// A host without a machine is kept by name alone; linkNamedReservations adds the machine once one
// of that name reports.
void cmReservation::addMachines(const std::vector<string> &names) {
    static const char *sig = "void cmReservation::addMachines(Vector<String>&)";
    for (const string &name : names) {
        cmMachine *m = machine_named(name);
        if (m != nullptr) {
            addMachine(m);
            continue;
        }
        lockWrite(sig);
        reserved_nodes.insert(name);
        unlockWrite(sig);
    }
}

void cmReservation::addMachines(SimpleVector<cmMachine *> *list) {
    if (list == nullptr) return;
    for (int i = 0; i < list->size(); i++) addMachine((*list)[i]);
}

void cmReservation::removeMachines(SimpleVector<cmMachine *> *list) {
    if (list == nullptr) return;
    for (int i = 0; i < list->size(); i++) removeMachine((*list)[i], 0);
}

// Unlinks the machines but keeps their names in reserved_nodes. The names are copied first because
// removeMachine takes the lock itself and may change the list.
void cmReservation::removeAllMachines() {
    static const char *sig = "void cmReservation::removeAllMachines()";
    std::vector<string> names;
    lockWrite(sig);
    for (int i = 0; i < reserved_nodes.size(); i++) names.push_back(reserved_nodes[i]);
    unlockWrite(sig);
    // Counts down without going below zero, which an unsigned index could not show: three names
    // give 2, 1, 0, and an empty list skips the loop.
    for (size_t i = names.size(); i-- > 0;) {
        if (cmMachine *m = machine_named(names[i])) removeMachine(m, 1);
    }
    // Machines linked but no longer known by name (taken out of the table).
    std::vector<cmMachine *> left;
    BTreeManager<cmMachine, cmMachine>::PathList list(0, 5);
    // Collected first and removed afterwards, since removeMachine takes entries out of the tree
    // that is walked here.
    machines.lock.pr();
    for (void *e = machines.path.locate_first(list); e != nullptr;
         e = machines.path.locate_next(list))
        left.push_back(static_cast<cmMachine *>(e));
    machines.lock.v();
    for (cmMachine *m : left) removeMachine(m, 1);
}

// The order matters: removeMachine gives up when a name is missing, so clearing reserved_nodes
// before removeAllMachines would leave the machines linked. A null list leaves the reservation
// without machines.
void cmReservation::replaceMachines(SimpleVector<cmMachine *> *list) {
    static const char *sig = "void cmReservation::replaceMachines(SimpleVector<cmMachine*>*)";
    removeAllMachines();
    lockWrite(sig);
    reserved_nodes.clear();
    unlockWrite(sig);
    addMachines(list);
}

// Drops names alone; the tree, the bits and the machines' own lists stay. Each name is looked up
// again after a removal because it may occur more than once and the positions shift: in n2, n1,
// n3, n1 it is found at 1 and then at 2.
void cmReservation::removeReservedNodes(const std::vector<string> &names) {
    static const char *sig = "void cmReservation::removeReservedNodes(Vector<String>&)";
    lockWrite(sig);
    for (const string &name : names)
        for (int at = reserved_nodes.locate(name); at >= 0; at = reserved_nodes.locate(name))
            reserved_nodes.remove(at);
    unlockWrite(sig);
}

// ------------------------------------------------------------ states

void cmReservation::setReservationStatus(int new_state) {
    static const char *sig = "void cmReservation::setReservationStatus(reservation_state_code)";
    dprintfx(D_RESERVATION, "%s: %s (OLD) => %s (NEW)\n", sig, reservation_state(state),
             reservation_state(new_state));
    ChangeNote noted;
    // The base class records the state before the scheduler is told, so the calls below work with
    // the new state. Without a scheduler just the counts and, for SETUP, the machine tests remain.
    Reservation::setReservationStatus(new_state);
    Hard *hard = scheduler_of_negotiator();
    switch (new_state) {
        case WAITING:
            break;
        case SETUP:
            // The scheduler marks the machines before setupReservation tests them and deals with
            // the steps still running there.
            if (hard) hard->change_reserved_machine_status(this, 1);
            setupReservation();
            break;
        case ACTIVE:
            if (hard) hard->change_reserved_machine_status(this, 1);
            break;
        case ACTIVE_SHARED:
            if (hard) hard->change_reserved_machine_status(this, 0);
            break;
        case CANCEL:
            // A series may come back from CANCEL (only some occurrences were
            // removed): its counts go when it leaves for good.
            if (!recurs()) releaseCounts();
            if (hard) hard->cancel_reservation(this);
            break;
        case COMPLETE:
            releaseCounts();
            if (hard) hard->change_reserved_machine_status(this, 0);
            break;
        default:
            dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", sig, new_state);
            break;
    }
}

// Tests the machines when the reservation starts its setup and reports trouble by mail; a machine
// that is not ready does not stop the setup. The names are copied so that the reservation's lock
// is free before the machines' locks are taken one by one.
void cmReservation::setupReservation() {
    static const char *sig = "void cmReservation::setupReservation()";
    std::vector<string> names;
    lockWrite(sig);
    for (int i = 0; i < reserved_nodes.size(); i++) names.push_back(reserved_nodes[i]);
    unlockWrite(sig);
    SimpleVector<int> availability(static_cast<int>(names.size()), 5);
    bool not_ready = false;
    for (size_t i = 0; i < names.size(); i++) {
        cmMachine *m = machine_named(names[i]);
        // A name without a machine keeps this 1 and so counts as not ready. With one usable
        // machine and one unknown host, availability is 0, 1 and the mail is sent. The positions
        // follow the copied names.
        int v = 1;
        if (m != nullptr) {
            dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, names[i].data());
            m->machine_lock.p();
            dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, names[i].data());
            v = m->prepareForReservationUse();
            m->machine_lock.v();
            dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, names[i].data());
        }
        availability[static_cast<int>(i)] = v;
        if (v != 0) not_ready = true;
    }
    // Both calls run whatever the machines answered. Each returns text, and an empty one means
    // there is nothing to report.
    string steps = preemptInvadingSteps();
    string zorbane = checkZbResources();
    if (!steps.empty() || !zorbane.empty()) not_ready = true;
    dprintfx(D_RESERVATION, "RES: %s: invading_steps = %s\n", sig, steps.data());
    dprintfx(D_RESERVATION, "RES: %s: ZB Availability = %s\n", sig, zorbane.data());
    if (!not_ready) return;
    dprintfx(D_RESERVATION, "RES: %s: One or more machines are not available for reservation %s.\n",
             sig, id.data());
    dprintfx(D_RESERVATION,
             "RES: Sending email notification to Mirozen administrators and reservation owner.\n");
    SimpleVector<int> copy(availability);
    setupErrorMail(copy, steps, zorbane);
}

// checkZbResources: cmReservationZb.cpp.

// ------------------------------------------------------------ recurrence

int cmReservation::createFirstOccurrence(int n) {
    // Replaces the current occurrence by a fresh copy of the series and returns 0, or -1 when
    // memory runs out; the old occurrence is gone by then. Number 4 of series S gets the id S.4,
    // while -1 keeps the series' id.
    ChangeNote noted;
    static const char *sig = "int cmReservation::createFirstOccurrence(int)";
    setFirstOccurrence(nullptr);
    cmReservation *o = new (std::nothrow) cmReservation;
    if (o == nullptr) return -1;
    o->setData(this);
    // Set after setData, which fills the object from the series. The mark keeps initializeCM from
    // counting the occurrence and addMachine from entering it in the machines' trees.
    o->is_occurrence = 1;
    o->schedule.reset();
    // The occurrence's machines are given when it is prepared.
    o->reserved_nodes.clear();
    if (n != -1) {
        o->setOccurrenceID(n);
        o->id = id + "." + string(n);
    }
    lockWrite(sig);
    setFirstOccurrence(o);  // the series' reference
    unlockWrite(sig);
    return 0;
}

// Gives the latest time at which a reservation that is neither cancelled nor complete can still
// hold machines, or 0 when there is none. leave_out is a series' id and skips that series with its
// occurrences.
int64_t cmReservation::latestWindowEnd(const string *leave_out) {
    ReservationContext *n = ReservationContext::the();
    if (n == nullptr) return 0;
    int64_t horizon = 0;
    BTreeManager<Reservation, string>::PathList list(0, 5);
    SemaphoreHolder hold(n->global_reservation_path.lock, SemaphoreHolder::READ,
                         "global_reservation_path.lock", "cmReservation::latestWindowEnd");
    for (void *e = n->global_reservation_path.path.locate_first(list); e != nullptr;
         e = n->global_reservation_path.path.locate_next(list)) {
        const Reservation *r = static_cast<Reservation *>(e);
        if (r->state == CANCEL || r->state == COMPLETE) continue;
        if (leave_out != nullptr && cut_occurrence_id(r->id) == *leave_out) continue;
        // Start 1000 and duration 600 end at 1600. A recurring one may start as late as its
        // expiration, so expiration 5000 gives 5600, and -1, which means no expiration, gives
        // INT64_MAX. The duration is widened first so that the sum is made in 64 bits.
        int64_t end = r->start_time + int64_t(r->duration);
        if (r->reservation_type == RECURRING)
            end = r->expiration == -1 ? INT64_MAX : r->expiration + int64_t(r->duration);
        if (end > horizon) horizon = end;
    }
    return horizon;
}

void cmReservation::clearReservationSpaces() {
    if (Hard *hard = scheduler_of_negotiator()) hard->clearReservationVirtualSpace();
}

// Builds the schedule from the recurrence text. The old one is dropped first, so after a false
// result the reservation has none. False without a log line means that there is no recurrence; a
// text that cannot be used is logged.
bool cmReservation::buildSchedule() {
    ChangeNote noted;
    schedule.reset();
    if (recurrence.length() == 0) return false;
    std::unique_ptr<CrontabSchedule> c = recurrenceSchedule();
    if (!c) {
        dprintfx(D_ALWAYS, "RES: Reservation %s: the recurrence \"%s\" cannot be used.\n",
                 id.data(), recurrence.data());
        return false;
    }
    schedule = std::move(c);
    schedule_value = expiration;
    return true;
}

// Makes occurrences as cmReservation objects, which the cast in currentOccurrence relies on. Null
// when memory runs out.
Reservation *cmReservation::makeOccurrence() { return new (std::nothrow) cmReservation; }

// An occurrence is its own current one. Otherwise the result may be null, and no reference is
// added here, so the caller must see to it that the occurrence is not replaced while it is in use.
cmReservation *cmReservation::currentOccurrence() {
    if (is_occurrence) return this;
    return dynamic_cast<cmReservation *>(firstOccurrence());
}

void cmReservation::unbind_all_steps() { MZ_NOT_BUILT("cmReservation::unbind_all_steps"); }
