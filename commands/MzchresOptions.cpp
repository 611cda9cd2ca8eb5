/*
 * Turns the options of a reservation change into a list of coded entries, and that list into the
 * pointer array the change call takes. parse() draws options one at a time from MzGetOpt, and
 * option() appends what they ask for to Parsed; the first bad option ends the run with an exit
 * status and a usage flag. Checks that need the whole line, such as a missing reservation id, come
 * after the loop. ChresEntries then copies the entries into storage of its own and picks the data
 * type from the code, so int_code() and list_code() must agree with the entries built here.
 */
#include "commands/MzchresOptions.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands/MzGetOpt.h"
#include "commands/ReservationCmd.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/string.h"

namespace chres {

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;

// Builds a result that ends parsing; going on is written as a default Stop{}.
Stop stop(int status, bool usage) { return Stop{true, status, usage}; }

// The value of a relative number: "+" or "-" and the number as the next
// word, or the number in the first word (with its sign, if any). False
// when the number is no integer or a word follows it.
bool relative_number(const std::vector<std::string> &w, long &value, bool &relative) {
    // The list must not be empty; callers test for that first and print their own message.
    const std::string &first = w[0];
    relative = first[0] == '+' || first[0] == '-';
    std::string number = first;
    size_t used = 1;
    if (first == "+" || first == "-") {
        if (w.size() < 2) return false;
        number = w[1];
        used = 2;
    }
    if (!isint(number.c_str()) || w.size() > used) return false;
    value = atoix(number.c_str());
    // Only a sign standing alone is applied here: "-" and "30" give -30, while "-30" already got
    // its sign from atoix().
    if (first == "-") value = -value;
    return true;
}

// The sign of a signed list: '+', '-' or 0 (replace); the names with the
// sign taken off (a first word of the sign alone is skipped).
char signed_names(const std::vector<std::string> &w, std::vector<std::string> &names) {
    char sign = 0;
    names.clear();
    for (size_t i = 0; i < w.size(); i++) {
        std::string name = w[i];
        // Only the first word can carry the sign: "+ann" and "bob" give '+' with ann and bob, but
        // a "+" on a later word stays part of that name.
        if (i == 0 && (name[0] == '+' || name[0] == '-')) {
            sign = name[0];
            name = name.substr(1);
            if (name.empty()) continue;
        }
        // Empty words are dropped, so names can end up empty although w was not; list_change()
        // tests for this.
        if (!name.empty()) names.push_back(name);
    }
    return sign;
}

std::vector<std::string> words_of(const std::vector<char *> &w) {
    std::vector<std::string> out;
    for (char *p : w) out.push_back(p);
    return out;
}

// One of the options that exclude each other, with the rest spelled out for the conflict message.
struct Way {
    char letter;
    const char *others;
};
const Way ways[] = {
    {'n', "-h, -j, -f, -c, -F"}, {'h', "-n, -j, -f, -c, -F"}, {'j', "-n, -h, -f, -c, -F"},
    {'f', "-n, -h, -j, -c, -F"}, {'c', "-n, -h, -j, -f, -F"}, {'F', "-n, -j, -f, -c, -h"},
};

// Null means the letter is not bound by the one-way rule in parse().
const Way *way_of(int c) {
    for (const Way &w : ways)
        if (w.letter == c) return &w;
    return nullptr;
}

Entry number_entry(int code, long value) {
    Entry e;
    e.code = code;
    e.number = static_cast<int>(value);
    return e;
}

Entry text_entry(int code, const std::string &text) {
    Entry e;
    e.code = code;
    e.text = text;
    return e;
}

Entry list_entry(int code, const std::vector<std::string> &names) {
    Entry e;
    e.code = code;
    e.names = names;
    return e;
}

}  // namespace

// A code found neither here nor in list_code() is carried as text: 0, 9, 10, 19, 20, 22, 24 and 25
// among those built in this code. ChresEntries relies on this split, so a new int code has to be
// added here or its number would be lost and an empty text sent.
bool int_code(int code) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 17:
        case 18:
        case 21:
        case 23:
        case 26:
            return true;
        default:
            return false;
    }
}

// Three runs of three, each in the order replace, add, take off: 6 to 8 for hosts, 11 to 13 for
// users, 14 to 16 for groups. The 9 and 10 between them are texts.
bool list_code(int code) { return (code >= 6 && code <= 8) || (code >= 11 && code <= 16); }

