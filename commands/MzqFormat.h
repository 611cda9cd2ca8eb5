// Text helpers of the job queue query command's listings: catalog lines
// built in strings, dates, byte, time and count texts, and the task
// instance and adapter requirement texts with their bounds.
#ifndef COMMANDS_MZQFORMAT_H
#define COMMANDS_MZQFORMAT_H

#include <cstdint>
#include <string>
#include <vector>

#include "coremz/runtime/Rusage64.h"
#include "coremz/runtime/StdFormat.h"
#include "coremz/runtime/string.h"

struct MzqTaskInstRec;

// Message number of set formatted with the arguments; the catalog's text
// when it takes the same arguments as default_fmt, else default_fmt.
std::string mzqMsg(int set, int number, const char *default_fmt, ...)
    __attribute__((format(printf, 3, 4)));

// "%02d/%02d/%04d %02d:%02d" (form 1) or "%02d/%02d %02d:%02d" in local
// time.
std::string CreateTimeString(int64_t when, int form);
// The locale's date and time of when (any value, 0 included).
std::string NlsTime(int64_t when);
// "%2d/%-2d %02d:%02d" (month/day hour:minute) in local time: the short
// listings' Submitted and Start columns.
std::string ShortDateString(int64_t when);

// A column's text: padded with blanks to the width's magnitude, and cut to
// it where the width is positive (a negative width pads only).
std::string FitColumn(const std::string &text, int width);
// A column's width grown to len where len is larger, its sign kept.
void WidenColumn(int &width, size_t len);

// A byte count with a unit: "512 bytes", "1.5 kb", "2 mb", "1.25 gb" ...
// (up to three decimals, trailing zeros dropped). Form 2 and form 3 differ
// only in the text of counts below one kilobyte ("512" and "512 b").
string &AbbreviatedByteFormat2(string &out, int64_t bytes);
string &AbbreviatedByteFormat3(string &out, int64_t bytes);
// Limits: "undefined" when not set (negative), "unlimited" at or above the
// unlimited mark, else seconds as "hh:mm:ss (n seconds)", bytes
// abbreviated with the exact count ("2 mb (2097152 bytes)"), or the count.
string &FormatTimeLimit(string &out, int64_t seconds);
string &FormatByteLimit(string &out, int64_t bytes);
string &FormatUnitLimit(string &out, int64_t count);
// Whole seconds as "hh:mm:ss" ("d+hh:mm:ss" from one day on).
std::string format_time(int64_t seconds);

// The adapter requirement texts joined with ","; a joined text of 1019
// characters or more is cut to 1019 and "...)" added.
std::string FormatAdapterReqList(const std::vector<std::string> &reqs);
// One adapter usage text; above 128 characters it is cut to 123 and "...)"
// added.
std::string BoundAdapterText(const std::string &text);
// "host:task_id": the host without its domain, "null" when there is none,
// a host of 49 characters or more cut to 47 and "-".
std::string FormatTaskInstance(const MzqTaskInstRec *instance);

// The seventeen usage lines of the starter (starter true) or of the step.
std::string DisplayRusage(const rusage64 &u, bool starter);

#endif
