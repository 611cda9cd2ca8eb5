// mzfavorjob: favours the jobs named (their jobs go ahead of the others), or
// with -u takes the favour back; for administrators. One request to the
// central manager, which decides from the connection's identity.
//
//   mzfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>
#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/FavourCommand.h"
#include "commands/JobControlArgs.h"

namespace {

const favour::Texts texts{
    "mzfavorjob",
    10,
    "%1$s: Usage: mzfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n",
    MZ_HELP_INFORMATION MZ_HELP_QUIET
    "\n\n\t-u  Unfavours previously favoured jobs, requeuing them by the\n\t    priority they had "
    "before." MZ_HELP_JOBLIST,
    {10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", 4,
     "%1$s: 2512-220 Favorjob command has not been sent to the central "
     "manager.\n",
     true}};

int fill(MzFavorjobParms &parms, int type, const std::vector<char *> &operands) {
    char **steps = nullptr, **jobs = nullptr;
    if (!jobctl::toStepsAndJobs(operands, steps, jobs)) return 1;
    if (parms.setMzFavorjobParms(type, steps, jobs) != 0) return 2;
    free_list(steps);
    free_list(jobs);
    return 0;
}

}  // namespace

int main(int argc, char **argv) { favour::run<MzFavorjobCommand>(argc, argv, texts, fill); }
