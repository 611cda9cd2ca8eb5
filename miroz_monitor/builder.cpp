#include "miroz_monitor/builder.h"

#include <Xm/ComboBox.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "coremz/runtime/Nls.h"
#include "miroz_monitor/builder_cluster.h"
#include "miroz_monitor/builder_cluster_dialog.h"
#include "miroz_monitor/builder_network.h"
#include "miroz_monitor/builder_network_dialog.h"
#include "miroz_monitor/builder_nodes.h"
#include "miroz_monitor/builder_options.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/builder_reader.h"
#include "miroz_monitor/builder_resources_dialog.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/menus.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/runner.h"
#include "miroz_monitor/util.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

enum RowKind { ROW_TEXT, ROW_DIGITS, ROW_SHAPE, ROW_ANY_TEXT, ROW_LIST, ROW_EDITABLE };

using Getter = std::string (*)(const BuilderProc &);
using Setter = void (*)(const char *);

// One labelled field of a table.
struct BuilderField {
    const char *name;
    const char *label;
    RowKind kind;
    Setter setter;
    Getter get;
    const char *const *items;  // the choices of a list row
    const char *button;        // a button beside the input, or null
    const char *button_label;
    int help;
    Widget widget = nullptr;
};

#define GET(field) [](const BuilderProc &p) { return p.field; }

void Build_NodeModel(int model);
void Build_Blocking(int kind);
void set_node_sensitivity(int model);
struct RadioGroup;
void set_group(RadioGroup &g, int value);
void close_nodes(Widget, XtPointer, XtPointer);
void set_zb_sensitivity(int request);
void set_mcm_toggles();
void mcm_cb(Widget, XtPointer, XtPointer);
extern Widget zb_shell, mcm_shell, ckpt_shell, req_shell, prf_shell;

const char *const hold_items[] = {"user", "system", "usersys", " ", nullptr};
const char *const copyenv_items[] = {" ", "all", "master", nullptr};
const char *const group_items[] = {" ", nullptr};
const char *const nodeusage_items[] = {"shared", "not_shared", "slice_not_shared", " ", nullptr};
const char *const smt_items[] = {" ", "yes", "no", "as_is", nullptr};
const char *const largepage_items[] = {" ", "Yes", "Mandatory", "No", nullptr};
const char *const bulkxfer_items[] = {" ", "yes", "no", nullptr};
const char *const rset_items[] = {" ", "rset_mcm_affinity", nullptr};

void cmdSetSMT(const char *v) {
    std::string s = v ? v : "";
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (s.empty() || s == " ") {
        BuilderProcs->smt.clear();
    } else if (s == "yes" || s == "no" || s == "as_is") {
        BuilderProcs->smt = s;
    } else {
        xmiroz_dprintf_nls(MSG_NLS, 33, 309,
                           "2539-125 %1$s is not a valid SMT option. It is ignored.\n", v);
    }
}

void setLargePageText(const char *v) {
    for (int i = 0; largepage_items[i]; ++i)
        if (v && strcmp(v, largepage_items[i]) == 0) cmdSetLargePage(i);
}

std::string large_page_text(const BuilderProc &p) {
    return p.large_page >= 1 && p.large_page <= 3 ? largepage_items[p.large_page] : " ";
}

BuilderField basic_rows[] = {
    {"Executable", "Executable", ROW_TEXT, cmdSetExecutable, GET(executable), nullptr, nullptr,
     nullptr, 22},
    {"Arguments", "Arguments", ROW_TEXT, cmdSetParameters, GET(arguments), nullptr, nullptr,
     nullptr, 23},
    {"Stdin", "Stdin", ROW_TEXT, cmdSetStdin, GET(input), nullptr, nullptr, nullptr, 24},
    {"Stdout", "Stdout", ROW_TEXT, cmdSetStdout, GET(output), nullptr, nullptr, nullptr, 25},
    {"Stderr", "Stderr", ROW_TEXT, cmdSetStderr, GET(error), nullptr, nullptr, nullptr, 26},
    {"ClusterInput", "Cluster Input File", ROW_TEXT, cluster_in_field,
     [](const BuilderProc &p) {
         return p.cluster_input_file.empty() ? std::string() : p.cluster_input_file[0];
     },
     nullptr, "Cluster_Input", "More", 269},
    {"ClusterOutput", "Cluster Output File", ROW_TEXT, cluster_out_field,
     [](const BuilderProc &p) {
         return p.cluster_output_file.empty() ? std::string() : p.cluster_output_file[0];
     },
     nullptr, "Cluster_Output", "More", 268},
    {"Workdir", "Initialdir", ROW_TEXT, [](const char *v) { cmdSetWorkdir(v); }, GET(initialdir),
     nullptr, nullptr, nullptr, 27},
    {"NotifyUser", "Notify User", ROW_TEXT, cmdSetNotifyUser, GET(notify_user), nullptr, nullptr,
     nullptr, 28},
    {"StartDate", "Start Date mm/dd/yyyy", ROW_TEXT, cmdSetStartDate, GET(start_date), nullptr,
     nullptr, nullptr, 30},
    {"StartTime", "Start Time hh:mm:ss", ROW_TEXT, cmdSetStartTime, GET(start_time), nullptr,
     nullptr, nullptr, 31},
    {"Priority", "Priority", ROW_DIGITS, cmdSetPriority,
     [](const BuilderProc &p) {
         return p.user_priority >= 0 ? std::to_string(p.user_priority) : std::string();
     },
     nullptr, nullptr, nullptr, 47},
    {"ImageSize", "Image Size", ROW_TEXT, cmdSetImageSize, GET(image_size), nullptr, nullptr,
     nullptr, 39},
    {"Class", "Class", ROW_TEXT, cmdSetClass, GET(job_class), nullptr, "Class_Choice", "Choices",
     38},
    {"Hold", "Hold", ROW_LIST, cmdSetHold, GET(hold), hold_items, nullptr, nullptr, 82},
    {"AccountNo", "Account Number", ROW_TEXT, cmdSetAccountNo, GET(account_info.account_no),
     nullptr, nullptr, nullptr, 91},
    {"Environment", "Environment", ROW_TEXT, cmdSetEnvironment, GET(environment), nullptr, nullptr,
     nullptr, 94},
    {"CopyEnvironment", "Copy Environment", ROW_LIST, cmdSetCopyEnv, GET(env_copy), copyenv_items,
     nullptr, nullptr, 262},
    {"Shell", "Shell", ROW_TEXT, cmdSetShell, GET(shell), nullptr, nullptr, nullptr, 108},
    {"Group", "Group", ROW_EDITABLE, cmdSetGroup, GET(group), group_items, nullptr, nullptr, 123},
    {"StepName", "Step Name", ROW_TEXT, cmdSetStepName, GET(step_name), nullptr, nullptr, nullptr,
     124},
    {"NodeUsage", "Node Usage", ROW_LIST, cmdSetNodeUsage, GET(node_usage), nodeusage_items,
     nullptr, nullptr, 175},
    {"SMT", "SMT", ROW_LIST, cmdSetSMT, GET(smt), smt_items, nullptr, nullptr, 310},
    {"Depend", "Dependency", ROW_TEXT, cmdSetDependency, GET(dependency), nullptr, nullptr, nullptr,
     125},
    {"LargePage", "Large Page", ROW_LIST, setLargePageText, large_page_text, largepage_items,
     nullptr, nullptr, 245},
    {"BulkXfer", "Bulk Transfer", ROW_LIST, cmdSetBulkXfer, GET(bulkxfer), bulkxfer_items, nullptr,
     nullptr, 259},
    {"Rset", "Rset", ROW_EDITABLE, cmdSetRset, GET(rset), rset_items, "MCMopts_Choice",
     "MCM options", 271},
    {"Comment", "Comments", ROW_ANY_TEXT, cmdSetComment, GET(comment), nullptr, nullptr, nullptr,
     92},
};

BuilderField limit_rows[] = {
    {"cpu_limit", "Cpu Limit", ROW_TEXT, cmdSetCpuLimit, GET(cpu_limit), nullptr, nullptr, nullptr,
     41},
    {"data_limit", "Data Limit", ROW_TEXT, cmdSetDataLimit, GET(data_limit), nullptr, nullptr,
     nullptr, 42},
    {"as_limit", "As Limit", ROW_TEXT, cmdSetAsLimit, GET(as_limit), nullptr, nullptr, nullptr,
     322},
    {"nproc_limit", "Nproc Limit", ROW_TEXT, cmdSetNprocLimit, GET(nproc_limit), nullptr, nullptr,
     nullptr, 323},
    {"memlock_limit", "Memlock Limit", ROW_TEXT, cmdSetMemlockLimit, GET(memlock_limit), nullptr,
     nullptr, nullptr, 324},
    {"locks_limit", "Locks Limit", ROW_TEXT, cmdSetLocksLimit, GET(locks_limit), nullptr, nullptr,
     nullptr, 325},
    {"nofile_limit", "Nofile Limit", ROW_TEXT, cmdSetNofileLimit, GET(nofile_limit), nullptr,
     nullptr, nullptr, 326},
    {"core_limit", "Core Limit", ROW_TEXT, cmdSetCoreLimit, GET(core_limit), nullptr, nullptr,
     nullptr, 43},
    {"rss_limit", "Rss Limit", ROW_TEXT, cmdSetRssLimit, GET(rss_limit), nullptr, nullptr, nullptr,
     46},
    {"file_limit", "File Limit", ROW_TEXT, cmdSetFileLimit, GET(file_limit), nullptr, nullptr,
     nullptr, 44},
    {"stack_limit", "Stack Limit", ROW_TEXT, cmdSetStackLimit, GET(stack_limit), nullptr, nullptr,
     nullptr, 45},
    {"job_cpu_limit", "Job CPU Limit", ROW_TEXT, cmdSetJobCPULimit, GET(job_cpu_limit), nullptr,
     nullptr, nullptr, 148},
    {"wall_clock_limit", "Wall Clock Limit", ROW_TEXT, cmdSetWallClockLimit, GET(wall_clock_limit),
     nullptr, nullptr, nullptr, 169},
};

