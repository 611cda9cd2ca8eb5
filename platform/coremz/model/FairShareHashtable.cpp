/*
 * Keeps fair-share records by name under a semaphore, holding one counted reference for each
 * entry. The public operations take the lock for a scope and pass the work to the do_ methods,
 * which take no lock, so a caller can also hold the lock itself and combine several of them.
 * Sending runs under one read lock, while receiving locks separately for each record it inserts.
 * Calling a locking method with the write lock already held would wait on itself.
 */
#include "coremz/model/FairShareHashtable.h"

#include <vector>

#include "coremz/wire/MzStream.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

FairShareHashtable::FairShareHashtable(const char *name)
    : _name(name ? name : "NewTable"), _table(19, 0.75f), _lock(1, 0, 0) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", _name.data());
}

// Releases the records through clear(), so the reference traces name this table as the one letting
// go.
FairShareHashtable::~FairShareHashtable() {
    string label = _name + " Destructor";
    clear(label.data());
    (void)_stamp;
    (void)_sent;
}

void FairShareHashtable::write_lock(const char *label) {
    // The value is read without holding the lock, so it is only a hint and may have changed by the
    // time p() runs.
    dprintfx(D_LOCKING,
             "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n",
             label, _name.data(), _lock.value());
    _lock.p();
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", label,
             _lock.value());
}

void FairShareHashtable::lock_read(const char *label) {
    dprintfx(D_LOCKING,
             "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n",
             label, _name.data(), _lock.value());
    _lock.pr();
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", label,
             _lock.value());
}

void FairShareHashtable::release(const char *label) {
    // Written before v(), so the line shows the value while the lock is still held: 0 for a
    // writer.
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n",
             label, _name.data(), _lock.value());
    _lock.v();
}

void FairShareHashtable::insert(const string &name, FairShareData *data, const char *caller) {
    const char *label =
        caller ? caller
               : "void FairShareHashtable::insert(const String&, FairShareData*, const char*)";
    Hold hold(*this, Hold::WRITE, label);
    // Passes caller, not label, so that with a null caller the reference traces name do_insert()
    // and the lock lines name insert().
    do_insert(name, data, caller);
}

void FairShareHashtable::clear(const char *caller) {
    const char *label = caller ? caller : "void FairShareHashtable::clear(const char*)";
    Hold hold(*this, Hold::WRITE, label);
    do_clear(caller);
}

void FairShareHashtable::do_insert(const string &name, FairShareData *data, const char *caller) {
    const char *label =
        caller ? caller
               : "void FairShareHashtable::do_insert(const String&, FairShareData*, const char*)";
    if (data == nullptr) return;
    auto it = _table.find(name);
    if (it != _table.end()) {
        // The table already holds its reference on this record; taking another would leave one
        // that no later clear gives back.
        if (it->value == data) return;
        FairShareData *old = it->value;
        // The new record is referenced and put in place before the old one is released, since that
        // release may delete the old one while the entry still points to it.
        data->get_ref(label);
        it->value = data;
        old->rel_ref(label);
        return;
    }
    data->get_ref(label);
    _table.insert(name, data);
}

void FairShareHashtable::do_clear(const char *caller) {
    const char *label = caller ? caller : "void FairShareHashtable::do_clear(const char*)";
    // The pointers are set aside and the table emptied first, so it never holds a record that its
    // release has deleted.
    std::vector<FairShareData *> held;
    for (auto it = _table.begin(); it != _table.end(); ++it) held.push_back(it->value);
    _table.clear();
    for (FairShareData *d : held) d->rel_ref(label);
}

FairShareData *FairShareHashtable::do_find(const string &name) {
    // The pointer stays good only while the caller keeps the lock or takes a reference of its own.
    auto it = _table.find(name);
    return it == _table.end() ? nullptr : it->value;
}

std::vector<std::pair<string, FairShareData *>> FairShareHashtable::do_entries() {
    std::vector<std::pair<string, FairShareData *>> out;
    for (auto it = _table.begin(); it != _table.end(); ++it) out.push_back({it->key, it->value});
    return out;
}

void FairShareHashtable::update_all(const char *caller, int64_t t) {
    const char *label = caller ? caller : "void FairShareHashtable::update_all(const char*, long)";
    Hold hold(*this, Hold::WRITE, label);
    // With t 0 each record reads the clock itself, so stamps may differ by a second within one
    // pass.
    for (auto it = _table.begin(); it != _table.end(); ++it) it->value->update(t);
}

namespace {

// Gives null for an object of any other kind.
Element *accept_fair_share(Element *e) { return dynamic_cast<FairShareData *>(e); }

}  // namespace

int FairShareHashtable::routeFastPath(MzStream &s, const char *label) {
    if (s.isEncoding()) {
        // Taken on the semaphore directly, so no FAIRSHARE lock lines appear. Holding it
        // throughout keeps the count sent in step with the entries that follow.
        PlainHold hold(_lock, PlainHold::READ);
        string name = _name;
        int n = size();
        int ok = s.route(name) && s.route(n);
        for (auto it = _table.begin(); ok && it != _table.end(); ++it) {
            string key = it->key;
            ok = s.route(key) && Element::route_encode(s, it->value);
        }
        return ok;
    }
    // A stream that is neither encoding nor decoding fails here.
    if (!s.isDecoding()) return 0;
    // The sender's table name has to be read to reach the count, but is then dropped; this table
    // keeps its own.
    string name;
    int n = 0;
    if (!s.route(name) || !s.route(n)) return 0;
    if (n < 0) return route_failure("negative fair-share record count", n);
    // No lock spans the loop, so other threads can see a partly filled table, and a failure leaves
    // the earlier records in it.
    for (int i = 0; i < n; i++) {
        string key;
        Element *e = nullptr;
        if (!s.route(key) || !Element::route_decode(s, e, &accept_fair_share)) return 0;
        FairShareData *d = dynamic_cast<FairShareData *>(e);
        // Also catches an entry sent without any object, where e is still null.
        if (d == nullptr) {
            Element::discard(e);
            return route_failure("fair-share entry without a record", i);
        }
        // A new record arrives with no references; the table's becomes its first. An existing
        // record under the same key is replaced.
        insert(key, d, label);
    }
    return 1;
}
