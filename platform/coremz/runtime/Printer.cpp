#include "coremz/runtime/Printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/ForkGuard.h"

// ---- the default printer ---------------------------------------------------

// All ones until a default printer is set.
std::atomic<uint64_t> debug_quick::mask{~uint64_t(0)};

namespace {

// A plain mutex rather than a read/write lock: the fork handlers must be able
// to release it in the child, which a read/write lock does not allow.
std::mutex g_defMu;
Printer *g_def = nullptr;
bool g_defSet = false;  // setDefPrinter was called; until then the stderr printer

// The quick test before the default printer's lock: the categories the
// default printer may route, or more (a printer's change only adds to it;
// setDefPrinter sets it exactly). A line of no such category is dropped
// without a lock; all ones until a default printer is set.
std::atomic<Printer *> g_defQuick{nullptr};
std::atomic<uint64_t> &g_quickMask = debug_quick::mask;

bool quickDrop(uint64_t mask) { return debug_quick::dropped(mask); }
string *g_command = nullptr;
std::mutex g_commandMu;

// A printer's field read or set under its lock.
template <class T>
T readUnder(std::mutex &mu, const T &field) {
    std::lock_guard<std::mutex> lk(mu);
    return field;
}
template <class T>
void setUnder(std::mutex &mu, T &field, T value) {
    std::lock_guard<std::mutex> lk(mu);
    field = value;
}

Printer *initialPrinter() {
    static Printer *p = new Printer(new PrinterToStderr(), D_ALWAYS);
    return p;
}

// Caller holds g_defMu.
Printer *currentLocked() { return g_defSet ? g_def : initialPrinter(); }

// A child forked while another thread replaces the default printer must not
// inherit a held lock.
ForkGuard<g_defMu> g_forkGuard;

}  // namespace

Printer *Printer::defPrinter() {
    std::lock_guard<std::mutex> lk(g_defMu);
    return currentLocked();
}

void Printer::setDefPrinter(Printer *p) {
    std::lock_guard<std::mutex> lk(g_defMu);
    g_def = p;
    g_defSet = true;
    g_defQuick.store(p, std::memory_order_release);
    if (p == nullptr) {
        g_quickMask.store(0, std::memory_order_release);
        return;
    }
    // Under the printer's lock, so that a change of its flags made after
    // this is published after this store.
    std::lock_guard<std::mutex> lp(p->_mu);
    g_quickMask.store(p->routableLocked(), std::memory_order_release);
}

uint64_t Printer::routableLocked() const {
    if (_disabled) return 0;
    return (_out ? _flags : 0) | (_bufferSize > 0 ? _bufferFlags : 0);
}

void Printer::publishLocked() {
    if (g_defQuick.load(std::memory_order_acquire) == this)
        g_quickMask.fetch_or(routableLocked(), std::memory_order_acq_rel);
}

// ---- PrinterObj kinds ------------------------------------------------------

PrinterObj::~PrinterObj() = default;

long PrinterObj::write(const char *text, size_t n) {
    if (n > size_t(INT32_MAX)) return -1;
    int rc = writeText(new string(text, int(n)));
    return rc < 0 ? -1 : long(n);
}

namespace {
// The file's lock for a scope; nothing for a printer made without one.
std::unique_lock<std::mutex> holdFile(std::mutex *m) {
    return m ? std::unique_lock<std::mutex>(*m) : std::unique_lock<std::mutex>();
}
}  // namespace

PrinterToFile::PrinterToFile(FILE *fp, const char *name, int lock)
    : _name(name), _fp(fp), _lock(lock ? new std::mutex : nullptr) {}

PrinterToFile::~PrinterToFile() {
    if (_owned && _fp) fclose(_fp);
    delete _lock;
}

int PrinterToFile::open(const char *name) {
    if (name == nullptr) return -1;
    FILE *fp = fopen(name, "ae");
    if (fp == nullptr) return -1;
    std::unique_lock<std::mutex> hold = holdFile(_lock);
    if (_owned && _fp) fclose(_fp);
    _fp = fp;
    _owned = true;
    _name = name;
    return 0;
}

int PrinterToFile::writeText(string *text) {
    int rc = -1;
    {
        std::unique_lock<std::mutex> hold = holdFile(_lock);
        if (_fp && text) {
            rc = fprintf(_fp, "%s", text->data());
            fflush(_fp);
        }
    }
    delete text;
    return rc;
}

