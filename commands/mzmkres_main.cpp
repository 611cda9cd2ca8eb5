// mzmkres: makes one advance reservation: its start (a date and time, or a
// crontab recurrence with an optional first occurrence), its duration in
// minutes, what it holds (one of six ways), who may use it, its modes, its
// owning group, the default binding method and, for a recurring one, its
// expiration.
//
//   mzmkres { -? | -H | -v | [ -q ] -t start_time -d duration
//             { -n number_of_nodes | -h free | -h hostlist | -j jobstep |
//               -f job_command_file | -c number_of_zb_cnodes | -F host_file }
//             [ -U userlist ] [ -G grouplist ] [ -s { yes | no } ] [ -i { yes | no } ]
//             [ -g group ] [ -m binding_method ] [ -e expiration ] }
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "commands/UsageWords.h"
#include "commands/ReservationCmd.h"
#include "commands/ScaleAcrossRefusal.h"
#include "coremz/api/JobManagement.h"
#include "coremz/api/MzQuery.h"
#include "coremz/api/MzReservation.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/model/Job.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/ReservationBindParms.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
// Used for texts that have no set and message number: a call with PLAIN goes straight from the
// flags to the format, while a call with MSG must give both numbers first.
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;
const char *const program = "mzmkres";
// Lets usageExit end the command without being handed the front end. main sets it right after
// constructing the front end, before anything that can reach usageExit; it points to a local of
// main and owns nothing.
CmdFrontEnd *front = nullptr;

// The parameter is unnamed because the text always uses program; it is there so that the function
// fits where a usage callback taking a name is expected.
void usage(const char *) {
    usage_opening(program);
    print_usage_words(
        "[ -q ] -t start_time -d duration { -n number_of_nodes | -h free | -h hostlist | -j "
        "jobstep "
        "| -f job_command_file | -c number_of_zb_cnodes | -F host_file } [ -U userlist ] [ -G "
        "grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -g group ] [ -m binding_method ] [ "
        "-e "
        "expiration ] }\n");
}

