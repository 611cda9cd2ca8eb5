/*
 * Turns the CPU and cnode use reported by schedds into the number of fair shares each user and
 * group has used. Processor and cnode counts set the cost of one share, and a record's use divided
 * by that cost gives its used shares. Reports enter through receiveNewData and are also kept per
 * schedd, so that a newer one replaces what the same schedd gave before. Queries and saving
 * refresh a record under its own lock, taken after the table's. The save file holds one scrambled
 * line per record below a time stamp, and restoring yields a complete table or none.
 */
#include "cm/state/cmFairShare.h"

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/FairShare.h"
#include "coremz/runtime/PairHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

std::atomic<int> cmFairShare::number_of_processors{0};
std::atomic<int> cmFairShare::number_of_ZB_cnodes{0};
// Until the figures are computed a share costs more than any real use, so the used shares come out
// as 0.
std::atomic<double> cmFairShare::cpu_per_share{DBL_MAX};
std::atomic<double> cmFairShare::cnode_seconds_per_share{DBL_MAX};

namespace {

string time_text(int64_t t) {
    char when[64] = "";
    std::time_t tt = static_cast<std::time_t>(t);
    struct tm parts;
    // localtime_r fills a buffer of the caller, so threads do not share one result; when it fails
    // the text stays empty.
    if (localtime_r(&tt, &parts)) std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &parts);
    return string(when);
}

void print_usage(const char *caller, const FairShareData *d) { d->printData(caller); }

// Recomputes one per-share figure from a count.
void recompute_share(std::atomic<double> &figure, int count, const char *caller, const char *what,
                     const char *total_name) {
    double old = figure.load();
    int shares = FairShare::fair_share_total_shares.load();
    double total = 0;
    // Without configured shares the figure stays at DBL_MAX, which avoids dividing by zero and
    // makes later divisions truncate to 0 used shares.
    double value = DBL_MAX;
    if (shares != 0) {
        // The factors become doubles before they are multiplied, so a large product cannot
        // overflow an int. With a count of 10, an interval of 100 and 500 shares, total is 10 *
        // 100 * 1200 = 1200000 and one share costs 2400 seconds.
        total = static_cast<double>(count) *
                static_cast<double>(FairShare::fair_share_interval.load()) * 1200.0;
        value = total / static_cast<double>(shares);
    }
    figure = value;
    // A recomputation that changes nothing is not logged.
    if (value != old)
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: %s has changed from %.9g seconds to %.9g seconds; %s = %.9g "
                 "seconds.\n",
                 caller, what, old, value, total_name, total);
}

// A fair-share record's or table's traced write lock (lock_write, then
// unlock with the same caller), given back with the scope.
// release() gives the lock back now; nothing when given back already.
template <class T>
struct FairShareWriteLock {
    static void take(T *object, const char *caller) { object->lock_write(caller); }
    static void give(T *object, const char *caller) { object->unlock(caller); }
};
// T is deduced from the pointer passed in, so one name serves tables and records, and each gets
// the lock_write and unlock of its own type.
template <class T>
class FairShareWriteHold : public PairHold<T, FairShareWriteLock<T>> {
  public:
    FairShareWriteHold(T *object, const char *caller)
        : PairHold<T, FairShareWriteLock<T>>(object, caller) {}
};

// The table's traced read lock (lock_read, then unlock), given back with
// the scope.
struct TableReadLock {
    static void take(FairShareHashtable *table, const char *caller) { table->lock_read(caller); }
    static void give(FairShareHashtable *table, const char *caller) { table->unlock(caller); }
};
using TableReadHold = PairHold<FairShareHashtable, TableReadLock>;

}  // namespace

// ------------------------------------------------------------ cmFairShare

void cmFairShare::calculateCpuPerShare(const char *caller) {
    if (caller == nullptr) caller = "static void cmFairShare::calculateCpuPerShare(const char*)";
    recompute_share(cpu_per_share, number_of_processors.load(), caller, "cpu_per_share",
                    "total_effective_cpu");
}

void cmFairShare::calculateCnodeSecondsPerShare(const char *caller) {
    if (caller == nullptr)
        caller = "static void cmFairShare::calculateCnodeSecondsPerShare(const char*)";
    recompute_share(cnode_seconds_per_share, number_of_ZB_cnodes.load(), caller,
                    "cnode_seconds_per_share", "total_effective_cnode_seconds");
}

