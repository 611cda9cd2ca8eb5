/*
 * Supplies the start, option and usage steps that favour::run calls, leaving the checks themselves
 * to jobctl. start must come first, because it stores the texts that options and usageExit read
 * through current.
 */
#include "commands/FavourCommand.h"

#include "coremz/runtime/debug.h"

namespace favour {

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
// Null until start sets it. It points at the caller's object, which must outlive every later use.
const Texts *current = nullptr;

// The texts are the commands' own, with the program as their argument.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void usage(const char *p) { dprintfx(MSG, current->set, 1, current->usage, p); }

void extended(const char *p) {
    usage(p);
    dprintfx(MSG, current->set, 2, current->extended);
}
#pragma GCC diagnostic pop

}  // namespace

void start(CmdFrontEnd &fe, int argc, char **argv, const Texts &texts) {
    // Set before the call below, which may print the usage at once.
    current = &texts;
    jobctl::start(fe, argc, argv, usage, extended);
}

int options(const JobControlCommand &cmd, MzGetOpt &opts, bool &quiet) {
    jobctl::requireConfiguration(cmd, current->program);
    jobctl::requireAdministrator(cmd, current->program);
    bool unfavour = false;
    if (!jobctl::favourOptions(opts, quiet, unfavour)) usageExit();
    return unfavour ? MZ_UNFAVOR : MZ_FAVOR;
}

void usageExit() {
    usage(current->program);
    CmdFrontEnd::fail(1);
}

}  // namespace favour
