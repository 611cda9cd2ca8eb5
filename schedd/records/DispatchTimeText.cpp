#include "schedd/records/DispatchTimeText.h"

#include <ctime>

#include "coremz/runtime/Nls.h"

string dispatchTimeText(int64_t when) {
    if (when == 0) return string("UNKNOWN");
    char buf[NLS_TIME_SIZE];
    return string(NLS_Time_r(buf, static_cast<time_t>(when)));
}
