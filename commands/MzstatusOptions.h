// The option exclusions of the machine status command: each option,
// when met, is refused after any of the options its row names (the check
// is one-sided).
#ifndef COMMANDS_MZSTATUSOPTIONS_H
#define COMMANDS_MZSTATUSOPTIONS_H

#include <string>

class MzstatusOptions {
  public:
    // The list text of the options that refuse opt when they came before
    // ("" for an option no other refuses).
    static const char *excludedBefore(char opt);
    // The 2512-039 message when opt comes after one of the options in
    // seen (the letters met so far), else "".
    static std::string refusal(char opt, const std::string &seen);
};

#endif
