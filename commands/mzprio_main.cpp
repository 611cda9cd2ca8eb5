// mzprio: sets (-p) or adjusts (+n, -n) the user priority of job steps;
// one request to the central manager, which decides from the connection's
// identity who may change them.
//
//   mzprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> |
//            -p <priority>] <joblist> }
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/JobControlArgs.h"
#include "coremz/api/JobControlCommand.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const program = "mzprio";

void usage(const char *p) {
    dprintfx(MSG, 13, 1,
             "%1$s: Usage: mzprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | "
             "-<integer> | -p <priority>] <joblist> }\n",
             p);
}

void extended(const char *p) {
    usage(p);
    dprintfx(MSG, 13, 2,
             MZ_HELP_INFORMATION MZ_HELP_QUIET MZ_HELP_CLUSTER
             "\n\n\t+integer | -integer\n\t    Raises or lowers the current priority by the "
             "integer.\n\n\t-p priority\n\t    The new absolute priority; the valid range is 0 to "
             "100 inclusive\n\t    (0 lowest, 100 highest)." MZ_HELP_JOBLIST);
}

[[noreturn]] void usageExit() {
    usage(program);
    CmdFrontEnd::fail(1);
}

bool digits(const char *s) {
    if (*s == '\0') return false;
    for (; *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// A signed adjustment "+n" or "-n": the value; exits on a refusal.
int adjustment(const char *word) {
    const char *n = word + 1;
    if (*n == '\0') {
        dprintfx(MSG, 13, 5,
                 "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority "
                 "adjustment specification.\n",
                 program);
        usageExit();
    }
    int err = 0;
    int v = atoi32x(n, &err);
    if (!digits(n) || err != 0) usageExit();
    return word[0] == '-' ? -v : v;
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv);
    if (argc < 2) usageExit();
    auto information = [&](const char *w) {
        if (strcmp(w, "-?") == 0) {
            usage(program);
            fe.finish(0);
        }
        if (strcmp(w, "-H") == 0) {
            extended(program);
            fe.finish(0);
        }
        if (strcmp(w, "-v") == 0) {
            CmdFrontEnd::versionLine(program);
            fe.finish(0);
        }
    };
    information(argv[1]);

    fe.setDefault(CmdFrontEnd::QUIET);
    MzPrioCommand cmd(program);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    jobctl::requireConfiguration(cmd, program);

    bool quiet = false, remote = false, adjusted = false;
    int type = MZ_PRIO_ABSOLUTE, value = 0;
    const char *cluster = nullptr;
    std::vector<char *> ids;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (w[0] == '-') {
            information(w);
            if (strcmp(w, "-X") == 0) {
                cluster = i + 1 < argc ? argv[i + 1] : nullptr;
                if (!jobctl::clusterWord(program, cluster)) usageExit();
                remote = true;
                i++;
            } else if (strcmp(w, "-o") == 0) {
                usageExit();
            } else if (strcmp(w, "-p") == 0) {
                int err = 0;
                if (adjusted || i + 1 >= argc || !digits(argv[i + 1])) usageExit();
                value = atoi32x(argv[i + 1], &err);
                if (err != 0) usageExit();
                type = MZ_PRIO_ABSOLUTE;
                adjusted = true;
                i++;
            } else if (strcmp(w, "-q") == 0) {
                quiet = true;
            } else {
                if (adjusted) usageExit();
                value = adjustment(w);
                type = MZ_PRIO_ADJUST;
                adjusted = true;
            }
        } else if (w[0] == '+') {
            if (adjusted) usageExit();
            value = adjustment(w);
            type = MZ_PRIO_ADJUST;
            adjusted = true;
        } else {
            // The job list: this word and every one after it.
            for (; i < argc; i++) ids.push_back(argv[i]);
        }
    }
    char **steps = nullptr, **jobs = nullptr;
    if (!jobctl::toStepsAndJobs(ids, steps, jobs)) CmdFrontEnd::fail(1);
    if (ids.empty() || !adjusted) usageExit();

    MzPrioParms parms(0);
    if (parms.setMzPrioParms(type, value, steps, jobs) != 0) usageExit();
    free_list(steps);
    free_list(jobs);
    jobctl::sendAndReport(
        fe, cmd, parms, program, remote ? cluster : nullptr, quiet,
        {13, 3, "%1$s: Priority command has been sent to the central manager.\n", 4,
         "%1$s: 2512-243 Priority command has not been sent to the central "
         "manager.\n",
         false});
}
