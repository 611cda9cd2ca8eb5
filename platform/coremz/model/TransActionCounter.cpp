/*
 * Keeps six running totals in an array of atomics, so counts can be raised and read from several
 * threads without a lock. The array is indexed by count type, and each operation works on one
 * count at a time, so a copy or a sum made while others count is not a picture of one moment.
 */
#include "coremz/model/TransActionCounter.h"

#include "coremz/runtime/debug.h"

// A default-made atomic may hold no defined value, so the counts are zeroed here.
TransActionCounter::TransActionCounter() { reset(); }

TransActionCounter::TransActionCounter(const TransActionCounter &other) {
    for (int i = 0; i < COUNT_TYPES; i++) _counts[i].store(other._counts[i].load());
}

TransActionCounter &TransActionCounter::operator=(const TransActionCounter &other) {
    if (this != &other)
        for (int i = 0; i < COUNT_TYPES; i++) _counts[i].store(other._counts[i].load());
    return *this;
}

void TransActionCounter::incrData(int countType) {
    if (countType < 0 || countType >= COUNT_TYPES)
        MZ_EXCEPT("TransActionCounter: count type out of range");
    _counts[countType].fetch_add(1);
}

void TransActionCounter::accumData(const TransActionCounter &other) {
    // Adding a counter to itself turns a count of 3 into 6; without the return the loop below
    // would double it again, to 12.
    if (&other == this) {
        for (int i = 0; i < COUNT_TYPES; i++) _counts[i].store(2 * _counts[i].load());
        return;
    }
    for (int i = 0; i < COUNT_TYPES; i++) _counts[i].fetch_add(other._counts[i].load());
}

int TransActionCounter::getData(int countType) const {
    if (countType < 0 || countType >= COUNT_TYPES) return 0;
    return _counts[countType].load();
}

void TransActionCounter::reset() {
    for (int i = 0; i < COUNT_TYPES; i++) _counts[i].store(0);
}