// Each table entry is an option heading followed by the set number, message number and text of its
// description. An entry with an empty heading continues the option above it, as the two after
// JOBSTEP_PARTS do for -j, so the order of the entries matters.
void extended(const char *p) {
    usage(p);
    extended_help_opening();
    print_option_help(
        {{"", USAGE_QUIET},
         {"-t start_time\n\n",
          {44, 17,
           "     For a one-time reservation, specifies the start time\n     of the reservation "
           "using the format: [mm/dd[/[cc]yy] ] HH:MM.\n     Hours must be specified using a "
           "24-hour clock.\n\n     For a recurring reservation, specifies the\n     frequency at "
           "which the reservation will occur using the\n     crontab format of 'minute hour "
           "day_of_month month day_of_week'.\n     This string can be optionally followed by a "
           "start time (as described previously\n     for  a one-time reservation) to indicate "
           "a start time for the first occurrence."}},
         {"-d duration\n\n", {44, 3, "     Specifies the duration of the reservation in minutes."}},
         {"-n number_of_nodes\n\n",
          {44, 4,
           "     Specifies the number of nodes to reserve. For reserving a\n     number of "
           "Zorbane c-nodes, see the -c option."}},
         {"-h free\n-h hostlist\n\n",
          {44, 5,
           "     Specifies a blank-delimited list of machines to reserve.\n     To reserve every "
           "node in the Mirozen cluster,\n     the -h hostlist option will need to be used and "
           "if\n     any one of the nodes can not be reserved, the request will fail.\n     "
           "Specifying the reserved word free will reserve all machines\n     available for this "
           "reservation which currently have an active\n     Miroz_startd daemon. The "
           "reservation request will succeed\n     if at least one node can be included in the "
           "reservation."}},
         {"-j jobstep\n\n",
          {44, 6,
           "     Specifies the job step whose requirements will be used to\n     determine what "
           "resources to reserve. The job step must be in an\n     idle-like state and takes "
           "the form [host.]jobid.stepid where:"},
          "\n"},
         JOBSTEP_PARTS,
         {"", {42, 8, "              The stepid is required."}},
         {"",
          {42, 18,
           "     If the job step is of type zorbane, then only Zorbane c-nodes\n     will be "
           "reserved to satisfy the Zorbane resource requirements\n     of the job step."}},
         {"-f job_command_file\n\n",
          {44, 7,
           "     Specifies the full path to a job_command_file that will be\n     submitted and "
           "the first job step used to determine what nodes to\n     reserve. All job steps "
           "will be bound to the reservation, or if the\n     reservation request fails, be "
           "placed in the NotQueued state.\n     The jobid of the newly created job will be "
           "displayed."}},
         {"-c", {42, 16, " num_zb_cnodes"}},
         {"",
          {44, 14,
           "     Specifies the number of compute nodes to reserve in the\n     Zorbane system.  No "
           "guarantees are made as to the shape\n     of the allocated resource for a given "
           "size. The only guarantee\n     is that the size of the allocated shape will be no "
           "smaller\n     than the requested size and as close to the requested size\n     as "
           "possible."}},
         {"-F host_file\n\n",
          {44, 15,
           "     Specifies the name of a file containing a list of machines to reserve.\n     If "
           "the full path is not specified, then the current working directory\n     is "
           "assumed.  The format of the file is to have one host name per line.\n     It can "
           "also contain blank lines and comment lines.\n     Comment lines start with a "
           "'#'.\n     If any one of the nodes cannot be reserved, the request will fail."}},
         {"-U userlist\n\n",
          {44, 8,
           "     Specifies a blank-delimited list of users who can use the\n     reservation."}},
         {"-G grouplist\n\n",
          {44, 9,
           "     Specifies a blank-delimited list of Mirozen groups\n     whose users can use the "
           "reservation."}},
         {"-s { yes | no }\n\n",
          {44, 10,
           "     Specifies SHARED mode if yes.\n     The default is not to share the "
           "reservation."}},
         {"-i { yes | no }\n\n",
          {44, 11,
           "     Specifies REMOVE_ON_IDLE mode if yes.\n     The default is not to "
           "remove the reservation automatically.\n     When the REMOVE_ON_IDLE option "
           "is used with a recurring\n     reservation, only the active occurrence will "
           "be removed."}},
         {"-g group\n\n",
          {44, 12, "     Specifies the Mirozen group that will own the reservation."}},
         {"-m binding_method\n\n",
          {44, 18,
           "     Specifies the method that  will be used when job steps are bound to a\n     "
           "reservation. Possible options are:\n     firm: Use firm-binding by default, but allow "
           "soft-binding\n     soft: Use soft-binding by default, but allow firm-binding"}},
         {"-e expiration\n\n",
          {44, 19,
           "     Specifies the expiration date for a recurring reservation using the format\n     "
           "[mm/dd[/[cc]yy]HH:MM. Hours must be specified using a 24-hour clock."}},
         TIME_OUT_NOTE});
}

// Declared noreturn, which holds only because finish does not come back. Callers depend on it:
// count_of goes on to convert its value, and main goes on to use pointers it has just tested for
// null.
[[noreturn]] void usageExit() {
    usage(program);
    front->finish(1);
}

// Prints the message about the start time first and the usage after it. parseArgs uses it for
// words of the wrong number or form, main for text that has the right form but does not convert to
// a time.
[[noreturn]] void badStart() {
    rescmd::bad_start(program);
    usageExit();
}

// The ways of saying what is reserved; each excludes the others.
struct Way {
    // The option letter, which way_of searches for and parseArgs receives from the option parser.
    char letter;
    // Selects the branch in main's switch that fills the record. A new way needs a row here, a
    // branch there, and its letter in the option string and the switch of parseArgs.
    int code;
    // Text for the refusal when a second way is given; it is only printed, and the exclusion
    // itself does not depend on it.
    const char *others;
};
const Way ways[] = {
    {'n', 4, "-h, -j, -f -c, -F"},   {'h', 6, "-n, -j, -f, -c, -F"},
    {'j', 9, "-n, -h, -f, -c, -F"},  {'f', 10, "-n, -h, -j, -c, -F"},
    {'c', 21, "-n, -h, -j, -f, -F"}, {'F', 22, "-n, -j, -f, -c, -h"},
};

