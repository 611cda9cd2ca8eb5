// The command skeleton as a program: mzfrontend run with and without a
// configuration.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "coremz/runtime/Version.h"
#include "testing/RunCommand.h"

namespace {

const std::string program = MIROZ_BINARY_DIR "/commands/mzfrontend";

using mztest::Outcome;

Outcome run(const std::vector<std::string> &args, const std::string &config) {
    return mztest::run_command(program, args, config);
}

TEST(MzFrontEnd, WithoutAConfiguration) {
    const std::string none = "/nonexistent/Miroz_config";
    const std::string usage =
        "mzfrontend: Usage: mzfrontend [-?] [-H] [-v] [-X cluster] [-L -X cluster_list]\n";
    const std::string version = std::string("mzfrontend       ") + MIROZ_RELEASE + "  " +
                                MIROZ_BUILD_NAME + "  " + MIROZ_RELEASE_DATE + "  Linux  1\n";
    const std::string non_ascii =
        "mzfrontend: 2512-297 The arguments of this command contain characters not in the "
        "ASCII character set. Exiting.\n";
    const std::string no_config = "mzfrontend: 2512-023 Could not obtain configuration data.\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // the whole output, or its start for -H
    } cases[] = {
        {{"-?"}, 0, usage},
        {{"-v", "-?"}, 0, version},
        {{"-?", "-v"}, 0, usage},
        {{"-q", "-lv"}, 0, version},  // an unknown letter beside an information option
        {{"-H"}, 0, usage + "\nOptions:\n"},
        // The character check comes first, before -? is looked at.
        {{"-?", "-X", "caf\xc3\xa9"}, 1, non_ascii},
        {{"j\xc3\xb6rg"}, 1, non_ascii},
        {{}, 1, no_config},
        {{"-X", "east"}, 1, no_config},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args, none);
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_EQ(c.out, r.out.substr(0, c.out.size())) << r.out;
        if (c.args.empty() || c.args[0] != "-H") {
            EXPECT_EQ(c.out, r.out);
        }
    }
}

TEST(MzFrontEnd, ClusterOptionWithAConfiguration) {
    mztest::TestCluster cluster;
    cluster.write_config();
    const std::string usage =
        "mzfrontend: Usage: mzfrontend [-?] [-H] [-v] [-X cluster] [-L -X cluster_list]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{}, 0, "mzfrontend: the local cluster\n"},
        {{"-X", "east"}, 0, "mzfrontend: cluster east\n"},
        {{"-X", "all"},
         1,
         "mzfrontend: The reserved word \"all\" is not a valid value for -X for this "
         "command.\n" +
             usage},
        {{"-X", " any "},
         1,
         "mzfrontend: The reserved word \"any\" is not a valid value for -X for this "
         "command.\n" +
             usage},
        {{"-X"},
         1,
         "mzfrontend: 2512-284 The cluster must be provided for -X for this command.\n" + usage},
        {{"-Q"}, 1, usage},
        // The list form: "any" is refused, a cluster without a multicluster
        // environment says so and ends with 0.
        {{"-L", "-X", "east", "any"},
         1,
         "The reserved word \"any\" is not a valid value for -X for this command.\n"},
        {{"-L", "-X", "all"}, 0, "mzfrontend: No multicluster environment found.\n"},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args, cluster.config_file());
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_EQ(c.out, r.out);
    }
}

}  // namespace
