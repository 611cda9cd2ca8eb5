// Whole numbers in configuration values: the one reader that the global
// keywords (MzConfig::param_int) and the stanza keys (ConfigStanza::get_int)
// use, and the one form of the line that reports a value that cannot be used.
#ifndef COREMZ_CONFIGINT_H
#define COREMZ_CONFIGINT_H

#include <string>

enum ConfigIntResult {
    CONFIG_INT_UNSET = 0,  // null, empty or blank: the caller's default applies
    CONFIG_INT_OK = 1,     // one whole number within the bounds
    CONFIG_INT_BAD = -1,   // anything else
};

// Reads text as one decimal whole number with an optional sign and blanks
// around it, within [lo, hi]. On CONFIG_INT_OK the number is in out; on
// CONFIG_INT_BAD why says what is wrong ("is not a whole number", "is below
// the least value 1", "is above the largest value 65535").
ConfigIntResult parse_config_int(const char *text, long long lo, long long hi, long long &out,
                                 std::string &why);

// Logs (D_ALWAYS) a value that cannot be used, as
//   <file>, line <n>: <KEYWORD> = "<value>" <why>; <then>.
// file "" stands for a value the program itself set.
void report_config_value(const std::string &file, int line, const char *keyword,
                         const std::string &value, const std::string &why, const std::string &then);

// The "then" part for a default: "the default <n> is used".
std::string config_default_used(long long def);

// Seconds that a timer multiplies into milliseconds of an int stay at or
// below this (about 24 days), so that the product cannot overflow.
const int MAX_CONFIG_INTERVAL_SECONDS = 2000000;

#endif
