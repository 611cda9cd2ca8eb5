/*
 * Turns the words and dates given to the summary command into numbers. Section and report names go
 * through one case-blind table lookup and come back as bit values that can be combined; -1 stands
 * for a word or date that is not accepted.
 */
#include "commands/MzSummaryFormat.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct Word {
    const char *word;
    int value;
};

int lookup(const Word *words, size_t n, const char *w) {
    if (w == nullptr) return -1;
    for (size_t i = 0; i < n; i++)
        if (strcasecmp(words[i].word, w) == 0) return words[i].value;
    return -1;
}

bool all_digits(const char *t) {
    if (*t == '\0') return false;
    for (; *t; t++)
        if (!isdigit(static_cast<unsigned char>(*t))) return false;
    return true;
}

}  // namespace

// Each section has its own bit, and "all" is their sum: 1 + 2 + 4 and so on up to 1024 make 2047.
int summary_section_value(const char *w) {
    static const Word words[] = {{"all", 2047},  {"user", 1},      {"group", 2},
                                 {"class", 4},   {"account", 8},   {"unixgroup", 16},
                                 {"day", 32},    {"week", 64},     {"month", 128},
                                 {"jobid", 256}, {"jobname", 512}, {"allocated", 1024}};
    return lookup(words, sizeof words / sizeof words[0], w);
}

// "throughput" joins the three throughput bits, 4 + 8 + 16 = 28.
int summary_report_value(const char *w) {
    static const Word words[] = {{"all", 31},          {"numeric", 1},       {"resource", 2},
                                 {"avgthroughput", 4}, {"maxthroughput", 8}, {"minthroughput", 16},
                                 {"throughput", 28}};
    return lookup(words, sizeof words / sizeof words[0], w);
}

int64_t summary_date(const char *text, bool end_of_day) {
    if (text == nullptr) return -1;
    if (all_digits(text)) {
        // Twelve digits stay far below the 64-bit limit, so strtoll cannot overflow.
        if (strlen(text) > 12) return -1;
        return int64_t(strtoll(text, nullptr, 10));
    }
    int month = 0, day = 0, year = 0;
    char extra = 0;
    int digits_of_year = 0;
    const char *slash = strrchr(text, '/');
    if (slash != nullptr) digits_of_year = int(strlen(slash + 1));
    // The trailing %c catches leftover text: "1/2/2024x" converts four items and is refused.
    if (sscanf(text, "%d/%d/%d%c", &month, &day, &year, &extra) != 3) return -1;
    // Two-digit years turn at 70: 69 becomes 2069 and 70 becomes 1970.
    if (digits_of_year == 2)
        year += year < 70 ? 2000 : 1900;
    else if (digits_of_year != 4)
        return -1;
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970) return -1;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = end_of_day ? 23 : 0;
    tm.tm_min = end_of_day ? 59 : 0;
    tm.tm_sec = end_of_day ? 59 : 0;
    // -1 lets mktime work out whether daylight saving time applies on that day.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // A day the month does not have (02/30) comes back as another date.
    if (t < 0 || tm.tm_mday != day || tm.tm_mon != month - 1) return -1;
    return int64_t(t);
}
