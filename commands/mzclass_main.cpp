// mzclass: the job classes the central manager knows, with their CPU
// limits and slots, as a table or (-l) a long block per class, followed by
// the notes on classes whose slots the MAX_STARTERS or MAXJOBS limits hold
// down. -X lists each named cluster in turn.
//
//   mzclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzClassFormat.h"
#include "commands/MzGetOpt.h"
#include "coremz/api/MzQuery.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// Calls with MSG put two numbers in front of the format string, while calls with PLAIN start with
// the format itself. Change the flag and the argument list together, or the format is looked for
// in the wrong place.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;
const char *const program = "mzclass";

void usage(const char *) {
    dprintfx(MSG, 7, 1,
             "%1$s: Usage: mzclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c "
             "classlist | classlist]\n",
             program);
}

void extended(const char *) {
    usage(program);
    static const char *const lines[] = {
        "Options:",
        nullptr,
        "-?  Provides a short usage message.",
        nullptr,
        "-H  Provides extended help information.",
        nullptr,
        "-v  Outputs the name of the command, release number, service level,",
        "service level date, and operating system used to build the command.",
        nullptr,
        "-W  Specifies that the width of columns in tabular output will be",
        "increased to fit widest entry.",
        nullptr,
        "-l  Specifies that a long listing be generated for each class for",
        "which status is requested. If -l is not specified, then the standard",
        "listing is generated.",
        nullptr,
        "-X  {cluster_list | all}",
        nullptr,
        "List of clusters (or all) where mzclass is to be executed.",
        nullptr,
        "-c  classlist | classlist",
        nullptr,
        "Is a blank-delimited list of classes for which you are requesting",
        "status. If no classlist is specified, all classes are queried.",
        nullptr,
        "The -c classlist flag is used to distinguish a classlist when",
        "specified in combination with the -X flag.",
        nullptr};
    std::string text = "\n";
    // A nullptr entry becomes an empty line; a text gets a tab and eight blanks in front. The
    // whole goes out as the argument of a %1$s format, so a percent sign in a help text is printed
    // as it stands.
    for (const char *l : lines) text += l != nullptr ? std::string("\t        ") + l + "\n" : "\n";
    dprintfx(MSG, 7, 2, "%1$s", text.c_str());
}

[[noreturn]] void usage_error(CmdFrontEnd &fe) {
    usage(program);
    fe.finish(1);
}

// Needs both a multicluster setting in the local cluster and one of the two scale-across roles.
// Without a configuration or a local cluster the answer is false.
bool scale_across_configured() {
    MzConfig *config = MzNetProcess::theConfig;
    RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(
        config != nullptr ? config->this_cluster() : nullptr, "mzclass");
    if (!local) return false;
    return local->multicluster != 0 && (local->isScaleAcrossMain() || local->isScaleAcrossLocal());
}

// selected is a list of heap strings ended by a nullptr. It stays nullptr when no class was named,
// and list_classes then asks for all of them. main owns the list and releases it with free_list
// after the last listing.
struct Options {
    bool verbose = false, wide = false;
    char **selected = nullptr;
};