namespace {

// The options a change may not be mixed with -o for.
struct Seen {
    // Each flag is set once its option has been accepted and is read after the loop, so -o may
    // stand before or after the options it clashes with.
    bool e = false, m = false, o = false, owner = false, users = false, group = false,
         groups = false;
};

// The options whose value goes as it is typed, and its change code.
struct TextOption {
    char letter;
    int code;
};
// The value is not examined here: -u ann becomes entry 19 with the text "ann".
const TextOption text_options[] = {{'j', 9}, {'f', 10}, {'F', 22}, {'u', 19}, {'g', 20}};

const TextOption *text_option_of(int c) {
    for (const TextOption &t : text_options)
        if (t.letter == c) return &t;
    return nullptr;
}

// What is told of an option given without its value.
enum class Missing { ARGUMENT, PLAIN, A, BINDING };
// The field what names the value in the message; it is null for ARGUMENT and BINDING, whose
// messages do not use it.
struct MissingValue {
    char letter;
    Missing tell;
    const char *what;
};
const MissingValue missing_values[] = {
    {'c', Missing::ARGUMENT, nullptr},
    {'s', Missing::ARGUMENT, nullptr},
    {'i', Missing::ARGUMENT, nullptr},
    {'j', Missing::PLAIN, "jobstep"},
    {'f', Missing::PLAIN, "job_command_file"},
    {'F', Missing::A, "host_file"},
    {'u', Missing::PLAIN, "user"},
    {'g', Missing::PLAIN, "group"},
    {'m', Missing::BINDING, nullptr},
    {'R', Missing::PLAIN, "reservation"},
};

// Prints nothing for a letter outside the table. The options that take a list of words, such as -d
// or -h, are not in it, because their own functions report an empty list.
void tell_missing(const char *program, int letter) {
    for (const MissingValue &m : missing_values) {
        if (m.letter != letter) continue;
        const char option[3] = {'-', m.letter, '\0'};
        switch (m.tell) {
            case Missing::ARGUMENT:
                rescmd::missing_argument(program, option);
                break;
            case Missing::PLAIN:
                rescmd::no_value_plain(program, m.what, option);
                break;
            case Missing::A:
                rescmd::no_value_a(program, m.what, option);
                break;
            case Missing::BINDING:
                rescmd::bad_binding_method(program);
                break;
        }
        return;
    }
}

// -t: a relative number of minutes, a date and time, or a recurring
// schedule with its first time.
Stop start_time(MzGetOpt &opts, const char *program, Parsed &out) {
    std::vector<std::string> w = words_of(opts.signedWords());
    if (w.empty()) {
        rescmd::bad_start(program);
        return stop(1, true);
    }
    // A leading sign settles the form: what follows must be a number of minutes, and no date or
    // schedule is tried.
    if (w[0][0] == '+' || w[0][0] == '-') {
        long value = 0;
        bool relative = false;
        if (!relative_number(w, value, relative)) return stop(1, true);
        out.entries.push_back(number_entry(1, value));
        return Stop{};
    }
    if (w.size() > 2) {
        rescmd::bad_start(program);
        return stop(1, true);
    }
    // A zero here means a plain date, which goes out as typed: "12/30/2031" and "10:00" become the
    // single text "12/30/2031 10:00".
    if (isRecurringReservation(w[0].c_str()) == 0) {
        std::string text = w[0];
        if (w.size() == 2) text += " " + w[1];
        out.entries.push_back(text_entry(0, text));
        return Stop{};
    }
    string crontab, first;
    // Splits one quoted word in two: "0 10 * * 1 12/29/2031 10:00" gives the schedule "0 10 * * 1"
    // and the first time "12/29/2031 10:00".
    if (parseCmdTimeInput(crontab, first, w[0].c_str()) != 0 || crontab.length() == 0) {
        rescmd::bad_start(program);
        return stop(1, true);
    }
    std::string first_text = first.data();
    // Blanks are trimmed from both ends; a text of blanks alone becomes empty, which means that no
    // first time was given.
    size_t b = first_text.find_first_not_of(' ');
    first_text = b == std::string::npos ? std::string() : first_text.substr(b);
    while (!first_text.empty() && first_text.back() == ' ') first_text.pop_back();
    // A first time needs its hour and minute, so a date without a colon is refused.
    if (!first_text.empty() && first_text.find(':') == std::string::npos) {
        rescmd::bad_start(program);
        return stop(1, true);
    }
    int error = 0;
    // Run only to check the schedule; the entry carries the crontab text and not the converted
    // form.
    if (cvt_string_to_crontab(crontab.data(), &error) == nullptr || error != 0) {
        rescmd::bad_start(program);
        return stop(1, true);
    }
    // The recurrence goes in ahead of the first time, and ChresEntries keeps that order.
    out.entries.push_back(text_entry(25, crontab.data()));
    if (!first_text.empty()) out.entries.push_back(text_entry(0, first_text));
    return Stop{};
}

// -d (duration) and -n (node count): a number, or one to add or take off.
Stop number_change(MzGetOpt &opts, int c, const char *program, Parsed &out) {
    std::vector<std::string> w = words_of(opts.signedWords());
    if (w.empty()) {
        rescmd::missing_argument(program, c == 'd' ? "-d" : "-n");
        return stop(1, true);
    }
    long value = 0;
    bool relative = false;
    if (!relative_number(w, value, relative)) return stop(1, true);
    // The presence of a sign picks the code: -d 30 gives 2 with 30, -d -30 gives 3 with -30, and
    // -n +2 gives 5 with 2. A negative number is therefore always a change by that amount, never a
    // new total.
    int code = c == 'd' ? (relative ? 3 : 2) : (relative ? 5 : 4);
    out.entries.push_back(number_entry(code, value));
    return Stop{};
}

// -h, -U and -G: the list that replaces the hosts, users or groups, or
// ("+" or "-" first) the names to add or take off.
Stop list_change(MzGetOpt &opts, int c, const char *program, Parsed &out, Seen &seen) {
    std::vector<std::string> w = words_of(opts.signedWords());
    if (w.empty()) {
        if (c == 'h')
            rescmd::no_hostlist(program);
        else
            rescmd::no_value_plain(program, c == 'U' ? "userlist" : "grouplist",
                                   c == 'U' ? "-U" : "-G");
        return stop(1, true);
    }
    std::vector<std::string> names;
    char sign = signed_names(w, names);
    // Words were given but none is a name, as with a lone "+". Unlike an option with no words at
    // all, this exits without the usage.
    if (names.empty()) {
        if (c == 'h')
            rescmd::host_list_errors(program);
        else if (c == 'U')
            rescmd::user_list_errors(program);
        else
            rescmd::group_list_errors(program);
        return stop(1, false);
    }
    // Adding is one above the base and taking off two above: -h -nodeA gives 8, -U +ann gives 12
    // and -G g1 gives 14.
    int base = c == 'h' ? 6 : c == 'U' ? 11 : 14;
    int code = base + (sign == '+' ? 1 : sign == '-' ? 2 : 0);
    out.entries.push_back(list_entry(code, names));
    // -h sets no flag, since a host change does not count as a clash with -o.
    if (c == 'U') seen.users = true;
    if (c == 'G') seen.groups = true;
    return Stop{};
}

// -e: the expiration time, a date and a time at most.
Stop expiration(MzGetOpt &opts, const char *program, Parsed &out) {
    rescmd::Words w = rescmd::take_list(opts);
    if (w.words.empty()) {
        dprintfx(MSG, 51, 5,
                 "%1$s: 2512-776 Either the expiration time was not specified or the "
                 "time format is not valid.\n     The time should be specified using "
                 "the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                 program);
        return stop(1, true);
    }
    if (w.words.size() > 2) return stop(1, true);
    std::string text = w.words[0];
    // Date and time are joined by one blank, and the format is not checked at this point.
    if (w.words.size() == 2) text += " " + w.words[1];
    out.entries.push_back(text_entry(24, text));
    return Stop{};
}

// One option's change; a Stop that stops on a bad one.
Stop option(MzGetOpt &opts, int c, const char *program, Parsed &out, Seen &seen) {
    // Taken before the switch, which therefore has no cases for j, f, F, u and g.
    if (const TextOption *t = text_option_of(c)) {
        out.entries.push_back(text_entry(t->code, opts.value()));
        if (c == 'u') seen.owner = true;
        if (c == 'g') seen.group = true;
        return Stop{};
    }
    switch (c) {
        case 'q':
            // Adds no entry, so a line with only -q and -R still counts as asking for nothing.
            out.quiet = true;
            return Stop{};
        case 't':
            return start_time(opts, program, out);
        case 'd':
        case 'n':
            return number_change(opts, c, program, out);
        case 'h':
        case 'U':
        case 'G':
            return list_change(opts, c, program, out, seen);
        case 'c':
            if (!isint(opts.value())) return stop(1, true);
            out.entries.push_back(number_entry(21, atoix(opts.value())));
            return Stop{};
        case 's':
        case 'i': {
            // The whole word is compared with case ignored: "YES" gives 1, while "y" is refused.
            bool yes = strcasecmp(opts.value(), "yes") == 0;
            if (!yes && strcasecmp(opts.value(), "no") != 0) return stop(1, true);
            out.entries.push_back(number_entry(c == 's' ? 17 : 18, yes ? 1 : 0));
            return Stop{};
        }
        case 'm':
            if (strcasecmp(opts.value(), "firm") == 0) {
                out.entries.push_back(number_entry(23, 4));
            } else if (strcasecmp(opts.value(), "soft") == 0) {
                out.entries.push_back(number_entry(23, 8));
            } else {
                dprintfx(MSG, 43, 4, "%1$s: 2512-895 The binding method must be soft or firm..\n",
                         program);
                return stop(1, true);
            }
            seen.m = true;
            return Stop{};
        case 'o':
            out.entries.push_back(number_entry(26, 1));
            seen.o = true;
            return Stop{};
        case 'e': {
            Stop r = expiration(opts, program, out);
            if (!r.stop) seen.e = true;
            return r;
        }
        case 'R':
            // A repeated -R replaces the id, so the last one counts.
            out.id = opts.value();
            out.have_id = true;
            return Stop{};
        case MzGetOpt::MISSING:
            // The letter has to be asked for, because c holds MISSING and not the option that
            // lacked its value.
            tell_missing(program, opts.letter());
            return stop(1, true);
        default:
            return stop(1, true);
    }
}

}  // namespace

// Entries are added to out and nothing in it is reset, so callers pass a fresh Parsed. After a
// stop it may hold the changes accepted before the bad option.
Stop parse(int argc, char **argv, const char *program, Parsed &out) {
    Seen seen;
    // A ':' follows the letters read with value(), '#' those read with signedWords() and '*' the
    // one read with take_list(). A letter's mark and the way option() reads it have to change
    // together.
    MzGetOpt opts(argc, argv, "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe*R:F:");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        if (c >= 0 && way_of(c) != nullptr) {
            // Tested before the value is looked at, so the conflict is reported even when the
            // second value would be refused. The same letter twice conflicts too, as in -n 3 -n 2.
            if (out.way != 0) {
                char option[3] = {'-', char(c), '\0'};
                rescmd::not_compatible(program, option, way_of(c)->others);
                return stop(1, true);
            }
            out.way = char(c);
        }
        Stop r = option(opts, c, program, out, seen);
        if (r.stop) return r;
    }
    if (!opts.operands().empty()) return stop(1, true);
    // Comes before the test for no entries, so a line with neither an id nor a change ends with
    // status 1 and not 0.
    if (!out.have_id) {
        dprintfx(MSG, 43, 24, "%1$s: 2512-869 2512-869 Reservation ID is required.\n", program);
        return stop(1, true);
    }
    if (out.entries.empty()) return stop(0, true);  // nothing was asked
    // This does not stop parsing: the entries are kept and the result is a success, so the caller
    // has to look at the flag.
    out.incompatible =
        seen.o && (seen.e || seen.m || seen.owner || seen.users || seen.group || seen.groups);
    return Stop{};
}

// The data lives in deques because push_back() on a deque leaves its existing elements in place.
// In vectors, growth would move the ints and strings, and the pointers already stored would
// dangle.
ChresEntries::ChresEntries(const std::vector<Entry> &entries) {
    for (const Entry &e : entries) {
        MZ_reservation_change c{e.code, nullptr};
        if (int_code(e.code)) {
            _ints.push_back(e.number);
            c.data = &_ints.back();
        } else if (list_code(e.code)) {
            std::vector<char *> names;
            for (const std::string &n : e.names) {
                // The name is copied before its pointer is taken, so the list does not depend on
                // the caller's entries staying alive.
                _texts.push_back(n);
                names.push_back(_texts.back().data());
            }
            names.push_back(nullptr);
            _name_lists.push_back(std::move(names));
            // Taken from the stored list after the move, as the local one is gone at the end of
            // this round.
            c.data = _name_lists.back().data();
        } else {
            _texts.push_back(e.text);
            c.data = _texts.back().data();
        }
        _entries.push_back(c);
        _pointers.push_back(&_entries.back());
    }
    // With no entries the array is this null alone, so list() can still be walked. The vector may
    // grow during the loop because its own address is not handed out until list() is called.
    _pointers.push_back(nullptr);
}

}  // namespace chres
