// mzfrontend: the command skeleton on its own. It checks its arguments,
// answers -?, -H and -v, reads the configuration and then takes -X in the
// one-cluster form (-X name) or, with -L, in the list form (-L -X names...),
// printing the clusters it would address.
#include <cstdio>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;

void usage(const char *program) {
    dprintfx(MSG, 15, 200, "%1$s: Usage: %1$s [-?] [-H] [-v] [-X cluster] [-L -X cluster_list]\n",
             program);
}

void extended(const char *program) {
    usage(program);
    dprintfx(MSG, 15, 201,
             "\nOptions:\n\n"
             "  -?          Prints the short usage.\n"
             "  -H          Prints this text.\n"
             "  -v          Prints the version line.\n"
             "  -X cluster  The one cluster to address (not \"all\" or \"any\").\n"
             "  -L          Takes -X as a list of clusters; \"all\" is every cluster of the\n"
             "              multicluster environment.\n");
    (void)program;
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe("mzfrontend", CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv);
    fe.informationOptions(argc, argv, usage, extended);
    CmdFrontEnd::registerAllocators();
    if (!fe.processObject()) CmdFrontEnd::fail(1);

    bool list_form = false;
    for (int i = 1; i < argc; i++)
        if (argv[i][0] == '-' && argv[i][1] == 'L' && argv[i][2] == '\0') list_form = true;

    SimpleVector<string> clusters(0, 5);
    MzGetOpt opts(argc, argv, list_form ? "?HvLX*" : "?HvLX:");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        switch (c) {
            case 'L':
                break;
            case 'X':
                if (list_form) {
                    char **cursor = opts.listCursor();
                    if (!fe.clusterList(&cursor, clusters)) fe.finish(0);
                    opts.resume(cursor);
                } else {
                    if (!fe.oneCluster(opts.value())) {
                        usage(fe.program());
                        CmdFrontEnd::fail(1);
                    }
                    string name(opts.value());
                    name.strip();
                    clusters.insert(name);
                }
                break;
            case MzGetOpt::MISSING:
                if (opts.letter() == 'X') fe.oneCluster(nullptr);
                usage(fe.program());
                CmdFrontEnd::fail(1);
            default:
                usage(fe.program());
                CmdFrontEnd::fail(1);
        }
    }
    if (!opts.operands().empty()) {
        usage(fe.program());
        CmdFrontEnd::fail(1);
    }
    if (clusters.size() == 0) dprintfx(MSG, 15, 202, "%1$s: the local cluster\n", fe.program());
    for (int i = 0; i < clusters.size(); i++)
        dprintfx(MSG, 15, 203, "%1$s: cluster %2$s\n", fe.program(), clusters[i].data());
    fe.finish(0);
}
