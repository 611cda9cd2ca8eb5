// mzq: asks the central manager for the jobs and prints the standard
// listing of their steps. Job and step operands, -j, -u, -h and -c select;
// -W widens the columns; -X names the clusters to ask.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "commands/MzqListing.h"
#include "commands/MzqOptions.h"
#include "commands/MzqRecords.h"
#include "coremz/api/MzQuery.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"

namespace {

const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;

void usage(const char *) {
    struct Piece {
        int set, number;
        const char *text;
    } pieces[] = {
        {1, 53, " -?"},
        {1, 51, " -H"},
        {1, 54, " -v"},
        {1, 72, " -W"},
        {1, 55, " -x"},
        {1, 87, " -d"},
        {1, 56, " -s"},
        {1, 57, " -p"},
        {1, 59, " -l"},
        {1, 58, " -w"},
        {1, 190, " -X {cluster_list | all}"},
        {1, 60, " -j joblist | joblist"},
        {1, 61, " -u userlist"},
        {1, 62, " -h hostlist"},
        {1, 63, " -c classlist"},
        {1, 102, " -R"},
        {1, 64, " -f category_list"},
        {1, 65, " -r category_list"},
        {1, 86, " -b"},
    };
    dprintfx(MSG, 1, 46, "Usage: %1$s", "mzq");
    for (const Piece &p : pieces) {
        if (p.number == 87 || p.number == 102) {
            // -d sits inside the -x element; -R carries its list text.
            dprintfx(MSG, 1, 47, " [");
            dprintfx(MSG, p.set, p.number, p.text);
            if (p.number == 102) dprintfx(MSG, 42, 5, " reservationlist");
            dprintfx(MSG, 1, 48, " ]");
            if (p.number == 87) dprintfx(MSG, 1, 48, " ]");
            continue;
        }
        dprintfx(MSG, 1, 47, " [");
        dprintfx(MSG, p.set, p.number, p.text);
        if (p.number != 55) dprintfx(MSG, 1, 48, " ]");
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
}

// The option descriptions of the extended help, each followed by its plain
// text (an empty line after a text without its own line end).
struct HelpPiece {
    int set, number;
    const char *text;
    const char *then;
};
const HelpPiece help_pieces[] = {
    {1, 66, "Options:", "\n\n"},
    {1, 68, " -?  Provides a short usage message.", "\n\n"},
    {1, 67, " -H  Provides extended help information.", "\n\n"},
    {1, 124,
     " -v  Outputs the name of the command, release number, service level,\n     service level "
     "date, and operating system used to build the command.",
     "\n\n"},
    {1, 73,
     " -W  Specifies that the width of columns in tabular output will be\n     increased to fit "
     "widest entry.",
     "\n\n"},
    {14, 444, " -x  Provides extended information about a selected job.", "\n\n"},
    {14, 671,
     " -d  Displays the user-specified unfiltered job command\n     file keyword statements. You "
     "can only specify the -d flag\n     in combination with the -x flag.",
     "\n\n"},
    {14, 445,
     " -s  Provides information on why a selected list of jobs remain in\n     the Hold, "
     "NotQueued, Idle or Deferred state.",
     "\n\n"},
    {14, 837, " -p  Provides information on the step's preemption history\n", "\n\n"},
    {14, 446,
     " -l  Specifies that a long listing be generated for each job for\n     which status is "
     "requested.",
     "\n\n"},
    {14, 820,
     " -w  Provides Vexos Tessel CPU and memory statistics (real, virtual and large page)\n     "
     "for running jobs only. This option only accepts a single hostname\n     and a single step id "
     "when used in conjunction with the -h flag.",
     "\n\n"},
    {1, 190, " -X {cluster_list | all}", "\n\n"},
    {14, 682,
     "     List of clusters (or all) where mzq is to be executed.\n     This option must come "
     "after the joblist if both are to be used.\n\n",
     ""},
    {1, 60, " -j joblist | joblist", "\n\n"},
    {14, 447,
     "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n  "
     "   host   - name of the machine to which the job was submitted\n              (delimited by "
     "dot). Defaults to the local machine.\n     jobid  - job ID assigned to the job when it was "
     "submitted\n              using the mzsubmit command.\n     stepid - step ID assigned to the "
     "job step when it was submitted\n              using the mzsubmit command. Default is to "
     "include all\n              steps of the job.",
     "\n\n"},
    {1, 61, " -u userlist", "\n\n"},
    {14, 448,
     "     Is a blank-delimited list of users. When used with -h option,\n     only the user's "
     "jobs monitored on the machines in the hostlist\n     are queried. When used alone, only the "
     "user's jobs monitored \n     on the schedd host are queried.",
     "\n\n"},
    {1, 62, " -h hostlist", "\n\n"},
    {14, 449,
     "     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all jobs "
     "monitored on the machines in the hostlist\n     are queried. If the -s flag is specified, "
     "the list of machines\n     is considered when determining why a job remains in Idle state.\n "
     "    When used with -u option, the userlist is used to further select\n     jobs for "
     "querying.",
     "\n\n"},
    {1, 63, " -c classlist", "\n\n"},
    {14, 450,
     "     Is a blank-delimited list of classes. If -s option is specified,\n     this option is "
     "ignored. When used with -h option, only the classes\n     specified on the machines in the "
     "hostlist are queried. When\n     used alone, only the classes specified on the schedd host\n "
     "    are queried.",
     "\n\n"},
    {1, 102, " -R", ""},
    {42, 5, " reservationlist", "\n\n"},
    {14, 634,
     "     Specifies a blank-delimited list of reservation IDs.\n     Input for the reservation "
     "IDs take the form [host.]rid[.r] where:",
     "\n\n"},
    {42, 19,
     "     host - Is the name of the schedd machine to which the reservation\n            was "
     "submitted. The default is the local machine.\n     rid  - Is the ID assigned to the "
     "reservation when it was created.\n            A reservation ID is required.\n     r    - "
     "Indicates that this is a reservation ID. Optional.",
     "\n\n"},
    {1, 64, " -f category_list", "\n\n"},
    {14, 451,
     "     Specifies that a listing consisting of fields specified in\n     category_list be "
     "generated for each job for which status is\n     requested. The category_list is a blank "
     "delimited list and can be\n     any combinations and permutations of the following "
     "categories:\n\n     %%jn    Job Name\n     %%sn    Step Name\n     %%id    Step ID\n     %%o "
     "    Owner\n     %%st    Status\n     %%dq    Queue Date\n     %%dd    Dispatch Date\n     "
     "%%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    Completion Code\n     %%p     "
     "User Priority\n     %%is    Virtual Image Size\n     %%jt    Job Type "
     "(serial/parallel/pvm)\n     %%nh    Number of hosts allocated to job\n     %%c     Class\n   "
     "  %%gl    Mirozen Group\n     %%gu    Unix Group\n     %%a     Account Number\n     %%h     "
     "Host (First hostname if more than one host allocated to job)",
     "\n"},
    {14, 635, "     %%R     Reservation ID", "\n"},
    {14, 685, "     %%X     Scheduling Cluster\n", ""},
    {14, 686, "     %%Xs    Submitting Cluster\n", ""},
    {14, 698, "     %%Xf    Sending Cluster\n", ""},
    {14, 687, "     %%Xk    Requested Cluster\n", ""},
    {14, 690, "     %%Xu    Submitting User\n", ""},
    {14, 782, "     %%fj    Favored Job\n", ""},
    {14, 802, "     %%ZB    ZB Job State\n", ""},
    {14, 803, "     %%PT    ZB Partition State\n", ""},
    {14, 804, "     %%BB    ZB Partition Name\n", ""},
    {14, 805, "     %%BS    Number of ZB Compute Nodes\n", "\n"},
    {1, 65, " -r category_list", "\n\n"},
    {14, 452,
     "     Specifies that a raw listing consisting of fields\n     specified in category_list be "
     "generated for each machine for which\n     status is requested. The supported categories of "
     "-r option are the\n     same as those associated with the -f option.\n\n     NOTE: -f, -r, "
     "-l options are mutually exclusive.",
     "\n"},
    {1, 86, " -b", "\n\n"},
    {14, 721,
     "     Displays a summary listing of jobs with jobtype=zorbane that includes Zorbane "
     "information\n\n     NOTE: -f, -r, -w, -d and -l options are mutually exclusive with -b.",
     "\n\n"},
};

void extended(const char *program) {
    usage(program);
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    for (const HelpPiece &p : help_pieces) {
        dprintfx(MSG, p.set, p.number, p.text);
        if (*p.then != '\0') dprintfx(D_ALWAYS | D_NOHEADER, "%s", p.then);
    }
}

[[noreturn]] void usageError() {
    usage("mzq");
    CmdFrontEnd::fail(1);
}

// Prints a refusal (and the short usage when it asks for it) and ends the
// command with status 1; returns when there is none.
void refuse(const std::string &message, bool with_usage) {
    if (message.empty()) return;
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", message.c_str());
    if (with_usage) usage("mzq");
    CmdFrontEnd::fail(1);
}

[[noreturn]] void noList(int number, const char *text) {
    dprintfx(MSG, 14, number, text, "mzq");
    usageError();
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe("mzq", CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv);
    fe.informationOptions(argc, argv, usage, extended);
    CmdFrontEnd::registerAllocators();
    if (!fe.processObject()) CmdFrontEnd::fail(1);

    bool wide = false;
    bool later_listing = false;
    char **users = nullptr, **hosts = nullptr, **classes = nullptr;
    PROC_ID *ids = nullptr;
    int id_count = 0;
    bool multicluster = false;
    std::vector<char *> id_words;
    std::string seen;  // the option letters so far ('J': a job list)

    MzGetOpt opts(argc, argv, "?HvWxdsplwbX*j*u*h*c*R*f*r*");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        char **cursor = nullptr;
        if (c > 0) {
            char opt = c == 'j' ? 'J' : char(c);
            bool with_usage = false;
            std::string refusal = MzqOptions::refusal(opt, seen, with_usage);
            refuse(refusal, with_usage);
            seen += opt;
        }
        switch (c) {
            case 'W':
                wide = true;
                break;
            case 'l':
            case 's':
            case 'p':
            case 'x':
            case 'd':
            case 'w':
            case 'b':
                later_listing = true;
                break;
            case 'X': {
                // Without a multicluster environment this prints its message
                // and the command ends with status 0.
                SimpleVector<string> clusters(0, 5);
                cursor = opts.listCursor();
                if (!fe.clusterList(&cursor, clusters)) fe.finish(0);
                opts.resume(cursor);
                multicluster = clusters.size() > 0;
                break;
            }
            case 'u':
                cursor = opts.listCursor();
                users = GetStrings(&cursor);
                opts.resume(cursor);
                if (!users || !users[0])
                    noList(329,
                           "%1$s: 2512-251 No userlist was specified. A userlist is required "
                           "with the -u option.\n");
                break;
            case 'h':
                cursor = opts.listCursor();
                hosts = GetHosts(&cursor, 1);
                opts.resume(cursor);
                if (!hosts || !hosts[0])
                    noList(328,
                           "%1$s: 2512-250 No hostlist was specified. A hostlist is required "
                           "with the -h option.\n");
                break;
            case 'c':
                cursor = opts.listCursor();
                classes = GetStrings(&cursor);
                opts.resume(cursor);
                if (!classes || !classes[0])
                    noList(336,
                           "%1$s: 2512-265 No class list was specified. A class list is "
                           "required with the -c option.\n");
                break;
            case 'j': {
                char **list = opts.list();
                for (char **w = list; *w; w++) id_words.push_back(*w);
                free(list);  // the texts now belong to id_words
                break;
            }
            case 'R':
            case 'f':
            case 'r':
                later_listing = true;
                (void)opts.listCursor();
                break;
            default:
                usageError();
        }
    }
    if (!opts.operands().empty()) {
        bool with_usage = false;
        std::string refusal = MzqOptions::refusal('J', seen, with_usage);
        refuse(refusal, with_usage);
        seen += 'J';
    }
    {
        bool with_usage = false;
        std::string refusal = MzqOptions::finalRefusal(seen, with_usage);
        refuse(refusal, with_usage);
    }
    for (char *w : opts.operands()) id_words.push_back(strdup(w));
    if (id_words.empty() && seen.find('J') != std::string::npos) {
        dprintfx(MSG, 14, 346,
                 "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
                 "mzq");
        CmdFrontEnd::fail(1);
    }
    if (!id_words.empty()) {
        id_words.push_back(nullptr);
        char **cursor = id_words.data();
        if (!GetProcs(&cursor, &ids)) {
            dprintfx(MSG, 14, 346,
                     "%1$s: 2512-275 An error was detected while processing the list of job "
                     "names.\n",
                     "mzq");
            CmdFrontEnd::fail(1);
        }
        id_count = int(id_words.size()) - 1;
        for (char *w : id_words) free(w);
    }

    if (multicluster) MZ_NOT_BUILT("mzq queries of named clusters");
    if (later_listing) {
        MZ_NOT_BUILT("mzq listings other than the standard one");
    }

    MzQueryJobs query;
    bool query_all = true;
    if (users) {
        query.setRequest(QUERY_USER, users, ALL_DATA, 0);
        query_all = false;
    }
    if (hosts) {
        query.setRequest(QUERY_HOST, hosts, ALL_DATA, 0);
        query_all = false;
    }
    if (classes) {
        query.setRequest(QUERY_CLASS, classes, ALL_DATA, 0);
        query_all = false;
    }
    if (id_count > 0) {
        char **steps = nullptr, **jobs = nullptr;
        CreateSteplistJoblist(&steps, &jobs, ids);
        if (jobs && jobs[0]) query.setRequest(QUERY_JOBID, jobs, ALL_DATA, 0);
        if (steps && steps[0]) query.setRequest(QUERY_STEPID, steps, ALL_DATA, 0);
        free_list(jobs);
        free_list(steps);
        query_all = false;
    }
    if (query_all) query.setRequest(QUERY_ALL, nullptr, ALL_DATA, 0);

    // The central manager the master recorded in the log directory, else
    // the configured one.
    std::string active_cm;
    if (MzConfig *config = MzConfig::current()) {
        string log_dir = config->param_string("LOGDIR");
        if (char *rec = ReadCmRec(log_dir.data())) {
            active_cm = rec;
            free(rec);
        }
    }
    int count = 0, err = 0;
    Element *first =
        query.getObjs(MZ_CM, active_cm.empty() ? nullptr : active_cm.c_str(), &count, &err);
    if (!first && err < 0 && err != MZQ_NONE_MATCHED) {
        dprintfx(MSG, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on "
                 "host %3$s.\n",
                 "mzq", "Miroz_negotiator",
                 active_cm.empty() ? fe.process()->cmHostName().data() : active_cm.c_str());
        fe.finish(1);
    }
    MzqRecords recs;
    for (Element *e = first; e; e = query.nextObj()) recs.add(dynamic_cast<Job *>(e));
    MzqCounts counts;
    MzqListing listing(wide);
    std::string out = listing.standard(recs.steps(), counts);
    // The query lets go of the objects its records hold; releasing the
    // records then frees the jobs.
    query.freeObjs();
    recs.clear();
    free_list(users);
    free_list(hosts);
    free_list(classes);
    free(ids);
    if (out.empty()) {
        dprintfx(MSG, 14, 523, "%1$s: There is currently no job status to report.\n", "mzq");
        fe.finish(0);
    }
    fputs(out.c_str(), stdout);
    fputs("\n", stdout);
    fputs(MzqListing::summary(counts, query_all).c_str(), stdout);
    fflush(stdout);
    fe.finish(0);
}
