// The use counters of the Zorbane model: an amount used, now and at each
// virtual time of the backfill window.
//
// A charge adds the counter's bounded requirement to the use; a release
// takes it away but never below 0: a count that would go negative stops
// at 0 and the first such release after a wipe is logged as an error (a
// negative use would read as busy in the tests and as free in the checks).
#ifndef CM_CMZBCOUNTER_H
#define CM_CMZBCOUNTER_H

#include "coremz/runtime/debug.h"
#include "util/ResourceAmount.h"

// The counter operations of the accounting, by requirements.
enum cmZbCounterOp { ZB_CHARGE_REAL, ZB_RELEASE_REAL, ZB_CHARGE_VIRTUAL, ZB_RELEASE_VIRTUAL };

class cmZbCounter : public ResourceAmount<int> {
  public:
    cmZbCounter() : ResourceAmount<int>(AMOUNT_USED) {}

    // Now and in every space up to the last index.
    void charge_real() { decreaseRealResourcesByRequirements(); }
    void release_real(const char *owner) {
        const int r = getBoundedAmountRequirement();
        bool under = real < r;
        real = under ? 0 : real - r;
        for (int p = 0; p <= vspaces->last_index; p++) under |= take(p, r);
        if (under) warn(owner);
    }
    // Over the window (current index to last index).
    void charge_virtual() { decreaseVirtualResourcesByRequirements(); }
    void release_virtual(const char *owner) {
        const int r = getBoundedAmountRequirement();
        bool under = false;
        for (int p = vspaces->current_index; p <= vspaces->last_index; p++) under |= take(p, r);
        if (under) warn(owner);
    }
    // One use exactly (the reservation counters): the requirement is set
    // to 1 first.
    void charge_one_real() { one(), charge_real(); }
    void release_one_real(const char *owner) { one(), release_real(owner); }
    void charge_one_virtual() { one(), charge_virtual(); }
    void release_one_virtual(const char *owner) { one(), release_virtual(owner); }

    void apply(cmZbCounterOp op, const char *owner) {
        switch (op) {
            case ZB_CHARGE_REAL:
                charge_real();
                break;
            case ZB_RELEASE_REAL:
                release_real(owner);
                break;
            case ZB_CHARGE_VIRTUAL:
                charge_virtual();
                break;
            case ZB_RELEASE_VIRTUAL:
                release_virtual(owner);
                break;
        }
    }
    // One use exactly by op.
    void apply_one(cmZbCounterOp op, const char *owner) {
        one();
        apply(op, owner);
    }
    // Holds the component somewhere in the window (1 or more).
    bool holds_in_window() const { return !testVirtual(1, 1); }

    // Zero now and in every space; the release warning may come again.
    void wipe() {
        setReal(0);
        resetVirtual(0);
        warned = false;
    }

  private:
    void one() {
        resetRequirement();
        increaseRequirement(1);
    }
    bool take(int p, int r) {
        int &v = at(p);
        const bool under = v < r;
        v = under ? 0 : v - r;
        return under;
    }
    void warn(const char *owner) {
        if (warned) return;
        warned = true;
        dprintfx(D_ALWAYS, "ZB: ERROR - a release of %s would take its use below 0 (kept at 0)\n",
                 owner ? owner : "");
    }
    bool warned = false;
};

#endif
