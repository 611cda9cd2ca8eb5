// The occurrences of a recurring reservation: occurrence i starts at
// timeAtIndex(i) and lasts the reservation's duration. The schedule answers
// which occurrences a span of time touches.
//
// This form keeps the occurrence start times as a list; the two further
// arguments of the interrupt calls are passed through by the callers (the
// second is the setup lead: an occurrence's resources are chosen that long
// before its start, so a span ending after start - lead touches it).
#ifndef COREMZ_RECURRINGSCHEDULE_H
#define COREMZ_RECURRINGSCHEDULE_H

#include <cstdint>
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

    std::vector<int64_t> starts;
    int duration = 0;
};

#endif
