// mzfavoruser: favours the users named (their jobs go ahead of the others), or
// with -u takes the favour back; for administrators. One request to the
// central manager, which decides from the connection's identity.
//
//   mzfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/FavourCommand.h"

namespace {

const favour::Texts texts{
    "mzfavoruser",
    11,
    "%1$s: Usage: mzfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n",
    MZ_HELP_INFORMATION MZ_HELP_QUIET
    "\n\n\t-u  Unfavours the users, reordering their jobs by the priorities\n\t    they had "
    "before.\n\n\tuserlist\n\t    Is a blank-delimited list of users whose jobs are given the\n\t  "
    "  highest priority.\n",
    {11, 3, "%1$s: Favoruser command has been sent to the central manager.\n", 4,
     "%1$s: 2512-225 Favoruser command has not been sent to the central "
     "manager.\n",
     true}};

int fill(MzFavoruserParms &parms, int type, const std::vector<char *> &operands) {
    std::vector<char *> words(operands);
    words.push_back(nullptr);
    char **cursor = words.data();
    char **users = GetStrings(&cursor);
    if (parms.setMzFavoruserParms(type, users) != 0) return 2;
    free_list(users);
    return 0;
}

}  // namespace

int main(int argc, char **argv) { favour::run<MzFavoruserCommand>(argc, argv, texts, fill); }
