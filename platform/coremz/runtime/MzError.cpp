/*
 * Builds, copies, links and prints chains of error messages. Both public constructors format their
 * text at once through format, so an error keeps no reference to its arguments. Each object owns
 * the one _next points to, and copying, assignment and destruction walk the links in loops. The
 * explain calls gather text from the chain, while setPending and takePending pass ownership
 * through one process-wide slot, from which mz_error can also draw.
 */
#include "coremz/runtime/MzError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"

namespace {
// Guards pending, the one piece of state shared between threads here.
std::mutex pending_mutex;
MzError *pending = nullptr;

void print_on_default(const string &text) {
    // The text goes in as an argument to "%s", so a percent sign in a message is not taken as a
    // conversion. Without a printer nothing is shown.
    Printer *p = Printer::defPrinter();
    if (p && !text.empty()) p->print(D_ALWAYS | D_NOHEADER, "%s", text.data());
}
}  // namespace

MzError::MzError(int flags, int severity, MzError *next, int set, int number,
                 const char *default_fmt, ...)
    : _flags(flags), _severity(severity), _next(next) {
    va_list ap;
    va_start(ap, default_fmt);
    format(set, number, default_fmt, ap);
    va_end(ap);
}

MzError::MzError(int flags, int severity, MzError *next, const char *fmt, ...)
    : _flags(flags), _severity(severity), _next(next) {
    va_list ap;
    va_start(ap, fmt);
    format(0, 0, fmt, ap);
    va_end(ap);
}

void MzError::format(int set, int number, const char *fmt, va_list ap) {
    _set = set;
    _number = number;
    // A null format leaves the text empty but keeps set and number.
    if (!fmt) return;
    if (set > 0) {
        // The catalog gives its text only when it takes the default's
        // arguments, so formatting it with them is safe.
        string msg = Catalog::message(set, number, fmt);
        _text.vsprintf(msg.data(), ap);
    } else {
        _text.vsprintf(fmt, ap);
    }
}

void MzError::copyFields(const MzError &from) {
    _flags = from._flags;
    _severity = from._severity;
    _set = from._set;
    _number = from._number;
    _text = from._text;
}

MzError::MzError(const MzError &other) : MzError() {
    copyFields(other);
    // Copied link by link, so a long chain costs no deep recursion.
    MzError **tail = &_next;
    for (const MzError *e = other._next; e; e = e->_next) {
        MzError *copy = new MzError();
        copy->copyFields(*e);
        *tail = copy;
        // tail points at the link to fill next, so copies are added in order without searching for
        // the end.
        tail = &copy->_next;
    }
}

MzError &MzError::operator=(const MzError &other) {
    if (this == &other) return *this;
    // The copy is made before anything is deleted, because other may be a link in this object's
    // own chain.
    MzError copy(other);
    delete _next;
    copyFields(copy);
    _next = copy._next;
    // Its chain now belongs to this object; left in place, the destructor of copy would delete it.
    copy._next = nullptr;
    return *this;
}

MzError::~MzError() {
    // Unlinked one by one for the same reason.
    MzError *e = _next;
    while (e) {
        MzError *n = e->_next;
        // Cut off first, so that deleting e does not take the rest of the chain with it.
        e->_next = nullptr;
        delete e;
        e = n;
    }
}

// tail must not already be part of this chain: linking it again could close a loop that the walks
// would never leave.
void MzError::append(MzError *tail) {
    if (!tail || tail == this) return;
    MzError *e = this;
    while (e->_next) e = e->_next;
    e->_next = tail;
}

int MzError::count() const {
    int n = 0;
    for (const MzError *e = this; e; e = e->_next) n++;
    return n;
}

int MzError::maxSeverity() const {
    int s = _severity;
    for (const MzError *e = _next; e; e = e->_next)
        if (e->_severity > s) s = e->_severity;
    return s;
}

int MzError::explain(string &out) const {
    int n = 0;
    for (const MzError *e = this; e; e = e->_next, n++) out += e->_text;
    return n;
}

int MzError::explain(int severity, string &out) const {
    int n = 0;
    for (const MzError *e = this; e; e = e->_next)
        if (e->_severity == severity) {
            out += e->_text;
            n++;
        }
    return n;
}

int MzError::explain(int) const {
    string text;
    int n = explain(text);
    print_on_default(text);
    return n;
}

int MzError::explain(int severity, int) const {
    string text;
    int n = explain(severity, text);
    print_on_default(text);
    return n;
}

void MzError::setPending(MzError *e) {
    MzError *old;
    {
        std::lock_guard<std::mutex> l(pending_mutex);
        old = pending;
        pending = e;
    }
    // Deleted after the lock is released, so destructors do not run under it. Setting the same
    // object again keeps it.
    if (old != e) delete old;
}

MzError *MzError::takePending() {
    std::lock_guard<std::mutex> l(pending_mutex);
    MzError *e = pending;
    pending = nullptr;
    return e;
}

char *mz_error(MzError **err, int destination) {
    MzError *e;
    if (err) {
        // The caller's pointer is cleared before the delete, so it is not left dangling and a
        // second call returns null.
        e = *err;
        *err = nullptr;
    } else {
        e = MzError::takePending();
    }
    if (!e) return nullptr;
    string text;
    e->explain(text);
    delete e;
    // Any destination other than 2 means standard output.
    FILE *out = destination == 2 ? stderr : stdout;
    fputs(text.data(), out);
    fflush(out);
    return strdup(text.data());
}
