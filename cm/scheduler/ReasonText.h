// A refusal reason put together from its pieces: the text that the printf
// form with only %s and %d conversions would give, without the format
// parsing. The placement's checks make a reason for nearly every machine a
// step is refused by, so the hot ones are built this way; the names they
// carry are copied as they are, never read as formats.
#ifndef CM_REASONTEXT_H
#define CM_REASONTEXT_H

#include <charconv>
#include <string>

#include "coremz/runtime/string.h"

class ReasonText {
  public:
    ReasonText() { _text.reserve(160); }

    // "%s" (a null pointer reads "(null)", as the printf form gives it).
    ReasonText &operator<<(const char *s) {
        _text += s != nullptr ? s : "(null)";
        return *this;
    }
    ReasonText &operator<<(const string &s) {
        _text.append(s.data(), static_cast<size_t>(s.length()));
        return *this;
    }
    // "%d" / "%lld".
    ReasonText &operator<<(int n) { return number(static_cast<long long>(n)); }
    ReasonText &operator<<(long long n) { return number(n); }

    string str() const { return string(_text.data(), static_cast<int>(_text.size())); }

  private:
    ReasonText &number(long long n) {
        char buf[24];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
        _text.append(buf, static_cast<size_t>(r.ptr - buf));
        return *this;
    }

    std::string _text;
};

#endif
