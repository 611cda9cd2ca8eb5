/*
 * Keeps a vector of malloc'ed words whose last slot is a null pointer at all times. Adding fills
 * that slot and appends a new null, so the vector can be read as an argv between any two calls.
 */
#include "coremz/runtime/ArgList.h"

#include <cstdlib>
#include <cstring>

ArgList::ArgList() : _argv(1, nullptr) {}

ArgList::~ArgList() { clear(); }

void ArgList::clear() {
    for (char *a : _argv) free(a);
    _argv.assign(1, nullptr);
}

int ArgList::add(const char *text, int len) {
    if (text == nullptr || len < 0) return -1;
    // A NUL inside the bytes would end the argument early for exec.
    if (memchr(text, '\0', (size_t)len) != nullptr) return -1;
    char *copy = static_cast<char *>(malloc((size_t)len + 1));
    if (copy == nullptr) return -1;
    memcpy(copy, text, (size_t)len);
    copy[len] = '\0';
    _argv.back() = copy;
    _argv.push_back(nullptr);
    return 0;
}

const char *ArgList::arg(int i) const {
    if (i < 0 || i >= count()) return nullptr;
    return _argv[i];
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int ArgList::make(const char *commandLine) {
    if (commandLine == nullptr) return -1;
    int words = 0;
    const char *p = commandLine;
    for (;;) {
        while (is_blank(*p)) p++;
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && !is_blank(*p)) p++;
        // On failure the words already added stay in the list.
        if (add(start, (int)(p - start)) != 0) return -1;
        words++;
    }
    return words > 0 ? 0 : -2;
}
