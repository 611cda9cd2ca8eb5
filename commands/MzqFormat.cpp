/*
 * Turns the numbers, times, limits and task instances of a listing into the text that is printed.
 * The size and limit helpers build on each other: a limit is first checked for a value that has a
 * word instead of a number, and otherwise shown in a readable form followed by the exact count.
 * DisplayRusage draws its labels through mzqMsg and its times through format_time. Column widths
 * carry a meaning in their sign, which FitColumn reads and WidenColumn keeps.
 */
#include "MzqFormat.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "MzqRecords.h"
#include "coremz/model/MzLimit.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/StdFormat.h"

namespace {

// Three decimals at most, without trailing zeros: 1.500 gives "1.5" and 2.000 gives "2". The zeros
// go first and stop at the point, so 10.000 becomes "10" and keeps its own zero.
std::string decimals(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", v);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Below 1024 the count is exact and small_unit follows it directly, so a caller that wants a space
// puts it in the unit. From 1024 on the loop runs at least once, which makes units[u] valid: 1536
// gives "1.5 kb".
std::string abbreviated(int64_t bytes, const char *small_unit) {
    static const char *units[] = {"kb", "mb", "gb", "tb", "pb", "eb"};
    if (bytes < 1024) return std::to_string(bytes) + small_unit;
    double v = double(bytes);
    int u = -1;
    while (v >= 1024.0 && u < 5) {
        v /= 1024.0;
        u++;
    }
    return decimals(v) + " " + units[u];
}

}  // namespace

// The arguments are read as the format says, with no check by type here, so each must match its
// conversion: c_str() for %s, a long long for %lld.
std::string mzqMsg(int set, int number, const char *default_fmt, ...) {
    string fmt = Catalog::message(set, number, default_fmt);
    va_list ap;
    va_start(ap, default_fmt);
    std::string out = std_vformat(fmt.data(), ap);
    va_end(ap);
    return out;
}

// Month and day are padded on opposite sides, so the slash and the time stay aligned: 5 March,
// 09:07 gives " 3/5  09:07".
std::string ShortDateString(int64_t when) {
    time_t t = time_t(when);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min);
    return buf;
}

// A positive width cuts and pads, a negative one only pads: "abcdefg" becomes "abcde" at 5 but
// stays whole at -5. Zero leaves the text as it is.
std::string FitColumn(const std::string &text, int width) {
    size_t mag = size_t(width < 0 ? -width : width);
    std::string r = text;
    if (width > 0 && r.size() > mag) r.resize(mag);
    if (r.size() < mag) r.append(mag - r.size(), ' ');
    return r;
}

// Only ever grows the width and keeps a negative sign, so a column that FitColumn must not cut
// stays that way: -5 with a length of 8 becomes -8.
void WidenColumn(int &width, size_t len) {
    int mag = width < 0 ? -width : width;
    if (int(len) > mag) mag = int(len);
    width = width < 0 ? -mag : mag;
}

std::string CreateTimeString(int64_t when, int form) {
    time_t t = time_t(when);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return "";
    char buf[64];
    if (form == 1)
        snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    else
        snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min);
    return buf;
}

std::string NlsTime(int64_t when) {
    // A time never set is no date at all.
    if (when <= 0) return "";
    char buf[NLS_TIME_SIZE];
    return NLS_Time_r(buf, time_t(when));
}

string &AbbreviatedByteFormat2(string &out, int64_t bytes) {
    out = abbreviated(bytes < 0 ? 0 : bytes, "").c_str();
    return out;
}

string &AbbreviatedByteFormat3(string &out, int64_t bytes) {
    out = abbreviated(bytes < 0 ? 0 : bytes, " b").c_str();
    return out;
}

// The day part appears only from 86400 seconds on: 93784 gives "1+02:03:04". A negative time
// counts as zero.
std::string format_time(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    int64_t days = seconds / 86400, rest = seconds % 86400;
    char buf[64];
    if (days > 0)
        snprintf(buf, sizeof buf, "%lld+%02lld:%02lld:%02lld", (long long)days,
                 (long long)(rest / 3600), (long long)(rest % 3600 / 60), (long long)(rest % 60));
    else
        snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", (long long)(rest / 3600),
                 (long long)(rest % 3600 / 60), (long long)(rest % 60));
    return buf;
}

namespace {
// A limit that has no number to show ("undefined" below zero, "unlimited" at
// the top) is worded into out; false for one that has.
bool limitWord(string &out, int64_t value) {
    // When this returns false, out is untouched and the caller has to fill it.
    if (value < 0)
        out = "undefined";
    else if (value >= MzLimit::UNLIMITED)
        out = "unlimited";
    else
        return false;
    return true;
}
}  // namespace

string &FormatTimeLimit(string &out, int64_t seconds) {
    if (!limitWord(out, seconds))
        out = (format_time(seconds) + " (" + std::to_string(seconds) + " seconds)").c_str();
    return out;
}

// Shows both forms, such as "1.5 kb (1536 bytes)" for 1536.
string &FormatByteLimit(string &out, int64_t bytes) {
    if (!limitWord(out, bytes)) {
        string abbr;
        AbbreviatedByteFormat3(abbr, bytes);
        out = (std::string(abbr.data()) + " (" + std::to_string(bytes) + " bytes)").c_str();
    }
    return out;
}

