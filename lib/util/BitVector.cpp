/*
 * Keeps a set of numbers in 32-bit words, number i at bit i % 32 of word i / 32. Counting and
 * comparing take whole words without masking, so operations that may leave bits set past _size end
 * with trim.
 */
#include "util/BitVector.h"

#include <algorithm>
#include <bit>

BitVector::BitVector(int size, int value)
    : _size(size < 0 ? 0 : size), _words(words_for(_size), value ? ~0u : 0u) {
    trim();
}

void BitVector::trim() {
    // For 40 bits there are two words and extra is 24, so the mask keeps the low 8 bits of the
    // last word. extra stays below 32, which keeps the shift defined.
    int extra = static_cast<int>(_words.size()) * 32 - _size;
    if (extra > 0 && !_words.empty()) _words.back() &= ~0u >> extra;
}

void BitVector::set(int i) {
    if (i >= 0 && i < _size) _words[i / 32] |= 1u << (i % 32);
}

void BitVector::clear(int i) {
    if (i >= 0 && i < _size) _words[i / 32] &= ~(1u << (i % 32));
}

void BitVector::setAll() {
    for (uint32_t &w : _words) w = ~0u;
    trim();
}

void BitVector::clearAll() {
    for (uint32_t &w : _words) w = 0;
}

// The counts run for every step a cycle places: with the processor's own
// population count where it has one (picked once at load), not the
// library's loop per word.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MZ_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define MZ_POPCOUNT_CLONES
#endif

bool BitVector::none() const {
    for (uint32_t w : _words)
        if (w != 0) return false;
    return true;
}

MZ_POPCOUNT_CLONES int BitVector::ones() const {
    int n = 0;
    for (uint32_t w : _words) n += std::popcount(w);
    return n;
}

MZ_POPCOUNT_CLONES int BitVector::union_ones(BitVector *const *vs, int n) {
    if (n <= 0) return 0;
    if (n == 1) return vs[0]->ones();
    size_t words = 0;
    for (int k = 0; k < n; k++) words = std::max(words, vs[k]->_words.size());
    int ones = 0;
    // The bits past each vector's size are clear (trim), so whole words
    // are or-ed.
    for (size_t w = 0; w < words; w++) {
        uint32_t any = 0;
        for (int k = 0; k < n; k++)
            if (w < vs[k]->_words.size()) any |= vs[k]->_words[w];
        ones += std::popcount(any);
    }
    return ones;
}

void BitVector::resize(int n) {
    if (n < 0) n = 0;
    _size = n;
    _words.resize(words_for(n), 0);
    // Shrinking from 40 to 33 keeps both words; bits 33 to 39 must be cleared or a later growth
    // would bring them back as members.
    trim();
}

void BitVector::output_vector(string &out) const {
    out = "";
    int i = 0;
    while (i < _size) {
        if (!test(i)) {
            i++;
            continue;
        }
        int last = i;
        while (last + 1 < _size && test(last + 1)) last++;
        if (out.length() > 0) out += " ";
        out += i;
        // A run of two is written as two numbers: 9 and 10 give "9 10", while 0 to 3 give "0-3".
        if (last - i >= 2) {
            out += "-";
            out += last;
        } else if (last == i + 1) {
            out += " ";
            out += last;
        }
        i = last + 1;
    }
}

bool BitVector::operator==(const BitVector &o) const {
    // 33 and 40 bits both take two words, so equal words alone do not mean equal sizes.
    return _size == o._size && _words == o._words;
}