void cmFairShare::addProcessors(int count, const string &machine, const char *caller) {
    static const char *sig =
        "static void cmFairShare::addProcessors(int, const string&, const char*)";
    if (caller == nullptr) caller = sig;
    // fetch_add returns the count before the change, so concurrent additions are all kept and each
    // logs its own step.
    int old = number_of_processors.fetch_add(count);
    // The count is kept even while fair share is off, so that a later recompute starts from the
    // right number of processors.
    if (!FairShare::isOn) return;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has "
             "%d processors.\n",
             caller, old, old + count, machine.data(), count);
    calculateCpuPerShare(sig);
}

void cmFairShare::setNumberOfZbCnodes(int count, const char *caller) {
    if (caller == nullptr)
        caller = "static void cmFairShare::setNumberOfZbCnodes(int, const char*)";
    int old = number_of_ZB_cnodes.exchange(count);
    // The new count is stored in either case; an unchanged count or fair share being off just
    // skips the log line and the recomputation.
    if (old == count || !FairShare::isOn) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_ZB_cnodes has been changed from %d to %d.\n",
             caller, old, count);
    calculateCnodeSecondsPerShare(caller);
}

void cmFairShare::recompute(const char *caller) {
    // Both figures are renewed before the lines below read them, so the log shows the values now
    // in force.
    calculateCpuPerShare(caller);
    calculateCnodeSecondsPerShare(caller);
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d hours, FAIR_SHARE_TOTAL_SHARES = %d\n",
             caller, FairShare::fair_share_interval.load(),
             FairShare::fair_share_total_shares.load());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n",
             caller, number_of_processors.load(), cpu_per_share.load());
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: number_of_ZB_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n",
             caller, number_of_ZB_cnodes.load(), cnode_seconds_per_share.load());
}

// ------------------------------------------------------------ cmFairShareData

cmFairShareData::cmFairShareData(const string &schedd, FairShareData *data)
    : FairShareData(data->name(), data->cpu, data->time_stamp, data->type, data->index, data->zbu) {
    // The record starts with the totals of the first report, and the report itself is filed as
    // this schedd's contribution. Total and contributions therefore agree from the start, which
    // the later subtraction in updateExistingRecord relies on.
    string table_name = string("CM::HashtableFor") + data->label();
    scheddContributions = new FairShareHashtable(table_name.data());
    string label = string("Insert object ") + data->label() + " from " + schedd + " into " +
                   table_name + " of object " + this->label();
    scheddContributions->insert(schedd, data, label.data());
}

cmFairShareData::~cmFairShareData() {
    string who = label();
    // The contributions table is created by the constructor and belongs to this record alone, so
    // it goes with it.
    delete scheddContributions;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", who.data());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", who.data());
}

void cmFairShareData::lock_write(const char *caller) {
    // Logged before the wait, so a thread that is stuck here leaves an attempt in the log without
    // the matching line below.
    dprintfx(D_LOCKING,
             "FAIRSHARE: %s: Attempting to lock FairShareData %s for write, value = %d\n", caller,
             label().data(), _record_lock.value());
    _record_lock.p();
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareData write lock, value = %d\n", caller,
             _record_lock.value());
}

void cmFairShareData::unlock(const char *caller) {
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n", caller,
             label().data(), _record_lock.value());
    _record_lock.v();
}

int cmFairShareData::calculate_used_shares() {
    // Converts use to whole shares, rounding down: 6000 CPU seconds at 2400 per share are 2.5,
    // stored as 2. A figure of 0, as with no processors, would divide by zero, so the previous
    // number of shares is kept then. The caller gets the CPU shares; the cnode shares are left in
    // used_zb_shares.
    double c = cmFairShare::cpu_per_share.load();
    double z = cmFairShare::cnode_seconds_per_share.load();
    if (c > 0) used_shares = static_cast<int>(cpu / c);
    if (z > 0) used_zb_shares = static_cast<int>(zbu / z);
    return used_shares;
}

int cmFairShareData::update_shares(int64_t t) {
    // The use has to be brought to the wanted time first, because the shares are worked out from
    // cpu and zbu as they stand.
    update(t);
    return calculate_used_shares();
}

