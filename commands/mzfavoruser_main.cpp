// mzfavoruser: favours the users named (their jobs go ahead of the others), or
// with -u takes the favour back; for administrators. One request to the
// central manager, which decides from the connection's identity.
//
//   mzfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>
#include <cstdlib>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/JobControlArgs.h"
#include "commands/MzGetOpt.h"
#include "coremz/api/JobControlCommand.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const program = "mzfavoruser";

void usage(const char *p) {
    dprintfx(MSG, 11, 1, "%1$s: Usage: mzfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", p);
}

void extended(const char *p) {
    usage(p);
    dprintfx(
        MSG, 11, 2,
        "\n\t-?  Provides a short usage message.\n\n\t-H  Provides extended help "
        "information.\n\n\t-v  Outputs the name of the command, release number, service level,\n\t "
        "   service level date, and operating system used to build the command.\n\n\t-q  Specifies "
        "quiet mode: print no messages other than error messages.\n\n\t-u  Unfavours the users, "
        "reordering their jobs by the priorities\n\t    they had before.\n\n\tuserlist\n\t    Is a "
        "blank-delimited list of users whose jobs are given the\n\t    highest priority.\n");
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
    MzFavoruserCommand cmd(program);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    jobctl::requireConfiguration(cmd, program);
    jobctl::requireAdministrator(cmd, program);

    bool quiet = false, unfavour = false;
    MzGetOpt opts(argc, argv, "qu");
    if (!jobctl::favourOptions(opts, quiet, unfavour)) usageExit();
    int type = unfavour ? MZ_UNFAVOR : MZ_FAVOR;
    MzFavoruserParms parms(0);
    std::vector<char *> words(opts.operands());
    words.push_back(nullptr);
    char **cursor = words.data();
    char **users = GetStrings(&cursor);
    if (parms.setMzFavoruserParms(type, users) != 0) usageExit();
    free_list(users);
    jobctl::sendAndReport(
        fe, cmd, parms, program, nullptr, quiet,
        {11, 3, "%1$s: Favoruser command has been sent to the central manager.\n", 4,
         "%1$s: 2512-225 Favoruser command has not been sent to the central "
         "manager.\n",
         true});
}