long PrinterToFile::write(const char *text, size_t n) {
    long rc = -1;
    std::unique_lock<std::mutex> hold = holdFile(_lock);
    if (_fp && text) {
        size_t put = fwrite(text, 1, n, _fp);
        fflush(_fp);
        rc = put == n ? long(n) : -1;
    }
    return rc;
}

PrinterToStdout::PrinterToStdout() : PrinterToFile(stdout, nullptr, 1) { _name = "stdout"; }

PrinterToStderr::PrinterToStderr() : PrinterToFile(stderr, nullptr, 1) { _name = "stderr"; }

PrinterToLog::PrinterToLog(const char *file, long long max_size, int trunc_on_open)
    : _file(file), _max(max_size), _trunc(trunc_on_open) {
    std::lock_guard<std::mutex> lk(_mu);
    openLocked();
}

PrinterToLog::~PrinterToLog() {
    if (_fp) fclose(_fp);
}

int PrinterToLog::openLocked() {
    if (_fp) fclose(_fp);
    _fp = nullptr;
    _size = 0;
    if (_file.empty()) return -1;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (_trunc ? O_TRUNC : 0);
    int fd = ::open(_file.data(), flags, 0644);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0) _size = st.st_size;
    _fp = fdopen(fd, "a");
    if (_fp == nullptr) {
        ::close(fd);
        return -1;
    }
    return 0;
}

int PrinterToLog::open(const char *file) {
    std::lock_guard<std::mutex> lk(_mu);
    if (file) _file = file;
    _disabled = false;
    return openLocked();
}

int PrinterToLog::writeText(string *text) {
    int rc = -1;
    {
        std::lock_guard<std::mutex> lk(_mu);
        if (text && !_disabled) {
            long long len = text->length();
            if (_fp && _max > 0 && _size > 0 && _size + len > _max) {
                // Move the full log aside and start a new one. When the
                // rename fails the log keeps growing rather than losing lines.
                fflush(_fp);
                string old = _file + ".old";
                if (rename(_file.data(), old.data()) == 0) {
                    fclose(_fp);
                    _fp = nullptr;
                    int keep = _trunc;
                    _trunc = 1;
                    openLocked();
                    _trunc = keep;
                }
            }
            FILE *fp = _fp ? _fp : stderr;
            size_t n = fwrite(text->data(), 1, static_cast<size_t>(len), fp);
            fflush(fp);
            if (_fp) _size += static_cast<long long>(n);
            rc = n == static_cast<size_t>(len) ? static_cast<int>(n) : -1;
        }
    }
    delete text;
    return rc;
}

FILE *PrinterToLog::get_fp() { return readUnder(_mu, _fp); }

void PrinterToLog::disablePrint() {
    std::lock_guard<std::mutex> lk(_mu);
    _disabled = true;
    if (_fp) fclose(_fp);
    _fp = nullptr;
}

void PrinterToLog::flushPrint() {
    std::lock_guard<std::mutex> lk(_mu);
    if (_fp) fflush(_fp);
}

void PrinterToLog::setMaxSize(long long max_size) { setUnder(_mu, _max, max_size); }

long long PrinterToLog::maxSize() { return readUnder(_mu, _max); }

void PrinterToLog::setTruncOnOpen(int trunc_on_open) { setUnder(_mu, _trunc, trunc_on_open); }

long long PrinterToLog::size() { return readUnder(_mu, _size); }

// ---- Printer ---------------------------------------------------------------

Printer::Printer(PrinterObj *out, uint64_t flags) : _out(out), _flags(flags) {}

Printer::~Printer() { delete _out; }

int Printer::catalog(const char *name, const char *product, int) {
    {
        std::lock_guard<std::mutex> lk(_mu);
        _product = product;
    }
    return Catalog::open(name);
}

uint64_t Printer::debugFlags() { return readUnder(_mu, _flags); }

void Printer::setDebugFlags(uint64_t flags) {
    std::lock_guard<std::mutex> lk(_mu);
    _flags = flags;
    publishLocked();
}

uint64_t Printer::categories(uint64_t mask) { return debug_quick::categories(mask); }

