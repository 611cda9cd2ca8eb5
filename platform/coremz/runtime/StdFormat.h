// printf-style formatting into a std::string, for code that keeps its texts
// in the standard strings: the whole text, however long (a bad format gives
// an empty one).
#ifndef COREMZ_STDFORMAT_H
#define COREMZ_STDFORMAT_H

#include <cstdarg>
#include <string>

std::string std_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string std_vformat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

#endif