BuilderField node_rows[] = {
    {"min_nodes", "Min # of Nodes", ROW_DIGITS, cmdSetMinNode,
     [](const BuilderProc &p) {
         return p.node_min >= 0 ? std::to_string(p.node_min) : std::string();
     },
     nullptr, nullptr, nullptr, 183},
    {"max_nodes", "Max # of Nodes", ROW_DIGITS, cmdSetMaxNode,
     [](const BuilderProc &p) {
         return p.node_max >= 0 ? std::to_string(p.node_max) : std::string();
     },
     nullptr, nullptr, nullptr, 184},
    {"tasks_per_node", "Tasks Per Node ", ROW_DIGITS, cmdSetTasksPerNode, GET(tasks_per_node),
     nullptr, nullptr, nullptr, 186},
    {"total_tasks", "Total Tasks", ROW_DIGITS, cmdSetTotalTasks, GET(total_tasks), nullptr, nullptr,
     nullptr, 185},
    {"blocking", "Blocking Integer", ROW_DIGITS, cmdSetBlockingInteger, GET(blocking), nullptr,
     nullptr, nullptr, 214},
    {"task_geometry", "Task Geometry", ROW_TEXT, cmdSetTaskGeometry, GET(task_geometry), nullptr,
     "Create_Geometry", "Set Geometry", 205},
};
enum { NR_MIN, NR_MAX, NR_TPN, NR_TT, NR_BLOCKING, NR_GEOMETRY };

BuilderField zb_rows[] = {
    {"size", "# of compute nodes", ROW_DIGITS, cmdSetZBSize,
     [](const BuilderProc &p) { return p.zb_size > 0 ? std::to_string(p.zb_size) : std::string(); },
     nullptr, nullptr, nullptr, 304},
    {"shape", "Shape (XxYxZ)", ROW_SHAPE, cmdSetZBShape,
     [](const BuilderProc &p) {
         return p.zb_shape[0] > 0
                    ? std::to_string(p.zb_shape[0]) + "x" + std::to_string(p.zb_shape[1]) + "x" +
                          std::to_string(p.zb_shape[2])
                    : std::string();
     },
     nullptr, nullptr, nullptr, 305},
    {"partition", "Partition Name", ROW_TEXT, cmdSetZBPartition, GET(zb_partition), nullptr,
     nullptr, nullptr, 306},
    {"ZBmemory", "Memory", ROW_TEXT, cmdSetZBReqMemory, GET(zb_req_memory), nullptr, nullptr,
     nullptr, 308},
    {"ZBrequirement", "Requirement", ROW_TEXT, cmdSetZBRequirement, GET(zb_req_expression), nullptr,
     nullptr, nullptr, 307},
};
enum { ZR_SIZE, ZR_SHAPE, ZR_PARTITION, ZR_MEMORY, ZR_REQUIREMENT };

