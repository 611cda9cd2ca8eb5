/*
 * Turns a selection code from 0 to 12 and the text typed for it into query parameters, and filters
 * the records of the answer by what those parameters cannot express. The codes go in threes for
 * running, not running and all jobs: 0 to 2 by user, 3 to 5 by machine, 7 to 9 without a text and
 * 10 to 12 by group; 6 stands alone for listed jobs. cmdParseQueryParms has to run before
 * job_passes for the group codes, because it stores the expression that job_passes applies. Step
 * names are looked up in cmd_ProcList, the records of the last query. The two report functions
 * print the selection and the sort keys from tables of message numbers.
 */
#include "miroz_monitor/job_select.h"

#include <regex.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "coremz/runtime/Nls.h"
#include "miroz_monitor/xldprintf.h"

// Starts with code 9, all jobs, which needs no text. Its request flags stay 0 until
// cmdParseQueryParms has run.
JobSelection job_selection;

namespace {

// A catalog text of set 33 that takes no arguments.
void say(int number, const char *deftext) {
    // The text goes through %s, so a percent sign in it is printed and not read as a format.
    xmiroz_dprintf(MSG_NLS_STAMP, "%s", mzcatgets(33, number, deftext));
}

// Splits at any white space and drops the empty pieces, so a text of blanks gives an empty vector.
// The callers use that to tell that nothing was typed.
std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// An empty string is refused, so that an identifier ending in a dot does not pass as one with a
// number.
bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// Only tries the expression out and reports a failure. The compiled form is freed on success
// alone, since a failed regcomp leaves nothing to free.
int regcheck(const std::string &pattern) {
    regex_t re;
    int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc == 0) {
        regfree(&re);
        return 0;
    }
    char buf[256] = "";
    // regerror returns the length including the final null, so a result above 1 means there is a
    // text to show; otherwise just the number is reported.
    if (regerror(rc, &re, buf, sizeof buf) > 1)
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 195,
                           "2539-087 Problem with regular expression:\n\t%s\n", buf);
    else
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 194,
                           "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n",
                           static_cast<long>(rc));
    return rc;
}

// Has three kinds of result: 0, REG_NOMATCH, or the compile error. cmdParseQueryParms tells the
// last two apart, while job_passes treats both as no match. The expression is not anchored, so ^al
// matches alice, and it is compiled anew on every call.
int regmatch(const std::string &text, const std::string &pattern) {
    regex_t re;
    int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 194,
                           "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n",
                           static_cast<long>(rc));
        return rc;
    }
    int m = regexec(&re, text.c_str(), 0, nullptr, 0);
    regfree(&re);
    return m == 0 ? 0 : REG_NOMATCH;
}

// Reads each word from the right, because the host may hold dots. Words parsed before a bad one
// stay in out when the result is false.
bool parse_step_refs(const std::string &text, std::vector<StepRef> &out) {
    out.clear();
    for (const std::string &w : words(text)) {
        size_t last = w.rfind('.');
        // A dot at position 0 would leave no host, and refusing it here also keeps last - 1 from
        // wrapping around below.
        if (last == std::string::npos || last == 0 || !all_digits(w.substr(last + 1))) return false;
        StepRef r;
        size_t before = w.rfind('.', last - 1);
        // Two numeric parts at the end mean job and step, so a.b.c.7.1 gives host a.b.c, job 7,
        // step 1. Otherwise the last number is the job and step keeps its -1: m2.7 gives host m2,
        // job 7.
        if (before != std::string::npos && before > 0 &&
            all_digits(w.substr(before + 1, last - before - 1))) {
            r.host = w.substr(0, before);
            r.job = atoi(w.substr(before + 1, last - before - 1).c_str());
            r.step = atoi(w.c_str() + last + 1);
        } else {
            r.host = w.substr(0, last);
            r.job = atoi(w.c_str() + last + 1);
        }
        // Job numbers start at 1 here, whereas step 0 is valid.
        if (r.job <= 0) return false;
        out.push_back(r);
    }
    return !out.empty();
}

