// Fixed-size sets of small numbers: bit i stands for number i.
#ifndef COREMZ_BITVECTOR_H
#define COREMZ_BITVECTOR_H

#include <cstdint>
#include <vector>

#include "coremz/runtime/string.h"

class BitVector {
  public:
    // size bits, all set when value is non-zero.
    explicit BitVector(int size = 0, int value = 0);
    virtual ~BitVector() {}

    int size() const { return _size; }
    // Numbers outside 0 .. size-1: set and clear do nothing, test is false.
    void set(int i);
    void clear(int i);
    // In line: the placement walks ask it for every machine they pass.
    bool test(int i) const {
        return i >= 0 && i < _size && ((_words[static_cast<size_t>(i) / 32] >> (i % 32)) & 1u);
    }
    void setAll();
    void clearAll();
    // The number of set bits.
    int ones() const;
    // No bit set (stops at the first set word).
    bool none() const;
    // The number of numbers set in any of the first n vectors of vs (none
    // null; of any sizes), counted word by word without a union made.
    static int union_ones(BitVector *const *vs, int n);
    // Grows or shrinks to n bits; new bits are clear.
    void resize(int n);
    // The set numbers in ascending order, runs of three or more written as
    // "first-last", separated by blanks ("0-3 7 9 10"); "" when none.
    void output_vector(string &out) const;

    bool operator==(const BitVector &o) const;
    bool operator!=(const BitVector &o) const { return !(*this == o); }

  protected:
    static int words_for(int bits) {
        return static_cast<int>((static_cast<int64_t>(bits) + 31) / 32);
    }
    // Clears the bits past _size in the last word.
    void trim();

    int _size;
    std::vector<uint32_t> _words;
};

#endif
