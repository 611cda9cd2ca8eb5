// The option exclusions of the job queue query command. An option is
// checked when it is parsed, against the options seen before it; 'J' stands
// for a job list (-j or job and step operands).
#ifndef COMMANDS_MZQOPTIONS_H
#define COMMANDS_MZQOPTIONS_H

#include <string>

class MzqOptions {
  public:
    // The refusal of option opt after the options in seen: the message
    // (ending in a newline), or "" when opt is accepted. usage is set when
    // the short usage follows the message.
    static std::string refusal(char opt, const std::string &seen, bool &usage);
    // The checks after the last option, on every option seen.
    static std::string finalRefusal(const std::string &seen, bool &usage);
};

#endif
