// A refusal reason put together from its pieces: the text that the printf
// form with only %s and %d conversions would give, without the format
// parsing. The placement's checks make a reason for nearly every machine a
// step is refused by, so the hot ones are built this way; the names they
// carry are copied as they are, never read as formats.
#ifndef CM_REASONTEXT_H
#define CM_REASONTEXT_H

#include <charconv>
#include <cstring>
#include <string>

#include "coremz/runtime/string.h"

class ReasonText {
  public:
    ReasonText() = default;
    ReasonText(const ReasonText &) = delete;
    ReasonText &operator=(const ReasonText &) = delete;

    // "%s" (a null pointer reads "(null)", as the printf form gives it).
    ReasonText &operator<<(const char *s) {
        if (s == nullptr) s = "(null)";
        append(s, std::strlen(s));
        return *this;
    }
    ReasonText &operator<<(const string &s) {
        append(s.data(), static_cast<size_t>(s.length()));
        return *this;
    }
    // "%d" / "%lld".
    ReasonText &operator<<(int n) { return number(static_cast<long long>(n)); }
    ReasonText &operator<<(long long n) { return number(n); }

    string str() const {
        return _long.empty() ? string(_inline, static_cast<int>(_used))
                             : string(_long.data(), static_cast<int>(_long.size()));
    }

  private:
    // A reason is a line of a few names and numbers: it is put together in
    // place, on the heap only past this size (every idle step of a cycle
    // makes a few).
    static constexpr size_t INLINE_SIZE = 248;

    void append(const char *s, size_t n) {
        if (_long.empty() && _used + n <= INLINE_SIZE) {
            std::memcpy(_inline + _used, s, n);
            _used += n;
            return;
        }
        if (_long.empty()) _long.assign(_inline, _used);
        _long.append(s, n);
    }
    ReasonText &number(long long n) {
        char buf[24];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
        append(buf, static_cast<size_t>(r.ptr - buf));
        return *this;
    }

    size_t _used = 0;
    char _inline[INLINE_SIZE];
    std::string _long;  // the whole text once it outgrew the place above
};

#endif