void cmFairShareData::printShares(const char *caller) const {
    string when = time_text(time_stamp);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n",
             caller, label().data(), cpu, static_cast<int>(time_stamp), when.data(), used_shares);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Zbu: %lf, Time Stamp: %d(%s), used_zb_shares: %d\n",
             caller, label().data(), zbu, static_cast<int>(time_stamp), when.data(),
             used_zb_shares);
}

// Exchanges one schedd's part of the total. With equal time stamps, a record of 150 made of 100
// from one schedd and 50 from another becomes 150 - 100 + 120 = 170 when the first reports 120. A
// schedd that has not reported before is simply added.
void cmFairShareData::updateExistingRecord(const string &schedd, FairShareData *data,
                                           const char *caller) {
    static const char *sig =
        "void cmFairShareData::updateExistingRecord(const string&, FairShareData*, const char*)";
    if (caller == nullptr) caller = sig;
    // Despite its name this holds the lock of this record. The table's lock is a separate one,
    // which receiveNewData already holds when it gets here.
    FairShareWriteHold held_table(this, sig);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", caller,
             label().data(), data->label().data(), schedd.data());
    printShares("Existing Record");
    FairShareData *old = scheddContributions->do_find(schedd);
    if (old != nullptr) {
        string l = string("Remove Old Contribution From ") + schedd;
        print_usage(l.data(), old);
        // Reports can arrive out of order. One older than the contribution already counted changes
        // nothing, while one with the same time stamp still replaces it.
        if (old->time_stamp > data->time_stamp) {
            print_usage("Newly Received Data is Outdated", data);
            held_table.release();
            return;
        }
        // Subtracted while old is still the table's entry; the insert below puts the new data
        // under the same key.
        minus(old);
    }
    string l = string("Add New Contribution From ") + schedd;
    print_usage(l.data(), data);
    scheddContributions->insert(schedd, data, caller);
    plus(data);
    // Runs after both changes to the total, so the stored shares match the use that now includes
    // the new report.
    update_shares(0);
    held_table.release();
}

// ------------------------------------------------------------ the table

cmFairShareHashtable::cmFairShareHashtable(const char *name) : FairShareHashtable(name) {}

void cmFairShareHashtable::update_ALL(const char *caller) {
    static const char *sig = "void cmFairShareHashtable::update_ALL(const char*)";
    if (caller == nullptr) caller = sig;
    // Read once, so that all records and contributions are brought to the same moment however long
    // the loop takes.
    int64_t now = static_cast<int64_t>(time(nullptr));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", caller, name().data());
    FairShareWriteHold held_table(this, caller);
    for (auto &e : do_entries()) {
        cmFairShareData *r = dynamic_cast<cmFairShareData *>(e.second);
        // Entries that are not negotiator records have no shares or contributions to update and
        // are passed over.
        if (r == nullptr) continue;
        FairShareWriteHold held_record(r, caller);
        r->update(now);
        r->printShares(caller);
        // The contributions move to the same time as the total, since a later report subtracts one
        // from the other.
        r->scheddContributions->update_all(caller, now);
        held_record.release();
    }
    held_table.release();
}

int cmFairShareHashtable::current_shares(cmFairShareData *r, int &used_zb) {
    // The caller must hold the record's write lock, because reading the shares may update the
    // record. Within the second of its time stamp the stored figures are reused. The clock is read
    // again before the cnode shares, so a second that passes in between refreshes them.
    int64_t now = static_cast<int64_t>(time(nullptr));
    if (now > r->time_stamp) r->update_shares(0);
    int used = r->used_shares;
    now = static_cast<int64_t>(time(nullptr));
    if (now > r->time_stamp) r->update_shares(0);
    used_zb = r->used_zb_shares;
    return used;
}

int cmFairShareHashtable::get_used_shares(const string &key, int &used_zb) {
    static const char *sig = "int cmFairShareHashtable::get_used_shares(const string&, int&)";
    // Cleared first, so that a key without a record reports 0 for both kinds of shares.
    used_zb = 0;
    FairShareWriteHold held_table(this, sig);
    cmFairShareData *r = dynamic_cast<cmFairShareData *>(do_find(key));
    int used = 0;
    if (r != nullptr) {
        // A write lock although this is a query, since current_shares may bring the record up to
        // date.
        FairShareWriteHold held_record(r, sig);
        used = current_shares(r, used_zb);
        held_record.release();
    }
    held_table.release();
    return used;
}

