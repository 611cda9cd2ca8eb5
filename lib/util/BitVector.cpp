#include "util/BitVector.h"

#include <bit>

BitVector::BitVector(int size, int value)
    : _size(size < 0 ? 0 : size), _words(words_for(_size), value ? ~0u : 0u) {
    trim();
}

void BitVector::trim() {
    int extra = static_cast<int>(_words.size()) * 32 - _size;
    if (extra > 0 && !_words.empty()) _words.back() &= ~0u >> extra;
}

void BitVector::set(int i) {
    if (i >= 0 && i < _size) _words[i / 32] |= 1u << (i % 32);
}

void BitVector::clear(int i) {
    if (i >= 0 && i < _size) _words[i / 32] &= ~(1u << (i % 32));
}

bool BitVector::test(int i) const {
    return i >= 0 && i < _size && (_words[i / 32] >> (i % 32)) & 1u;
}

void BitVector::setAll() {
    for (uint32_t &w : _words) w = ~0u;
    trim();
}

void BitVector::clearAll() {
    for (uint32_t &w : _words) w = 0;
}

int BitVector::ones() const {
    int n = 0;
    for (uint32_t w : _words) n += std::popcount(w);
    return n;
}

void BitVector::resize(int n) {
    if (n < 0) n = 0;
    _size = n;
    _words.resize(words_for(n), 0);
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
    return _size == o._size && _words == o._words;
}
