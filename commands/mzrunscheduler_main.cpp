// mzrunscheduler: asks the central manager to run a scheduling cycle now
// (for a central manager whose cycles run only on request).
//
//   mzrunscheduler { -? | -H | -v | [ -q ] }
#include <getopt.h>

#include <cstdlib>
#include <cstring>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "coremz/api/MzRunScheduler.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;
const char *const program = "mzrunscheduler";

void usage() {
    usage_opening(program);
    print_usage_texts({{1, 47, " ["}, {1, 70, " -q"}, {1, 48, " ]"}, {1, 50, " }"}, USAGE_NEWLINE});
}

void extended() {
    usage();
    extended_help_opening();
    dprintfx(MSG, 1, 71, " -q  Specifies quiet mode: print no messages other than error messages.");
    dprintfx(PLAIN, "\n\n");
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv);
    fe.usageOnQuestion(argc, argv, usage);
    opterr = 0;
    bool quiet = false;
    for (int c; (c = getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1;) {
        fe.helpOrVersionLetter(c, extended);
        switch (c) {
            case 'q':
                quiet = true;
                break;
            default:
                usage();
                fe.finish(1);
        }
    }
    if (optind < argc) {
        usage();
        fe.finish(1);
    }
    MzError *err = nullptr;
    // What the library logs while it asks is not for the user: the error
    // object carries what went wrong.
    fe.setDefault(CmdFrontEnd::QUIET);
    int rc = mz_run_scheduler(340, &err);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    if (rc != 0) {
        free(mz_error(&err, 1));
        dprintfx(MSG, 1, 79, "%1$s: request has not been sent to Mirozen.\n", program);
        fe.finish(1);
    }
    delete err;
    if (!quiet) dprintfx(MSG, 1, 78, "%1$s: request has been sent to Mirozen.\n", program);
    fe.finish(0);
}
