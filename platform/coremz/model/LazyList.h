// A list member most objects leave empty (a step's data staging resources,
// its usage by machine): the list is made on the heap when it is first
// filled, so an empty one costs a pointer instead of a whole list.
//
// Until it is made, readers see a shared empty list, and so do the visitors
// that only write or list the fields: an object whose list was never made
// has the same wire form as one whose list is empty with the default
// settings. A list read from a peer is kept only when it holds an element
// or a setting other than the defaults.
#ifndef COREMZ_LAZYLIST_H
#define COREMZ_LAZYLIST_H

#include <atomic>

#include "coremz/wire/ContextList.h"

// A context list that can tell whether it is written exactly as a fresh one.
template <class T>
class DefaultableList : public ContextList<T> {
  public:
    bool holds_defaults() const {
        return this->count() == 0 && this->_delete_on_remove == 0 && this->_hold_references &&
               this->_locate_by_key == 0;
    }
};

template <class T>
class LazyList;

// The chain of a list made on first use as its readers see it: the count
// and the walk, neither of which makes the list. It bears the name of a
// context list's own chain (_list), so that what reads one reads the other
// the same way.
template <class T>
class LazyListChain {
  public:
    int count() const {
        const DefaultableList<T> *l = _made.load(std::memory_order_acquire);
        return l != nullptr ? l->count() : 0;
    }
    // The element after cur (the first for a null cur), as UiList::next.
    T *next(UiLink<T> *&cur) const {
        DefaultableList<T> *l = _made.load(std::memory_order_acquire);
        return l != nullptr ? l->_list.next(cur) : nullptr;
    }

  private:
    friend class LazyList<T>;
    std::atomic<DefaultableList<T> *> _made{nullptr};
};

template <class T>
class LazyList {
  public:
    LazyList() = default;
    ~LazyList() { delete _list._made.load(); }
    LazyList(const LazyList &) = delete;
    LazyList &operator=(const LazyList &) = delete;

    // The list, made when missing (by one thread when several race).
    ContextList<T> &get() {
        DefaultableList<T> *l = _list._made.load(std::memory_order_acquire);
        if (l != nullptr) return *l;
        auto *fresh = new DefaultableList<T>;
        if (_list._made.compare_exchange_strong(l, fresh, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
            return *fresh;
        delete fresh;
        return *l;
    }
    bool made() const { return _list._made.load(std::memory_order_acquire) != nullptr; }

    // The reading members; none of them makes the list.
    int count() const { return _list.count(); }
    // The element after cur (the first for a null cur), as UiList::next.
    T *next(UiLink<T> *&cur) const { return _list.next(cur); }
    // The chain, read as a made list's own.
    LazyListChain<T> _list;

    void insert_last(T *element) { get().insert_last(element); }
    // Empties a made list (which stays made); nothing for one never made.
    void clearList() {
        if (DefaultableList<T> *l = _list._made.load(std::memory_order_acquire)) l->clearList();
    }

    // What describe() hands to v as the object field specno: the list
    // itself for a visitor that reads into it or hands it out, else the
    // list or the shared empty one.
    Context *visit(FieldVisitor &v, MZ_Specification specno) {
        if (v.needs_object(specno)) return &get();
        DefaultableList<T> *l = _list._made.load(std::memory_order_acquire);
        return l != nullptr ? l : &defaults();
    }

    // Reads the list from s: into the list when it is made, else into a
    // list of the moment that is kept only when what came is not an empty
    // list with the default settings. Only while no other thread can see
    // the owner (it is being decoded).
    int decode(MzStream &s) {
        DefaultableList<T> *l = _list._made.load(std::memory_order_acquire);
        if (l != nullptr) {
            Element *into = l;
            return Element::route_decode(s, into);
        }
        DefaultableList<T> read;
        Element *into = &read;
        int rc = Element::route_decode(s, into);
        if (!read.holds_defaults()) adopt(read);
        return rc;
    }

    // Lets a list go that holds nothing but the defaults. Only while no
    // other thread can see the owner.
    void drop_if_default() {
        DefaultableList<T> *l = _list._made.load(std::memory_order_acquire);
        if (l != nullptr && l->holds_defaults()) {
            _list._made.store(nullptr, std::memory_order_release);
            delete l;
        }
    }

  private:
    // Moves the elements of read (with the references it holds on them)
    // and its settings into a list of the owner's own.
    void adopt(DefaultableList<T> &read) {
        auto *kept = new DefaultableList<T>;
        kept->_delete_on_remove = read._delete_on_remove;
        kept->_hold_references = read._hold_references;
        kept->_locate_by_key = read._locate_by_key;
        while (read._list.count() > 0) kept->_list.insert_last(read._list.delete_first());
        _list._made.store(kept, std::memory_order_release);
    }
    // Never written: only the writing and listing visitors are shown it.
    static DefaultableList<T> &defaults() { return *_defaults; }
    // Made when the program is loaded, so that no count of live objects
    // taken later sees it appear.
    static DefaultableList<T> *const _defaults;
};

template <class T>
DefaultableList<T> *const LazyList<T>::_defaults = new DefaultableList<T>;

#endif
