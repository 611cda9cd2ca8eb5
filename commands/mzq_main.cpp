// mzq: asks the central manager (or with -x the schedds) for the jobs and
// lists their steps: the standard listing, or -l long, -f custom, -r raw,
// -x -d the job command files, -p the preemption history; -s explains why
// steps do not run, -w gives the workload statistics of running steps.
// Job and step operands, -j, -u, -h and -c select; -W widens the columns;
// -X names the clusters to ask.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "commands/MzqCustomListing.h"
#include "commands/MzqFields.h"
#include "commands/MzqJobInfo.h"
#include "commands/MzqListing.h"
#include "commands/MzqOptions.h"
#include "commands/MzqRecords.h"
#include "commands/MzqScheddRecords.h"
#include "commands/MzqStepAnalysis.h"
#include "commands/MzqTesselStat.h"
#include "coremz/api/MzQuery.h"
#include "coremz/api/RemoteQueryAnswer.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// Calls made with MSG pass a message set and number ahead of the text, while calls made with PLAIN
// start directly with the format. The two argument orders must not be mixed, or the set number
// would be taken for the format.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;

// The argument is ignored, since the name printed is fixed as "mzq". It is there so that usage has
// the same shape as extended and both can be handed to informationOptions in main.
void usage(const char *) {
    // The order of this table is the order of the synopsis. The entry for -d has to follow -x
    // directly, because the loop below leaves the bracket of -x open for it.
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
        // For -x and -d together the pieces come out as " [", " -x", " [", " -d", " ]", " ]", so
        // the line reads "[ -x [ -d ] ]".
        if (p.number == 87 || p.number == 102) {
            // -d sits inside the -x element; -R carries its list text.
            dprintfx(MSG, 1, 47, " [");
            dprintfx(MSG, p.set, p.number, p.text);
            if (p.number == 102) dprintfx(MSG, 42, 5, " reservationlist");
            dprintfx(MSG, 1, 48, " ]");
            // The second bracket closes the one that number 55 (-x) left open. If -d ever leaves
            // the table, -x must get its own closing bracket back.
            if (p.number == 87) dprintfx(MSG, 1, 48, " ]");
            continue;
        }
        dprintfx(MSG, 1, 47, " [");
        dprintfx(MSG, p.set, p.number, p.text);
        // Each entry handled here closes its own bracket except -x, which the -d entry closes.
        if (p.number != 55) dprintfx(MSG, 1, 48, " ]");
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
}

// The option descriptions of the extended help, each followed by its plain
// text (an empty line after a text without its own line end).
struct HelpPiece {
    // The set and number go with the text to dprintfx. The text itself is used as a format there,
    // while the string in "then" is printed through "%s".
    int set, number;
    const char *text;
    const char *then;
};
// The pieces are printed from top to bottom, so their order is the layout of the help. A literal
// percent sign in a text has to be doubled because the text is a format: "%%jn" appears as "%jn".
// The "then" strings must not double it.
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

// Shows the short usage first and then walks help_pieces. Like usage it is passed to
// informationOptions, which is why it takes the program name.
void extended(const char *program) {
    usage(program);
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    for (const HelpPiece &p : help_pieces) {
        dprintfx(MSG, p.set, p.number, p.text);
        // An empty "then" marks a text that brings its own line ends, or one that the next piece
        // continues on the same line, as " -R" and " reservationlist" do.
        if (*p.then != '\0') dprintfx(D_ALWAYS | D_NOHEADER, "%s", p.then);
    }
}

// Relies on CmdFrontEnd::fail not returning. Callers such as the default case of parseArgs have no
// code to carry on after it.
[[noreturn]] void usageError() {
    usage("mzq");
    CmdFrontEnd::fail(1);
}

// Prints a refusal (and the short usage when it asks for it) and ends the
// command with status 1; returns when there is none.
void refuse(const std::string &message, bool with_usage) {
    // An empty message is how the MzqOptions checks say that nothing is wrong, so callers can pass
    // their result here without testing it first.
    if (message.empty()) return;
    // The message goes through "%s" because it is finished text. A percent sign in it, perhaps
    // from a name, must not be read as a conversion.
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", message.c_str());
    if (with_usage) usage("mzq");
    CmdFrontEnd::fail(1);
}