void cmFairShareHashtable::receiveNewData(const string &schedd, FairShareHashtable *received,
                                          const char *caller) {
    static const char *sig =
        "void cmFairShareHashtable::receiveNewData(const string&, FairShareHashtable*, const "
        "char*)";
    if (received == nullptr) return;
    if (caller == nullptr) caller = sig;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", caller, name().data());
    // Held over the whole report, so that the queries, which lock the table too, see either none
    // of it or all of it.
    FairShareWriteHold held_table(this, caller);
    int now = static_cast<int>(time(nullptr));
    // The time is that of arrival by the local clock, not the time stamp in the data. The schedd
    // is listed even when its report has no records.
    contributing_schedds.insert(schedd, now);
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", caller,
             schedd.data(), static_cast<int>(contributing_schedds.size()));
    for (auto &e : received->do_entries())
        updateOneRecord(schedd, e.second, "cmFairShareHashtable::receiveNewData");
    held_table.release();
}

void cmFairShareHashtable::updateOneRecord(const string &schedd, FairShareData *data,
                                           const char *caller) {
    static const char *label = "cmFairShareHashtable::updateOneRecord";
    if (data == nullptr) return;
    if (caller == nullptr) caller = label;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", caller, name().data(),
             data->label().data(), schedd.data());
    // Takes no hold on the table itself; receiveNewData calls it with the write lock held, which
    // covers the lookup and the insert that may follow.
    string key = data->label();
    cmFairShareData *r = dynamic_cast<cmFairShareData *>(do_find(key));
    if (r != nullptr) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", caller,
                 key.data(), name().data());
        // This branch changes a record that others may be using, so updateExistingRecord takes the
        // record's own lock.
        r->updateExistingRecord(schedd, data, label);
    } else {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n",
                 caller, key.data(), name().data());
        r = new cmFairShareData(schedd, data);
        // The constructor copies the use but not the shares, so they are worked out before the
        // record enters the table.
        r->calculate_used_shares();
        do_insert(key, r, label);
    }
    r->printShares(label);
}

// Sorts the contributing schedds by the state of their machines and returns how many are down.
// Each machine in up carries a reference that the caller must give back, while down holds plain
// names. A schedd without a cmMachine is logged and appears in neither, so the two sizes may add
// up to less than the number of schedds.
int cmFairShareHashtable::checkSchedds(std::vector<cmMachine *> &up, std::vector<string> &down) {
    static const char *sig =
        "int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, "
        "Vector<string>&)";
    up.clear();
    down.clear();
    std::vector<std::pair<string, int>> listed;
    // The lock covers just the copying of names and times; the machine lookups and logging below
    // run without it.
    TableReadHold held_table(this, sig);
    for (auto it = contributing_schedds.begin(); it != contributing_schedds.end(); ++it)
        listed.push_back({it->key, it->value});
    held_table.release();
    for (auto &e : listed) {
        string when = time_text(e.second);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", sig,
                 e.first.data(), when.data());
        // adopt takes over the reference that comes with the found machine, so each path below has
        // to release it or hand it on.
        RefHolder<Machine> m =
            RefHolder<Machine>::adopt(Machine::find_machine(e.first.data()), sig);
        cmMachine *cm_m = dynamic_cast<cmMachine *>(m.get());
        if (cm_m == nullptr) {
            m.release();
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", sig,
                     e.first.data());
            continue;
        }
        // Zero and negative states count as up, any positive state as down.
        if (cm_m->schedd_state <= 0) {
            up.push_back(cm_m);
            m.detach();  // the caller's now
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", sig, e.first.data());
        } else {
            down.push_back(e.first);
            m.release();
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down.\n", sig,
                     e.first.data());
        }
    }
    return static_cast<int>(down.size());
}

std::vector<string> cmFairShareHashtable::contributingSchedds() {
    static const char *sig = "std::vector<string> cmFairShareHashtable::contributingSchedds()";
    std::vector<string> out;
    TableReadHold held_table(this, sig);
    for (auto it = contributing_schedds.begin(); it != contributing_schedds.end(); ++it)
        out.push_back(it->key);
    held_table.release();
    return out;
}