// Serves both as a test and as a lookup: null means the letter is not one of the ways. The pointer
// leads into the constant table, so it can be kept for the whole run and is never freed.
const Way *way_of(char letter) {
    for (const Way &w : ways)
        if (w.letter == letter) return &w;
    return nullptr;
}

// A count of -d, -n or -c: an integer, else the usage.
long count_of(const char *value) {
    // The test comes before atol because atol gives 0 for text that is no number and cannot report
    // it. Zero and negative integers pass here; the callers refuse values below 1 with their own
    // messages.
    if (value == nullptr || !isint(value)) usageExit();
    return atol(value);
}

// The machines of a host file, read with the invoking user's own rights:
// one name a line, blank lines and lines starting with '#' skipped.
bool read_host_file(const std::string &path, Vector<string> &hosts) {
    std::ifstream in(path);
    if (!in) {
        // Saved at once, since a later library call may change errno before the message is put
        // together.
        int e = errno;
        dprintfx(PLAIN, "%s: Cannot open the host file %s: %s.\n", program, path.c_str(),
                 strerror(e));
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        // The carriage return counts as blank so that files with CRLF line ends give clean names.
        // A line holding only blanks has no first character and is skipped, and a '#' after
        // leading blanks still starts a comment.
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        // Cannot fail here, since a non-blank character was found above. For "  node1 \r" b is 2
        // and e is 6, so five characters, "node1", are kept. A '#' further along the line stays
        // part of the name.
        size_t e = line.find_last_not_of(" \t\r");
        hosts.insert(string(line.substr(b, e - b + 1).c_str()));
    }
    return true;
}

// Whether the central manager knows the job's first step yet: the schedd
// hands a new job on by itself, and the reservation is made for that step.
// Asked for a bounded time (about a minute).
bool central_manager_has(const std::string &step) {
    // 120 attempts with half a second after each unsuccessful one make 60 seconds of waiting, plus
    // the time the queries take. Each attempt builds a new query and releases it before the next.
    for (int attempt = 0; attempt < 120; attempt++) {
        void *q = mz_query(JOBS);
        // A query that cannot be created ends the wait at once instead of being tried again.
        if (q == nullptr) return false;
        // A fresh copy for each attempt, because the request takes modifiable character pointers
        // and step is constant. The null entry ends the list.
        std::string word = step;
        char *words[] = {word.data(), nullptr};
        mz_set_request(q, QUERY_STEPID, words, ALL_DATA);
        int count = 0, error = 0;
        void *job = mz_get_objs(q, MZ_CM, nullptr, &count, &error);
        // The objects are released before job is looked at; below, the pointer is only compared
        // with null and must not be followed.
        mz_free_objs(q);
        mz_deallocate(q);
        if (job != nullptr && count > 0) return true;
        usleep(500 * 1000);
    }
    return false;
}

// An option given without its value.
void missingArgument(char letter) {
    // Prints the message only; parseArgs adds the usage and ends the command. Every letter
    // followed by ':' in the option string has a case here, so a new option of that kind needs one
    // too. The options marked '*' have their empty lists handled where they are parsed.
    switch (letter) {
        case 'd':
            rescmd::missing_argument(program, "-d");
            break;
        case 'n':
            rescmd::missing_argument(program, "-n");
            break;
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
            rescmd::no_value_a(program, "jobstep", "-j");
            break;
        case 'f':
            rescmd::no_value_a(program, "job_command_file", "-f");
            break;
        case 'F':
            rescmd::no_value_a(program, "host_file", "-F");
            break;
        case 'g':
            rescmd::no_value_plain(program, "group", "-g");
            break;
        case 'm':
            rescmd::bad_binding_method(program);
            break;
        default:
            break;
    }
}

