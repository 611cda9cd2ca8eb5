// A text list member most objects leave empty (a job's files copied to and
// from another cluster, a step's preemption waits): the list is made on the
// heap when it is first filled, so an empty one costs a pointer instead of
// a whole list. Readers see the list, or a shared empty list when none was
// ever filled; an empty list and one never made are the same to every
// reader and on the wire.
//
// In describe(), texts.visit(v, specno) stands for v.field(specno, texts).
//
// Like a list member, it is read and written under its owner's lock.
#ifndef COREMZ_LAZYTEXTS_H
#define COREMZ_LAZYTEXTS_H

#include <initializer_list>
#include <utility>

#include "coremz/wire/Context.h"
#include "coremz/wire/Vector.h"

class LazyTexts {
  public:
    LazyTexts() = default;
    LazyTexts(const LazyTexts &o) { *this = o.get(); }
    LazyTexts &operator=(const LazyTexts &o) {
        if (this != &o) *this = o.get();
        return *this;
    }
    ~LazyTexts() { delete _texts; }

    LazyTexts &operator=(const Vector<string> &v) {
        if (v.size() == 0)
            clear();
        else
            edit() = v;
        return *this;
    }
    LazyTexts &operator=(std::initializer_list<string> items) {
        clear();
        for (const string &t : items) insert(t);
        return *this;
    }

    // The list (the shared empty list when none was made).
    const Vector<string> &get() const { return _texts != nullptr ? *_texts : empty_texts(); }
    operator const Vector<string> &() const { return get(); }
    // The list to change in place, made when missing.
    Vector<string> &edit() {
        if (_texts == nullptr) _texts = new Vector<string>(0, 5);
        return *_texts;
    }
    bool made() const { return _texts != nullptr; }

    // The list's reading members.
    int size() const { return _texts != nullptr ? _texts->size() : 0; }
    bool empty() const { return size() == 0; }
    const string &operator[](int i) const { return get()[i]; }

    // Changing members.
    void insert(const string &t) { edit().insert(t); }
    void clear() {
        delete _texts;
        _texts = nullptr;
    }

    // Shows the list to v as field specno (describe()): a visitor that may
    // write it gets the list itself, or a new one that is kept when it is
    // left non-empty; any other the list or the shared empty one.
    void visit(FieldVisitor &v, MZ_Specification specno) {
        if (_texts != nullptr) {
            v.field(specno, *_texts);
        } else if (!v.writes_field(specno)) {
            v.field(specno, const_cast<Vector<string> &>(empty_texts()));  // not written
        } else {
            Vector<string> read(0, 5);
            v.field(specno, read);
            if (read.size() > 0) _texts = new Vector<string>(std::move(read));
        }
    }

  private:
    static const Vector<string> &empty_texts() {
        static const Vector<string> *const empty = new Vector<string>(0, 5);
        return *empty;
    }
    Vector<string> *_texts = nullptr;
};

#endif
