#include "miroz_monitor/menus.h"

#include <Xm/CascadeB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SeparatoG.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include <vector>

#include "coremz/runtime/Nls.h"
#include "miroz_monitor/action.h"
#include "miroz_monitor/appdata.h"
#include "miroz_monitor/builder.h"
#include "miroz_monitor/job.h"
#include "miroz_monitor/job_actions.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/machine_popups.h"
#include "miroz_monitor/machine_report.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/xldprintf.h"

namespace {

std::vector<Widget> admin_pulldowns;

void job_refresh_cb(Widget, XtPointer, XtPointer) { JobRefresh(); }
void host_refresh_cb(Widget, XtPointer, XtPointer) { HostRefresh(); }
void debug_set_cb(Widget, XtPointer client, XtPointer) {
    debug_toggle(*static_cast<const uint64_t *>(client));
}

const uint64_t d_always = 0x1, d_noheader = 0x2, d_termlog = 0x4, d_xdr = 0x400, d_malloc = 0x800,
               d_load = 0x1000, d_proc = 0x4000, d_fulldebug = 0x20000, d_files = 0x40000,
               d_stanzas = 0x80000, d_gui_debug = 0x100000;

#define END \
    { 0, nullptr, MENU_BUTTON, nullptr, 0, nullptr }
#define CD(p) reinterpret_cast<long>(p)

const MenuItem file_menu[] = {
    {0, "Build_Job", MENU_BUTTON, BuildJob, 0, nullptr},
    {0, "Submit_Job", MENU_BUTTON, BuildSubmit, 0, nullptr},
    {0x9000 | ITEM_FULL_ONLY, "Reservations", MENU_BUTTON, MainReserv, 0, nullptr},
    {0, "Sep", MENU_SEPARATOR, nullptr, 0, nullptr},
    {0, "Exit", MENU_BUTTON, MainQuit, 0, nullptr},
    END,
};
const MenuItem job_refresh_menu[] = {
    {0, "Jobs", MENU_BUTTON, job_refresh_cb, 0, nullptr},
    {0, "Auto", MENU_BUTTON, MainAutoJob, 0, nullptr},
    {0, "Sep", MENU_SEPARATOR, nullptr, 0, nullptr},
    {0, "All", MENU_BUTTON, MainRefresh, 0, nullptr},
    END,
};
const MenuItem machine_refresh_menu[] = {
    {0, "Machines", MENU_BUTTON, host_refresh_cb, 0, nullptr},
    {0, "Auto", MENU_BUTTON, MainAutoHost, 0, nullptr},
    {0, "Sep", MENU_SEPARATOR, nullptr, 0, nullptr},
    {0, "All", MENU_BUTTON, MainRefresh, 0, nullptr},
    END,
};
const MenuItem preempt_methods[] = {
    {0, "Suspend", MENU_BUTTON, JobModify, 10, nullptr},
    {0, "Vacate", MENU_BUTTON, JobModify, 11, nullptr},
    {0, "Remove", MENU_BUTTON, JobModify, 12, nullptr},
    {0, "SysHold", MENU_BUTTON, JobModify, 13, nullptr},
    {0, "UserHold", MENU_BUTTON, JobModify, 14, nullptr},
    END,
};
const MenuItem job_admin_menu[] = {
    {0x8000, "Favor_User", MENU_BUTTON, JobOrderUser, 0, nullptr},
    {0x8000, "End_Favor_User", MENU_BUTTON, JobOrderUser, 1, nullptr},
    {0x8000, "Favor_Job", MENU_BUTTON, JobOrderProc, 0, nullptr},
    {0x8000, "End_Favor_Job", MENU_BUTTON, JobOrderProc, 1, nullptr},
    {0, "Set_SysHold", MENU_BUTTON, JobHold, 1, nullptr},
    {0, "Release", MENU_BUTTON, JobHold, 2, nullptr},
    {0xa400, "Preempt", MENU_BUTTON, JobModify, 1, nullptr},
    {0x8800, "Preempt", MENU_CASCADE, nullptr, 0, preempt_methods},
    {0xac00, "Unpreempt", MENU_BUTTON, JobModify, 2, nullptr},
    {0x8400, "NoPreempt", MENU_BUTTON, JobModify, 3, nullptr},
    {0xa800, "NoPreempt", MENU_BUTTON, JobModify, 5, nullptr},
    {0x8400, "AllowPreempt", MENU_BUTTON, JobModify, 4, nullptr},
    {0xa800, "AllowPreempt", MENU_BUTTON, JobModify, 6, nullptr},
    {0x8000, "ExtendWall", MENU_BUTTON, JobModifyField, MOD_EXTEND_WALL, nullptr},
    {0x8000, "ModifyQSysprio", MENU_BUTTON, JobModifyField, MOD_QSYSPRIO, nullptr},
    {0xc000, "MoveJob", MENU_BUTTON, JobMove, 0, nullptr},
    END,
};
const MenuItem job_modify_zb[] = {
    {0, "Connection", MENU_BUTTON, JobModifyField, MOD_ZB_CONNECTION, nullptr},
    {0, "Partition", MENU_BUTTON, JobModifyField, MOD_ZB_PARTITION, nullptr},
    {0, "Rotate", MENU_BUTTON, JobModifyField, MOD_ZB_ROTATE, nullptr},
    {0, "Shape", MENU_BUTTON, JobModifyField, MOD_ZB_SHAPE, nullptr},
    {0, "Size", MENU_BUTTON, JobModifyField, MOD_ZB_SIZE, nullptr},
    {0, "Requirement", MENU_BUTTON, JobModifyField, MOD_ZB_REQUIREMENT, nullptr},
    END,
};
const MenuItem job_modify[] = {
    {0, "ConsCpus", MENU_BUTTON, JobModifyField, MOD_CPUS, nullptr},
    {0, "ConsMemory", MENU_BUTTON, JobModifyField, MOD_MEMORY, nullptr},
    {0, "Class", MENU_BUTTON, JobModifyField, MOD_CLASS, nullptr},
    {0, "Account", MENU_BUTTON, JobModifyField, MOD_ACCOUNT, nullptr},
    {ITEM_ZORBANE, "ZB", MENU_CASCADE, nullptr, 0, job_modify_zb},
    END,
};
const MenuItem job_ckpt[] = {
    {0, "Continue", MENU_BUTTON, JobCkpt, 1, nullptr},
    {0, "Terminate", MENU_BUTTON, JobCkpt, 2, nullptr},
    {0, "Hold", MENU_BUTTON, JobCkpt, 3, nullptr},
    END,
};
const MenuItem job_actions_menu[] = {
    {0, "Cancel", MENU_BUTTON, JobCancel, 0, nullptr},
    {ITEM_FULL_ONLY, "Priority", MENU_BUTTON, JobPriority, 0, nullptr},
    {ITEM_FULL_ONLY, "Hold", MENU_BUTTON, JobHold, 0, nullptr},
    {ITEM_FULL_ONLY, "Release", MENU_BUTTON, JobHold, 2, nullptr},
    {ITEM_FULL_ONLY, "Modify", MENU_CASCADE, nullptr, 0, job_modify},
    {ITEM_FULL_ONLY | ITEM_JAVA, "Checkpoint", MENU_CASCADE, nullptr, 0, job_ckpt},
    {ITEM_FULL_ONLY | ITEM_NOT_REMOTE, "Bind", MENU_BUTTON, JobBind, 0, nullptr},
    {ITEM_FULL_ONLY | ITEM_NOT_REMOTE, "Unbind", MENU_BUTTON, JobUnBind, 0, nullptr},
    {ITEM_NOT_REMOTE, "ExStatus", MENU_BUTTON, JobExStatus, 0, nullptr},
    {0, "Details", MENU_BUTTON, JobDetails, 0, nullptr},
    {ITEM_NOT_REMOTE, "ExDetails", MENU_BUTTON, JobExDetails, 0, nullptr},
    {ITEM_NOT_REMOTE, "Status", MENU_BUTTON, JobStatusReport, 0, nullptr},
    {ITEM_NOT_REMOTE | ITEM_MENU_OPTION, "ResUse", MENU_BUTTON, JobResUse, 0, nullptr},
    {ITEM_ZORBANE, "ZBJob", MENU_BUTTON, JobStatusZB, 0, nullptr},
    {0, "Sep", MENU_SEPARATOR, nullptr, 0, nullptr},
    {0, "Select_All", MENU_BUTTON, JobLineSelect, 0, nullptr},
    {0, "Deselect_All", MENU_BUTTON, JobLineSelect, 1, nullptr},
    END,
};
void job_set_sort_cb(Widget w, XtPointer c, XtPointer d) { JobSetSort(w, c, d); }
const MenuItem job_sort_menu[] = {
    {0, "Set", MENU_BUTTON, job_set_sort_cb, 0, nullptr},
    {0, "Show", MENU_BUTTON, JobShowSort, 0, nullptr},
    END,
};
const MenuItem job_select_all[] = {
    {0, "Running", MENU_BUTTON, JobSelect, 7, nullptr},
    {0, "Idle", MENU_BUTTON, JobSelect, 8, nullptr},
    {0, "Jobs", MENU_BUTTON, JobSelect, 9, nullptr},
    END,
};
const MenuItem job_select_user[] = {
    {0, "Running", MENU_BUTTON, JobSelect, 0, nullptr},
    {0, "Idle", MENU_BUTTON, JobSelect, 1, nullptr},
    {0, "Jobs", MENU_BUTTON, JobSelect, 2, nullptr},
    END,
};
const MenuItem job_select_machines[] = {
    {0, "Running", MENU_BUTTON, JobSelect, 3, nullptr},
    {0, "Idle", MENU_BUTTON, JobSelect, 4, nullptr},
    {0, "All", MENU_BUTTON, JobSelect, 5, nullptr},
    END,
};
const MenuItem job_select_group[] = {
    {0, "Running", MENU_BUTTON, JobSelect, 10, nullptr},
    {0, "Idle", MENU_BUTTON, JobSelect, 11, nullptr},
    {0, "All", MENU_BUTTON, JobSelect, 12, nullptr},
    END,
};
const MenuItem job_select_menu[] = {
    {0, "All", MENU_CASCADE, nullptr, 0, job_select_all},
    {0, "User", MENU_CASCADE, nullptr, 0, job_select_user},
    {0, "Machines", MENU_CASCADE, nullptr, 0, job_select_machines},
    {0, "Group", MENU_CASCADE, nullptr, 0, job_select_group},
    {0, "Job_Id", MENU_BUTTON, JobSelect, 6, nullptr},
    {0, "Show", MENU_BUTTON, JobShowQueryParms, 0, nullptr},
    END,
};
const MenuItem machine_drain[] = {
    {0, "Daemons", MENU_BUTTON, HostControl, 70, nullptr},
    {0, "Schedd", MENU_BUTTON, HostControl, 16, nullptr},
    {0, "Startd", MENU_BUTTON, HostControl, 17, nullptr},
    {0, "StartdByClass", MENU_BUTTON, HostControlClass, 115, nullptr},
    END,
};
const MenuItem machine_resume[] = {
    {0, "Daemons", MENU_BUTTON, HostControl, 82, nullptr},
    {0, "Schedd", MENU_BUTTON, HostControl, 18, nullptr},
    {0, "Startd", MENU_BUTTON, HostControl, 19, nullptr},
    {0, "StartdByClass", MENU_BUTTON, HostControlClass, 116, nullptr},
    END,
};
const MenuItem machine_fair_share_show[] = {
    {0, "ShowALL", MENU_BUTTON, HostFairShareShowALL, 0, nullptr},
    {0, "ShowUG", MENU_BUTTON, HostFairShareShowUG, 0, nullptr},
    END,
};
const MenuItem machine_fair_share[] = {
    {0, "Show", MENU_CASCADE, nullptr, 0, machine_fair_share_show},
    {0, "Save", MENU_BUTTON, HostFairShareSave, 0, nullptr},
    {0, "Restore", MENU_BUTTON, HostFairShareRestore, 0, nullptr},
    {0, "Reset", MENU_BUTTON, HostFairShareReset, 0, nullptr},
    END,
};
const MenuItem machine_zb_status[] = {
    {0, "Info", MENU_BUTTON, HostPopup, 7, nullptr},
    {0, "Details", MENU_BUTTON, HostPopup, 8, nullptr},
    {0, "Base_Partitions", MENU_BUTTON, HostPopup, 9, nullptr},
    {0, "Partitions", MENU_BUTTON, HostPopup, 10, nullptr},
    END,
};
const MenuItem machine_admin_menu[] = {
    {ITEM_NOT_REMOTE, "StartAll", MENU_BUTTON, HostStartAll, 0, nullptr},
    {ITEM_NOT_REMOTE, "Start", MENU_BUTTON, HostControl, 69, nullptr},
    {ITEM_NOT_REMOTE, "StartDrained", MENU_BUTTON, HostControl, 119, nullptr},
    {ITEM_NOT_REMOTE, "Stop", MENU_BUTTON, HostControl, 76, nullptr},
    {ITEM_NOT_REMOTE, "StopAll", MENU_BUTTON, HostStopAll, 0, nullptr},
    {0, "Sep", MENU_SEPARATOR, nullptr, 0, nullptr},
    {ITEM_NOT_REMOTE, "reConfig", MENU_BUTTON, HostControl, 74, nullptr},
    {ITEM_NOT_REMOTE, "Recycle", MENU_BUTTON, HostControl, 75, nullptr},
    {ITEM_NOT_REMOTE | ITEM_JAVA | ITEM_TASK_GUIDES, "ConfigTasks", MENU_BUTTON, StartTG, 0,
     nullptr},
    {0, "Sep", MENU_SEPARATOR, nullptr, 0, nullptr},
    {ITEM_NOT_REMOTE, "Drain", MENU_CASCADE, nullptr, 0, machine_drain},
    {ITEM_NOT_REMOTE, "Flush", MENU_BUTTON, HostControl, 72, nullptr},
    {ITEM_NOT_REMOTE, "Suspend", MENU_BUTTON, HostControl, 85, nullptr},
    {ITEM_NOT_REMOTE, "Resume", MENU_CASCADE, nullptr, 0, machine_resume},
    {ITEM_NOT_REMOTE, "PurgeSchedd", MENU_BUTTON, HostPurge, 0, nullptr},
    {ITEM_NOT_REMOTE, "Capture", MENU_BUTTON, HostCapture, 38, nullptr},
    {ITEM_NOT_REMOTE, "Collect", MENU_BUTTON, HostCollectData, 0, nullptr},
    {ITEM_NOT_REMOTE, "CollectRes", MENU_BUTTON, HostCollectResData, 0, nullptr},
    {ITEM_NOT_REMOTE, "Report", MENU_BUTTON, HostReportData, 0, nullptr},
    {ITEM_NOT_REMOTE, "MoveSpool", MENU_BUTTON, HostMoveSpool, 0, nullptr},
    {ITEM_NOT_REMOTE, "Version", MENU_BUTTON, HostVersion, 0, nullptr},
    {0, "Sep", MENU_SEPARATOR, nullptr, 0, nullptr},
    {ITEM_NOT_REMOTE, "FairShare", MENU_CASCADE, nullptr, 0, machine_fair_share},
    END,
};
const MenuItem machine_actions_menu[] = {
    {0, "Details", MENU_BUTTON, HostPopup, 0, nullptr},
    {0, "Adapter_Details", MENU_BUTTON, HostPopup, 1, nullptr},
    {0, "MCMs", MENU_BUTTON, HostPopup, 2, nullptr},
    {0, "Floating_Resources", MENU_BUTTON, HostPopup, 4, nullptr},
    {0, "Resources", MENU_BUTTON, HostPopup, 3, nullptr},
    {ITEM_LOCAL_CLUSTER, "Cluster_Status", MENU_BUTTON, HostPopup, 5, nullptr},
    {ITEM_LOCAL_CLUSTER, "Cluster_Config", MENU_BUTTON, HostPopup, 6, nullptr},
    {ITEM_NOT_REMOTE, "Find_Central_Manager", MENU_BUTTON, HostFindCM, 0, nullptr},
    {ITEM_NOT_REMOTE, "Find_Miroz_Clients", MENU_BUTTON, HostFindSchedd, 0, nullptr},
    {ITEM_NOT_REMOTE, "Find_Scheduler", MENU_BUTTON, HostFindScheduler, 0, nullptr},
    {ITEM_ZORBANE, "ZB_Status", MENU_CASCADE, nullptr, 0, machine_zb_status},
    {0, "Sep", MENU_SEPARATOR, nullptr, 0, nullptr},
    {0, "SelectAll", MENU_BUTTON, HostLineSelect, 0, nullptr},
    {0, "DeselectAll", MENU_BUTTON, HostLineSelect, 1, nullptr},
    END,
};
void machine_set_sort_cb(Widget w, XtPointer c, XtPointer d) { MachineSetSort(w, c, d); }
const MenuItem machine_sort_menu[] = {
    {0, "Set", MENU_BUTTON, machine_set_sort_cb, 0, nullptr},
    {0, "Show", MENU_BUTTON, MachineShowSort, 0, nullptr},
    END,
};
const MenuItem machine_select_state[] = {
    {0, "Down", MENU_BUTTON, HostSelect, 1, nullptr},
    {0, "Not_Down", MENU_BUTTON, HostSelect, 2, nullptr},
    {0, "Flush", MENU_BUTTON, HostSelect, 3, nullptr},
    {0, "Suspend", MENU_BUTTON, HostSelect, 4, nullptr},
    {0, "Drain", MENU_BUTTON, HostSelect, 5, nullptr},
    {0, "Admin_State", MENU_BUTTON, HostSelect, 6, nullptr},
    {0, "Not_Admin", MENU_BUTTON, HostSelect, 7, nullptr},
    END,
};
const MenuItem machine_select_menu[] = {
    {0, "All", MENU_BUTTON, HostSelect, 8, nullptr},
    {0, "Op_Sys", MENU_BUTTON, HostSelect, 9, nullptr},
    {0, "Arch", MENU_BUTTON, HostSelect, 10, nullptr},
    {0, "State", MENU_CASCADE, nullptr, 0, machine_select_state},
    {0, "Show", MENU_BUTTON, MachineShowQueryParms, 0, nullptr},
    END,
};
const MenuItem message_actions[] = {
    {0, "Clear", MENU_BUTTON, MainClearMessages, 0, nullptr},
    {0, "File", MENU_BUTTON, MainMessageLogging, 0, nullptr},
    {0, "End", MENU_BUTTON, MainMessageNoLogging, 0, nullptr},
    {0, "Snapshot", MENU_BUTTON, MainMessageScreenSave, 0, nullptr},
    END,
};
const MenuItem debug1[] = {
    {0, "Override_Host", MENU_BUTTON, MainDebugOverrideHost, 0, nullptr},
    {0, "Remove_Host", MENU_BUTTON, MainDebugRemoveHost, 0, nullptr},
    {0, "Query_Host", MENU_BUTTON, MainDebugQueryHost, 0, nullptr},
    {0, "Hold_Host", MENU_BUTTON, MainDebugHoldHost, 0, nullptr},
    {0, "Sep", MENU_SEPARATOR, nullptr, 0, nullptr},
    {0, "Restart", MENU_BUTTON, MainRestart, 0, nullptr},
    END,
};
const MenuItem debug2[] = {
    {0, "D_ALWAYS", MENU_BUTTON, debug_set_cb, CD(&d_always), nullptr},
    {0, "D_TERMLOG", MENU_BUTTON, debug_set_cb, CD(&d_termlog), nullptr},
    {0, "D_XDR", MENU_BUTTON, debug_set_cb, CD(&d_xdr), nullptr},
    {0, "D_MALLOC", MENU_BUTTON, debug_set_cb, CD(&d_malloc), nullptr},
    {0, "D_NOHEADER", MENU_BUTTON, debug_set_cb, CD(&d_noheader), nullptr},
    {0, "D_LOAD", MENU_BUTTON, debug_set_cb, CD(&d_load), nullptr},
    {0, "D_PROC", MENU_BUTTON, debug_set_cb, CD(&d_proc), nullptr},
    {0, "D_FULLDEBUG", MENU_BUTTON, debug_set_cb, CD(&d_fulldebug), nullptr},
    {0, "D_STANZAS", MENU_BUTTON, debug_set_cb, CD(&d_stanzas), nullptr},
    {0, "D_FILES", MENU_BUTTON, debug_set_cb, CD(&d_files), nullptr},
    {0, "D_GUI_DEBUG", MENU_BUTTON, debug_set_cb, CD(&d_gui_debug), nullptr},
    END,
};
void help_cb(Widget, XtPointer client, XtPointer) {
    tkHelp(static_cast<int>(reinterpret_cast<long>(client)));
}

// clang-format off
const MenuItem job_help[] = {
    {0, "Overview", MENU_BUTTON, help_cb, 1, nullptr},
    {0, "File", MENU_BUTTON, help_cb, 2, nullptr},
    {ITEM_FULL_ONLY, "Actions", MENU_BUTTON, help_cb, 3, nullptr},
    {ITEM_SUBMIT_ONLY, "Actions", MENU_BUTTON, help_cb, 153, nullptr},
    {0, "Refresh", MENU_BUTTON, help_cb, 4, nullptr},
    {0, "Sort", MENU_BUTTON, help_cb, 5, nullptr},
    {0, "Select", MENU_BUTTON, help_cb, 6, nullptr},
    {ITEM_FULL_ONLY, "Admin", MENU_BUTTON, help_cb, 8, nullptr},
    END,
};
const MenuItem machine_help[] = {
    {0, "Overview", MENU_BUTTON, help_cb, 1, nullptr},
    {0, "File", MENU_BUTTON, help_cb, 9, nullptr},
    {ITEM_FULL_ONLY, "Actions", MENU_BUTTON, help_cb, 10, nullptr},
    {0, "Refresh", MENU_BUTTON, help_cb, 11, nullptr},
    {0, "Sort", MENU_BUTTON, help_cb, 12, nullptr},
    {0, "Select", MENU_BUTTON, help_cb, 154, nullptr},
    {ITEM_FULL_ONLY, "Admin", MENU_BUTTON, help_cb, 13, nullptr},
    END,
};
const MenuItem message_help[] = {
    {0, "File", MENU_BUTTON, help_cb, 57, nullptr},
    {0, "Actions", MENU_BUTTON, help_cb, 14, nullptr},
    END,
};

#define USER(flag, cb)                                                                    \
    {flag, "Option1", MENU_BUTTON, cb, 1, nullptr}, {flag, "Option2", MENU_BUTTON, cb, 2, nullptr}, \
        {flag, "Option3", MENU_BUTTON, cb, 3, nullptr},                                        \
        {flag, "Option4", MENU_BUTTON, cb, 4, nullptr},                                        \
        {flag, "Option5", MENU_BUTTON, cb, 5, nullptr},                                        \
        {flag, "Option6", MENU_BUTTON, cb, 6, nullptr},                                        \
        {flag, "Option7", MENU_BUTTON, cb, 7, nullptr},                                        \
        {flag, "Option8", MENU_BUTTON, cb, 8, nullptr},                                        \
        {flag, "Option9", MENU_BUTTON, cb, 9, nullptr},                                        \
        {flag, "Option10", MENU_BUTTON, cb, 10, nullptr}
const MenuItem user_job_menu[] = {
    USER(ITEM_USER_JOB, UserJobDefined),
    END,
};
const MenuItem user_machine_menu[] = {
    USER(ITEM_USER_MACHINE, UserMachineDefined),
    END,
};
#undef USER

const MenuBarEntry job_bar[] = {
    {0, "File", file_menu},
    {0, "Actions", job_actions_menu},
    {0, "Refresh", job_refresh_menu},
    {0, "Sort", job_sort_menu},
    {0, "Select", job_select_menu},
    {8 | 0x40, "Admin", job_admin_menu},
    {0x10, "User", user_job_menu},
    {4, "Help", job_help},
    {0, nullptr, nullptr},
};
const MenuBarEntry machine_bar[] = {
    {0, "File", file_menu},
    {0x40, "Actions", machine_actions_menu},
    {0, "Refresh", machine_refresh_menu},
    {0, "Sort", machine_sort_menu},
    {0, "Select", machine_select_menu},
    {8 | 0x40, "Admin", machine_admin_menu},
    {0x20 | 0x40, "User", user_machine_menu},
    {4, "Help", machine_help},
    {0, nullptr, nullptr},
};
const MenuBarEntry message_bar[] = {
    {0, "Actions", message_actions},
    {4, "Help", message_help},
    {0, nullptr, nullptr},
};
// clang-format on

#undef END
#undef CD

bool is(const std::string &type, const char *name) { return strcasecmp(type.c_str(), name) == 0; }

Widget build_pulldown(Widget parent, const std::string &name, const MenuItem *items,
                      const MenuContext &c) {
    Widget pane = XmCreatePulldownMenu(parent, const_cast<char *>("_pulldown"), nullptr, 0);
    if (items[0].name != nullptr && items[0].kind == MENU_TOGGLE)
        XtVaSetValues(pane, XmNradioBehavior, True, nullptr);
    Widget cascade =
        XtVaCreateManagedWidget(name.c_str(), xmCascadeButtonWidgetClass, parent, nullptr);
    if (items[0].name == nullptr) return cascade;
    XtVaSetValues(cascade, XmNsubMenuId, pane, nullptr);
    for (const MenuItem *it = items; it->name != nullptr; it++) {
        if (!item_created(it->flags, c)) continue;
        if ((it->flags & (ITEM_USER_JOB | ITEM_USER_MACHINE)) &&
            (it->client_data < 1 || it->client_data > USER_OPTIONS ||
             !((it->flags & ITEM_USER_JOB) ? app_data.userJob
                                           : app_data.userMachine)[it->client_data - 1]
                  .option))
            continue;
        std::string wname = name + "_" + it->name;
        Widget w;
        switch (it->kind) {
            case MENU_CASCADE:
                w = build_pulldown(pane, wname, it->submenu, c);
                break;
            case MENU_SEPARATOR:
                w = XtVaCreateManagedWidget(wname.c_str(), xmSeparatorGadgetClass, pane, nullptr);
                break;
            case MENU_TOGGLE:
                w = XtVaCreateManagedWidget(wname.c_str(), xmToggleButtonWidgetClass, pane,
                                            nullptr);
                break;
            default:
                w = XtVaCreateManagedWidget(wname.c_str(), xmPushButtonWidgetClass, pane, nullptr);
        }
        XtSetSensitive(w, item_sensitive(it->flags, c) ? True : False);
        if (it->callback != nullptr && it->kind != MENU_SEPARATOR)
            XtAddCallback(w,
                          it->kind == MENU_TOGGLE ? XmNvalueChangedCallback : XmNactivateCallback,
                          it->callback, reinterpret_cast<XtPointer>(it->client_data));
    }
    return cascade;
}

}  // namespace