// What the command line asks for.
struct MkresArgs {
    bool quiet = false, have_t = false, have_d = false, recurring = false;
    // The have_ flags tell an option that was given from one left out, so that main sets the
    // matching fields of the record only on request.
    bool have_U = false, have_G = false, have_g = false, have_e = false;
    bool shared = false, remove_on_idle = false, soft = false;
    // Kept as separate words, since a date and a time may arrive as two arguments; main joins them
    // before converting.
    std::vector<std::string> start_words, expiration_words;
    // Filled only for a recurring start: the crontab part and, if present, the first occurrence.
    // An empty first means that none was given.
    string crontab, first;
    // The duration is in minutes. count serves both -n and -c, which can share it because they
    // exclude each other.
    long duration = 0, count = 0;
    // Null until one of the six ways is given. parseArgs uses this to refuse a second one, and
    // main to notice that there was none.
    const Way *way = nullptr;
    // The value of -j, -f or -F: a job step, a job command file or a host file, depending on way.
    std::string way_text;
    Vector<string> hosts, users, groups;
    std::string owning_group;

    MkresArgs() : hosts(0, 5), users(0, 5), groups(0, 5) {}
};

// The options and the checks between them; a usage error ends the command.
void parseArgs(CmdFrontEnd &fe, int argc, char **argv, MkresArgs &a) {
    // A ':' marks an option with one value and '*' one whose words are collected by the take_
    // helpers, so a new letter needs the mark that fits how its case reads it.
    MzGetOpt opts(argc, argv, "qt*d:n:h*j:f:c:U*G*s:i:g:F:e*m:");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        // Checked before the switch so that one test covers all six ways. c >= 0 keeps a negative
        // code of the parser from being narrowed to a char and taken for a letter. The same way
        // given twice is refused as well, as in "-n 2 -n 3".
        if (c >= 0 && way_of(char(c)) != nullptr) {
            if (a.way != nullptr) {
                char option[3] = {'-', char(c), '\0'};
                rescmd::not_compatible(program, option, way_of(char(c))->others);
                usageExit();
            }
        }
        switch (c) {
            case 'q':
                a.quiet = true;
                break;
            case 't': {
                // The first word decides the kind of start: a negative result is neither form, 0 a
                // one-time start, anything else a recurrence.
                rescmd::Words w = rescmd::take_list(opts);
                if (w.words.empty()) badStart();
                int kind = isRecurringReservation(w.words[0].c_str());
                if (kind < 0) badStart();
                if (kind == 0) {
                    // A one-time start has at most two words, such as 12/24 and 08:00. Whether
                    // they form a real time is found out only in main, when they are converted.
                    if (w.words.size() > 2) badStart();
                } else {
                    // A recurrence must be a single argument, so the user has to quote it: "0 6 *
                    // * 1 12/24 06:00" holds five crontab fields and then the first occurrence.
                    // Unquoted, it arrives as several words and is refused.
                    if (w.words.size() > 1) badStart();
                    if (parseCmdTimeInput(a.crontab, a.first, w.words[0].c_str()) != 0 ||
                        a.crontab.length() == 0)
                        badStart();
                    // A first occurrence needs a time of day; a date alone, such as 12/24, has no
                    // colon and is refused.
                    if (a.first.length() > 0 && strchr(a.first.data(), ':') == nullptr) badStart();
                    a.recurring = true;
                }
                a.start_words = w.words;
                a.have_t = true;
                break;
            }
            case 'd':
                a.duration = count_of(opts.value());
                // A value below 1 ends the command with this message alone. Leaving -d out
                // altogether is caught after the loop and shows the usage as well.
                if (a.duration < 1) {
                    dprintfx(MSG, 43, 2,
                             "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be "
                             "specified.\n",
                             program, 1L);
                    fe.finish(1);
                }
                a.have_d = true;
                break;
            case 'n':
            case 'c':
                // Whether the number means nodes or c-nodes is decided later by way; the lower
                // limit of 1 is the same for both.
                a.count = count_of(opts.value());
                if (a.count < 1) {
                    dprintfx(MSG, 43, 7,
                             "%1$s: 2512-852 The minimum number of nodes that may be reserved is "
                             "%2$ld.\n",
                             program, 1L);
                    fe.finish(1);
                }
                a.way = way_of(char(c));
                break;
            case 'h': {
                // The reserved word free gets no treatment of its own in this command: main puts
                // whatever names come back into the record's node list.
                a.hosts = rescmd::take_names(fe, opts, program, usage,
                                             {rescmd::no_hostlist, rescmd::host_list_errors});
                a.way = way_of('h');
                break;
            }
            case 'j':
            case 'f':
            case 'F':
                a.way_text = opts.value();
                a.way = way_of(char(c));
                break;
            case 'U': {
                a.users =
                    rescmd::take_names(fe, opts, program, usage,
                                       rescmd::NamedListRefusals{rescmd::no_value_a, "userlist",
                                                                 "-U", rescmd::user_list_errors});
                a.have_U = true;
                break;
            }
            case 'G': {
                a.groups = rescmd::take_names(fe, opts, program, usage, rescmd::group_list("-G"));
                a.have_G = true;
                break;
            }
            case 's':
            case 'i': {
                // Compared without regard to case, so "YES" works too. Any other word ends in the
                // usage and is not taken as no.
                bool yes = stricmp(opts.value(), "yes") == 0;
                if (!yes && stricmp(opts.value(), "no") != 0) usageExit();
                (c == 's' ? a.shared : a.remove_on_idle) = yes;
                break;
            }
            case 'g':
                a.owning_group = opts.value();
                a.have_g = true;
                break;
            case 'm':
                // Firm binding also applies without -m, since soft starts as false. If -m is
                // repeated, the last value counts.
                if (stricmp(opts.value(), "soft") == 0)
                    a.soft = true;
                else if (stricmp(opts.value(), "firm") == 0)
                    a.soft = false;
                else {
                    rescmd::bad_binding_method(program);
                    usageExit();
                }
                break;
            case 'e': {
                rescmd::Words w = rescmd::take_list(opts);
                // Only the number of words is checked here, one for a time or two for a date and a
                // time; main prints the same message when the text does not convert.
                if (w.words.empty() || w.words.size() > 2) {
                    dprintfx(MSG, 51, 5,
                             "%1$s: 2512-776 Either the expiration time was not specified or the "
                             "time format is not valid.\n     The time should be specified using "
                             "the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                             program);
                    usageExit();
                }
                a.expiration_words = w.words;
                a.have_e = true;
                break;
            }
            case MzGetOpt::MISSING:
                missingArgument(opts.letter());
                usageExit();
            default:
                usageExit();
        }
    }
    // Every argument must belong to an option; a leftover word is a usage error.
    if (!opts.operands().empty()) usageExit();
    // The checks on missing options wait until the whole line is read, because options may come in
    // any order. If both -t and -d are missing, only the start is reported.
    if (!a.have_t) badStart();
    if (!a.have_d) {
        dprintfx(MSG, 43, 2,
                 "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
                 program, 1L);
        usageExit();
    }
    // Also has to wait for the end of the line: -e may stand before the -t that makes the
    // reservation recurring.
    if (a.have_e && !a.recurring) {
        dprintfx(MSG, 51, 6,
                 "%1$s: 2512-777 The expiration time cannot be set for a one-time reservation.\n",
                 program);
        usageExit();
    }
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    front = &fe;
    fe.openWithConfiguration(argc, argv, usage, extended);
    // Placed before the options are parsed, so a refusal comes ahead of any usage error and before
    // a job could be submitted.
    refuseOnMainScaleAcross(program, 1);

    MkresArgs a;
    parseArgs(fe, argc, argv, a);
    const bool quiet = a.quiet, recurring = a.recurring, have_U = a.have_U, have_G = a.have_G,
               have_g = a.have_g, have_e = a.have_e, shared = a.shared,
               remove_on_idle = a.remove_on_idle, soft = a.soft;
    // These are references into a, as are the strings and lists below, so a must stay alive and
    // unchanged until the request has been made.
    const std::vector<std::string> &start_words = a.start_words,
                                   &expiration_words = a.expiration_words;
    string &crontab = a.crontab, &first = a.first;
    const long duration = a.duration, count = a.count;
    const Way *way = a.way;
    const std::string &way_text = a.way_text, &owning_group = a.owning_group;
    const Vector<string> &hosts = a.hosts, &users = a.users, &groups = a.groups;

    MzMakeReservationParms *record = nullptr;
    // Success is judged by the pointer alone, which therefore starts as null.
    mz_init_reservation_param(340, &record);
    if (record == nullptr) {
        dprintfx(PLAIN, "Can not malloc enough memory in command %s\n", program);
        fe.finish(1);
    }
    // Owns the record from here on; record stays in use as a plain pointer and must not be deleted
    // by hand.
    std::unique_ptr<MzMakeReservationParms> owned(record);

    // The start.
    if (recurring) {
        int error = 0;
        // The parsed schedule serves only for checking: that the crontab text is valid and that a
        // first occurrence falls on it. The record carries the text itself.
        std::unique_ptr<CrontabSchedule> schedule = cvt_string_to_crontab(crontab.data(), &error);
        if (error != 0 || schedule == nullptr) badStart();
        // With "0 6 * * 1", a first occurrence at 07:00 or on a Tuesday does not match the
        // schedule and is refused.
        if (first.length() > 0 && compareFirstOccurrence(first.data(), schedule.get()) != 0) {
            dprintfx(MSG, 51, 7,
                     "%1$s: 2512-778 The start time specified for the first occurrence of a "
                     "reservation does not correspond to a time that the reservation is to "
                     "occur.\n",
                     program);
            usageExit();
        }
        record->recurring = 1;
        record->schedule = crontab;
        // Zero stands for no first occurrence given.
        record->start_time =
            first.length() > 0 ? cvt_dateTime_to_utc(first.data(), program) : int64_t(0);
    } else {
        std::string text = rescmd::joined(start_words);
        int64_t t = cvt_dateTime_to_utc(text.c_str(), program);
        // A negative result means that the text is not a valid time; tested before it can get into
        // the record.
        if (t < 0) badStart();
        record->start_time = t;
    }
    if (have_e) {
        std::string text = rescmd::joined(expiration_words);
        int64_t t = cvt_dateTime_to_utc(text.c_str(), program);
        if (t < 0) {
            dprintfx(MSG, 51, 5,
                     "%1$s: 2512-776 Either the expiration time was not specified or the time "
                     "format is not valid.\n     The time should be specified using the format:  "
                     "[mm/dd[/[cc]yy] ]HH:MM.\n",
                     program);
            usageExit();
        }
        record->expiration = t;
    }
    // Minutes on the command line become seconds in the record: -d 90 gives 5400.
    record->duration = int(duration * 60);
    // Must come before the switch below, which follows the pointer. Because it stands after the
    // time conversions, an invalid start or expiration is reported first.
    if (way == nullptr) {
        dprintfx(MSG, 45, 1,
                 "%1$s: 2512-875 The method for reserving nodes and the associated data must be "
                 "specified using one of the following options: %2$s.\n",
                 program, "-j, -n, -h, -f, -c, -F");
        usageExit();
    }
    // Bit 1 is shared, 2 remove on idle, 4 firm and 8 soft. Exactly one of the last two is set: no
    // options give 4, while "-s yes -m soft" gives 1 + 8 = 9.
    record->mode = (shared ? 1 : 0) | (remove_on_idle ? 2 : 0) | (soft ? 8 : 4);
    if (have_U) record->users = users;
    if (have_G) record->groups = groups;
    if (have_g) record->group = string(owning_group.c_str());

    // The job of -f, submitted first; its first step decides what is
    // reserved and all its steps are bound once the reservation is made.
    JobManagement *jm = nullptr;
    std::string job_id;
    switch (way->code) {
        case 4:
            record->data_type = MzMakeReservationParms::BY_NODE;
            record->number_of_nodes = int(count);
            break;
        case 21:
            record->data_type = MzMakeReservationParms::BY_ZB_CNODE;
            record->number_of_zb_cnodes = int(count);
            break;
        case 6:
            record->data_type = MzMakeReservationParms::BY_HOSTLIST;
            record->node_list = hosts;
            break;
        case 22: {
            // The file is read into a list of its own and then sent as a host list, so the central
            // manager gets the same kind of request as for -h.
            Vector<string> from_file(0, 5);
            if (!read_host_file(way_text, from_file)) fe.finish(1);
            // A file with nothing but blank lines and comments names no machine and is refused
            // before a request is made.
            if (from_file.size() == 0) {
                rescmd::host_list_errors(program);
                fe.finish(1);
            }
            record->data_type = MzMakeReservationParms::BY_HOSTLIST;
            record->node_list = from_file;
            break;
        }
        case 9:
            record->data_type = MzMakeReservationParms::BY_JOBSTEP;
            record->job_step = string(way_text.c_str());
            break;
        case 10: {
            // A modifiable copy with its own terminator, because the submit call takes a plain
            // char pointer and way_text is constant.
            std::vector<char> name(way_text.begin(), way_text.end());
            name.push_back('\0');
            Job *job = nullptr;
            MzError *serr = nullptr;
            int src =
                mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &serr, 1);
            free(mz_error(&serr, 1));
            // Both are tested because the job is followed just below. On failure the command ends
            // here, before any reservation is asked for.
            if (src != 0 || job == nullptr) {
                dprintfx(MSG, 45, 2,
                         "%1$s: 2512-876 The reservation has not been created. "
                         "mz_make_reservation() returns %2$s.\n",
                         program, reservation_rc(-15));
                delete jm;
                fe.finish(1);
            }
            // Copied into a std::string, so the id remains usable after jm is deleted.
            job_id = job->id().data();
            dprintfx(PLAIN, "%s: The job %s has been submitted.\n", program, job_id.c_str());
            record->data_type = MzMakeReservationParms::BY_JOBSTEP;
            // Steps are numbered from 0, so ".0" names the first one. From here on the request
            // looks just like one made with -j.
            record->job_step = string((job_id + ".0").c_str());
            // Only the waiting matters, not the answer: if the step has not shown up in time, the
            // request is made anyway and its return code decides the outcome.
            central_manager_has(job_id + ".0");
            break;
        }
        default:
            break;
    }

    char *id = nullptr;
    MzError *err = nullptr;
    int rc = mz_make_reservation(340, record, &id, &err);
    // job_id is filled only by -f, so the other ways skip the binding. It needs the new
    // reservation's id and can therefore not be done earlier.
    if (rc == 0 && !job_id.empty() && id != nullptr) {
        MzBindParms bind;
        // The id goes in without a step number, so the whole job is bound and not just the step
        // that the reservation was sized by.
        bind.jobs.insert(string(job_id.c_str()));
        bind.reservation_id = id;
        MzError *berr = nullptr;
        // A failed binding is reported but leaves rc alone: the reservation exists, so the success
        // message still follows and the exit code is 0.
        if (mz_bind(340, &bind, &berr) != 0) free(mz_error(&berr, 1));
        delete berr;
    }
    delete jm;
    if (rc == 0) {
        // -q holds back the success message and whatever err carries after a success; failures are
        // reported regardless.
        if (!quiet) {
            dprintfx(MSG, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n",
                     program, id != nullptr ? id : "");
            free(mz_error(&err, 1));
        }
        delete err;
    } else {
        free(mz_error(&err, 1));
        // The general message is printed only if no_answer returns false, that is, if it has not
        // dealt with this return code itself.
        if (!rescmd::no_answer(program, rc, "mz_make_reservation()", "mzqres"))
            dprintfx(MSG, 45, 2,
                     "%1$s: 2512-876 The reservation has not been created. mz_make_reservation() "
                     "returns %2$s.\n",
                     program, reservation_rc(rc));
    }
    // Released last because the success message prints it; free accepts the null left by a failed
    // request.
    free(id);
    fe.finish(rc == 0 ? 0 : 1);
}
