// The job builder's field and radio group tables, their rows and
// callbacks, clearing and the sensitivities the fields set.
#include "miroz_monitor/builder_internal.h"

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
#include "miroz_monitor/builder.h"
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

namespace builder_detail {

// Makes a getter that returns a copy of one member. The argument may be a nested path, such as
// account_info.account_no, and the lambda captures nothing, so it can be stored as a plain
// function pointer. It is undefined again after the tables.
#define GET(field) [](const BuilderProc &p) { return p.field; }

namespace {

// The item lists end with a null pointer, which the loops in build_row, set_combo and
// combo_selected_cb stop at. The " " entry is the visible form of "no value": combo_selected_cb
// turns it into an empty string and set_combo turns an empty string back into it.
const char *const hold_items[] = {"user", "system", "usersys", " ", nullptr};
const char *const copyenv_items[] = {" ", "all", "master", nullptr};
const char *const group_items[] = {" ", nullptr};
const char *const nodeusage_items[] = {"shared", "not_shared", "slice_not_shared", " ", nullptr};
const char *const smt_items[] = {" ", "yes", "no", "as_is", nullptr};
// The position of a word here is the number stored in the step, so the order must not change: Yes
// is 1, Mandatory 2 and No 3.
const char *const largepage_items[] = {" ", "Yes", "Mandatory", "No", nullptr};
const char *const bulkxfer_items[] = {" ", "yes", "no", nullptr};
const char *const rset_items[] = {" ", "rset_mcm_affinity", nullptr};

// Accepts the words in any case and stores them in lower case, so "YES" is kept as "yes". Null,
// empty or " " clears the option. Another word is reported and the earlier setting stays.
void cmdSetSMT(const char *v) {
    std::string s = v ? v : "";
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII letters.
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (s.empty() || s == " ") {
        BuilderProcs->smt.clear();
    } else if (s == "yes" || s == "no" || s == "as_is") {
        BuilderProcs->smt = s;
    } else {
        // v cannot be null here, since a null was turned into an empty string and took the first
        // branch.
        xmiroz_dprintf_nls(MSG_NLS, 33, 309,
                           "2539-125 %1$s is not a valid SMT option. It is ignored.\n", v);
    }
}

// Turns the chosen word into its position in largepage_items, so "Mandatory" becomes
// cmdSetLargePage(2). The comparison is exact, and null sets nothing.
void setLargePageText(const char *v) {
    for (int i = 0; largepage_items[i]; ++i)
        if (v && strcmp(v, largepage_items[i]) == 0) cmdSetLargePage(i);
}

// The way back from number to word. The range test keeps a value outside 1 to 3 from indexing past
// the list; such a value shows as blank.
std::string large_page_text(const BuilderProc &p) {
    return p.large_page >= 1 && p.large_page <= 3 ? largepage_items[p.large_page] : " ";
}

}  // namespace

// Each entry ties a widget name and label to the kind of input, the setter that stores a typed
// value, the getter that reads it back from a step, the choices of a combo box and an optional
// button with its label. build_row writes the created widget into the entry and keeps pointers to
// it in callbacks, so the table must stay in place for as long as the widgets live.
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
         // The step holds a list of files and the row shows only the first. The test for an empty
         // list keeps [0] from reading an element that is not there.
         return p.cluster_input_file.empty() ? std::string() : p.cluster_input_file[0];
     },
     nullptr, "Cluster_Input", "More", 269},
    {"ClusterOutput", "Cluster Output File", ROW_TEXT, cluster_out_field,
     [](const BuilderProc &p) {
         // Same rule as for the input files: first entry, or blank when there is none.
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
         // A negative priority means not set and shows blank, while 0 is a real value and shows as
         // "0".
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

// Every row here is a plain text field without choices or button. Builder_Clear counts on that,
// writing to row.widget directly as a text field; a combo box row would need the set_combo path
// used for basic_rows. The values are taken as text because a limit may hold more than digits, as
// in "00:05:00".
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

// The order must match the NR_ indexes, because set_node_sensitivity pairs row i with entry i of
// its own array and build_nodes walks ranges of them. The row names are also keys: node_field
// looks a row up by them.
BuilderField node_rows[] = {
    {"min_nodes", "Min # of Nodes", ROW_DIGITS, cmdSetMinNode,
     [](const BuilderProc &p) {
         // Negative stands for not set, so 0 is still shown as a number.
         return p.node_min >= 0 ? std::to_string(p.node_min) : std::string();
     },
     nullptr, nullptr, nullptr, 183},
    {"max_nodes", "Max # of Nodes", ROW_DIGITS, cmdSetMaxNode,
     [](const BuilderProc &p) {
         // As for the minimum, only a negative count shows blank.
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

// Indexed by the ZR_ values in set_zb_sensitivity and build_options_dialogs, so a row cannot move
// without them. A size of 0 or less counts as not set and shows blank.
BuilderField zb_rows[] = {
    {"size", "# of compute nodes", ROW_DIGITS, cmdSetZBSize,
     [](const BuilderProc &p) { return p.zb_size > 0 ? std::to_string(p.zb_size) : std::string(); },
     nullptr, nullptr, nullptr, 304},
    {"shape", "Shape (XxYxZ)", ROW_SHAPE, cmdSetZBShape,
     [](const BuilderProc &p) {
         // The first dimension alone decides whether a shape is set. Stored values 2, 4 and 8 are
         // shown as "2x4x8", the form in which the row's label asks for them.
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
// The first argument is pasted into setter and button names and the second into member names: Req
// and req give cmdSetReqArchitecture, Req_Pool_Choice and req_arch. The result has twelve rows, a
// number Builder_Clear repeats in its loop, so a row added to the macro must be counted there as
// well.
BuilderField req_rows[] = PART_ROWS(Req, req, "Requirement", "Requirement", cmdSetRequirement, 131);
// The same twelve rows for the preferences, with button names such as Prf_Pool_Choice that differ
// from those of the requirements, so a search by name can tell them apart.
BuilderField prf_rows[] = PART_ROWS(Prf, prf, "Preference", "Preference", cmdSetPreference, 132);
#undef PART_ROWS

// All plain text fields, which Builder_Clear relies on when it empties them. writer_error and
// options_info show this dialog when a message concerns checkpointing.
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

namespace {

// Declared ahead because the JobType entry of radio_rows needs it, while its definition leads to
// job_type_sensitivity, which in turn uses radio_rows.
void set_job_type_from_user(int v);

}  // namespace

// A group's place is its RG_ index and a toggle's place, counted from 0, is the value given to the
// setter. Choosing Never under Notification therefore calls cmdSetNotification(3), and the job
// types are 0 Serial, 1 Parallel, 2 Zorbane and 3 MPICH. Moving a toggle changes what is stored.
// Toggle names must be unique within their group, as radio_entry_cb finds the position by name.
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
// The setters add the base of their group, 0, 3 or 6, to the toggle's position, so Accumulate is
// stored as option 7. set_mcm_toggles subtracts the same bases; adding a toggle to a group shifts
// the ones after it and must be done in both places.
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
// This and the other shells are null until their dialog is built. Several functions, among them
// set_zb_sensitivity and set_node_sensitivity, test for that and do nothing, so they may be called
// before the dialogs exist.
Widget zb_shell = nullptr;
Widget mcm_shell = nullptr;
Widget ckpt_shell = nullptr;
Widget req_shell = nullptr;
Widget prf_shell = nullptr;
Widget nodes_shell = nullptr;
// Unlike the other dialogs this one is destroyed and made again each time a node count is given,
// since its number of rows depends on it.
Widget geometry_shell = nullptr;
// The text inputs of geometry_shell, one per node in node order. They are owned by that shell and
// are not valid after it is destroyed.
std::vector<Widget> geometry_rows;

// The builder's own shell, parent of the dialogs. While it is null, job_type_sensitivity and
// mcm_sensitive return at once and message_dialog falls back to toplevel.
Widget shell = nullptr;
Widget limits_shell = nullptr;
// Holds the buttons in the order of other_names. job_type_sensitivity and other_cb address them by
// number, so the names, labels, help numbers and this array have to be kept in step.
Widget other_buttons[8];
const char *const other_names[] = {"Nodes",       "Network", "Requirements", "Resources",
                                   "Preferences", "Limits",  "Ckpt",         "Zorbane"};
const char *const other_labels[] = {"Nodes",       "Network", "Requirements",      "Resources",
                                    "Preferences", "Limits",  "Checkpoint Fields", "Zorbane"};
const int other_help[] = {179, 180, 18, 216, 16, 20, 229, 294};

// The caller owns the result and must release it with XmStringFree.
XmString xms(const char *s) { return XmStringCreateLocalized(const_cast<char *>(s)); }

// Motif keeps its own copy of the label, so the string can be freed as soon as it is set.
void set_label(Widget w, const char *text) {
    XmString s = xms(text);
    XtVaSetValues(w, XmNlabelString, s, nullptr);
    XmStringFree(s);
}

// A message dialog made anew at each use (the previous one of the name
// goes), on the builder.

void message_dialog(const char *name, const char *title, const std::string &text,
                    XtCallbackProc yes, Widget on) {
    // Without an explicit parent the dialog goes on the builder, or on the main window while the
    // builder does not exist.
    Widget parent = on ? on : shell ? shell : toplevel;
    // Motif puts such a dialog in a shell named after it with "_popup" added, so an "error" dialog
    // is found as "error_popup.error".
    std::string path = std::string(name) + "_popup." + name;
    // The shell is destroyed, not just the message box inside it; otherwise an empty shell would
    // be left behind at every use.
    if (Widget old = XtNameToWidget(parent, path.c_str())) XtDestroyWidget(XtParent(old));
    Arg args[2];
    XmString s = xms(text.c_str());
    XtSetArg(args[0], XmNmessageString, s);
    Widget d;
    // The name chooses the kind of dialog as well as naming the widget. A name other than
    // question, error or warning, such as "info" or "Reset_restart", gives an information dialog.
    if (strcmp(name, "question") == 0)
        d = XmCreateQuestionDialog(parent, const_cast<char *>(name), args, 1);
    else if (strcmp(name, "error") == 0)
        d = XmCreateErrorDialog(parent, const_cast<char *>(name), args, 1);
    else if (strcmp(name, "warning") == 0)
        d = XmCreateWarningDialog(parent, const_cast<char *>(name), args, 1);
    else
        d = XmCreateInformationDialog(parent, const_cast<char *>(name), args, 1);
    XmStringFree(s);
    // The title belongs to the enclosing dialog shell, hence the parent of the message box.
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    // Cancel makes sense only where OK does something. Without a yes callback the dialog is a
    // plain notice and OK just closes it.
    if (!yes) XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    if (yes) XtAddCallback(d, XmNokCallback, yes, nullptr);
    XtManageChild(d);
}

void error_dialog(const std::string &text) {
    message_dialog("error", mzcatgets(34, 103, "Error"), text);
}
// Since only a dialog of the same name is replaced, notices under different names can be open side
// by side.
void info_dialog(const char *name, const std::string &text) {
    message_dialog(name, mzcatgets(34, 102, "Information"), text);
}

// Writes the text to the message output and also shows it in a dialog. A place without a dialog of
// its own leaves the parent null, and message_dialog then uses the builder. So does a place whose
// dialog has not been built.
void writer_error(int place, const std::string &text) {
    // The text goes through "%s" because it may contain percent signs, which must not be read as a
    // format.
    xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str());
    Widget on = place == ON_NODES        ? nodes_shell_of()
                : place == ON_CHECKPOINT ? ckpt_shell
                : place == ON_ZORBANE    ? zb_shell
                                         : nullptr;
    // The dialog the check belongs to is shown first, the error on it.
    if (on) XtPopup(on, XtGrabNone);
    message_dialog("error", mzcatgets(34, 103, "Error"), text, nullptr, on);
}

// The information counterpart of writer_error. Only the checkpoint dialog is brought up for it;
// for any other place the notice appears on the builder.
void options_info(int place, const std::string &text) {
    xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str());
    Widget on = place == ON_CHECKPOINT ? ckpt_shell : nullptr;
    if (on) XtPopup(on, XtGrabNone);
    message_dialog("info", mzcatgets(34, 102, "Information"), text, nullptr, on);
}

// Motif returns an allocated copy, which is turned into a string and freed here, so callers have
// nothing to release. A null result reads as empty.
std::string text_of(Widget w) {
    char *t = XmTextFieldGetString(w);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}

// For a combo box row.widget is the box as a whole, so its text child is looked up by name. The
// lookup can give null, which the caller has to test, as set_combo does.
Widget input_of(const BuilderField &row) {
    if (row.kind == ROW_LIST || row.kind == ROW_EDITABLE) {
        Widget text = XtNameToWidget(row.widget, "*Text");
        return text;
    }
    return row.widget;
}

namespace {

// Runs when Enter is pressed in a text row. The client data is the setter function itself, cast
// the way build_row passed it, so both casts must name the same function type.
void text_activate_cb(Widget w, XtPointer client, XtPointer) {
    reinterpret_cast<Setter>(client)(text_of(w).c_str());
}

void combo_selected_cb(Widget w, XtPointer client, XtPointer call) {
    auto *cb = static_cast<XmComboBoxCallbackStruct *>(call);
    auto *row = static_cast<BuilderField *>(client);
    char *text = nullptr;
    // The callback delivers a compound string, which is unparsed to plain text for comparison and
    // storage. When there is none, the value is treated as empty.
    if (cb && cb->item_or_text)
        text = static_cast<char *>(XmStringUnparse(cb->item_or_text, nullptr, XmCHARSET_TEXT,
                                                   XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string value = text ? text : "";
    XtFree(text);
    (void)w;
    if (row->items) {
        bool matched = false;
        for (const char *const *i = row->items; *i; ++i) matched = matched || value == *i;
        // A list row accepts only its own items; anything else is reported and the step keeps its
        // value. An editable row, such as Group, passes on words that are not in its list.
        if (!matched && row->kind == ROW_LIST) {
            xmiroz_dprintf_nls(MSG_NLS, 33, 123,
                               "2539-007 Not a valid selection.  Field is not set.\n");
            return;
        }
    }
    // The blank choice reaches the setter as an empty string, so choosing it under Hold calls
    // cmdSetHold with "".
    row->setter(value == " " ? "" : value.c_str());
}

}  // namespace

void radio_entry_cb(Widget, XtPointer client, XtPointer call) {
    auto *cb = static_cast<XmRowColumnCallbackStruct *>(call);
    auto *group = static_cast<RadioGroup *>(client);
    // Acts only on a real user event with a toggle attached, and the group's setter is not called
    // otherwise.
    if (!cb || !cb->event || !cb->widget) return;
    auto *tb = reinterpret_cast<XmToggleButtonCallbackStruct *>(cb->callbackstruct);
    // One click in a radio box reports two toggles, the one going off and the one coming on. Only
    // the one that is now set may reach the setter, or the old choice would be stored as well.
    if (tb && !tb->set) return;
    // Finds the toggle by its widget name, which fill_group took from the same table, and passes
    // its position counted from 0. Groups valued otherwise adjust it in their own setter, as
    // node_groups does with i + 1.
    for (size_t i = 0; i < group->toggles.size(); ++i)
        if (strcmp(XtName(cb->widget), group->toggles[i].name) == 0)
            group->setter(static_cast<int>(i));
}

// Builds a row as a form with label, input and optional button, and returns the form so that the
// next row can be attached below it. above is null for the first row, which then hangs from the
// top of the parent. The address of row is kept as client data, so it must refer to a table entry
// and not to a temporary.
Widget build_row(Widget parent, BuilderField &row, Widget above, bool narrow) {
    // With a fraction base of 100 the positions below are percentages of the row's width. The form
    // is managed only at the end, when its children are in place, so the layout is not worked out
    // again for each of them.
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
    // Both kinds become a combo box; ROW_LIST allows only choosing an item, while ROW_EDITABLE
    // also lets the user type.
    if (row.kind == ROW_LIST || row.kind == ROW_EDITABLE) {
        Arg args[1];
        XtSetArg(args[0], XmNcomboBoxType,
                 row.kind == ROW_LIST ? XmDROP_DOWN_LIST : XmDROP_DOWN_COMBO_BOX);
        input = XmCreateComboBox(form, const_cast<char *>("input"), args, 1);
        for (const char *const *i = row.items; i && *i; ++i) {
            XmString s = xms(*i);
            // Position 0 means after the last item, which keeps the choices in the order of the
            // table.
            XmComboBoxAddItem(input, s, 0, False);
            XmStringFree(s);
        }
        XtAddCallback(input, XmNselectionCallback, combo_selected_cb, &row);
    } else {
        input = XtVaCreateWidget("input", xmTextFieldWidgetClass, form, nullptr);
        // The setter runs on Enter, not at each keystroke, so a half typed value is not stored.
        XtAddCallback(input, XmNactivateCallback, text_activate_cb,
                      reinterpret_cast<XtPointer>(row.setter));
        // The filters are called before each change to the text, so unsuitable input can be
        // refused as it is typed. ROW_ANY_TEXT gets none, which leaves comments and the
        // requirement and preference expressions unrestricted.
        if (row.kind == ROW_DIGITS)
            XtAddCallback(input, XmNmodifyVerifyCallback, tkDgto, nullptr);
        else if (row.kind == ROW_SHAPE)
            XtAddCallback(input, XmNmodifyVerifyCallback, tkDgtxo, nullptr);
        else if (row.kind == ROW_TEXT)
            XtAddCallback(input, XmNmodifyVerifyCallback, tkAscio, nullptr);
    }
    // A narrow input ends at 80 percent and leaves the last fifth of the row for a button, which
    // is attached between the input and the right edge. A row with a button therefore has to be
    // built narrow.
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
    // A non-null widget marks the row as built; Builder_Clear and node_field pass over rows
    // without one.
    row.widget = input;
    return form;
}

// Shows a value in a combo box. A ROW_LIST row must have an item list, as it is walked here
// without a null test.
void set_combo(const BuilderField &row, const std::string &value) {
    // The empty value is represented in the lists by " ", so that is the item to look for.
    std::string v = value.empty() ? " " : value;
    XmString s = xms(v.c_str());
    if (row.kind == ROW_LIST) {
        // Only items can be selected; an unknown stored word shows blank.
        bool known = false;
        for (const char *const *i = row.items; *i; ++i) known = known || v == *i;
        if (!known) {
            // The first string is released before s is pointed at the blank one, so that the
            // single free at the end covers whichever is left.
            XmStringFree(s);
            s = xms(" ");
        }
        XtVaSetValues(row.widget, XmNselectedItem, s, nullptr);
    } else if (Widget t = input_of(row)) {
        // An editable box takes the text as it is, including words that are not among its items
        // and the empty string.
        XmTextFieldSetString(t, const_cast<char *>(value.c_str()));
    }
    XmStringFree(s);
}

// Values count from 0 here, unlike in set_group. A value that matches no toggle, such as -1, turns
// them all off.
void set_radio(int group, int value) {
    RadioGroup &g = radio_rows[group];
    if (!g.widget) return;
    for (size_t i = 0; i < g.toggles.size(); ++i) {
        Widget t = XtNameToWidget(g.widget, g.toggles[i].name);
        // The last argument suppresses the callbacks. Loading a step into the window must not run
        // the setters, which would write to the step while it is only being shown.
        if (t) XmToggleButtonSetState(t, static_cast<int>(i) == value, False);
    }
}

// Brings the radio groups of the main window and the Nodes dialog in line with the current step.
// BuilderProcs must not be null. The MCM toggles are not included; mcm_cb sets them when that
// dialog opens.
void set_toggles() {
    const BuilderProc &p = *BuilderProcs;
    set_radio(RG_JOBTYPE, p.job_type_code);
    set_radio(RG_NOTIFY, p.notification);
    set_radio(RG_CKPT, p.checkpoint);
    // These options are kept as words. "yes" in any case selects the second toggle, and everything
    // else, including an empty string, shows as No.
    set_radio(RG_RESTART, strcasecmp(p.restart.c_str(), "yes") == 0 ? 1 : 0);
    set_radio(RG_RESTARTCKPT, strcasecmp(p.restart_from_ckpt.c_str(), "yes") == 0 ? 1 : 0);
    set_radio(RG_SAMENODES, strcasecmp(p.restart_on_same_nodes.c_str(), "yes") == 0 ? 1 : 0);
    set_radio(RG_COSCHED, p.coschedule ? 1 : 0);
    // The node model and blocking mode are stored counting from 1, with 0 for none, which is what
    // set_group expects, so they are passed without an offset.
    set_group(node_groups[0], p.node_model);
    set_node_sensitivity(p.node_model);
    set_group(node_groups[1], p.blocking_mode == 0 ? 0 : p.blocking_mode);
}

// Shows the starting choices: notification at completion, and no restart, checkpoint or
// coscheduling. Only the toggles change, since set_radio does not call the setters.
void set_default_toggles() {
    // The distance of g from the start of the table is its group index. Everything is turned off
    // first, so RestartCkpt and SameNodes, which get no default below, end with no toggle on.
    for (auto &g : radio_rows) set_radio(static_cast<int>(&g - radio_rows), -1);
    set_radio(RG_NOTIFY, 1);
    set_radio(RG_RESTART, 0);
    set_radio(RG_CKPT, 0);
    set_radio(RG_COSCHED, 0);
    // The job type is kept from the current step, and is Serial when there is no step.
    set_radio(RG_JOBTYPE, BuilderProcs ? BuilderProcs->job_type_code : 0);
}

// Empties the input widgets of the window and its dialogs. Writing to a text field this way does
// not fire the activate callback, so the fields' setters are not run with empty values. Rows and
// groups that have not been built are skipped.
void Builder_Clear() {
    for (auto &row : basic_rows) {
        if (!row.widget) continue;
        // Combo boxes need set_combo; the text field call used for the other rows works only on a
        // real text field.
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
    // In this list the two tables become plain pointers and lose their length, so the count of 12
    // is written out and must equal the number of rows in PART_ROWS.
    for (auto *table : {req_rows, prf_rows})
        for (int i = 0; i < 12; ++i)
            if (table[i].widget) XmTextFieldSetString(table[i].widget, const_cast<char *>(""));
    for (auto &row : ckpt_rows)
        if (row.widget) XmTextFieldSetString(row.widget, const_cast<char *>(""));
    for (auto &g : zb_groups) set_group(g, 0);
    for (auto &g : mcm_groups) set_group(g, 0);
    // No request type is selected any more, so the Zorbane fields that depend on one are disabled
    // as well.
    set_zb_sensitivity(0);
    set_group(node_groups[0], 0);
    set_group(node_groups[1], 0);
    network_clear();
    resources_clear();
    clear_cluster_files();
    // Comes last and puts the default choices into the radio groups, which the steps above do not
    // touch.
    set_default_toggles();
}

// The sensitivities a job type gives the sub-dialog buttons and the
// checkpoint groups.
void job_type_sensitivity(int type) {
    // Job types outside the four toggles change nothing. Once shell is set, the sub-dialog buttons
    // and both checkpoint groups are expected to exist, as their widgets are used without a
    // further test.
    if (!shell || type < 0 || type > 3) return;
    // Parallel and MPICH jobs both use the Nodes and Network dialogs. A Zorbane job has its own
    // dialog instead and no checkpointing, and a serial job has neither Nodes, Network nor
    // Zorbane.
    bool parallel = type == 1 || type == 3, zorbane = type == 2;
    XtSetSensitive(other_buttons[0], parallel);
    XtSetSensitive(other_buttons[1], parallel);
    XtSetSensitive(other_buttons[7], zorbane);
    XtSetSensitive(radio_rows[RG_CKPT].widget, !zorbane);
    XtSetSensitive(radio_rows[RG_RESTARTCKPT].widget, !zorbane);
    // The checkpoint fields are of use only when checkpointing is on, so the button needs a step
    // whose checkpoint value is not 0, besides a job type other than Zorbane.
    XtSetSensitive(other_buttons[6], !zorbane && BuilderProcs && BuilderProcs->checkpoint != 0);
}

namespace {

// The path taken when the user picks a job type. set_radio does not come through here, so code
// that loads a step has to call job_type_sensitivity itself.
void set_job_type_from_user(int v) {
    // The buttons for Nodes and Network are about to be disabled for a Zorbane job, so a dialog
    // still open from before is taken down and cannot be edited further.
    if (v == 2) close_nodes(nullptr, nullptr, nullptr);
    if (v == 2 && network_shell()) XtPopdown(network_shell());
    // The step is updated before the sensitivities, because job_type_sensitivity reads the
    // checkpoint value from it.
    cmdSetJobType(v);
    job_type_sensitivity(v);
    bldManageCkpt();
}

}  // namespace

// The button sits beside the Rset field and is found by the name given in basic_rows, at any depth
// below the shell.
void mcm_sensitive(bool on) {
    if (!shell) return;
    if (Widget b = XtNameToWidget(shell, "*MCMopts_Choice")) XtSetSensitive(b, on);
}

// Reports the text and turns the Restart toggle to Yes. That is only the display: set_radio does
// not call cmdSetRestart, so the step's own value is left to the caller.
void information(const std::string &text) {
    xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str());
    info_dialog("Reset_restart", text);
    set_radio(RG_RESTART, 1);
}

// Opens the fields that belong to a node model, numbered as the toggles of node_groups[0] from 1;
// 0 means no model. Called when a step is shown and when the user picks a model.
void set_node_sensitivity(int model) {
    if (!nodes_shell) return;
    // The entries are in NR_ order: minimum, maximum, tasks per node, total tasks, blocking,
    // geometry. Model 2, uniform blocking, thus opens the minimum node count and total tasks;
    // model 4 opens only the geometry.
    bool on[6] = {model == 1 || model == 2, model == 1, model == 1,
                  model == 2 || model == 3, model == 3, model == 4};
    // The default scheduler takes the node counts alone, whatever the model.
    bool mz_default = strcasecmp(config_info.scheduler_type.c_str(), "MZ_DEFAULT") == 0;
    // Must follow the array's setup, because it overrides the model for these two entries. The
    // choice of model itself is disabled in the same case.
    if (mz_default) on[NR_MIN] = on[NR_MAX] = true;
    XtSetSensitive(node_groups[0].widget, !mz_default);
    for (int i = 0; i < 6; ++i) XtSetSensitive(node_rows[i].widget, on[i]);
    // The blocking kinds apply only to custom blocking, model 3.
    XtSetSensitive(node_groups[1].widget, model == 3);
    if (Widget b = XtNameToWidget(nodes_shell, "*Create_Geometry")) XtSetSensitive(b, model == 4);
}

void Build_NodeModel(int model) {
    set_node_sensitivity(model);
    cmdSetNodeModel(model);
}

// Only kind 2, Integer, takes a number, so the field is closed for None and Unlimited. The step is
// set even when the dialog does not exist.
void Build_Blocking(int kind) {
    if (nodes_shell) XtSetSensitive(node_rows[NR_BLOCKING].widget, kind == 2);
    cmdSetBlocking(kind);
}

// Returns what the field shows now, including text typed without Enter that has not reached the
// step. An unknown name and a row not yet built both give an empty string.
std::string node_field(const char *name) {
    for (auto &row : node_rows)
        if (strcmp(row.name, name) == 0 && row.widget) return text_of(row.widget);
    return "";
}

// For the groups valued from 1: value 2 turns on the second toggle and 0 turns all off. As in
// set_radio, no callbacks are run, so showing a value does not store it again.
void set_group(RadioGroup &g, int value) {
    if (!g.widget) return;
    for (size_t i = 0; i < g.toggles.size(); ++i)
        if (Widget t = XtNameToWidget(g.widget, g.toggles[i].name))
            XmToggleButtonSetState(t, static_cast<int>(i) + 1 == value, False);
}

void close_nodes(Widget, XtPointer, XtPointer) {
    if (nodes_shell) XtPopdown(nodes_shell);
}

// Puts a label and a radio box into box. The address of g stays with the callback, so g must be an
// entry of a lasting table.
void fill_group(Widget box, RadioGroup &g) {
    Widget label = XtVaCreateManagedWidget(g.name, xmLabelWidgetClass, box, nullptr);
    set_label(label, g.label);
    Widget radio = XmCreateRadioBox(box, const_cast<char *>("input"), nullptr, 0);
    for (const auto &t : g.toggles) {
        Widget tb = XtVaCreateManagedWidget(t.name, xmToggleButtonWidgetClass, radio, nullptr);
        set_label(tb, t.label);
    }
    // One callback on the box serves all its toggles; radio_entry_cb works out which one was
    // pressed.
    XtAddCallback(radio, XmNentryCallback, radio_entry_cb, &g);
    XtManageChild(radio);
    // The radio box is kept, not the outer box, because the toggles are looked up directly beneath
    // it. Disabling the group therefore greys the toggles and leaves the label as it is.
    g.widget = radio;
}

// Returns the outer box, which includes the label, so that what follows is attached below the
// whole group.
Widget build_group(Widget parent, RadioGroup &g, Widget above) {
    Widget box = XtVaCreateManagedWidget(
        g.name, xmRowColumnWidgetClass, parent, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment,
        above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, nullptr);
    fill_group(box, g);
    return box;
}
}  // namespace builder_detail

// An error popup for any given widget, which must not be null because there is no fallback to the
// builder as in message_dialog. The caller decides on the Help button; Cancel is removed, as there
// is nothing to cancel.
void builder_error_popup(Widget on, const char *text, const char *title, bool without_help) {
    // An earlier error on the same widget is destroyed with its shell, so repeated mistakes
    // replace the message and do not pile up windows.
    if (Widget old = XtNameToWidget(on, "error_popup.error")) XtDestroyWidget(XtParent(old));
    XmString s = builder_detail::xms(text);
    Arg args[1];
    XtSetArg(args[0], XmNmessageString, s);
    Widget d = XmCreateErrorDialog(on, const_cast<char *>("error"), args, 1);
    XmStringFree(s);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    if (without_help) XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtManageChild(d);
}
