// The option words of mzsummary: the -d section and -r report keywords and
// the dates of -s and -e.
#ifndef COMMANDS_MZSUMMARYFORMAT_H
#define COMMANDS_MZSUMMARYFORMAT_H

#include <cstdint>

// The value of a -d keyword (case ignored), -1 for any other word.
int summary_section_value(const char *word);
// The value of a -r keyword (case ignored), -1 for any other word.
int summary_report_value(const char *word);
// A date as MM/DD/YYYY, MM/DD/YY or a count of seconds since 1970: the
// start of that day in local time, or its last second with end_of_day
// (seconds are taken as they are). -1 when the text is none of these.
int64_t summary_date(const char *text, bool end_of_day);

#endif