// The two expression dialogs: one row per part; the Features and Pool
// rows have a choices button.
#define PART_ROWS(P, p, last, lastlabel, lastsetter, help)                                    \
    {                                                                                         \
        {                                                                                     \
            "Architecture",                                                                   \
            "Architecture",                                                                   \
            ROW_TEXT,                                                                         \
            cmdSet##P##Architecture,                                                          \
            GET(p##_arch),                                                                    \
            nullptr,                                                                          \
            nullptr,                                                                          \
            nullptr,                                                                          \
            32},                                                                              \
            {"OpSys",                                                                         \
             "Operating System",                                                              \
             ROW_TEXT,                                                                        \
             cmdSet##P##OpSys,                                                                \
             GET(p##_opsys),                                                                  \
             nullptr,                                                                         \
             nullptr,                                                                         \
             nullptr,                                                                         \
             33},                                                                             \
            {"Disk",  "Disk",  ROW_TEXT, cmdSet##P##Disk, GET(p##_disk), nullptr,             \
             nullptr, nullptr, 34},                                                           \
            {"Memory", "Memory", ROW_TEXT, cmdSet##P##Memory, GET(p##_memory), nullptr,       \
             nullptr,  nullptr,  35},                                                         \
            {"LargePageMemory",                                                               \
             "Large Page Memory",                                                             \
             ROW_TEXT,                                                                        \
             cmdSet##P##LargeMemory,                                                          \
             GET(p##_large_page_memory),                                                      \
             nullptr,                                                                         \
             nullptr,                                                                         \
             nullptr,                                                                         \
             246},                                                                            \
            {"TotalMemory",                                                                   \
             "Total Memory",                                                                  \
             ROW_TEXT,                                                                        \
             cmdSet##P##TotalMemory,                                                          \
             GET(p##_total_memory),                                                           \
             nullptr,                                                                         \
             nullptr,                                                                         \
             nullptr,                                                                         \
             247},                                                                            \
            {"Machines", "Machines", ROW_TEXT, cmdSet##P##Machine, GET(p##_machine), nullptr, \
             nullptr,    nullptr,    36},                                                     \
            {"Features",           "Features",       ROW_TEXT,                                \
             cmdSet##P##Feature,   GET(p##_feature), nullptr,                                 \
             #P "_Feature_Choice", "No Choices",     37},                                     \
            {"Pool",                                                                          \
             "Pool",                                                                          \
             ROW_TEXT,                                                                        \
             cmdSet##P##Pool,                                                                 \
             GET(p##_pool),                                                                   \
             nullptr,                                                                         \
             #P "_Pool_Choice",                                                               \
             "No Choices",                                                                    \
             129},                                                                            \
            {"MZ_Version",                                                                    \
             "MZ Version",                                                                    \
             ROW_TEXT,                                                                        \
             cmdSet##P##MZ_Version,                                                           \
             GET(p##_mz_version),                                                             \
             nullptr,                                                                         \
             nullptr,                                                                         \
             nullptr,                                                                         \
             203},                                                                            \
            {"Connectivity",                                                                  \
             "Connectivity",                                                                  \
             ROW_TEXT,                                                                        \
             cmdSet##P##Connectivity,                                                         \
             GET(p##_connectivity),                                                           \
             nullptr,                                                                         \
             nullptr,                                                                         \
             nullptr,                                                                         \
             256},                                                                            \
            {last,    lastlabel, ROW_ANY_TEXT, lastsetter, GET(p##_expression),               \
             nullptr, nullptr,   nullptr,      help},                                         \
    }
BuilderField req_rows[] = PART_ROWS(Req, req, "Requirement", "Requirement", cmdSetRequirement, 131);
BuilderField prf_rows[] = PART_ROWS(Prf, prf, "Preference", "Preference", cmdSetPreference, 132);
#undef PART_ROWS

BuilderField ckpt_rows[] = {
    {"ckpt_file", "Ckpt File", ROW_TEXT, cmdSetCkptFile, GET(ckpt_file), nullptr, nullptr, nullptr,
     225},
    {"ckpt_dir", "Ckpt Directory", ROW_TEXT, cmdSetCkptDir, GET(ckpt_dir), nullptr, nullptr,
     nullptr, 226},
    {"ckpt_exec_dir", "Ckpt Execute Directory", ROW_TEXT, cmdSetCkptExecDir, GET(ckpt_execute_dir),
     nullptr, nullptr, nullptr, 266},
    {"ckpt_time_limit", "Ckpt Time Limits", ROW_TEXT, cmdSetCkptLimit, GET(ckpt_time_limit),
     nullptr, nullptr, nullptr, 227},
};
#undef GET

struct Toggle {
    const char *name;
    const char *label;
};
struct RadioGroup {
    const char *name;
    const char *label;
    std::vector<Toggle> toggles;
    void (*setter)(int);
    int help;
    Widget widget = nullptr;
};

void set_job_type_from_user(int v);

RadioGroup radio_rows[] = {
    {"JobType",
     "Job Type",
     {{"JobType_Serial", "Serial"},
      {"JobType_Parallel", "Parallel"},
      {"JobType_Zorbane", "Zorbane"},
      {"JobType_MPICH", "MPICH"}},
     set_job_type_from_user,
     121},
    {"Notification",
     "Notification",
     {{"Notify_Always", "Always"},
      {"Notify_Complete", "Complete"},
      {"Notify_Error", "Error"},
      {"Notify_Never", "Never"},
      {"Notify_Start", "Start"}},
     cmdSetNotification,
     29},
    {"Restart", "Restart", {{"Restart_no", "No"}, {"Restart_yes", "Yes"}}, cmdSetRestart, 126},
    {"SameNodes",
     "Same Nodes",
     {{"SameNodes_no", "No"}, {"SameNodes_yes", "Yes"}},
     cmdSetSameNodes,
     224},
    {"Checkpoint",
     "Checkpoint",
     {{"Checkpoint_no", "No"}, {"Checkpoint_yes", "Yes"}, {"Checkpoint_interval", "Interval"}},
     cmdSetCheckpoint,
     222},
    {"RestartCkpt",
     "Start From Ckpt",
     {{"RestartCkpt_no", "No"}, {"RestartCkpt_yes", "Yes"}},
     cmdSetRestartCkpt,
     223},
    {"Coschedule",
     "Coschedule",
     {{"Coschedule_no", "No"}, {"Coschedule_yes", "Yes"}},
     cmdSetCoschedule,
     309},
};
enum { RG_JOBTYPE, RG_NOTIFY, RG_RESTART, RG_SAMENODES, RG_CKPT, RG_RESTARTCKPT, RG_COSCHED };

// The Nodes dialog's groups: their toggles are valued from 1.
RadioGroup node_groups[] = {
    {"node_model",
     "Select Parallel Model",
     {{"NodeModel_TPN", "Tasks Per Node"},
      {"NodeModel_TT", "Tasks With Uniform Blocking"},
      {"NodeModel_Block", "Custom Blocking "},
      {"NodeModel_TaskGeom", "Custom Geometry"}},
     [](int i) { Build_NodeModel(i + 1); },
     204},
    {"Blocking",
     "Blocking ",
     {{"None", "None"}, {"Integer", "Integer"}, {"Unlimited", "Unlimited"}},
     [](int i) { Build_Blocking(i + 1); },
     214},
};
void Build_ZB_Select(int request);

// The Zorbane dialog's groups (valued from 1) and the MCM groups (valued
// by the options' numbers).
RadioGroup zb_groups[] = {
    {"zb_select",
     "Request by",
     {{"ZB_BySize", "Size"}, {"ZB_ByShape", "Shape"}, {"ZB_ByPartition", "Existing Partition"}},
     [](int i) { Build_ZB_Select(i + 1); },
     295},
    {"connection",
     "Connection type",
     {{"Torus", "Torus"}, {"Mesh", "Mesh"}, {"Prefer_Torus", "Prefer Torus"}},
     [](int i) { cmdSetZBConnection(i + 1); },
     301},
    {"rotate",
     "Rotate dimensions",
     {{"True", "Yes"}, {"False", "No"}},
     [](int i) { cmdSetZBRotate(i + 1); },
     302},
};
RadioGroup mcm_groups[] = {
    {"MCM_MEM",
     "Memory Affinity",
     {{"MCM_MEM_REQ", "Required"}, {"MCM_MEM_PREF", "Preferred"}, {"MCM_MEM_NONE", "None"}},
     [](int i) { cmdSetMcm(i); },
     274},
    {"MCM_SNI",
     "Adapter Affinity",
     {{"MCM_SNI_REQ", "Required"}, {"MCM_SNI_PREF", "Preferred"}, {"MCM_SNI_NONE", "None"}},
     [](int i) { cmdSetMcm(3 + i); },
     275},
    {"MCM_ALLOC",
     "Allocation",
     {{"MCM_DISTRIBUTE", "Distribute"}, {"MCM_ACCUMULATE", "Accumulate"}},
     [](int i) { cmdSetMcm(6 + i); },
     276},
};
Widget zb_shell = nullptr;
Widget mcm_shell = nullptr;
Widget ckpt_shell = nullptr;
Widget req_shell = nullptr;
Widget prf_shell = nullptr;
Widget nodes_shell = nullptr;
Widget geometry_shell = nullptr;
std::vector<Widget> geometry_rows;

Widget shell = nullptr;
Widget limits_shell = nullptr;
Widget other_buttons[8];
const char *const other_names[] = {"Nodes",       "Network", "Requirements", "Resources",
                                   "Preferences", "Limits",  "Ckpt",         "Zorbane"};
const char *const other_labels[] = {"Nodes",       "Network", "Requirements",      "Resources",
                                    "Preferences", "Limits",  "Checkpoint Fields", "Zorbane"};
const int other_help[] = {179, 180, 18, 216, 16, 20, 229, 294};

XmString xms(const char *s) { return XmStringCreateLocalized(const_cast<char *>(s)); }

void set_label(Widget w, const char *text) {
    XmString s = xms(text);
    XtVaSetValues(w, XmNlabelString, s, nullptr);
    XmStringFree(s);
}

// A message dialog made anew at each use (the previous one of the name
// goes), on the builder.
Widget nodes_shell_of();

void message_dialog(const char *name, const char *title, const std::string &text,
                    XtCallbackProc yes = nullptr, Widget on = nullptr) {
    Widget parent = on ? on : shell ? shell : toplevel;
    std::string path = std::string(name) + "_popup." + name;
    if (Widget old = XtNameToWidget(parent, path.c_str())) XtDestroyWidget(XtParent(old));
    Arg args[2];
    XmString s = xms(text.c_str());
    XtSetArg(args[0], XmNmessageString, s);
    Widget d;
    if (strcmp(name, "question") == 0)
        d = XmCreateQuestionDialog(parent, const_cast<char *>(name), args, 1);
    else if (strcmp(name, "error") == 0)
        d = XmCreateErrorDialog(parent, const_cast<char *>(name), args, 1);
    else if (strcmp(name, "warning") == 0)
        d = XmCreateWarningDialog(parent, const_cast<char *>(name), args, 1);
    else
        d = XmCreateInformationDialog(parent, const_cast<char *>(name), args, 1);
    XmStringFree(s);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    if (!yes) XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    if (yes) XtAddCallback(d, XmNokCallback, yes, nullptr);
    XtManageChild(d);
}

void error_dialog(const std::string &text) {
    message_dialog("error", mzcatgets(34, 103, "Error"), text);
}
void info_dialog(const char *name, const std::string &text) {
    message_dialog(name, mzcatgets(34, 102, "Information"), text);
}

void writer_error(int place, const std::string &text) {
    xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str());
    Widget on = place == ON_NODES        ? nodes_shell_of()
                : place == ON_CHECKPOINT ? ckpt_shell
                : place == ON_ZORBANE    ? zb_shell
                                         : nullptr;
    // The dialog the check belongs to is shown first, the error on it.
    if (on) XtPopup(on, XtGrabNone);
    message_dialog("error", mzcatgets(34, 103, "Error"), text, nullptr, on);
}

void options_info(int place, const std::string &text) {
    xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str());
    Widget on = place == ON_CHECKPOINT ? ckpt_shell : nullptr;
    if (on) XtPopup(on, XtGrabNone);
    message_dialog("info", mzcatgets(34, 102, "Information"), text, nullptr, on);
}

std::string text_of(Widget w) {
    char *t = XmTextFieldGetString(w);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}

Widget input_of(const BuilderField &row) {
    if (row.kind == ROW_LIST || row.kind == ROW_EDITABLE) {
        Widget text = XtNameToWidget(row.widget, "*Text");
        return text;
    }
    return row.widget;
}

void text_activate_cb(Widget w, XtPointer client, XtPointer) {
    reinterpret_cast<Setter>(client)(text_of(w).c_str());
}

void combo_selected_cb(Widget w, XtPointer client, XtPointer call) {
    auto *cb = static_cast<XmComboBoxCallbackStruct *>(call);
    auto *row = static_cast<BuilderField *>(client);
    char *text = nullptr;
    if (cb && cb->item_or_text)
        text = static_cast<char *>(XmStringUnparse(cb->item_or_text, nullptr, XmCHARSET_TEXT,
                                                   XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string value = text ? text : "";
    XtFree(text);
    (void)w;
    if (row->items) {
        bool matched = false;
        for (const char *const *i = row->items; *i; ++i) matched = matched || value == *i;
        if (!matched && row->kind == ROW_LIST) {
            xmiroz_dprintf_nls(MSG_NLS, 33, 123,
                               "2539-007 Not a valid selection.  Field is not set.\n");
            return;
        }
    }
    row->setter(value == " " ? "" : value.c_str());
}

void radio_entry_cb(Widget, XtPointer client, XtPointer call) {
    auto *cb = static_cast<XmRowColumnCallbackStruct *>(call);
    auto *group = static_cast<RadioGroup *>(client);
    if (!cb || !cb->event || !cb->widget) return;
    auto *tb = reinterpret_cast<XmToggleButtonCallbackStruct *>(cb->callbackstruct);
    if (tb && !tb->set) return;
    for (size_t i = 0; i < group->toggles.size(); ++i)
        if (strcmp(XtName(cb->widget), group->toggles[i].name) == 0)
            group->setter(static_cast<int>(i));
}

Widget build_row(Widget parent, BuilderField &row, Widget above, bool narrow) {
    Widget form = XtVaCreateWidget(
        row.name, xmFormWidgetClass, parent, XmNfractionBase, 100, XmNleftAttachment, XmATTACH_FORM,
        XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
        above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, nullptr);
    Widget label = XtVaCreateManagedWidget(
        row.name, xmLabelWidgetClass, form, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition,
        3, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 30, XmNtopAttachment,
        XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNalignment, XmALIGNMENT_BEGINNING,
        nullptr);
    set_label(label, row.label);
    Widget input;
    if (row.kind == ROW_LIST || row.kind == ROW_EDITABLE) {
        Arg args[1];
        XtSetArg(args[0], XmNcomboBoxType,
                 row.kind == ROW_LIST ? XmDROP_DOWN_LIST : XmDROP_DOWN_COMBO_BOX);
        input = XmCreateComboBox(form, const_cast<char *>("input"), args, 1);
        for (const char *const *i = row.items; i && *i; ++i) {
            XmString s = xms(*i);
            XmComboBoxAddItem(input, s, 0, False);
            XmStringFree(s);
        }
        XtAddCallback(input, XmNselectionCallback, combo_selected_cb, &row);
    } else {
        input = XtVaCreateWidget("input", xmTextFieldWidgetClass, form, nullptr);
        XtAddCallback(input, XmNactivateCallback, text_activate_cb,
                      reinterpret_cast<XtPointer>(row.setter));
        if (row.kind == ROW_DIGITS)
            XtAddCallback(input, XmNmodifyVerifyCallback, tkDgto, nullptr);
        else if (row.kind == ROW_SHAPE)
            XtAddCallback(input, XmNmodifyVerifyCallback, tkDgtxo, nullptr);
        else if (row.kind == ROW_TEXT)
            XtAddCallback(input, XmNmodifyVerifyCallback, tkAscio, nullptr);
    }
    XtVaSetValues(input, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, label,
                  XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, narrow ? 80 : 100,
                  XmNtopAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(input);
    if (row.button) {
        Widget b = XtVaCreateManagedWidget(row.button, xmPushButtonWidgetClass, form,
                                           XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, input,
                                           XmNrightAttachment, XmATTACH_FORM, nullptr);
        set_label(b, row.button_label);
    }
    XtManageChild(form);
    row.widget = input;
    return form;
}

void set_combo(const BuilderField &row, const std::string &value) {
    std::string v = value.empty() ? " " : value;
    XmString s = xms(v.c_str());
    if (row.kind == ROW_LIST) {
        // Only items can be selected; an unknown stored word shows blank.
        bool known = false;
        for (const char *const *i = row.items; *i; ++i) known = known || v == *i;
        if (!known) {
            XmStringFree(s);
            s = xms(" ");
        }
        XtVaSetValues(row.widget, XmNselectedItem, s, nullptr);
    } else if (Widget t = input_of(row)) {
        XmTextFieldSetString(t, const_cast<char *>(value.c_str()));
    }
    XmStringFree(s);
}

void set_radio(int group, int value) {
    RadioGroup &g = radio_rows[group];
    if (!g.widget) return;
    for (size_t i = 0; i < g.toggles.size(); ++i) {
        Widget t = XtNameToWidget(g.widget, g.toggles[i].name);
        if (t) XmToggleButtonSetState(t, static_cast<int>(i) == value, False);
    }
}

void set_toggles() {
    const BuilderProc &p = *BuilderProcs;
    set_radio(RG_JOBTYPE, p.job_type_code);
    set_radio(RG_NOTIFY, p.notification);
    set_radio(RG_CKPT, p.checkpoint);
    set_radio(RG_RESTART, strcasecmp(p.restart.c_str(), "yes") == 0 ? 1 : 0);
    set_radio(RG_RESTARTCKPT, strcasecmp(p.restart_from_ckpt.c_str(), "yes") == 0 ? 1 : 0);
    set_radio(RG_SAMENODES, strcasecmp(p.restart_on_same_nodes.c_str(), "yes") == 0 ? 1 : 0);
    set_radio(RG_COSCHED, p.coschedule ? 1 : 0);
    set_group(node_groups[0], p.node_model);
    set_node_sensitivity(p.node_model);
    set_group(node_groups[1], p.blocking_mode == 0 ? 0 : p.blocking_mode);
}

void set_default_toggles() {
    for (auto &g : radio_rows) set_radio(static_cast<int>(&g - radio_rows), -1);
    set_radio(RG_NOTIFY, 1);
    set_radio(RG_RESTART, 0);
    set_radio(RG_CKPT, 0);
    set_radio(RG_COSCHED, 0);
    set_radio(RG_JOBTYPE, BuilderProcs ? BuilderProcs->job_type_code : 0);
}

void Builder_Clear() {
    for (auto &row : basic_rows) {
        if (!row.widget) continue;
        if (row.kind == ROW_LIST || row.kind == ROW_EDITABLE)
            set_combo(row, "");
        else
            XmTextFieldSetString(row.widget, const_cast<char *>(""));
    }
    for (auto &row : limit_rows)
        if (row.widget) XmTextFieldSetString(row.widget, const_cast<char *>(""));
    for (auto &row : node_rows)
        if (row.widget) XmTextFieldSetString(row.widget, const_cast<char *>(""));
    for (auto &row : zb_rows)
        if (row.widget) XmTextFieldSetString(row.widget, const_cast<char *>(""));
    for (auto *table : {req_rows, prf_rows})
        for (int i = 0; i < 12; ++i)
            if (table[i].widget) XmTextFieldSetString(table[i].widget, const_cast<char *>(""));
    for (auto &row : ckpt_rows)
        if (row.widget) XmTextFieldSetString(row.widget, const_cast<char *>(""));
    for (auto &g : zb_groups) set_group(g, 0);
    for (auto &g : mcm_groups) set_group(g, 0);
    set_zb_sensitivity(0);
    set_group(node_groups[0], 0);
    set_group(node_groups[1], 0);
    network_clear();
    resources_clear();
    clear_cluster_files();
    set_default_toggles();
}

// The sensitivities a job type gives the sub-dialog buttons and the
// checkpoint groups.
void job_type_sensitivity(int type) {
    if (!shell || type < 0 || type > 3) return;
    bool parallel = type == 1 || type == 3, zorbane = type == 2;
    XtSetSensitive(other_buttons[0], parallel);
    XtSetSensitive(other_buttons[1], parallel);
    XtSetSensitive(other_buttons[7], zorbane);
    XtSetSensitive(radio_rows[RG_CKPT].widget, !zorbane);
    XtSetSensitive(radio_rows[RG_RESTARTCKPT].widget, !zorbane);
    XtSetSensitive(other_buttons[6], !zorbane && BuilderProcs && BuilderProcs->checkpoint != 0);
}

void set_job_type_from_user(int v) {
    if (v == 2) close_nodes(nullptr, nullptr, nullptr);
    if (v == 2 && network_shell()) XtPopdown(network_shell());
    cmdSetJobType(v);
    job_type_sensitivity(v);
    bldManageCkpt();
}

void mcm_sensitive(bool on) {
    if (!shell) return;
    if (Widget b = XtNameToWidget(shell, "*MCMopts_Choice")) XtSetSensitive(b, on);
}

void information(const std::string &text) {
    xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str());
    info_dialog("Reset_restart", text);
    set_radio(RG_RESTART, 1);
}

void set_node_sensitivity(int model) {
    if (!nodes_shell) return;
    bool on[6] = {model == 1 || model == 2, model == 1, model == 1,
                  model == 2 || model == 3, model == 3, model == 4};
    // The default scheduler takes the node counts alone, whatever the model.
    bool mz_default = strcasecmp(config_info.scheduler_type.c_str(), "MZ_DEFAULT") == 0;
    if (mz_default) on[NR_MIN] = on[NR_MAX] = true;
    XtSetSensitive(node_groups[0].widget, !mz_default);
    for (int i = 0; i < 6; ++i) XtSetSensitive(node_rows[i].widget, on[i]);
    XtSetSensitive(node_groups[1].widget, model == 3);
    if (Widget b = XtNameToWidget(nodes_shell, "*Create_Geometry")) XtSetSensitive(b, model == 4);
}

void Build_NodeModel(int model) {
    set_node_sensitivity(model);
    cmdSetNodeModel(model);
}

void Build_Blocking(int kind) {
    if (nodes_shell) XtSetSensitive(node_rows[NR_BLOCKING].widget, kind == 2);
    cmdSetBlocking(kind);
}

std::string node_field(const char *name) {
    for (auto &row : node_rows)
        if (strcmp(row.name, name) == 0 && row.widget) return text_of(row.widget);
    return "";
}

void set_group(RadioGroup &g, int value) {
    if (!g.widget) return;
    for (size_t i = 0; i < g.toggles.size(); ++i)
        if (Widget t = XtNameToWidget(g.widget, g.toggles[i].name))
            XmToggleButtonSetState(t, static_cast<int>(i) + 1 == value, False);
}

void close_nodes(Widget, XtPointer, XtPointer) {
    if (nodes_shell) XtPopdown(nodes_shell);
}

Widget build_group(Widget parent, RadioGroup &g, Widget above) {
    Widget box = XtVaCreateManagedWidget(
        g.name, xmRowColumnWidgetClass, parent, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment,
        above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, nullptr);
    Widget label = XtVaCreateManagedWidget(g.name, xmLabelWidgetClass, box, nullptr);
    set_label(label, g.label);
    Widget radio = XmCreateRadioBox(box, const_cast<char *>("input"), nullptr, 0);
    for (const auto &t : g.toggles) {
        Widget tb = XtVaCreateManagedWidget(t.name, xmToggleButtonWidgetClass, radio, nullptr);
        set_label(tb, t.label);
    }
    XtAddCallback(radio, XmNentryCallback, radio_entry_cb, &g);
    XtManageChild(radio);
    g.widget = radio;
    return box;
}

void geometry_message(const std::string &text) {
    Widget parent = geometry_shell;
    if (Widget old = XtNameToWidget(parent, "error_popup.error")) XtDestroyWidget(XtParent(old));
    Arg args[1];
    XmString str = xms(text.c_str());
    XtSetArg(args[0], XmNmessageString, str);
    Widget d = XmCreateErrorDialog(parent, const_cast<char *>("error"), args, 1);
    XmStringFree(str);
    XtVaSetValues(XtParent(d), XmNtitle, mzcatgets(34, 103, "Error"), nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtManageChild(d);
}

void mcm_cb(Widget, XtPointer, XtPointer) {
    set_mcm_toggles();
    XtPopup(mcm_shell, XtGrabNone);
}

void save_geometry_cb(Widget, XtPointer, XtPointer) {
    std::vector<std::string> texts;
    for (Widget w : geometry_rows) texts.push_back(text_of(w));
    std::string message;
    std::string expr = assemble_geometry(texts, &message);
    if (expr.empty()) {
        geometry_message(message);
        return;
    }
    XmTextFieldSetString(node_rows[NR_GEOMETRY].widget, const_cast<char *>(expr.c_str()));
    cmdSetTaskGeometry(expr.c_str());
    XtPopdown(geometry_shell);
}

void cancel_geometry_cb(Widget, XtPointer, XtPointer) {
    if (geometry_shell) XtPopdown(geometry_shell);
}

void set_geometry_nodes(const char *text) {
    long n = text ? strtol(text, nullptr, 10) : 0;
    if (n < 1) return;
    if (geometry_shell) XtDestroyWidget(geometry_shell);
    geometry_rows.clear();
    geometry_shell = XtVaCreatePopupShell("tgeometry", topLevelShellWidgetClass, shell, XmNtitle,
                                          "Custom Geometry: Enter Task IDs", nullptr);
    Widget form = XtVaCreateWidget("tgeometry", xmFormWidgetClass, geometry_shell, nullptr);
    Widget above = nullptr;
    std::vector<BuilderField> rows;
    for (long k = 1; k <= n; ++k) {
        std::string name = "Node " + std::to_string(k);
        Widget row = XtVaCreateManagedWidget(
            name.c_str(), xmFormWidgetClass, form, XmNleftAttachment, XmATTACH_FORM,
            XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
            above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, nullptr);
        Widget label = XtVaCreateManagedWidget(name.c_str(), xmLabelWidgetClass, row,
                                               XmNleftAttachment, XmATTACH_FORM, nullptr);
        Widget input = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, row,
                                               XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget,
                                               label, XmNrightAttachment, XmATTACH_FORM, nullptr);
        XtAddCallback(input, XmNmodifyVerifyCallback, tkDgtListo, nullptr);
        geometry_rows.push_back(input);
        above = row;
    }
    const struct {
        const char *name;
        XtCallbackProc cb;
    } buttons[] = {{"Save", save_geometry_cb}, {"Cancel", cancel_geometry_cb}};
    Widget left = nullptr;
    for (const auto &b : buttons) {
        Widget w = XtVaCreateManagedWidget(b.name, xmPushButtonWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_WIDGET, XmNtopWidget, above, XmNleftAttachment,
                                           left ? XmATTACH_WIDGET : XmATTACH_FORM, XmNleftWidget,
                                           left, nullptr);
        XtAddCallback(w, XmNactivateCallback, b.cb, nullptr);
        left = w;
    }
    XtManageChild(form);
    XtPopup(geometry_shell, XtGrabNone);
}

void size_geometry_cb(Widget, XtPointer, XtPointer) {
    tkPrompt("Nodes for Custom Geometry", "", set_geometry_nodes, true);
}

Widget nodes_shell_of() { return nodes_shell; }

void popdown_cb(Widget, XtPointer client, XtPointer) {
    if (Widget *w = static_cast<Widget *>(client); w && *w) XtPopdown(*w);
}

// A dialog shell with a form and a Close button below what fill builds.
Widget options_dialog(const char *name, const char *title, Widget *holder,
                      Widget (*fill)(Widget form)) {
    *holder = XtVaCreatePopupShell(name, topLevelShellWidgetClass, shell, XmNtitle, title, nullptr);
    Widget form = XtVaCreateWidget(name, xmFormWidgetClass, *holder, nullptr);
    Widget above = fill(form);
    Widget close = XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_WIDGET, XmNtopWidget, above, XmNleftAttachment,
                                           XmATTACH_FORM, nullptr);
    XtAddCallback(close, XmNactivateCallback, popdown_cb, holder);
    XtManageChild(form);
    return *holder;
}

void set_zb_sensitivity(int request) {
    if (!zb_shell) return;
    XtSetSensitive(zb_rows[ZR_SIZE].widget, request == 1);
    XtSetSensitive(zb_rows[ZR_SHAPE].widget, request == 2);
    XtSetSensitive(zb_rows[ZR_PARTITION].widget, request == 3);
    XtSetSensitive(zb_groups[1].widget, request == 1 || request == 2);
    XtSetSensitive(zb_groups[2].widget, request == 2);
    XtSetSensitive(zb_rows[ZR_MEMORY].widget, request == 1 || request == 2);
    XtSetSensitive(zb_rows[ZR_REQUIREMENT].widget, request == 1 || request == 2);
}

void Build_ZB_Select(int request) {
    set_zb_sensitivity(request);
    cmdSetZBRequest(request);
}

void build_options_dialogs() {
    options_dialog("zb", "Zorbane", &zb_shell, [](Widget form) {
        Widget above = build_group(form, zb_groups[0], nullptr);
        for (int i = ZR_SIZE; i <= ZR_PARTITION; ++i)
            above = build_row(form, zb_rows[i], above, true);
        above = build_group(form, zb_groups[1], above);
        above = build_group(form, zb_groups[2], above);
        above = build_row(form, zb_rows[ZR_MEMORY], above, true);
        return build_row(form, zb_rows[ZR_REQUIREMENT], above, true);
    });
    set_zb_sensitivity(0);
    options_dialog("mcmopts", "MCM options", &mcm_shell, [](Widget form) {
        Widget above = nullptr;
        for (auto &g : mcm_groups) above = build_group(form, g, above);
        return above;
    });
    options_dialog("requirements", "Requirements", &req_shell, [](Widget form) {
        Widget above = nullptr;
        for (auto &row : req_rows) above = build_row(form, row, above, true);
        return above;
    });
    options_dialog("preferences", "Preferences", &prf_shell, [](Widget form) {
        Widget above = nullptr;
        for (auto &row : prf_rows) above = build_row(form, row, above, true);
        return above;
    });
    options_dialog("ckpt", "Checkpoint Fields", &ckpt_shell, [](Widget form) {
        Widget above = nullptr;
        for (auto &row : ckpt_rows) above = build_row(form, row, above, false);
        return above;
    });
}

// The MCM groups show the step's options (a group whose option is unset
// shows none).
void set_mcm_toggles() {
    const BuilderProc &p = *BuilderProcs;
    int values[3] = {p.mcm_mem_option, p.mcm_sni_option - 3, p.mcm_task_option - 6};
    for (int g = 0; g < 3; ++g) set_group(mcm_groups[g], values[g] < 0 ? 0 : values[g] + 1);
}

void build_nodes() {
    nodes_shell =
        XtVaCreatePopupShell("nodes", topLevelShellWidgetClass, shell, XmNtitle, "Nodes", nullptr);
    Widget form = XtVaCreateWidget("nodes", xmFormWidgetClass, nodes_shell, nullptr);
    Widget above = build_group(form, node_groups[0], nullptr);
    for (int i = NR_MIN; i <= NR_TT; ++i) above = build_row(form, node_rows[i], above, true);
    above = build_group(form, node_groups[1], above);
    above = build_row(form, node_rows[NR_BLOCKING], above, true);
    above = build_row(form, node_rows[NR_GEOMETRY], above, true);
    if (Widget b = XtNameToWidget(form, "*Create_Geometry"))
        XtAddCallback(b, XmNactivateCallback, size_geometry_cb, nullptr);
    Widget close = XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_WIDGET, XmNtopWidget, above, XmNleftAttachment,
                                           XmATTACH_FORM, nullptr);
    XtAddCallback(close, XmNactivateCallback, close_nodes, nullptr);
    XtManageChild(form);
    set_node_sensitivity(0);
    builder_node_field = node_field;
}

void close_limits(Widget, XtPointer, XtPointer) {
    if (limits_shell) XtPopdown(limits_shell);
}

void build_limits() {
    limits_shell = XtVaCreatePopupShell("Limits", topLevelShellWidgetClass, shell, XmNtitle,
                                        "Job Limits", nullptr);
    Widget form = XtVaCreateWidget("Limits", xmFormWidgetClass, limits_shell, nullptr);
    Widget above = nullptr;
    for (auto &row : limit_rows) above = build_row(form, row, above, false);
    Widget close = XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_WIDGET, XmNtopWidget, above, XmNleftAttachment,
                                           XmATTACH_FORM, nullptr);
    XtAddCallback(close, XmNactivateCallback, close_limits, nullptr);
    XtManageChild(form);
}

void other_cb(Widget, XtPointer client, XtPointer) {
    long which = reinterpret_cast<long>(client);
    if (which == 5) {
        XtPopup(limits_shell, XtGrabNone);
        return;
    }
    if (which == 0) {
        XtPopup(nodes_shell, XtGrabNone);
        return;
    }
    if (which == 6) {
        XtPopup(ckpt_shell, XtGrabNone);
        return;
    }
    if (which == 2 || which == 4) {
        XtPopup(which == 2 ? req_shell : prf_shell, XtGrabNone);
        return;
    }
    if (which == 7) {
        XtPopup(zb_shell, XtGrabNone);
        return;
    }
    if (which == 1) {
        Build_Network(shell, true);
        return;
    }
    if (which == 3) Build_Resource_Requirements(shell, other_buttons[3], true);
}

std::string keep_fileid;  // the file last saved or restored
std::string pending_save;

void really_save_cb(Widget, XtPointer, XtPointer) { cmdSaveJob(pending_save, 0); }

}  // namespace

// Saves to the file the user named; an existing file is overwritten only
// when the user says so.
void check_for_file(const char *text) {
    if (!text || !*text) return;
    std::string path = startup_relative(text);
    keep_fileid = path;
    press_enter();
    if (access(path.c_str(), F_OK) == 0) {
        pending_save = path;
        message_dialog("warning", "Attention", "Attention! File already exists.  Overwrite it?",
                       really_save_cb);
        return;
    }
    cmdSaveJob(path, 0);
}

namespace {

void save_cb(Widget, XtPointer, XtPointer) {
    press_enter();
    std::string initial = !keep_fileid.empty()               ? keep_fileid
                          : BuilderProcs->executable.empty() ? ""
                                                             : BuilderProcs->executable + ".cmd";
    tkPrompt("Save", initial, check_for_file, false);
}

int pending_submissions = 0;

// The submission ended: its file goes, and after the last one the job
// list is refreshed.
void submitted(CompletionRecord *record) {
    auto *name = static_cast<std::string *>(record->argument);
    unlink(name->c_str());
    delete name;
    delete record;
    if (--pending_submissions == 0) JobRefresh();
}

// A file of the user's own: it stays.
void refreshed(CompletionRecord *record) {
    delete static_cast<std::string *>(record->argument);
    delete record;
    if (--pending_submissions == 0) JobRefresh();
}

}  // namespace
// The clusters of submissions from the submit window.
std::string submit_cluster;
namespace {

// Runs mzsubmit on the file from an argument vector; the builder's own
// temporary file goes when mzsubmit ends and is submitted without -X (its
// clusters are in its cluster_list).
void cmdSubmit(const std::string &file, bool quiet, bool temporary) {
    if (!quiet) xmiroz_dprintf_nls(MSG_NLS, 33, 99, "Submitting %1$s\n", file.c_str());
    Argv argv{"mzsubmit"};
    if (!temporary && !submit_cluster.empty()) {
        argv.push_back("-X");
        argv.push_back(submit_cluster);
    }
    argv.push_back(file);
    auto *record = new CompletionRecord{temporary ? submitted : refreshed, new std::string(file)};
    ++pending_submissions;
    // Never started: nothing will call back.
    if (!tkSystem(argv, record)) record->function(record);
}
void cmdSubmit(const std::string &file) { cmdSubmit(file, true, true); }

std::string pending_submit;
void really_submit_cb(Widget, XtPointer, XtPointer) { cmdSubmit(pending_submit); }
void no_submit_cb(Widget, XtPointer, XtPointer) { unlink(pending_submit.c_str()); }

void submit_cb(Widget, XtPointer, XtPointer) {
    press_enter();
    std::string name = make_submit_file();
    if (name.empty()) return;
    if (!found_errors) {
        cmdSubmit(name);
        return;
    }
    found_errors = 0;
    pending_submit = name;
    message_dialog("question", "Continue Submit",
                   "Errors occurred during creation of cmd file.  Continue submit with errors?",
                   really_submit_cb);
    if (Widget q = XtNameToWidget(shell, "question_popup.question"))
        XtAddCallback(q, XmNcancelCallback, no_submit_cb, nullptr);
}

// The job script's lines (each with its line end) from a text; a text
// without a final line end gets one, an empty text gives none.
std::vector<std::string> script_lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "\n");
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

Widget script_shell = nullptr, script_text = nullptr;

void save_script_cb(Widget, XtPointer, XtPointer) {
    char *t = XmTextGetString(script_text);
    std::string text = t ? t : "";
    XtFree(t);
    if (!First_Proc->script_lines.empty())
        xmiroz_dprintf_nls(MSG_NLS, 33, 111, "Current job script has been changed.\n");
    else
        xmiroz_dprintf_nls(MSG_NLS, 33, 112, "Job script has been created.\n");
    First_Proc->script_lines = script_lines_of(text);
}

void get_script_answer(const char *text) {
    if (!text || !*text) return;
    std::string path = startup_relative(text);
    FILE *fp = fopen(path.c_str(), "r");
    std::string all;
    if (fp) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0) all.append(buf, n);
        fclose(fp);
    }
    if (all.empty()) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 227, "2539-148 No input to append from script file %1$s.\n",
                           path.c_str());
        return;
    }
    XmTextSetString(script_text, const_cast<char *>(all.c_str()));
}

void get_script_cb(Widget, XtPointer, XtPointer) {
    tkPrompt("Get Script File", "", get_script_answer, false);
}

void script_cb(Widget, XtPointer, XtPointer) {
    if (!script_shell) {
        script_shell = XtVaCreatePopupShell("script", topLevelShellWidgetClass, shell, XmNtitle,
                                            "Job Script", nullptr);
        Widget form = XtVaCreateWidget("work_area", xmFormWidgetClass, script_shell, nullptr);
        Widget label =
            XtVaCreateManagedWidget("label", xmLabelWidgetClass, form, XmNtopAttachment,
                                    XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
        set_label(label, "Job Script Contents");
        Widget left = nullptr;
        const struct {
            const char *name;
            XtCallbackProc cb;
        } buttons[] = {{"Ok", save_script_cb}, {"Close", popdown_cb}, {"Get", get_script_cb}};
        for (const auto &b : buttons) {
            Widget w = XtVaCreateManagedWidget(
                b.name, xmPushButtonWidgetClass, form, XmNbottomAttachment, XmATTACH_FORM,
                XmNleftAttachment, left ? XmATTACH_WIDGET : XmATTACH_FORM, XmNleftWidget, left,
                nullptr);
            XtAddCallback(w, XmNactivateCallback, b.cb,
                          b.cb == popdown_cb ? static_cast<XtPointer>(&script_shell) : nullptr);
            left = w;
        }
        Arg args[4];
        int n = 0;
        XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), n++;
        XtSetArg(args[n], XmNrows, 20), n++;
        XtSetArg(args[n], XmNcolumns, 80), n++;
        script_text = XmCreateScrolledText(form, const_cast<char *>("text_w"), args, n);
        XtVaSetValues(XtParent(script_text), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label,
                      XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                      XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, left, nullptr);
        XtManageChild(script_text);
        XtManageChild(form);
    }
    std::string text;
    for (const auto &l : First_Proc->script_lines) text += l;
    if (!text.empty()) XmTextSetString(script_text, const_cast<char *>(text.c_str()));
    XtPopup(script_shell, XtGrabNone);
}

// The whole job as it would be written, from a private file made for
// this view and removed after it.
void view_cb(Widget, XtPointer, XtPointer) {
    char name[] = "/tmp/xmiroz_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 306, "2539-123 Unable to create a temporary file.\n");
        xmiroz_dprintf_nls(MSG_NLS, 33, 226, "2539-147 Cannot View this job.\n");
        return;
    }
    press_enter();
    int reader = dup(fd);
    bool ok = write_job_to(fd, name, -1);
    std::vector<std::string> lines;
    if (ok && reader >= 0 && lseek(reader, 0, SEEK_SET) == 0) {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        lines = script_lines_of(all);
    }
    if (reader >= 0) close(reader);
    unlink(name);
    if (lines.empty()) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 226, "2539-147 Cannot View this job.\n");
        return;
    }
    tkStringsPopup(lines, "View the Entire Job");
}

