#include "coremz/wire/FieldFilter.h"

#include "coremz/wire/MzStream.h"
#include "coremz/wire/Specification.h"

FieldFilter::FieldFilter(const Vector<int> &numbers) {
    for (int i = 0; i < numbers.size(); i++) add(numbers[i]);
    // A list of numbers none of which is known still narrows: it asks for
    // nothing this side knows.
    _all = numbers.size() == 0;
}

FieldFilter::FieldFilter(const std::vector<int> &numbers) {
    for (int n : numbers) add(n);
    _all = numbers.empty();
}

void FieldFilter::add(int specno) {
    if (specno <= 0 || !specification_known(specno)) return;
    size_t word = static_cast<size_t>(specno) >> 6;
    if (_bits.size() <= word) _bits.resize(word + 1, 0);
    _bits[word] |= uint64_t(1) << (specno & 63);
}

FieldFilterScope::FieldFilterScope(MzStream &s, const FieldFilter &filter)
    : _s(s), _before(s.fieldFilter()) {
    _s.setFieldFilter(filter.all() ? nullptr : &filter);
}

FieldFilterScope::~FieldFilterScope() { _s.setFieldFilter(_before); }
