// mzrmres: asks the central manager to cancel reservations, named by id
// (or "all") or selected by owner, group, machine or base partition, and
// for a recurring reservation perhaps only the occurrences of a window.
//
//   mzrmres { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time ]
//             { [ -u userlist ] [ -g grouplist ] [ -h all | -h hostlist ]
//               [ -B all | -B base_partition_list ] | -R { all | reservationlist } } }
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/MzGetOpt.h"
#include "commands/UsageWords.h"
#include "commands/CmdSupport.h"
#include "commands/ReservationCmd.h"
#include "coremz/api/MzReservationRemove.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const program = "mzrmres";
CmdFrontEnd *front = nullptr;

void usage(const char *) {
    usage_opening(program);
    print_usage_words(
        "[ -q ] [ -b begin_time ] [ -e %0 ] { [ -u userlist ] [ -g grouplist ] [ -h all | -h "
        "hostlist ] [ -B all | -B base_partition_list ] | -R { all | reservationlist } } }\n",
        {{1, 106, " end_time "}});
}

void extended(const char *p) {
    usage(p);
    extended_help_opening();
    print_option_help(
        {{"", USAGE_QUIET},
         {"-b begin_time\n\n",
          {48, 8,
           "     Specifies a begin time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a "
           "recurring reservation, occurrences that are active at or after the specified "
           "begin time will be canceled."}},
         {"-e end_time\n\n",
          {48, 9,
           "     Specifies an end time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a "
           "recurring reservation, occurrences that are active at or before the specified end "
           "time will be canceled."}},
         {"-u userlist\n\n",
          {48, 2,
           "     Specifies a blank-delimited list of user IDs.\n     Reservations owned by each "
           "of these users will be canceled."}},
         {"-g grouplist\n\n",
          {48, 3,
           "     Specifies a blank-delimited list of Mirozen groups.\n     Reservations owned "
           "by each of these groups will be canceled."}},
         {"-h all\n-h hostlist\n\n",
          {48, 4,
           "     Specifies a blank-delimited list of machines or all machines.\n     "
           "Reservations to be canceled use one or more of these machines."}},
         {"-B all\n-B base_partition_list\n\n",
          {48, 6,
           "     Specifies a blank-delimited list of Zorbane BPs or all BPs.\n     Reservations "
           "to be canceled use one or more of these Zorbane BPs."}},
         {"-R reservationlist | all\n\n",
          {48, 7,
           "     Specifies a blank-delimited list of reservation IDs\n     to be canceled. A "
           "Mirozen administrator can specify the\n     reserved word \"all\" to cancel all "
           "reservations in the system.\n     Non-administrators can specify the reserved "
           "word \"all\" to\n     cancel all of the reservations that they own. Input for "
           "the\n     reservation IDs must be in the form [host.]rid[.r] where:"},
          "\n"},
         RESERVATION_ID_PARTS_WITH_OCCURRENCE});
}

[[noreturn]] void usageExit() {
    usage(program);
    front->finish(1);
}

[[noreturn]] void badTime() {
    dprintfx(MSG, 49, 4,
             "%1$s: 2512-891  The time must be specified using the format:  "
             "[mm/dd[/[cc]yy] ]HH:MM.\n",
             program);
    usageExit();
}

