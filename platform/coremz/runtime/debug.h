// Debug categories and the logging entry points of every program.
#ifndef COREMZ_DEBUG_H
#define COREMZ_DEBUG_H

#include <atomic>
#include <cstdint>
#include <cstdarg>

class string;

constexpr uint64_t D_ALWAYS = 0x1ULL;
constexpr uint64_t D_NOHEADER = 0x2ULL;
constexpr uint64_t D_TERMLOG = 0x4ULL;
constexpr uint64_t D_DAEMON = 0x8ULL;
constexpr uint64_t D_THREAD = 0x10ULL;
constexpr uint64_t D_LOCKING = 0x20ULL;
constexpr uint64_t D_STREAM = 0x40ULL;
constexpr uint64_t D_NLS = 0x80ULL;
constexpr uint64_t D_SYSCALLS = 0x100ULL;
constexpr uint64_t D_CKPT = 0x200ULL;
constexpr uint64_t D_XDR = 0x400ULL;
constexpr uint64_t D_SDO = 0x400ULL;
constexpr uint64_t D_MALLOC = 0x800ULL;
constexpr uint64_t D_LOAD = 0x1000ULL;
constexpr uint64_t D_EXPR = 0x2000ULL;
constexpr uint64_t D_PROC = 0x4000ULL;
constexpr uint64_t D_JOB = 0x8000ULL;
constexpr uint64_t D_MACHINE = 0x10000ULL;
constexpr uint64_t D_FULLDEBUG = 0x20000ULL;
constexpr uint64_t D_FILES = 0x40000ULL;
constexpr uint64_t D_STANZAS = 0x80000ULL;
constexpr uint64_t D_NEGOTIATE = 0x100000ULL;
constexpr uint64_t D_SCHEDD = 0x100000ULL;
constexpr uint64_t D_STARTD = 0x100000ULL;
constexpr uint64_t D_GUI_DEBUG = 0x100000ULL;
constexpr uint64_t D_STARTER = 0x100000ULL;
constexpr uint64_t D_HIERARCHICAL = 0x200000ULL;
constexpr uint64_t D_DEVELOPMENT = 0x400000ULL;
constexpr uint64_t D_SWITCH = 0x800000ULL;
constexpr uint64_t D_SPOOL = 0x1000000ULL;
constexpr uint64_t D_ADAPTER = 0x2000000ULL;
constexpr uint64_t D_QUEUE = 0x4000000ULL;
constexpr uint64_t D_KERNEL = 0x8000000ULL;
constexpr uint64_t D_AFS = 0x10000000ULL;
constexpr uint64_t D_ACCOUNT = 0x20000000ULL;
constexpr uint64_t D_DCE = 0x40000000ULL;
constexpr uint64_t D_SECURITY = 0x40000000ULL;
constexpr uint64_t D_SEVERE = 0x80000000ULL;
constexpr uint64_t D_RESERVATION = 0x100000000ULL;
constexpr uint64_t D_REFCOUNT = 0x200000000ULL;
constexpr uint64_t D_RESOURCE = 0x400000000ULL;
constexpr uint64_t D_MUSTER = 0x800000000ULL;
constexpr uint64_t D_PCRED = 0x1000000000ULL;
constexpr uint64_t D_FAIRSHARE = 0x2000000000ULL;
constexpr uint64_t D_LXCPUAFNT = 0x4000000000ULL;
constexpr uint64_t D_ACCOUNT_DETAIL = 0x8000000000ULL;
constexpr uint64_t D_ZORBANE = 0x10000000000ULL;
constexpr uint64_t D_PERF = 0x20000000000ULL;
constexpr uint64_t D_PERF_DETAIL = 0x40000000000ULL;
constexpr uint64_t D_SANDBOX = 0x2000000000000000ULL;
constexpr uint64_t D_RESERVED1 = 0x4000000000000000ULL;
constexpr uint64_t D_RESERVED2 = 0x8000000000000000ULL;
constexpr uint64_t D_ALL = 0x3ffffffffffffff9ULL;

namespace debug_quick {
// The categories the default printer may route, or more (a change of the
// printer's flags only adds to it; setting the default printer sets it
// exactly): a line of no such category is dropped at the caller, by a load
// and a test, without a call or a lock.
extern std::atomic<uint64_t> mask;
constexpr uint64_t MODIFIERS = D_NOHEADER | D_TERMLOG | D_NLS;
// The categories of m (a mask of modifiers only counts as D_ALWAYS).
constexpr uint64_t categories(uint64_t m) {
    return (m & ~MODIFIERS) != 0 ? (m & ~MODIFIERS) : D_ALWAYS;
}
inline bool dropped(uint64_t m) {
    return (mask.load(std::memory_order_acquire) & categories(m)) == 0;
}
// Whether the default printer writes or keeps a line of m (its lock taken).
bool routed(uint64_t m);
}  // namespace debug_quick

// Writes when a category of mask is enabled on the default printer (see
// Printer.h). D_NOHEADER leaves out the time-stamp header, D_TERMLOG echoes
// the line to stderr too; these and D_NLS are modifiers, not categories, and
// a mask without any category counts as D_ALWAYS. Positional arguments
// (%1$s) work in every format.
void dprintfx(uint64_t mask, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The catalog form, used with D_NLS in mask: the text is message number of
// catalog set in "miroz.cat" when the catalog has it (and its conversions
// match default_fmt's), else default_fmt.
void dprintfx(uint64_t mask, int set, int number, const char *default_fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vdprintfx(uint64_t mask, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Formats into buf (replacing it), whatever the printer's flags. flags: 2 =
// no header.
void dprintfToBuf(string &buf, int flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string &buf, int flags, int set, int number, const char *default_fmt, ...)
    __attribute__((format(printf, 5, 6)));
// True when a category of mask is enabled on the default printer (written
// or kept in its log buffer).
inline bool dprintf_flag_is_set(uint64_t mask) {
    return !debug_quick::dropped(mask) && debug_quick::routed(mask);
}
// Flushes the default printer and the standard streams.
void dprintf_clear();
// The program name messages print as their first argument: the name the
// program was started with unless set otherwise.
const char *dprintf_command();
void dprintf_set_command(const char *name);

// The exception routine for internal inconsistencies: logs the text with the
// source file and line and ends the process with exit status 1.
[[noreturn]] void mzexcept(const char *text, const char *source, int line);
#define MZ_EXCEPT(text) mzexcept((text), __FILE__, __LINE__)

// A line of a category that is off is dropped in line: its arguments are not
// evaluated and no call is made (the mask is evaluated twice). The
// functions are named (dprintfx) where the line is written.
#define dprintfx(mask, ...) \
    (debug_quick::dropped(mask) ? static_cast<void>(0) : (dprintfx)(mask, __VA_ARGS__))

#endif
