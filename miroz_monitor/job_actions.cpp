/*
 * Turns a set of chosen job records into the argument vectors of the commands to run, and runs
 * none of them itself. A prefix function picks the leading words from a menu answer, then
 * job_command_all or job_command_each adds the cluster option and the identifiers. Both pass each
 * record through check_status first, so a refused job is left out of the command and its message
 * is already written. User-defined shell commands and the reservation choice list are built
 * separately, without an access check here.
 */
#include "miroz_monitor/job_actions.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "coremz/api/ReservationCmdSupport.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// The match is exact and case-sensitive, and an empty list matches nothing, so an actor without
// listed classes or groups gains no rights from them.
bool in_list(const std::string &name, const std::vector<std::string> &list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Passes an administrator or the owner. A refusal writes 2539-052 at once, even when the caller
// goes on to try other grounds.
bool owner_test(const GuiProc &r, const JobActor &who) {
    if (who.administrator || r.owner == who.name) return true;
    xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 162,
                       "2539-052 You do not own Job %1$ld.%2$ld.  Access to this job denied.\n",
                       static_cast<long>(r.job_number), static_cast<long>(r.step_number));
    return false;
}

}  // namespace

bool check_status(int kind, const GuiProc *r, const JobActor &who) {
    // This test must stay ahead of the switch, whose cases dereference r.
    if (r == nullptr) {
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 161, "2539-051 Access to this job is denied.\n");
        return false;
    }
    switch (kind) {
        case 1:
            return owner_test(*r, who);
        case 2:
            if (who.administrator) return true;
            xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 188,
                               "2539-080 You are not a Mirozen Administrator.\n\tYou cannot access "
                               "Job %s.%d.%d.\n",
                               r->id_host.c_str(), r->job_number, r->step_number);
            return false;
        case 3:
            if (who.administrator) return true;
            // The owner is tried before the class and group lists, so a record refused under kind
            // 3 gets 2539-052 from owner_test and then 2539-081 from here.
            if (owner_test(*r, who)) return true;
            if (in_list(r->job_class, who.admin_classes) || in_list(r->group, who.admin_groups))
                return true;
            xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 189,
                               "2539-081 You do not have the needed admin privileges and you do "
                               "not own this job.\n\tYou cannot access Job %s.%d.%d.\n",
                               r->id_host.c_str(), r->job_number, r->step_number);
            return false;
        default:
            return true;
    }
}

// Splits on whitespace, so surrounding blanks vanish and an empty option adds no words. Quotes are
// not interpreted: a quoted value with a blank inside becomes two words.
Argv x_option_words() {
    std::istringstream in(X_option);
    Argv out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

Argv job_command_all(const Argv &prefix, const std::vector<const GuiProc *> &chosen, bool with_jobs,
                     bool report_none, int kind, const JobActor &who) {
    Argv argv = prefix;
    for (const std::string &w : x_option_words()) argv.push_back(w);
    // Counts the steps that passed. It stays 0 when with_jobs is false, so a command meant to go
    // out without jobs needs report_none false; the prefix and option are then returned even
    // though no step was added.
    size_t added = 0;
    if (with_jobs) {
        for (const GuiProc *r : chosen) {
            if (!check_status(kind, r, who)) continue;
            argv.push_back(r->step_id());
            added++;
        }
    }
    if (report_none && added == 0) {
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, 191,
                           "2539-083 No valid jobs selected.  Command not sent\n");
        return {};
    }
    return argv;
}

// Each command starts from a fresh copy of the prefix, so words never pile up from one job to the
// next. When every record is refused the result is empty, and 2539-083 is not written here.
std::vector<Argv> job_command_each(const Argv &prefix, const std::vector<const GuiProc *> &chosen,
                                   int kind, const JobActor &who, bool job_ids) {
    std::vector<Argv> out;
    for (const GuiProc *r : chosen) {
        if (!check_status(kind, r, who)) continue;
        Argv argv = prefix;
        if (!job_ids)
            for (const std::string &w : x_option_words()) argv.push_back(w);
        argv.push_back(job_ids ? r->job_id() : r->step_id());
        out.push_back(argv);
    }
    return out;
}

Argv priority_prefix(const std::string &answer) {
    // A sign marks a relative change: "+5" gives mzprio +5, while "50" gives mzprio -p 50. An
    // empty answer takes the second form with an empty last word.
    if (!answer.empty() && (answer[0] == '+' || answer[0] == '-')) return {"mzprio", answer};
    return {"mzprio", "-p", answer};
}

