// The error object of the library: one message (a catalog message, or a
// plain text) with a severity and a flags word, and the chain of errors that
// belong with it.
//
// Severity 0 is information, 1 an error. The chain is kept in the order the
// messages are to be shown: the head first, then next, and so on. An error
// owns the rest of its chain; copying an error copies the whole chain.
//
// Operations of the library throw an MzError by value and callers catch it
// by reference; calls that hand errors back to their caller (an MzError**
// argument) give a new object that the caller deletes.
#ifndef COREMZ_MZERROR_H
#define COREMZ_MZERROR_H

#include <cstdarg>

#include "coremz/runtime/string.h"

class MzError {
  public:
    enum {
        INFORMATION = 0,
        ERROR = 1,
    };
    // Flags word bits.
    enum {
        // A failure that may pass (a connection that broke off), as opposed to
        // one that stays until something is changed.
        SOFT = 0x40,
    };

    // A catalog message: number of catalog set, default_fmt when the
    // catalog lacks it (or when its text would take other arguments). The
    // arguments are formatted at once; formats may use positional
    // conversions ("%2$s"). The new error takes over next (may be null).
    MzError(int flags, int severity, MzError *next, int set, int number, const char *default_fmt,
            ...) __attribute__((format(printf, 7, 8)));
    // A plain message.
    MzError(int flags, int severity, MzError *next, const char *fmt, ...)
        __attribute__((format(printf, 5, 6)));

    MzError(const MzError &other);
    MzError &operator=(const MzError &other);
    virtual ~MzError();

    int flags() const { return _flags; }
    void setFlags(int flags) { _flags = flags; }
    int severity() const { return _severity; }
    // Catalog set and number; 0 for a plain message.
    int set() const { return _set; }
    int number() const { return _number; }
    // The formatted message of this error alone.
    const string &text() const { return _text; }
    MzError *next() const { return _next; }

    // Takes over tail (and its chain) and puts it at the end of this chain.
    void append(MzError *tail);
    // Errors in the chain, this one included.
    int count() const;
    // The highest severity in the chain.
    int maxSeverity() const;

    // Appends the messages of the whole chain to out, in order; gives the
    // number appended.
    int explain(string &out) const;
    // The messages of the chain of that severity only.
    int explain(int severity, string &out) const;
    // Prints the messages of the chain on the default printer (flags 1, the
    // only value callers pass), or only those of severity.
    int explain(int flags) const;
    int explain(int severity, int flags) const;

    // The process's pending error: what the last data-access call left for
    // mz_error(NULL, ...) to show. setPending takes over e (replacing and
    // deleting one that was pending); takePending hands it over (null when
    // none).
    static void setPending(MzError *e);
    static MzError *takePending();

  private:
    MzError() : _flags(0), _severity(0), _next(nullptr) {}
    void format(int set, int number, const char *fmt, va_list ap);
    // All but the link to the next error.
    void copyFields(const MzError &from);

    int _flags;
    int _severity;
    int _set = 0;
    int _number = 0;
    string _text;
    MzError *_next;
};

// Shows the messages of *err (or of the pending error when err is null) and
// deletes it (*err becomes null). destination 1 writes on standard output, 2
// on standard error. Gives the text written, allocated with malloc for the
// caller to free, or null when there was nothing to show.
char *mz_error(MzError **err, int destination);

#endif