// The class choices: mzclass from an argument vector, the names from its
// long listing.
void class_selected_cb(Widget, XtPointer, XtPointer call) {
    auto *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    if (!cb || !cb->value) return;
    char *t = static_cast<char *>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT,
                                                  XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string text = t ? t : "";
    XtFree(t);
    std::string first = text.substr(0, text.find(' '));
    for (auto &row : basic_rows)
        if (strcmp(row.name, "Class") == 0 && row.widget)
            XmTextFieldSetString(row.widget, const_cast<char *>(first.c_str()));
}

void class_details_cb(Widget, XtPointer, XtPointer call) {
    auto *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *t = cb && cb->value
                  ? static_cast<char *>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT,
                                                        XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL))
                  : nullptr;
    std::string name = t ? t : "";
    XtFree(t);
    std::vector<std::string> lines = capture_output({"mzclass", "-l", name});
    if (lines.empty()) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 224,
                           "2539-145 Could not get details for the selected class.\n");
        return;
    }
    tkStringsPopup(lines, "Class Details");
}

void class_choices_cb(Widget, XtPointer, XtPointer) {
    if (capture_output({"mzclass"}, 1023).size() < 2) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 225, "2539-146 No Class Choices are available\n");
        return;
    }
    std::vector<std::string> names = class_names_of(capture_output({"mzclass", "-l"}, 1023));
    if (Widget old = XtNameToWidget(shell, "class_select_popup.class_select"))
        XtDestroyWidget(XtParent(old));
    std::vector<XmString> items;
    for (const auto &n : names) items.push_back(xms(n.c_str()));
    XmString list_label = xms("Class Selections");
    Arg args[4];
    int n = 0;
    XtSetArg(args[n], XmNlistItems, items.data()), n++;
    XtSetArg(args[n], XmNlistItemCount, static_cast<int>(items.size())), n++;
    XtSetArg(args[n], XmNlistLabelString, list_label), n++;
    XtSetArg(args[n], XmNmustMatch, False), n++;
    Widget box = XmCreateSelectionDialog(shell, const_cast<char *>("class_select"), args, n);
    for (XmString i : items) XmStringFree(i);
    XmStringFree(list_label);
    XtVaSetValues(XtParent(box), XmNtitle, "List of Classes", nullptr);
    XmString details = xms("Details");
    XtVaSetValues(box, XmNapplyLabelString, details, nullptr);
    XmStringFree(details);
    XtManageChild(XmSelectionBoxGetChild(box, XmDIALOG_APPLY_BUTTON));
    XtAddCallback(box, XmNokCallback, class_selected_cb, nullptr);
    XtAddCallback(box, XmNapplyCallback, class_details_cb, nullptr);
    XtManageChild(box);
}

