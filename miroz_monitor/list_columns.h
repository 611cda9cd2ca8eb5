// The columns of the job and machine lists' lines: each a blank, then the
// value in its width.
#ifndef MIROZ_MONITOR_LIST_COLUMNS_H
#define MIROZ_MONITOR_LIST_COLUMNS_H

#include <cstdio>
#include <string>

// A text padded and cut to w after a leading blank.
inline std::string text_col(const std::string &v, int w) {
    std::string s = " " + v.substr(0, static_cast<size_t>(w));
    s.resize(static_cast<size_t>(w) + 1, ' ');
    return s;
}

// " " and a number right-aligned in w.
inline std::string num_col(long long v, int w) {
    char buf[64];
    snprintf(buf, sizeof buf, " %*lld", w, v);
    return buf;
}

#endif