// Drops the schedds that keep refuses from the list; records and the use those schedds contributed
// are not touched. keep is called with the table's write lock held, so it must not call back into
// methods that lock this table.
void cmFairShareHashtable::retainSchedds(const std::function<bool(const string &)> &keep) {
    static const char *sig = "void cmFairShareHashtable::retainSchedds(keep)";
    FairShareWriteHold held_table(this, sig);
    std::vector<string> gone;
    for (auto it = contributing_schedds.begin(); it != contributing_schedds.end(); ++it)
        if (!keep(it->key)) gone.push_back(it->key);
    for (const string &n : gone) {
        contributing_schedds.erase(n);
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: %s is no longer configured and leaves contributing_schedds.\n",
                 sig, n.data());
    }
    held_table.release();
}

void cmFairShareHashtable::clearRecords(const char *caller) {
    FairShareWriteHold held_table(this, caller);
    do_clear(caller);
    held_table.release();
}

int cmFairShareHashtable::allocated_shares(int type, const string &name) {
    static const char *sig = "int cmFairShareHashtable::getQueryData";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // Without a negotiator there are no records or stanzas to ask, so the name counts as having 0
    // shares.
    if (negotiator == nullptr) return 0;
    if (type == FairShareData::USER) {
        // An existing record decides, even when its shares are 0; the stanza is consulted for
        // names without a record.
        if (UserRec *u = negotiator->userpath.do_find(name.data())) return u->fair_shares;
    } else {
        if (GroupRec *g = negotiator->grouppath.do_find(name.data())) return g->fair_shares;
    }
    // A name without a record is reported with its stanza's shares (or the
    // "default" stanza's) and no record is made for it.
    MzConfig *c = negotiator->cm_config;
    // The stanza's reference is adopted and given back on return. A missing configuration makes
    // the holder empty, which leads to 0 below.
    RefHolder<ConfigStanza> s = RefHolder<ConfigStanza>::adopt(
        c ? c->find_stanza(name.data(), type == FairShareData::USER ? STANZA_USER : STANZA_GROUP)
          : nullptr,
        sig);
    if (!s) return 0;
    // A stanza that does not mention fair_shares also gives 0.
    return s->get_int("fair_shares", 0);
}

int cmFairShareHashtable::getQueryData(Vector<string> &users, Vector<string> &groups,
                                       Vector<string> &names, Vector<int> &types,
                                       Vector<int> &allocated, Vector<int> &used,
                                       Vector<int> &used_zb) {
    static const char *sig = "cmFairShareHashtable::getQueryData";
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", sig);
    // A read lock is enough for the table, because no entry is added or removed. The records
    // themselves may be refreshed, so each is locked for writing in turn.
    TableReadHold held_table(this, sig);
    // Users are handled before groups. For users a and b and group g, vectors that start empty end
    // with rows for a, b and g, and the result is 3.
    for (int pass = 0; pass < 2; pass++) {
        Vector<string> &list = pass == 0 ? users : groups;
        int type = pass == 0 ? FairShareData::USER : FairShareData::GROUP;
        for (int i = 0; i < list.size(); i++) {
            string key = FairShareData::formKey(type, list[i]);
            int u = 0, z = 0;
            cmFairShareData *r = dynamic_cast<cmFairShareData *>(do_find(key));
            // A name without a record still gets its row, with 0 used shares of both kinds.
            if (r != nullptr) {
                FairShareWriteHold held_record(r, sig);
                u = current_shares(r, z);
                held_record.release();
            }
            int a = allocated_shares(type, list[i]);
            // One value goes into each of the five vectors for every name, which keeps them
            // parallel: the same index describes the same user or group.
            names.insert(list[i]);
            types.insert(type);
            allocated.insert(a);
            used.insert(u);
            used_zb.insert(z);
            dprintfx(D_FAIRSHARE,
                     "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_zb_shares: %d\n",
                     sig, key.data(), a, u, z);
        }
    }
    held_table.release();
    return names.size();
}