Widget submit_shell = nullptr, submit_box = nullptr;

// The file's directory becomes the current one.
void build_chdir(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (dir == ".") return;
    xmiroz_dprintf(D_GUI_DEBUG, "Changing directories to %s\n", dir.c_str());
    if (chdir(dir.c_str()) != 0)
        xmiroz_dprintf(MSG_TEXT, "Cannot change to the directory %s.\n", dir.c_str());
}

std::string box_text(Widget box) {
    Widget text = XmFileSelectionBoxGetChild(box, XmDIALOG_TEXT);
    char *t = XmTextGetString(text);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}

void build_submit(Widget, XtPointer, XtPointer) {
    std::string path = box_text(submit_box);
    if (path.empty()) return;
    build_chdir(path);
    cmdSubmit(path, false, false);
}

// The user's own editor and shell commands stay shell commands; the file
// goes in as a positional parameter, never into the command's text.
void user_command(const char *command, const std::string &file, bool with_file) {
    std::string line = std::string(command && *command ? command
                                   : with_file         ? "xterm -e vi"
                                                       : "xterm");
    Argv argv{"/bin/sh", "-c", line + (with_file ? " \"$1\"" : "") + " &", "sh"};
    if (with_file) argv.push_back(file);
    tkSystem(argv);
}

