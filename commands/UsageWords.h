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

// One paragraph of an extended help: the words of its option line (as
// print_usage_words reads them, with the line breaks that follow them),
// the catalog text that describes the option, and the plain text after it.
struct OptionHelp {
    const char *words;
    UsageText text;
    const char *after = "\n\n";
};
void print_option_help(std::initializer_list<OptionHelp> paragraphs);

// Paragraphs several commands' help shares: the parts of a job step
// identifier (a line break after it), and those of a reservation
// identifier, without and with the occurrence of a recurring one.
extern const OptionHelp JOBSTEP_PARTS;
extern const OptionHelp RESERVATION_ID_PARTS;
extern const OptionHelp RESERVATION_ID_PARTS_WITH_OCCURRENCE;
// The closing note of the commands that make or change a reservation: a
// time out does not mean the request failed.
extern const OptionHelp TIME_OUT_NOTE;

// The catalog piece of a vocabulary word (without its blank), or nullptr.
const UsageText *usage_word(const char *word, size_t length);

#endif
