// One message of the job command file parser: where it was found (file,
// line, keyword) and what is wrong. The parser returns an error as one of
// these; informational notes (a translated value, an ignored statement) use
// the same form. A caller that reports through the error objects of the
// library wraps it with text() as the message (severity 1 for an error,
// 0 for a note).
#ifndef COREMZ_JCFERROR_H
#define COREMZ_JCFERROR_H

#include "coremz/runtime/string.h"

struct JcfError {
    string file;     // the job command file as named by the caller
    int line = 0;    // 1-based line number; 0 when the fault has no line
    string keyword;  // the keyword as written; empty when none applies
    string message;  // what is wrong, without file, line or keyword

    JcfError() = default;
    JcfError(const string &f, int l, const string &k, const string &m)
        : file(f), line(l), keyword(k), message(m) {}

    // "<file>, line <n>: keyword "<keyword>": <message>", leaving out the
    // parts that are not known.
    string text() const {
        string t = file;
        if (line > 0) t.appendf("%sline %d", t.empty() ? "" : ", ", line);
        if (!keyword.empty()) t.appendf("%skeyword \"%s\"", t.empty() ? "" : ": ", keyword.data());
        if (!t.empty()) t += ": ";
        t += message;
        return t;
    }
};

#endif