// Ends the command after a message from set 14 and the short usage. The text may use one argument,
// the program name as %1$s. The list options use it when their list is empty, and main uses it for
// the -w with -h rules.
[[noreturn]] void noList(int number, const char *text) {
    dprintfx(MSG, 14, number, text, "mzq");
    usageError();
}

// The jobs of a listing are read on the query's thread and freed on this
// one. A thread's own malloc arena grows a page at a time (an mprotect call
// for each, about 24,000 for a listing of 20,000 jobs); the main arena grows
// in large steps. The environment's MALLOC_ARENA_MAX and MALLOC_TOP_PAD_
// still decide.
void oneGrowingArena() {
    // A variable that is set but empty still counts as set, since getenv then returns a pointer
    // and not null. With one arena, the reading thread and the main thread share the same heap.
    if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);
    // 16 << 20 is 16777216 bytes, so each growth of the heap asks for 16 MiB more than is needed
    // at that moment.
    if (!getenv("MALLOC_TOP_PAD_")) mallopt(M_TOP_PAD, 16 << 20);
}

}  // namespace

// This machine's cluster in the multicluster configuration ("" without).
std::string LocalClusterName() {
    // Stays empty when there is no configuration, no cluster in it, no multicluster setting or no
    // multicluster object. A caller that compares names therefore finds no match with a named
    // cluster in those cases.
    std::string name;
    MzConfig *config = MzConfig::current();
    // Without a configuration the holder is given a null pointer, and the test of local below then
    // skips the rest.
    RefHolder<MzCluster> local =
        RefHolder<MzCluster>::adopt(config != nullptr ? config->this_cluster() : nullptr, "mzq");
    if (local && local->multicluster) {
        RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(local->getMCluster(), "mzq");
        if (mc) name = mc->name().data();
    }
    return name;
}

// mzq -s with -X: the analysis made in each cluster, its output shown;
// the exit status.
int RemoteAnalysis(const std::vector<std::string> &clusters, const std::vector<std::string> &jobs,
                   const std::vector<std::string> &steps) {
    // A failure in one cluster sets the status to 1 and the loop goes on, so the remaining
    // clusters are still analysed and the final status tells whether any of them failed.
    int status = 0;
    for (size_t i = 0; i < clusters.size(); i++) {
        dprintfx(MSG, 1, 140,
                 "=================== Cluster %1$s ====================================\n\n",
                 clusters[i].c_str());
        // The parameters are built anew for each cluster, so nothing from one request carries over
        // into the next.
        QueryParms parms(0);
        // This is an assignment, so it has to come before the BY_STEP and BY_JOB bits are added.
        // With steps and jobs both given, all three flags are set.
        parms.flags = RemoteQueryAnswer::ANALYSIS;
        for (const std::string &s : steps) parms.steps.insert(string(s.c_str()));
        for (const std::string &j : jobs) parms.jobs.insert(string(j.c_str()));
        if (!steps.empty()) parms.flags |= QueryParms::BY_STEP;
        if (!jobs.empty()) parms.flags |= QueryParms::BY_JOB;
        std::string output;
        MzError *why = nullptr;
        int rc = RemoteQueryAnswer::analysis(parms, clusters[i].c_str(), output, &why);
        // A negative result means the exchange itself failed and gets the message below. A
        // positive one prints just the output that came back, yet it also counts as a failure for
        // the exit status.
        if (rc < 0) {
            dprintfx(MSG, 15, 154,
                     "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon "
                     "in cluster %3$s.\n",
                     "mzq", "Miroz_schedd", clusters[i].c_str());
            // The text that mz_error returns is not used here, but it belongs to this code and has
            // to be freed.
            free(mz_error(&why, 1));
        }
        // Printed after a failure too, so whatever part of the analysis did arrive is still shown.
        dprintfx(PLAIN, "%s", output.c_str());
        if (rc != 0) status = 1;
        // The empty line stands between clusters and not after the last: with three clusters it
        // follows the first and the second.
        if (i + 1 < clusters.size()) dprintfx(PLAIN, "\n");
    }
    return status;
}

