// The job builder's Geometry, Nodes, Limits, Zorbane, MCM, checkpoint and
// expression dialogs and the sub-dialog buttons.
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

namespace {

// The error goes on the geometry shell, so it appears over the dialog whose rows the user has to
// correct, and it has no Help button.
void geometry_message(const std::string &text) {
    builder_error_popup(geometry_shell, text.c_str(), mzcatgets(34, 103, "Error"), true);
}

}  // namespace

// The toggles are set from the current step before the popup, because the dialog is built once and
// would otherwise still show the choices of whichever step was open before.
void mcm_cb(Widget, XtPointer, XtPointer) {
    set_mcm_toggles();
    XtPopup(mcm_shell, XtGrabNone);
}

namespace {

// Gathers one text per node in row order and lets assemble_geometry join them. An empty result
// means failure: its message is shown and the dialog stays up with the typed IDs intact.
void save_geometry_cb(Widget, XtPointer, XtPointer) {
    std::vector<std::string> texts;
    for (Widget w : geometry_rows) texts.push_back(text_of(w));
    std::string message;
    std::string expr = assemble_geometry(texts, &message);
    if (expr.empty()) {
        geometry_message(message);
        return;
    }
    // Setting a text field from the program does not fire its activate callback, so the expression
    // is also handed to cmdSetTaskGeometry; without that call the field would show a geometry the
    // step does not hold.
    XmTextFieldSetString(node_rows[NR_GEOMETRY].widget, const_cast<char *>(expr.c_str()));
    cmdSetTaskGeometry(expr.c_str());
    XtPopdown(geometry_shell);
}

void cancel_geometry_cb(Widget, XtPointer, XtPointer) {
    if (geometry_shell) XtPopdown(geometry_shell);
}

// Receives the node count typed at the prompt and builds a fresh dialog with one task ID row per
// node. Null, empty or non-numeric text parses to 0 and, like a negative number, leaves any
// earlier dialog as it was. With "3" the rows are Node 1 to Node 3, with Save and Cancel beneath
// Node 3.
void set_geometry_nodes(const char *text) {
    long n = text ? strtol(text, nullptr, 10) : 0;
    if (n < 1) return;
    if (geometry_shell) XtDestroyWidget(geometry_shell);
    // The stored inputs are children of the shell just destroyed, so they must go before
    // save_geometry_cb could read them again.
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
        // Row order is node order: save_geometry_cb passes the texts on in this sequence.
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

// The dialog itself is made by set_geometry_nodes, which the prompt calls with the answer, since
// the number of rows is not known before.
void size_geometry_cb(Widget, XtPointer, XtPointer) {
    tkPrompt("Nodes for Custom Geometry", "", set_geometry_nodes, true);
}

}  // namespace

Widget nodes_shell_of() { return nodes_shell; }

// The client data is the address of a shell variable, not the shell itself, so the variable's
// value at the time of the click is used and a null one is ignored.
void popdown_cb(Widget, XtPointer client, XtPointer) {
    if (Widget *w = static_cast<Widget *>(client); w && *w) XtPopdown(*w);
}

namespace {

// A dialog shell with a form and a Close button below what fill builds.
Widget options_dialog(const char *name, const char *title, Widget *holder,
                      Widget (*fill)(Widget form)) {
    *holder = XtVaCreatePopupShell(name, topLevelShellWidgetClass, shell, XmNtitle, title, nullptr);
    Widget form = XtVaCreateWidget(name, xmFormWidgetClass, *holder, nullptr);
    // fill returns the lowest widget it built, and the Close button is attached beneath that one.
    Widget above = fill(form);
    Widget close = XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_WIDGET, XmNtopWidget, above, XmNleftAttachment,
                                           XmATTACH_FORM, nullptr);
    // The holder's address is kept as client data for the life of the button, so it has to be a
    // variable that outlives the dialog, as the global shell pointers do.
    XtAddCallback(close, XmNactivateCallback, popdown_cb, holder);
    XtManageChild(form);
    return *holder;
}

}  // namespace

