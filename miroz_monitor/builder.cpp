/*
 * Builds the builder window and the submit window on first use and moves job data between the text
 * fields and the step record that BuilderProcs points to. press_enter sends each field's text to
 * its row's setter; Set_Fields goes the other way through the row getters and ends with a
 * press_enter of its own. Navigation commits the step on view, makes another one current and then
 * refills the fields. The row tables, group tables and shells are shared with the other builder
 * sources, and build_dialog must have filled them before a step can be shown.
 */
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
#include "miroz_monitor/builder_internal.h"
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

using namespace builder_detail;

namespace {

#define CD(p) reinterpret_cast<long>(p)
// An entry with a null name marks the end of a menu table, so new items go before it.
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
// help_cb reads its client data as a number for tkHelp, which is why these entries carry 15, 115
// and 116 where the other menus carry 0.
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

// Pairs a widget path with the text shown for it. The path joins menu and item name, as
// "*Tools_Set_Name" does for "Set_Name" under "Tools", so renaming an item in a menu table means
// changing its path here too; a path that finds no widget is skipped and the item keeps the label
// it was built with.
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

// Creates the window's widgets, then the sub-dialogs, then the callbacks between them, and sets
// the defaults last. It reads builder_info for the group choices and the default class, so the
// configuration must be loaded before the call. The shell is not popped up here; BuildJob does
// that.
void build_dialog() {
    shell = XtVaCreatePopupShell("builder", topLevelShellWidgetClass, toplevel, XmNtitle,
                                 "Build a Job", XmNwidth, 720, XmNheight, 820, nullptr);
    tkSetCloseCallback(shell, close_cb);
    // Created unmanaged and managed only after its children exist, so the form lays them out once
    // and not again for each child added.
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
    // With a fraction base of 3, button i spans position i to i + 1: "Save", with i = 1, fills the
    // middle third.
    for (int i = 0; i < 3; ++i) {
        Widget b = XtVaCreateManagedWidget(action_buttons[i].name, xmPushButtonWidgetClass, actions,
                                           XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, i,
                                           XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition,
                                           i + 1, XmNtopAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, nullptr);
        XtAddCallback(b, XmNactivateCallback, action_buttons[i].cb, nullptr);
    }
    XtManageChild(actions);

    // Hangs from the menu bar and ends at 61 of the form's 100 units. The two lower frames start
    // at 62, which leaves a gap of one unit.
    Widget frm1 = XtVaCreateManagedWidget(
        "frm1", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, menubar,
        XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
        XmATTACH_POSITION, XmNbottomPosition, 61, nullptr);
    Widget sw1 = XtVaCreateManagedWidget("sw1", xmScrolledWindowWidgetClass, frm1,
                                         XmNscrollingPolicy, XmAUTOMATIC, nullptr);
    Widget fr1 = XtVaCreateWidget("fr1", xmFormWidgetClass, sw1, nullptr);
    Widget above = nullptr;
    // The widget returned for one row becomes the anchor of the next, so the order of basic_rows
    // is the order on screen. The first row gets a null anchor.
    for (auto &row : basic_rows) above = build_row(fr1, row, above, true);
    XtManageChild(fr1);

    // This frame takes the width up to 66 and frm3 starts at 67. Both rest on the action buttons,
    // so those have to be created before either frame.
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
        // The position in radio_rows picks the line: index 3 still goes to the first, index 4
        // starts the second. Moving an entry in the table can therefore move its group to the
        // other line.
        Widget line = lines[&g - radio_rows < 4 ? 0 : 1];
        Widget box = XtVaCreateManagedWidget(g.name, xmRowColumnWidgetClass, line, XmNorientation,
                                             XmVERTICAL, nullptr);
        fill_group(box, g);
    }
    XtManageChild(fr2);

