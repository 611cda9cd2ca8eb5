/*
 * Answers which numbered occurrences of a schedule a time span touches, either from a plain list
 * of starts or from a five-field crontab text. The crontab form turns its fields into bit sets and
 * walks the local calendar to find the next start. Its indexed queries share a cache of the starts
 * found so far, guarded by one mutex, while nextOccurrence searches directly. Both forms rely on
 * starts in ascending order. The last functions compare two crontab schedules for possible
 * collisions.
 */
#include "coremz/model/RecurringSchedule.h"

#include <time.h>

#include <cstddef>

// With starts 100 and 200 and duration 50, t = 150 gives 1, because an occurrence ending exactly
// at t is over.
int RecurringSchedule::getFirstInterruptID(int64_t t, int64_t, int) const {
    for (std::size_t i = 0; i < starts.size(); i++)
        if (starts[i] + duration > t) return static_cast<int>(i);
    return -1;
}

// Walks backwards; with starts 100 and 200 and lead 30, t = 170 gives 0 and t = 171 gives 1.
int RecurringSchedule::getLastInterruptID(int64_t t, int64_t, int lead) const {
    for (std::size_t i = starts.size(); i-- > 0;)
        if (starts[i] - lead < t) return static_cast<int>(i);
    return -1;
}

int64_t RecurringSchedule::timeAtIndex(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= starts.size()) return 0;
    return starts[static_cast<std::size_t>(i)];
}

int64_t RecurringSchedule::nextOccurrence(int64_t t) const {
    for (int64_t s : starts)
        if (s >= t) return s;
    return 0;
}

int RecurringSchedule::indexAtTime(int64_t t) const {
    for (std::size_t i = 0; i < starts.size(); i++)
        if (starts[i] == t) return static_cast<int>(i);
    return -1;
}

// ------------------------------------------------------------ crontab form

namespace {

// Searches reach this many days ahead: long enough for the 29th of
// February on a given weekday.
const int HORIZON_DAYS = 366 * 29;
// At most this many occurrences are numbered.
const int MAX_INDEX = 4000000;

// One field: "*", or a comma list of n, a-b, each with an optional /step;
// "*/step" too. Values lo..hi; a 7 in the weekday field is Sunday.
bool parse_field(const std::string &f, int lo, int hi, uint64_t &bits, bool &any, bool weekday) {
    bits = 0;
    // Only a bare star sets any; a star with a step counts as a restriction in dayMatches.
    any = f == "*";
    size_t at = 0;
    // The test includes f.size() so that a trailing comma yields one more, empty item and is
    // rejected.
    while (at <= f.size()) {
        size_t comma = f.find(',', at);
        if (comma == std::string::npos) comma = f.size();
        std::string item = f.substr(at, comma - at);
        if (item.empty()) return false;
        int step = 1;
        size_t slash = item.find('/');
        if (slash != std::string::npos) {
            std::string s = item.substr(slash + 1);
            // At most three digits, so stoi cannot overflow.
            if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
            step = std::stoi(s);
            if (step < 1) return false;
            item = item.substr(0, slash);
        }
        // A weekday star ends at 6, since 7 would name Sunday a second time.
        int a = lo, b = weekday ? 6 : hi;
        if (item != "*") {
            size_t dash = item.find('-');
            std::string x = item.substr(0, dash);
            std::string y = dash == std::string::npos ? x : item.substr(dash + 1);
            for (const std::string *p : {&x, &y})
                if (p->empty() || p->size() > 2 ||
                    p->find_first_not_of("0123456789") != std::string::npos)
                    return false;
            a = std::stoi(x);
            b = std::stoi(y);
            // A single number with a step runs to the end of the range: 5/15 in minutes gives 5,
            // 20, 35 and 50.
            if (dash == std::string::npos && slash != std::string::npos) b = weekday ? 6 : hi;
            if (a < lo || b > hi || a > b) return false;
        }
        // Weekday 7 lands on bit 0, so 5-7 sets bits 5, 6 and 0.
        for (int v = a; v <= b; v += step) bits |= 1ULL << (weekday && v == 7 ? 0 : v);
        at = comma + 1;
    }
    return bits != 0;
}

int popcount(uint64_t v) { return __builtin_popcountll(v); }

}  // namespace