// The answer stays inside one argument whatever blanks it holds, because the vector is never
// joined and split again here.
Argv modify_prefix(ModifyItem item, const std::string &answer) {
    switch (item) {
        case MOD_CPUS:
            return {"mzmodify", "-c", answer};
        case MOD_MEMORY:
            return {"mzmodify", "-m", answer};
        case MOD_CLASS:
            return {"mzmodify", "-C", answer};
        case MOD_ACCOUNT:
            return {"mzmodify", "-a", answer};
        case MOD_ZB_CONNECTION:
            return {"mzmodify", "-k", "zb_connection=" + answer};
        case MOD_ZB_PARTITION:
            return {"mzmodify", "-k", "zb_partition=" + answer};
        case MOD_ZB_ROTATE:
            return {"mzmodify", "-k", "zb_rotate=" + answer};
        case MOD_ZB_SHAPE:
            return {"mzmodify", "-k", "zb_shape=" + answer};
        case MOD_ZB_SIZE:
            return {"mzmodify", "-k", "zb_size=" + answer};
        case MOD_ZB_REQUIREMENT:
            return {"mzmodify", "-k", "zb_requirements=(" + answer + ")"};
        case MOD_EXTEND_WALL:
            return {"mzmodify", "-W", answer};
        case MOD_QSYSPRIO:
            return {"mzmodify", "-s", answer};
    }
    return {};
}

// Gives only the leading words; the job identifiers are added afterwards. Codes 7 to 9 lie between
// the two menu ranges and give an empty vector like any other unlisted code.
Argv preempt_prefix(int code) {
    switch (code) {
        case 1:
            return {"mzpreempt"};
        case 2:
            return {"mzpreempt", "-r"};
        // mzmodify takes no -x: every scheduler type prevents and allows
        // preemption through -p.
        case 3:
        case 5:
            return {"mzmodify", "-p", "nopreempt"};
        case 4:
        case 6:
            return {"mzmodify", "-p", "preempt"};
        case 10:
            return {"mzpreempt", "-m", "su"};
        case 11:
            return {"mzpreempt", "-m", "vc"};
        case 12:
            return {"mzpreempt", "-m", "rm"};
        case 13:
            return {"mzpreempt", "-m", "sh"};
        case 14:
            return {"mzpreempt", "-m", "uh"};
        default:
            return {};
    }
}

// The range 3 to 6 is exactly the codes preempt_prefix maps to mzmodify; the mzpreempt codes go
// one job at a time. Change both functions together.
bool preempt_all_at_once(int code) { return code >= 3 && code <= 6; }

UserCommand user_command(const std::string &command, bool parameter, const std::string &output,
                         const std::vector<std::string> &ids) {
    UserCommand u;
    std::string shown_redirect;
    // After "-c" and the script, the shell takes the next word as $0 and the rest as $1 onwards.
    // This word must be present even without a file, or the first identifier would be lost to $0.
    std::string zero = "sh";
    std::string redirect = "exec 2>&1; ";
    if (strcasecmp(output.c_str(), "window") == 0) {
        u.window = true;
        redirect = "exec 2>&1; ";
    } else if (output == "none") {
        redirect = "exec >/dev/null 2>&1; ";
        shown_redirect = ">/dev/null ";
    } else if (!output.empty() && output != "stdout") {
        // The file name goes in as $0, never into the text; a relative
        // name is taken from the start-up directory.
        redirect = "exec >\"$0\" 2>&1; ";
        zero = startup_relative(output);
        shown_redirect = "> " + output + " ";
    }
    // An exec without a command redirects the shell itself, so placing it first covers every part
    // of a command such as "a; b". The quoted "$@" passes each identifier as one word, to whatever
    // comes last in the command text.
    u.script = redirect + command + (parameter ? " \"$@\"" : "");
    u.argv = {"/bin/sh", "-c", u.script, zero};
    u.shown = command;
    if (parameter) {
        for (const std::string &id : ids) {
            u.argv.push_back(id);
            u.params.push_back(id);
            u.shown += " " + id;
        }
    }
    u.shown += " 2>&1 " + shown_redirect;
    return u;
}

// Two passes are needed: the counts must be complete before a label is replaced, or the first of
// two clashing reservations would keep the short form.
std::vector<ReservationChoice> reservation_choices(const std::vector<std::string> &ids) {
    std::vector<ReservationChoice> out;
    std::map<std::string, int> uses;
    for (const std::string &id : ids) {
        std::string shown = trunc_reservation_id(id.c_str(), 24).data();
        uses[shown]++;
        out.push_back({shown, id});
    }
    for (ReservationChoice &c : out)
        if (uses[c.shown] > 1) c.shown = c.id;
    return out;
}

std::string chosen_reservation(const std::vector<ReservationChoice> &choices,
                               const std::string &shown) {
    for (const ReservationChoice &c : choices)
        if (c.shown == shown) return c.id;
    return std::string();
}