// The one or two words of -b or -e: the joined text and its time.
void takeTime(MzGetOpt &opts, std::string &text, int64_t &t) {
    rescmd::Words w = rescmd::take_list(opts);
    if (w.words.empty() || w.words.size() > 2) badTime();
    text = rescmd::joined(w.words);
    t = cvt_dateTime_to_utc(text.c_str(), program);
    if (t < 0 || text.find(':') == std::string::npos) badTime();
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    front = &fe;
    fe.openWithConfiguration(argc, argv, usage, extended);

    bool quiet = false, have_b = false, have_e = false, have_h = false, have_B = false;
    bool occurrence_id = false, any = false;
    std::string begin_text, end_text;
    int64_t begin = 0, end = 0;
    Vector<string> ids(0, 5), users(0, 5), groups(0, 5), hosts(0, 5), partitions(0, 5);
    MzGetOpt opts(argc, argv, "qb*e*u*g*h*B*R*");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'b':
                takeTime(opts, begin_text, begin);
                have_b = any = true;
                break;
            case 'e':
                takeTime(opts, end_text, end);
                have_e = any = true;
                break;
            case 'u': {
                users = rescmd::take_names(
                    fe, opts, program, usage,
                    rescmd::NamedListRefusals{rescmd::no_value_plain, "userlist", "-u",
                                              rescmd::user_list_errors, true});
                any = true;
                break;
            }
            case 'g': {
                groups =
                    rescmd::take_names(fe, opts, program, usage, rescmd::group_list("-g", true));
                any = true;
                break;
            }
            case 'h': {
                if (have_B) {
                    rescmd::not_compatible(program, "-B", "-h");
                    usageExit();
                }
                hosts = rescmd::take_names(fe, opts, program, usage,
                                           {rescmd::no_hostlist, rescmd::host_list_errors, true});
                have_h = any = true;
                break;
            }
            case 'B': {
                if (have_h) {
                    rescmd::not_compatible(program, "-B", "-h");
                    usageExit();
                }
                partitions =
                    rescmd::take_names(fe, opts, program, usage,
                                       {rescmd::no_partition_list, rescmd::partition_list_errors});
                have_B = any = true;
                break;
            }
            case 'R': {
                rescmd::Words w = rescmd::take_list(opts);
                if (ids.size() > 0) usageExit();
                if (!w.words.empty() && w.words[0] == "all") {
                    if (w.words.size() > 1) usageExit();
                    ids.insert(string("all"));
                    any = true;
                    break;
                }
                for (const std::string &id : w.words) {
                    if (id.empty()) continue;
                    int kind = parseReservationIdType(id.c_str());
                    if (kind == RESERVATION_ID_INVALID) {
                        dprintfx(MSG, 47, 6,
                                 "%1$s: 2512-885 The ID of an existing reservation to which job "
                                 "steps are bound must be in the format [host.]rid[r[.oid]].\n",
                                 program);
                        usageExit();
                    }
                    if (kind == RESERVATION_ID_OCCURRENCE) occurrence_id = true;
                    ids.insert(string(id.c_str()));
                }
                if (ids.size() == 0) {
                    rescmd::no_value_plain(program, "reservationlist", "-R");
                    usageExit();
                }
                any = true;
                break;
            }
            default:
                usageExit();
        }
    }
    if (!opts.operands().empty()) usageExit();
    if (occurrence_id && (have_b || have_e)) {
        dprintfx(MSG, 47, 6,
                 "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound "
                 "must be in the format [host.]rid[r[.oid]].\n",
                 program);
        usageExit();
    }
    if (have_b && (!have_e || begin >= end)) badTime();
    if (!any) usageExit();

    MzRemoveReservationParms *record = nullptr;
    int init = mz_init_remove_reservation_param(340, &record);
    if (init != 0 || record == nullptr) {
        // Nothing is sent with a record that could not be made.
        rescmd::unable_to_complete(program, 45, "mz_remove_reservation()", init);
        fe.finish(1);
    }
    record->ids = ids;
    record->users = users;
    record->groups = groups;
    record->hosts = hosts;
    record->base_partitions = partitions;
    record->begin_time = have_b ? begin : 0;
    record->end_time = have_e ? end : 0;

    MzError *err = nullptr;
    int rc = mz_remove_reservation_xtnd(340, &err, &record);
    delete record;
    if (rc == 0) {
        if (!quiet)
            dprintfx(MSG, 48, 1,
                     "%1$s: The request to remove reservations has been sent to the central "
                     "manager.\n",
                     program);
        delete err;
    } else {
        free(mz_error(&err, 1));
        if (!rescmd::no_answer(program, rc, "mz_remove_reservation()", "mzqres"))
            rescmd::unable_to_complete(program, 45, "mz_remove_reservation()", rc);
    }
    fe.finish(rc == 0 ? 0 : 1);
}
