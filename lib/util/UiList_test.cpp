/*
 * Runs the list's operations on short lists and compares the element order, the count and the
 * cursor with what is expected. The tests build a list with fill, place a cursor with cursor_at,
 * act, then read the order back through contents and check the links with Probe's consistent.
 * Several tests run their cases twice, once with a caller's cursor and once with the list's own,
 * as both forms must behave alike. The closing tests cover object lifetime and a Set kept in
 * ascending order.
 */
#include "util/UiList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exposes the list's fields so that the structure itself can be checked.
template <class T>
class Probe : public UiList<T> {
public:
    using UiList<T>::first;
    using UiList<T>::last;
    using UiList<T>::cursor;

    // count matches the chain, first/last are null exactly when empty, and
    // the links are chained both ways.
    ::testing::AssertionResult consistent() const {
        // An empty list must have both ends null and a filled one neither, so a removal that
        // clears only one end shows up here.
        if ((first == nullptr) != (this->count() == 0) || (last == nullptr) != (this->count() == 0))
            return ::testing::AssertionFailure() << "first/last do not match count " << this->count();
        int n = 0;
        const UiLink<T> *prev = nullptr;
        // The forward walk checks the backward links on its way: prev trails l by one link, and
        // the first link must have a null previous_link. After the loop prev is the link the chain
        // really ends on, or null for an empty list.
        for (const UiLink<T> *l = first; l; prev = l, l = l->next_link, n++) {
            if (l->previous_link != prev)
                return ::testing::AssertionFailure() << "link " << n << " has a wrong previous_link";
        }
        if (prev != last)
            return ::testing::AssertionFailure() << "chain does not end at last";
        if (n != this->count())
            return ::testing::AssertionFailure() << "chain has " << n << " links, count is " << this->count();
        return ::testing::AssertionSuccess();
    }
};

// Elements are addresses within one array, so they can be ordered with > and A < B < C < D holds.
// The lists compare these pointers; the ints behind them are not read.
int vals[8] = {0, 1, 2, 3, 4, 5, 6, 7};
int *const A = &vals[0];
int *const B = &vals[1];
int *const C = &vals[2];
int *const D = &vals[3];

// Elements in list order, read with a cursor of its own.
template <class T>
std::vector<T *> contents(UiList<T> &l) {
    // Reading leaves the list's own cursor where it was, so a test can call this between steps of
    // a walk. The loop ends at the first null it gets, so a list holding a null element would be
    // cut short there.
    std::vector<T *> out;
    UiLink<T> *c = nullptr;
    for (T *e = l.next(c); e; e = l.next(c))
        out.push_back(e);
    return out;
}

// Each append moves the list's own cursor to the new link, so after a non-empty fill it stands on
// the last one. A test that walks with next() from the start has to set get_cur() to null first.
void fill(UiList<int> &l, const std::vector<int *> &elems) {
    for (int *e : elems)
        l.insert_last(e);
}

// Cursor on the link of position pos (-1 = before the first link).
UiLink<int> *cursor_at(UiList<int> &l, int pos) {
    // Position 1 takes two steps: null to the first link, then to the second. For -1 the loop does
    // not run and the cursor stays null.
    UiLink<int> *c = nullptr;
    for (int i = 0; i <= pos; i++)
        l.next(c);
    return c;
}