std::string convert_stepname(const std::string &text, const ProcList &list) {
    std::string out;
    for (const std::string &w : words(text)) {
        size_t last = w.rfind('.');
        std::string tail = last == std::string::npos ? w : w.substr(last + 1);
        // A last part that begins with a digit is taken as a number and the word is kept as typed.
        // A step name is therefore looked up only if it begins with something else.
        if (!tail.empty() && isdigit(static_cast<unsigned char>(tail[0]))) {
            out += w + " ";
            continue;
        }
        if (last != std::string::npos) {
            std::string head = w.substr(0, last);
            size_t dot = head.rfind('.');
            // The job number is the part before the step name: for m1.5.final the head is m1.5 and
            // the job 5.
            int job = atoi(dot == std::string::npos ? head.c_str() : head.c_str() + dot + 1);
            for (const auto &r : list) {
                if (r->job_number == job && r->step_name == tail) {
                    out += head + "." + std::to_string(r->step_number);
                    break;
                }
            }
        }
        // The blank is added even when nothing was found, so m1.5.1 followed by an unknown name
        // gives "m1.5.1  ", and an unknown name alone gives a single blank.
        out += " ";
    }
    return out;
}

std::string group_expression(const std::string &text) {
    std::string e = "(";
    bool first = true;
    for (const std::string &w : words(text)) {
        if (!first) e += "|";
        // The anchors make each word match a whole name: dev must not let developers through.
        e += "^" + w + "$";
        first = false;
    }
    return e + ")";
}

// The ranges of the code decide which list is filled and which flag is set. When the result is
// false, the list of that kind has already been emptied while request_flags still has its earlier
// value.
bool cmdParseQueryParms(JobSelection &s, const char *text,
                        const std::vector<std::string> &all_machines) {
    JobQueryParms &q = s.parms;
    q.step_list.clear();
    std::string t = text != nullptr ? text : "";
    int code = s.code;
    if (code >= 0 && code <= 2) {
        q.user_list.clear();
        // A text that begins with a parenthesis is an expression, which a user list cannot hold.
        // All jobs are requested, and job_passes then matches the owners against s.user, so the
        // caller has to keep the same text there.
        if (!t.empty() && t[0] == '(') {
            q.request_flags = 1;
            return true;
        }
        std::vector<std::string> w = words(t);
        if (w.empty()) return false;
        q.user_list = w;
        q.request_flags = 8;
    } else if (code >= 3 && code <= 5) {
        q.host_list.clear();
        // Machines are resolved to names here because job_passes has no test for them. With n1, n2
        // and n10 known, (^n1$) becomes the list n1.
        if (!t.empty() && t[0] == '(') {
            std::string matched;
            for (const std::string &m : all_machines) {
                int rc = regmatch(m, t);
                if (rc == 0) {
                    matched += m + " ";
                } else if (rc == REG_NOMATCH) {
                    xmiroz_dprintf(D_FULLDEBUG, "No match on reg expr.\n");
                } else {
                    // An expression that does not compile would fail for every machine, so one
                    // report is enough and the loop ends.
                    xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 155,
                                       "2539-044 Error returned on reg expr match.\n");
                    break;
                }
            }
            // The text was usable but selects no machine. Flags of 0 with a true result tell this
            // apart from an unusable text.
            if (matched.empty()) {
                q.request_flags = 0;
                return true;
            }
            // From here the matched names are handled just like typed ones.
            t = matched;
        }
        std::vector<std::string> w = words(t);
        if (w.empty()) return false;
        q.host_list = w;
        q.request_flags = 0x40;
    } else if (code == 6) {
        q.user_list.clear();
        q.host_list.clear();
        // A step name is known only if the last query listed its job. If no word is left after the
        // conversion, the selection is refused.
        std::string converted = convert_stepname(t, cmd_ProcList);
        if (words(converted).empty()) return false;
        // Parsing into a local vector leaves step_list empty when a word is bad.
        std::vector<StepRef> refs;
        if (!parse_step_refs(converted, refs)) return false;
        q.step_list = refs;
        q.procstring.clear();
        for (const StepRef &r : refs)
            q.procstring.push_back(r.host + "." + std::to_string(r.job) +
                                   (r.step < 0 ? "" : "." + std::to_string(r.step)));
        q.request_flags = 4;
    } else if (code >= 7 && code <= 9) {
        q.user_list.clear();
        q.host_list.clear();
        q.request_flags = 1;
    } else if (code >= 10 && code <= 12) {
        q.user_list.clear();
        q.host_list.clear();
        q.request_flags = 1;
        // The query asks for all jobs and the group is left to job_passes. An expression is used
        // as typed, while words are joined into an anchored one.
        s.group_compare = !t.empty() && t[0] == '(' ? t : group_expression(t);
    }
    return true;
}

