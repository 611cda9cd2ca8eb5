// The words of the reservation commands, for the tests that run them: the
// date and the time mzmkres and mzchres read, and the id mzmkres prints.
#ifndef TESTING_RESERVATIONWORDS_H
#define TESTING_RESERVATIONWORDS_H

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testing/RunCommand.h"

namespace mztest {

// The date and the time of t in local time, as two words ("mm/dd/yyyy",
// "HH:MM").
inline std::vector<std::string> date_and_time(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char date[16], clock[8];
    strftime(date, sizeof date, "%m/%d/%Y", &tm);
    strftime(clock, sizeof clock, "%H:%M", &tm);
    return {date, clock};
}

// The date and the time of a moment hours ahead, as two words.
inline std::vector<std::string> date_and_time_ahead(int hours) {
    return date_and_time(time(nullptr) + hours * 3600);
}

// The id mzmkres names when its whole output is the success line, or "".
inline std::string made_id(const Outcome &made) {
    std::smatch m;
    if (!std::regex_search(
            made.out, m,
            std::regex("^mzmkres: The reservation (\\S+) has been successfully made.\n$")))
        return "";
    return m[1].str();
}

}  // namespace mztest

#endif
