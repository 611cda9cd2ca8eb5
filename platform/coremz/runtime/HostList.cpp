#include "coremz/runtime/HostList.h"

#include <cerrno>
#include <cstring>
#include <string>

RegExp::RegExp(const char *pattern) {
    if (pattern == nullptr || regcomp(&_re, pattern, REG_EXTENDED | REG_NOSUB) != 0) throw EINVAL;
}

RegExp::~RegExp() { regfree(&_re); }

int RegExp::match(const char *text) const {
    return text != nullptr && regexec(&_re, text, 0, nullptr, 0) == 0 ? 0 : -1;
}

HostList::HostList(const char *terms, int, int maxLength) : _re(nullptr) {
    if (terms == nullptr) throw EINVAL;
    if (maxLength > 0 && strlen(terms) > size_t(maxLength)) throw E2BIG;
    // One alternation of the whole-name terms.
    std::string pattern;
    std::string term;
    auto add = [&] {
        if (term.empty()) return;
        // Each term is checked on its own first, so that one term cannot
        // change what the others mean.
        RegExp check(term.c_str());
        pattern += pattern.empty() ? "^((" : ")|(";
        pattern += term;
        term.clear();
    };
    for (const char *p = terms; *p; p++) {
        if (*p == ' ' || *p == ',' || *p == '\t')
            add();
        else
            term += *p;
    }
    add();
    if (pattern.empty()) throw EINVAL;
    pattern += "))$";
    _re = new RegExp(pattern.c_str());
}

HostList::~HostList() { delete _re; }