std::unique_ptr<CrontabSchedule> CrontabSchedule::parse(const char *text, int64_t anchor,
                                                        std::string &error) {
    std::vector<std::string> fields;
    std::string cur;
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == ' ' || *p == '\t') {
            if (!cur.empty()) fields.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) fields.push_back(cur);
    if (fields.size() != 5) {
        error = "the recurrence \"" + std::string(text ? text : "") +
                "\" does not have the five fields minute, hour, day of month, month and day of "
                "week";
        return nullptr;
    }
    auto s = std::make_unique<CrontabSchedule>();
    static const char *const names[] = {"minute", "hour", "day of month", "month", "day of week"};
    static const int lo[] = {0, 0, 1, 1, 0};
    static const int hi[] = {59, 23, 31, 12, 7};
    uint64_t bits[5];
    bool any[5];
    for (int i = 0; i < 5; i++) {
        if (!parse_field(fields[i], lo[i], hi[i], bits[i], any[i], i == 4)) {
            error = "the " + std::string(names[i]) + " field \"" + fields[i] +
                    "\" of the recurrence \"" + std::string(text) + "\" is not valid";
            return nullptr;
        }
    }
    // The narrowing casts lose nothing, since the parsed ranges end at bits 23, 31, 12 and 6.
    s->minutes = bits[0];
    s->hours = static_cast<uint32_t>(bits[1]);
    s->days = static_cast<uint32_t>(bits[2]);
    s->months = static_cast<uint16_t>(bits[3]);
    s->weekdays = static_cast<uint8_t>(bits[4]);
    s->any_day = any[2];
    s->any_weekday = any[4];
    s->_text = text;
    s->_anchor = anchor;
    // search reads the bit sets and day flags, so they must be filled first. This rejects a text
    // such as 0 0 30 2 *, which asks for 30 February.
    if (s->search(anchor) == 0) {
        error = "the recurrence \"" + std::string(text) + "\" never occurs";
        return nullptr;
    }
    return s;
}

bool CrontabSchedule::dayMatches(int mday, int mon, int wday) const {
    if (!(months & (1u << mon))) return false;
    const bool d = (days >> mday) & 1u;
    const bool w = (weekdays >> wday) & 1u;
    // Both day fields restricted: either may match.
    if (!any_day && !any_weekday) return d || w;
    // A starred field has all its bits set, so the other field decides alone.
    return d && w;
}

int64_t CrontabSchedule::search(int64_t t) const {
    time_t start = static_cast<time_t>(t);
    struct tm day;
    if (localtime_r(&start, &day) == nullptr) return 0;
    const int y = day.tm_year, mo = day.tm_mon, md = day.tm_mday;
    for (int d = 0; d < HORIZON_DAYS; d++) {
        // Noon stays clear of clock changes near midnight. mktime also normalizes the date, so 32
        // January becomes 1 February, and fills in the weekday.
        struct tm noon = {};
        noon.tm_year = y;
        noon.tm_mon = mo;
        noon.tm_mday = md + d;
        noon.tm_hour = 12;
        noon.tm_isdst = -1;
        if (mktime(&noon) == static_cast<time_t>(-1)) return 0;
        if (!dayMatches(noon.tm_mday, noon.tm_mon + 1, noon.tm_wday)) continue;
        for (int h = 0; h < 24; h++) {
            if (!((hours >> h) & 1u)) continue;
            for (int mi = 0; mi < 60; mi++) {
                if (!((minutes >> mi) & 1ULL)) continue;
                struct tm w = {};
                w.tm_year = noon.tm_year;
                w.tm_mon = noon.tm_mon;
                w.tm_mday = noon.tm_mday;
                w.tm_hour = h;
                w.tm_min = mi;
                w.tm_isdst = -1;
                // mktime rewrites w when the requested time does not exist, which the comparison
                // below detects.
                time_t v = mktime(&w);
                // A local time the clock skips (daylight saving begins)
                // does not occur.
                if (v == static_cast<time_t>(-1) || w.tm_hour != h || w.tm_min != mi ||
                    w.tm_mday != noon.tm_mday)
                    continue;
                // The first day can hold times before t, so those are passed over.
                if (static_cast<int64_t>(v) >= t) return static_cast<int64_t>(v);
            }
        }
    }
    return 0;
}

// Here k counts from the anchor, without _base. The cache grows one search at a time until it
// reaches k, so the caller must hold _m.
int64_t CrontabSchedule::at(int k) const {
    if (k < 0 || k >= MAX_INDEX) return 0;
    while (static_cast<int>(_cache.size()) <= k) {
        // Occurrences fall on whole minutes, so the next one is at least 60 seconds after the
        // last.
        int64_t from = _cache.empty() ? _anchor : _cache.back() + 60;
        int64_t v = search(from);
        if (v == 0) return 0;
        _cache.push_back(v);
    }
    return _cache[static_cast<size_t>(k)];
}

int64_t CrontabSchedule::timeAtIndex(int i) const {
    std::lock_guard<std::mutex> l(_m);
    return at(i - _base);
}

int64_t CrontabSchedule::nextOccurrence(int64_t t) const {
    // Minutes: an occurrence is at second 0.
    int64_t from = t % 60 == 0 ? t : t - ((t % 60) + 60) % 60 + 60;
    return search(from);
}

int CrontabSchedule::indexAtTime(int64_t t) const {
    std::lock_guard<std::mutex> l(_m);
    for (int k = 0; k < MAX_INDEX; k++) {
        int64_t v = at(k);
        // Starts ascend, so passing t proves that none equals it.
        if (v == 0 || v > t) return -1;
        if (v == t) return k + _base;
    }
    return -1;
}

