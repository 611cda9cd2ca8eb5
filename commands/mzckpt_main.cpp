// mzckpt: asks for a checkpoint of one running job step, by default waiting
// for its outcome; the step's schedd takes the request and decides from the
// connection's identity whether the requester may ask.
//
//   mzckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }
#include <getopt.h>

#include <cstdlib>
#include <cstring>

#include "commands/CmdFrontEnd.h"
#include "commands/ScaleAcrossRefusal.h"
#include "coremz/api/MzCkpt.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
// Unlike mzcancel, this name never changes during a run, so the pointer is const as well.
const char *const program = "mzckpt";
// Every refusal and failure of this command.
const int FAILED = 255;

// Takes no name, and the text has no "%1$s:" in front, so this line starts directly with "Usage:".
void usage() {
    dprintfx(MSG, 6, 23,
             "Usage: mzckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n");
}

void extended() {
    usage();
    dprintfx(
        MSG, 6, 24,
        MZ_HELP_INFORMATION
        "\n\n\t-k  Terminates the job step after a successful checkpoint.\n\n\t-u  Puts the job "
        "step on user hold after a successful checkpoint.\n\n\t-r  Returns without waiting for the "
        "checkpoint to complete; then no\n\t    success or failure information is "
        "available." MZ_HELP_QUIET MZ_HELP_CLUSTER
        "\n\n\tjobstep\n\t    Is the job step to checkpoint, of the form host.jobid.stepid.\n\t    "
        "host defaults to the local machine; jobid and stepid are required.\n");
}

// Does not return, so the refusals in the option loop need no break after it and the operand check
// can rely on exactly one operand being present.
[[noreturn]] void usageExit() {
    usage();
    CmdFrontEnd::fail(FAILED);
}

// The first name is the letter just read and the second the one seen earlier. For "-k -u" the 'u'
// case finds terminate set, so the message names -u first. Giving the same letter twice is
// accepted.
void incompatible(const char *given, const char *other) {
    dprintfx(MSG, 1, 35, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
             program, given, other);
    usageExit();
}