TEST(UiList, EmptyListWalksNothing) {
    Probe<int> l;
    UiLink<int> *c = nullptr;
    EXPECT_EQ(l.next(c), nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(l.next(), nullptr);
    EXPECT_EQ(l.get_cur(), nullptr);
    EXPECT_EQ(l.delete_first(), nullptr);
    EXPECT_EQ(l.delete_last(), nullptr);
    EXPECT_EQ(l.delete_elem(A), nullptr);
    l.delete_next(c);
    l.delete_next();
    EXPECT_EQ(l.count(), 0);
    EXPECT_TRUE(l.consistent());
}

TEST(UiList, WalkEndsOnLastLinkAndSeesLaterAppends) {
    Probe<int> l;
    fill(l, {A, B, C});
    UiLink<int> *c = nullptr;
    EXPECT_EQ(l.next(c), A);
    EXPECT_EQ(l.next(c), B);
    EXPECT_EQ(l.next(c), C);
    EXPECT_EQ(l.next(c), nullptr);
    EXPECT_EQ(c, l.last);
    EXPECT_EQ(l.next(c), nullptr);

    // c still stands on the link of C, which is no longer the last, so its next step follows
    // next_link to D.
    l.insert_last(D);  // through the list's own cursor
    EXPECT_EQ(l.get_cur(), l.last);
    EXPECT_EQ(l.next(c), D);
    EXPECT_EQ(l.next(c), nullptr);
    EXPECT_TRUE(l.consistent());
}

TEST(UiList, TwoCursorsWalkIndependently) {
    UiList<int> l;
    fill(l, {A, B, C});
    UiLink<int> *c1 = nullptr, *c2 = nullptr;
    EXPECT_EQ(l.next(c1), A);
    EXPECT_EQ(l.next(c1), B);
    EXPECT_EQ(l.next(c2), A);
    // fill left the own cursor on C; without this the walk below would return null at once.
    l.get_cur() = nullptr;
    EXPECT_EQ(l.next(), A);
    EXPECT_EQ(l.next(c1), C);
    EXPECT_EQ(l.next(c2), B);
    EXPECT_EQ(l.next(), B);
}

TEST(UiList, InsertionsSetTheCursorOnTheNewLink) {
    struct Case {
        const char *what;
        std::vector<int *> before;
        int pos;  // cursor position for insert_before, -1 = null
        std::vector<int *> after;
    };
    const Case cases[] = {
        {"null cursor appends", {A, B}, -1, {A, B, D}},
        {"null cursor on empty list", {}, -1, {D}},
        {"cursor on first prepends", {A, B}, 0, {D, A, B}},
        {"cursor in the middle", {A, B, C}, 1, {A, D, B, C}},
        {"cursor on last", {A, B, C}, 2, {A, B, D, C}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (bool own : {false, true}) {
            SCOPED_TRACE(own ? "own cursor" : "caller's cursor");
            Probe<int> l;
            fill(l, k.before);
            UiLink<int> *c = cursor_at(l, k.pos);
            if (own) {
                // get_cur() returns a reference, so this sets the list's field itself. The cursor
                // is read back afterwards because insert_before moves it to the new link.
                l.get_cur() = c;
                l.insert_before(D);
                c = l.get_cur();
            } else {
                l.insert_before(D, c);
            }
            // Stops the test before the dereference below if no cursor was set.
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->element, D);
            EXPECT_EQ(contents(l), k.after);
            EXPECT_TRUE(l.consistent());
        }
    }

    Probe<int> l;
    UiLink<int> *c = nullptr;
    l.insert_first(B, c);
    EXPECT_EQ(c->element, B);
    EXPECT_EQ(l.first, l.last);
    l.insert_first(A);
    EXPECT_EQ(l.get_cur()->element, A);
    l.insert_last(C, c);
    EXPECT_EQ(c->element, C);
    EXPECT_EQ(contents(l), (std::vector<int *>{A, B, C}));
    EXPECT_TRUE(l.consistent());
}

TEST(UiList, DeleteNextLeavesTheWalkOnTheFollowingElement) {
    struct Case {
        const char *what;
        std::vector<int *> before;
        int pos;
        std::vector<int *> after;
        int *following;  // what next() gives after the deletion
    };
    // Removing B from A, B, C puts the cursor back on A, so next() gives C. Removing A leaves it
    // null, and next() starts over at the new first link, B.
    const Case cases[] = {
        {"first link", {A, B, C}, 0, {B, C}, B},
        {"middle link", {A, B, C}, 1, {A, C}, C},
        {"last link", {A, B, C}, 2, {A, B}, nullptr},
        {"only link", {A}, 0, {}, nullptr},
        {"null cursor does nothing", {A, B}, -1, {A, B}, A},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (bool own : {false, true}) {
            SCOPED_TRACE(own ? "own cursor" : "caller's cursor");
            Probe<int> l;
            fill(l, k.before);
            UiLink<int> *c = cursor_at(l, k.pos);
            if (own) {
                l.get_cur() = c;
                l.delete_next();
                EXPECT_EQ(l.next(), k.following);
            } else {
                l.delete_next(c);
                EXPECT_EQ(l.next(c), k.following);
            }
            EXPECT_EQ(contents(l), k.after);
            EXPECT_TRUE(l.consistent());
        }
    }
}

TEST(UiList, DeletingEveryElementDuringAWalk) {
    Probe<int> l;
    fill(l, {A, B, C, D});
    UiLink<int> *c = nullptr;
    std::vector<int *> seen;
    // The link removed here is the first one each time, so the cursor goes back to null and next()
    // returns the new first element. Once the list is empty, cursor and last are both null and the
    // walk ends.
    for (int *e = l.next(c); e; e = l.next(c)) {
        seen.push_back(e);
        l.delete_next(c);
    }
    EXPECT_EQ(seen, (std::vector<int *>{A, B, C, D}));
    EXPECT_EQ(l.count(), 0);
    EXPECT_TRUE(l.consistent());
}

TEST(UiList, DeleteElem) {
    Probe<int> l;
    fill(l, {A, B, A, C});

    UiLink<int> *c = nullptr;
    EXPECT_EQ(l.delete_elem(D, c), nullptr);
    EXPECT_EQ(c, l.last);
    EXPECT_EQ(contents(l), (std::vector<int *>{A, B, A, C}));

    EXPECT_EQ(l.delete_elem(A, c), A);  // first occurrence only
    EXPECT_EQ(contents(l), (std::vector<int *>{B, A, C}));
    EXPECT_EQ(l.delete_elem(A), A);  // own cursor
    // The list was B, A, C; removing A left the own cursor on B, so C comes next.
    EXPECT_EQ(l.next(), C);
    EXPECT_EQ(l.delete_elem(C), C);
    EXPECT_EQ(contents(l), (std::vector<int *>{B}));
    EXPECT_EQ(l.count(), 1);
    EXPECT_TRUE(l.consistent());

    // A null element is an element like any other.
    Probe<int> n;
    // The search stops on reaching the last link, not on a null element, so it gets past the null
    // to B. The check uses count, since contents would end at the null.
    fill(n, {A, nullptr, B});
    EXPECT_EQ(n.delete_elem(B), B);
    EXPECT_EQ(n.count(), 2);
    EXPECT_TRUE(n.consistent());
}

TEST(UiList, DeleteAtTheEnds) {
    Probe<int> l;
    fill(l, {A, B, C});
    EXPECT_EQ(l.delete_last(), C);
    EXPECT_EQ(l.delete_first(), A);
    EXPECT_TRUE(l.consistent());
    EXPECT_EQ(l.delete_first(), B);
    EXPECT_EQ(l.count(), 0);
    EXPECT_TRUE(l.consistent());
    EXPECT_EQ(l.delete_last(), nullptr);

    // An append to an emptied list must set first and last anew; a stale last would make it write
    // through a freed link.
    l.insert_last(D);
    EXPECT_EQ(contents(l), (std::vector<int *>{D}));
    EXPECT_EQ(l.delete_last(), D);
    EXPECT_TRUE(l.consistent());
}

// The list's own cursor never stays on a link the list has freed.
TEST(UiList, OwnCursorSurvivesRemovalAtTheEnds) {
    Probe<int> l;
    fill(l, {A, B, C});
    l.get_cur() = nullptr;
    // The cursor is on A when delete_first frees that link. It falls back to null, from where
    // next() gives B.
    EXPECT_EQ(l.next(), A);
    l.delete_first();
    EXPECT_EQ(l.next(), B);

    EXPECT_EQ(l.next(), C);
    // Here the cursor is on C, the link being freed, and moves back to B, now the last, so next()
    // has nothing more to give.
    l.delete_last();
    EXPECT_EQ(l.get_cur(), l.last);
    EXPECT_EQ(l.next(), nullptr);

    UiLink<int> *c = nullptr;
    l.destroy(c);
    EXPECT_EQ(l.get_cur(), nullptr);
    // Appending through c leaves the own cursor null, so next() still finds A. The form without a
    // cursor would set it on A, and next() would return null.
    l.insert_last(A, c);
    EXPECT_EQ(l.next(), A);
}

TEST(UiList, DestroyClearsListAndCursor) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own cursor" : "caller's cursor");
        Probe<int> l;
        fill(l, {A, B, C});
        UiLink<int> *c = cursor_at(l, 1);
        if (own) {
            l.get_cur() = c;
            l.destroy();
            EXPECT_EQ(l.get_cur(), nullptr);
        } else {
            // Both cursors are reset by this form: the caller's and the list's own.
            l.destroy(c);
            EXPECT_EQ(c, nullptr);
        }
        EXPECT_EQ(l.count(), 0);
        EXPECT_TRUE(l.consistent());
        l.insert_last(D);
        EXPECT_EQ(contents(l), (std::vector<int *>{D}));
    }
}

