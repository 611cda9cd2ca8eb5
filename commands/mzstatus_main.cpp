// mzstatus: asks the central manager for its cluster record and its
// machines and lists them: the standard table and the summary, or -l long,
// -a adapters, -f chosen fields, -r raw fields, -R consumable resources,
// -M MCMs, -F floating resources; -C the schedds' multicluster
// descriptions; -b, -B, -P the Zorbane machine. -h or operands name the
// machines, -X the clusters, -W widens the columns.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "commands/CmdSupport.h"
#include "commands/MzGetOpt.h"
#include "commands/MzqFormat.h"
#include "commands/MzstatusAdapterListing.h"
#include "commands/MzstatusClusterInfo.h"
#include "commands/MzstatusColumns.h"
#include "commands/MzstatusFieldListing.h"
#include "commands/MzstatusLongListing.h"
#include "commands/MzstatusOptions.h"
#include "commands/MzstatusRecord.h"
#include "commands/MzstatusShortListing.h"
#include "commands/MzstatusSummary.h"
#include "commands/MzstatusZorbane.h"
#include "coremz/api/MzZorbaneQuery.h"
#include "coremz/api/MzQuery.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

namespace {

// Turns one command line into queries to one or more clusters and prints their answers. main
// starts the front end, parseArgs fills StatusArgs, and StatusRun carries the choices and the
// shared query objects through each cluster's turn. A ClusterTurn needs the cluster record first,
// then the machines where the listing wants them, and ends in a message or a listing. What a turn
// learns about the central manager goes into strings owned by main, so later turns start from it.
// Failures are gathered with set_rc, and main reads them back as the exit status.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const char *const NAME = "mzstatus";

// The argument is there for the callback form that informationOptions is given; the text names
// NAME whatever is passed.
void usage(const char *) {
    dprintfx(MSG, 15, 104,
             "%1$s: Usage: mzstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B "
             "{base_partition_list | all}] [-P {partition_list | all}] [-X {cluster_list | all}] "
             "[-f category_list] [-r category_list] [-h hostlist | hostlist]\n",
             NAME);
}

// An empty entry becomes a blank line and the others are indented by 16 blanks in extended.
// Category names such as %n are plain text here and must not end up in a format string.
const char *const help_lines[] = {
    "Options:",
    "",
    "-?  Provides a short usage message.",
    "",
    "-H  Provides extended help information.",
    "",
    "-v  Outputs the name of the command, release number, service level,",
    "service level date, and operating system used to build the command.",
    "",
    "-W  Specifies that the width of columns in tabular output will be",
    "increased to fit widest entry.",
    "",
    "-R  Displays status of consumable resources associated with",
    "selected machines.",
    "",
    "-F  Displays status of floating consumable resources associated with",
    "the Mirozen cluster.",
    "",
    "-M  Displays status of MCMs associated with the selected machines.",
    "-l  Specifies that a long listing be generated for each machine for",
    "which status is requested.",
    "",
    "-a  Displays status of the the actual physical adapters on each machine.",
    "",
    "-C  Displays cluster information defined in the administration file.",
    "",
    "-b  Displays status information for the Zorbane system.",
    "",
    "-B  Displays status information for the specified base partitions in the Zorbane system.",
    "",
    "-P  Displays status information for the specified partitions in the Zorbane system.",
    "",
    "-X  List of clusters (or all) where mzstatus is to be executed.",
    "",
    "-f category_list",
    "",
    "Specifies that a short listing consisting of fields specified in",
    "category list be generated for each machine for which status is",
    "requested. Each category that you specify must be preceded by",
    "a percent sign. This flag allows you to create a customized",
    "version of the standard mzstatus listing. The category list is a",
    "blank delimited list and can be any combinations and permutations",
    "of the following categories:",
    "",
    "%n     Machine Name",
    "%sca   Schedd Availability",
    "%sta   Startd Availability",
    "%scs   State of the schedd daemon",
    "%sts   State of the startd daemon",
    "%inq   Number of jobs in the queue that are",
    "scheduled from this machine",
    "%act   Number of jobs that the schedd has dispatched",
    "%r     Number of jobs running on this machine",
    "%l     Berkeley one-minute load average",
    "%i     Number of seconds since keyboard or mouse",
    "activity was detected",
    "%o     OpSys. Operating System",
    "%a     Arch. Hardware Architecture",
    "%v     Free virtual memory. Available swap space",
    "%d     Available disk space in Mirozen execute directory",
    "%m     Physical memory",
    "%mt    Maximum number of Mirozen tasks allowed",
    "%cpu   Number of CPUs on this machine",
    "%cm    CustomMetric",
    "",
    "%X     ClusterName",
    "",
    "-r category_list",
    "",
    "Specifies that a short raw listing consisting of fields",
    "specified in category list be generated for each machine for which",
    "status is requested. The supported categories of -r option are the",
    "same as those associated with the -f option.",
    "",
    "hostlist",
    "",
    "Is a blank-delimited list of machine names.",
    "",
    "NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.",
    "",
    "NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.",
    "",
};

void extended(const char *program) {
    usage(program);
    std::string text = "\n";
    for (const char *line : help_lines)
        text += *line ? std::string(16, ' ') + line + "\n" : std::string("\n");
    // The catalog text is printed as it stands: it holds no conversions.
    std::string shown = mzqMsg(15, 105, "%s", text.c_str());
    // The text goes through "%s" because the help contains %n, %sca and the like, which would be
    // taken as conversions if it were the format itself.
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", shown.c_str());
}

// A caller with something specific to say prints it first; this adds the usage and leaves with
// status 1, so nothing after a call to it runs.
[[noreturn]] void usageError() {
    usage(NAME);
    CmdFrontEnd::fail(1);
}

// Empty text prints nothing, so a listing function can return "" when it has nothing to show.
void print(const std::string &text) {
    if (!text.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.c_str());
}

// Called after the command's own message. The text mz_error returns belongs to the caller and is
// freed unread.
void show_error() { free(mz_error(nullptr, 1)); }

// Each option that picks a listing overwrites the mode, so of several accepted together the last
// one counts. -C, -b, -B, -P and -X are kept as separate flags instead.
enum Mode { STANDARD, LONG, USER_FORMAT, RAW, ADAPTERS, RESOURCES, MCM, FLOATING };

// Splits at blanks, tabs and commas, a run of them counting as one break. For "a, b" the first
// word ends at index 1, the skip moves to index 3, and the result is "a" and "b". Empty text gives
// an empty list.
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) i++;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != ',') j++;
        // j equals i only when trailing separators were skipped up to the end; without the test
        // "a, " would gain an empty second word.
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The configured machines of the local cluster: the machine stanzas other
// than "default", with their submit-only flags.
std::vector<ConfiguredMachine> configured_machines(MzConfig *config) {
    std::vector<ConfiguredMachine> out;
    // Without a configuration the list is empty, and the summary then starts with no configured
    // machines.
    if (config == nullptr) return out;
    StanzaSet set = config->select_tree(STANZA_MACHINE);
    for (int i = 0; i < set.count(); i++) {
        ConfigStanza *s = set[i];
        if (s == nullptr || s->is_default()) continue;
        ConfiguredMachine c;
        c.name = s->name().data();
        c.submit_only = s->get_bool("submit_only", false) ? 1 : 0;
        out.push_back(c);
    }
    return out;
}

