#include "miroz_monitor/main.h"

#include <Xm/Xm.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include "coremz/runtime/Version.h"
#include "miroz_monitor/action.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/fallback.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/runner.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

const Variant full_variant = {"Xmiroz", "xmiroz", false};
const Variant submit_only_variant = {"Xmiroz_so", "xmiroz_so", true};
Variant variant = full_variant;
std::string MyName;
std::string MyUserName;
std::string Startup_Dir;
std::string launch_args;
std::vector<std::string> launch_argv;
std::string X_option;
std::string java_loc;
XtAppContext AppContext = nullptr;
Widget toplevel = nullptr;
Widget main_window = nullptr;

namespace {

const char *const RELEASE = MIROZ_RELEASE;
const char *const BUILD_NAME = MIROZ_BUILD_NAME;
const char *const BUILD_DATE = MIROZ_RELEASE_DATE;
const char *const BUILD_SYSTEM = MIROZ_BUILD_OS;
const int PROTOCOL_VERSION = 194;
const char *const BANNER = "Miroz";

struct Word {
    const char *word;
    int code;
};
const Word sort_words[] = {
    {"name", 0},     {"time", 1},    {"usage", 2},   {"class", 3},  {"machine", 4},
    {"priority", 5}, {"running", 6}, {"active", 7},  {"startd", 8}, {"state", 8},
    {"ldavg", 9},    {"idle", 10},   {"arch", 11},   {"opsys", 12}, {"runmach", 13},
    {"queued", 14},  {"schedd", 15}, {"nosort", 16}, {"group", 17}, {"dispatch", 18},
};
const Word filter_words[] = {
    {"running_by_user", 0}, {"idle_by_user", 1},      {"all_by_user", 2},    {"running_by_host", 3},
    {"idle_by_host", 4},    {"all_by_host", 5},       {"all_running", 7},    {"all_idle", 8},
    {"all_jobs", 9},        {"running_by_group", 10}, {"idle_by_group", 11}, {"all_by_group", 12},
};

XrmOptionDescRec options[] = {
    {const_cast<char *>("-debug"), const_cast<char *>("*debug"), XrmoptionNoArg,
     const_cast<char *>("True")},
    {const_cast<char *>("-prompt"), const_cast<char *>("*prompt"), XrmoptionNoArg,
     const_cast<char *>("True")},
    {const_cast<char *>("-queryhost"), const_cast<char *>("*queryhost"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-holdhost"), const_cast<char *>("*holdhost"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-removehost"), const_cast<char *>("*removehost"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-overridehost"), const_cast<char *>("*overridehost"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-job_sort"), const_cast<char *>("*job_sort"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-job_sort_2nd"), const_cast<char *>("*job_sort_2nd"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-job_filter"), const_cast<char *>("*job_filter"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-job_refresh"), const_cast<char *>("*job_refresh"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-job_select_machine"), const_cast<char *>("*job_select_machine"),
     XrmoptionSepArg, nullptr},
    {const_cast<char *>("-job_select_name"), const_cast<char *>("*job_select_name"),
     XrmoptionSepArg, nullptr},
    {const_cast<char *>("-job_select_group"), const_cast<char *>("*job_select_group"),
     XrmoptionSepArg, nullptr},
    {const_cast<char *>("-machine_sort"), const_cast<char *>("*machine_sort"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-machine_sort_2nd"), const_cast<char *>("*machine_sort_2nd"),
     XrmoptionSepArg, nullptr},
    {const_cast<char *>("-machine_refresh"), const_cast<char *>("*machine_refresh"),
     XrmoptionSepArg, nullptr},
    {const_cast<char *>("-logging"), const_cast<char *>("*logging"), XrmoptionNoArg,
     const_cast<char *>("True")},
    {const_cast<char *>("-messageWindowMax"), const_cast<char *>("*messageWindowMax"),
     XrmoptionSepArg, nullptr},
    {const_cast<char *>("-logfile"), const_cast<char *>("*logfile"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-snapfile"), const_cast<char *>("*snapfile"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-skelfile"), const_cast<char *>("*skelfile"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-editCommand"), const_cast<char *>("*editCommand"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-shellCommand"), const_cast<char *>("*shellCommand"), XrmoptionSepArg,
     nullptr},
    {const_cast<char *>("-XCluster"), const_cast<char *>("*XCluster"), XrmoptionSepArg, nullptr},
    // The usage names this spelling; the toolkit matches options by case.
    // With two spellings "-X" would be ambiguous: it has its own entry.
    {const_cast<char *>("-X"), const_cast<char *>("*XCluster"), XrmoptionSepArg, nullptr},
    {const_cast<char *>("-Xcluster"), const_cast<char *>("*XCluster"), XrmoptionSepArg, nullptr},
};

const char *const XtRSortType = "Sort_type";
const char *const XtRFilterType = "Filter_type";

void cvt_word(XrmValue *from, XrmValue *to, bool sort) {
    static int value;
    const char *word = static_cast<const char *>(from->addr);
    bool ok = true;
    value = sort ? sort_code(word, ok) : filter_code(word, ok);
    if (!ok) {
        if (sort)
            xmiroz_dprintf_nls(MSG_NLS, 33, 2,
                               "%1$s: The sort specification %2$s is not valid so the default, "
                               "name, is used.\n",
                               MyName.c_str(), word ? word : "");
        else
            xmiroz_dprintf_nls(MSG_NLS, 33, 3,
                               "%1$s: The job filter %2$s is not valid so the default, all jobs, "
                               "is used.\n",
                               MyName.c_str(), word ? word : "");
    }
    to->size = sizeof(int);
    to->addr = reinterpret_cast<XPointer>(&value);
}
void main_cvt_str_to_sort(XrmValue *, Cardinal *, XrmValue *from, XrmValue *to) {
    cvt_word(from, to, true);
}
void main_cvt_str_to_filter(XrmValue *, Cardinal *, XrmValue *from, XrmValue *to) {
    cvt_word(from, to, false);
}

void xmiroz_XtWarningHandler(String) {}

void sigChldHandler(int) {
    int saved = errno;
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0)
        xmiroz_dprintf(D_FULLDEBUG, "%s: Child with pid %d exited with status %d\n",
                       "sigChldHandler", static_cast<int>(pid), status);
    errno = saved;
}

void install_reaper() {
    struct sigaction sa;
    if (sigaction(SIGCHLD, nullptr, &sa) != 0) {
        xmiroz_dprintf(D_FULLDEBUG,
                       "%s: sigaction() failed when getting current status for SIGCHLD\n",
                       "startup");
        return;
    }
    sa.sa_handler = sigChldHandler;
    sigaddset(&sa.sa_mask, SIGCHLD);
    sa.sa_flags &= ~SA_RESETHAND;
    sa.sa_flags |= SA_RESTART;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        xmiroz_dprintf(D_FULLDEBUG, "%s: sigaction() failed when setting handler for SIGCHLD\n",
                       "startup");
}

XtPointer to_ptr(int v) { return reinterpret_cast<XtPointer>(static_cast<long>(v)); }
XtPointer to_ptr(const char *s) { return const_cast<char *>(s); }
XtPointer to_ptr(std::nullptr_t) { return nullptr; }

// The resource table: strings live as long as the process.
std::vector<XtResource> resource_table() {
    std::vector<XtResource> r;
    static std::vector<std::string> names;
    auto add = [&](const char *name, const char *type, Cardinal size, Cardinal offset,
                   const char *deftype, XtPointer def) {
        names.push_back(name);
        names.push_back(name);
        std::string &cls = names.back();
        cls[0] = static_cast<char>(toupper(static_cast<unsigned char>(cls[0])));
        r.push_back({nullptr, nullptr, const_cast<char *>(type), size, offset,
                     const_cast<char *>(deftype), def});
    };
#define RES(field, type, rtype, deftype, def) /* NOLINT */ \
    add(#field, type, sizeof(app_data.field), XtOffsetOf(AppData, field), deftype, to_ptr(def))
    RES(debug, XtRBoolean, 0, XtRImmediate, False);
    RES(prompt, XtRBoolean, 0, XtRImmediate, True);
    RES(job_sort, XtRSortType, 0, XtRImmediate, 0);
    RES(job_sort_2nd, XtRSortType, 0, XtRImmediate, 16);
    RES(job_filter, XtRFilterType, 0, XtRImmediate, 9);
    RES(job_refresh, XtRInt, 0, XtRImmediate, 0);
    RES(job_select_machine, XtRString, 0, XtRString, "yourmachine");
    RES(job_select_name, XtRString, 0, XtRString, MyUserName.c_str());
    RES(job_select_group, XtRString, 0, XtRString, "yourgroup");
    RES(machine_sort, XtRSortType, 0, XtRImmediate, 0);
    RES(machine_sort_2nd, XtRSortType, 0, XtRImmediate, 16);
    RES(machine_refresh, XtRInt, 0, XtRImmediate, 0);
    RES(logging, XtRBoolean, 0, XtRImmediate, False);
    RES(logfile, XtRString, 0, XtRString, "xmiroz.log");
    RES(snapfile, XtRString, 0, XtRString, "xmiroz.snapshot");
    RES(skelfile, XtRString, 0, XtRString, nullptr);
    RES(messageWindowMax, XtRInt, 0, XtRImmediate, 16384);
    RES(holdhost, XtRString, 0, XtRString, nullptr);
    RES(queryhost, XtRString, 0, XtRString, nullptr);
    RES(removehost, XtRString, 0, XtRString, nullptr);
    RES(overridehost, XtRString, 0, XtRString, nullptr);
    RES(editCommand, XtRString, 0, XtRString, nullptr);
    RES(shellCommand, XtRString, 0, XtRString, nullptr);
    RES(XCluster, XtRString, 0, XtRString, nullptr);
#undef RES
    // The user pulldowns: a switch, then ten groups of four per pane.
    auto user = [&](const char *pane, size_t switch_offset, size_t first) {
        add(pane == std::string("userJob") ? "userJobPulldown" : "userMachinePulldown", XtRBoolean,
            sizeof(Boolean), static_cast<Cardinal>(switch_offset), XtRImmediate, to_ptr(False));
        for (int i = 0; i < USER_OPTIONS; i++) {
            std::string base = std::string(pane) + "_Option" + std::to_string(i + 1);
            size_t at = first + static_cast<size_t>(i) * sizeof(UserOption);
            add(base.c_str(), XtRBoolean, sizeof(Boolean),
                static_cast<Cardinal>(at + offsetof(UserOption, option)), XtRImmediate,
                to_ptr(False));
            add((base + "_command").c_str(), XtRString, sizeof(String),
                static_cast<Cardinal>(at + offsetof(UserOption, command)), XtRString, nullptr);
            add((base + "_parameter").c_str(), XtRBoolean, sizeof(Boolean),
                static_cast<Cardinal>(at + offsetof(UserOption, parameter)), XtRImmediate,
                to_ptr(False));
            add((base + "_output").c_str(), XtRString, sizeof(String),
                static_cast<Cardinal>(at + offsetof(UserOption, output)), XtRString, nullptr);
        }
    };
    user("userJob", XtOffsetOf(AppData, userJobPulldown), XtOffsetOf(AppData, userJob));
    user("userMachine", XtOffsetOf(AppData, userMachinePulldown), XtOffsetOf(AppData, userMachine));
    for (int i = 0; i < COLUMNS; i++) {
        add((std::string(columns[i].name) + "_len").c_str(), XtRInt, sizeof(int),
            static_cast<Cardinal>(XtOffsetOf(AppData, len) + i * sizeof(int)), XtRImmediate,
            reinterpret_cast<XtPointer>(static_cast<long>(columns[i].width)));
    }
    for (int i = 0; i < COLUMNS; i++) {
        add((std::string(columns[i].name) + "_label").c_str(), XtRString, sizeof(String),
            static_cast<Cardinal>(XtOffsetOf(AppData, label) + i * sizeof(String)), XtRString,
            const_cast<char *>(columns[i].heading));
    }
    // names grew while adding; point the records at their final strings.
    size_t base = names.size() - 2 * r.size();
    for (size_t i = 0; i < r.size(); i++) {
        r[i].resource_name = const_cast<char *>(names[base + 2 * i].c_str());
        r[i].resource_class = const_cast<char *>(names[base + 2 * i + 1].c_str());
    }
    return r;
}

}  // namespace

const std::vector<std::string> java_dirs = {
    "/usr/java14/jre/bin",
    "/usr/java14_64/jre/bin",
    "/usr/java131/jre/bin",
    "/usr/java13_64/jre/bin",
    "/usr/java130/jre/bin",
    "/opt/DravikJava2-142/jre/bin",
    "/opt/DravikJava2-ppc64-142/jre/bin",
    "/opt/DravikJava2-ppc-142/jre/bin",
    "/usr/lib/java/jre/bin",
};

int version_argument(int argc, char **argv) {
    for (int i = 1; i < argc && argv[i] != nullptr; i++)
        if (strncmp(argv[i], "-v", 2) == 0) return i;
    return 0;
}

void print_version(const char *program) {
    xmiroz_dprintf_nls(MSG_NLS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, RELEASE,
                       BUILD_NAME, BUILD_DATE, BUILD_SYSTEM, PROTOCOL_VERSION);
}

void usage() {
    xmiroz_dprintf_nls(
        MSG_NLS, 33, 1, "%s",
        "\nUsage: xmiroz [options]\n\n \t        Where [options] are any standard X options plus\n"
        " \t        -prompt\n \t        -job_sort              job-sort-parm\n"
        " \t        -job_sort_2nd          job-sort-parm\n"
        " \t        -job_filter            job-filter-parm\n"
        " \t        -job_refresh           job-refresh-interval-in-seconds\n"
        " \t        -job_select_machine    machine-id-for job-display\n"
        " \t        -job_select_name       user-id-for-job-display\n"
        " \t        -job_select_group      group-id-for-job-display\n"
        " \t        -machine_sort          machine-sort-parm\n"
        " \t        -machine_sort_2nd      machine-sort-parm\n"
        " \t        -machine_refresh       machine-refresh-interval-in-seconds\n"
        " \t        -logging\n \t        -messageWindowMax      max chars in message window\n"
        " \t        -logfile               fileid \n \t        -snapfile              fileid\n"
        " \t        -skelfile              fileid\n"
        " \t        -X or -Xcluster        cluster-name\n \t        \n"
        " \t        -editCommand         command to use for editor\n"
        " \t        -shellCommand        command to use for shell\n \t        \n"
        " \t        Valid job-sort-parms: any one of\n"
        " \t        \tmachine name time state priority class group runmach dispatch nosort\n"
        " \t        Valid job-filter-parms: any one of\n"
        " \t        \trunning_by_user idle_by_user all_by_user \n"
        " \t        \trunning_by_host idle_by_host all_by_host \n"
        " \t        \trunning_by_group idle_by_group all_by_group\n"
        " \t        \tall_running all_idle all_jobs\n"
        " \t        For job-filter-parms, idle indicates not in running state. \n\t        \n"
        " \t        Valid machine-sort-parms: any one of\n"
        " \t        \tname schedd queued active startd running ldavg idle arch opsys nosort\n"
        " \t        \n");
    fflush(stdout);
    exit(1);
}

int sort_code(const char *word, bool &ok) {
    ok = true;
    if (word != nullptr)
        for (const Word &w : sort_words)
            if (strcmp(word, w.word) == 0) return w.code;
    ok = false;
    return 0;
}

int filter_code(const char *word, bool &ok) {
    ok = true;
    if (word != nullptr)
        for (const Word &w : filter_words)
            if (strcmp(word, w.word) == 0) return w.code;
    ok = false;
    return 9;
}

std::string relaunch_arguments(int argc, char **argv) {
    std::string out;
    for (int i = 1; i < argc && argv[i] != nullptr; i++) out += std::string(argv[i]) + " ";
    return out;
}

bool cluster_name_valid(const std::string &name, const std::vector<std::string> &clusters) {
    for (const std::string &c : clusters)
        if (strcasecmp(c.c_str(), name.c_str()) == 0) return true;
    return false;
}

std::string find_java(const std::vector<std::string> &dirs, const char *path) {
    struct stat st;
    for (const std::string &d : dirs) {
        std::string p = d + "/java";
        if (stat(p.c_str(), &st) == 0) return p;
    }
    // Resolved here to an absolute path: later runs change directory.
    std::string rest = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(':', start);
        if (end == std::string::npos) end = rest.size();
        std::string dir = rest.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string p = dir + "/java";
            if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0)
                return p;
        }
        start = end + 1;
    }
    return std::string();
}