void build_submit_edit(Widget, XtPointer, XtPointer) {
    std::string path = box_text(submit_box);
    build_chdir(path);
    user_command(app_data.editCommand, path, true);
}

void build_submit_shell(Widget, XtPointer, XtPointer) {
    build_chdir(box_text(submit_box));
    user_command(app_data.shellCommand, "", false);
}

void restore_answer(const char *text) {
    if (!text || !*text) return;
    std::string path = startup_relative(text);
    if (read_input_file(path)) {
        keep_fileid = path;
        Set_Fields();
    }
}

void restore_cb(Widget, XtPointer, XtPointer) {
    tkPrompt("Restore from File", keep_fileid, restore_answer, false);
}

void close_cb(Widget, XtPointer, XtPointer) {
    close_limits(nullptr, nullptr, nullptr);
    close_nodes(nullptr, nullptr, nullptr);
    if (shell) XtPopdown(shell);
}

void help_cb(Widget, XtPointer client, XtPointer) {
    tkHelp(static_cast<int>(reinterpret_cast<long>(client)));
}

void really_delete(Widget, XtPointer, XtPointer) {
    Builder_Clear();
    builder_delete_step();
    Set_Fields();
}

void new_job(Widget, XtPointer, XtPointer) {
    fresh_procs();
    Build_Dialogue_Clear(nullptr, nullptr, nullptr);
    Set_Fields();
}

// The feature and pool choices of the two expression dialogs: client is
// the field the chosen name goes into.
void choice_ok_cb(Widget w, XtPointer client, XtPointer call) {
    auto *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    if (cb && cb->value)
        text = static_cast<char *>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT,
                                                   XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    if (cb && cb->reason == XmCR_NO_MATCH) {
        if (text && *text)
            message_dialog("error", mzcatgets(34, 103, "Error"),
                           "2539-007 Not a valid selection.  Field is not set.", nullptr,
                           XtParent(XtParent(w)));
    } else if (text) {
        XmTextFieldSetString(static_cast<Widget>(client), text);
    }
    XtFree(text);
    XtDestroyWidget(XtParent(w));
}

void choices_box(Widget field, bool features) {
    const std::vector<std::string> &names = features ? builder_info.features : builder_info.pools;
    Widget dialog = field;
    while (dialog && !XtIsShell(dialog)) dialog = XtParent(dialog);
    bool none = features ? builder_info.feature_count == 0 : builder_info.pool_count <= 1;
    if (none || names.empty()) {
        message_dialog("info", mzcatgets(34, 102, "Information"),
                       features ? "There are no configured Feature choices available."
                                : "There are no configured Pool choices available.",
                       nullptr, dialog);
        return;
    }
    std::vector<XmString> items;
    for (const auto &n : names) items.push_back(xms(n.c_str()));
    XmString label = xms(features ? "Configured Features" : "Configured Pools");
    Arg args[4];
    XtSetArg(args[0], XmNlistItems, items.data());
    XtSetArg(args[1], XmNlistItemCount, static_cast<int>(items.size()));
    XtSetArg(args[2], XmNlistLabelString, label);
    XtSetArg(args[3], XmNmustMatch, True);
    Widget box = XmCreateSelectionDialog(
        dialog, const_cast<char *>(features ? "features" : "pools"), args, 4);
    for (auto &i : items) XmStringFree(i);
    XmStringFree(label);
    XtVaSetValues(XtParent(box), XmNtitle, features ? "List of Features" : "List of Pools",
                  nullptr);
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_HELP_BUTTON));
    XtAddCallback(box, XmNokCallback, choice_ok_cb, field);
    XtAddCallback(box, XmNnoMatchCallback, choice_ok_cb, field);
    XtManageChild(box);
}

void feature_choices_cb(Widget, XtPointer client, XtPointer) {
    choices_box(static_cast<Widget>(client), true);
}
void pool_choices_cb(Widget, XtPointer client, XtPointer) {
    choices_box(static_cast<Widget>(client), false);
}

void set_cluster_cb(Widget, XtPointer, XtPointer) { bldClusterSelect(shell, false); }
void change_cluster_cb(Widget, XtPointer, XtPointer) { bldClusterSelect(submit_shell, true); }
void more_cb(Widget, XtPointer client, XtPointer) { Build_Cluster_Files(client != nullptr); }

#define CD(p) reinterpret_cast<long>(p)
#define END \
    { 0, nullptr, MENU_BUTTON, nullptr, 0, nullptr }
const MenuItem tools_menu[] = {
    {0, "Set_Name", MENU_BUTTON, BuildName, 0, nullptr},
    {0, "Set_Cluster", MENU_BUTTON, set_cluster_cb, 0, nullptr},
    {0, "Script", MENU_BUTTON, script_cb, 0, nullptr},
    {0, "Restore", MENU_BUTTON, restore_cb, 0, nullptr},
    {0, "View_Job", MENU_BUTTON, view_cb, 0, nullptr},
    {0, "What_Num", MENU_BUTTON, BuildNum, 0, nullptr},
    {0, "Start_New", MENU_BUTTON, BuildNewJob, 0, nullptr},
    END,
};
const MenuItem edit_menu[] = {
    {0, "Add", MENU_BUTTON, BuildAdd, 0, nullptr},
    {0, "AddFirst", MENU_BUTTON, BuildAddFirst, 0, nullptr},
    {0, "Delete", MENU_BUTTON, BuildDelete, 0, nullptr},
    {0, "Clear", MENU_BUTTON, Build_Dialogue_Clear, 0, nullptr},
    {0, "Defaults", MENU_BUTTON, Build_Dialogue_Defaults, 0, nullptr},
    {0, "Next", MENU_BUTTON, BuildNext, 0, nullptr},
    {0, "Previous", MENU_BUTTON, BuildPrevious, 0, nullptr},
    {0, "Get", MENU_BUTTON, BuildGet, 0, nullptr},
    {0, "Last", MENU_BUTTON, BuildLast, 0, nullptr},
    END,
};
const MenuItem help_menu[] = {
    {0, "Builder", MENU_BUTTON, help_cb, 15, nullptr},
    {0, "Tools", MENU_BUTTON, help_cb, 115, nullptr},
    {0, "Edit", MENU_BUTTON, help_cb, 116, nullptr},
    END,
};
#undef END
#undef CD
const MenuBarEntry builder_menu_items[] = {
    {0, "Tools", tools_menu},
    {0, "Edit", edit_menu},
    {4, "Help", help_menu},
    {0, nullptr, nullptr},
};