// What the command line asks for.
struct StatusArgs {
    // The letters accepted so far, which each new letter is checked against.
    std::string seen;
    Mode mode = STANDARD;
    // host_given is set by -h even when no host follows it. Operands found elsewhere are then
    // ignored, and an empty list means all machines.
    bool cluster_info = false, zorbane = false, with_long = false, host_given = false;
    // 1 for -b, 0x4000 for -B and 0x8000 for -P; the last of them on the command line stays.
    int zorbane_flag = 0;
    std::vector<std::string> zorbane_names;
    std::vector<int> bits;
    // Two readings of the same host words, made by GetHosts with 1 and with 0. Both lists are
    // freed by main, so they must never point to the same memory.
    char **hosts = nullptr, **plain_hosts = nullptr;
    bool multicluster = false;
    SimpleVector<string> clusters;
    size_t operand_count = 0;
    bool operand_run_seen = false;

    StatusArgs() : clusters(0, 5) {}
};

// The options and the host operands; a usage error ends the command.
void parseArgs(CmdFrontEnd &fe, MzstatusState &st, int argc, char **argv, StatusArgs &a) {
    // The starred letters are those whose cases read a list of words: each takes listCursor, lets
    // a helper move it forward, and hands the new position back with resume.
    MzGetOpt opts(argc, argv, "?HvDlaRMFr*f*h*X*CbB*P*W");
    // A run of operands: hosts, unless -h came first; a second run is an
    // error.
    auto operands_check = [&]() {
        // Called at each option and once after the last. A grown operand count means that a run of
        // operands has just been passed. For "node1 -l node2" the count goes from 0 to 1 at -l,
        // and from 1 to 2 at the end, where the second run is refused; "node1 node2 -l" is a
        // single run.
        size_t n = opts.operands().size();
        if (n == a.operand_count) return;
        if (a.operand_run_seen && !a.host_given) usageError();
        a.operand_run_seen = true;
        a.operand_count = n;
    };
    for (int c; (c = opts.next()) != MzGetOpt::END;) {
        operands_check();
        // Codes of zero or less are no option letters: they skip the compatibility check and fall
        // to the default case, a usage error.
        if (c > 0) {
            // The check looks only at letters given earlier, so order matters: -R -M is accepted
            // while -M -R is refused. The letter is added to seen after it has passed.
            std::string refusal = MzstatusOptions::refusal(char(c), a.seen);
            if (!refusal.empty()) {
                print(refusal);
                usageError();
            }
            a.seen += char(c);
        }
        char **cursor = nullptr;
        switch (c) {
            case 'D':
                st.Cmd_Debug = 1;
                break;
            case 'W':
                st.W_option = 1;
                break;
            case 'l':
                a.mode = LONG;
                // The Zorbane listing learns of -l through this flag, as mode is not handed to it.
                a.with_long = true;
                break;
            case 'a':
                a.mode = ADAPTERS;
                break;
            case 'R':
                a.mode = RESOURCES;
                break;
            case 'M':
                a.mode = MCM;
                break;
            case 'F':
                a.mode = FLOATING;
                break;
            case 'C':
                a.cluster_info = true;
                break;
            case 'b':
                a.zorbane = true;
                a.zorbane_flag = 1;
                break;
            case 'B':
            case 'P': {
                a.zorbane = true;
                a.zorbane_flag = c == 'B' ? 0x4000 : 0x8000;
                cursor = opts.listCursor();
                char **names = GetStrings(&cursor);
                opts.resume(cursor);
                // A second -B or -P replaces the earlier names instead of adding to them. The
                // names are copied into strings before the list they came from is freed.
                a.zorbane_names.clear();
                for (char **p = names; p && *p; p++) a.zorbane_names.push_back(*p);
                free_list(names);
                if (a.zorbane_names.empty()) {
                    if (c == 'B')
                        dprintfx(MSG, 43, 3,
                                 "%1$s: 2512-848 No %2$s was specified. %3$s is required with "
                                 "the %4$s option.\n",
                                 NAME, "base partition list", "A base partition list", "-B");
                    else
                        dprintfx(MSG, 43, 3,
                                 "%1$s: 2512-848 No %2$s was specified. %3$s is required with "
                                 "the %4$s option.\n",
                                 NAME, "partition list", "A partition list", "-P");
                    usageError();
                }
                break;
            }
            case 'f':
            case 'r': {
                a.mode = c == 'f' ? USER_FORMAT : RAW;
                int list[USER_FORMAT_CAPACITY] = {0}, count = 0;
                cursor = opts.listCursor();
                int rc = GetUserFormatList(&cursor, list, &count, CheckUserFormat);
                opts.resume(cursor);
                // An empty result is tested before rc, so a list that yields no category gets the
                // message here. A negative rc with some categories counted adds just the usage.
                if (count == 0) {
                    dprintfx(MSG, 15, 88,
                             "%1$s: 2512-296 An invalid category associated with -f or -r "
                             "option has been specified.\n",
                             NAME);
                    usageError();
                }
                if (rc < 0) usageError();
                // Only the counted entries are taken; the zeros filling the rest of the array must
                // not pass for categories.
                a.bits.assign(list, list + count);
                break;
            }
            case 'h': {
                a.host_given = true;
                cursor = opts.listCursor();
                // GetHosts moves the cursor it is given, so the start is kept for the second
                // reading of the same words. Lists from an earlier -h are freed first, as the new
                // ones replace them.
                char **start = cursor;
                free_list(a.hosts);
                free_list(a.plain_hosts);
                a.hosts = GetHosts(&cursor, 1);
                char **again = start;
                a.plain_hosts = GetHosts(&again, 0);
                opts.resume(cursor);
                break;
            }
            case 'X': {
                cursor = opts.listCursor();
                // When clusterList yields no clusters the command ends here with status 0, as it
                // does for -X outside a multicluster environment.
                if (!fe.clusterList(&cursor, a.clusters)) fe.finish(0);
                opts.resume(cursor);
                a.multicluster = true;
                a.seen.pop_back();  // -X refuses none and none refuses it
                break;
            }
            default:
                usageError();
        }
    }
    operands_check();
    if (!a.host_given && !opts.operands().empty()) {
        std::vector<char *> words(opts.operands().begin(), opts.operands().end());
        // GetHosts walks to a null pointer, as in argv, so the copied operands need one at the
        // end. Each of the two readings starts again from the first word.
        words.push_back(nullptr);
        char **cursor = words.data();
        a.hosts = GetHosts(&cursor, 1);
        cursor = words.data();
        a.plain_hosts = GetHosts(&cursor, 0);
    }
    // With -X the second reading of the host words takes the place of the first. plain_hosts is
    // then cleared, because main frees both pointers and would otherwise free one list twice.
    if (a.multicluster) {
        free_list(a.hosts);
        a.hosts = a.plain_hosts;
        a.plain_hosts = nullptr;
    }
}

