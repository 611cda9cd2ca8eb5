/*
 * Turns the words given to a reservation command into ids, times and schedules. Ids are cut at
 * their dots and judged from the right end, so a host with any number of dots may stand in front;
 * completion and shortening use the same cut. A recurring start is cut at blanks, its first five
 * words making the crontab text and the rest the first occurrence, which can then be compared with
 * the parsed schedule. Nothing is kept between calls, but times depend on the clock and the
 * process's time zone.
 */
#include "coremz/api/ReservationCmdSupport.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/model/RecurringSchedule.h"
#include "coremz/runtime/debug.h"

namespace {

// Empty pieces are kept: "a..b" gives three and an empty text gives one. The result therefore has
// at least one element, which callers rely on when they index the last.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::vector<std::string> words(const char *text) {
    std::vector<std::string> out;
    std::istringstream in(text != nullptr ? text : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The default limit of 9 digits keeps a later std::stoi in range, as 999999999 fits an int.
bool all_digits(const std::string &s, size_t max = 9) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Checks the characters only. A minute of 61 passes here and is left for CrontabSchedule::parse to
// refuse.
bool crontab_field(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && std::strchr("*,-/", c) == nullptr)
            return false;
    return true;
}

void explain(const char *cmd, const char *text, const char *why) {
    if (cmd == nullptr) return;
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: The time \"%s\" is not valid: %s.\n", cmd, text, why);
}

}  // namespace

int parseReservationIdType(const char *id) {
    if (id == nullptr || *id == '\0') return RESERVATION_ID_INVALID;
    std::vector<std::string> parts = split(id, '.');
    for (const std::string &p : parts)
        if (p.empty()) return RESERVATION_ID_INVALID;
    const size_t n = parts.size();
    // Must be tried before the plain form, because "5.r.3" also ends in digits and would pass as
    // reservation 3 on host "5.r".
    if (n >= 3 && all_digits(parts[n - 1]) && parts[n - 2] == "r" && all_digits(parts[n - 3]))
        return RESERVATION_ID_OCCURRENCE;
    if (n >= 2 && parts[n - 1] == "r" && all_digits(parts[n - 2])) return RESERVATION_ID_MARKED;
    if (all_digits(parts[n - 1])) return RESERVATION_ID_PLAIN;
    return RESERVATION_ID_INVALID;
}

int formFullRid(string &id, const string &local_host, int *occurrence) {
    if (occurrence != nullptr) *occurrence = -1;
    const int kind = parseReservationIdType(id.data());
    if (kind == RESERVATION_ID_INVALID) return -1;
    std::vector<std::string> parts = split(id.data(), '.');
    std::string full;
    switch (kind) {
        case RESERVATION_ID_PLAIN:
            // The number of parts tells whether a host is named: a bare id has one part when
            // plain, two when marked and three with an occurrence. Anything more is the host,
            // which is kept.
            full = parts.size() == 1 ? std::string(local_host.data()) + "." + parts[0] + ".r"
                                     : std::string(id.data()) + ".r";
            break;
        case RESERVATION_ID_MARKED:
            full = parts.size() == 2 ? std::string(local_host.data()) + "." + id.data()
                                     : std::string(id.data());
            break;
        default:
            full = parts.size() == 3 ? std::string(local_host.data()) + "." + id.data()
                                     : std::string(id.data());
            if (occurrence != nullptr) *occurrence = std::stoi(parts.back());
            break;
    }
    id = string(full.c_str());
    return 0;
}

string trunc_reservation_id(const string &id, int width) {
    if (width <= 0) return id;
    std::vector<std::string> parts = split(id.data(), '.');
    // The number is the part before "r"; the host is everything before it.
    size_t r = parts.size();
    // Searches from the right, so a host label that happens to be "r" is not taken for the marker.
    // Stopping at index 1 keeps parts[i - 1] valid.
    for (size_t i = parts.size(); i-- > 1;)
        if (parts[i] == "r" && all_digits(parts[i - 1])) {
            r = i;
            break;
        }
    std::string out;
    // With r at 2 or more there is a host before the number. For "here.example.com.5.r" r is 4,
    // and the result is "here" followed by ".5" and ".r". The domain goes for any positive width,
    // even when the whole id would fit.
    if (r < parts.size() && r >= 2) {
        out = parts[0];
        for (size_t i = r - 1; i < parts.size(); i++) out += "." + parts[i];
    } else {
        out = id.data();
    }
    if (out.size() > size_t(width)) out = out.substr(out.size() - size_t(width));
    return string(out.c_str());
}

