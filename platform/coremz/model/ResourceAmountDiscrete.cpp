/*
 * Keeps used sets per storage slot and unites them over a range of virtual spaces. Slots come into
 * being on first write through slot(), while the const readers skip absent ones. The table from
 * virtual_spaces() maps positions to slots, so callers of usedOver pass positions, never slot
 * numbers.
 */
#include "coremz/model/ResourceAmountDiscrete.h"

#include "util/VirtualSpaces.h"

bool ResourceAmountDiscrete::hasSlot(int s) const {
    return s >= 0 && s < static_cast<int>(present.size()) && present[s];
}

// A first slot(3) grows both vectors to 4 but marks only 3 present; 0 to 2 stay absent. Growing
// may move the sets, so a reference from an earlier call must not be kept. A negative number means
// slot 0.
BitArray &ResourceAmountDiscrete::slot(int s) {
    if (s < 0) s = 0;
    if (s >= static_cast<int>(slots.size())) {
        slots.resize(s + 1);
        present.resize(s + 1, false);
    }
    if (!present[s]) {
        slots[s] = BitArray(real_set.size());
        present[s] = true;
    }
    return slots[s];
}

const BitArray *ResourceAmountDiscrete::slotIfAny(int s) const {
    return hasSlot(s) ? &slots[s] : nullptr;
}

BitArray ResourceAmountDiscrete::usedOver(int from, int to, int size) const {
    BitArray out(size < 0 ? 0 : size);
    VirtualSpaces *vs = virtual_spaces();
    if (from < 0) from = 0;
    for (int p = from; p <= to && p < vs->count; p++)
        if (const BitArray *b = slotIfAny(vs->slot(p))) out |= *b;
    return out;
}

BitArray ResourceAmountDiscrete::usedInWindow(int size) const {
    VirtualSpaces *vs = virtual_spaces();
    return usedOver(vs->current_index, vs->last_index, size);
}

// Absent slots are skipped because slot() sizes them from the real set when they are made.
void ResourceAmountDiscrete::growTo(int size) {
    if (real_set.size() < size) real_set.resize(size);
    if (requirement_set.size() < size) requirement_set.resize(size);
    for (size_t i = 0; i < slots.size(); i++)
        if (present[i] && slots[i].size() < size) slots[i].resize(size);
}

// The requirement set keeps its bits, and cleared slots still count as present.
void ResourceAmountDiscrete::clearAll() {
    real_set.clearAll();
    for (size_t i = 0; i < slots.size(); i++) slots[i].clearAll();
}

BitArray bits_minus(const BitArray &a, const BitArray &b) {
    BitArray out(a.size());
    for (int i = 0; i < a.size(); i++)
        if (a.test(i) && !b.test(i)) out.set(i);
    return out;
}

bool bits_intersect(const BitArray &a, const BitArray &b) {
    const int n = a.size() < b.size() ? a.size() : b.size();
    for (int i = 0; i < n; i++)
        if (a.test(i) && b.test(i)) return true;
    return false;
}

// For the members 1 and 4 this gives 4, and bits_lowest gives 1.
int bits_highest(const BitArray &a) {
    for (int i = a.size() - 1; i >= 0; i--)
        if (a.test(i)) return i;
    return -1;
}

int bits_lowest(const BitArray &a) {
    for (int i = 0; i < a.size(); i++)
        if (a.test(i)) return i;
    return -1;
}