// What every cluster's turn reads and keeps: the command's state and
// configuration, the central managers named so far, the options, and the
// configured machines once read.
struct StatusRun {
    MzstatusState &st;
    ApiProcess *process;
    MzConfig *config;
    MzCluster *local;
    // These two refer to strings in main. take_serving_cm changes them, and where a later
    // cluster's record names nothing new, the earlier value remains.
    std::string &central_manager;
    std::string &active_cm;
    const Mode mode;
    const bool cluster_info, zorbane, with_long, multicluster;
    const int zorbane_flag;
    std::vector<std::string> &zorbane_names;
    const std::vector<int> &bits;
    char **hosts;
    // True only if at least one host name is present; an empty list counts as no list, and all
    // machines are asked for.
    const bool host_list;
    // Empty when the local cluster is not part of a multicluster. current starts out equal to it
    // and takes each name of -X in turn.
    const std::string local_name;
    std::string current;
    const std::string sbr_text;
    // The configured machines serve the summary only: read when one is
    // first wanted.
    std::vector<ConfiguredMachine> configured;
    bool configured_read = false;
    // Shared by all turns, so the machines of one cluster have to be freed before the next one is
    // asked.
    MzQueryMachines &machines;
    MzQueryZorbane &zorbane_query;
};

// One cluster asked: its record and its machines, listed as the options
// say. run() is false where the other clusters are not asked.
class ClusterTurn {
  public:
    // Members are initialised in the order of their declaration: mode and host_list must stay
    // declared ahead of summary_wanted and blocks_only, which are computed from them.
    explicit ClusterTurn(StatusRun &r)
        : r(r),
          st(r.st),
          mode(r.mode),
          host_list(r.host_list),
          summary_wanted((mode == STANDARD || mode == USER_FORMAT) && !host_list),
          blocks_only(mode == LONG || mode == ADAPTERS) {}

