// mzacctmrg: collects the history files of the cluster's schedds (or of the
// named machines) into one global history file; -R the reservation
// histories instead.
//
//   mzacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]
#include <getopt.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "coremz/api/AcctMrgCommand.h"
#include "coremz/api/ControlCommand.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Vector.h"

namespace {

// Collects the hosts' histories one after another through a single AcctMrgCommand, which writes
// them to one global file opened for the whole run. Everything that can refuse the run comes
// first: options, start-up check, security keywords, caller's rights, output directory and host
// list. The file name depends on the output directory, so it is built only once that is settled,
// and the file is opened before the first host is asked. A host's failure is reported and the loop
// goes on; the exit status is decided after the last host.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const MyName = "mzacctmrg";

void usage(const char *) {
    dprintfx(MSG, 3, 1,
             "%1$s: Usage: mzacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n",
             MyName);
}

void extended(const char *) {
    dprintfx(
        MSG, 3, 8,
        "%1$s: Usage: mzacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:"
        "\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
        " -v  Outputs the name of the command, release number, service level,\n     service "
        "level date, and operating system used to build the command.\n\n -R  Collect "
        "reservation history rather than job history.\n\n -h  <hostlist>\n\n     Specifies a "
        "blank delimited list of machines from which to collect data.\n     The default is all "
        "machines in the Mirozen cluster.\n\n -d  <directory>\n\n     Specifies the directory "
        "to hold the new global history file. If not\n     specified, the directory specified "
        "in the GLOBAL_HISTORY keyword in the\n     configuration file is used.\n\nmzacctmrg "
        "merges individual machine history files together into a single\nhistory file named "
        "globalhist.YYYYMMDDHHmm or, if -R is used,\nreservation_globalhist.YYYYMMDDHHmm. By "
        "default, it collects data from\nall the machines identified in the administration "
        "file. To override the\ndefault, specify a machine or a list of machines using the -h "
        "flag.\n\n",
        MyName);
}

// Returns the keyword's value after strip(), or an empty string when the keyword is not set or no
// configuration is loaded. Callers need not tell the two apart, because verifyConfig reports
// missing configuration data later.
string config_value(const char *key) {
    MzConfig *config = MzNetProcess::theConfig;
    string v = config != nullptr ? config->param_string(key, "") : string();
    v.strip();
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(MyName, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv);
    // This runs before the option loop, so -? wins even over an -H typed before it.
    fe.usageOnQuestion(
        argc, argv, [] { usage(MyName); }, 1);
    bool reservations = false, hosts_given = false;
    const char *directory = nullptr;
    std::vector<std::string> hosts;
    // Keeps getopt's own messages off the output. An unknown option or a missing value still comes
    // back as '?' and reaches the default case, which prints the catalog's usage line.
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "H?vRh:d:")) != -1;) {
        switch (c) {
            case 'H':
                extended(MyName);
                // finish ends the process, so control does not run on into the next case.
                fe.finish(0);
            case 'v':
                CmdFrontEnd::versionLine(MyName);
                fe.finish(0);
            case 'R':
                reservations = true;
                break;
            case 'h':
                hosts_given = true;
                hosts.push_back(optarg);
                // The following words up to the next option are hosts too.
                while (optind < argc && argv[optind][0] != '\0' && argv[optind][0] != '-')
                    hosts.push_back(argv[optind++]);
                break;
            case 'd':
                directory = optarg;
                break;
            default:
                usage(MyName);
                fe.finish(1);
        }
    }
    // Words that belong to no option are refused, so the hosts have to follow -h directly: in "-d
    // /x a" the a is an error.
    if (optind < argc) {
        usage(MyName);
        fe.finish(1);
    }

    // Output is held back while the object is built and switched on again before the start-up
    // check, whose message the user has to see.
    fe.setDefault(CmdFrontEnd::QUIET);
    AcctMrgCommand merge(string(MyName), reservations);
    fe.setDefault(CmdFrontEnd::OUTPUT);
    fe.startupCheck();

    // The administrator-group keywords of the security in use.
    const string enablement = config_value("SEC_ENABLEMENT");
    const bool dce = strcasecmp(enablement.data(), "DCE") == 0;
    const bool wardex = strcasecmp(enablement.data(), "WARDEX") == 0;
    const string group = config_value("SEC_ADMIN_GROUP");
    // "SEC_ENABLEMENT = dce" counts as DCE because case is ignored. With another value, or none, a
    // missing group is accepted.
    if ((dce || wardex) && group.empty()) {
        dprintfx(MSG, 8, 35,
                 "%1$s: 2512-191 %2$s is enabled for this Mirozen cluster. The %3$s keyword of the "
                 "configuration file must be assigned a value.\n",
                 MyName, dce ? "DCE" : "WARDEX", "SEC_ADMIN_GROUP");
        fe.finish(1);
    }

    // Comes before the directory and the hosts are looked at, so a caller without the right to run
    // the command creates no file and contacts no schedd. Results without a case here let the run
    // go on.
    switch (merge.verifyConfig()) {
        case -1:
            dprintfx(MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
            fe.finish(1);
        case -2:
            dprintfx(MSG, 1, 8,
                     "%1$s: 2512-007 MIROZ_ADMIN not specified in configuration file!\nNo "
                     "administrator commands are permitted.\n",
                     MyName);
            fe.finish(1);
        case -3:
            dprintfx(MSG, 1, 23,
                     "%1$s: 2512-025 Only the Mirozen administrator is permitted to issue this "
                     "command.\n",
                     MyName);
            fe.finish(1);
        default:
            break;
    }
    // -d replaces the directory the object already holds. Without -d an empty one means that the
    // configuration gave none either.
    if (directory != nullptr) merge.outputDir = directory;
    if (merge.outputDir.empty()) {
        dprintfx(MSG, 3, 7,
                 "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not "
                 "specify output directory.\n",
                 MyName);
        fe.finish(1);
    }
    if (hosts_given) {
        // adjustHostName changes the name in place. The result goes back into the list, so the
        // transaction and the messages use the same name. The string type here is not std::string,
        // hence the steps through C strings.
        for (std::string &h : hosts) {
            string name(h.c_str());
            adjustHostName(name);
            h = name.data();
        }
    } else {
        Vector<string> names(0, 5), second(0, 5), third(0, 5);
        // Only the first of the three lists is used. An empty one is treated as an error, since
        // there would be nobody to collect from.
        getClusterMachineNames(names, second, third, 1);
        if (names.size() == 0) {
            dprintfx(MSG, 1, 22, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n",
                     MyName);
            fe.finish(1);
        }
        for (int i = 0; i < names.size(); i++) hosts.push_back(names[i].data());
    }
    merge.buildFileName();
    string why;
    // A file that cannot be opened ends the run here, before a schedd has been asked for its
    // history.
    if (!merge.openGlobalFile(why)) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%1$s: Cannot use the global history file %2$s: %3$s.\n",
                 MyName, merge.fileName().data(), why.data());
        fe.finish(1);
    }

    // The run fails when no host's history could be collected because of a
    // failure (an empty or missing history is none).
    bool collected = false, failed = false;
    for (const std::string &host : hosts) {
        // Output is quiet during the transaction, so the user sees one result from the switch
        // below. It must be switched on again before that switch, or its messages would be lost as
        // well.
        fe.setDefault(CmdFrontEnd::QUIET);
        merge.sendTransaction(1, string(host.c_str()));
        fe.setDefault(CmdFrontEnd::OUTPUT);
        const char *h = host.c_str();
        switch (merge.resultCode()) {
            case AcctMrgCommand::TRANSFERRED:
                collected = true;
                dprintfx(MSG, 3, 9,
                         "%1$s: History transferred successfully from %2$s (%3$llu bytes)\n",
                         MyName, h, static_cast<unsigned long long>(merge.bytes()));
                break;
            case AcctMrgCommand::CANNOT_SEND:
                failed = true;
                dprintfx(MSG, 1, 17,
                         "%1$s: 2512-017 Command transmission to Miroz_schedd on host %2$s "
                         "failed.\n",
                         MyName, h);
                break;
            case AcctMrgCommand::NO_SPACE:
                failed = true;
                dprintfx(MSG, 3, 5,
                         "%1$s: 2512-150 Not enough available filesystem space for %2$s. "
                         "Transfer from %3$s aborted.\n",
                         MyName, merge.fileName().data(), h);
                break;
            case AcctMrgCommand::EMPTY_HISTORY:
                dprintfx(MSG, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName,
                         h);
                break;
            case AcctMrgCommand::NO_HISTORY:
                dprintfx(MSG, 3, 2, "%1$s: No history file is available on host %2$s.\n", MyName,
                         h);
                break;
            case AcctMrgCommand::RECEIVE_FAILED:
                failed = true;
                dprintfx(MSG, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, h);
                break;
            case AcctMrgCommand::REFUSED:
                // A refusal prints two messages: the general receive error and then the group
                // whose members may run the command.
                failed = true;
                dprintfx(MSG, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, h);
                dprintfx(MSG, 8, 36,
                         "%1$s: 2512-193 %2$s is enabled for this Mirozen cluster. Only members "
                         "of the %3$s group %4$s are permitted to issue this command.\n",
                         MyName, "WARDEX", "WARDEX", group.data());
                break;
            // A result without a case of its own is reported as a failed connection.
            default:
                failed = true;
                dprintfx(MSG, 1, 20,
                         "%1$s: 2512-021 Cannot connect to Miroz_schedd on host %2$s.\n", MyName,
                         h);
        }
    }
    // Must follow the last host: the file was opened before it was known whether there was
    // anything to collect.
    merge.discardIfEmpty();
    // One transfer and two failures give 0. One failure and one empty history give 1, because an
    // empty history sets neither flag. Empty histories alone give 0.
    fe.finish(failed && !collected ? 1 : 0);
}
