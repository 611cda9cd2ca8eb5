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

Stop stop(int status, bool usage) { return Stop{true, status, usage}; }

// The value of a relative number: "+" or "-" and the number as the next
// word, or the number in the first word (with its sign, if any). False
// when the number is no integer or a word follows it.
bool relative_number(const std::vector<std::string> &w, long &value, bool &relative) {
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
        if (i == 0 && (name[0] == '+' || name[0] == '-')) {
            sign = name[0];
            name = name.substr(1);
            if (name.empty()) continue;
        }
        if (!name.empty()) names.push_back(name);
    }
    return sign;
}

std::vector<std::string> words_of(const std::vector<char *> &w) {
    std::vector<std::string> out;
    for (char *p : w) out.push_back(p);
    return out;
}

struct Way {
    char letter;
    const char *others;
};
const Way ways[] = {
    {'n', "-h, -j, -f, -c, -F"}, {'h', "-n, -j, -f, -c, -F"}, {'j', "-n, -h, -f, -c, -F"},
    {'f', "-n, -h, -j, -c, -F"}, {'c', "-n, -h, -j, -f, -F"}, {'F', "-n, -j, -f, -c, -h"},
};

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

bool list_code(int code) { return (code >= 6 && code <= 8) || (code >= 11 && code <= 16); }

