// Amount of one consumable resource over the virtual spaces: the amount now
// (real), one amount per virtual space (kept by slot of the virtual-space
// table), the requirement of the step being placed, and a connotation saying
// whether the numbers count what is available or what is used. The
// connotation decides the direction of every change made by requirement, the
// bound over a range of spaces and the fit test.
//
// While every space in use holds the same value (an amount set for all of
// them, or changed only for all of them at once) that value is kept once and
// the per-slot values are not read or written: a new space then costs the
// amount nothing, where it would otherwise copy one value from the slot
// before it, and most amounts of most machines (a machine no reservation
// holds, a counter nothing in the future changes) stay so all cycle long.
// The first change of some spaces only writes the value into every slot in
// use and goes on by slot. No lock: the owner's lock covers every use.
#ifndef UTIL_RESOURCEAMOUNT_H
#define UTIL_RESOURCEAMOUNT_H

#include <climits>
#include <type_traits>

#include "util/VirtualSpaces.h"
#include "coremz/runtime/string.h"
#include "util/SimpleVector.h"

enum _amount_connotation { AMOUNT_AVAILABLE = 0, AMOUNT_USED = 1 };

template <class T>
class ResourceAmount {
  public:
    explicit ResourceAmount(int c = AMOUNT_AVAILABLE)
        : vspaces(virtual_spaces()),
          real(0),
          virtual_amounts(first_slots(vspaces), 3),
          requirement(0),
          connotation(c),
          flat(true),
          flat_value(0) {
        const int n = first_slots(vspaces);
        for (int s = 0; s < n; s++) virtual_amounts[s] = 0;
    }
    ResourceAmount(const ResourceAmount &o)
        : vspaces(o.vspaces),
          real(o.real),
          virtual_amounts(o.virtual_amounts),
          requirement(o.requirement),
          connotation(o.connotation),
          flat(o.flat),
          flat_value(o.flat_value) {}
    virtual ~ResourceAmount() {}

    virtual ResourceAmount &operator=(const ResourceAmount &o) {
        if (&o != this) {
            real = o.real;
            virtual_amounts = o.virtual_amounts;
            requirement = o.requirement;
            connotation = o.connotation;
            flat = o.flat;
            flat_value = o.flat_value;
        }
        return *this;
    }

    // "cVS:<current> Real:<real> Req:<requirement>" then " V<slot>:<value>"
    // for every space in position order.
    virtual operator string() const {
        string s("cVS:");
        s += vspaces->current_index;
        s += " Real:";
        s += real;
        s += " Req:";
        s += requirement;
        for (int i = 0; i < vspaces->count; i++) {
            s += " V";
            s += vspaces->slot(i);
            s += ":";
            s += value(i);
        }
        return s;
    }

    // True when amount fits at every space of the current range.
    virtual bool testVirtual(const T &amount, const T &limit) const {
        int failed;
        return testVirtual(amount, limit, failed);
    }
    // As above; failedSpace is the first position that failed, -1 when it
    // fits. Over a range the value tested is the bound so far.
    virtual bool testVirtual(const T &amount, const T &limit, int &failedSpace) const {
        const int c = vspaces->current_index, l = vspaces->last_index;
        failedSpace = -1;
        T v = value(c);
        if (c == l) {
            if (fails(v, amount, limit)) {
                failedSpace = l;
                return false;
            }
            return true;
        }
        if (fails(v, amount, limit)) {
            failedSpace = c;
            return false;
        }
        for (int p = c + 1; p <= l; p++) {
            v = bound(v, value(p));
            if (fails(v, amount, limit)) {
                failedSpace = p;
                return false;
            }
        }
        return true;
    }

    // True when every space in use holds the same value, given in v.
    bool uniform(T &v) const {
        if (!flat) return false;
        v = flat_value;
        return true;
    }

    // The first position of from..to whose value is above v, -1 when none.
    int firstAbove(int from, int to, const T &v) const {
        if (flat) return from <= to && v < flat_value ? from : -1;
        return scan(from, to, [&](const T &x) { return v < x; });
    }
    // The largest value of from..to, read only until it reaches stop (the
    // value then, which may be below the range's largest).
    T largestUntil(int from, int to, const T &stop) const {
        T v = value(from);
        if (flat || !(v < stop)) return v;
        scan(from + 1, to, [&](const T &x) {
            if (v < x) v = x;
            return !(v < stop);
        });
        return v;
    }

