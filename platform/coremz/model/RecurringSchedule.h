// The occurrences of a recurring reservation: occurrence i starts at
// timeAtIndex(i) and lasts the reservation's duration. The schedule answers
// which occurrences a span of time touches.
//
// This form keeps the occurrence start times as a list; the two further
// arguments of the interrupt calls are passed through by the callers (the
// second is the setup lead: an occurrence's resources are chosen that long
// before its start, so a span ending after start - lead touches it).
//
// CrontabSchedule is the form users give: "minute hour day_of_month month
// day_of_week" in local time, numbered from its first occurrence at or
// after an anchor time.
#ifndef COREMZ_RECURRINGSCHEDULE_H
#define COREMZ_RECURRINGSCHEDULE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RecurringSchedule {
  public:
    RecurringSchedule() {}
    virtual ~RecurringSchedule() {}

    // The first occurrence that a span beginning at t touches: the first
    // whose end is after t; -1 when none.
    virtual int getFirstInterruptID(int64_t t, int64_t value, int lead) const;
    // The last occurrence that a span ending at t touches: the last whose
    // start minus the lead is before t; -1 when none.
    virtual int getLastInterruptID(int64_t t, int64_t value, int lead) const;
    // Start of occurrence i; 0 outside the schedule.
    virtual int64_t timeAtIndex(int i) const;
    // Start of the first occurrence at or after t; 0 when none.
    virtual int64_t nextOccurrence(int64_t t) const;
    // Number of the occurrence that starts at t; -1 when none does.
    virtual int indexAtTime(int64_t t) const;

    std::vector<int64_t> starts;
    int duration = 0;
};

class CrontabSchedule : public RecurringSchedule {
  public:
    // Parses text; null with error set when it does not parse or never
    // occurs. Occurrence 0 is the first at or after anchor.
    static std::unique_ptr<CrontabSchedule> parse(const char *text, int64_t anchor,
                                                  std::string &error);

    int64_t timeAtIndex(int i) const override;
    int64_t nextOccurrence(int64_t t) const override;
    int indexAtTime(int64_t t) const override;
    // value is the expiration (-1: none); an occurrence starting after it
    // does not count; lead is the setup lead.
    int getFirstInterruptID(int64_t t, int64_t expiration, int lead) const override;
    int getLastInterruptID(int64_t t, int64_t expiration, int lead) const override;
    // The first occurrence that includes t or starts after it (its end,
    // start + dur, after t); -1 when none before the expiration.
    int getFirstIncludeInterruptID(int64_t t, int64_t expiration, int dur) const;
    // Renumbers so that the first occurrence at or after t is index.
    void backOffFirst(int64_t t, int index);
    // Whether some occurrence, from its setup (start - lead) to its end,
    // overlaps [begin, end) before the expiration.
    bool isInterruptRecurringReservation(int64_t begin, int64_t end, int64_t expiration, int dur,
                                         int64_t lead) const;

    // The schedule's period: "hour", "day", "week", "month" or "year" (the
    // smallest span after which it repeats), and how many occurrences fall
    // in one period (for a month or a year: at most).
    const char *period() const;
    int occurrencesPerPeriod() const;
    const std::string &text() const { return _text; }

    // Fields as bit sets: minute 0-59, hour 0-23, day 1-31, month 1-12,
    // weekday 0-6 (Sunday 0; 7 is read as 0).
    uint64_t minutes = 0;
    uint32_t hours = 0;
    uint32_t days = 0;
    uint16_t months = 0;
    uint8_t weekdays = 0;
    bool any_day = true;      // day of month was "*"
    bool any_weekday = true;  // day of week was "*"

  private:
    bool dayMatches(int mday, int mon, int wday) const;
    int64_t search(int64_t t) const;  // 0: none within the horizon
    int64_t at(int i) const;          // with the cache held

    std::string _text;
    int64_t _anchor = 0;
    int _base = 0;  // index of the first occurrence at or after the anchor
    mutable std::mutex _m;
    mutable std::vector<int64_t> _cache;  // starts from the anchor on
};

// Whether occurrences of a and b (each from start - lead to start +
// duration) can ever overlap by their times of day and days.
bool checkHourOverlap(const CrontabSchedule &a, int lead_a, int dur_a, const CrontabSchedule &b,
                      int lead_b, int dur_b);
// Whether the two schedules do not repeat together (different periods or
// fields), so that a finite walk cannot prove they never meet.
bool checkMismatch(const CrontabSchedule &a, const CrontabSchedule &b);

#endif
