// Usage lines written as their words. Each word of a line stands for one
// catalog message of the commands' shared vocabulary and is printed with a
// blank before it: "[ -q ] -t start_time" prints the messages " [", " -q",
// " ]", " -t" and " start_time", each by its own number, so that a catalog
// can translate every piece.
//
// A word "%N" stands for the caller's own piece N instead: a text the
// vocabulary lacks, or one that command numbers otherwise. A line break in
// the words is printed as it stands, without a blank. A word neither in the
// vocabulary nor the caller's is printed as plain text.
#ifndef COMMANDS_USAGEWORDS_H
#define COMMANDS_USAGEWORDS_H

#include <initializer_list>

#include "commands/CmdSupport.h"

void print_usage_words(const char *words, std::initializer_list<UsageText> own = {});

// The catalog piece of a vocabulary word (without its blank), or nullptr.
const UsageText *usage_word(const char *word, size_t length);

#endif
