#include "coremz/model/RecurringSchedule.h"

#include <cstddef>

int RecurringSchedule::getFirstInterruptID(int64_t t, int64_t, int) const {
    for (std::size_t i = 0; i < starts.size(); i++)
        if (starts[i] + duration > t) return static_cast<int>(i);
    return -1;
}

int RecurringSchedule::getLastInterruptID(int64_t t, int64_t, int lead) const {
    for (std::size_t i = starts.size(); i-- > 0;)
        if (starts[i] - lead < t) return static_cast<int>(i);
    return -1;
}

int64_t RecurringSchedule::timeAtIndex(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= starts.size()) return 0;
    return starts[static_cast<std::size_t>(i)];
}
