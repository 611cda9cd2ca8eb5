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

void extended(const char *program) {
    usage(program);
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    dprintfx(MSG, 1, 66, "Options:");
    dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
    dprintfx(MSG, 1, 68, " -?  Provides a short usage message.");
    dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
    dprintfx(MSG, 1, 67, " -H  Provides extended help information.");
    dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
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
