// The data filter of a reply: the specification numbers a requester asks
// for. While a stream carries one, an object writes only the fields whose
// numbers it names, plain values and member objects alike; a list that goes
// still writes its settings and entry markers, and each entry goes by the
// same filter. No filter (or an empty list of numbers) writes everything.
//
// The numbers come from the request as the requester sent them: only those
// in the table of specification numbers are taken, so the filter stays as
// small as the table whatever a request holds.
#ifndef COREMZ_FIELDFILTER_H
#define COREMZ_FIELDFILTER_H

#include <cstdint>
#include <vector>

#include "coremz/wire/Vector.h"

class MzStream;

class FieldFilter {
  public:
    // Every field.
    FieldFilter() = default;
    // The fields of the numbers listed; every field when the list is empty.
    explicit FieldFilter(const Vector<int> &numbers);
    explicit FieldFilter(const std::vector<int> &numbers);

    // True when no number narrows the fields.
    bool all() const { return _all; }
    bool wants(int specno) const {
        if (_all) return true;
        if (specno < 0) return false;
        size_t word = static_cast<size_t>(specno) >> 6;
        return word < _bits.size() && (_bits[word] >> (specno & 63) & 1u) != 0;
    }

  private:
    void add(int specno);
    std::vector<uint64_t> _bits;
    bool _all = true;
};

// Puts a filter on a stream for the replies routed while it lives, and the
// stream's earlier one back after; a filter that wants everything is not
// put on at all.
class FieldFilterScope {
  public:
    FieldFilterScope(MzStream &s, const FieldFilter &filter);
    ~FieldFilterScope();
    FieldFilterScope(const FieldFilterScope &) = delete;
    FieldFilterScope &operator=(const FieldFilterScope &) = delete;

  private:
    MzStream &_s;
    const FieldFilter *_before;
};

#endif
