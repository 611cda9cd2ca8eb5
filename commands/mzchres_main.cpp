// mzchres: changes one reservation, named with -R. Every other option adds
// one change, in command-line order: a new or shifted start, a new or
// changed duration, a new way of choosing what is reserved, additions to
// or removals from the node count and the machine, user and group lists,
// the modes, the owner and group, the binding method, the expiration, a
// new recurrence, and whether only one occurrence changes.
//
//   mzchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ]
//             [ -n [ + | - ] number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep |
//               -f job_command_file | -c number_of_zb_cnodes | -F host_file ]
//             [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ] [ -s { yes | no } ]
//             [ -i { yes | no } ] [ -u user ] [ -g group ] [ -m binding_method ] [ -o ]
//             [ -e expiration ] -R reservation }
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzchresOptions.h"
#include "commands/ReservationCmd.h"
#include "commands/UsageWords.h"
#include "coremz/api/MzQuery.h"
#include "coremz/api/MzReservationChange.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
// The name is fixed for the whole run, so helpers such as chres::parse and rescmd::no_answer all
// receive the same pointer for their messages.
const char *const program = "mzchres";

// The parameter is unnamed because the fixed program name is printed whatever the caller passes.
// It is there so that the function fits the callback that openWithConfiguration expects.
void usage(const char *) {
    usage_opening(program);
    // This text continues the line that usage_opening began with "Usage: mzchres { -? | -H | -v
    // |", which is why it ends with a closing brace it never opens. The tests compare the joined
    // result character by character, so the words and their blanks must change together with the
    // expected string there.
    print_usage_words(
        "[ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | - ] "
        "number_of_nodes "
        "| -h free | -h [ + | - ] hostlist | -j jobstep | -f job_command_file | -c "
        "number_of_zb_cnodes | -F host_file ] [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ] "
        "[ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] [ -m binding_method ] [ "
        "-o ] [ -e expiration ] -R reservation }\n");
}