    bool run();

  private:
    void ask_machines(const std::function<MzCluster *()> &with_cluster);
    void ask_record();
    void no_record();
    void take_serving_cm();
    void zorbane_listing();
    bool no_machines();
    void list_machines();

    StatusRun &r;
    MzstatusState &st;
    const Mode mode;
    const bool host_list;
    MzQueryClusters cluster_query;
    int count = 0, err = 0;
    const bool summary_wanted;
    int filter = STATUS_LINE;
    // The long and adapter blocks are made as the machines arrive, while
    // the rest of the answer is still being read; they are printed at
    // once when the whole answer has come (nothing of one that fails).
    const bool blocks_only;
    // One record of each kind serves all machines: it is filled for a machine and written out as
    // text before the next one arrives.
    MACH_STATUS_LONG long_record;
    ADAPTER_STATUS_LONG adapter_record;
    BlockText blocks;
    LongBlockWriter long_writer;
    // Head of the machine list in the table modes. It stays null for the long and adapter
    // listings, even when machines came.
    Element *first = nullptr;
    // Kept apart from count and err because the cluster query may be writing those from its own
    // thread while the machine query writes these.
    int machine_count = 0, machine_err = 0;
    MzCluster *cluster = nullptr;
    // Set when the machines were fetched beside a good cluster record, so that run does not ask
    // for them a second time.
    bool machines_asked = false;
    Element *got = nullptr;
    int interval_disabled = 0;
};