Stop parse(int argc, char **argv, const char *program, Parsed &out) {
    bool have_e = false, have_m = false, have_o = false, have_owner = false, have_users = false,
         have_group = false, have_groups = false;
    MzGetOpt opts(argc, argv, "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe*R:F:");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        if (c >= 0 && way_of(c) != nullptr) {
            if (out.way != 0) {
                char option[3] = {'-', char(c), '\0'};
                rescmd::not_compatible(program, option, way_of(c)->others);
                return stop(1, true);
            }
            out.way = char(c);
        }
        switch (c) {
            case 'q':
                out.quiet = true;
                break;
            case 't': {
                std::vector<std::string> w = words_of(opts.signedWords());
                if (w.empty()) {
                    rescmd::bad_start(program);
                    return stop(1, true);
                }
                if (w[0][0] == '+' || w[0][0] == '-') {
                    long value = 0;
                    bool relative = false;
                    if (!relative_number(w, value, relative)) return stop(1, true);
                    out.entries.push_back(number_entry(1, value));
                    break;
                }
                if (w.size() > 2) {
                    rescmd::bad_start(program);
                    return stop(1, true);
                }
                if (isRecurringReservation(w[0].c_str()) == 0) {
                    std::string text = w[0];
                    if (w.size() == 2) text += " " + w[1];
                    out.entries.push_back(text_entry(0, text));
                    break;
                }
                string crontab, first;
                if (parseCmdTimeInput(crontab, first, w[0].c_str()) != 0 || crontab.length() == 0) {
                    rescmd::bad_start(program);
                    return stop(1, true);
                }
                std::string first_text = first.data();
                size_t b = first_text.find_first_not_of(' ');
                first_text = b == std::string::npos ? std::string() : first_text.substr(b);
                while (!first_text.empty() && first_text.back() == ' ') first_text.pop_back();
                if (!first_text.empty() && first_text.find(':') == std::string::npos) {
                    rescmd::bad_start(program);
                    return stop(1, true);
                }
                int error = 0;
                if (cvt_string_to_crontab(crontab.data(), &error) == nullptr || error != 0) {
                    rescmd::bad_start(program);
                    return stop(1, true);
                }
                out.entries.push_back(text_entry(25, crontab.data()));
                if (!first_text.empty()) out.entries.push_back(text_entry(0, first_text));
                break;
            }
            case 'd':
            case 'n': {
                std::vector<std::string> w = words_of(opts.signedWords());
                if (w.empty()) {
                    rescmd::missing_argument(program, c == 'd' ? "-d" : "-n");
                    return stop(1, true);
                }
                long value = 0;
                bool relative = false;
                if (!relative_number(w, value, relative)) return stop(1, true);
                int code = c == 'd' ? (relative ? 3 : 2) : (relative ? 5 : 4);
                out.entries.push_back(number_entry(code, value));
                break;
            }
            case 'h':
            case 'U':
            case 'G': {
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
                if (names.empty()) {
                    if (c == 'h')
                        rescmd::host_list_errors(program);
                    else if (c == 'U')
                        rescmd::user_list_errors(program);
                    else
                        rescmd::group_list_errors(program);
                    return stop(1, false);
                }
                int base = c == 'h' ? 6 : c == 'U' ? 11 : 14;
                int code = base + (sign == '+' ? 1 : sign == '-' ? 2 : 0);
                out.entries.push_back(list_entry(code, names));
                if (c == 'U') have_users = true;
                if (c == 'G') have_groups = true;
                break;
            }
            case 'j':
                out.entries.push_back(text_entry(9, opts.value()));
                break;
            case 'f':
                out.entries.push_back(text_entry(10, opts.value()));
                break;
            case 'F':
                out.entries.push_back(text_entry(22, opts.value()));
                break;
            case 'c':
                if (!isint(opts.value())) return stop(1, true);
                out.entries.push_back(number_entry(21, atoix(opts.value())));
                break;
            case 's':
            case 'i': {
                bool yes = strcasecmp(opts.value(), "yes") == 0;
                if (!yes && strcasecmp(opts.value(), "no") != 0) return stop(1, true);
                out.entries.push_back(number_entry(c == 's' ? 17 : 18, yes ? 1 : 0));
                break;
            }
            case 'u':
                out.entries.push_back(text_entry(19, opts.value()));
                have_owner = true;
                break;
            case 'g':
                out.entries.push_back(text_entry(20, opts.value()));
                have_group = true;
                break;
            case 'm':
                if (strcasecmp(opts.value(), "firm") == 0) {
                    out.entries.push_back(number_entry(23, 4));
                } else if (strcasecmp(opts.value(), "soft") == 0) {
                    out.entries.push_back(number_entry(23, 8));
                } else {
                    dprintfx(MSG, 43, 4,
                             "%1$s: 2512-895 The binding method must be soft or firm..\n", program);
                    return stop(1, true);
                }
                have_m = true;
                break;
            case 'o':
                out.entries.push_back(number_entry(26, 1));
                have_o = true;
                break;
            case 'e': {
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
                if (w.words.size() == 2) text += " " + w.words[1];
                out.entries.push_back(text_entry(24, text));
                have_e = true;
                break;
            }
            case 'R':
                out.id = opts.value();
                out.have_id = true;
                break;
            case MzGetOpt::MISSING:
                switch (opts.letter()) {
                    case 'c':
                        rescmd::missing_argument(program, "-c");
                        break;
                    case 's':
                        rescmd::missing_argument(program, "-s");
                        break;
                    case 'i':
                        rescmd::missing_argument(program, "-i");
                        break;
                    case 'j':
                        rescmd::no_value_plain(program, "jobstep", "-j");
                        break;
                    case 'f':
                        rescmd::no_value_plain(program, "job_command_file", "-f");
                        break;
                    case 'F':
                        rescmd::no_value_a(program, "host_file", "-F");
                        break;
                    case 'u':
                        rescmd::no_value_plain(program, "user", "-u");
                        break;
                    case 'g':
                        rescmd::no_value_plain(program, "group", "-g");
                        break;
                    case 'm':
                        rescmd::bad_binding_method(program);
                        break;
                    case 'R':
                        rescmd::no_value_plain(program, "reservation", "-R");
                        break;
                    default:
                        break;
                }
                return stop(1, true);
            default:
                return stop(1, true);
        }
    }
    if (!opts.operands().empty()) return stop(1, true);
    if (!out.have_id) {
        dprintfx(MSG, 43, 24, "%1$s: 2512-869 2512-869 Reservation ID is required.\n", program);
        return stop(1, true);
    }
    if (out.entries.empty()) return stop(0, true);  // nothing was asked
    out.incompatible =
        have_o && (have_e || have_m || have_owner || have_users || have_group || have_groups);
    return Stop{};
}

ChresEntries::ChresEntries(const std::vector<Entry> &entries) {
    for (const Entry &e : entries) {
        MZ_reservation_change c{e.code, nullptr};
        if (int_code(e.code)) {
            _ints.push_back(e.number);
            c.data = &_ints.back();
        } else if (list_code(e.code)) {
            std::vector<char *> names;
            for (const std::string &n : e.names) {
                _texts.push_back(n);
                names.push_back(_texts.back().data());
            }
            names.push_back(nullptr);
            _name_lists.push_back(std::move(names));
            c.data = _name_lists.back().data();
        } else {
            _texts.push_back(e.text);
            c.data = _texts.back().data();
        }
        _entries.push_back(c);
        _pointers.push_back(&_entries.back());
    }
    _pointers.push_back(nullptr);
}

}  // namespace chres
