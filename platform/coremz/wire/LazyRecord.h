// A member record made on its first use, for the records most objects
// never fill (what a task executes, a step's accounting totals).
//
// Until it is made, readers see a shared record of defaults, and so do the
// visitors that only write or list the fields: an object whose record was
// never made has the same wire form, field for field, as one whose record
// holds the defaults. A decoded record that holds only defaults is let go
// again (drop_if_default, from the owner's verify_content), so that taking
// in an object whose record was sent but never filled keeps nothing.
#ifndef COREMZ_LAZYRECORD_H
#define COREMZ_LAZYRECORD_H

#include <atomic>

#include "coremz/wire/Context.h"

// T is a Context with a default constructor and a member
// "bool holds_defaults() const": true when the record would be written
// exactly as a freshly made one.
template <class T>
class LazyRecord {
  public:
    LazyRecord() = default;
    ~LazyRecord() { delete _record.load(); }
    LazyRecord(const LazyRecord &) = delete;
    LazyRecord &operator=(const LazyRecord &) = delete;

    // The record, made when missing (by one thread when several race).
    T &get() {
        T *r = _record.load(std::memory_order_acquire);
        if (r != nullptr) return *r;
        T *fresh = new T;
        if (_record.compare_exchange_strong(r, fresh, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return *fresh;
        delete fresh;
        return *r;
    }
    // The record, or the shared defaults when it was never made.
    const T &peek() const {
        T *r = _record.load(std::memory_order_acquire);
        return r != nullptr ? *r : defaults();
    }
    bool made() const { return _record.load(std::memory_order_acquire) != nullptr; }

    // What describe() hands to v as the object field specno: the record
    // itself for a visitor that reads into it or hands it out, else the
    // record or the defaults.
    Context *visit(FieldVisitor &v, MZ_Specification specno) {
        if (v.needs_object(specno)) return &get();
        T *r = _record.load(std::memory_order_acquire);
        return r != nullptr ? r : &defaults();
    }

    // Lets a record go that holds nothing but the defaults. Only while no
    // other thread can see the owner (it is being decoded).
    void drop_if_default() {
        T *r = _record.load(std::memory_order_acquire);
        if (r != nullptr && r->holds_defaults()) {
            _record.store(nullptr, std::memory_order_release);
            delete r;
        }
    }

  private:
    // Never written: only the writing and listing visitors are shown it.
    static T &defaults() { return *_defaults; }
    // Made when the program is loaded, so that no count of live objects
    // taken later sees it appear.
    static T *const _defaults;
    std::atomic<T *> _record{nullptr};
};

template <class T>
T *const LazyRecord<T>::_defaults = new T;

#endif