// Owners are matched only when s.user is an expression; plain names were already part of the
// request. State 3 is the running state, and codes 2, 5, 6, 9 and 12 accept any state.
bool job_passes(const JobSelection &s, const GuiProc &r) {
    int c = s.code;
    if (c >= 0 && c <= 2 && !s.user.empty() && s.user[0] == '(' && regmatch(r.owner, s.user) != 0)
        return false;
    if (c >= 10 && c <= 12 && regmatch(r.group, s.group_compare) != 0) return false;
    if ((c == 0 || c == 3 || c == 7 || c == 10) && r.state != 3) return false;
    if ((c == 1 || c == 4 || c == 8 || c == 11) && r.state == 3) return false;
    return true;
}

void cmdShowQueryParms(const JobSelection &s) {
    struct Text {
        int number;
        const char *text;
    };
    // Indexed by the selection code, so the order of the rows must follow the codes.
    static const Text texts[13] = {
        {82, "Show all running jobs owned by %1$s.\n"},
        {83, "Show all jobs not in running state owned by %1$s.\n"},
        {84, "Show all jobs owned by %1$s.\n"},
        {85, "Show all running jobs submitted to %1$s.\n"},
        {86, "Show all jobs not in running state submitted to %1$s.\n"},
        {87, "Show all jobs submitted to %1$s.\n"},
        {91, "Show the following jobs:\n"},
        {79, "Show all running jobs.\n"},
        {80, "Show all jobs not running.\n"},
        {81, "Show all jobs.\n"},
        {88, "Show all running jobs in group %1$s.\n"},
        {89, "Show all jobs not in running state in group %1$s.\n"},
        {90, "Show all jobs in group %1$s.\n"},
    };
    int c = s.code;
    if (c < 0 || c > 12) return;
    const std::string &arg = c <= 2 ? s.user : c <= 5 ? s.host : s.group;
    if (c == 6) {
        say(91, texts[6].text);
        // Without parsed steps the text is shown as it was typed.
        if (s.parms.step_list.empty()) xmiroz_dprintf(MSG_TEXT, "   %s\n", s.jobs.c_str());
        for (const StepRef &r : s.parms.step_list) {
            if (r.step < 0)
                xmiroz_dprintf(MSG_TEXT, "   %s.%d\n", r.host.c_str(), r.job);
            else
                xmiroz_dprintf(MSG_TEXT, "   %s.%d.%d\n", r.host.c_str(), r.job, r.step);
        }
        return;
    }
    if (c >= 7 && c <= 9) {
        say(texts[c].number, texts[c].text);
        return;
    }
    // These texts hold %1$s, so the catalog text itself is the format here and say cannot be used.
    xmiroz_dprintf(MSG_NLS_STAMP, mzcatgets(33, texts[c].number, texts[c].text), arg.c_str());
}

void job_show_sort(int primary, int secondary) {
    struct Key {
        int code;
        int p, s;
        const char *word;
    };
    // p and s are the message numbers for the primary and the secondary key. Code 16 is absent
    // because its two texts do not follow the common pattern.
    static const Key keys[] = {
        {0, 13, 25, "job owner"},
        {1, 14, 26, "submission time"},
        {2, 15, 27, "usage"},
        {3, 17, 29, "class"},
        {4, 19, 31, "submitting machine"},
        {5, 16, 28, "priority"},
        {8, 20, 32, "state"},
        {13, 21, 33, "running machine"},
        {17, 18, 30, "group"},
        {18, 22, 34, "dispatch order"},
        {-1, 23, 35, "none"},
    };
    auto show = [&](int code, bool first) {
        const char *which = first ? "Primary" : "Secondary";
        if (code == 16) {
            if (first)
                say(12, "Job Sort - no sort\n");
            else
                say(36, "Job Sort - Secondary:  no sort\n");
            return;
        }
        for (const Key &k : keys) {
            if (k.code != code) continue;
            std::string t = std::string("Job Sort - ") + which + ":  " + k.word + "\n";
            say(first ? k.p : k.s, t.c_str());
            return;
        }
        // Reached when no row has the code; the number itself is then reported.
        if (first)
            xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 24, "Job Sort - Primary:  unknown %1$ld\n",
                               static_cast<long>(code));
        else
            xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 37, "Job Sort - Secondary:  unknown %d\n", code);
    };
    show(primary, true);
    show(secondary, false);
}
