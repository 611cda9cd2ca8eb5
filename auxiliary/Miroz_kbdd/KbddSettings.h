// The keyboard daemon's two keywords, checked: polling_frequency (seconds
// between checks, default 5; 0 stops them) and polls_per_update (ticks
// between attempts to reach the display while it is not reached, default
// 24). Each reading appends its log lines ("Invalid ..." for a value that
// is not taken, then "Set ... to ...") to log.
#ifndef AUXILIARY_KBDDSETTINGS_H
#define AUXILIARY_KBDDSETTINGS_H

#include <string>

enum { KBDD_DEFAULT_POLLING_FREQUENCY = 5, KBDD_DEFAULT_POLLS_PER_UPDATE = 24 };

// value: the keyword's text, null when it is not set. A value that is no
// integer, is negative, or whose milliseconds do not fit an int gives the
// default.
int readPollingFrequency(const char *value, std::string &log);
// value as above; an empty value is the default without a message.
int readPollsPerUpdate(const char *value, std::string &log);

#endif