void startup(int argc, char **argv) {
    DebugFP = stderr;
    const char *slash = strrchr(argv[0], '/');
    MyName = slash != nullptr ? slash + 1 : argv[0];
    setenv("LANG", "C", 1);
    DebugFP = stdout;
    if (version_argument(argc, argv) != 0) {
        print_version(MyName.c_str());
        fflush(stdout);
        exit(0);
    }
    install_reaper();
    setlocale(LC_ALL, "");
    launch_args = relaunch_arguments(argc, argv);
    launch_argv.assign(argv + 1, argv + argc);

    toplevel = XtVaAppInitialize(&AppContext, const_cast<char *>(variant.app_class), options,
                                 XtNumber(options), &argc, argv, fallback_resources(), nullptr);
    if (argc > 1) usage();
    XtAppSetWarningHandler(AppContext, xmiroz_XtWarningHandler);
    tkSetCloseCallback(toplevel, [](Widget, XtPointer, XtPointer) { reallyquit(); });
    XtAddConverter(XtRString, XtRSortType, main_cvt_str_to_sort, nullptr, 0);
    XtAddConverter(XtRString, XtRFilterType, main_cvt_str_to_filter, nullptr, 0);
    MyUserName = current_login_name();
    char cwd[4096];
    Startup_Dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";

    std::vector<XtResource> table = resource_table();
    XtGetApplicationResources(toplevel, &app_data, table.data(),
                              static_cast<Cardinal>(table.size()), nullptr, 0);
    cmd_init(app_data);

    std::string cluster = app_data.XCluster != nullptr ? app_data.XCluster : "";
    if (!cluster.empty()) {
        if (!cluster_name_valid(cluster, config_info.cluster_names)) {
            xmiroz_dprintf_nls(MSG_NLS, 33, 322, "2539-112 %1$s is not a valid cluster name.\n",
                               cluster.c_str());
            fflush(stdout);
            exit(1);
        }
        setenv("MZ_CLUSTER_LIST", cluster.c_str(), 1);
        X_option = " -X " + cluster + " ";
    } else {
        setenv("MZ_CLUSTER_LIST", "", 1);
        X_option.clear();
    }

    tkSetMessageWindowMax(app_data.messageWindowMax);
    main_window = tkBuildMainWindow("main_window", toplevel);
    char *banner = nullptr;
    XtVaGetValues(toplevel, XtNtitle, &banner, nullptr);
    std::string title = main_title(config_info.local_cluster, cluster, banner ? banner : BANNER);
    XtVaSetValues(toplevel, XtNtitle, title.c_str(), nullptr);
    XtRealizeWidget(toplevel);
    Main_Init_Log(app_data.logfile, app_data.snapfile, app_data.logging);
    Main_Init_Refresh_Times(app_data.job_refresh, app_data.machine_refresh);

    java_loc = find_java(java_dirs, getenv("PATH"));
    JobRefresh();
    HostRefresh();
    if (!config_info.local_cluster.empty() && cluster.empty()) tkLaunchDialog(toplevel);
    XtAppMainLoop(AppContext);
    exit(0);
}