const MenuBarEntry debug_menus[] = {
    {0, "Debug1", debug1},
    {0, "Debug2", debug2},
    {0, nullptr, nullptr},
};

bool item_created(int flags, const MenuContext &c) {
    if ((flags & ITEM_FULL_ONLY) && c.submit_only) return false;
    if ((flags & ITEM_SUBMIT_ONLY) && !c.submit_only) return false;
    if ((flags & ITEM_LOCAL_CLUSTER) && !c.local_cluster) return false;
    if ((flags & ITEM_TASK_GUIDES) && !c.task_guides) return false;
    const std::string &t = c.scheduler_type;
    switch (flags & ITEM_SCHEDULER) {
        case 0:
            return true;
        case 0x0400:
            return is(t, "GANG");
        case 0x0800:
            return is(t, "BACKFILL");
        case 0x0c00:
            return is(t, "GANG") || is(t, "BACKFILL");
        case 0x2000:
            return is(t, "API");
        case 0x2400:
            return is(t, "GANG") || is(t, "API");
        case 0x2800:
            return is(t, "BACKFILL") || is(t, "API");
        default:
            return !is(t, "MZ_DEFAULT");
    }
}

bool item_sensitive(int flags, const MenuContext &c) {
    bool on = true;
    if (flags & ITEM_JAVA) on = c.java;
    if (flags & ITEM_MENU_OPTION) on = c.menu_option;
    if (flags & ITEM_NOT_REMOTE) on = !c.remote_cluster;
    if (flags & ITEM_ZORBANE) on = c.zorbane;
    return on;
}