    Widget frm3 = XtVaCreateManagedWidget(
        "frm3", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 62,
        XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 67, XmNrightAttachment,
        XmATTACH_FORM, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, actions, nullptr);
    Widget fr3 = XtVaCreateWidget("fr3", xmRowColumnWidgetClass, frm3, nullptr);
    // The index i selects the name and the label and is also the client data given to other_cb, so
    // the tables and that callback must agree on the order.
    for (int i = 0; i < 8; ++i) {
        other_buttons[i] =
            XtVaCreateManagedWidget(other_names[i], xmPushButtonWidgetClass, fr3, nullptr);
        set_label(other_buttons[i], other_labels[i]);
        XtAddCallback(other_buttons[i], XmNactivateCallback, other_cb,
                      reinterpret_cast<XtPointer>(static_cast<long>(i)));
    }
    XtManageChild(fr3);
    XtManageChild(form);
    // The sub-dialogs are built up front, before anybody opens them, because Set_Fields writes to
    // the limit, node and similar rows without testing their widgets for null.
    // Build_Dialogue_Defaults at the end of this function can already call Set_Fields.
    build_limits();
    build_nodes();
    build_options_dialogs();
    Build_Network(shell, false);
    Build_Resource_Requirements(shell, other_buttons[3], false);
    // more_cb only looks at whether its client data is null: the 1 here means input files, the
    // null below means output files.
    if (Widget more = XtNameToWidget(shell, "*Cluster_Input"))
        XtAddCallback(more, XmNactivateCallback, more_cb, reinterpret_cast<XtPointer>(1));
    if (Widget more = XtNameToWidget(shell, "*Cluster_Output"))
        XtAddCallback(more, XmNactivateCallback, more_cb, nullptr);
    builder_cluster_set = bldJobSubmitCluster;
    // The two expression dialogs have tables of the same shape. A row with a button gets the
    // feature list when the button's name contains "Feature" and the pool list otherwise, and the
    // row's own text widget travels as client data so that the chosen name lands beside the button
    // pressed.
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
                // An entry of just one blank is not offered as a choice.
                if (g == " ") continue;
                XmString item = xms(g.c_str());
                // Position 0 appends at the end of the list, and True keeps an identical item from
                // being added twice. The box takes its own copy, so the string can be freed right
                // after.
                XmComboBoxAddItem(row.widget, item, 0, True);
                XmStringFree(item);
            }
    if (Widget b = XtNameToWidget(shell, "*Class_Choice"))
        XtAddCallback(b, XmNactivateCallback, class_choices_cb, nullptr);
    if (Widget b = XtNameToWidget(shell, "*MCMopts_Choice"))
        XtAddCallback(b, XmNactivateCallback, mcm_cb, nullptr);

    // These hooks let code outside the window report through its dialogs. They are set ahead of
    // the defaults below, so setters run from there already find them in place.
    builder_error_dialog = writer_error;
    builder_info_dialog = options_info;
    // With which 0 the requirements dialog is opened and the message belongs to it. With 1
    // prf_shell is opened if it exists, and the message is given no particular window. The text is
    // also printed in each case.
    builder_requirement_error = [](int which, const std::string &text) {
        xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str());
        Widget on = which == 0 ? req_shell : nullptr;
        if (which == 1 && prf_shell) XtPopup(prf_shell, XtGrabNone);
        if (on) XtPopup(on, XtGrabNone);
        message_dialog("error", mzcatgets(34, 103, "Error"), text, nullptr, on);
    };
    builder_mcm_sensitive = mcm_sensitive;
    builder_information = information;
    // Has to precede the defaults, which store values into the step behind BuilderProcs.
    builder_steps_init();
    Build_Dialogue_Defaults(nullptr, nullptr, nullptr);
}

}  // namespace

Widget builder_shell() { return shell; }
Widget builder_requirements_shell() { return req_shell; }

// Looks at the lines in pairs and stops one short of the end, so a separator on the last line
// gives nothing and an empty listing gives an empty result.
std::vector<std::string> class_names_of(const std::vector<std::string> &listing) {
    std::vector<std::string> names;
    for (size_t i = 0; i + 1 < listing.size(); ++i) {
        if (listing[i].rfind("==========", 0) != 0) continue;
        const std::string &line = listing[i + 1];
        // A line of 22 characters or fewer holds nothing after the skipped part and gives no name;
        // neither does one with only blanks there.
        if (line.size() <= 22) continue;
        size_t a = line.find_first_not_of(" \t\n", 22);
        if (a == std::string::npos) continue;
        size_t b = line.find_first_of(" \t\n", a);
        // With a at 24 and b at 29 five characters are taken. When no blank follows, b is npos and
        // the name runs to the end of the line.
        names.push_back(line.substr(a, b == std::string::npos ? b : b - a));
    }
    return names;
}
Widget submit_dialog_shell() { return submit_shell; }