string &FormatUnitLimit(string &out, int64_t count) {
    if (!limitWord(out, count)) out = std::to_string(count).c_str();
    return out;
}

std::string FormatAdapterReqList(const std::vector<std::string> &reqs) {
    std::string out;
    for (size_t i = 0; i < reqs.size(); i++) {
        if (i) out += ',';
        out += reqs[i];
    }
    // A longer list ends up at 1019 + 4 = 1023 characters.
    if (out.size() > 1018) {
        out.resize(1019);
        out += "...)";
    }
    return out;
}

// Up to 128 characters stay whole; a longer text is cut to 123 + 4 = 127.
std::string BoundAdapterText(const std::string &text) {
    if (text.size() <= 128) return text;
    return text.substr(0, 123) + "...)";
}

// Gives host:task id, then the adapters after a second colon, separated by commas and each bounded
// on its own.
std::string FormatTaskInstance(const MzqTaskInstRec *instance) {
    if (instance == nullptr) return "";
    std::string host;
    if (!instance->has_machine || instance->machine.empty()) {
        host = "null";
    } else {
        // Without a dot, find returns npos and the whole name is kept. A host of 49 or more
        // characters becomes 47 and a '-'.
        host = instance->machine.substr(0, instance->machine.find('.'));
        if (host.size() >= 49) {
            host.resize(48);
            host[47] = '-';
        }
    }
    std::string out = host + ":" + std::to_string(instance->task_id);
    for (size_t i = 0; i < instance->adapters.size(); i++)
        out += (i == 0 ? ":" : ",") + BoundAdapterText(instance->adapters[i]);
    return out;
}

std::string DisplayRusage(const rusage64 &u, bool starter) {
    struct Line {
        int n_starter;
        const char *starter;
        int n_step;
        const char *step;
    };
    std::string out;
    int64_t total_sec = u.ru_utime.tv_sec + u.ru_stime.tv_sec;
    int64_t total_usec = u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    // Carries whole seconds out of the summed microseconds: 600000 + 500000 adds one second and
    // leaves 100000, which keeps the fraction within its six digits.
    if (total_usec > 999999) {
        total_sec += total_usec / 1000000;
        total_usec %= 1000000;
    }
    const Line times[] = {
        {515, "  Starter User Time: %1$s.%2$6.6d\n", 518, "     Step User Time: %1$s.%2$6.6d\n"},
        {516, "Starter System Time: %1$s.%2$6.6d\n", 519, "   Step System Time: %1$s.%2$6.6d\n"},
        {517, " Starter Total Time: %1$s.%2$6.6d\n", 520, "    Step Total Time: %1$s.%2$6.6d\n"},
    };
    const int64_t secs[] = {u.ru_utime.tv_sec, u.ru_stime.tv_sec, total_sec};
    const int64_t usecs[] = {u.ru_utime.tv_usec, u.ru_stime.tv_usec, total_usec};
    for (int i = 0; i < 3; i++) {
        const Line &l = times[i];
        out += mzqMsg(14, starter ? l.n_starter : l.n_step, starter ? l.starter : l.step,
                      format_time(secs[i]).c_str(), int(usecs[i]));
    }
    // Row i is printed with value 4 + i of rusage64_value, so the order of the rows ties each
    // label to its number. A new row also needs the loop's bound of 14 raised.
    const Line counters[] = {
        {466, "     Starter maxrss: %1$lld\n", 480, "        Step maxrss: %1$lld\n"},
        {467, "      Starter ixrss: %1$lld\n", 481, "         Step ixrss: %1$lld\n"},
        {468, "      Starter idrss: %1$lld\n", 482, "         Step idrss: %1$lld\n"},
        {469, "      Starter isrss: %1$lld\n", 483, "         Step isrss: %1$lld\n"},
        {470, "     Starter minflt: %1$lld\n", 484, "        Step minflt: %1$lld\n"},
        {471, "     Starter majflt: %1$lld\n", 485, "        Step majflt: %1$lld\n"},
        {472, "      Starter nswap: %1$lld\n", 486, "         Step nswap: %1$lld\n"},
        {473, "    Starter inblock: %1$lld\n", 487, "       Step inblock: %1$lld\n"},
        {474, "    Starter oublock: %1$lld\n", 488, "       Step oublock: %1$lld\n"},
        {475, "     Starter msgsnd: %1$lld\n", 489, "        Step msgsnd: %1$lld\n"},
        {476, "     Starter msgrcv: %1$lld\n", 490, "        Step msgrcv: %1$lld\n"},
        {477, "   Starter nsignals: %1$lld\n", 491, "      Step nsignals: %1$lld\n"},
        {478, "      Starter nvcsw: %1$lld\n", 492, "         Step nvcsw: %1$lld\n"},
        {479, "     Starter nivcsw: %1$lld\n", 493, "        Step nivcsw: %1$lld\n"},
    };
    for (int i = 0; i < 14; i++) {
        const Line &l = counters[i];
        out += mzqMsg(14, starter ? l.n_starter : l.n_step, starter ? l.starter : l.step,
                      (long long)rusage64_value(u, 4 + i));
    }
    return out;
}