// One cluster's listing; false when the cluster could not be asked (a
// cluster without classes prints nothing and is no failure).
bool list_classes(CmdFrontEnd &fe, const Options &o, ClassConstraintNotes &notes) {
    void *query = mz_query(6);
    if (query == nullptr) InternalErrors();
    int rc = o.selected != nullptr ? mz_set_request(query, 0x20, o.selected, 0)
                                   : mz_set_request(query, 1, nullptr, 0);
    if (rc != 0) {
        free(mz_error(nullptr, 1));
        InternalErrors();
    }
    ClassColumns cols;
    int count = 0, err = 0;
    // What the library logs while it asks is not for the user: the
    // messages below say what went wrong.
    fe.setDefault(CmdFrontEnd::QUIET);
    void *a_class = mz_get_objs(query, 2, nullptr, &count, &err);
    // Back to OUTPUT before any message below is written, or the error texts and the table would
    // be silenced along with the library's own logging.
    fe.setDefault(CmdFrontEnd::OUTPUT);
    // The test is on err, not on a_class: a null object with err 0 means that there are no
    // classes, so the loop and the table are skipped and the result is true.
    if (err != 0) {
        // This refusal ends the whole run with status 1, even when -X named more clusters that
        // have not been asked yet.
        if (err == -17) {
            dprintfx(MSG, 1, 163,
                     "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", program,
                     program);
            fe.finish(1);
        }
        // main sets this variable to the cluster whose turn it is. With a value, the failure is
        // reported for that cluster and false lets main go on to the next; unset or empty, there
        // is no other cluster to try and the run ends here.
        const char *list = getenv("MZ_CLUSTER_LIST");
        if (list != nullptr && *list) {
            free(mz_error(nullptr, 1));
            dprintfx(PLAIN, "%1$s: Failed to connect to Mirozen in %2$s.\n", program, list);
            mz_free_objs(query);
            mz_deallocate(query);
            return false;
        }
        delete MzError::takePending();
        dprintfx(MSG, 1, 38, "%1$s: 2512-041 Failed to connect to Mirozen.\n", program);
        fe.finish(1);
    }
    // Rows are kept until all classes are read, because the header needs the final column widths.
    // The strings are copies, since name and comment are freed at the end of each pass.
    struct Record {
        std::string name, comment;
        int64_t job_cpu, proc_cpu;
        int free_slots, max_slots;
    };
    std::vector<Record> records;
    const bool scale_across = o.verbose && scale_across_configured();
    for (; a_class != nullptr; a_class = mz_next_obj(query)) {
        // Set afresh for each class, so that a value from the class before cannot show up in this
        // one's row.
        char *name = nullptr, *comment = nullptr;
        int bits = 0, free_slots = 0, max_slots = 0;
        int64_t job_cpu = -1, proc_cpu = -1;
        mz_get_data(a_class, 3700, &name);
        mz_get_data(a_class, 3737, &bits);
        // Noted ahead of the choice of listing, so that the long listing gets its notes too.
        notes.add(name, bits);
        mz_get_data(a_class, 3720, &job_cpu);
        mz_get_data(a_class, 3722, &proc_cpu);
        mz_get_data(a_class, 3735, &free_slots);
        mz_get_data(a_class, 3736, &max_slots);
        mz_get_data(a_class, 3714, &comment);
        if (o.verbose) {
            dprintfx(PLAIN, "%s", ClassLongBlock(a_class, scale_across).c_str());
        } else {
            Record r{name ? name : "", RemoveQuotes(comment), job_cpu, proc_cpu, free_slots,
                     max_slots};
            // With -W each row is formatted once here just for its effect on cols; the text is
            // dropped. All rows have to pass through before the header is built, or header and
            // early rows would be narrower than later ones.
            if (o.wide)
                FormatClassShortRecord(cols, 8, true, r.name.c_str(), r.job_cpu, r.proc_cpu,
                                       r.free_slots, r.max_slots, r.comment.c_str());
            records.push_back(r);
        }
        free(name);
        free(comment);
    }
    // Empty for a long listing as well as for a cluster without classes; neither prints a table
    // header.
    if (!records.empty()) {
        dprintfx(PLAIN, "%s", ClassTableHeader(cols).c_str());
        for (const Record &r : records)
            dprintfx(MSG, 7, 11, "%1$s\n",
                     FormatClassShortRecord(cols, 4, o.wide, r.name.c_str(), r.job_cpu, r.proc_cpu,
                                            r.free_slots, r.max_slots, r.comment.c_str())
                         .c_str());
    }
    dprintfx(PLAIN, "%s", notes.notes(o.selected).c_str());
    // main passes the same notes object for each cluster, so without this the next cluster's notes
    // would also name this one's classes.
    notes.clear();
    mz_free_objs(query);
    mz_deallocate(query);
    return true;
}

}  // namespace