// The machines of this cluster, made into blocks with its record
// (with_cluster gives it, waiting for it if need be).
void ClusterTurn::ask_machines(const std::function<MzCluster *()> &with_cluster) {
    MzQueryMachines &machines = r.machines;
    // filter is read here, so run has to settle it before the first call, which can already come
    // from ask_record.
    int rc = host_list ? machines.setRequest(QUERY_HOST, r.hosts, filter, 0)
                       : machines.setRequest(QUERY_ALL, nullptr, filter, 0);
    if (rc < 0) {
        if (st.Cmd_Debug)
            dprintfx(D_ALWAYS | D_NOHEADER,
                     "MzQueryMachines::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    machine_count = 0;
    machine_err = 0;
    first = nullptr;
    if (!blocks_only) {
        // Only the first machine is returned; the others stay with the query object, and
        // list_machines fetches them through nextObj.
        first = machines.getObjs(MZ_CM, nullptr, &machine_count, &machine_err);
        return;
    }
    auto block = [&](Element *e) {
        MzMachine *m = dynamic_cast<MzMachine *>(e);
        // This may wait for the cluster query. A null record means that query failed, and the
        // machine is then passed over without a block.
        MzCluster *c = m != nullptr ? with_cluster() : nullptr;
        if (m != nullptr && c != nullptr) {
            if (mode == LONG) {
                blocks.append(LongSeparator());
                CreateMachStatusLong(m, &long_record, r.current, c);
                long_writer.append(blocks, long_record);
            } else {
                blocks.append(DisplayAdapterLongFormat(nullptr));
                CreateAdapterStatusLong(m, &adapter_record);
                blocks.append(DisplayAdapterLongFormat(&adapter_record));
            }
        }
        // Each element is given back as soon as its text exists, whether or not it was a machine,
        // so a large answer is not held in memory as a whole.
        machines.release(e);
    };
    machine_count = machines.getObjsEach(MZ_CM, nullptr, block, &machine_err);
    if (machine_err != 0) blocks.clear();
}

// The cluster's record; the machine query of this cluster goes beside it
// when nothing the cluster's record says can stop it.
void ClusterTurn::ask_record() {
    // The floating and Zorbane listings ask for no machines, so they are left out. The variable
    // must be set and empty, which cluster_turn does when -X is absent: plain mzstatus qualifies,
    // while "-X home" goes one query after the other even if home is the local cluster.
    const bool beside = mode != FLOATING && !r.zorbane && r.current == r.local_name &&
                        getenv("MZ_CLUSTER_LIST") != nullptr && *getenv("MZ_CLUSTER_LIST") == '\0';
    // Without a thread for it (logged) the cluster query goes alone.
    std::promise<MzCluster *> record;
    // Shared, because the value is fetched once per machine block and again after the join; a
    // plain std::future gives its value only once.
    std::shared_future<MzCluster *> record_came = record.get_future().share();
    std::thread asker;
    if (beside && Thread::startJoinable(
                      asker,
                      [&] {
                          got = cluster_query.getObjs(MZ_CM, nullptr, &count, &err);
                          // The value is set on failure too, as null: a machine block waiting for
                          // the record would otherwise wait forever.
                          record.set_value(count == 1 ? dynamic_cast<MzCluster *>(got) : nullptr);
                      },
                      "cluster query") >= 0) {
        ask_machines([&] { return record_came.get(); });
        // The thread writes got, count and err and uses the promise on this stack frame, so none
        // of them may be read or go away before the join.
        asker.join();
        machines_asked = record_came.get() != nullptr;
        if (!machines_asked) {
            // Told as when the cluster query goes alone: what the
            // machine query found is dropped, the cluster query asked
            // again for its own error.
            r.machines.freeObjs();
            blocks.clear();
            first = nullptr;
            // Removes the pending error left by the dropped attempt, so that the one shown later
            // belongs to the repeated query.
            delete MzError::takePending();
            cluster_query.freeObjs();
            count = 0;
            err = 0;
            got = cluster_query.getObjs(MZ_CM, nullptr, &count, &err);
        }
    } else {
        // machines_asked stays false on this path, and run asks for the machines once it has
        // checked the record.
        got = cluster_query.getObjs(MZ_CM, nullptr, &count, &err);
    }
}

// Picks the message from the query's error and the cluster: not authorised, another cluster named
// by -X, or the local central manager's host. It sets status 1, but run still returns true
// afterwards, so the remaining clusters are asked.
void ClusterTurn::no_record() {
    if (err == MZQ_NOT_AUTHORISED)
        dprintfx(MSG, 1, 163, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n",
                 NAME, NAME);
    else if (r.multicluster && r.current != r.local_name)
        dprintfx(MSG, 15, 154,
                 "%1$s: 2512-304 An error occurred while receiving data from the %2$s "
                 "daemon in cluster %3$s.\n",
                 NAME, "Miroz_negotiator", r.current.c_str());
    else
        dprintfx(MSG, 15, 112,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s "
                 "daemon on host %3$s.\n",
                 NAME, "Miroz_negotiator", r.process->cmHostName().data());
    set_rc(1);
    show_error();
}

// The central manager the record names, and the one serving it.
void ClusterTurn::take_serving_cm() {
    // The first entry of the list is taken as the central manager, and serving_cm as the active
    // one. A list of cm1 and cm2 served by cm2 gives central_manager cm1 and active_cm cm2. With
    // no serving name in the record, the host the process knows becomes the active one; if that is
    // empty too, both strings keep their values.
    if (!cluster->serving_cm.empty()) {
        if (cluster->cm_list.size() > 0)
            r.central_manager = cluster->cm_list[0].data();
        else if (r.multicluster && r.current != r.local_name)
            // Another cluster's record without its list: the one
            // serving it, never this cluster's.
            r.central_manager = cluster->serving_cm.data();
        r.active_cm = cluster->serving_cm.data();
    } else if (!r.process->cmHostName().empty()) {
        r.active_cm = r.process->cmHostName().data();
    }
}

void ClusterTurn::zorbane_listing() {
    // The cluster record carries no Zorbane flags: support is the
    // configuration's; a system that is not active is refused by
    // the negotiator's answer.
    if (r.config == nullptr || !r.config->param_bool("ZORBANE_ENABLED", false)) {
        // The exit status is left alone here, so a cluster without this support does not make the
        // command fail.
        dprintfx(MSG, 15, 155, "%1$s: 2512-305 Support for Zorbane is not enabled.\n", NAME);
        return;
    }
    init_default_disp_recs();
    std::vector<char *> names;
    // The pointers lead into the strings of r.zorbane_names, which must not change until the call
    // below returns. The list ends with a null pointer; -b passes no list at all.
    for (std::string &n : r.zorbane_names) names.push_back(n.data());
    names.push_back(nullptr);
    ProcessZorbaneResourceInfo(&r.zorbane_query, r.zorbane_flag == 1 ? nullptr : names.data(),
                               r.zorbane_flag, r.with_long ? 1 : 0, r.active_cm.c_str());
}

// True when the machine query brought none to list (told so).
bool ClusterTurn::no_machines() {
    // From here on count and err speak of the machine query; the cluster query's values are no
    // longer needed.
    count = machine_count;
    err = machine_err;
    // The block listings leave first null on success as well, so they are judged by error and
    // count: three machines with -l give first null, count 3 and err 0, which is not "none". The
    // other modes need both a first element and a count.
    if (!(blocks_only ? err != 0 || count == 0 : first == nullptr || count == 0)) return false;
    // MZQ_NONE_MATCHED is treated like an empty answer, not as a failure: its pending error is
    // dropped and the plain message printed.
    if (first == nullptr && err < 0 && err != MZQ_NONE_MATCHED) {
        ReportQueryError(err, r.active_cm.c_str());
        show_error();
    } else {
        delete MzError::takePending();
        dprintfx(MSG, 15, 5, "%1$s: There is currently no machine status to report.\n", NAME);
    }
    return true;
}

void ClusterTurn::list_machines() {
    // Empty only when -X was not given and the local cluster belongs to no multicluster.
    std::string cluster_label = r.multicluster || !r.local_name.empty() ? r.current : std::string();
    std::vector<MzMachine *> answered;
    // For the long and adapter listings first is null, so answered and records stay empty and only
    // the finished blocks are printed.
    for (Element *e = first; e != nullptr; e = r.machines.nextObj())
        if (MzMachine *m = dynamic_cast<MzMachine *>(e)) answered.push_back(m);
    // Another cluster's machine list is not this configuration's: its
    // machines are those it answered with (none is known as absent).
    std::vector<ConfiguredMachine> peer_machines;
    const bool peer = r.multicluster && r.current != r.local_name;
    for (MzMachine *m : answered)
        if (peer) peer_machines.push_back({m->name().data(), m->status_submit_only});
    // Read at most once per command: several local turns share the list kept in r.
    if (summary_wanted && !peer && !r.configured_read) {
        r.configured = configured_machines(r.config);
        r.configured_read = true;
    }
    const std::vector<ConfiguredMachine> none;
    MachStatusSummary summary(!summary_wanted ? none : peer ? peer_machines : r.configured);
    std::vector<MACH_STATUS_SHORT> records;
    for (MzMachine *m : answered) {
        MACH_STATUS_SHORT rec;
        CreateMachStatusShort(m, &rec, cluster_label);
        if (summary_wanted) {
            summary.UpdateMachStatusSummary(rec);
            // Each machine is counted twice over, through its record and through its architecture
            // and system; a failure of the second count ends in InternalErrors.
            if (summary.AppendToArchOpsysSummary(m) != 0) {
                if (st.Cmd_Debug)
                    dprintfx(D_ALWAYS | D_NOHEADER,
                             "Error encountered in creating mzstatus summary table. "
                             "Exiting\n");
                InternalErrors();
            }
        }
        records.push_back(rec);
    }
    // Written as they stand: the blocks of a large cluster are many
    // megabytes, not copied again on their way out.
    const std::vector<const char *> &pieces = blocks.pieces();
    const std::vector<size_t> &lengths = blocks.lengths();
    // Blocks come out in the order the machines arrived, since the sort below serves the table
    // modes alone. In those modes there are no pieces and the loop does nothing.
    for (size_t i = 0; i < pieces.size(); i++)
        dprintText(D_ALWAYS | D_NOHEADER, pieces[i], lengths[i]);
    if (mode != LONG && mode != ADAPTERS) {
        SortRecords(records);
        switch (mode) {
            case STANDARD:
                print(StandardTable(records));
                break;
            case USER_FORMAT:
                print(FieldTable(records, r.bits));
                break;
            case RAW:
                print(RawLines(records, r.bits));
                break;
            case RESOURCES:
                print(ResourceListing(records));
                break;
            case MCM:
                print(McmListing(records));
                break;
            default:
                break;
        }
    }
    if (summary_wanted) {
        NewLine();
        SummaryContext ctx;
        ctx.active_cm = r.active_cm;
        ctx.central_manager = r.central_manager;
        // Taken from this cluster's record in run, as is the scheduler name, which is why the
        // record must outlive this call.
        ctx.negotiator_interval_disabled = interval_disabled;
        ctx.scheduler_name = cluster->scheduler_name.data();
        print(summary.DisplaySummary(cluster_label, ctx));
    }
}

bool ClusterTurn::run() {
    if (cluster_query.setRequest(QUERY_ALL, nullptr, ALL_DATA, 0) != 0) InternalErrors();
    // The list lives in the command's shared state, so what an earlier turn put there is removed
    // first. It is filled only for the modes named below.
    st.schedule_by_resources_list.clear();
    if (mode == LONG || mode == ADAPTERS || mode == RESOURCES) {
        st.schedule_by_resources_list = words_of(r.sbr_text);
        // These listings need more than the status line. The change has to come before ask_record,
        // which may already send the machine query.
        filter = ALL_DATA;
    }
    ask_record();
    cluster = dynamic_cast<MzCluster *>(got);
    // The cast gives null both for no answer and for an object of another type, so either ends in
    // no_record.
    if (cluster == nullptr) {
        no_record();
        return true;
    }
    // More than one record cannot be told apart, and unlike a missing record this stops the
    // remaining clusters as well.
    if (count != 1) {
        dprintfx(MSG, 15, 109,
                 "%1$s: 2512-300 Program encountered an error while processing data "
                 "received from the central manager.\n",
                 NAME);
        set_rc(1);
        show_error();
        return false;
    }
    // An interval of 0 or less counts as disabled: 0 gives 1, and 30 gives 0.
    interval_disabled = cluster->negotiator_interval <= 0 ? 1 : 0;
    take_serving_cm();
    if (mode == FLOATING) {
        // The host list is refused only here, so a cluster that does not answer is reported before
        // this option error.
        if (host_list) {
            dprintfx(MSG, 15, 108,
                     "%1$s: 2512-299 If -F option is specified then a host list can not be "
                     "specified.\n",
                     NAME);
            usageError();
        }
        print(FloatingResourceListing(ClusterFloatingResources(cluster), words_of(r.sbr_text)));
        return true;
    }
    if (r.zorbane) {
        zorbane_listing();
        return true;
    }
    // The record is already at hand, so the function given here returns at once and no block has
    // to wait.
    if (!machines_asked) ask_machines([&] { return cluster; });
    if (no_machines()) {
        cluster_query.freeObjs();
        return true;
    }
    list_machines();
    // Freed after the listing, because cluster points into this query's answer and the summary
    // still reads it.
    cluster_query.freeObjs();
    return true;
}

// One turn of the clusters named (or the local one): false where the
// others are not asked.
bool cluster_turn(StatusRun &r, size_t turn, const SimpleVector<string> &clusters) {
    // The core's calls address the cluster MZ_CLUSTER_LIST names (none:
    // the local one).
    setenv("MZ_CLUSTER_LIST", "", 1);
    if (clusters.size() > 0) {
        r.current = clusters[int(turn)].data();
        setenv("MZ_CLUSTER_LIST", r.current.c_str(), 1);
    }
    if (r.multicluster)
        dprintfx(MSG, 1, 140,
                 "=================== Cluster %1$s ====================================\n\n",
                 r.current.c_str());
    // The legends speak of this cluster's machines only.
    r.st.clearLegends();
    // -C works from the local cluster's description and the host list; no ClusterTurn is made and
    // the loop goes on to the next cluster.
    if (r.cluster_info) {
        ProcessClusterInfo(r.hosts, r.local);
        return true;
    }
    r.machines.freeObjs();
    // A new object for each cluster, so counts, errors and text blocks start empty; what must last
    // between turns is in r.
    ClusterTurn t(r);
    return t.run();
}

}  // namespace

int main(int argc, char **argv) {
    CmdFrontEnd fe(NAME, CmdFrontEnd::OUTPUT | CmdFrontEnd::QUIET);
    fe.checkArguments(argc, argv);
    // The help and version options are dealt with before the process object is set up, and
    // parseArgs runs only after that, so they do not depend on a working configuration.
    fe.informationOptions(argc, argv, usage, extended);
    CmdFrontEnd::registerAllocators();
    // The Zorbane query is chosen from the words before the options are
    // read; until the Zorbane bridge serves it, those listings stop at the
    // cluster's Zorbane flags (2512-305).
    if (!fe.processObject()) CmdFrontEnd::fail(1);
    fe.startupCheck();
    MzstatusState &st = mzstatusState();
    ApiProcess *process = fe.process();
    MzConfig *config = MzConfig::current();
    // Given back before the command ends (fail and finish leave by exit).
    RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(
        config != nullptr ? config->this_cluster() : nullptr, "mzstatus");

    // The configured list comes first, then the host known to the process; with neither the
    // command ends with status 1 before the options are parsed.
    std::string central_manager;
    if (local && local->cm_list.size() > 0) central_manager = local->cm_list[0].data();
    if (central_manager.empty() && process != nullptr)
        central_manager = process->cmHostName().data();
    if (central_manager.empty()) {
        dprintfx(MSG, 15, 86,
                 "%1$s: 2512-294 The central manager is not defined in the Mirozen "
                 "administration file.\n",
                 NAME);
        CmdFrontEnd::fail(1);
    }
    // Both names start out equal; a cluster record can later set them apart.
    std::string active_cm = central_manager;

    StatusArgs a;
    parseArgs(fe, st, argc, argv, a);
    char **hosts = a.hosts, **plain_hosts = a.plain_hosts;
    const SimpleVector<string> &clusters = a.clusters;

    std::string local_name;
    if (local && local->multicluster) {
        RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(local->getMCluster(), "mzstatus");
        if (mc) local_name = mc->name().data();
    }
    std::string sbr_text =
        config != nullptr ? config->param_string("SCHEDULE_BY_RESOURCES").data() : "";

    MzQueryMachines machines;
    MzQueryZorbane zorbane_query;
    // The values are matched to the fields by position, so a field added to StatusRun needs its
    // value at the same place here. local_name appears twice, once for itself and once as the
    // first value of current.
    StatusRun run{st,
                  process,
                  config,
                  local.get(),
                  central_manager,
                  active_cm,
                  a.mode,
                  a.cluster_info,
                  a.zorbane,
                  a.with_long,
                  a.multicluster,
                  a.zorbane_flag,
                  a.zorbane_names,
                  a.bits,
                  hosts,
                  hosts != nullptr && hosts[0] != nullptr,
                  local_name,
                  local_name,
                  sbr_text,
                  {},
                  false,
                  machines,
                  zorbane_query};
    // Without -X there is still one turn, for the local cluster.
    size_t turns = clusters.size() > 0 ? size_t(clusters.size()) : 1;
    for (size_t turn = 0; turn < turns; turn++)
        if (!cluster_turn(run, turn, clusters)) break;
    machines.freeObjs();
    free_list(hosts);
    free_list(plain_hosts);
    local.release();
    // One failed cluster is enough for status 1: "-X home east" with east not answering lists home
    // in full and still ends with 1.
    fe.finish(get_rc());
}