    virtual T getReal() const { return real; }
    virtual T getVirtual() const {
        const int c = vspaces->current_index, l = vspaces->last_index;
        return c == l ? value(c) : getVirtual(c, l);
    }
    virtual T getVirtual(const int &position) const { return value(position); }
    // The smallest (available) or largest (used) value over from..to.
    virtual T getVirtual(const int &from, const int &to) const {
        // The loop of the top-dog search's probes: one test of the
        // connotation, no call per space.
        if (flat) return flat_value;
        T v = value(from);
        if (available()) {
            for (int p = from + 1; p <= to; p++) {
                const T x = value(p);
                if (x < v) v = x;
            }
        } else {
            for (int p = from + 1; p <= to; p++) {
                const T x = value(p);
                if (v < x) v = x;
            }
        }
        return v;
    }

    // The requirement, never below 0.
    virtual T getBoundedAmountRequirement() {
        if constexpr (std::is_signed_v<T>)
            return requirement < 0 ? T(0) : requirement;
        else
            return requirement;
    }
    virtual T getAmountRequirement() { return requirement; }

    // Changes of the real amount reach the present and every space up to
    // upTo (the short forms: up to the end of the current range).
    virtual void increaseReal(const T &amount) { increaseReal(amount, vspaces->last_index); }
    virtual void increaseReal(const T &amount, const int &upTo) {
        real += amount;
        if (all_of(0, upTo))
            flat_value += amount;
        else
            for (int p = 0; p <= upTo; p++) at(p) += amount;
    }
    virtual void decreaseReal(const T &amount) { decreaseReal(amount, vspaces->last_index); }
    virtual void decreaseReal(const T &amount, const int &upTo) {
        real -= amount;
        if (all_of(0, upTo))
            flat_value -= amount;
        else
            for (int p = 0; p <= upTo; p++) at(p) -= amount;
    }
    virtual void setReal(const T &amount) { setReal(amount, vspaces->last_index); }
    virtual void setReal(const T &amount, const int &upTo) {
        real = amount;
        if (upTo >= vspaces->count - 1) {
            // Every space in use set at once: one value again.
            flat = true;
            flat_value = amount;
        } else {
            for (int p = 0; p <= upTo; p++) at(p) = amount;
        }
    }

    // Changes of the spaces from..to only (short forms: the current range).
    virtual void increaseVirtual(const T &amount) {
        increaseVirtual(amount, vspaces->current_index, vspaces->last_index);
    }
    virtual void increaseVirtual(const T &amount, const int &from, const int &to) {
        if (all_of(from, to))
            flat_value += amount;
        else
            for (int p = from; p <= to; p++) at(p) += amount;
    }
    virtual void decreaseVirtual(const T &amount) {
        decreaseVirtual(amount, vspaces->current_index, vspaces->last_index);
    }
    virtual void decreaseVirtual(const T &amount, const int &from, const int &to) {
        if (all_of(from, to))
            flat_value -= amount;
        else
            for (int p = from; p <= to; p++) at(p) -= amount;
    }
    // The space at position takes the real amount (position 0) or the value
    // of the space before it.
    virtual void resetVirtual(const int &position) {
        if (position < 0) return;
        T v = position == 0 ? real : value(position - 1);
        if (flat && v == flat_value) return;
        at(position) = v;
    }

    // What resetVirtual does at a position after the first, with the slots
    // of that position and of the one before it given: a new space copies
    // every amount of every machine, and this form is inline, without the
    // table's look-ups per amount (no class overrides resetVirtual).
    void copyVirtualSlot(int from_slot, int to_slot) {
        if (flat) return;
        const T v = static_cast<const SimpleVector<T> &>(virtual_amounts)[from_slot];
        if (to_slot >= virtual_amounts.getCapacity()) grow(to_slot);
        virtual_amounts[to_slot] = v;
    }