namespace {

// What the command line asks for.
struct MzqArgs {
    // The C lists and ids below are plain pointers with no destructor to free them. Either
    // scheddListing or the end of main does that, on the paths that reach them.
    bool wide = false;
    // Both are collected as bits, KIND_ values and FORMAT_ values. Zero means that no option chose
    // one, and main then fills in the default.
    int kind = 0, format = 0;
    // The category values of -f or -r in the order given, empty without these options. They shape
    // the custom listing and also the choice of fields to request.
    std::vector<int> categories;
    // Lists ending in a null pointer, or null when the option was not given. Main relies on that
    // difference to decide whether the query is restricted at all.
    char **users = nullptr, **hosts = nullptr, **classes = nullptr, **reservations = nullptr;
    // Built by GetProcs from id_words. The count is kept beside it, and zero means that no job or
    // step was named.
    PROC_ID *ids = nullptr;
    int id_count = 0;
    // True when -X produced at least one cluster name. It switches main from a single query to one
    // query per name.
    bool multicluster = false;
    std::vector<std::string> cluster_names;  // -X
    // Words from -j and from the operands, each allocated with malloc. They are needed until
    // GetProcs has read them and are freed at the end of parseArgs; after that ids carries the
    // selection.
    std::vector<char *> id_words;
    // MzqOptions judges combinations from this string, so each option must be added to it, and
    // operands count as 'J' just like -j.
    std::string seen;  // the option letters so far ('J': a job list)
};

// The options, the job list and the refusals between them; a usage
// error ends the command.
void parseArgs(CmdFrontEnd &fe, int argc, char **argv, MzqArgs &a) {
    // A star marks an option that takes a list. For these the case below fetches the list itself
    // through the parser's cursor.
    MzGetOpt opts(argc, argv, "?HvWxdsplwbX*j*u*h*c*R*f*r*");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        char **cursor = nullptr;
        if (c > 0) {
            // -j is recorded as 'J', the same letter used for plain operands, so both ways of
            // naming jobs meet the same rules.
            char opt = c == 'j' ? 'J' : char(c);
            bool with_usage = false;
            // The check runs before the letter is added, so "seen" holds just the earlier options.
            // A repeated option therefore finds its own letter there.
            std::string refusal = MzqOptions::refusal(opt, a.seen, with_usage);
            refuse(refusal, with_usage);
            a.seen += opt;
        }
        switch (c) {
            case 'W':
                a.wide = true;
                break;
            case 'l':
                // Formats are added as bits, so that a combination which gets past the refusals
                // stays visible and fails the format test in main.
                a.format |= FORMAT_LONG;
                break;
            case 'd':
                a.format |= FORMAT_JCF;
                break;
            case 'x':
                a.kind |= KIND_SCHEDD;
                break;
            case 's':
                a.kind |= KIND_ANALYSIS;
                break;
            case 'p':
                a.kind |= KIND_PREEMPT;
                break;
            case 'w':
                a.kind = KIND_STATISTICS;
                break;
            case 'b':
                a.kind |= KIND_ZORBANE;
                break;
            case 'X': {
                // Without a multicluster environment this prints its message
                // and the command ends with status 0.
                SimpleVector<string> clusters(0, 5);
                // The pattern for list options: take the cursor, let the helper move it past the
                // words it uses, then give it back with resume. Without resume the parser would
                // not know where the list ended.
                cursor = opts.listCursor();
                if (!fe.clusterList(&cursor, clusters)) fe.finish(0);
                opts.resume(cursor);
                a.multicluster = clusters.size() > 0;
                // Cleared first, so a later -X replaces the names of an earlier one.
                a.cluster_names.clear();
                for (int i = 0; i < clusters.size(); i++)
                    a.cluster_names.push_back(clusters[i].data());
                break;
            }
            case 'u':
                cursor = opts.listCursor();
                a.users = GetStrings(&cursor);
                opts.resume(cursor);
                // A missing list and a list without words are treated alike. The same test guards
                // -h, -c and -R.
                if (!a.users || !a.users[0])
                    noList(329,
                           "%1$s: 2512-251 No userlist was specified. A userlist is required "
                           "with the -u option.\n");
                break;
            case 'h':
                cursor = opts.listCursor();
                a.hosts = GetHosts(&cursor, 1);
                opts.resume(cursor);
                if (!a.hosts || !a.hosts[0])
                    noList(328,
                           "%1$s: 2512-250 No hostlist was specified. A hostlist is required "
                           "with the -h option.\n");
                break;
            case 'c':
                cursor = opts.listCursor();
                a.classes = GetStrings(&cursor);
                opts.resume(cursor);
                if (!a.classes || !a.classes[0])
                    noList(336,
                           "%1$s: 2512-265 No class list was specified. A class list is "
                           "required with the -c option.\n");
                break;
            case 'j': {
                char **list = opts.list();
                for (char **w = list; *w; w++) a.id_words.push_back(*w);
                // Only the array is freed. Its strings live on in id_words and are released after
                // GetProcs has read them.
                free(list);  // the texts now belong to id_words
                break;
            }
            case 'R': {
                cursor = opts.listCursor();
                // Drops the list of an earlier -R before the new one takes its place.
                free_list(a.reservations);
                a.reservations = GetStrings(&cursor);
                opts.resume(cursor);
                if (!a.reservations || !a.reservations[0])
                    noList(641,
                           "%1$s: 2512-249 No reservation list was specified. A reservation "
                           "list is required with the -R option.\n");
                // Each id in its full form: host, number and "r".
                for (char **w = a.reservations; *w; w++) {
                    string id(*w);
                    // The local host name is passed for ids that do not name a host. One id that
                    // cannot be completed ends the command, so no query is sent with part of the
                    // list.
                    if (formFullRid(id, fe.process()->hostName()) < 0) {
                        dprintfx(MSG, 14, 642,
                                 "%1$s: 2512-252 Encountered one or more errors while processing "
                                 "the list of reservation IDs.\n",
                                 "mzq");
                        CmdFrontEnd::fail(1);
                    }
                    // The string id already holds its own copy, so the old word can go. The
                    // replacement comes from strdup because free_list later frees each entry of
                    // the list.
                    free(*w);
                    *w = strdup(id.data());
                }
                break;
            }
            case 'f':
            case 'r': {
                // -f and -r read their categories in the same way and differ just in the format
                // bit they set.
                a.format |= c == 'f' ? FORMAT_CUSTOM : FORMAT_RAW;
                // The fixed array bounds how many categories can be taken. Its used part is copied
                // into the vector below, so nothing refers to it after this case.
                int list[USER_FORMAT_CAPACITY] = {0}, count = 0;
                cursor = opts.listCursor();
                int rc = GetUserFormatList(&cursor, list, &count, MzqCustomListing::categoryValue);
                opts.resume(cursor);
                // An option with no category at all is refused like a bad category, since the
                // listing would have no columns.
                if (rc < 0 || count == 0) {
                    dprintfx(MSG, 14, 342,
                             "%1$s: 2512-271 An error was detected while processing the "
                             "parameters of the -r or -f option.\n",
                             "mzq");
                    CmdFrontEnd::fail(1);
                }
                a.categories.assign(list, list + count);
                break;
            }
            default:
                // The letters ?, H and v also end here, as they have no case above. Main hands the
                // arguments to informationOptions before it calls parseArgs.
                usageError();
        }
    }
    // Operands are known once the options are read, so they are checked against all options, even
    // those that stood before them on the command line.
    if (!opts.operands().empty()) {
        bool with_usage = false;
        std::string refusal = MzqOptions::refusal('J', a.seen, with_usage);
        refuse(refusal, with_usage);
        a.seen += 'J';
    }
    {
        // A last check over the complete set of letters, for rules that cannot be settled while
        // options may still follow.
        bool with_usage = false;
        std::string refusal = MzqOptions::finalRefusal(a.seen, with_usage);
        refuse(refusal, with_usage);
    }
    // The operands are copied so that every word in id_words can be freed in the same way. They
    // come after the words of -j.
    for (char *w : opts.operands()) a.id_words.push_back(strdup(w));
    // Catches -j without any word after it: the letter was seen but no id was collected.
    if (a.id_words.empty() && a.seen.find('J') != std::string::npos) {
        dprintfx(MSG, 14, 346,
                 "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
                 "mzq");
        CmdFrontEnd::fail(1);
    }
    if (!a.id_words.empty()) {
        // GetProcs walks a list that ends in a null pointer, so the end mark has to be in place
        // before the cursor is taken. Adding to the vector later could move its storage.
        a.id_words.push_back(nullptr);
        char **cursor = a.id_words.data();
        if (!GetProcs(&cursor, &a.ids)) {
            dprintfx(MSG, 14, 346,
                     "%1$s: 2512-275 An error was detected while processing the list of job "
                     "names.\n",
                     "mzq");
            CmdFrontEnd::fail(1);
        }
        // The end mark is not an id: three words make a vector of four entries and a count of 3.
        a.id_count = int(a.id_words.size()) - 1;
        // The last entry is the null end mark, which free accepts without effect.
        for (char *w : a.id_words) free(w);
    }
}

