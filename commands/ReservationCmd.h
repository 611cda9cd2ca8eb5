// What the reservation commands (mzmkres, mzrmres, mzbind, mzqres) share:
// the messages several of them print, the joining of the one or two words
// of a date and time, the lists of names of their options, and the report
// of a failed reservation call.
#ifndef COMMANDS_RESERVATIONCMD_H
#define COMMANDS_RESERVATIONCMD_H

#include <string>
#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class CmdFrontEnd;
class MzGetOpt;

namespace rescmd {

// The words of the last list option of opts, and whether any of them is a
// name (not empty).
struct Words {
    std::vector<std::string> words;
    bool any_name() const;
    // The names (the empty words left out), for a request.
    Vector<string> names() const;
};
Words take_list(MzGetOpt &opts);

// A message whose one argument is the command's name: its catalog set and
// number and its default text. Called like a function, it prints itself.
struct Message {
    int set;
    int number;
    const char *text;
    void operator()(const char *program) const;
};

// How the command refuses a list option: the message when no word follows
// it, the message when all its words are empty, and whether the usage
// follows the latter.
struct ListRefusals {
    Message no_words;
    Message no_names;
    bool usage_after_no_names = false;
};
// The names of the list option just returned by opts. A refusal prints its
// message, then the usage (always after no_words), and ends the command
// with 1.
Vector<string> take_names(CmdFrontEnd &fe, MzGetOpt &opts, const char *program,
                          void (*usage)(const char *), const ListRefusals &refusals);
// The same for a list whose missing words are 2512-848 naming what the
// option takes and the option (no_value: no_value_plain or no_value_a).
struct NamedListRefusals {
    void (*no_value)(const char *program, const char *what, const char *option);
    const char *what;
    const char *option;
    Message no_names;
    bool usage_after_no_names = false;
};
Vector<string> take_names(CmdFrontEnd &fe, MzGetOpt &opts, const char *program,
                          void (*usage)(const char *), const NamedListRefusals &refusals);
// The refusals of a group list option: 2512-848 "grouplist" in the plain
// form, then the group-list errors.
NamedListRefusals group_list(const char *option, bool usage_after_no_names = false);

// The words joined by one blank, blanks at the ends taken off.
std::string joined(const std::vector<std::string> &words);

// "%1$s: 2512-039 The %2$s option is not compatible with any of the
// following options: %3$s.\n"
void not_compatible(const char *program, const char *option, const char *others);
// 2512-848 in the A form ("A %3$s is required") or the plain form.
void no_value_a(const char *program, const char *what, const char *option);
void no_value_plain(const char *program, const char *what, const char *option);
// 2512-872 The argument for the option is missing or missing a blank.
void missing_argument(const char *program, const char *option);
extern const Message no_hostlist;            // 2512-250
extern const Message no_userlist;            // 2512-251
extern const Message host_list_errors;       // 2512-262
extern const Message user_list_errors;       // 2512-263
extern const Message group_list_errors;      // 2512-849
extern const Message no_partition_list;      // 2512-877
extern const Message partition_list_errors;  // 2512-878
extern const Message bad_binding_method;     // 2512-895
extern const Message bad_start;              // 2512-846

// After a failed call: "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s
// to check whether the request has been granted.\n" for -5; false for any
// other code (the caller prints its own failure message).
bool no_answer(const char *program, int rc, const char *call, const char *check_with);

// "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n"
// (set 45 in mzrmres and mzbind, 43 in mzchres).
void unable_to_complete(const char *program, int set, const char *call, int rc);

}  // namespace rescmd

#endif