    // Apply the requirement; the connotation chooses the direction.
    virtual void increaseVirtualResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (available())
            increaseVirtual(r);
        else
            decreaseVirtual(r);
    }
    virtual void decreaseVirtualResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (available())
            decreaseVirtual(r);
        else
            increaseVirtual(r);
    }
    virtual void increaseRealResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (available())
            increaseReal(r);
        else
            decreaseReal(r);
    }
    virtual void decreaseRealResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (available())
            decreaseReal(r);
        else
            increaseReal(r);
    }

    virtual void resetRequirement() { requirement = 0; }
    virtual void increaseRequirement(const T &amount) { requirement += amount; }
    virtual void decreaseRequirement(const T &amount) { requirement -= amount; }
    virtual void setAmountConnotation(_amount_connotation c) { connotation = c; }
    // The smaller value for an available amount, the larger for a used one.
    virtual T boundByAmountConnotation(const T &a, const T &b) const { return bound(a, b); }

    int getAmountConnotation() const { return connotation; }

  protected:
    bool available() const { return connotation == AMOUNT_AVAILABLE; }
    T bound(const T &a, const T &b) const {
        if (available()) return b < a ? b : a;
        return a < b ? b : a;
    }
    T value(int position) const {
        return flat ? flat_value : virtual_amounts[vspaces->slot(position)];
    }
    // The positions from..to read in order until done(value) holds; the
    // position where it held, -1 when none. The range of a top-dog search's
    // probe spans hundreds of spaces and is read for every machine of every
    // walk: read from the two arrays at once, without the checked look-up of
    // each, with what those look-ups give for a slot out of the amount's
    // storage (its first value).
    template <class F>
    int scan(int from, int to, F done) const {
        if (from > to) return -1;
        const SimpleVector<int> &order = vspaces->order;
        const SimpleVector<T> &slots = virtual_amounts;
        const int room = slots.getCapacity();
        if (from < 0 || to >= order.getCapacity() || room < 1) {
            for (int p = from; p <= to; p++)
                if (done(value(p))) return p;
            return -1;
        }
        const int *o = &order[0];
        const T *d = &slots[0];
        for (int p = from; p <= to; p++) {
            const int s = o[p];
            if (done(static_cast<unsigned>(s) < static_cast<unsigned>(room) ? d[s] : d[0]))
                return p;
        }
        return -1;
    }
    // The slot of a position, for writing: the one value goes to every slot
    // in use first.
    T &at(int position) {
        if (flat) spread();
        const int s = vspaces->slot(position);
        if (s >= virtual_amounts.getCapacity()) grow(s);
        return virtual_amounts[s];
    }
    // Whether a change of the spaces from..to is one of every space in use
    // while they hold one value.
    bool all_of(int from, int to) const { return flat && from <= 0 && to >= vspaces->count - 1; }
    void spread() {
        flat = false;
        for (int p = 0; p < vspaces->count; p++) {
            const int s = vspaces->slot(p);
            if (s >= virtual_amounts.getCapacity()) grow(s);
            virtual_amounts[s] = flat_value;
        }
    }
    // A slot for every space there is when the amount is made, allocated
    // at once: an amount made while a pass holds thousands of spaces (a
    // top dog's usage) grew by the array's step of 3 and was copied
    // hundreds of times.
    static int first_slots(const VirtualSpaces *vs) { return vs->count < 1 ? 1 : vs->count; }
    // Room for slot s and as many again: a new space writes every amount
    // of every machine, and growing by the array's own step of 3 made
    // about every third space reallocate them all.
    void grow(int s) {
        const int keep = virtual_amounts.size();
        const int room = s < 8 ? 8 : s;
        if (virtual_amounts.resize(room < INT_MAX / 2 ? 2 * room : s) >= 0)
            virtual_amounts.resize(keep);
    }

    // The fit test on the mathematical difference or sum (unsigned amounts
    // never wrap).
    bool fails(const T &v, const T &amount, const T &limit) const {
        __int128 a = v, b = amount, lim = limit;
        return available() ? (a - b < lim) : (a + b > lim);
    }

    VirtualSpaces
        *vspaces;  // the table of the thread that made it (ThreadVirtualSpaces), read only
    T real;
    SimpleVector<T> virtual_amounts;  // by slot
    T requirement;
    int connotation;
    bool flat;  // every space in use holds flat_value; the slots are not read
    T flat_value;
};

// Unsigned amounts that must not wrap below zero when the real amount is
// lowered; the requirement is read as the signed type S.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
  public:
    explicit ResourceAmountUnsigned(int c = AMOUNT_USED) : ResourceAmount<T>(c) {}

    using ResourceAmount<T>::decreaseReal;

    T getBoundedAmountRequirement() override {
        S s = static_cast<S>(this->getAmountRequirement());
        return s < 0 ? T(0) : static_cast<T>(s);
    }
    // Lowers the real amount by at most what it holds, and every space up
    // to upTo by the same.
    void decreaseReal(const T &amount, const int &upTo) override {
        T d = this->real <= amount ? this->real : amount;
        this->real -= d;
        if (this->all_of(0, upTo))
            this->flat_value -= d;
        else
            for (int p = 0; p <= upTo; p++) this->at(p) -= d;
    }
};

#endif
