/*
 * Turns the text of two settings into ints, with a default for text that is unset or not taken.
 * Both readers only append to the caller's log, and the value they return is logged last, whether
 * it was read or defaulted.
 */
#include "KbddSettings.h"

#include <climits>
#include <cstdio>

#include "coremz/runtime/string.h"

namespace {

void add_line(std::string &log, const char *fmt, const char *a, const char *b) {
    char line[512];
    snprintf(line, sizeof line, fmt, a, b);
    log += line;
}

void add_set(std::string &log, const char *name, int value) {
    char line[128];
    snprintf(line, sizeof line, "Set %s to %d\n", name, value);
    log += line;
}

}  // namespace

// An empty text is not unset here: it fails the integer check and logs the Invalid line.
int readPollingFrequency(const char *value, std::string &log) {
    int seconds = KBDD_DEFAULT_POLLING_FREQUENCY;
    if (value != nullptr) {
        string text(value);
        // Negative intervals and ones whose milliseconds overflow are no
        // interval at all.
        if (!text.isint() || text.toint() < 0 || text.toint() > INT_MAX / 1000)
            add_line(log, "Invalid \"%s\": %s. Using default.\n", "POLLING_FEQUENCY", value);
        else
            seconds = text.toint();
    }
    add_set(log, "POLLING_FREQENCY", seconds);
    return seconds;
}

// Any integer is taken whatever its sign, so "-1" gives -1; there is no range check as for the
// interval.
int readPollsPerUpdate(const char *value, std::string &log) {
    int polls = KBDD_DEFAULT_POLLS_PER_UPDATE;
    if (value != nullptr && *value != '\0') {
        string text(value);
        if (!text.isint())
            add_line(log, "Invalid \"POLLS_PER_UPDATE\": %s. Using default.\n%s", value, "");
        else
            polls = text.toint();
    }
    add_set(log, "POLLS_PER_UPDATE", polls);
    return polls;
}
