/*
 * Both functions format through the runtime's own string class, then copy the result by its length
 * into a std::string.
 */
#include "coremz/runtime/StdFormat.h"

#include "coremz/runtime/string.h"

std::string std_format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = std_vformat(fmt, ap);
    va_end(ap);
    return out;
}

std::string std_vformat(const char *fmt, va_list ap) {
    string text;
    text.vsprintf(fmt, ap);
    return std::string(text.data(), static_cast<size_t>(text.length()));
}
