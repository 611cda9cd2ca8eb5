// What the reservation commands call to read their identifiers and times:
// reservation ids "[host.]rid[.r[.oid]]", dates and times
// "[mm/dd[/[cc]yy] ]HH:MM" in local time, and recurring starts in the
// crontab form "minute hour day_of_month month day_of_week", optionally
// followed in the same word by the first occurrence's date and time.
#ifndef COREMZ_RESERVATIONCMDSUPPORT_H
#define COREMZ_RESERVATIONCMDSUPPORT_H

#include <cstdint>
#include <memory>

#include "coremz/runtime/string.h"

class CrontabSchedule;

// The kinds parseReservationIdType gives.
enum {
    RESERVATION_ID_PLAIN = 1,       // "[host.]rid"
    RESERVATION_ID_MARKED = 2,      // "[host.]rid.r"
    RESERVATION_ID_OCCURRENCE = 3,  // "[host.]rid.r.oid"
    RESERVATION_ID_INVALID = 4      // no reservation id
};
int parseReservationIdType(const char *id);

// Completes id in place to "host.rid.r" (with ".oid" kept for an id that
// names an occurrence, whose number goes to *occurrence; -1 otherwise), the
// host being local_host when the id names none. -1 for a text that is no
// reservation id (id unchanged), else 0.
int formFullRid(string &id, const string &local_host, int *occurrence = nullptr);

// The id shortened to fit width characters: the host's domain taken off,
// then, when still longer, cut from the front (the number and "r" stay).
// width 0: unchanged.
string trunc_reservation_id(const string &id, int width);

// Seconds since the epoch of a date and time in local time; a missing date
// is today, a missing year this year, a two-digit year in 2000 to 2099.
// -1 when the text is not valid, after an explanation naming cmd (none
// when cmd is null).
int64_t cvt_dateTime_to_utc(const char *text, const char *cmd);

// 0 for a date, a time or both (digits with "/" or ":"), 1 for a crontab
// text (five fields and perhaps a date and time), -1 for neither.
int isRecurringReservation(const char *word);

// Splits a recurring start into its five crontab fields (joined by one
// blank) and the rest (the first occurrence, perhaps empty). Non-zero when
// the word has fewer than five fields.
int parseCmdTimeInput(string &crontab, string &first, const char *word);

// The schedule of a crontab text, numbered from now; null with *error set
// to 1 when the text is not a valid crontab (0 otherwise).
std::unique_ptr<CrontabSchedule> cvt_string_to_crontab(const char *text, int *error);

// 0 when the date and time first is one at which the schedule occurs.
int compareFirstOccurrence(const char *first, const CrontabSchedule *schedule);

#endif