Printer::Route Printer::route(uint64_t mask) {
    std::lock_guard<std::mutex> lk(_mu);
    if (_disabled) return kDrop;
    uint64_t c = categories(mask);
    if (_out && (c & _flags)) return kWrite;
    if (_bufferSize > 0 && (c & _bufferFlags)) return kBuffer;
    return kDrop;
}

bool Printer::isSet(uint64_t mask) { return route(mask) != kDrop; }

void Printer::setBufferSize(int bytes) {
    std::lock_guard<std::mutex> lk(_mu);
    _bufferSize = bytes > 0 ? bytes : 0;
    publishLocked();
    while (!_buffer.empty() && _buffered > _bufferSize) {
        _buffered -= _buffer.front().length();
        _buffer.pop_front();
    }
}

int Printer::bufferSize() { return readUnder(_mu, _bufferSize); }

void Printer::setBufferFlags(uint64_t flags) {
    std::lock_guard<std::mutex> lk(_mu);
    _bufferFlags = flags;
    publishLocked();
}

int Printer::dumpLogsToFile() {
    std::lock_guard<std::mutex> lk(_mu);
    if (_bufferSize <= 0) return -3;
    if (_buffer.empty()) return -4;
    if (_out == nullptr || _disabled) return -1;
    int rc = 0;
    string *begin = new string;
    appendHeader(*begin);
    begin->appendf("=== Start of the %d buffered log lines ===\n",
                   static_cast<int>(_buffer.size()));
    if (_out->writeText(begin) < 0) rc = -1;
    for (string &line : _buffer)
        if (_out->writeText(new string(static_cast<string &&>(line))) < 0) rc = -1;
    string *end = new string;
    appendHeader(*end);
    *end += "=== End of the buffered log lines ===\n";
    if (_out->writeText(end) < 0) rc = -1;
    _buffer.clear();
    _buffered = 0;
    return rc;
}

void Printer::disablePrint() {
    std::lock_guard<std::mutex> lk(_mu);
    _disabled = true;
    if (_out) _out->disablePrint();
}

void Printer::flush() {
    std::lock_guard<std::mutex> lk(_mu);
    if (_out) _out->flushPrint();
}

FILE *Printer::get_fp() {
    std::lock_guard<std::mutex> lk(_mu);
    return _out ? _out->get_fp() : nullptr;
}

void Printer::setOutput(PrinterObj *out) {
    std::lock_guard<std::mutex> lk(_mu);
    if (out != _out) delete _out;
    _out = out;
    publishLocked();
}

int Printer::openLog(const char *file, long long max_size, int buffer_size, int trunc_on_open) {
    PrinterToLog *log = new PrinterToLog(file, max_size, trunc_on_open);
    int rc = log->get_fp() ? 0 : -1;
    setOutput(log);
    setBufferSize(buffer_size);
    return rc;
}

void Printer::appendHeader(string &out) {
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) memset(&tm, 0, sizeof tm);
    out.appendf("%02d/%02d %02d:%02d:%02d ", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
}

void Printer::emit(Route r, uint64_t mask, string *line) {
    std::lock_guard<std::mutex> lk(_mu);
    if (_disabled || r == kDrop) {
        delete line;
        return;
    }
    if (r == kBuffer) {
        if (_bufferSize <= 0) {
            delete line;
            return;
        }
        if (line->length() > _bufferSize) line->truncate(_bufferSize);
        _buffered += line->length();
        _buffer.push_back(static_cast<string &&>(*line));
        delete line;
        while (_buffered > _bufferSize) {
            _buffered -= _buffer.front().length();
            _buffer.pop_front();
        }
        return;
    }
    if (_out == nullptr) {
        delete line;
        return;
    }
    if ((mask & D_TERMLOG) && _out->get_fp() != stderr) {
        fputs(line->data(), stderr);
        fflush(stderr);
    }
    _out->writeText(line);
}

void Printer::vprint(uint64_t mask, const char *fmt, va_list ap) {
    Route r = route(mask);
    if (r == kDrop || fmt == nullptr) return;
    string *line = new string;
    if (!(mask & D_NOHEADER)) appendHeader(*line);
    line->vappendf(fmt, ap);
    emit(r, mask, line);
}

