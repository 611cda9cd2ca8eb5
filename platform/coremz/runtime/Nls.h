// Character-set and time helpers of the messages.
#ifndef COREMZ_NLS_H
#define COREMZ_NLS_H

#include <ctime>

// Non-zero when text holds a character outside the ASCII set (a byte
// above 0x7f); 0 for a null or plain-ASCII text. program names the caller
// (for the messages of a caller that reports it).
int nls_verify_string(const char *program, const char *text);

// The time t in the locale's date and time format ("%c"), into buffer
// (at least NLS_TIME_SIZE bytes); buffer is returned. A time that cannot
// be converted gives "UNKNOWN".
enum { NLS_TIME_SIZE = 64 };
char *NLS_Time_r(char *buffer, time_t t);

// The text of message number of set in the catalog, or default_text when
// the catalog lacks it. The pointer stays valid until the process ends.
const char *mzcatgets(int set, int number, const char *default_text);

#endif
