// A named table of fair-share records by name, with a lock that every
// insertion and clearing takes for write.
//
// The table holds one reference on each record in it (taken when it is
// inserted, given back when it is replaced or cleared), so one record may
// sit in several tables.
//
// Fast form (routeFastPath): the table's name, the number of records,
// then per record its name and the record as a typed object. Reading
// adds the records to this table.
#ifndef COREMZ_FAIRSHAREHASHTABLE_H
#define COREMZ_FAIRSHAREHASHTABLE_H

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "coremz/model/FairShareData.h"
#include "coremz/runtime/PairHold.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "util/Hashtable.h"

class MzStream;

class FairShareHashtable {
  public:
    // "NewTable" for a null name.
    explicit FairShareHashtable(const char *name);
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable &) = delete;
    FairShareHashtable &operator=(const FairShareHashtable &) = delete;

    virtual int encode(MzStream &) { return 0; }
    virtual int routeFastPath(MzStream &s, const char *label);

    // Under the write lock, with the FAIRSHARE lock lines naming caller
    // (the operation's own signature for null).
    void insert(const string &name, FairShareData *data, const char *caller);
    void clear(const char *caller);

    // The table work; the caller holds the lock.
    void do_insert(const string &name, FairShareData *data, const char *caller);
    void do_clear(const char *caller);
    // The record of a name (no reference added), or null.
    FairShareData *do_find(const string &name);
    // The entries (name, record) in the table's iteration order; no
    // reference added, no lock taken.
    std::vector<std::pair<string, FairShareData *>> do_entries();
    // Brings every record to time t (see FairShareData::update), under the
    // write lock.
    void update_all(const char *caller, int64_t t);

    // The table's lock with the FAIRSHARE lock lines naming label.
    void lock_write(const char *label) { write_lock(label); }
    void lock_read(const char *label);
    void unlock(const char *label) { release(label); }
    // The table's lock for a scope (the same lock lines), given up on
    // every way out.
    using HoldLock = ReadWriteCalls<FairShareHashtable, &FairShareHashtable::lock_write,
                                    &FairShareHashtable::lock_read, &FairShareHashtable::unlock>;
    class Hold : public PairHold<FairShareHashtable, HoldLock> {
      public:
        enum Mode { READ, WRITE };
        Hold(FairShareHashtable &table, Mode mode, const char *label)
            : PairHold(&table, label, mode == WRITE) {}
    };

    const string &name() const { return _name; }
    int size() const { return static_cast<int>(_table.size()); }

    // The table holds usage that is still to be reported to the central
    // manager (wait-to-be-sent).
    bool waitToBeSent() const { return _report.load(); }
    void setWaitToBeSent(bool on) { _report.store(on); }

  private:
    void write_lock(const char *label);
    void release(const char *label);

    string _name;
    Hashtable<string, FairShareData *> _table;
    int64_t _stamp = 0;
    Semaphore _lock;
    int64_t _sent = 0;
    std::atomic<bool> _report{false};
};

#endif
