// A used set of discrete things (CPUs) over the virtual spaces: the set in
// use now (real), one set per storage slot of the virtual-space table, and a
// requirement set that a step's accumulation fills. A set bit means the
// thing is used. A slot that was never written holds no set yet. No lock:
// the owner's lock covers every use.
#ifndef COREMZ_RESOURCEAMOUNTDISCRETE_H
#define COREMZ_RESOURCEAMOUNTDISCRETE_H

#include <vector>

#include "coremz/wire/BitArray.h"

class ResourceAmountDiscrete {
  public:
    ResourceAmountDiscrete() {}

    BitArray &real() { return real_set; }
    const BitArray &real() const { return real_set; }
    BitArray &requirement() { return requirement_set; }
    const BitArray &requirement() const { return requirement_set; }

    // Whether the slot holds a set; the set of a slot (made empty when
    // missing, at the real set's size).
    bool hasSlot(int slot) const;
    BitArray &slot(int slot);
    const BitArray *slotIfAny(int slot) const;
    // The number of slots with a set (the highest written slot + 1).
    int slotCount() const { return static_cast<int>(slots.size()); }

    // The union of the sets of the spaces at positions from..to of the
    // process-wide virtual-space table, sized to at least size; positions
    // without a stored set are skipped.
    BitArray usedOver(int from, int to, int size) const;
    // Over the scheduler's current range of spaces.
    BitArray usedInWindow(int size) const;

    // Grows the real set, every stored slot and the requirement to at
    // least size bits (never shrinks).
    void growTo(int size);
    // Clears the real set and every stored slot.
    void clearAll();

  private:
    BitArray real_set;
    BitArray requirement_set;
    std::vector<BitArray> slots;
    std::vector<bool> present;
};

// Set operations on bit arrays of any sizes: a minus b, and whether a and b
// share a member. Neither reads or writes past either array.
BitArray bits_minus(const BitArray &a, const BitArray &b);
bool bits_intersect(const BitArray &a, const BitArray &b);
// The highest member, -1 for none; the lowest member, -1 for none.
int bits_highest(const BitArray &a);
int bits_lowest(const BitArray &a);

#endif