// Request codes follow the toggles of zb_groups[0], counted from 1: size, shape, existing
// partition. Connection type, memory and requirement apply to size and shape, rotation to shape
// alone. With 3 only the partition name stays open, and with 0 nothing does.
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

// The fill functions are lambdas without captures because options_dialog takes a plain function
// pointer; they reach the row and group tables as globals.
void build_options_dialogs() {
    options_dialog("zb", "Zorbane", &zb_shell, [](Widget form) {
        Widget above = build_group(form, zb_groups[0], nullptr);
        // Relies on the ZR_ values from ZR_SIZE to ZR_PARTITION being consecutive and in the order
        // of zb_rows.
        for (int i = ZR_SIZE; i <= ZR_PARTITION; ++i)
            above = build_row(form, zb_rows[i], above, true);
        above = build_group(form, zb_groups[1], above);
        above = build_group(form, zb_groups[2], above);
        above = build_row(form, zb_rows[ZR_MEMORY], above, true);
        return build_row(form, zb_rows[ZR_REQUIREMENT], above, true);
    });
    // Comes after the dialog is built, since the call returns early while zb_shell is null and
    // needs the row widgets.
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
        // Checkpoint rows have no button, so they are built wide and their inputs reach the right
        // edge.
        for (auto &row : ckpt_rows) above = build_row(form, row, above, false);
        return above;
    });
}

// The MCM groups show the step's options (a group whose option is unset
// shows none).
void set_mcm_toggles() {
    const BuilderProc &p = *BuilderProcs;
    // The options are numbered through all three groups: memory 0 to 2, adapter 3 to 5, allocation
    // 6 and 7. Subtracting a group's base gives the toggle's position, and an unset option comes
    // out negative.
    int values[3] = {p.mcm_mem_option, p.mcm_sni_option - 3, p.mcm_task_option - 6};
    // set_group counts from 1 and takes 0 as none. An adapter option of 4 becomes position 1 and
    // then value 2, which turns on Preferred.
    for (int g = 0; g < 3; ++g) set_group(mcm_groups[g], values[g] < 0 ? 0 : values[g] + 1);
}

void build_nodes() {
    nodes_shell =
        XtVaCreatePopupShell("nodes", topLevelShellWidgetClass, shell, XmNtitle, "Nodes", nullptr);
    Widget form = XtVaCreateWidget("nodes", xmFormWidgetClass, nodes_shell, nullptr);
    Widget above = build_group(form, node_groups[0], nullptr);
    // Covers the rows from minimum nodes to total tasks; the NR_ values must stay consecutive and
    // in the order of node_rows.
    for (int i = NR_MIN; i <= NR_TT; ++i) above = build_row(form, node_rows[i], above, true);
    above = build_group(form, node_groups[1], above);
    above = build_row(form, node_rows[NR_BLOCKING], above, true);
    above = build_row(form, node_rows[NR_GEOMETRY], above, true);
    // The button is made by build_row from the geometry row's entry, so the search has to come
    // after that row. The leading asterisk finds it at any depth, here inside the row's own form.
    if (Widget b = XtNameToWidget(form, "*Create_Geometry"))
        XtAddCallback(b, XmNactivateCallback, size_geometry_cb, nullptr);
    Widget close = XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_WIDGET, XmNtopWidget, above, XmNleftAttachment,
                                           XmATTACH_FORM, nullptr);
    XtAddCallback(close, XmNactivateCallback, close_nodes, nullptr);
    XtManageChild(form);
    // No model is chosen yet, so the model's fields start disabled; under the MZ_DEFAULT scheduler
    // the two node counts stay open. Needs nodes_shell and the row widgets to exist.
    set_node_sensitivity(0);
    // Through this hook the text now in a node row can be read by the row's name, whether or not
    // Enter was pressed in it.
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

// The client data is the button's index, not a pointer to anything, and it follows the order of
// other_names: 0 Nodes, 1 Network, 2 Requirements, 3 Resources, 4 Preferences, 5 Limits, 6 Ckpt, 7
// Zorbane. Reordering that table means changing these numbers too. Nodes, Limits, Ckpt,
// Requirements, Preferences and Zorbane are only popped up here, so their shells must have been
// built before.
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

}  // namespace builder_detail
