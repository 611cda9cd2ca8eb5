// mzhold: puts jobs into user hold, into system hold (-s, administrators)
// or releases them (-r); one request to the central manager, which selects
// the jobs and decides from the connection's identity who may hold them.
//
//   mzhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>]
//            [-h <hostlist>] [<joblist>] }
#include <cstdlib>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/JobControlArgs.h"
#include "commands/MzGetOpt.h"
#include "coremz/api/JobControlCommand.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"

namespace {

// Messages sent with these flags carry a set number and a message number ahead of the text, such
// as 12, 1 in usage. The arguments are positional (%1$s), so another wording may use them in a
// different order.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const program = "mzhold";

void usage(const char *p) {
    dprintfx(MSG, 12, 1,
             "%1$s: Usage: mzhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u "
             "<userlist>] [-h <hostlist>] [<joblist>] }\n",
             p);
}

// The help is one message, 12, 2: the MZ_HELP_ macros and the quoted pieces are joined as adjacent
// string literals, so each of these macros has to expand to a literal.
void extended(const char *p) {
    usage(p);
    dprintfx(MSG, 12, 2,
             MZ_HELP_INFORMATION MZ_HELP_QUIET
             "\n\n\t-s  Puts the jobs into system hold. Only a Mirozen administrator may\n\t    "
             "use this option.\n\n\t-r  Releases the jobs from hold. A job in both system and user "
             "hold\n\t    needs two releases, and only an administrator can release a system\n\t   "
             " hold." MZ_HELP_CLUSTER
             "\n\n\t-u userlist\n\t    Is a blank-delimited list of users. With -h only those "
             "users' jobs\n\t    monitored on the machines in the hostlist are held; alone, only "
             "their\n\t    jobs monitored by the machine that issues the command.\n\n\t-h "
             "hostlist\n\t    Is a blank-delimited list of machines. All jobs monitored on "
             "them\n\t    are held, further selected by -u when it is given." MZ_HELP_JOBLIST);
}

[[noreturn]] void usageExit() {
    usage(program);
    CmdFrontEnd::fail(1);
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    jobctl::start(fe, argc, argv, usage, extended);

    // QUIET is the default only while the command object is constructed, and OUTPUT applies from
    // then on, so both calls must stay on their side of the constructor.
    fe.setDefault(CmdFrontEnd::QUIET);
    MzHoldCommand cmd(program);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    jobctl::requireConfiguration(cmd, program);
    // Kept in a named variable because sel.complete below is given a pointer into it.
    string official = cmd.process()->hostName();

    bool quiet = false, remote = false;
    // Without -s or -r the request is a user hold. Both options write this one variable, so the
    // last one given wins: "-s -r" releases, "-r -s" asks for a system hold.
    int hold_type = MZ_HOLD_USER;
    const char *cluster = nullptr;
    jobctl::Selection sel(argc, argv);
    MzGetOpt opts(argc, argv, "qsrh*u*o:X:");
    // The letters h, u, o and X stand in the option string but have no case below: whatever
    // nextOwnOption hands back other than q, s or r ends in the usage.
    for (int c; (c = sel.nextOwnOption(opts, program, cluster, remote, usage)) != MzGetOpt::END;) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 's':
                // Advisory: the central manager decides from the identity.
                if (!user_is_mz_administrator(cmd.process())) {
                    dprintfx(MSG, 12, 4,
                             "%1$s: 2512-229 Only a Mirozen administrator is permitted to use "
                             "the -s option of this command.\n",
                             program);
                    CmdFrontEnd::fail(1);
                }
                hold_type = MZ_HOLD_SYSTEM;
                break;
            case 'r':
                hold_type = MZ_HOLD_RELEASE;
                break;
            default:
                usageExit();
        }
    }
    char **steps = nullptr, **jobs = nullptr;
    // Runs after the loop because it needs the operands, and the cluster and userlist may come in
    // any order on the command line. It fills steps and jobs from the joblist.
    sel.complete(opts.operands(), program, remote, cluster, official.data(), usage,
                 {"%1$s: The hostlist is not specified when the cluster name and the userlist "
                  "are specified.\n",
                  false},
                 steps, jobs);

    MzHoldParms parms(0);
    if (parms.setMzHoldParms(hold_type, sel.users, sel.hosts, steps, jobs) != 0) usageExit();
    // Both lists are released before the request is sent, so nothing below may use them.
    free_list(steps);
    free_list(jobs);
    // The cluster name is passed on only when remote was set during option parsing; otherwise the
    // call gets a null pointer.
    jobctl::sendAndReport(fe, cmd, parms, program, remote ? cluster : nullptr, quiet,
                          {12, 3, "%1$s: Hold command has been sent to the central manager.\n", 6,
                           "%1$s: 2512-231 Hold command has not been sent to the central "
                           "manager.\n",
                           false});
}
