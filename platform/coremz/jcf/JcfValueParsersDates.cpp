/*
 * Reads a start date from one or two words and converts it to local time. A word with a colon is
 * read as a time and any other as a date, and each fills its own fields and flag in a shared
 * JcfStartDate. The conversion uses those flags to fill what was not given.
 */
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/jcf/JcfValueParsersText.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace jcf_text;

// ---- dates --------------------------------------------------------------

namespace {

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Leap years by the Gregorian rule: 2000 has a 29 February, 1900 does not. month must be 1 to
    // 12, as it indexes the table.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

bool parseDatePart(const std::string &s, JcfStartDate &d) {
    std::vector<std::string> p = splitAt(s, '/');
    long long m, day, y;
    if (p.size() != 3 || !digitsValue(p[0], m) || !digitsValue(p[1], day) || !digitsValue(p[2], y))
        return false;
    // Two-digit years pivot at 70: "69" is 2069 and "70" is 1970. The written length decides, so a
    // three-digit year is refused.
    if (p[2].size() == 2)
        y += y < 70 ? 2000 : 1900;
    else if (p[2].size() != 4)
        return false;
    // The month is tested first because daysInMonth relies on it.
    if (m < 1 || m > 12 || day < 1 || day > daysInMonth(static_cast<int>(y), static_cast<int>(m)))
        return false;
    d.hasDate = true;
    d.year = static_cast<int>(y);
    d.month = static_cast<int>(m);
    d.day = static_cast<int>(day);
    return true;
}

bool parseTimePart(const std::string &s, JcfStartDate &d) {
    std::vector<std::string> p = splitAt(s, ':');
    if (p.size() < 2 || p.size() > 3) return false;
    // Seconds left out stay 0, so "8:30" is 08:30:00.
    long long v[3] = {0, 0, 0};
    for (size_t i = 0; i < p.size(); ++i)
        if (!digitsValue(p[i], v[i]) || p[i].size() > 2) return false;
    if (v[0] > 23 || v[1] > 59 || v[2] > 59) return false;
    d.hasTime = true;
    d.hour = static_cast<int>(v[0]);
    d.minute = static_cast<int>(v[1]);
    d.second = static_cast<int>(v[2]);
    return true;
}

}  // namespace

bool jcfParseStartDate(const char *text, JcfStartDate &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    std::vector<std::string> w = words(s);
    JcfStartDate d;
    bool ok = !w.empty() && w.size() <= 2;
    for (size_t i = 0; ok && i < w.size(); ++i) {
        // The flags refuse a second date or a second time while allowing either order.
        if (w[i].find(':') != std::string::npos)
            ok = !d.hasTime && parseTimePart(w[i], d);
        else
            ok = !d.hasDate && parseDatePart(w[i], d);
    }
    if (!ok) {
        why.sprintf("\"%s\" is not a start date of the form mm/dd/yyyy hh:mm:ss", s.c_str());
        return false;
    }
    out = d;
    return true;
}

time_t JcfStartDate::toTime(time_t now) const {
    struct tm t;
    // Fills the fields with the day of now first. A time alone keeps that day, even if the result
    // is then earlier than now.
    localtime_r(&now, &t);
    if (hasDate) {
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
    }
    t.tm_hour = hasTime ? hour : 0;
    t.tm_min = hasTime ? minute : 0;
    t.tm_sec = hasTime ? second : 0;
    // -1 lets mktime work out whether daylight saving time applies on that day.
    t.tm_isdst = -1;
    return mktime(&t);
}
