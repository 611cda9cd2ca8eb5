// mzbind: binds job steps to a reservation (-R) or unbinds them from the
// reservation they are bound to or ask for (-r).
//
//   mzbind { -? | -H | -v | [ -q ] [ -m soft|firm ] { -r | -R reservation_id } jobsteplist }
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "commands/UsageWords.h"
#include "commands/ReservationCmd.h"
#include "coremz/api/MzReservation.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/ReservationBindParms.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

// Turns the command line into one MzBindParms record and passes it to mz_bind; binding and
// unbinding take the same path and differ in the record's fields. The options are read and checked
// first, then the remaining words become the lists of steps and jobs. Wrong usage ends in
// usageExit, which leaves through front, so main sets front before it reads an option. Status 0
// means that the request was sent, as the success messages say, not that the steps are already
// bound.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const program = "mzbind";
CmdFrontEnd *front = nullptr;

void usage(const char *) {
    usage_opening(program);
    // %0 is replaced by the whole piece " -m soft|firm", so the line reads "[ -q ] [ -m soft|firm
    // ] {" and so on.
    print_usage_words("[ -q ] [ %0 ] { -r | -R reservation_id } jobsteplist }\n",
                      {{1, 94, " -m soft|firm"}});
}

void extended(const char *p) {
    usage(p);
    extended_help_opening();
    // The paragraphs are printed in this order. Where the words are empty, as for -m, the catalog
    // text brings the option letter itself. The last entry continues the shared paragraph before
    // it, so the two must stay together.
    print_option_help(
        {{"", USAGE_QUIET},
         {"", {1, 77, " -m  Specifies binding method: soft or firm."}},
         {"-r",
          {46, 3,
           "  Specifies unbind operation.\n\n     The list of job steps will be unbound from "
           "whichever reservation\n     they are currently bound to or whichever reservation "
           "they\n     request to bind to."}},
         {"-R reservation_id\n\n",
          {46, 7,
           "     Specifies a reservation ID to which the job steps will be bound.\n     Input "
           "for reservation ID takes the form [host.]rid[.r[.oid]] where:"},
          "\n"},
         RESERVATION_ID_PARTS_WITH_OCCURRENCE,
         {"jobsteplist\n\n",
          {46, 5,
           "     A blank-delimited list of job steps to be bound to the\n     reservation or "
           "unbound from their respective reservations. The name\n     of each job step "
           "should be in the form [host.]jobid[.stepid] where:"},
          "\n"},
         JOBSTEP_PARTS,
         {"",
          {46, 6,
           "              The default is that all steps of the job will be bound\n             "
           " or unbound."}}});
}

// Prints the usage line and ends with status 1. Because it does not return, a case that calls it
// needs no break, and a message for the mistake has to be printed before the call.
[[noreturn]] void usageExit() {
    usage(program);
    front->finish(1);
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    front = &fe;
    fe.openWithConfiguration(argc, argv, usage, extended);

    bool quiet = false, unbind = false, bind = false;
    // Stays 0 when no -m with a value was given, and is then sent as 0.
    int method = 0;
    std::string reservation;
    MzGetOpt opts(argc, argv, "qm:rR:");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'm':
                // Case is ignored, so "-m FIRM" gives 4. A later -m replaces an earlier one.
                if (stricmp(opts.value(), "firm") == 0)
                    method = 4;
                else if (stricmp(opts.value(), "soft") == 0)
                    method = 8;
                else {
                    rescmd::bad_binding_method(program);
                    usageExit();
                }
                break;
            case 'r':
                unbind = true;
                break;
            case 'R':
                // Only the form of the ID is looked at here. A malformed one ends the run at once,
                // before the later options and the step list are read.
                if (parseReservationIdType(opts.value()) == RESERVATION_ID_INVALID) {
                    dprintfx(MSG, 47, 6,
                             "%1$s: 2512-885 The ID of an existing reservation to which job "
                             "steps are bound must be in the format [host.]rid[r[.oid]].\n",
                             program);
                    usageExit();
                }
                reservation = opts.value();
                bind = true;
                break;
            case MzGetOpt::MISSING:
                // -m without a value leaves the method as it is.
                if (opts.letter() == 'm') break;
                if (opts.letter() == 'R') {
                    dprintfx(MSG, 47, 2,
                             "%1$s: 2512-881 The ID of an existing reservation must be provided "
                             "when binding job steps to a reservation.\n",
                             program);
                }
                usageExit();
            default:
                usageExit();
        }
    }
    // The flags are equal when neither or both were given: "mzbind h.1.0" has both false, "-r -R
    // h.5.r h.1.0" both true. Exactly one of the two is needed.
    if (bind == unbind) usageExit();
    if (opts.operands().empty()) {
        dprintfx(MSG, 47, 1,
                 "%1$s: 2512-880 A list of job steps must be specified when binding to or "
                 "unbinding from a reservation.\n",
                 program);
        usageExit();
    }

    // Job steps as typed, the host completed to the local machine where
    // none is given.
    MzBindParms record;
    std::vector<char *> words(opts.operands());
    // GetProcs gets a plain C word list without a count, so a null has to mark its end.
    words.push_back(nullptr);
    char **cursor = words.data();
    PROC_ID *ids = nullptr;
    if (!GetProcs(&cursor, &ids)) fe.finish(1);
    char **steps = nullptr, **jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, ids);
    free(ids);
    // The lists are read into the record before free_list gives them back. Either may be null, so
    // the pointer is tested before it is followed.
    for (char **p = steps; p != nullptr && *p != nullptr; p++) record.steps.insert(string(*p));
    for (char **p = jobs; p != nullptr && *p != nullptr; p++) record.jobs.insert(string(*p));
    free_list(steps);
    free_list(jobs);
    // An id without a host names one of this host's reservations.
    string full(reservation.c_str());
    // Only the record gets the completed ID; the messages below show the ID as typed. For an
    // unbind the record's ID stays empty.
    if (bind) formFullRid(full, fe.process()->hostName());
    record.reservation_id = bind ? full : string();
    record.unbind = unbind ? 1 : 0;
    record.binding_method = method;

    MzError *err = nullptr;
    int rc = mz_bind(340, &record, &err);
    if (rc == 0) {
        // -q silences only the success message; failures are still printed.
        if (quiet) {
        } else if (bind) {
            dprintfx(MSG, 46, 1,
                     "%1$s: Request to bind job steps to reservation %2$s has been sent to "
                     "Mirozen.\n",
                     program, reservation.c_str());
        } else {
            dprintfx(MSG, 46, 2,
                     "%1$s: Request to unbind job steps from their respective reservations has "
                     "been sent to Mirozen.\n",
                     program);
        }
        delete err;
    } else {
        // The text mz_error returns belongs to the caller and is freed without being printed, as
        // the messages below take its place.
        free(mz_error(&err, 1));
        // no_answer is asked first. When it returns true the general messages are left out, so the
        // user does not get two explanations.
        if (!rescmd::no_answer(program, rc, "mz_bind()", "mzq")) {
            rescmd::unable_to_complete(program, 45, "mz_bind()", rc);
            if (bind)
                dprintfx(MSG, 47, 3,
                         "%1$s: 2512-882 Bind request failed. The job steps are not bound to "
                         "reservation %2$s.\n",
                         program, reservation.c_str());
            else
                dprintfx(MSG, 47, 4,
                         "%1$s: 2512-883 Unbind request failed. The job steps have not been "
                         "unbound from their respective reservations.\n",
                         program);
        }
    }
    fe.finish(rc == 0 ? 0 : 1);
}