// Reports every record of the table instead of a given list, with the same parallel vectors. A
// user or group for which no schedd has sent data is therefore absent here, while the other form
// gives it a row with 0 used.
int cmFairShareHashtable::getQueryData(Vector<string> &names, Vector<int> &types,
                                       Vector<int> &allocated, Vector<int> &used,
                                       Vector<int> &used_zb) {
    static const char *sig = "cmFairShareHashtable::getQueryData";
    TableReadHold held_table(this, sig);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", sig);
    for (auto &e : do_entries()) {
        cmFairShareData *r = dynamic_cast<cmFairShareData *>(e.second);
        if (r == nullptr) continue;
        int z = 0;
        FairShareWriteHold held_record(r, sig);
        int u = current_shares(r, z);
        // Name and type are read while the record is still locked, together with the shares they
        // belong to.
        names.insert(r->name());
        types.insert(r->type);
        int a = allocated_shares(r->type, r->name());
        held_record.release();
        allocated.insert(a);
        used.insert(u);
        used_zb.insert(z);
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_zb_shares: %d\n", sig,
                 e.first.data(), a, u, z);
    }
    held_table.release();
    return names.size();
}

// ------------------------------------------------------------ save file

namespace {

void scramble(std::string &line) {
    // Shifts every byte by the same offset, wrapping at 256. saveToFile adds the newline
    // afterwards, so line ends stay plain and fgets can split the file.
    for (char &c : line)
        c = static_cast<char>(
            (static_cast<unsigned char>(c) + cmFairShareHashtable::SCRAMBLE_OFFSET) & 0xff);
}

// Unscrambles the bytes of a read line up to its newline (kept).
void unscramble(char *line) {
    // Adding 256 before the subtraction keeps small bytes from going negative, and the mask takes
    // it off again. The loop stops at the newline because that byte was written without the shift.
    for (char *p = line; *p && *p != '\n'; p++)
        *p = static_cast<char>(
            (static_cast<unsigned char>(*p) + 256 - cmFairShareHashtable::SCRAMBLE_OFFSET) & 0xff);
}

}  // namespace

// Returns 0 on success, -1 without a file and otherwise an errno value. The whole text is built in
// memory under the table's read lock and written after the lock is given back, so slow file output
// does not hold up the table.
int cmFairShareHashtable::saveToFile(FILE *file) {
    static const char *sig = "int cmFairShareHashtable::saveToFile(FILE*)";
    if (file == nullptr) return -1;
    errno = 0;
    std::string buffer;
    // One time stamp heads the file and stands for all its records.
    std::string header = std::to_string(static_cast<long long>(time(nullptr)));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", sig, header.c_str());
    scramble(header);
    buffer += header;
    buffer += '\n';
    int count = 0;
    TableReadHold held_table(this, sig);
    for (auto &e : do_entries()) {
        cmFairShareData *r = dynamic_cast<cmFairShareData *>(e.second);
        if (r == nullptr) continue;
        FairShareWriteHold held_record(r, sig);
        // Brings the use up to date before it is written, because the line carries no time of its
        // own and the restored record gets the time stamp of the header.
        r->update_shares(0);
        r->printShares(sig);
        char numbers[128];
        // Seventeen significant digits let a double be read back exactly. A line reads like "u1 0
        // 7200 0.5": name, type, CPU use, cnode use.
        snprintf(numbers, sizeof numbers, " %d %.17g %.17g", r->type, r->cpu, r->zbu);
        std::string line = std::string(r->name().data()) + numbers;
        held_record.release();
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s\n", sig, line.c_str());
        scramble(line);
        buffer += line;
        buffer += '\n';
        count++;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", sig, count);
    held_table.release();
    // Cleared again so that the value tested below comes from the write or the flush and not from
    // earlier work.
    errno = 0;
    size_t written = fwrite(buffer.data(), 1, buffer.size(), file);
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n", sig,
             static_cast<int>(written), static_cast<int>(buffer.size()), errno);
    // Pushes the buffered bytes out now, so that an error such as a full disk shows here and not
    // when the file is closed.
    int flushed = fflush(file);
    int rc = errno;
    if (rc != 0) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", sig, rc);
    // A short write or a failed flush is a failure even when errno says
    // nothing.
    if (rc == 0 && (written != buffer.size() || flushed != 0)) rc = EIO;
    return rc;
}