void Printer::printText(uint64_t mask, const char *text, size_t n) {
    if (text == nullptr) return;
    Route r = route(mask);
    if (r == kDrop) return;
    if (r == kWrite && (mask & D_NOHEADER) && !(mask & D_TERMLOG)) {
        std::lock_guard<std::mutex> lk(_mu);
        if (!_disabled && _out != nullptr) _out->write(text, n);
        return;
    }
    if (n > size_t(INT32_MAX)) return;
    string *line = new string;
    if (!(mask & D_NOHEADER)) appendHeader(*line);
    *line += string(text, int(n));
    emit(r, mask, line);
}

void Printer::print(uint64_t mask, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(mask, fmt, ap);
    va_end(ap);
}

void Printer::vprintCatalog(uint64_t mask, int set, int number, const char *default_fmt,
                            va_list ap) {
    if (route(mask) == kDrop) return;
    string fmt = Catalog::message(set, number, default_fmt);
    vprint(mask, fmt.data(), ap);
}

// ---- MzPrinter -------------------------------------------------------------

namespace {

struct FlagName {
    const char *name;
    uint64_t bit;
};

const FlagName kFlagNames[] = {
    {"D_ALWAYS", D_ALWAYS},
    {"D_NOHEADER", D_NOHEADER},
    {"D_TERMLOG", D_TERMLOG},
    {"D_DAEMON", D_DAEMON},
    {"D_THREAD", D_THREAD},
    {"D_LOCKING", D_LOCKING},
    {"D_STREAM", D_STREAM},
    {"D_NLS", D_NLS},
    {"D_SYSCALLS", D_SYSCALLS},
    {"D_CKPT", D_CKPT},
    {"D_XDR", D_XDR},
    {"D_SDO", D_SDO},
    {"D_MALLOC", D_MALLOC},
    {"D_LOAD", D_LOAD},
    {"D_EXPR", D_EXPR},
    {"D_PROC", D_PROC},
    {"D_JOB", D_JOB},
    {"D_MACHINE", D_MACHINE},
    {"D_FULLDEBUG", D_FULLDEBUG},
    {"D_FILES", D_FILES},
    {"D_STANZAS", D_STANZAS},
    {"D_NEGOTIATE", D_NEGOTIATE},
    {"D_SCHEDD", D_SCHEDD},
    {"D_STARTD", D_STARTD},
    {"D_GUI_DEBUG", D_GUI_DEBUG},
    {"D_STARTER", D_STARTER},
    {"D_HIERARCHICAL", D_HIERARCHICAL},
    {"D_DEVELOPMENT", D_DEVELOPMENT},
    {"D_SWITCH", D_SWITCH},
    {"D_SPOOL", D_SPOOL},
    {"D_ADAPTER", D_ADAPTER},
    {"D_QUEUE", D_QUEUE},
    {"D_KERNEL", D_KERNEL},
    {"D_AFS", D_AFS},
    {"D_ACCOUNT", D_ACCOUNT},
    {"D_DCE", D_DCE},
    {"D_SECURITY", D_SECURITY},
    {"D_SEVERE", D_SEVERE},
    {"D_RESERVATION", D_RESERVATION},
    {"D_REFCOUNT", D_REFCOUNT},
    {"D_RESOURCE", D_RESOURCE},
    {"D_MUSTER", D_MUSTER},
    {"D_PCRED", D_PCRED},
    {"D_FAIRSHARE", D_FAIRSHARE},
    {"D_LXCPUAFNT", D_LXCPUAFNT},
    {"D_ACCOUNT_DETAIL", D_ACCOUNT_DETAIL},
    {"D_ZORBANE", D_ZORBANE},
    {"D_PERF", D_PERF},
    {"D_PERF_DETAIL", D_PERF_DETAIL},
    {"D_SANDBOX", D_SANDBOX},
    {"D_RESERVED1", D_RESERVED1},
    {"D_RESERVED2", D_RESERVED2},
    {"D_ALL", D_ALL},
};

}  // namespace

MzPrinter::MzPrinter(PrinterObj *out, uint64_t flags) : Printer(out, flags) {}