// Builds the window on the first call only. Later calls just pop it up again, so the directory
// mask and the cluster chosen earlier are still in force.
void BuildSubmit(Widget, XtPointer, XtPointer) {
    if (!submit_shell) {
        char cwd[PATH_MAX];
        std::string mask = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/*.cmd" : "*.cmd";
        submit_shell = XtVaCreatePopupShell("submit", topLevelShellWidgetClass, toplevel, XmNtitle,
                                            "Submit a Job", nullptr);
        // Closing pops the window down and does not destroy it, so submit_shell and submit_box
        // stay valid for the next BuildSubmit.
        tkSetCloseCallback(submit_shell, [](Widget, XtPointer, XtPointer) {
            if (submit_shell) XtPopdown(submit_shell);
        });
        Arg args[1];
        XmString m = xms(mask.c_str());
        XtSetArg(args[0], XmNdirMask, m);
        submit_box = XmCreateFileSelectionBox(submit_shell, const_cast<char *>("submit"), args, 1);
        XmStringFree(m);
        // The three buttons divide 100 units as 0 to 32, 34 to 66 and 68 to the right edge, with
        // two units between neighbours.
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
        // popdown_cb is handed the address of the shell variable, not the widget itself, just as
        // script_cb does for its Close button.
        XtAddCallback(submit_box, XmNcancelCallback, popdown_cb, &submit_shell);
        XtManageChild(submit_box);
        // The configured cluster is only the starting value, taken while the window is built, so a
        // later choice through Change Cluster is not overwritten when the window is opened again.
        // cmdSubmit passes it to mzsubmit after -X.
        if (app_data.XCluster && *app_data.XCluster) {
            submit_cluster = app_data.XCluster;
            std::string title = "Submit a job to " + submit_cluster + " ";
            XtVaSetValues(submit_shell, XmNtitle, title.c_str(), nullptr);
        }
    }
    XtPopup(submit_shell, XtGrabNone);
}

// The client data is the job type packed into a pointer, so null means type 0. Each call applies
// the type to the current step and refreshes sensitivities and labels, even when the window
// already exists, and then pops it up.
void BuildJob(Widget, XtPointer client, XtPointer) {
    int type = static_cast<int>(reinterpret_cast<long>(client));
    if (!shell) {
        // Must come before build_dialog, which takes the group choices and the default class from
        // what is read here. It runs only while there is no window yet.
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
    // Unmanaging hides the two buttons but keeps the widgets, so a later call finds them again and
    // changes nothing.
    if (api) {
        for (const char *name : {"NodeModel_Block", "NodeModel_TaskGeom"})
            if (Widget t = XtNameToWidget(node_groups[0].widget, name)) XtUnmanageChild(t);
    }
    // The scheduler name is compared without regard to case. MZ_DEFAULT lists four keywords and
    // API two of those; any other name gives no message.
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
        // A single pool is no choice, so the pool buttons say "Choices" only from two pools on,
        // while one feature is enough for theirs. choices_box applies the same limits when a
        // button is pressed.
        for (const char *b : {"*Req_Pool_Choice", "*Prf_Pool_Choice"})
            if (Widget w = XtNameToWidget(d, b))
                set_label(w, builder_info.pool_count <= 1 ? "No Choices" : "Choices");
        for (const char *b : {"*Req_Feature_Choice", "*Prf_Feature_Choice"})
            if (Widget w = XtNameToWidget(d, b))
                set_label(w, builder_info.feature_count == 0 ? "No Choices" : "Choices");
    }
    mcm_sensitive(false);
    XtPopup(shell, XtGrabNone);
    // A window to raise exists only once the shell is realized, hence the test.
    if (XtIsRealized(shell)) XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

void Build_Dialogue() { BuildJob(nullptr, nullptr, nullptr); }

// Sends the fields' text to the setters, including fields of sub-dialogs that are not open. The
// result is 0 on each path: callers that care about errors, such as submit_cb, read found_errors
// afterwards, and it starts from zero here.
int press_enter() {
    found_errors = 0;
    // Cleared before and after the pass, so that nothing marked during one commit carries over
    // into the next.
    clear_once_flags();
    if (!shell) return 0;
    for (auto &row : basic_rows) {
        // List rows hold a picked value and no typed text, so they are left out of this pass.
        if (!row.widget || row.kind == ROW_LIST) continue;
        Widget t = input_of(row);
        if (!t) continue;
        // One blank in an editable box stands for no value: " " reaches the setter as "". In a
        // plain text row the blank is passed on unchanged.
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
    // The arrays turn into pointers inside this list and lose their size, so the row count 12 is
    // written out. Here, in Set_Fields and in build_dialog it must match the tables.
    for (auto *table : {req_rows, prf_rows})
        for (int i = 0; i < 12; ++i)
            if (table[i].widget) table[i].setter(text_of(table[i].widget).c_str());
    for (auto &row : ckpt_rows)
        if (row.widget) row.setter(text_of(row.widget).c_str());
    network_commit();
    clear_once_flags();
    return 0;
}

// Shows the step that is current at the time of the call, so builder_goto_step or a similar change
// must come first. Without a window it does nothing.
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
    // Commits what has just been shown. This also restarts found_errors, so errors counted before
    // a call of Set_Fields do not survive it.
    press_enter();
}

namespace {
// Commits the typed text to the step being left, then shows the step that
// target names (read after the commit).
template <class Target>
void move_to(Target target) {
    press_enter();
    builder_goto_step(target());
    Set_Fields();
}
}  // namespace

// The link to the next step decides whether there is one, while the move itself goes by number. At
// the last step it returns before move_to, so typed text stays in the fields uncommitted.
void BuildNext(Widget, XtPointer, XtPointer) {
    if (!BuilderProcs->next_step) return error_dialog("This is the last step");
    move_to([] { return Step_Num + 1; });
}

void BuildPrevious(Widget, XtPointer, XtPointer) {
    if (!BuilderProcs->prev_step) return error_dialog("This is the first step");
    move_to([] { return Step_Num - 1; });
}

// Steps are numbered from 1, so Total_Num_Steps is itself the number of the last one. Being there
// already is reported as information, not as an error as in BuildNext.
void BuildLast(Widget, XtPointer, XtPointer) {
    if (!BuilderProcs->next_step) return info_dialog("last_step", "This is the last step.");
    move_to([] { return Total_Num_Steps; });
}

// Takes the number at the start of the text: "3" goes to step 3, while "abc" leaves end at the
// start and is refused, as are 0 and numbers above the total. The range is tested on the long, so
// a huge number that strtol caps is refused before it is narrowed to int.
void check_step_num(const char *text) {
    char *end = nullptr;
    long n = text ? strtol(text, &end, 10) : 0;
    if (!text || end == text || n < 1 || n > Total_Num_Steps) {
        error_dialog("Step Number is out of range.");
        return;
    }
    // Typed text reaches the step being left before any move.
    move_to([n] { return static_cast<int>(n); });
}

void BuildGet(Widget, XtPointer, XtPointer) { tkPrompt("Get Step", "", check_step_num, false); }

void BuildNum(Widget, XtPointer, XtPointer) {
    info_dialog("num_step", "Currently displaying Step # " + std::to_string(Step_Num));
}

// The job name is read from the first step, whichever step is on view. Without a first step the
// prompt starts empty.
void BuildName(Widget, XtPointer, XtPointer) {
    tkPrompt("Set Job Name", First_Proc ? First_Proc->job_name : "", cmdSetJobName, false);
}

// The commit must come first, since clearing the fields would otherwise lose what was typed for
// the step on view. Only then is the new step added, and the toggles are set for it; the text
// fields are not refilled through Set_Fields.
void BuildAdd(Widget, XtPointer, XtPointer) {
    press_enter();
    Builder_Clear();
    builder_add_step();
    set_toggles();
}

// Commits before clearing for the same reason as BuildAdd.
void BuildAddFirst(Widget, XtPointer, XtPointer) {
    press_enter();
    Builder_Clear();
    builder_add_first_step();
}

// Nothing is deleted here; the work is in really_delete, which runs when the user confirms.
void BuildDelete(Widget, XtPointer, XtPointer) {
    message_dialog("warning", "Attention", "Do you really want to delete this step?",
                   really_delete);
}

// As with deletion, the job is untouched until the answer calls new_job.
void BuildNewJob(Widget, XtPointer, XtPointer) {
    message_dialog("warning", "Attention",
                   "The current job will not be automatically saved. Continue?", new_job);
}

// Puts the current step back to its initial state but keeps its job type, which is read before the
// record is released and initialised and set again afterwards. new_job relies on this function
// too. It does not call Set_Fields; a caller that wants the values displayed does so itself.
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

// A skeleton file that can be read ends the function once its values are shown. A failed read is
// reported and falls through to the built-in values, which are also used when no file is
// configured.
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
    // Writes to the field and calls the setter as well, because text put into a field alone would
    // not reach the step before the next press_enter. A row without a widget still has its setter
    // called, and a name not in basic_rows does nothing.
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
    // If the current directory cannot be read, the Workdir row is left as it is.
    if (getcwd(cwd, sizeof cwd)) put("Workdir", cwd);
    // gethostname need not end a truncated name with a null, so the buffer starts zeroed and its
    // last byte is kept out of the call. On host "node1", user "user1" gives "user1@node1".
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
    // put writes to a text field, but this row is filled through set_combo, so the box and the
    // setter are handled separately.
    for (auto &row : basic_rows)
        if (strcmp(row.name, "BulkXfer") == 0 && row.widget) set_combo(row, "");
    cmdSetBulkXfer("");
}