TEST(UiList, TransferTakesOverLinksAndCursor) {
    Probe<int> from;
    fill(from, {A, B, C});
    from.get_cur() = cursor_at(from, 1);

    // The target starts once empty and once with two links of its own, which must be gone after
    // the transfer.
    for (std::vector<int *> held : {std::vector<int *>{}, std::vector<int *>{D, D}}) {
        Probe<int> to;
        fill(to, held);
        Probe<int> src;
        fill(src, {A, B, C});
        src.get_cur() = cursor_at(src, 1);

        to.transfer(src);
        EXPECT_EQ(contents(to), (std::vector<int *>{A, B, C}));
        EXPECT_EQ(to.count(), 3);
        EXPECT_TRUE(to.consistent());
        EXPECT_EQ(to.next(), C);  // own cursor came along

        EXPECT_EQ(src.count(), 0);
        EXPECT_EQ(src.get_cur(), nullptr);
        EXPECT_TRUE(src.consistent());
        src.insert_last(D);
        EXPECT_EQ(contents(src), (std::vector<int *>{D}));
    }

    // A transfer to itself must change nothing; without the early return, destroy() would empty
    // the list before its links were taken.
    from.transfer(from);
    EXPECT_EQ(contents(from), (std::vector<int *>{A, B, C}));
}