uint64_t MzPrinter::parse_debug_flags(const char *text, int *unknown) {
    uint64_t mask = 0;
    int bad = 0;
    if (text == nullptr) text = "";
    const char *p = text;
    while (*p) {
        while (*p && strchr(" \t\n,", *p)) p++;
        const char *b = p;
        while (*p && !strchr(" \t\n,", *p)) p++;
        int len = static_cast<int>(p - b);
        if (len == 0) continue;
        string word(b, len);
        if (word.caseCompare("all") == 0) {
            mask |= D_ALL;
            continue;
        }
        bool found = false;
        for (const FlagName &f : kFlagNames) {
            if (word.caseCompare(f.name) == 0 || word.caseCompare(f.name + 2) == 0) {
                mask |= f.bit;
                found = true;
                break;
            }
        }
        if (!found) bad++;
    }
    if (unknown) *unknown = bad;
    return mask;
}

int MzPrinter::set_debug_flags(const char *text) {
    int unknown = 0;
    uint64_t mask = parse_debug_flags(text, &unknown);
    setDebugFlags(mask | D_ALWAYS);
    return unknown;
}

// ---- the logging entry points of debug.h -----------------------------------

void vdprintfx(uint64_t mask, const char *fmt, va_list ap) {
    if (quickDrop(mask)) return;
    std::lock_guard<std::mutex> lk(g_defMu);
    Printer *p = currentLocked();
    if (p) p->vprint(mask, fmt, ap);
}

void(dprintfx)(uint64_t mask, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(mask, fmt, ap);
    va_end(ap);
}

void dprintText(uint64_t mask, const char *text, size_t n) {
    if (quickDrop(mask)) return;
    std::lock_guard<std::mutex> lk(g_defMu);
    Printer *p = currentLocked();
    if (p) p->printText(mask, text, n);
}

void(dprintfx)(uint64_t mask, int set, int number, const char *default_fmt, ...) {
    // The catalog is read before the printer is entered, so that its lock is
    // never taken inside the default printer's.
    if (!dprintf_flag_is_set(mask)) return;
    string fmt = Catalog::message(set, number, default_fmt);
    va_list ap;
    va_start(ap, default_fmt);
    vdprintfx(mask, fmt.data(), ap);
    va_end(ap);
}

void dprintfToBuf(string &buf, int flags, const char *fmt, ...) {
    string out;
    if (!(flags & D_NOHEADER)) Printer::appendHeader(out);
    va_list ap;
    va_start(ap, fmt);
    if (fmt) out.vappendf(fmt, ap);
    va_end(ap);
    buf = static_cast<string &&>(out);
}

void dprintfToBuf(string &buf, int flags, int set, int number, const char *default_fmt, ...) {
    string fmt = Catalog::message(set, number, default_fmt);
    string out;
    if (!(flags & D_NOHEADER)) Printer::appendHeader(out);
    va_list ap;
    va_start(ap, default_fmt);
    out.vappendf(fmt.data(), ap);
    va_end(ap);
    buf = static_cast<string &&>(out);
}

bool debug_quick::routed(uint64_t mask) {
    std::lock_guard<std::mutex> lk(g_defMu);
    Printer *p = currentLocked();
    return p != nullptr && p->isSet(mask);
}

void dprintf_clear() {
    std::lock_guard<std::mutex> lk(g_defMu);
    Printer *p = currentLocked();
    if (p) p->flush();
    fflush(stdout);
    fflush(stderr);
}

const char *dprintf_command() {
    std::lock_guard<std::mutex> lk(g_commandMu);
    if (g_command) return g_command->data();
    return program_invocation_short_name;
}

void dprintf_set_command(const char *name) {
    std::lock_guard<std::mutex> lk(g_commandMu);
    if (g_command == nullptr) g_command = new string;
    *g_command = name;
}

void mzexcept(const char *text, const char *source, int line) {
    string msg(text ? text : "");
    while (!msg.empty() && msg[msg.length() - 1] == '\n') msg.truncate(msg.length() - 1);
    bool logged = false;
    {
        std::lock_guard<std::mutex> lk(g_defMu);
        Printer *p = currentLocked();
        if (p && p->isSet(D_ALWAYS) && p->output()) {
            p->print(D_ALWAYS, "EXCEPTION: %s (file %s, line %d)\n", msg.data(),
                     source ? source : "?", line);
            p->flush();
            logged = p->get_fp() != nullptr;
        }
    }
    if (!logged) {
        fprintf(stderr, "EXCEPTION: %s (file %s, line %d)\n", msg.data(), source ? source : "?",
                line);
        fflush(stderr);
    }
    exit(1);
}