// The order of calls is the order of the output: the usage line, the common opening with the
// heading and the -? entry, then the entries below. The -H test checks that the output begins in
// exactly this way.
void extended(const char *p) {
    usage(p);
    extended_help_opening();
    // An entry holds a heading, then the two message numbers with their text, and optionally its
    // own ending. Without an ending a blank line follows, as after "The stepid is required." and
    // before -f. The -h entry gives "\n" instead: its text ends in a newline and five blanks, one
    // newline is added, and " -j jobstep" starts directly on the next line. An entry with an empty
    // heading continues the one before it, as the stepid line does for -j. The tests look for
    // several of these joints.
    print_option_help(
        {{"", USAGE_QUIET},
         {"-t [ + | - ] start_time\n\n",
          {50, 14,
           "     For a one-time reservation, specifies a new start time for the reservation.\n     "
           "If start_time is preceded by a + or -, the current start time is postponed or moved\n  "
           "   closer, respectively, by the number of minutes specified. Otherwise,\n     a new "
           "start_time is specified using a 24-hour clock and the format\n     [mm/dd[/[cc]yy] "
           "]HH:MM should be used to specify the new start time.\n\n     For a recurring "
           "reservation, start_time is specified using\n     the crontab format of 'minute hour "
           "day_of_month month day_of_week'.\n     If start_time is preceded by a + or -, the "
           "start "
           "time of every occurrence is moved\n     by the number of minutes specified. This would "
           "be equivalent to changing the\n     minute and hour field using the crontab format."}},
         {"-d [ + | - ] duration\n\n",
          {50, 2,
           "     Specifies a new duration for the reservation in minutes.\n     If duration is "
           "preceded by a + or -, the current duration\n     of the reservation is "
           "increased or decreased, respectively,\n     by the value specified."}},
         {"-n [ + | - ] number_of_nodes\n\n",
          {50, 3,
           "     Specifies a new request for the number of nodes to reserve.\n     If "
           "number_of_nodes is preceded by a + or -, the current\n     number of nodes in the "
           "reservation is increased or decreased,\n     respectively, by the value "
           "specified."}},
         {"-h free\n-h [ + | - ] hostlist\n\n",
          {50, 4,
           "     Specifies a change to the list of machines to be reserved.\n     When a "
           "blank-delimited hostlist is specified this indicates a\n     new list of hosts which "
           "are to be reserved. Specifying a + before\n     hostlist will add the listed "
           "machines to the reservation; - will remove\n     the listed machines. Note that "
           "when a hostlist is specified,\n     the first character of any hostname can not be + "
           "or -. Specifying\n     the reserved word free will reserve all machines available "
           "for this\n     reservation which currently have an active Miroz_startd daemon;\n  "
           "   the reservation change request will succeed if at least one node can\n     be "
           "included in the reservation.\n     "},
          "\n"},
         {"-j jobstep\n\n",
          {50, 5,
           "     Specifies a new request that a set of nodes or ZB c-nodes that the\n     job "
           "step can run on be reserved. The job step takes the form\n     [host.]jobid.stepid "
           "where:"},
          "\n"},
         JOBSTEP_PARTS,
         {"", {42, 8, "              The stepid is required."}},
         {"-f job_command_file\n\n",
          {50, 6,
           "     Specifies the full path to a new job_command_file that\n     will be "
           "submitted and the first job step used to determine what\n     resources to "
           "reserve. The jobid of the newly created job will be\n     displayed. All job "
           "steps will be bound to the reservation, or if\n     the modification request "
           "fails, be placed in the NotQueued state."}},
         {"-c", {42, 16, " num_zb_cnodes"}},
         {"",
          {44, 14,
           "     Specifies the number of compute nodes to reserve in the\n     Zorbane system. "
           " No guarantees are made as to the shape\n     of the allocated resource for a "
           "given size. The only guarantee\n     is that the size of the allocated shape "
           "will be no smaller\n     than the requested size and as close to the requested "
           "size\n     as possible."}},
         {"-F host_file\n\n",
          {44, 16,
           "     Specifies the name of a file containing a list of machines to reserve.\n     "
           "If the full path is not specified, then the current working directory\n     is "
           "assumed.  The format of the file is to have one host name per line.\n     It can "
           "also contain blank lines and comment lines.\n     Comment lines start with a "
           "'#'.\n     The host file is a full replacement of all the machines to be "
           "changed.\n     The reservation change request will succeed if at least one "
           "node\n     can be included in the reservation."}},
         {"-U [ + | - ] userlist\n\n",
          {50, 7,
           "     Specifies a new blank-delimited list of users who can use\n     the "
           "reservation. If the list of users is preceded by a + or -,\n     add those users "
           "to or remove those users from the existing\n     list of users that can use the "
           "reservation, respectively."}},
         {"-G [ + | - ] grouplist\n\n",
          {50, 8,
           "     Specifies a new blank-delimited list of Mirozen groups\n     that can use the "
           "reservation. If the list of groups is preceded\n     by a + or -, those groups "
           "will be added to or removed from the\n     existing list of groups, "
           "respectively."}},
         {"-s { yes | no }\n\n",
          {50, 12,
           "     SHARED mode is enabled when the reserved word \"yes\" is specified.\n     "
           "When the reserved word \"no\" is specified SHARED mode is disabled."}},
         {"-i { yes | no }\n\n",
          {50, 13,
           "     REMOVE_ON_IDLE mode is enabled when the reserved word \"yes\" is\n     "
           "specified. When the reserved word \"no\" is specified REMOVE_ON_IDLE mode\n     "
           "is disabled."}},
         {"-u user\n\n", {50, 9, "     Specifies a new user ID that will own the reservation."}},
         {"-g group\n\n",
          {50, 10, "     Specifies a new Mirozen group that will own the reservation."}},
         {"-m binding_method\n\n",
          {44, 18,
           "     Specifies the method that will be used when job steps are bound to a\n     "
           "reservation. Possible options are:\n     firm: Use firm-binding by default, but "
           "allow soft-binding\n     soft: Use soft-binding by default, but allow "
           "firm-binding"}},
         {"-o\n\n",
          {44, 15,
           "     Modify only a single occurrence of a recurring reservation. If the "
           "reservation\n     is currently active, then that occurrence is modified; "
           "otherwise, the next occurrence\n     of the reservation will be modified."}},
         {"-e expiration\n\n",
          {44, 19,
           "     Specifies the expiration date for a recurring reservation using the "
           "format\n     [mm/dd[/[cc]yy]HH:MM. Hours must be specified using a 24-hour "
           "clock."}},
         {"-R reservation\n\n",
          {50, 11,
           "     Specifies the reservation ID to be modified. Input\n     for reservation ID "
           "takes the form [host.]rid[.r] where:"},
          "\n"},
         RESERVATION_ID_PARTS,
         TIME_OUT_NOTE});
}