// Anchor, base and cache change together, as cached starts belong to the old anchor. After an
// index of 5, timeAtIndex(4) gives 0.
void CrontabSchedule::backOffFirst(int64_t t, int index) {
    std::lock_guard<std::mutex> l(_m);
    _anchor = t;
    _base = index;
    _cache.clear();
}

int CrontabSchedule::getFirstIncludeInterruptID(int64_t t, int64_t expiration, int dur) const {
    std::lock_guard<std::mutex> l(_m);
    for (int k = 0; k < MAX_INDEX; k++) {
        int64_t v = at(k);
        if (v == 0 || (expiration != -1 && v > expiration)) return -1;
        if (v + dur > t) return k + _base;
    }
    return -1;
}

int CrontabSchedule::getFirstInterruptID(int64_t t, int64_t expiration, int) const {
    // The callee takes _m, which is not recursive, so it must not be locked here.
    return getFirstIncludeInterruptID(t, expiration, duration);
}

int CrontabSchedule::getLastInterruptID(int64_t t, int64_t expiration, int lead) const {
    std::lock_guard<std::mutex> l(_m);
    int last = -1;
    for (int k = 0; k < MAX_INDEX; k++) {
        int64_t v = at(k);
        // The first start that fails ends the walk, as later ones fail too. With lead 600, a start
        // at 10000 counts for t = 9401 but not for 9400.
        if (v == 0 || (expiration != -1 && v > expiration) || v - lead >= t) break;
        last = k + _base;
    }
    return last;
}

bool CrontabSchedule::isInterruptRecurringReservation(int64_t begin, int64_t end,
                                                      int64_t expiration, int dur,
                                                      int64_t lead) const {
    // Testing one occurrence is enough: if the first one ending after begin is set up too late,
    // later ones are as well. Both calls lock for themselves.
    int i = getFirstIncludeInterruptID(begin, expiration, dur);
    if (i == -1) return false;
    return timeAtIndex(i) - lead < end;
}

// Tests the longest period first, so the first restricted field decides: 0 9 * * 1 gives "week".
// Minutes play no part.
const char *CrontabSchedule::period() const {
    if (months != 0x1ffe) return "year";
    if (!any_day) return "month";
    if (!any_weekday) return "week";
    if (hours != 0xffffffu) return "day";
    return "hour";
}

int CrontabSchedule::occurrencesPerPeriod() const {
    // Kept as a string so that == compares text, not pointers.
    const std::string p = period();
    int n = popcount(minutes);
    if (p == "hour") return n;
    n *= popcount(hours);
    if (p == "day") return n;
    // For 0,30 9 * * 1-5 this gives 2 * 1 * 5 = 10.
    if (p == "week") return n * popcount(weekdays);
    int per_month = !any_day && !any_weekday ? 31 : (!any_day ? popcount(days) : 31);
    if (p == "month") return n * per_month;
    return n * per_month * popcount(months);
}

namespace {

// The windows [start - lead, start + dur) of a schedule's times of day, in
// seconds of the day; false when they reach a day or more.
bool day_windows(const CrontabSchedule &s, int lead, int dur,
                 std::vector<std::pair<int64_t, int64_t>> &out) {
    if (int64_t(lead) + dur >= 86400) return false;
    for (int h = 0; h < 24; h++) {
        if (!((s.hours >> h) & 1u)) continue;
        for (int m = 0; m < 60; m++) {
            if (!((s.minutes >> m) & 1ULL)) continue;
            int64_t at = h * 3600 + m * 60;
            out.push_back({at - lead, at + dur});
        }
    }
    return true;
}

}  // namespace

// Compares times of day only, so true can also come from schedules that share no date. A 20-minute
// window from 23:50, [85800, 87000), meets a 10-minute one from 00:05, [300, 900), once the latter
// is shifted by a day to [86700, 87300).
bool checkHourOverlap(const CrontabSchedule &a, int lead_a, int dur_a, const CrontabSchedule &b,
                      int lead_b, int dur_b) {
    std::vector<std::pair<int64_t, int64_t>> wa, wb;
    // A window of a day or more is taken as overlapping without a comparison.
    if (!day_windows(a, lead_a, dur_a, wa) || !day_windows(b, lead_b, dur_b, wb)) return true;
    // Compared on three days, so that windows across midnight meet too.
    for (const auto &x : wa)
        for (const auto &y : wb)
            for (int64_t shift : {-86400L, 0L, 86400L})
                if (x.first < y.second + shift && y.first + shift < x.second) return true;
    return false;
}

bool checkMismatch(const CrontabSchedule &a, const CrontabSchedule &b) {
    const std::string pa = a.period(), pb = b.period();
    if (pa != pb) return true;
    // Months and years vary in length, so even equal periods count as a mismatch here.
    return pa == "month" || pa == "year";
}
