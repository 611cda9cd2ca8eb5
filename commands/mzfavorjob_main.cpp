// mzfavorjob: favours the jobs named (their jobs go ahead of the others), or
// with -u takes the favour back; for administrators. One request to the
// central manager, which decides from the connection's identity.
//
//   mzfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>
#include <cstdlib>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/JobControlArgs.h"
#include "commands/MzGetOpt.h"
#include "coremz/api/JobControlCommand.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const program = "mzfavorjob";

void usage(const char *p) {
    dprintfx(MSG, 10, 1, "%1$s: Usage: mzfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", p);
}

void extended(const char *p) {
    usage(p);
    dprintfx(
        MSG, 10, 2,
        "\n\t-?  Provides a short usage message.\n\n\t-H  Provides extended help "
        "information.\n\n\t-v  Outputs the name of the command, release number, service level,\n\t "
        "   service level date, and operating system used to build the command.\n\n\t-q  Specifies "
        "quiet mode: print no messages other than error messages.\n\n\t-u  Unfavours previously "
        "favoured jobs, requeuing them by the\n\t    priority they had before.\n\n\tjoblist\n\t    "
        "Is a blank-delimited list of jobs of the form host.jobid.stepid.\n\t    host defaults to "
        "the local machine, jobid is required, stepid\n\t    defaults to all steps of the job.\n");
}

[[noreturn]] void usageExit() {
    usage(program);
    CmdFrontEnd::fail(1);
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    jobctl::start(fe, argc, argv, usage, extended);
    fe.setDefault(CmdFrontEnd::QUIET);
    MzFavorjobCommand cmd(program);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    jobctl::requireConfiguration(cmd, program);
    jobctl::requireAdministrator(cmd, program);

    bool quiet = false, unfavour = false;
    MzGetOpt opts(argc, argv, "qu");
    if (!jobctl::favourOptions(opts, quiet, unfavour)) usageExit();
    int type = unfavour ? MZ_UNFAVOR : MZ_FAVOR;
    MzFavorjobParms parms(0);
    char **steps = nullptr, **jobs = nullptr;
    if (!jobctl::toStepsAndJobs(opts.operands(), steps, jobs)) CmdFrontEnd::fail(1);
    if (parms.setMzFavorjobParms(type, steps, jobs) != 0) usageExit();
    free_list(steps);
    free_list(jobs);
    jobctl::sendAndReport(
        fe, cmd, parms, program, nullptr, quiet,
        {10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", 4,
         "%1$s: 2512-220 Favorjob command has not been sent to the central "
         "manager.\n",
         true});
}