// The string that mz_error returns belongs to the caller, so it is released here without being
// read. The address of the error pointer is passed, which lets mz_error change it; main therefore
// deletes err only after the last call of this function.
void show_errors(MzError **err) { free(mz_error(err, 1)); }

}  // namespace

// Control runs in one line: the information options, the parse, one request, the report and the
// status. Nothing is sent until the parse has accepted the whole command line, so a refused option
// never leaves the reservation half changed.
int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    // The information options are settled in this call, which is the only one to receive the
    // extended help. The parser below therefore starts with the real work options.
    fe.openWithConfiguration(argc, argv, usage, extended);

    chres::Parsed parsed;
    chres::Stop stop = chres::parse(argc, argv, program, parsed);
    // A stop is not always an error, and usage and status are set independently. "-R 5" alone
    // gives the usage with status 0, "-d -R 5" gives a message, the usage and status 1, and "-h +
    // -R 5" gives a message and status 1 without the usage. finish does not return, so the request
    // below is not reached.
    if (stop.stop) {
        if (stop.usage) usage(program);
        fe.finish(stop.status);
    }
    if (parsed.incompatible)
        dprintfx(MSG, 43, 23, "%1$s: 2512-868 Incompatible options specified.\n", program);

    // The object is a named local because the request uses the list it hands out; it has to stay
    // alive until mz_change_reservation has returned.
    chres::ChresEntries entries(parsed.entries);
    std::string typed = parsed.id;
    // The library gets the address of a heap copy, since it takes the identifier as a changeable
    // pointer. The success message uses typed instead, so it shows the reservation as the user
    // gave it, whatever the call did to id.
    char *id = strdup(typed.c_str());
    MzError *err = nullptr;
    int rc = mz_change_reservation(340, &err, &id, entries.list());
    if (rc == 0) {
        if (!parsed.quiet) {
            // Only the 'f' way shows the error object after a success as well. The help for -f
            // promises that the id of the newly created job is displayed, and this is the one
            // place on the success path where text from the library comes out. Under -q it is
            // skipped with the rest.
            if (parsed.way == 'f') show_errors(&err);
            dprintfx(MSG, 50, 16,
                     "%1$s: The request to change reservation %2$s has been sent to Mirozen.\n",
                     program, typed.c_str());
        }
    } else {
        // Failures are reported without regard to -q; quiet silences only the success branch. The
        // library's own messages come first, followed by the command's line about the result code.
        show_errors(&err);
        // Result -18 is the one failure that repeats the usage before the closing message. For
        // other codes no_answer gets the first chance to report, and when it returns false,
        // meaning the code is not one of its own, the general message is printed instead. Each
        // failure thus ends in one closing report.
        if (rc == -18) {
            usage(program);
            rescmd::unable_to_complete(program, 43, "mz_change_reservation()", rc);
        } else if (!rescmd::no_answer(program, rc, "mz_change_reservation()", "mzqres")) {
            rescmd::unable_to_complete(program, 43, "mz_change_reservation()", rc);
        }
    }
    // This comes after both places that may call show_errors. When the request left err null, the
    // delete does nothing.
    delete err;
    // Releases whatever pointer id holds now, which need not be the one strdup returned, because
    // the library was given its address. It must therefore always be memory that free accepts.
    free(id);
    // Every result but 0 is a failure.
    fe.finish(rc == 0 ? 0 : 1);
}
