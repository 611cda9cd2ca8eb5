// mzclusterauth: creates the key material with which this cluster
// authenticates itself to other clusters (a public and a private key, a
// certificate and a directory for authorised keys); one call of the
// library, whose outcome it shows. The private key is never shown.
//
//   mzclusterauth { -? | -H | -v | -k }
#include <getopt.h>

#include <cstdlib>
#include <cstring>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "coremz/api/MzClusterAuth.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;
const char *const program = "mzclusterauth";

void usage() {
    usage_opening(program);
    print_usage_texts({{1, 134, " -k"}, {1, 50, " }"}, USAGE_NEWLINE});
}

void extended() {
    usage();
    extended_help_opening();
    print_usage_texts(
        {{1, 134, " -k"},
         {54, 5,
          "  Creates a public and private key, a security certificate,\n     and a directory "
          "for authorized keys."},
         USAGE_BREAK});
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::ERROR);
    fe.checkArguments(argc, argv);
    fe.usageOnQuestion(argc, argv, usage);
    opterr = 0;
    int keys = 0;
    MzClusterAuthRecord record = {-1};
    for (int c; (c = getopt(argc, argv, "v?Hk")) != -1;) {
        fe.helpOrVersionLetter(c, extended);
        switch (c) {
            case 'k':
                keys++;
                record.operation = MZ_CLUSTER_AUTH_CREATE_KEYS;
                break;
            default:
                usage();
                fe.finish(1);
        }
    }
    if (optind < argc || keys != 1) {
        usage();
        fe.finish(1);
    }
    MzClusterAuthRecord *records[] = {&record, nullptr};
    MzError *err = nullptr;
    fe.setDefault(CmdFrontEnd::ERROR);
    int rc = mz_cluster_auth(340, &err, records);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    free(mz_error(&err, 1));
    fe.finish(rc == 0 ? 0 : 1);
}
