// mzcancel: cancels jobs and job steps, the jobs of users on hosts, or with
// -f vacates hosts; one request to the central manager, which selects the
// jobs and decides from the connection's identity who may cancel them.
//
//   mzcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>]
//              [-u <userlist>] [-h <hostlist>] [<joblist>] }
#include <cstdlib>
#include <cstring>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/JobControlArgs.h"
#include "commands/MzGetOpt.h"
#include "coremz/api/JobControlCommand.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"

namespace {

// Calls that pass this mask give two numbers before the format text. A call whose mask lacks
// D_NLS, like the one for jobctl::kNotConfirmed below, gives the format directly, so dropping the
// flag from a call means dropping its numbers too.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
// The pointer itself is not const because the -f path points it at "mzcancel -f". Every message
// printed after that, including those from notSent, then opens with the longer name.
const char *program = "mzcancel";

void usage(const char *p) {
    dprintfx(MSG, 5, 1,
             "%1$s: Usage: mzcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] "
             "[-u <userlist>] [-h <hostlist>] [<joblist>] }\n",
             p);
}

void extended(const char *p) {
    usage(p);
    dprintfx(
        MSG, 5, 2,
        MZ_HELP_INFORMATION MZ_HELP_QUIET
        "\n\n\t-f hostlist\n\t    Forces all jobs running on the machines in the hostlist to be "
        "vacated;\n\t    the machines are then marked \"Down\" in the cluster. Meant for\n\t    "
        "administrators after a machine crashed or was removed before its\n\t    work had "
        "quiesced. To return such a machine later, its spool and\n\t    execute directories must "
        "be cleared." MZ_HELP_CLUSTER
        "\n\n\t-u userlist\n\t    Is a blank-delimited list of users. With -h only those users' "
        "jobs\n\t    monitored on the machines in the hostlist are cancelled; alone, only\n\t    "
        "their jobs monitored by the machine that issues the command.\n\n\t-h hostlist\n\t    Is a "
        "blank-delimited list of machines. All jobs monitored on them\n\t    are cancelled, "
        "further selected by -u when it is given. When an\n\t    administrator gives -h without "
        "-u, all jobs submitted by that\n\t    administrator are cancelled." MZ_HELP_JOBLIST);
}

// Control never comes back from here, so the default case of the option switch and the check of
// setMzCancelParms need no break or return after it.
[[noreturn]] void usageExit() {
    usage(program);
    CmdFrontEnd::fail(1);
}

// Serves the -f path only. The ordinary path hands the same text and number to
// jobctl::sendAndReport, so a change of wording has to be made in both places.
void notSent(bool quiet) {
    if (!quiet)
        dprintfx(MSG, 5, 5,
                 "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n",
                 program);
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe("mzcancel", CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    jobctl::start(fe, argc, argv, usage, extended);

    // The default is QUIET just while the command object is built. It goes back to OUTPUT before
    // the configuration message, and the same switch is made around sendTransaction below.
    fe.setDefault(CmdFrontEnd::QUIET);
    MzCancelCommand cmd(program);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    if (!cmd.configured())
        dprintfx(MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", program);
    string official = cmd.process()->hostName();

    bool quiet = false, vacate = false, remote = false;
    const char *cluster = nullptr;
    jobctl::Selection sel(argc, argv);
    MzGetOpt opts(argc, argv, "qf*h*u*o:X:");
    // The option string also lists -u, -h and -X, but the switch has no case for them.
    // nextOwnOption deals with those and fills sel, cluster and remote, so only -q, -f and the
    // letters to be refused reach the switch.
    for (int c; (c = sel.nextOwnOption(opts, program, cluster, remote, usage)) != MzGetOpt::END;) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'f':
                vacate = true;
                // The machines of -f land in sel.hosts, the list the vacate branch walks further
                // down.
                sel.takeHosts(opts, false);
                break;
            default:  // -o with its value, unknown letters, a missing value
                usageExit();
        }
    }
    char **steps = nullptr, **jobs = nullptr;
    // This has to follow the option loop, since the operands are known only once all options are
    // consumed. It fills steps and jobs from them.
    sel.complete(opts.operands(), program, remote, cluster, official.data(), usage,
                 {"%1$s: The hostlist must be specified when the cluster name and the userlist "
                  "are specified.\n",
                  true},
                 steps, jobs);
    char **&users = sel.users;
    char **&hosts = sel.hosts;

    // The administrator check runs before any transaction, so a user without the right is turned
    // away locally. The central manager can still answer REFUSED, which gives the same 2512-025
    // message.
    if (vacate) {
        program = "mzcancel -f";
        if (!user_is_mz_administrator(cmd.process())) {
            dprintfx(MSG, 1, 23,
                     "%1$s: 2512-025 Only the Mirozen administrator is permitted to issue this "
                     "command.\n",
                     program);
            CmdFrontEnd::fail(1);
        }
        // The host list is an array ended by a null pointer, and the array pointer may itself be
        // null. Both tests are needed before hosts[i] is used.
        Vector<string> names;
        for (int i = 0; hosts != nullptr && hosts[i] != nullptr; i++)
            names.insert(string(hosts[i]));
        if (names.size() > 0) {
            fe.setDefault(CmdFrontEnd::QUIET);
            int rc = cmd.sendTransaction(names);
            fe.setDefault(CmdFrontEnd::OUTPUT);
            // finish(0) ends the run here; otherwise control would go on to notSent. Both success
            // lines are left out under -q.
            if (rc == JobControlCommand::SENT) {
                if (!quiet) {
                    dprintfx(MSG, 5, 3,
                             "%1$s: Cancel command has been sent to the central manager.\n",
                             program);
                    dprintfx(D_ALWAYS | D_NOHEADER, "%1$s: %2$s\n", program, jobctl::kNotConfirmed);
                }
                fe.finish(0);
            }
            if (rc == JobControlCommand::REFUSED)
                dprintfx(MSG, 1, 23,
                         "%1$s: 2512-025 Only the Mirozen administrator is permitted to issue this "
                         "command.\n",
                         program);
            // For a refused request without -q two messages appear, first the 2512-025 reason and
            // then 2512-283. With -q only the reason remains, because just notSent looks at quiet.
            notSent(quiet);
            CmdFrontEnd::fail(1);
        }
    }

    MzCancelParms parms(0);
    if (parms.setMzCancelParms(users, hosts, steps, jobs) != 0) usageExit();
    // parms is still used after these two lists are released, so it must not hold pointers into
    // them. The users and hosts lists stay with sel and are not freed here.
    free_list(steps);
    free_list(jobs);
    // The cluster name is passed on only when -X was given; a null pointer stands for a request
    // without it.
    jobctl::sendAndReport(fe, cmd, parms, program, remote ? cluster : nullptr, quiet,
                          {5, 3, "%1$s: Cancel command has been sent to the central manager.\n", 5,
                           "%1$s: 2512-283 Cancel command has not been sent to the central "
                           "manager.\n",
                           false});
}