struct Obj {
    int value;
};

// The list frees links only: objects outlive destroy, transfer and the
// destructor (a freed object would be caught by the address sanitizer).
TEST(UiList, ObjectsOutliveTheList) {
    std::vector<Obj *> objs;
    for (int i = 0; i < 5; i++)
        objs.push_back(new Obj{i});
    {
        UiList<Obj> a;
        UiList<Obj> b;
        for (Obj *o : objs)
            a.insert_last(o);
        a.insert_first(objs[0]);  // held twice
        a.destroy();
        for (Obj *o : objs)
            b.insert_last(o);
        a.transfer(b);
        Set<Obj> s;
        for (Obj *o : objs)
            s.insert_last(o);
    }
    // The lists went out of scope at the brace above, so these reads come after their destructors
    // have run.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(objs[i]->value, i);
    for (Obj *o : objs)
        delete o;
}

// How a Set is kept ascending: place each value in front of the first one
// not below it, never twice.
void place(Set<int> &s, int *v) {
    // With 1, 3, 5 in the set, placing 4 would stop at 5 and insert in front of it. An equal
    // element is met before any greater one, so a duplicate is found in time.
    UiLink<int> *c = nullptr;
    for (int *e = s.next(c); e; e = s.next(c)) {
        if (e == v)
            return;
        if (e > v) {
            s.insert_before(v, c);
            return;
        }
    }
    // The walk ended with c on the last link, where insert_before would put v in front of it: 7
    // after 1, 3, 5 would give 1, 3, 7, 5. A null cursor appends instead.
    c = nullptr;
    s.insert_before(v, c);
}

TEST(UiList, SetKeptInAscendingOrder) {
    Set<int> s;
    // Eight values with 1, 5 and 3 repeated leave five links.
    for (int i : {5, 1, 3, 1, 7, 0, 5, 3})
        place(s, &vals[i]);
    EXPECT_EQ(contents(s), (std::vector<int *>{&vals[0], &vals[1], &vals[3], &vals[5], &vals[7]}));
    EXPECT_EQ(s.count(), 5);
    EXPECT_EQ(s.delete_first(), &vals[0]);
}

}  // namespace
