// mzsummary: the accounting data of finished jobs from history files (the
// local schedd's by default, or files mzacctmrg merged), per job (-l) or as
// tables by data section and report.
#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzSummaryFormat.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobHistoryReaderSummary.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;
const char *MyName = "mzsummary";

void usageLine() {
    dprintfx(MSG, 16, 8,
             "%1$s: Usage: mzsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] "
             "[-e <MM/DD/YYYY> to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] "
             "[-r <report>] [-j <jobname>] [-d <section>] [-c <class>] [-u <user>] "
             "[<filelist>]\n",
             MyName);
}

void usage() {
    usageLine();
    dprintfx(MSG, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

void extended() {
    usageLine();
    dprintfx(MSG, 15, 6, "%1$s\n", "");
    dprintfx(
        MSG, 16, 13,
        "Options:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help "
        "information.\n\n -v  Outputs the name of the command, release number, service level,\n  "
        "   service level date, and operating system used to build the command.\n\n -x  "
        "Provides extended information. This option is meaningful only when used\n     with the "
        "-l option. You must enable the recording of accounting data\n     in order to collect "
        "information with the -x flag. To do this, specify\n     ACCT = A_ON A_DETAIL in your "
        "Miroz_config file.\n\n -l  Specifies that the long form of output is displayed.\n\n -s "
        " Specifies the range of start date (queue date) for accounting data to be\n     "
        "included in this report. The report will contain information about every\n     job "
        "that contains at least one step that falls within the specified range.\n     The "
        "format for entering date is either MM/DD/YYYY (where MM is month,\n     DD is day, YYYY "
        "is year), or is a string of digits representing the number\n     of seconds since "
        "1970. The default is to report all the data in the report.\n\n -e  Specifies the range "
        "of end date (completion date) for accounting data\n     to be included in this report. "
        "The report will contain information about every\n     job that contains at least one "
        "step that falls within the specified range.\n     The format for entering date is "
        "either MM/DD/YYYY (where MM is month,\n     DD is day, YYYY is year), or is a string of "
        "digits representing the number \n     of seconds since 1970. The default is to report "
        "all the data in the report.\n\n -u user\n\n     Specifies the user ID for whom "
        "accounting data is reported.\n\n -c class\n\n     Specifies the class for which the "
        "accounting data is reported.\n\n -g group\n\n     Specifies the Mirozen group for which "
        "the accounting data is \n     reported.\n\n -G unixgroup\n\n     Specifies the UNIX "
        "group for which the accounting data is reported.\n\n -a allocated\n\n     Specifies the "
        "hostname that was allocated to run the job(s). You can\n     specify host in short or "
        "long form.\n\n -r report\n\n     Specifies the report type. You can choose one or more "
        "of the following:\n\n        resource       : Provides CPU usage for all submitted "
        "jobs, including\n                         those that did not run. This is the "
        "default.\n        avgthroughput  : Provides average queue time, run time, and CPU "
        "time\n                         for jobs that ran for at least some period of time.\n   "
        "     maxthroughput  : Provides maximum queue time, run time, and CPU time\n            "
        "             for jobs that ran for at least some period of time.\n        minthroughput "
        " : Provides minimum queue time, run time, and CPU time\n                         for "
        "jobs that ran for at least some period of time.\n        throughput     : Selects all "
        "throughput reports.\n        numeric        : Reports CPU times in seconds rather than "
        "hours,\n                         minutes and seconds.\n\n -d section\n\n     Specifies "
        "the category (data section) for which you want to generate a\n     report. You can "
        "specify one or more of the following : user, group,\n     unixgroup, class, account, "
        "day, week, month, jobid, jobname, allocated, all.\n\n -j host.jobid\n\n     Specifies "
        "the job for which accounting data is reported. host is the\n     name of the machine "
        "to which the job was submitted. The default is the\n     local machine. jobid is the "
        "job ID assigned to the job when it was\n     submitted using the mzsubmit command. The "
        "entire host.jobid string is\n     required.\n\n filelist\n\n     Is a blank-delimited "
        "list of files containing the accounting data. \n     If not specified, the default is "
        "the local history file on the machine \n     from which the command was issued. \n     "
        "The command mzacctmrg can be used to combine history files \n     on different schedd "
        "machines into a single history file.\n\n");
    dprintfx(MSG, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

[[noreturn]] void usage_error(CmdFrontEnd &fe) {
    usage();
    fe.finish(1);
}

int64_t convert(CmdFrontEnd &fe, const char *text, bool end_of_day) {
    int64_t t = summary_date(text, end_of_day);
    if (t < 0) {
        dprintfx(MSG, 16, 81,
                 "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
                 MyName, "date", text);
        usage_error(fe);
    }
    return t;
}

// The range of -s or -e: the option's value, then "to" and a second date
// when the next word is "to".
void date_range(CmdFrontEnd &fe, int argc, char **argv, int64_t &from, int64_t &to) {
    from = strcmp(optarg, "all") == 0 ? 0 : convert(fe, optarg, false);
    to = 0;
    if (optind >= argc || strcmp(argv[optind], "to") != 0) return;
    optind++;
    if (optind >= argc || argv[optind][0] == '\0') {
        dprintfx(MSG, 16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", MyName);
        usage_error(fe);
    }
    const char *second = argv[optind++];
    if (strcmp(second, "all") == 0) return;
    to = convert(fe, second, true);
    if (to < from) {
        dprintfx(MSG, 16, 6, "%1$s: 2512-313 The date range specified is not valid.\n", MyName);
        usage_error(fe);
    }
}

std::string local_domain() {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) return "";
    string name(host);
    adjustHostName(name);
    const char *dot = strchr(name.data(), '.');
    return dot != nullptr ? std::string(dot + 1) : std::string();
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(MyName, CmdFrontEnd::OUTPUT);
    fe.checkArguments(argc, argv);
    fe.usageOnQuestion(argc, argv, usage, 1);
    HistoryFilter filter;
    int flags = 2, reports = 0, sections = 0;
    bool long_listing = false;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1;) {
        switch (c) {
            case 'H':
                extended();
                fe.finish(0);
            case 'v':
                CmdFrontEnd::versionLine(MyName);
                fe.finish(0);
            case 'x':
                flags = 3;
                break;
            case 'l':
                long_listing = true;
                break;
            case 'g':
                filter.group = optarg;
                break;
            case 'G':
                filter.unix_group = optarg;
                break;
            case 'u':
                filter.user = optarg;
                break;
            case 'c':
                filter.job_class = optarg;
                break;
            case 'j':
                filter.job = optarg;
                break;
            case 'a': {
                filter.allocated = optarg;
                std::string domain = local_domain();
                filter.allocated_full =
                    domain.empty() ? filter.allocated : filter.allocated + "." + domain;
                break;
            }
            case 'r':
            case 'd': {
                // A report (-r) or a section (-d) by its word.
                bool report = c == 'r';
                int v = report ? summary_report_value(optarg) : summary_section_value(optarg);
                if (v < 0) {
                    if (report)
                        dprintfx(MSG, 16, 4,
                                 "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\n"
                                 "Valid options are: all, resource, throughput, avgthroughput,\n "
                                 "minthroughput, maxthroughput, numeric.\n",
                                 MyName, optarg);
                    else
                        dprintfx(MSG, 16, 7,
                                 "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\n"
                                 "Valid options are: all, user, group, class, account, unixgroup, "
                                 "day, week,\n month, jobid, jobname, allocated.\n",
                                 MyName, optarg);
                    fe.finish(1);
                }
                (report ? reports : sections) |= v;
                break;
            }
            case 's':
                date_range(fe, argc, argv, filter.start_from, filter.start_to);
                break;
            case 'e':
                date_range(fe, argc, argv, filter.end_from, filter.end_to);
                break;
            default:
                usage_error(fe);
        }
    }
    if (reports == 0) reports = REPORT_RESOURCE;
    if (sections == 0) sections = 15;

    std::vector<std::string> files;
    for (int i = optind; i < argc; i++) files.push_back(argv[i]);
    if (files.empty()) files.push_back("");
    JobHistorySummary summary(reports, sections, flags, long_listing);
    for (const std::string &f : files) {
        std::string out, why;
        int rc = summary.read(f, filter, out, why);
        dprintfx(PLAIN, "%s", out.c_str());
        if (rc < 0) {
            dprintfx(PLAIN, "%1$s: %2$s\n", MyName, why.c_str());
            fe.finish(1);
        }
    }
    if (!long_listing) dprintfx(PLAIN, "%s", summary.tables().c_str());
    fe.finish(0);
}