// The -x listing: each schedd's jobs, asked of the schedd itself.
[[noreturn]] void scheddListing(CmdFrontEnd &fe, MzqJobInfo &info, const MzqArgs &a, int format,
                                int kind, const std::vector<std::string> &job_texts,
                                const std::vector<std::string> &step_texts,
                                const std::vector<std::string> &host_texts, const char *cm_host) {
    // Named jobs and steps decide which schedds are asked, and -h is then not used. Without them
    // there is one record for each host of -h, or for each active schedd when -h is absent.
    std::vector<SCHEDD_RECORD> records;
    if (a.id_count > 0) {
        records = CreateScheddRecords(job_texts, step_texts, {}, cm_host,
                                      fe.process()->hostName().data());
    } else {
        std::vector<std::string> schedds = host_texts;
        // The active schedds are looked up just when -h gave no host. Finding none is reported as
        // an empty listing with status 0, not as an error.
        if (schedds.empty() && getActiveScheddList(schedds, cm_host) <= 0) {
            dprintfx(MSG, 14, 3, "%1$s: There is currently no job status to report.\n", "mzq");
            fe.finish(0);
        }
        records = CreateScheddRecords({}, {}, schedds, cm_host, nullptr);
    }
    for (SCHEDD_RECORD &r : records) {
        MzQueryJobs schedd_query;
        std::vector<char *> jl, sl;
        // The pointers lead into the strings of the record, so the record must stay unchanged
        // while the query uses them.
        for (std::string &t : r.job_list) jl.push_back(&t[0]);
        for (std::string &t : r.step_list) sl.push_back(&t[0]);
        jl.push_back(nullptr);
        sl.push_back(nullptr);
        if (!r.job_list.empty()) schedd_query.setRequest(QUERY_JOBID, jl.data(), ALL_DATA, 0);
        if (!r.step_list.empty()) schedd_query.setRequest(QUERY_STEPID, sl.data(), ALL_DATA, 0);
        // -u and -c narrow the request just when the record names no job or step. With neither
        // option, the schedd is asked for everything.
        if (r.job_list.empty() && r.step_list.empty()) {
            if (a.users) schedd_query.setRequest(QUERY_USER, a.users, ALL_DATA, 0);
            if (a.classes) schedd_query.setRequest(QUERY_CLASS, a.classes, ALL_DATA, 0);
            if (!a.users && !a.classes) schedd_query.setRequest(QUERY_ALL, nullptr, ALL_DATA, 0);
        }
        // Asks for the fields that this format and kind print, so the schedd need not send the
        // rest.
        schedd_query.setFields(MzqFields::wanted(format, kind, a.categories));
        // A schedd that cannot be reached is passed over without a word.
        int count = 0, err = 0;
        Element *first = schedd_query.getObjs(MZ_SCHEDD, r.schedd_host.c_str(), &count, &err);
        // Removes the error this query may have left, so that it does not remain pending while the
        // next schedd is asked.
        delete MzError::takePending();
        if (first != nullptr) {
            MzqRecords recs;
            for (Element *e = first; e; e = schedd_query.nextObj())
                recs.add(dynamic_cast<Job *>(e));
            // The text has to be made before freeObjs, as the records refer to jobs that the query
            // delivered.
            MzqPrint(info.display(recs));
            schedd_query.freeObjs();
        }
    }
    // One MzqJobInfo serves all the schedds, and its summary is printed once, after the last of
    // them.
    MzqPrint(info.scheddSummary());
    // These are the same pointers that main holds in its own variables. Freeing them here is
    // possible because finish does not return to main.
    free_list(a.users);
    free_list(a.hosts);
    free_list(a.classes);
    free_list(a.reservations);
    free(a.ids);
    fe.finish(0);
}

