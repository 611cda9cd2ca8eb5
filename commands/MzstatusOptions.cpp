/*
 * Turns each option's row of exclusions into both the test and the refusal message. refusal takes
 * the text from excludedBefore and reads the letter after every dash, so a row's wording is also
 * its rule.
 */
#include "commands/MzstatusOptions.h"

#include "commands/MzqFormat.h"

namespace {

const struct {
    char opt;
    const char *text;
} rows[] = {
    {'B', "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
    {'C', "-B, -F, -M, -P, -R, -b, -f, -l"},
    {'F', "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
    {'M', "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
    {'P', "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
    {'R', "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
    {'a', "-B, -C, -F, -M, -P, -R, -b, -f, -r"},
    {'b', "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
    {'f', "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
    {'h', "-b, -B, -P"},
    {'l', "-B, -C, -F, -M, -P, -R, -f, -r"},
    {'r', "-B, -C, -F, -M, -P, -R, -b, -f, -l"},
};

}  // namespace

const char *MzstatusOptions::excludedBefore(char opt) {
    for (const auto &r : rows)
        if (r.opt == opt) return r.text;
    return "";
}

// The check follows the order of the options: the R row names -M but the M row lacks -R, so
// refusal('R', "M") gives the message and refusal('M', "R") gives an empty string.
std::string MzstatusOptions::refusal(char opt, const std::string &seen) {
    std::string list = excludedBefore(opt);
    for (size_t i = 0; i + 1 < list.size(); i++) {
        if (list[i] != '-') continue;
        if (seen.find(list[i + 1]) == std::string::npos) continue;
        return mzqMsg(1, 36,
                      "%1$s: 2512-039 The -%2$c option is not compatible with any of the "
                      "following options: %3$s.\n",
                      "mzstatus", opt, list.c_str());
    }
    return "";
}