struct MenuLabel {
    const char *path;
    const char *label;
};
const MenuLabel menu_labels[] = {
    {"*Tools_Set_Name", "Set Job Name"},
    {"*Tools_Set_Cluster", "Set Cluster"},
    {"*Tools_Script", "Append Script"},
    {"*Tools_Restore", "Restore from File"},
    {"*Tools_View_Job", "View Entire Job"},
    {"*Tools_What_Num", "What is Step # "},
    {"*Tools_Start_New", "Start a New Job"},
    {"*Edit_Add", "Add a Step"},
    {"*Edit_AddFirst", "Add a First Step"},
    {"*Edit_Delete", "Delete a Step"},
    {"*Edit_Clear", "Clear Fields"},
    {"*Edit_Defaults", "Set Field Defaults"},
    {"*Edit_Next", "Go to Next Step"},
    {"*Edit_Previous", "Go to Previous Step"},
    {"*Edit_Get", "Go to Step ..."},
    {"*Edit_Last", "Go to Last Step"},
    {"*Help_Builder", "Window"},
    {"*Help_Tools", " Tools "},
    {"*Help_Edit", "Edit "},
};

void build_dialog() {
    shell = XtVaCreatePopupShell("builder", topLevelShellWidgetClass, toplevel, XmNtitle,
                                 "Build a Job", XmNwidth, 720, XmNheight, 820, nullptr);
    tkSetCloseCallback(shell, close_cb);
    Widget form =
        XtVaCreateWidget("builder", xmFormWidgetClass, shell, XmNfractionBase, 100, nullptr);
    MenuContext context;
    context.scheduler_type = config_info.scheduler_type;
    Widget menubar = tkBuildMenubar(form, builder_menu_items, context);
    XtVaSetValues(menubar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, nullptr);
    for (const auto &m : menu_labels)
        if (Widget w = XtNameToWidget(menubar, m.path)) set_label(w, m.label);

    // The action buttons along the bottom.
    Widget actions = XtVaCreateWidget("actions", xmFormWidgetClass, form, XmNfractionBase, 3,
                                      XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                      XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    const struct {
        const char *name;
        XtCallbackProc cb;
    } action_buttons[] = {{"Submit", submit_cb}, {"Save", save_cb}, {"Close", close_cb}};
    for (int i = 0; i < 3; ++i) {
        Widget b = XtVaCreateManagedWidget(action_buttons[i].name, xmPushButtonWidgetClass, actions,
                                           XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, i,
                                           XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition,
                                           i + 1, XmNtopAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, nullptr);
        XtAddCallback(b, XmNactivateCallback, action_buttons[i].cb, nullptr);
    }
    XtManageChild(actions);

    Widget frm1 = XtVaCreateManagedWidget(
        "frm1", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, menubar,
        XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
        XmATTACH_POSITION, XmNbottomPosition, 61, nullptr);
    Widget sw1 = XtVaCreateManagedWidget("sw1", xmScrolledWindowWidgetClass, frm1,
                                         XmNscrollingPolicy, XmAUTOMATIC, nullptr);
    Widget fr1 = XtVaCreateWidget("fr1", xmFormWidgetClass, sw1, nullptr);
    Widget above = nullptr;
    for (auto &row : basic_rows) above = build_row(fr1, row, above, true);
    XtManageChild(fr1);

    Widget frm2 = XtVaCreateManagedWidget(
        "frm2", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 62,
        XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition,
        66, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, actions, nullptr);
    // The four groups of the first line and the three of the second.
    Widget fr2 = XtVaCreateWidget("fr2", xmFormWidgetClass, frm2, nullptr);
    Widget lines[2];
    lines[0] = XtVaCreateManagedWidget("fr2a", xmRowColumnWidgetClass, fr2, XmNorientation,
                                       XmHORIZONTAL, XmNpacking, XmPACK_TIGHT, XmNtopAttachment,
                                       XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    lines[1] =
        XtVaCreateManagedWidget("fr2b", xmRowColumnWidgetClass, fr2, XmNorientation, XmHORIZONTAL,
                                XmNpacking, XmPACK_TIGHT, XmNtopAttachment, XmATTACH_WIDGET,
                                XmNtopWidget, lines[0], XmNleftAttachment, XmATTACH_FORM, nullptr);
    for (auto &g : radio_rows) {
        Widget line = lines[&g - radio_rows < 4 ? 0 : 1];
        Widget box = XtVaCreateManagedWidget(g.name, xmRowColumnWidgetClass, line, XmNorientation,
                                             XmVERTICAL, nullptr);
        Widget label = XtVaCreateManagedWidget(g.name, xmLabelWidgetClass, box, nullptr);
        set_label(label, g.label);
        Widget radio = XmCreateRadioBox(box, const_cast<char *>("input"), nullptr, 0);
        for (const auto &t : g.toggles) {
            Widget tb = XtVaCreateManagedWidget(t.name, xmToggleButtonWidgetClass, radio, nullptr);
            set_label(tb, t.label);
        }
        XtAddCallback(radio, XmNentryCallback, radio_entry_cb, &g);
        XtManageChild(radio);
        g.widget = radio;
    }
    XtManageChild(fr2);

    Widget frm3 = XtVaCreateManagedWidget(
        "frm3", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 62,
        XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 67, XmNrightAttachment,
        XmATTACH_FORM, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, actions, nullptr);
    Widget fr3 = XtVaCreateWidget("fr3", xmRowColumnWidgetClass, frm3, nullptr);
    for (int i = 0; i < 8; ++i) {
        other_buttons[i] =
            XtVaCreateManagedWidget(other_names[i], xmPushButtonWidgetClass, fr3, nullptr);
        set_label(other_buttons[i], other_labels[i]);
        XtAddCallback(other_buttons[i], XmNactivateCallback, other_cb,
                      reinterpret_cast<XtPointer>(static_cast<long>(i)));
    }
    XtManageChild(fr3);
    XtManageChild(form);
    build_limits();
    build_nodes();
    build_options_dialogs();
    Build_Network(shell, false);
    Build_Resource_Requirements(shell, other_buttons[3], false);
    if (Widget more = XtNameToWidget(shell, "*Cluster_Input"))
        XtAddCallback(more, XmNactivateCallback, more_cb, reinterpret_cast<XtPointer>(1));
    if (Widget more = XtNameToWidget(shell, "*Cluster_Output"))
        XtAddCallback(more, XmNactivateCallback, more_cb, nullptr);
    builder_cluster_set = bldJobSubmitCluster;
    for (Widget d : {req_shell, prf_shell}) {
        bool req = d == req_shell;
        BuilderField *rows = req ? req_rows : prf_rows;
        for (int i = 0; i < 12; ++i) {
            if (!rows[i].button) continue;
            bool feature = strstr(rows[i].button, "Feature") != nullptr;
            if (Widget b = XtNameToWidget(d, (std::string("*") + rows[i].button).c_str()))
                XtAddCallback(b, XmNactivateCallback,
                              feature ? feature_choices_cb : pool_choices_cb, rows[i].widget);
        }
    }
    // The group choices of the configuration.
    for (auto &row : basic_rows)
        if (strcmp(row.name, "Group") == 0 && row.widget)
            for (const auto &g : builder_info.group_choices) {
                if (g == " ") continue;
                XmString item = xms(g.c_str());
                XmComboBoxAddItem(row.widget, item, 0, True);
                XmStringFree(item);
            }
    if (Widget b = XtNameToWidget(shell, "*Class_Choice"))
        XtAddCallback(b, XmNactivateCallback, class_choices_cb, nullptr);
    if (Widget b = XtNameToWidget(shell, "*MCMopts_Choice"))
        XtAddCallback(b, XmNactivateCallback, mcm_cb, nullptr);

    builder_error_dialog = writer_error;
    builder_info_dialog = options_info;
    builder_requirement_error = [](int which, const std::string &text) {
        xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str());
        Widget on = which == 0 ? req_shell : nullptr;
        if (which == 1 && prf_shell) XtPopup(prf_shell, XtGrabNone);
        if (on) XtPopup(on, XtGrabNone);
        message_dialog("error", mzcatgets(34, 103, "Error"), text, nullptr, on);
    };
    builder_mcm_sensitive = mcm_sensitive;
    builder_information = information;
    builder_steps_init();
    Build_Dialogue_Defaults(nullptr, nullptr, nullptr);
}

}  // namespace

Widget builder_shell() { return shell; }
Widget builder_requirements_shell() { return req_shell; }

std::vector<std::string> class_names_of(const std::vector<std::string> &listing) {
    std::vector<std::string> names;
    for (size_t i = 0; i + 1 < listing.size(); ++i) {
        if (listing[i].rfind("==========", 0) != 0) continue;
        const std::string &line = listing[i + 1];
        if (line.size() <= 22) continue;
        size_t a = line.find_first_not_of(" \t\n", 22);
        if (a == std::string::npos) continue;
        size_t b = line.find_first_of(" \t\n", a);
        names.push_back(line.substr(a, b == std::string::npos ? b : b - a));
    }
    return names;
}
Widget submit_dialog_shell() { return submit_shell; }

