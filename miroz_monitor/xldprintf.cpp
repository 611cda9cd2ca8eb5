/*
 * Formats and delivers the interface's messages, and opens, closes and writes the log and snapshot
 * files. Both printing calls end in vdprintf_any, which filters on DebugFlags, adds the stamp and
 * hands one finished line to emit. The file functions report success and failure through the same
 * route, so their messages obey the same flags and reach the same consumer. message_log is shared
 * state: flag is 1 only while file is open, and the two are changed together.
 */
#include "miroz_monitor/xldprintf.h"

#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include "coremz/runtime/Nls.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"

uint64_t DebugFlags = D_ALWAYS;
FILE *DebugFP = stderr;
void (*ExternDprintfRoutine)(const char *text) = nullptr;
MessageLog message_log;
std::string Default_Log_File = "xmiroz.log";
std::string Default_Snapshot_File = "xmiroz.snapshot";

namespace {

// Formats in two passes: the first only measures, the second writes into a buffer of that size
// plus the terminator. A va_list cannot be walked twice, so the measuring pass uses a copy. An
// empty result or a formatting error gives an empty string.
std::string vformat(const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), format, ap);
    return std::string(buf.data(), static_cast<size_t>(n));
}

void emit(const std::string &text) {
    if (ExternDprintfRoutine != nullptr) {
        ExternDprintfRoutine(text.c_str());
    } else if (DebugFP != nullptr) {
        fputs(text.c_str(), DebugFP);
        // Flushed per message, so the text does not wait in the buffer if the program ends
        // abruptly.
        fflush(DebugFP);
    }
}

void vdprintf_any(uint64_t categories, const char *format, va_list ap) {
    if ((categories & DebugFlags) == 0) return;
    // The child reaper logs too: keep its line from cutting into this one.
    sigset_t all, old;
    sigfillset(&all);
    // SIGHUP and SIGQUIT stay deliverable while the line is built and written; the other signals
    // that can be blocked wait until the old mask is back.
    sigdelset(&all, SIGHUP);
    sigdelset(&all, SIGQUIT);
    sigprocmask(SIG_BLOCK, &all, &old);
    std::string line;
    if (((categories | DebugFlags) & D_NOHEADER) == 0)
        line = message_time_stamp(time(nullptr)) + " ";
    line += vformat(format, ap);
    emit(line);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

std::string message_time_stamp(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    // Two digits per field make 14 characters, as in "01/05 03:04:09", and the terminator is the
    // 15th. A longer format needs a larger buffer, or strftime returns 0.
    char buf[15];
    size_t n = strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

void xmiroz_dprintf_nls(uint64_t categories, int set, int number, const char *deftext, ...) {
    // Tested here as well as in vdprintf_any, so that a dropped message costs no catalog lookup.
    if ((categories & DebugFlags) == 0) return;
    // The catalog's text when it has one, else the default.
    const char *text = mzcatgets(set, number, deftext);
    va_list ap;
    va_start(ap, deftext);
    vdprintf_any(categories, text, ap);
    va_end(ap);
}

void xmiroz_dprintf(uint64_t categories, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vdprintf_any(categories, format, ap);
    va_end(ap);
}

void xtressik_dprintf(const char *text) {
    if (tkMessageAreaExists())
        tkAddText(text);
    else
        fputs(text, stderr);
}

std::string startup_relative(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    return Startup_Dir + "/" + path;
}

void message_logger(const std::string &name) {
    // The old log is closed and the state reset before the new file is opened, so a failed open
    // leaves logging off instead of going on in the old file.
    if (message_log.flag && message_log.file != nullptr) fclose(message_log.file);
    message_log.file = nullptr;
    message_log.flag = 0;
    std::string path = startup_relative(name);
    message_log.path = path;
    Default_Log_File = path;
    message_log.file = fopen(path.c_str(), "a+");
    if (message_log.file != nullptr) {
        message_log.flag = 1;
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 9, "Logging started to %s\n", path.c_str());
    } else {
        // errno is saved first, because the message call may change it.
        int err = errno;
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 1, 6,
                           "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n", "xmiroz",
                           path.c_str(), static_cast<long>(err));
    }
}

void Main_Init_Log(const char *logfile, const char *snapfile, int logging) {
    // A null name keeps the current default.
    if (logfile != nullptr) Default_Log_File = logfile;
    if (snapfile != nullptr) Default_Snapshot_File = snapfile;
    if (logging) message_logger(std::string(Default_Log_File));
}

void message_no_logging() {
    if (!message_log.path.empty())
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 11, "Message logging to %s has stopped.\n",
                           message_log.path.c_str());
    else
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 10, "Message logging has stopped.\n");
    // The message above goes out before this point because it needs the path, which is cleared
    // here.
    if (message_log.flag && message_log.file != nullptr) fclose(message_log.file);
    message_log.file = nullptr;
    message_log.path.clear();
    message_log.flag = 0;
}

void snapshot_log(const std::string &name, const std::string &text) {
    std::string path = startup_relative(name);
    FILE *f = fopen(path.c_str(), "w+");
    if (f == nullptr) {
        int err = errno;
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 1, 6,
                           "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d\n", "xmiroz",
                           path.c_str(), err);
        return;
    }
    // Keeps the name as given, not the resolved path, and only once the file could be opened.
    Default_Snapshot_File = name;
    // The flush brings out write errors that buffering would hide until fclose, such as a full
    // disk.
    if (fwrite(text.data(), 1, text.size(), f) != text.size() || fflush(f) != 0)
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 1, 16, "%1$s: 2512-016 Unable to write file %2$s\n",
                           "xmiroz", path.c_str());
    fclose(f);
}

void debug_toggle(uint64_t value) {
    // One bit of value already set is enough to clear them all. The message goes out before the
    // change, so it follows the old flags: switching D_NOHEADER on is still announced with a
    // stamp.
    if (DebugFlags & value) {
        xmiroz_dprintf(D_ALWAYS, "Unsetting debug flag\n");
        DebugFlags &= ~value;
    } else {
        xmiroz_dprintf(D_ALWAYS, "Setting debug flag\n");
        DebugFlags |= value;
    }
}