// Without a configuration the holder is empty and the answer is false, so -X is then refused like
// on a cluster that is not a multicluster.
bool multicluster() {
    MzConfig *config = MzNetProcess::theConfig;
    RefHolder<MzCluster> local =
        RefHolder<MzCluster>::adopt(config != nullptr ? config->this_cluster() : nullptr, "mzckpt");
    return local && local->multicluster != 0;
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv, FAILED);
    // record keeps the address of error, so both must live until the report is printed. The
    // library fills in error during mz_ckpt, and its text is released at the end of main.
    MzCkptError error = {nullptr, 0, {0, 0}, 0};
    MzCkptRecord record = {340, nullptr, 0, 1, 2, &error, 0, {0, 0}};
    // A typed -? has to be answered before getopt runs. getopt returns '?' for an unknown letter
    // and for a missing value as well, so inside the loop that character can be treated as an
    // error.
    fe.usageOnQuestion(argc, argv, usage);
    bool quiet = false, remote = false, hold = false, terminate = false;
    // Static because putenv stores the pointer and not a copy; the environment goes on using this
    // buffer. The prefix takes 16 characters and the terminator one, which leaves room for a name
    // of 4183 characters.
    static char cluster_env[4200];
    // Stops getopt from printing messages of its own, so the user sees only the command's texts.
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "kurvq?HX:")) != -1;) {
        fe.helpOrVersionLetter(c, extended);
        switch (c) {
            case 'k':
                if (hold) incompatible("-k", "-u");
                terminate = true;
                record.action = 1;
                break;
            case 'u':
                if (terminate) incompatible("-u", "-k");
                hold = true;
                record.action = 2;
                break;
            case 'r':
                record.wait = 0;
                break;
            case 'q':
                quiet = true;
                break;
            case 'X':
                // Catches an empty value such as -X "". A value missing altogether does not get
                // here; getopt reports it as '?' and the default case prints the same message.
                if (optarg == nullptr || *optarg == '\0') {
                    dprintfx(MSG, 5, 6,
                             "%1$s: 2512-284 The cluster must be provided for -X for this "
                             "command.\n",
                             program);
                    usageExit();
                }
                if (strcmp(optarg, "all") == 0 || strcmp(optarg, "any") == 0) {
                    dprintfx(MSG, 1, 141,
                             "%1$s: The reserved word \"%2$s\" is not a valid value for -X for "
                             "this command.\n",
                             program, optarg);
                    usageExit();
                }
                // Everything the library does from here on addresses that cluster.
                snprintf(cluster_env, sizeof cluster_env, "MZ_CLUSTER_LIST=%s", optarg);
                // Must happen before the library calls below. With -X given twice the same buffer
                // is overwritten, so the last name counts.
                putenv(cluster_env);
                remote = true;
                break;
            default:
                // For an -X without a value getopt leaves 'X' in optopt, which sets this case
                // apart from an unknown letter; that gets the usage alone.
                if (optopt == 'X') {
                    dprintfx(MSG, 5, 6,
                             "%1$s: 2512-284 The cluster must be provided for -X for this "
                             "command.\n",
                             program);
                }
                usageExit();
        }
    }
    // optind is now the index of the first operand. No job step and more than one are both
    // refused.
    if (argc - optind != 1) usageExit();
    // The record gets its own heap copy, released with free at the end, so the argument vector is
    // never freed.
    record.step_id = strdup(argv[optind]);

    fe.setDefault(CmdFrontEnd::QUIET);
    // Comes before multicluster() and the QUIESCOR_ENABLEMENT lookup, both of which read
    // MzNetProcess::theConfig.
    bool configured = fe.processObject();
    fe.setDefault(CmdFrontEnd::OUTPUT);
    if (!configured) CmdFrontEnd::fail(FAILED);
    if (remote && !multicluster()) {
        // Nothing was asked for: a failure, not a success.
        dprintfx(MSG, 15, 137, "%1$s: No multicluster environment found.\n", program);
        CmdFrontEnd::fail(FAILED);
    }
    // A request that is ignored is no success.
    if (!remote) refuseOnMainScaleAcross(program, FAILED);
    MzConfig *config = MzNetProcess::theConfig;
    // False without a configuration, and false is also the default passed for the keyword. The
    // value is used twice: to admit the command below and to choose the form of the failure
    // message at the end.
    bool quiescor = config != nullptr && config->param_bool("QUIESCOR_ENABLEMENT", false);
    // On Vexos neither check applies. Elsewhere the keyword is tested first, so the refusal of -X
    // is seen only where checkpointing is enabled.
    if (!mz_is_Vexos()) {
        if (!quiescor) {
            dprintfx(MSG, 26, 173,
                     "%1$s: 2512-622 This command is not available since the value of the "
                     "QUIESCOR_ENABLEMENT configuration keyword is FALSE.\n",
                     program);
            CmdFrontEnd::fail(FAILED);
        }
        if (remote) {
            dprintfx(MSG, 29, 50,
                     "%1$s: 2539-779 The -X option is unavailable when using checkpoint on "
                     "Linux.\n",
                     program);
            CmdFrontEnd::fail(FAILED);
        }
    }
    if (!quiet) {
        if (record.wait)
            dprintfx(MSG, 6, 26,
                     "%1$s: The %2$s command will wait for the results of the checkpoint "
                     "operation on job step %3$s before returning.\n",
                     program, program, record.step_id);
        else
            dprintfx(MSG, 6, 25,
                     "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s "
                     "to complete before returning.\n",
                     program, program, record.step_id);
    }

    fe.setDefault(CmdFrontEnd::QUIET);
    // Everything goes in and out through the record: the request fields set above, then
    // record.result and the error it points to. The return value alone does not tell success when
    // waiting.
    int rc = mz_ckpt(&record);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    // Static for the same reason as cluster_env, since the environment keeps this pointer. The new
    // entry takes the place of the -X setting once the request is over.
    static char no_cluster[] = "MZ_CLUSTER_LIST=";
    putenv(no_cluster);

    // The failure messages print this with %s, which must not be given a null pointer.
    const char *text = error.text != nullptr ? error.text : "";
    // Starts as a failure, so only the branches that know better have to set it.
    int status = FAILED;
    // When waiting, rc 0 with result 0 ends with status 0 and rc 1 with status 1. An rc of 0 with
    // another result falls through to the failure messages and keeps 255.
    if (record.wait) {
        if (rc == 0 && record.result == 0) {
            if (!quiet)
                dprintfx(MSG, 6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n",
                         program, record.step_id);
            status = 0;
        } else if (rc == 1) {
            if (!quiet)
                dprintfx(MSG, 6, 29,
                         "Checkpoint of job step %1$s completed. No status information is "
                         "available.\n",
                         record.step_id);
            // Differs from 255, so a script can tell a checkpoint that completed without status
            // information from one that failed. The status is the same under -q, where the message
            // is missing.
            status = 1;
        } else if (quiescor) {
            dprintfx(MSG, 6, 31,
                     "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following "
                     "error:\n%3$s\n",
                     program, record.step_id, text);
        } else {
            // The two secondary codes are cast to unsigned because they are printed in
            // hexadecimal, padded to eight digits; 10 appears as 0000000a. Failure messages are
            // printed even with -q.
            dprintfx(MSG, 6, 18,
                     "%1$s: 2512-843 Checkpoint FAILED for job step %2$s, with the following "
                     "error: primary error code = %3$d, secondary error code = %4$08x/%5$08x, "
                     "error msg len = %6$d, error msg =\n%7$s\n",
                     program, record.step_id, error.primary, unsigned(error.secondary[0]),
                     unsigned(error.secondary[1]), error.length, text);
        }
    } else if (rc == 0) {
        if (!quiet)
            dprintfx(MSG, 6, 27,
                     "%1$s: Sending request for checkpoint of job step %2$s to the schedd "
                     "machine.\n",
                     program, record.step_id);
        // With -r this status says only that the request was sent. Whether the checkpoint itself
        // succeeds is not known here.
        status = 0;
    } else {
        dprintfx(MSG, 6, 19,
                 "%1$s: Initialization of checkpoint for job step %2$s has been unsuccessful. "
                 "\n %3$s \n",
                 program, record.step_id, text);
    }
    // Both strings are heap memory owned by the command at this point. error.text may still be
    // null, which free accepts.
    free(record.step_id);
    free(error.text);
    fe.finish(status);
}