void BuildSubmit(Widget, XtPointer, XtPointer) {
    if (!submit_shell) {
        char cwd[PATH_MAX];
        std::string mask = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/*.cmd" : "*.cmd";
        submit_shell = XtVaCreatePopupShell("submit", topLevelShellWidgetClass, toplevel, XmNtitle,
                                            "Submit a Job", nullptr);
        tkSetCloseCallback(submit_shell, [](Widget, XtPointer, XtPointer) {
            if (submit_shell) XtPopdown(submit_shell);
        });
        Arg args[1];
        XmString m = xms(mask.c_str());
        XtSetArg(args[0], XmNdirMask, m);
        submit_box = XmCreateFileSelectionBox(submit_shell, const_cast<char *>("submit"), args, 1);
        XmStringFree(m);
        Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, submit_box,
                                              XmNfractionBase, 100, nullptr);
        Widget edit =
            XtVaCreateManagedWidget("Edit", xmPushButtonWidgetClass, form, XmNleftAttachment,
                                    XmATTACH_POSITION, XmNleftPosition, 0, XmNrightAttachment,
                                    XmATTACH_POSITION, XmNrightPosition, 32, nullptr);
        Widget sh =
            XtVaCreateManagedWidget("Shell", xmPushButtonWidgetClass, form, XmNleftAttachment,
                                    XmATTACH_POSITION, XmNleftPosition, 34, XmNrightAttachment,
                                    XmATTACH_POSITION, XmNrightPosition, 66, nullptr);
        Widget change = XtVaCreateManagedWidget(
            "Change_Cluster", xmPushButtonWidgetClass, form, XmNleftAttachment, XmATTACH_POSITION,
            XmNleftPosition, 68, XmNrightAttachment, XmATTACH_FORM, nullptr);
        set_label(change, "Change Cluster");
        XtAddCallback(change, XmNactivateCallback, change_cluster_cb, nullptr);
        XtAddCallback(edit, XmNactivateCallback, build_submit_edit, nullptr);
        XtAddCallback(sh, XmNactivateCallback, build_submit_shell, nullptr);
        XtAddCallback(submit_box, XmNokCallback, build_submit, nullptr);
        XtAddCallback(submit_box, XmNcancelCallback, popdown_cb, &submit_shell);
        XtManageChild(submit_box);
        if (app_data.XCluster && *app_data.XCluster) {
            submit_cluster = app_data.XCluster;
            std::string title = "Submit a job to " + submit_cluster + " ";
            XtVaSetValues(submit_shell, XmNtitle, title.c_str(), nullptr);
        }
    }
    XtPopup(submit_shell, XtGrabNone);
}

void BuildJob(Widget, XtPointer client, XtPointer) {
    int type = static_cast<int>(reinterpret_cast<long>(client));
    if (!shell) {
        xl_get_builder_config(MyUserName.empty() ? current_login_name() : MyUserName);
        network_choices = builder_info.adapter_choices;
        build_dialog();
    }
    job_type_sensitivity(type);
    set_radio(RG_JOBTYPE, type);
    cmdSetJobType(type);
    bldManageCkpt();
    bool mz_default = strcasecmp(config_info.scheduler_type.c_str(), "MZ_DEFAULT") == 0;
    bool api = strcasecmp(config_info.scheduler_type.c_str(), "API") == 0;
    set_node_sensitivity(BuilderProcs->node_model);
    if (api) {
        for (const char *name : {"NodeModel_Block", "NodeModel_TaskGeom"})
            if (Widget t = XtNameToWidget(node_groups[0].widget, name)) XtUnmanageChild(t);
    }
    if (mz_default)
        xmiroz_dprintf_nls(MSG_NLS, 33, 115,
                           "The %1$s scheduler is in use, so the following job cmd file keywords "
                           "are not supported:\n%2$s.\n",
                           config_info.scheduler_type.c_str(),
                           "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry");
    else if (api)
        xmiroz_dprintf_nls(MSG_NLS, 33, 115,
                           "The %1$s scheduler is in use, so the following job cmd file keywords "
                           "are not supported:\n%2$s.\n",
                           config_info.scheduler_type.c_str(), "\tblocking\n\ttask_geometry");
    // Without pools or features their buttons say so.
    for (Widget d : {req_shell, prf_shell}) {
        for (const char *b : {"*Req_Pool_Choice", "*Prf_Pool_Choice"})
            if (Widget w = XtNameToWidget(d, b))
                set_label(w, builder_info.pool_count <= 1 ? "No Choices" : "Choices");
        for (const char *b : {"*Req_Feature_Choice", "*Prf_Feature_Choice"})
            if (Widget w = XtNameToWidget(d, b))
                set_label(w, builder_info.feature_count == 0 ? "No Choices" : "Choices");
    }
    mcm_sensitive(false);
    XtPopup(shell, XtGrabNone);
    if (XtIsRealized(shell)) XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

void Build_Dialogue() { BuildJob(nullptr, nullptr, nullptr); }

int press_enter() {
    found_errors = 0;
    clear_once_flags();
    if (!shell) return 0;
    for (auto &row : basic_rows) {
        if (!row.widget || row.kind == ROW_LIST) continue;
        Widget t = input_of(row);
        if (!t) continue;
        std::string text = text_of(t);
        // An editable combo box commits its typed text like a field.
        row.setter(row.kind == ROW_EDITABLE && text == " " ? "" : text.c_str());
    }
    for (auto &row : limit_rows)
        if (row.widget) row.setter(text_of(row.widget).c_str());
    for (auto &row : node_rows)
        if (row.widget) row.setter(text_of(row.widget).c_str());
    for (auto &row : zb_rows)
        if (row.widget) row.setter(text_of(row.widget).c_str());
    for (auto *table : {req_rows, prf_rows})
        for (int i = 0; i < 12; ++i)
            if (table[i].widget) table[i].setter(text_of(table[i].widget).c_str());
    for (auto &row : ckpt_rows)
        if (row.widget) row.setter(text_of(row.widget).c_str());
    network_commit();
    clear_once_flags();
    return 0;
}

void Set_Fields() {
    if (!shell) return;
    Builder_Clear();
    const BuilderProc &p = *BuilderProcs;
    for (auto &row : basic_rows) {
        if (!row.widget) continue;
        std::string v = row.get(p);
        if (row.kind == ROW_LIST || row.kind == ROW_EDITABLE)
            set_combo(row, v);
        else
            XmTextFieldSetString(row.widget, const_cast<char *>(v.c_str()));
    }
    for (auto &row : limit_rows)
        XmTextFieldSetString(row.widget, const_cast<char *>(row.get(p).c_str()));
    for (auto &row : node_rows)
        XmTextFieldSetString(row.widget, const_cast<char *>(row.get(p).c_str()));
    for (auto &row : zb_rows)
        XmTextFieldSetString(row.widget, const_cast<char *>(row.get(p).c_str()));
    for (auto *table : {req_rows, prf_rows})
        for (int i = 0; i < 12; ++i)
            XmTextFieldSetString(table[i].widget, const_cast<char *>(table[i].get(p).c_str()));
    for (auto &row : ckpt_rows)
        XmTextFieldSetString(row.widget, const_cast<char *>(row.get(p).c_str()));
    set_toggles();
    set_group(zb_groups[0], p.zb_request);
    set_group(zb_groups[1], p.zb_connection);
    set_group(zb_groups[2], p.zb_rotate);
    set_zb_sensitivity(p.zb_request);
    set_mcm_toggles();
    network_show_step();
    resources_show_step();
    job_type_sensitivity(p.job_type_code);
    press_enter();
}

void BuildNext(Widget, XtPointer, XtPointer) {
    if (!BuilderProcs->next_step) {
        error_dialog("This is the last step");
        return;
    }
    press_enter();
    builder_goto_step(Step_Num + 1);
    Set_Fields();
}

void BuildPrevious(Widget, XtPointer, XtPointer) {
    if (!BuilderProcs->prev_step) {
        error_dialog("This is the first step");
        return;
    }
    press_enter();
    builder_goto_step(Step_Num - 1);
    Set_Fields();
}

void BuildLast(Widget, XtPointer, XtPointer) {
    if (!BuilderProcs->next_step) {
        info_dialog("last_step", "This is the last step.");
        return;
    }
    press_enter();
    builder_goto_step(Total_Num_Steps);
    Set_Fields();
}

void check_step_num(const char *text) {
    char *end = nullptr;
    long n = text ? strtol(text, &end, 10) : 0;
    if (!text || end == text || n < 1 || n > Total_Num_Steps) {
        error_dialog("Step Number is out of range.");
        return;
    }
    // Typed text reaches the step being left before any move.
    press_enter();
    builder_goto_step(static_cast<int>(n));
    Set_Fields();
}

void BuildGet(Widget, XtPointer, XtPointer) { tkPrompt("Get Step", "", check_step_num, false); }

void BuildNum(Widget, XtPointer, XtPointer) {
    info_dialog("num_step", "Currently displaying Step # " + std::to_string(Step_Num));
}

void BuildName(Widget, XtPointer, XtPointer) {
    tkPrompt("Set Job Name", First_Proc ? First_Proc->job_name : "", cmdSetJobName, false);
}

void BuildAdd(Widget, XtPointer, XtPointer) {
    press_enter();
    Builder_Clear();
    builder_add_step();
    set_toggles();
}

void BuildAddFirst(Widget, XtPointer, XtPointer) {
    press_enter();
    Builder_Clear();
    builder_add_first_step();
}

void BuildDelete(Widget, XtPointer, XtPointer) {
    message_dialog("warning", "Attention", "Do you really want to delete this step?",
                   really_delete);
}

void BuildNewJob(Widget, XtPointer, XtPointer) {
    message_dialog("warning", "Attention",
                   "The current job will not be automatically saved. Continue?", new_job);
}

void Build_Dialogue_Clear(Widget, XtPointer, XtPointer) {
    int type = BuilderProcs->job_type_code;
    Builder_Clear();
    found_adapter = conv_zvs_user = conv_adapter = 0;
    freeProc(*BuilderProcs);
    Init_Proc(*BuilderProcs);
    cmdSetJobType(type);
    cmdSetNotification(1);
    cmdSetCheckpoint(0);
    cmdSetRestart(0);
    cmdSetRestartCkpt(-1);
    cmdSetSameNodes(-1);
    BuilderProcs->blocking_mode = 0;
    cmdSetNodeModel(0);
    cmdSetCoschedule(0);
}

void Build_Dialogue_Defaults(Widget, XtPointer, XtPointer) {
    // A configured skeleton file gives the defaults when it can be read.
    if (app_data.skelfile && *app_data.skelfile) {
        if (build_restore(app_data.skelfile, 1)) {
            Set_Fields();
            return;
        }
        xmiroz_dprintf_nls(MSG_NLS, 33, 223, "2539-144 Cannot read the default file, %1$s.\n",
                           app_data.skelfile);
    }
    auto put = [](const char *name, const std::string &value) {
        for (auto &row : basic_rows) {
            if (strcmp(row.name, name) != 0) continue;
            if (row.widget) XmTextFieldSetString(row.widget, const_cast<char *>(value.c_str()));
            row.setter(value.c_str());
        }
    };
    put("Stdin", "/dev/null");
    put("Stdout", "/dev/null");
    put("Stderr", "/dev/null");
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) put("Workdir", cwd);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    put("NotifyUser", (MyUserName.empty() ? current_login_name() : MyUserName) + "@" + host);
    put("Class", builder_info.default_class);
    set_default_toggles();
    cmdSetNotification(1);
    cmdSetCheckpoint(0);
    cmdSetRestart(0);
    cmdSetRestartCkpt(-1);
    cmdSetSameNodes(-1);
    cmdSetNodeModel(0);
    cmdSetCoschedule(0);
    BuilderProcs->zb_request = 0;
    for (auto &row : basic_rows)
        if (strcmp(row.name, "BulkXfer") == 0 && row.widget) set_combo(row, "");
    cmdSetBulkXfer("");
}
