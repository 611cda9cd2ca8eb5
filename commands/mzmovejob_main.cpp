// mzmovejob: moves one job to another cluster of a multicluster
// configuration; one call of the library, whose outcome it shows. It makes
// no check of its own: the receiving daemons decide.
//
//   mzmovejob { -? | -H | -v | -C cluster_name -j job_id }
#include <getopt.h>

#include <cstdlib>
#include <cstring>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/UsageWords.h"
#include "coremz/api/MzMoveJob.h"
#include "coremz/runtime/MzError.h"

namespace {

const char *const program = "mzmovejob";

// The usage's own words: the cluster option and the two values.
const UsageText kCluster{1, 131, " -C"}, kClusterName{1, 133, " cluster_name"},
    kJobId{1, 132, " job_id"};

void usage() {
    usage_opening(program);
    print_usage_words("%0 %1 -j %2 }\n", {kCluster, kClusterName, kJobId});
}

void extended() {
    usage();
    extended_help_opening();
    print_usage_texts({USAGE_QUIET, USAGE_BREAK});
    print_usage_words("%0 %1", {kCluster, kClusterName});
    print_usage_texts(
        {{54, 1, "\n\n     Specifies a single cluster name that the job will be moved to."},
         USAGE_BREAK});
    print_usage_words("-j %0", {kJobId});
    print_usage_texts({{54, 2, "\n\n     Specifies a job id to be moved.\n."}, USAGE_BREAK});
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::ERROR);
    fe.checkArguments(argc, argv);
    fe.usageOnQuestion(argc, argv, usage);
    opterr = 0;
    char *cluster = nullptr, *job = nullptr;
    for (int c; (c = getopt(argc, argv, "v?HC:j:")) != -1;) {
        fe.helpOrVersionLetter(c, extended);
        switch (c) {
            case 'C':
                cluster = optarg;
                break;
            case 'j':
                job = optarg;
                break;
            default:
                usage();
                fe.finish(1);
        }
    }
    if (optind < argc || cluster == nullptr || job == nullptr) {
        usage();
        fe.finish(1);
    }
    MzMoveJobRecord record = {cluster, job};
    MzMoveJobRecord *records[] = {&record, nullptr};
    MzError *err = nullptr;
    fe.setDefault(CmdFrontEnd::ERROR);
    int rc = mz_move_job(340, &err, records);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    free(mz_error(&err, 1));
    fe.finish(rc == 0 ? 0 : 1);
}
