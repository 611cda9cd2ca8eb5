// What mzfavorjob and mzfavoruser share: one command line ([-q] [-u]
// followed by the names), its checks, its help, and the one request to the
// central manager; only the operands and the request's record differ.
#ifndef COMMANDS_FAVOURCOMMAND_H
#define COMMANDS_FAVOURCOMMAND_H

#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/JobControlArgs.h"
#include "commands/MzGetOpt.h"
#include "coremz/api/JobControlCommand.h"
#include "coremz/wire/JobControlParms.h"

namespace favour {

// The texts of one of the commands: its name, the catalog set of its
// messages, its usage line (number 1) and extended help (number 2, after
// the usage), and what it says about its send.
struct Texts {
    const char *program;
    int set;
    const char *usage;
    const char *extended;
    jobctl::Report report;
};

// The argument check and the information options (the texts' usage and
// help); kept for the usage printed later.
void start(CmdFrontEnd &fe, int argc, char **argv, const Texts &texts);
// The configuration and the administrator checked, the options read: the
// favour type (MZ_FAVOR, or MZ_UNFAVOR with -u). An unknown option prints
// the usage and ends the command with 1.
int options(const JobControlCommand &cmd, MzGetOpt &opts, bool &quiet);
[[noreturn]] void usageExit();

// How the operands fill the record: 0, or 1 to end the command with 1 (it
// has said why), or 2 to end it by the usage.
template <class Parms>
using Fill = int (*)(Parms &parms, int type, const std::vector<char *> &operands);

// The whole command: Command is the request's command object and Parms its
// record.
template <class Command, class Parms>
[[noreturn]] void run(int argc, char **argv, const Texts &texts, Fill<Parms> fill) {
    CmdFrontEnd fe(texts.program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    start(fe, argc, argv, texts);
    fe.setDefault(CmdFrontEnd::QUIET);
    Command cmd(texts.program);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    bool quiet = false;
    MzGetOpt opts(argc, argv, "qu");
    int type = options(cmd, opts, quiet);
    Parms parms(0);
    int filled = fill(parms, type, opts.operands());
    if (filled == 1) CmdFrontEnd::fail(1);
    if (filled != 0) usageExit();
    jobctl::sendAndReport(fe, cmd, parms, texts.program, nullptr, quiet, texts.report);
}

}  // namespace favour

#endif
