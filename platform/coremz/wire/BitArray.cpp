/*
 * Grows a bit set on demand, combines two sets word by word, and sends or reads one through a
 * single routine for both directions.
 */
#include "coremz/wire/BitArray.h"

#include "coremz/wire/MzStream.h"

void BitArray::set(int i) {
    if (i < 0) return;
    if (i >= _size) resize(i + 1);
    BitVector::set(i);
}

BitArray &BitArray::operator|=(const BitArray &o) {
    if (o._size > _size) resize(o._size);
    for (size_t w = 0; w < o._words.size(); w++) _words[w] |= o._words[w];
    return *this;
}

BitArray &BitArray::operator&=(const BitArray &o) {
    if (o._size > _size) resize(o._size);
    // Words past the end of o count as zero, so numbers only this set could hold drop out.
    for (size_t w = 0; w < _words.size(); w++) _words[w] &= w < o._words.size() ? o._words[w] : 0u;
    return *this;
}

int BitArray::route(MzStream &s) {
    int n = _size;
    if (!s.route(n)) return 0;
    if (s.isDecoding()) {
        // Widened before multiplying so the byte count cannot wrap; 33 bits need 2 words, 8 bytes.
        if (n < 0 || !s.canHold(static_cast<uint64_t>(words_for(n)) * 4)) return 0;
        resize(0);
        resize(n);
    }
    for (uint32_t &w : _words) {
        unsigned v = w;
        if (!s.route(v)) return 0;
        w = v;
    }
    trim();
    return 1;
}