// Reads the options into Options, sets up the process object once, then calls list_classes once,
// or once per cluster with -X. The exit status is 0 only if each call returned true.
int main(int argc, char **argv) {
    CmdFrontEnd fe(program, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv);
    Options o;
    bool c_given = false, process_made = false, cluster_mode = false;
    SimpleVector<string> clusters(0, 5);
    MzGetOpt opts(argc, argv, "?HvlDc*X*W");
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        // Has to see the letter before the switch: -?, -H and -v have no case there and would end
        // as usage errors.
        fe.informationLetter(c, usage, extended);
        switch (c) {
            case 'l':
                o.verbose = true;
                break;
            case 'W':
                o.wide = true;
                break;
            case 'D':
                break;
            case 'c': {
                c_given = true;
                // GetStrings moves the cursor past the class names, and resume makes the option
                // reader continue from there, so that the names are not read a second time.
                char **cursor = opts.listCursor();
                char **list = GetStrings(&cursor);
                opts.resume(cursor);
                // A later -c replaces the list of an earlier one. A -c without names leaves the
                // selection as it was, but c_given is set all the same.
                if (list != nullptr && list[0] != nullptr) {
                    free_list(o.selected);
                    o.selected = list;
                } else {
                    free_list(list);
                }
                break;
            }
            case 'X': {
                // The cluster list is read after the process object exists, so -X sets it up here
                // and process_made keeps the code after the loop from doing it again.
                process_made = true;
                fe.processObject();
                fe.startupCheck();
                char **cursor = opts.listCursor();
                if (!fe.clusterList(&cursor, clusters)) fe.finish(0);
                opts.resume(cursor);
                cluster_mode = true;
                break;
            }
            default:
                usage_error(fe);
        }
    }
    // Operands: one run, unless -c named the classes.
    if (!c_given && !opts.operands().empty()) {
        const std::vector<char *> &ops = opts.operands();
        int previous = -1;
        for (char *w : ops) {
            // Compares pointers, not text, so a name given twice is found at its own two places.
            // For "a -l b" the places are 1 and 3; 3 is not 1 + 1, so the operands are not one run
            // and the usage is shown.
            int at = 0;
            while (at < argc && argv[at] != w) at++;
            if (previous >= 0 && at != previous + 1) usage_error(fe);
            previous = at;
        }
        // One entry more than there are names, zeroed by calloc, ends the list. The names are
        // duplicated so that free_list can release this list just as it does one from GetStrings.
        o.selected = static_cast<char **>(calloc(ops.size() + 1, sizeof(char *)));
        if (o.selected == nullptr) OutOfMemory();
        for (size_t i = 0; i < ops.size(); i++)
            if ((o.selected[i] = strdup(ops[i])) == nullptr) OutOfMemory();
    }
    if (!process_made) {
        fe.processObject();
        fe.startupCheck();
    }

    ClassConstraintNotes notes;
    bool all_listed = true;
    if (!cluster_mode) {
        if (!list_classes(fe, o, notes)) all_listed = false;
    } else {
        std::vector<std::string> names;
        for (int i = 0; i < clusters.size(); i++) names.push_back(clusters[i].data());
        // -X without a list of its own still prints a heading, with the name of the local
        // multicluster. The variable stays cleared in that case, so the query is an ordinary local
        // one.
        if (names.empty()) {
            MzConfig *config = MzNetProcess::theConfig;
            RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(
                config != nullptr ? config->this_cluster() : nullptr, "mzclass");
            RefHolder<MzMCluster> mc =
                RefHolder<MzMCluster>::adopt(local ? local->getMCluster() : nullptr, "mzclass");
            if (mc) names.push_back(mc->name().data());
        }
        // putenv keeps the pointer it is given and makes no copy, hence the static array. The
        // empty value counts as unset in list_classes.
        static char cleared[] = "MZ_CLUSTER_LIST=";
        // The environment will point into these strings. They are all in place before the first
        // one is handed to putenv, because a vector that grows may move them.
        std::vector<std::string> settings;
        for (size_t i = 0; i < names.size(); i++) {
            putenv(cleared);
            settings.push_back("MZ_CLUSTER_LIST=" + names[i]);
        }
        for (size_t i = 0; i < names.size(); i++) {
            putenv(cleared);
            if (clusters.size() > 0) putenv(const_cast<char *>(settings[i].c_str()));
            dprintfx(MSG, 1, 140,
                     "=================== Cluster %1$s ====================================\n\n",
                     names[i].c_str());
            if (!list_classes(fe, o, notes)) all_listed = false;
            if (i + 1 < names.size()) dprintfx(PLAIN, "\n\n");
        }
    }
    free_list(o.selected);
    // A cluster that could not be asked makes the run a failure.
    fe.finish(all_listed ? 0 : 1);
}
