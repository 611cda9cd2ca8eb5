/*
 * Formats a dispatch time in epoch seconds, with 0 standing for no known time; each call fills a
 * buffer of its own, so threads share no text.
 */
#include "schedd/records/DispatchTimeText.h"

#include <ctime>

#include "coremz/runtime/Nls.h"

string dispatchTimeText(int64_t when) {
    if (when == 0) return string("UNKNOWN");
    char buf[NLS_TIME_SIZE];
    return string(NLS_Time_r(buf, static_cast<time_t>(when)));
}

string dispatchLogTime(int64_t when) {
    if (when == 0) return string("UNKNOWN");
    char buf[64];
    time_t t = static_cast<time_t>(when);
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv);
    return string(buf);
}