bool check_site_active(int kind, const char *widget_name) {
    const char *prefix = kind == 1 ? "userJob_Option" : "userMachine_Option";
    size_t len = strlen(prefix);
    if (widget_name == nullptr || strncmp(widget_name, prefix, len) != 0) return false;
    char *end = nullptr;
    long n = strtol(widget_name + len, &end, 10);
    if (end == widget_name + len || n < 1 || n > USER_OPTIONS) return false;
    const UserOption *options = kind == 1 ? app_data.userJob : app_data.userMachine;
    return options[n - 1].option != 0;
}

const UserOption *user_command(const UserOption *options, XtPointer client) {
    long n = reinterpret_cast<long>(client);
    if (n >= 1 && n <= USER_OPTIONS) return &options[n - 1];
    xmiroz_dprintf(MSG_NLS_STAMP, mzcatgets(33, 137, "2539-021 Unknown pulldown number: %1$d.\n"),
                   static_cast<int>(n));
    return nullptr;
}

const MenuBarEntry *job_menu() { return job_bar; }
const MenuBarEntry *machine_menu() { return machine_bar; }
const MenuBarEntry *message_menu() { return message_bar; }

Widget tkBuildMenubar(Widget parent, const MenuBarEntry *entries, const MenuContext &c) {
    Widget bar = XmCreateMenuBar(parent, const_cast<char *>("menubar"), nullptr, 0);
    for (const MenuBarEntry *e = entries; e->name != nullptr; e++) {
        if ((e->flags & 0x10) && !app_data.userJobPulldown) continue;
        if ((e->flags & 0x20) && !app_data.userMachinePulldown) continue;
        if ((e->flags & 0x40) && c.submit_only) continue;
        Widget cascade = build_pulldown(bar, e->name, e->items, c);
        if (e->flags & 4) XtVaSetValues(bar, XmNmenuHelpWidget, cascade, nullptr);
        if (e->flags & 8) {
            admin_pulldowns.push_back(cascade);
            if (!c.administrator) XtSetSensitive(cascade, False);
        }
    }
    if (c.debug && entries == message_bar)
        for (const MenuBarEntry *e = debug_menus; e->name != nullptr; e++)
            build_pulldown(bar, e->name, e->items, c);
    XtManageChild(bar);
    return bar;
}

void tkSensitizeAdmin(bool on) {
    for (Widget w : admin_pulldowns) XtSetSensitive(w, on ? True : False);
}
