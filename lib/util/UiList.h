// Doubly linked list of object pointers, walked with cursors.
//
// A cursor (UiLink<T>*) designates the link last visited; null stands for
// the position before the first link. Every walking or inserting operation
// comes in two forms: one takes the caller's cursor by reference, the other
// uses the list's own cursor (get_cur()). Several walks can run at once with
// caller-held cursors, and a walk may remove the element it stands on with
// delete_next().
//
// The list owns its links, never the objects: destroying the list frees the
// links and leaves every object alone. The same object may be held more than
// once. The list has no lock; whoever holds it protects it.
//
// Set<T> is a UiList<T> its user keeps in ascending order (insert_before in
// front of the first element not below the new one).
#ifndef UTIL_UILIST_H
#define UTIL_UILIST_H

template <class T>
class UiLink {
  public:
    UiLink<T> *next_link;
    UiLink<T> *previous_link;
    T *element;
};

template <class T>
class UiList {
  public:
    typedef UiLink<T> *cursor_t;

    UiList() : first(nullptr), last(nullptr), _count(0), cursor(nullptr) {}

    // The list's own cursor.
    UiLink<T> *&get_cur() { return cursor; }

    // Not virtual: a list is its pointers and its count, held by value (a
    // class built on it is never deleted through a UiList pointer).
    ~UiList() { destroy(); }

    // Links are owned: a copy would free them twice.
    UiList(const UiList &) = delete;
    UiList &operator=(const UiList &) = delete;

    // Number of links.
    int count() const { return _count; }

    // Appends a link for e; the cursor designates it.
    void insert_last(T *e) { insert_last(e, get_cur()); }
    void insert_last(T *e, UiLink<T> *&cur) {
        UiLink<T> *link = new_link(e);
        link->previous_link = last;
        if (last)
            last->next_link = link;
        else
            first = link;
        last = link;
        cur = link;
    }

    // Prepends a link for e; the cursor designates it.
    void insert_first(T *e) { insert_first(e, get_cur()); }
    void insert_first(T *e, UiLink<T> *&cur) {
        UiLink<T> *link = new_link(e);
        link->next_link = first;
        if (first)
            first->previous_link = link;
        else
            last = link;
        first = link;
        cur = link;
    }

    // Inserts a link for e in front of the cursor's link (appends when the
    // cursor is null); the cursor designates the new link.
    void insert_before(T *e) { insert_before(e, get_cur()); }
    void insert_before(T *e, UiLink<T> *&cur) {
        if (cur == nullptr) {
            insert_last(e, cur);
            return;
        }
        if (cur == first) {
            insert_first(e, cur);
            return;
        }
        UiLink<T> *link = new_link(e);
        link->next_link = cur;
        link->previous_link = cur->previous_link;
        cur->previous_link->next_link = link;
        cur->previous_link = link;
        cur = link;
    }

    // Advances the cursor and returns the element there; null (cursor left
    // on the last link) at the end, so elements appended later still come.
    T *next() { return next(get_cur()); }
    T *next(UiLink<T> *&cur) {
        if (cur == last) return nullptr;
        cur = cur ? cur->next_link : first;
        return cur->element;
    }

    // Unlinks the first link and returns its element; null when empty.
    T *delete_first() {
        UiLink<T> *link = first;
        if (link == nullptr) return nullptr;
        first = link->next_link;
        if (first)
            first->previous_link = nullptr;
        else
            last = nullptr;
        // The own cursor must not be left on a freed link.
        if (cursor == link) cursor = nullptr;
        return free_link(link);
    }

    // Unlinks the last link and returns its element; null when empty.
    T *delete_last() {
        UiLink<T> *link = last;
        if (link == nullptr) return nullptr;
        last = link->previous_link;
        if (last)
            last->next_link = nullptr;
        else
            first = nullptr;
        if (cursor == link) cursor = last;
        return free_link(link);
    }

    // Unlinks the link the cursor designates. Afterwards the cursor stands
    // where a following next() returns the element after the removed one.
    void delete_next() { delete_next(get_cur()); }
    void delete_next(UiLink<T> *&cur) {
        UiLink<T> *link = cur;
        if (link == nullptr) return;
        if (link == first) {
            delete_first();
            cur = nullptr;
            return;
        }
        if (link == last) {
            delete_last();
            cur = last;
            return;
        }
        UiLink<T> *prev = link->previous_link;
        prev->next_link = link->next_link;
        link->next_link->previous_link = prev;
        if (cursor == link) cursor = prev;
        cur = prev;
        free_link(link);
    }

    // Removes the first link holding e and returns e; null when e is not in
    // the list (the cursor is then left on the last link).
    T *delete_elem(T *e) { return delete_elem(e, get_cur()); }
    T *delete_elem(T *e, UiLink<T> *&cur) {
        cur = nullptr;
        while (cur != last) {
            if (next(cur) == e) {
                delete_next(cur);
                return e;
            }
        }
        return nullptr;
    }

    // Unlinks every link; the cursor becomes null.
    void destroy() { destroy(get_cur()); }
    void destroy(UiLink<T> *&cur) {
        while (_count > 0) delete_first();
        first = nullptr;
        last = nullptr;
        _count = 0;
        cursor = nullptr;
        cur = nullptr;
    }

    // Takes over every link of other (which is left empty), together with
    // its own cursor. What this list held before is unlinked first.
    void transfer(UiList<T> &other) {
        if (&other == this) return;
        destroy();
        first = other.first;
        last = other.last;
        _count = other._count;
        cursor = other.cursor;
        other.first = nullptr;
        other.last = nullptr;
        other._count = 0;
        other.cursor = nullptr;
    }

  protected:
    UiLink<T> *first;
    UiLink<T> *last;
    int _count;
    UiLink<T> *cursor;

  private:
    UiLink<T> *new_link(T *e) {
        UiLink<T> *link = new UiLink<T>;
        link->next_link = nullptr;
        link->previous_link = nullptr;
        link->element = e;
        _count++;
        return link;
    }

    T *free_link(UiLink<T> *link) {
        T *e = link->element;
        delete link;
        _count--;
        return e;
    }
};

template <class T>
class Set : public UiList<T> {
  public:
    Set() {}
};

#endif