// The central manager the master recorded in the log directory, or ""
// for the configured one.
std::string activeCentralManager() {
    std::string active_cm;
    // Without a configuration there is no log directory to look in, and the result stays empty.
    if (MzConfig *config = MzConfig::current()) {
        string log_dir = config->param_string("LOGDIR");
        if (char *rec = ReadCmRec(log_dir.data())) {
            active_cm = rec;
            // The record is allocated by ReadCmRec and is copied into active_cm before it is
            // freed.
            free(rec);
        }
    }
    return active_cm;
}

}  // namespace

// Settles the options first, then takes one of several ways out: the analysis, the statistics, the
// schedd listing or the listing from the central manager. Most of them end through fe.finish, so
// code placed at the bottom runs just for the last one.
int main(int argc, char **argv) {
    // Has to come first, before other code allocates much or starts a thread, because arenas that
    // already exist are not merged by the limit.
    oneGrowingArena();
    CmdFrontEnd fe("mzq", CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv);
    // Help and version requests are handled before the process object is set up, so they do not
    // depend on it.
    fe.informationOptions(argc, argv, usage, extended);
    CmdFrontEnd::registerAllocators();
    if (!fe.processObject()) CmdFrontEnd::fail(1);

    MzqArgs a;
    parseArgs(fe, argc, argv, a);
    // Short names for the parsed values. The pointers are shared with "a", not copied, so each
    // list must be freed just once.
    const bool wide = a.wide, multicluster = a.multicluster;
    int kind = a.kind, format = a.format;
    const std::vector<int> &categories = a.categories;
    char **users = a.users, **hosts = a.hosts, **classes = a.classes,
         **reservations = a.reservations;
    PROC_ID *ids = a.ids;
    const int id_count = a.id_count;
    const std::vector<std::string> &cluster_names = a.cluster_names;

    if (multicluster && (kind == KIND_SCHEDD || kind == KIND_STATISTICS))
        MZ_NOT_BUILT("mzq -x and -w of named clusters");
    // Taken before the default is filled in. For -s the default format is FORMAT_LONG too, and
    // after the next line a given -l could no longer be told from it.
    bool long_given = format == FORMAT_LONG;
    if (format == 0) format = kind == KIND_ANALYSIS ? FORMAT_LONG : FORMAT_STANDARD;
    if (kind == 0) kind = KIND_CM;
    // kind & (kind - 1) clears the lowest set bit, so it is zero when exactly one kind is set:
    // binary 100 & 011 gives 0, but 110 & 101 gives 100 and is rejected. Two format bits together
    // match none of the listed formats and are rejected as well.
    if ((kind & (kind - 1)) != 0 ||
        (format != FORMAT_LONG && format != FORMAT_STANDARD && format != FORMAT_CUSTOM &&
         format != FORMAT_RAW && format != FORMAT_JCF))
        InternalErrors();

    // The ids are split into steps and whole jobs because the two need different requests,
    // QUERY_STEPID and QUERY_JOBID. The strings are copies, so the C lists can be freed at once.
    std::vector<std::string> step_texts, job_texts;
    if (id_count > 0) {
        char **steps = nullptr, **jobs = nullptr;
        CreateSteplistJoblist(&steps, &jobs, ids);
        for (char **p = steps; p && *p; p++) step_texts.push_back(*p);
        for (char **p = jobs; p && *p; p++) job_texts.push_back(*p);
        free_list(jobs);
        free_list(steps);
    }
    std::vector<std::string> host_texts;
    for (char **p = hosts; p && *p; p++) host_texts.push_back(*p);
    // -w with -h needs exactly one host and one step. The tests run in order and the first that
    // fails is reported, so two hosts without any step give message 462 and not 463.
    if (kind == KIND_STATISTICS && hosts) {
        const char *refusal = nullptr;
        int number = 0;
        if (id_count == 0 || !job_texts.empty()) {
            number = 462;
            refusal =
                "%1$s: 2512-278 A step id must be specified when the -w and -h options "
                "are specified.\n";
        } else if (host_texts.size() > 1) {
            number = 463;
            refusal = "%1$s: 2512-279 The -w option only supports a single hostname.\n";
        } else if (step_texts.size() > 1) {
            number = 464;
            refusal =
                "%1$s: 2512-280 The combination of -w and -h only supports a single step "
                "id.\n";
        }
        // The number chosen above has to belong to the text chosen with it, as both go to the
        // message call together.
        if (refusal) noList(number, refusal);
    }

    // cm_host points into this string, so it has to live as long as the queries do. A null cm_host
    // stands for the configured central manager.
    const std::string active_cm = activeCentralManager();
    const char *cm_host = active_cm.empty() ? nullptr : active_cm.c_str();

    // With -X the analysis is made cluster by cluster, and its combined status becomes the exit
    // status.
    if (kind == KIND_ANALYSIS && multicluster)
        fe.finish(RemoteAnalysis(cluster_names, job_texts, step_texts));
    if (kind == KIND_ANALYSIS) Process_MZQDS_Query(job_texts, step_texts, long_given, cm_host);
    if (kind == KIND_STATISTICS) {
        MzConfig *config = MzConfig::current();
        string enforced = config ? config->param_string("ENFORCED_CONSUMABLES") : string();
        // Stripped first, so that a value made of blanks counts as not set. A missing
        // configuration gives the same empty result and the same message, with status 0.
        enforced.strip();
        if (enforced.empty()) {
            dprintfx(D_ALWAYS | D_NOHEADER,
                     "%1$s: Consumable resources are not being enforced for this cluster.\n",
                     "mzq");
            fe.finish(0);
        }
        // With -h, the earlier checks have left exactly one host and one step. Each is passed as a
        // list of one entry with a null end mark.
        if (hosts && !step_texts.empty()) {
            std::vector<char *> one_host{hosts[0], nullptr};
            std::vector<char *> one_step{&step_texts[0][0], nullptr};
            ProcessTesselStat(one_host.data(), one_step.data());
        } else {
            MzQueryJobs stats_query;
            std::vector<char *> sl, jl;
            for (std::string &t : step_texts) sl.push_back(&t[0]);
            for (std::string &t : job_texts) jl.push_back(&t[0]);
            sl.push_back(nullptr);
            jl.push_back(nullptr);
            // With neither steps nor jobs named, all jobs are requested. Otherwise steps and jobs
            // may both be added to the same query.
            if (step_texts.empty() && job_texts.empty())
                stats_query.setRequest(QUERY_ALL, nullptr, ALL_DATA, 0);
            if (!step_texts.empty()) stats_query.setRequest(QUERY_STEPID, sl.data(), ALL_DATA, 0);
            if (!job_texts.empty()) stats_query.setRequest(QUERY_JOBID, jl.data(), ALL_DATA, 0);
            ProcessJobsForTesselStat(&stats_query, cm_host);
        }
        // The statistics functions do not hand a result back here; the exit status is read from
        // get_rc.
        fe.finish(get_rc());
    }

    // True when nothing selects jobs. -X does not count, since it chooses clusters and not jobs.
    bool query_all = !(users || hosts || classes || reservations || id_count > 0);
    MzqJobInfo info(format, kind, wide, categories, query_all);
    if (kind == KIND_SCHEDD)
        scheddListing(fe, info, a, format, kind, job_texts, step_texts, host_texts, cm_host);

    // One listing per cluster of -X (the core asks the cluster
    // MZ_CLUSTER_LIST names), else this cluster's.
    std::vector<std::string> turns = multicluster ? cluster_names : std::vector<std::string>{""};
    // Compared with each name of -X below, so that this machine's own cluster is not handled as a
    // remote one.
    std::string local_name = LocalClusterName();
    int status = 0;
    for (size_t turn = 0; turn < turns.size(); turn++) {
        const std::string &name = turns[turn];
        if (multicluster) {
            // Must be set before the query of this turn is made. The last argument overwrites the
            // name left by the turn before.
            setenv("MZ_CLUSTER_LIST", name.c_str(), 1);
            dprintfx(MSG, 1, 140,
                     "=================== Cluster %1$s ====================================\n\n",
                     name.c_str());
        }
        // Decides which host is asked and how an error is reported. If this machine is in cluster
        // a and -X names a and b, the turn for a uses cm_host and the turn for b passes null.
        const bool remote = multicluster && name != local_name;
        MzQueryJobs query;
        if (users) query.setRequest(QUERY_USER, users, ALL_DATA, 0);
        // -h is left out when jobs or steps are named, so ids are looked up whatever hosts were
        // given.
        if (hosts && id_count == 0) query.setRequest(QUERY_HOST, hosts, ALL_DATA, 0);
        if (classes) query.setRequest(QUERY_CLASS, classes, ALL_DATA, 0);
        if (reservations) query.setRequest(QUERY_RESERVATION_ID, reservations, ALL_DATA, 0);
        if (id_count > 0) {
            std::vector<char *> jl, sl;
            for (std::string &t : job_texts) jl.push_back(&t[0]);
            for (std::string &t : step_texts) sl.push_back(&t[0]);
            jl.push_back(nullptr);
            sl.push_back(nullptr);
            if (!job_texts.empty()) query.setRequest(QUERY_JOBID, jl.data(), ALL_DATA, 0);
            if (!step_texts.empty()) query.setRequest(QUERY_STEPID, sl.data(), ALL_DATA, 0);
        }
        // Sent alone, because query_all is true just when none of the selections above applies.
        if (query_all) query.setRequest(QUERY_ALL, nullptr, ALL_DATA, 0);
        // Only what the listing prints comes back.
        query.setFields(MzqFields::wanted(format, kind, categories));

        int count = 0, err = 0;
        Element *first = nullptr;
        // The standard listing prints from the records alone: each job is
        // copied into them as soon as it is read and freed on the reading
        // thread, while the rest of the answer is still coming (another
        // cluster's answer too, as its parts come).
        MzqRecords copied(MzqRecords::STANDARD);
        // Other formats and kinds print from the job objects themselves, so those are fetched with
        // getObjs and kept until the text is made.
        const bool copy_as_read = format == FORMAT_STANDARD && kind == KIND_CM;
        if (copy_as_read) {
            count = query.getObjsEach(
                MZ_CM, remote ? nullptr : cm_host,
                [&](Element *e) {
                    // The copy has to be complete before release, which gives up the job. The
                    // order of these two calls must stay.
                    copied.addCopy(dynamic_cast<Job *>(e));
                    query.release(e);
                },
                &err);
            // An answer that breaks off leaves some jobs copied already. Dropping them keeps a
            // partial listing from being printed and lets the tests below see an empty result.
            if (err < 0) copied.clear();
        } else {
            first = query.getObjs(MZ_CM, remote ? nullptr : cm_host, &count, &err);
        }
        // In the copying case first stays null, so err alone decides here. MZQ_NONE_MATCHED is no
        // failure: it falls through to the "no job status" message and leaves the status as it is.
        if (!first && err < 0 && err != MZQ_NONE_MATCHED) {
            if (remote) {
                dprintfx(MSG, 15, 154,
                         "%1$s: 2512-304 An error occurred while receiving data from the %2$s "
                         "daemon in cluster %3$s.\n",
                         "mzq", "Miroz_negotiator", name.c_str());
                free(mz_error(nullptr, 1));
            } else {
                // Names the host that was really asked: the recorded central manager if there is
                // one, otherwise the configured one.
                dprintfx(MSG, 15, 112,
                         "%1$s: 2512-301 An error occurred while receiving data from the %2$s "
                         "daemon on host %3$s.\n",
                         "mzq", "Miroz_negotiator",
                         active_cm.empty() ? fe.process()->cmHostName().data() : active_cm.c_str());
                delete MzError::takePending();
            }
            // Kept over the remaining turns. The other clusters are still listed, but the command
            // ends with status 1.
            status = 1;
        } else if (!first && copied.jobs().empty()) {
            // When the jobs were not copied, "copied" is empty anyway, so that test then comes
            // down to first being null.
            dprintfx(MSG, 14, 3, "%1$s: There is currently no job status to report.\n", "mzq");
        } else if (copy_as_read) {
            // The text is finished before the records are cleared, and printing needs just the
            // text. The memory of the records is thus free before the output starts.
            std::string out = info.display(copied);
            copied.clear();
            MzqPrint(out);
        } else {
            MzqRecords recs;
            for (Element *e = first; e; e = query.nextObj()) recs.add(dynamic_cast<Job *>(e));
            // display must run while the jobs still exist; after this line the string is all that
            // is needed.
            std::string out = info.display(recs);
            // The query lets go of the objects its records hold; releasing
            // the records then frees the jobs.
            query.freeObjs();
            recs.clear();
            MzqPrint(out);
        }
        // One empty line between clusters, none after the last.
        if (multicluster && turn + 1 < turns.size()) dprintfx(PLAIN, "\n");
    }
    // Reached by the central manager listing alone; scheddListing frees the same pointers itself
    // before it ends the command.
    free_list(users);
    free_list(hosts);
    free_list(classes);
    free_list(reservations);
    free(ids);
    fe.finish(status);
}
