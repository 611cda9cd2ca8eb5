// mzmovespool: hands the jobs kept in a schedd's spool directory (by
// default the current one) over to the schedd of another machine, reports
// each job that did not move and ends with a summary. It makes no check of
// its own: the receiving schedd decides from the connection's identity.
//
//   mzmovespool { -? | -H | -v | [ -d directory ] -h hostname }
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "commands/UsageWords.h"
#include "coremz/api/MzMoveSpool.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const program = "mzmovespool";
CmdFrontEnd *front = nullptr;

// The usage's own words: its two values.
const UsageText kDirectory{1, 160, " directory"}, kHostname{1, 159, " hostname"};

void usage(const char *) {
    usage_opening(program);
    print_usage_words("[ -d %0 ] -h %1 }\n", {kDirectory, kHostname});
}

void extended(const char *p) {
    usage(p);
    extended_help_opening();
    print_usage_words("-d %0", {kDirectory});
    print_usage_texts({{1, 161, "\n\n     Specifies a directory name."}, USAGE_BREAK});
    print_usage_words("-h %0", {kHostname});
    print_usage_texts({{1, 162, "\n\n     Specifies a single hostname."}, USAGE_BREAK});
}

[[noreturn]] void usageExit() {
    front->setDefault(CmdFrontEnd::OUTPUT);
    usage(program);
    front->finish(1);
}

// Per job: a failure's reason on standard error and the not-moved line.
int mz_print_job_status(char *job, int failed, MzError **err) {
    char *shown;
    if (failed) {
        front->setDefault(CmdFrontEnd::ERROR);
        shown = mz_error(err, 2);
        front->setDefault(CmdFrontEnd::OUTPUT);
        dprintfx(MSG, 58, 4, "The records for job %1$s were not transferred.\n", job);
    } else {
        front->setDefault(CmdFrontEnd::OUTPUT);
        shown = mz_error(err, 1);
    }
    free(shown);
    front->setDefault(CmdFrontEnd::ERROR);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::ERROR);
    front = &fe;
    fe.checkArguments(argc, argv);
    std::string host, directory;
    bool have_host = false, have_directory = false;
    MzGetOpt opts(argc, argv, "?Hqvh:d:");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        fe.informationLetter(c, usage, extended);
        switch (c) {
            case 'q':
                break;
            case 'h':
                host = opts.value();
                have_host = true;
                break;
            case 'd':
                directory = opts.value();
                have_directory = true;
                break;
            default:
                usageExit();
        }
    }
    if (!opts.operands().empty() || !have_host || host.empty()) usageExit();
    if (!have_directory) {
        char buf[4096];
        if (getcwd(buf, sizeof buf) == nullptr) {
            int e = errno;
            dprintfx(MSG, 2, 57, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n",
                     program, strerror(e));
            fe.finish(1);
        }
        directory = buf;
    }
    dprintfx(MSG, 58, 1, "The job spool records in %1$s are being moved to %2$s.\n",
             directory.c_str(), host.c_str());

    char *hosts[] = {host.data(), nullptr};
    MzMoveSpoolRecord record = {hosts, directory.data(), 0};
    MzMoveSpoolRecord *records[] = {&record, nullptr};
    MzError *err = nullptr;
    fe.setDefault(CmdFrontEnd::ERROR);
    int rc = mz_move_spool(340, records, mz_print_job_status, &err);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    if (rc == 0)
        dprintfx(MSG, 58, 3, "The transfer is complete.\n");
    else
        free(mz_error(&err, 1));
    fe.finish(rc == 0 ? 0 : 1);
}