// Reads what saveToFile wrote and returns a new table that the caller owns. The first bad line or
// read error discards all of it and returns null, while a file with a good header and no records
// gives an empty table.
FairShareHashtable *cmFairShareHashtable::restoreFromFile(FILE *file, const string &name) {
    static const char *sig =
        "static FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, "
        "const string&)";
    if (file == nullptr) return nullptr;
    char line[1024];
    errno = 0;
    if (fgets(line, sizeof line, file) == nullptr) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", sig, errno);
        return nullptr;
    }
    unscramble(line);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", sig, line);
    long long stamp = strtoll(line, nullptr, 10);
    // Limits the value before the cast, as a larger number would not fit an int. A header without
    // a number parses as 0 and is refused below.
    if (stamp > 0x7fffffffLL) stamp = 0x7fffffffLL;
    int restore_timestamp = static_cast<int>(stamp < 0 ? -1 : stamp);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%d\n", sig, restore_timestamp);
    // The stamp must lie strictly in the past, so a file saved within the current second is
    // refused as well.
    if (restore_timestamp <= 0 || restore_timestamp >= static_cast<int64_t>(time(nullptr))) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: restore_timestamp=%d is too large or too small.\n", sig,
                 restore_timestamp);
        return nullptr;
    }
    FairShareHashtable *table = new FairShareHashtable(name.data());
    int count = 0;
    const char *failure = nullptr;
    while (failure == nullptr && fgets(line, sizeof line, file) != nullptr) {
        unscramble(line);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", sig, line);
        int length = static_cast<int>(strlen(line));
        int blank = 0;
        // Finds the blank that ends the name. In "u1 0 7200 0.5" blank becomes 2, the type is read
        // from position 3 and the CPU use from position 5. A line that starts with a blank has an
        // empty name.
        if (line[0] != ' ') {
            blank = 1;
            while (blank < length && line[blank] != ' ') blank++;
        }
        if (blank >= length) {
            failure = "No space is found in the line. The line format is wrong.";
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: %s\n", sig, failure);
            break;
        }
        std::string entry(line, blank);
        long type = strtol(line + blank + 1, nullptr, 10);
        // The cast turns negative numbers into very large ones, so a single comparison refuses
        // everything but 0 and 1.
        if (static_cast<unsigned long>(type) > 1) {
            failure = "fs_type";
            dprintfx(
                D_ALWAYS,
                "FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n",
                sig, static_cast<int>(type));
            break;
        }
        // Skips the blank, the one-digit type and the blank after it, which relies on the exact
        // spacing saveToFile writes.
        int at = blank + 3;
        if (at >= length) {
            failure = "end";
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line format "
                     "is wrong.\n",
                     sig);
            break;
        }
        char *end = nullptr;
        double fs_cpu = strtod(line + at, &end);
        // A NaN is not below 0, but it is the one value that differs from itself, so the second
        // test catches it.
        if (fs_cpu < 0 || fs_cpu != fs_cpu) {
            failure = "fs_cpu";
            dprintfx(
                D_ALWAYS,
                "FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n",
                sig, fs_cpu);
            break;
        }
        double fs_zbu = 0;
        // The cnode use may be missing: with just the newline left strtod finds no number and
        // gives 0.
        if (end != nullptr && *end != '\0') fs_zbu = strtod(end, nullptr);
        if (fs_zbu < 0 || fs_zbu != fs_zbu) {
            failure = "fs_zbu";
            dprintfx(
                D_ALWAYS,
                "FAIRSHARE_WARNING: %s: fs_zbu = %lf is incorrect. The line format is wrong.\n",
                sig, fs_zbu);
            break;
        }
        for (unsigned char c : entry) {
            // Printable ASCII runs from 32 to 126. The name is checked before the record is
            // created, so a bad line leaves no object to clean up.
            if (c < 32 || c > 126) {
                failure = "name";
                break;
            }
        }
        if (failure != nullptr) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line "
                     "format is wrong.\n",
                     sig);
            break;
        }
        // All records take the header's time, which matches the refresh done while saving; later
        // updates count on from there.
        FairShareData *d = new FairShareData(string(entry.c_str()), fs_cpu, restore_timestamp,
                                             static_cast<int>(type), -1, fs_zbu);
        d->printData(sig);
        table->insert(d->label(), d, sig);
        count++;
    }
    // fgets returns null both at the end of the file and on a read error, and ferror tells them
    // apart. A partly filled table is deleted, so the caller cannot mistake it for a full one.
    if (failure != nullptr || ferror(file)) {
        delete table;
        return nullptr;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", sig, count,
             errno);
    return table;
}
