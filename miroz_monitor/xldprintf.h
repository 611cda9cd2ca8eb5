// The interface's one message routine and the message area's log and
// snapshot files.
//
// Every message goes through xmiroz_dprintf: it is dropped unless one of
// its categories is enabled in DebugFlags, gets a time stamp unless
// D_NOHEADER is in the call or in DebugFlags, and then goes to the
// external routine (the message area, once cmd_init installed it) or to
// DebugFP (standard output before that).
#ifndef MIROZ_MONITOR_XLDPRINTF_H
#define MIROZ_MONITOR_XLDPRINTF_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "coremz/runtime/debug.h"

// Every category but D_NOHEADER, D_TERMLOG and the two reserved ones.
constexpr uint64_t D_ALL_GUI = 0x3ffffffffffffff9ULL;

// A catalog message without time stamp, with one, plain text without and
// with one.
constexpr uint64_t MSG_NLS = D_ALWAYS | D_NOHEADER | D_NLS;
constexpr uint64_t MSG_NLS_STAMP = D_ALWAYS | D_NLS;
constexpr uint64_t MSG_TEXT = D_ALWAYS | D_NOHEADER;
constexpr uint64_t MSG_TEXT_STAMP = D_ALWAYS;

extern uint64_t DebugFlags;
extern FILE *DebugFP;
// The consumer of formatted messages (null: messages go to DebugFP).
extern void (*ExternDprintfRoutine)(const char *text);

// Catalog call: set, number and the default text, then its arguments.
void xmiroz_dprintf_nls(uint64_t categories, int set, int number, const char *deftext, ...)
    __attribute__((format(printf, 4, 5)));
// Plain call: the format and its arguments.
void xmiroz_dprintf(uint64_t categories, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The external routine cmd_init installs: the message area when it
// exists, else standard error.
void xtressik_dprintf(const char *text);

// The time stamp of a message, "%m/%d %02H:%02M:%02S" of the local time.
std::string message_time_stamp(time_t when);

// The message area's log state.
struct MessageLog {
    std::string path;
    FILE *file = nullptr;
    int flag = 0;
};
extern MessageLog message_log;
extern std::string Default_Log_File;
extern std::string Default_Snapshot_File;

// A path that does not begin with "/" is taken relative to the start-up
// directory.
std::string startup_relative(const std::string &path);
void message_logger(const std::string &path);
void Main_Init_Log(const char *logfile, const char *snapfile, int logging);
// "End Logging to File".
void message_no_logging();
// Writes the given text (the message area's) to the file.
void snapshot_log(const std::string &path, const std::string &text);
// Toggles the bits of one debug category (the "Debug2" entries).
void debug_toggle(uint64_t value);

#endif
