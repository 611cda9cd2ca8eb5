// A set of numbers that grows to take any number set in it, with a routed
// form: processors of a machine, machines of a reservation.
//
// On a stream: the size (an int), then the bits as XDR words, 32 a word.
// A negative size, or one whose words the stream cannot hold any more,
// fails the read before anything is allocated.
#ifndef COREMZ_BITARRAY_H
#define COREMZ_BITARRAY_H

#include "util/BitVector.h"

class MzStream;

class BitArray : public BitVector {
  public:
    explicit BitArray(int size = 0, int value = 0) : BitVector(size, value) {}

    // Sets bit i, growing the array to i+1 bits when needed; negative
    // numbers are ignored.
    void set(int i);
    using BitVector::clear;
    using BitVector::test;

    // Membership of one number: == is true when it is in the set, != when
    // it is not.
    bool operator==(int i) const { return test(i); }
    bool operator!=(int i) const { return !test(i); }
    bool operator==(const BitArray &o) const { return BitVector::operator==(o); }
    bool operator!=(const BitArray &o) const { return !BitVector::operator==(o); }
    // Union and intersection; the result has the larger size.
    BitArray &operator|=(const BitArray &o);
    BitArray &operator&=(const BitArray &o);

    int route(MzStream &s);
};

#endif
