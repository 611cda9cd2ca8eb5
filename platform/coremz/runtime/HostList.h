// Host match terms: a list of terms separated by blanks or commas, each a
// POSIX extended regular expression that must match a whole host name.
#ifndef COREMZ_HOSTLIST_H
#define COREMZ_HOSTLIST_H

#include <regex.h>

class RegExp {
  public:
    // Throws the error number (EINVAL) when pattern does not compile.
    explicit RegExp(const char *pattern);
    ~RegExp();
    RegExp(const RegExp &) = delete;
    RegExp &operator=(const RegExp &) = delete;
    // The offset of the match in text, or -1 when there is none.
    int match(const char *text) const;

  private:
    regex_t _re;
};

class HostList {
  public:
    // terms as above; reserved is not used; terms longer than maxLength
    // characters are refused. Throws an error number: EINVAL for no term or
    // a term that does not compile, E2BIG for terms too long.
    HostList(const char *terms, int reserved, int maxLength);
    ~HostList();
    HostList(const HostList &) = delete;
    HostList &operator=(const HostList &) = delete;
    const RegExp &regExp() const { return *_re; }

  private:
    RegExp *_re;
};

#endif
