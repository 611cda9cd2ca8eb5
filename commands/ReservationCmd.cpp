/*
 * Turns the words of a list option into the names a request carries, or refuses the option and
 * ends the command with status 1, and prints the messages the reservation commands have in common.
 * Both take_names overloads go through take_names_or_refuse, which reads the words with take_list,
 * tests them with any_name and returns names(); they differ in how they report a list without
 * words. The messages go out through dprintfx, either from the fixed Message constants or from
 * functions that fill in an option, a call or a return code.
 */
#include "commands/ReservationCmd.h"

#include <cstdlib>

#include "commands/CmdFrontEnd.h"
#include "commands/MzGetOpt.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/debug.h"

namespace rescmd {

namespace {
// With D_NLS among the flags, the calls here pass a catalog set and number ahead of the default
// text.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
}  // namespace

// False for a list without words as well, so take_names_or_refuse has to test for that case first
// to print the right message.
bool Words::any_name() const {
    for (const std::string &w : words)
        if (!w.empty()) return true;
    return false;
}

Vector<string> Words::names() const {
    Vector<string> out(0, 5);
    for (const std::string &w : words)
        if (!w.empty()) out.insert(string(w.c_str()));
    return out;
}

// The words are copied into std::string before freelist releases the array, so the result does not
// depend on memory of opts. The array ends at a null pointer, and a null array gives no words.
Words take_list(MzGetOpt &opts) {
    Words w;
    char **list = opts.list();
    for (char **p = list; p != nullptr && *p != nullptr; p++) w.words.push_back(*p);
    MzGetOpt::freelist(list);
    return w;
}

namespace {

// The words {"", "a"} yield the one name a, {"", ""} gets no_names, and an empty list gets
// no_words. Each refusal relies on finish not returning: if it came back, an empty list would go
// on to the no_names message too, since any_name is false for it.
template <class NoWords>
Vector<string> take_names_or_refuse(CmdFrontEnd &fe, MzGetOpt &opts, const char *program,
                                    void (*usage)(const char *), NoWords no_words,
                                    const Message &no_names, bool usage_after_no_names) {
    Words w = take_list(opts);
    if (w.words.empty()) {
        no_words();
        usage(program);
        fe.finish(1);
    }
    if (!w.any_name()) {
        no_names(program);
        if (usage_after_no_names) usage(program);
        fe.finish(1);
    }
    return w.names();
}

}  // namespace

Vector<string> take_names(CmdFrontEnd &fe, MzGetOpt &opts, const char *program,
                          void (*usage)(const char *), const ListRefusals &refusals) {
    // The lambda may capture by reference because it is called, if at all, before this call
    // returns.
    return take_names_or_refuse(
        fe, opts, program, usage, [&] { refusals.no_words(program); }, refusals.no_names,
        refusals.usage_after_no_names);
}

Vector<string> take_names(CmdFrontEnd &fe, MzGetOpt &opts, const char *program,
                          void (*usage)(const char *), const NamedListRefusals &refusals) {
    return take_names_or_refuse(
        fe, opts, program, usage,
        [&] { refusals.no_value(program, refusals.what, refusals.option); }, refusals.no_names,
        refusals.usage_after_no_names);
}

// The result keeps the option pointer itself, so the text must outlive it; a string literal does.
NamedListRefusals group_list(const char *option, bool usage_after_no_names) {
    return {no_value_plain, "grouplist", option, group_list_errors, usage_after_no_names};
}

// A date and a time given as two words, 01/02/2031 and 10:00, become "01/02/2031 10:00". Only the
// ends are trimmed: an empty word between two others leaves two blanks in the middle.
std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words) {
        // Testing out rather than the position means that empty words at the front add no blank.
        if (!out.empty()) out += " ";
        out += w;
    }
    size_t b = out.find_first_not_of(" \t");
    // Nothing but blanks, or no words at all. Returning here keeps npos out of the length computed
    // below.
    if (b == std::string::npos) return "";
    size_t e = out.find_last_not_of(" \t");
    // Both positions are inclusive, hence the + 1: for " 10:00 " b is 1 and e is 5, which gives 5
    // characters.
    return out.substr(b, e - b + 1);
}

void not_compatible(const char *program, const char *option, const char *others) {
    dprintfx(MSG, 1, 36,
             "%1$s: 2512-039 The %2$s option is not compatible with any of the following "
             "options: %3$s.\n",
             program, option, others);
}

void no_value_a(const char *program, const char *what, const char *option) {
    // The numbered placeholders take their arguments by position, so what is passed twice, once
    // for %2$s and once for %3$s.
    dprintfx(MSG, 43, 3,
             "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
             program, what, what, option);
}

void no_value_plain(const char *program, const char *what, const char *option) {
    dprintfx(MSG, 43, 3,
             "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
             program, what, what, option);
}

void missing_argument(const char *program, const char *option) {
    dprintfx(MSG, 43, 27,
             "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n",
             program, option);
}

void Message::operator()(const char *program) const { dprintfx(MSG, set, number, text, program); }

const Message no_hostlist{
    14, 328,
    "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"};
const Message no_userlist{
    14, 329,
    "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"};
const Message no_partition_list{45, 3,
                                "%1$s: 2512-877 A base_partition_list was not specified. A "
                                "base_partition_list is required with the -B option.\n"};
const Message partition_list_errors{45, 4,
                                    "%1$s: 2512-878 Encountered one or more errors while "
                                    "processing the list of base partition names.\n"};
const Message host_list_errors{
    14, 333,
    "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n"};
const Message user_list_errors{
    14, 334,
    "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n"};
const Message group_list_errors{
    43, 4,
    "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n"};
const Message bad_binding_method{43, 4,
                                 "%1$s: 2512-895 The binding method must be soft or firm.\n"};
const Message bad_start{
    43, 30,
    "%1$s: 2512-846 Either the start time was not specified or the time format is not valid.\n"
    "     For a one-time reservation, the start time must be specified using the format:\n"
    "     [mm/dd[/[cc]yy] ]HH:MM.\n\n"
    "     For a recurring reservation, the start time must be specified\n"
    "     using the crontab format of 'minute hour day_of_month month day_of_week'.\n"};

bool no_answer(const char *program, int rc, const char *call, const char *check_with) {
    // Any other code is left unreported here, and false tells the caller to print its own failure
    // message. True means the message is already out.
    if (rc != -5) return false;
    dprintfx(MSG, 45, 29,
             "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has "
             "been granted.\n",
             program, call, reservation_rc(rc), check_with);
    return true;
}

void unable_to_complete(const char *program, int set, const char *call, int rc) {
    // The message number is 22 in whichever set the caller passes; only the set varies.
    dprintfx(MSG, set, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n",
             program, call, reservation_rc(rc));
}

}  // namespace rescmd