int64_t cvt_dateTime_to_utc(const char *text, const char *cmd) {
    std::vector<std::string> w = words(text);
    if (w.empty() || w.size() > 2) {
        explain(cmd, text != nullptr ? text : "", "give a date and a time, or a time");
        return -1;
    }
    // The time is the last word, whether or not a date stands before it.
    const std::string &clock = w.back();
    size_t colon = clock.find(':');
    if (colon == std::string::npos || !all_digits(clock.substr(0, colon), 2) ||
        clock.size() - colon - 1 != 2 || !all_digits(clock.substr(colon + 1), 2)) {
        explain(cmd, text, "the time of day must be HH:MM");
        return -1;
    }
    int hour = std::stoi(clock.substr(0, colon)), minute = std::stoi(clock.substr(colon + 1));
    if (hour > 23 || minute > 59) {
        explain(cmd, text, "the hour must be 0 to 23 and the minute 0 to 59");
        return -1;
    }
    time_t now = time(nullptr);
    struct tm tm;
    // Today's fields are the defaults: a missing date or year simply leaves them as they are.
    localtime_r(&now, &tm);
    if (w.size() == 2) {
        std::vector<std::string> d = split(w[0], '/');
        if (d.size() < 2 || d.size() > 3 || !all_digits(d[0], 2) || !all_digits(d[1], 2) ||
            (d.size() == 3 && !(all_digits(d[2], 4) && (d[2].size() == 2 || d[2].size() == 4)))) {
            explain(cmd, text, "the date must be mm/dd[/[cc]yy]");
            return -1;
        }
        int month = std::stoi(d[0]), day = std::stoi(d[1]);
        if (month < 1 || month > 12 || day < 1 || day > 31) {
            explain(cmd, text, "the month must be 1 to 12 and the day 1 to 31");
            return -1;
        }
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        if (d.size() == 3) {
            int year = std::stoi(d[2]);
            // "30" becomes 2030 and so a tm_year of 130.
            if (d[2].size() == 2) year += 2000;
            tm.tm_year = year - 1900;
        }
    }
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    // Lets mktime work out daylight saving for the date asked for; the flag copied from now could
    // put a date in another season an hour off.
    tm.tm_isdst = -1;
    // mktime rolls impossible days over instead of failing: 02/30/2030 comes back as March 2.
    // Comparing day and month with what was asked finds that.
    const int want_mday = tm.tm_mday, want_mon = tm.tm_mon;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) || tm.tm_mday != want_mday || tm.tm_mon != want_mon) {
        explain(cmd, text, "no such day");
        return -1;
    }
    return static_cast<int64_t>(t);
}

int isRecurringReservation(const char *word) {
    std::vector<std::string> w = words(word);
    if (w.size() >= 5) {
        // Only the first five words are tested; what follows them is not looked at here. Five or
        // more words that fail the test end as -1 through the size check below.
        bool cron = true;
        for (int i = 0; i < 5 && cron; i++) cron = crontab_field(w[i]);
        if (cron) return 1;
    }
    // A date, a time, or both.
    if (w.empty() || w.size() > 2) return -1;
    for (const std::string &x : w) {
        // Form only: "99:99" gives 0 too, and its range is left to cvt_dateTime_to_utc. "0930" is
        // refused for having no separator.
        if (x.find_first_not_of("0123456789/:") != std::string::npos) return -1;
        if (x.find_first_of("/:") == std::string::npos) return -1;
    }
    return 0;
}

int parseCmdTimeInput(string &crontab, string &first, const char *word) {
    std::vector<std::string> w = words(word);
    // Returns before either output is touched, so the caller's strings keep their old contents.
    if (w.size() < 5) return 1;
    std::string c, f;
    for (size_t i = 0; i < w.size(); i++) {
        std::string &part = i < 5 ? c : f;
        if (!part.empty()) part += " ";
        part += w[i];
    }
    crontab = string(c.c_str());
    first = string(f.c_str());
    return 0;
}

std::unique_ptr<CrontabSchedule> cvt_string_to_crontab(const char *text, int *error) {
    std::string why;
    // A null text is parsed as an empty one. The parser's reason in why is not passed on; callers
    // learn only of success or failure.
    std::unique_ptr<CrontabSchedule> s = CrontabSchedule::parse(
        text != nullptr ? text : "", static_cast<int64_t>(time(nullptr)), why);
    if (error != nullptr) *error = s == nullptr ? 1 : 0;
    return s;
}

int compareFirstOccurrence(const char *first, const CrontabSchedule *schedule) {
    if (schedule == nullptr) return 1;
    int64_t t = cvt_dateTime_to_utc(first, nullptr);
    if (t < 0) return 1;
    // An occurrence falling exactly on t is expected back as t itself; any later result means that
    // the schedule skips t. A null schedule and an unreadable date count as no match.
    return schedule->nextOccurrence(t) == t ? 0 : 1;
}
