/*
 * Builds the Motif windows that choose clusters and edit the cluster file pairs, and moves their
 * contents to and from the job data. The selection dialog is made anew at each opening, and its Ok
 * hands one list to either the submit window or the job. The two file windows are made once and
 * kept in a static array; their callbacks tell them apart by the client pointer, non-null meaning
 * input. Saving reads the text rows into the current step's list, then redraws rows and builder
 * field from what was stored.
 */
#include "miroz_monitor/builder_cluster_dialog.h"

#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <vector>

#include "miroz_monitor/builder.h"
#include "miroz_monitor/builder_cluster.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/xlutil.h"

extern std::string submit_cluster;

namespace {

// The caller owns the result and must release it with XmStringFree.
XmString xms(const char *s) { return XmStringCreateLocalized(const_cast<char *>(s)); }

void set_label(Widget w, const std::string &text) {
    XmString s = xms(text.c_str());
    XtVaSetValues(w, XmNlabelString, s, nullptr);
    // The widget keeps its own copy of the label, so the string can be freed here.
    XmStringFree(s);
}

std::string text_of(Widget w) {
    char *t = XmTextFieldGetString(w);
    std::string s = t ? t : "";
    // XmTextFieldGetString returns allocated memory; it is released only after s has copied it.
    // XtFree accepts null.
    XtFree(t);
    return s;
}

void set_text(Widget w, const std::string &text) {
    // A null widget is ignored, so callers can pass a failed name lookup such as builder_field
    // without a builder window.
    if (w) XmTextFieldSetString(w, const_cast<char *>(text.c_str()));
}

// The selection dialog.
Widget shell_of(Widget w) {
    while (w && !XtIsShell(w)) w = XtParent(w);
    // A shell passed in comes back itself; null means no shell was found up to the top.
    return w;
}

void select_ok_cb(Widget w, XtPointer client, XtPointer) {
    Widget launch = shell_of(w);
    bool for_submit = client != nullptr;
    std::vector<bool> set;
    // The flags must stay in the order of cluster_names, since cluster_list_of pairs the two by
    // index. A toggle that is not found counts as not set but still takes its place.
    for (const auto &name : config_info.cluster_names) {
        Widget t = XtNameToWidget(launch, ("*cluster_select_box." + name).c_str());
        set.push_back(t && XmToggleButtonGetState(t));
    }
    Widget any = XtNameToWidget(launch, "*cluster_select_box.any");
    std::string list =
        cluster_list_of(config_info.cluster_names, set, any && XmToggleButtonGetState(any));
    if (for_submit)
        bldSubmitCluster(list.c_str());
    else
        cmdSetCluster(list.c_str());
    // Comes last because the toggles are read through launch. Xt puts off the actual freeing until
    // the running callback has returned.
    XtDestroyWidget(launch);
}

// Only hides the dialog; the widget stays under its parent until bldClusterSelect destroys it at
// the next opening.
void select_cancel_cb(Widget w, XtPointer, XtPointer) { XtPopdown(shell_of(w)); }

// One file window: its popup shell and the two columns that hold local (left) and remote (right)
// text fields. A null shell means the window has not been created yet.
struct FileWindow {
    Widget shell = nullptr;
    Widget left = nullptr, right = nullptr;
};
FileWindow windows[2];  // 0 input, 1 output

// Looks through BuilderProcs at each call, so the result follows the current step; a kept
// reference would still point at the earlier step's list. Only the first count_of(in) entries are
// in use.
std::vector<std::string> &list_of(bool in) {
    return in ? BuilderProcs->cluster_input_file : BuilderProcs->cluster_output_file;
}
int &count_of(bool in) {
    return in ? BuilderProcs->cluster_input_file_count : BuilderProcs->cluster_output_file_count;
}
Widget builder_field(bool in) {
    Widget b = builder_shell();
    return b ? XtNameToWidget(b, in ? "*ClusterInput.input" : "*ClusterOutput.input") : nullptr;
}

// In a file window's column the result is one more than the number of rows, because the heading
// label is a child too. XmNnumChildren is written through the pointer, so n must be a Cardinal.
int children_of(Widget w) {
    Cardinal n = 0;
    XtVaGetValues(w, XmNnumChildren, &n, nullptr);
    return static_cast<int>(n);
}

// Rows are numbered from 1: side 'l' and row 3 look up "*l3". The result is null for a row that
// does not exist, which build_set_cluster_file uses to decide whether to add it.
Widget row_field(FileWindow &fw, char side, int row) {
    char name[32];
    snprintf(name, sizeof name, "*%c%d", side, row);
    return XtNameToWidget(fw.shell, name);
}

// Adds one field to each column, so counting the left column alone gives the row count. The names
// must carry the next free number, as row_field finds fields by name and the columns lay them out
// in creation order.
void build_add_cluster_row(FileWindow &fw, int row, int help) {
    char name[32];
    snprintf(name, sizeof name, "l%d", row);
    Widget l = XtVaCreateManagedWidget(name, xmTextFieldWidgetClass, fw.left, nullptr);
    snprintf(name, sizeof name, "r%d", row);
    Widget r = XtVaCreateManagedWidget(name, xmTextFieldWidgetClass, fw.right, nullptr);
    (void)help;
    (void)l;
    (void)r;
}

// The index counts from 0 as in the list, the widget names from 1, so entry 0 fills l1 and r1. A
// null entry blanks the row.
void build_set_cluster_file(FileWindow &fw, int index, const std::string *entry, int help) {
    if (!row_field(fw, 'l', index + 1)) build_add_cluster_row(fw, index + 1, help);
    auto parts = entry ? cluster_file_parts(*entry) : std::pair<std::string, std::string>();
    set_text(row_field(fw, 'l', index + 1), parts.first);
    set_text(row_field(fw, 'r', index + 1), parts.second);
}

// Shows the step's entries in the rows, emptying the rows after them.
void show_rows(bool in) {
    FileWindow &fw = windows[in ? 0 : 1];
    if (!fw.shell) return;
    // Leaves out the heading label.
    int rows = children_of(fw.left) - 1;
    int count = count_of(in);
    auto &list = list_of(in);
    // Runs to the larger of the two: with 10 rows and 12 entries, rows 11 and 12 are created; with
    // 10 rows and 3 entries, rows 4 to 10 are emptied.
    for (int i = 0; i < rows || i < count; ++i)
        build_set_cluster_file(fw, i,
                               i < count && i < static_cast<int>(list.size()) ? &list[i] : nullptr,
                               in ? 269 : 268);
}

void add_row_cb(Widget, XtPointer client, XtPointer) {
    bool in = client != nullptr;
    FileWindow &fw = windows[in ? 0 : 1];
    // With the label counted, the number of children is already the next row number: a label and
    // 10 rows give 11.
    build_add_cluster_row(fw, children_of(fw.left), in ? 269 : 268);
}

void error_dialog(Widget on, const char *text) { builder_error_popup(on, text); }

// Runs for the Close button. A half-filled row keeps the window open with the typed text in place,
// though the rows before it are already stored and count is changed.
void save_cb(Widget, XtPointer client, XtPointer) {
    bool in = client != nullptr;
    FileWindow &fw = windows[in ? 0 : 1];
    int n = children_of(fw.left);
    if (n > 1) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 1; i < n; ++i)
            rows.push_back({text_of(row_field(fw, 'l', i)), text_of(row_field(fw, 'r', i))});
        int bad = cluster_save_rows(list_of(in), count_of(in), rows);
        if (bad) {
            error_dialog(fw.shell,
                         "2539-128 Full path names for both local and remote files must be "
                         "specified for Cluster input file or Cluster output file.");
            return;
        }
        // Empty rows were dropped on storing, so redrawing moves the later pairs up to match the
        // list.
        show_rows(in);
        int count = count_of(in);
        // The builder field mirrors entry 0 and is emptied when nothing was stored.
        set_text(builder_field(in), count > 0 ? list_of(in)[0] : std::string());
    }
    XtPopdown(fw.shell);
}

// Hides the window without storing. Typed text stays in the fields until Build_Cluster_Files
// redraws them from the list.
void cancel_cb(Widget, XtPointer client, XtPointer) {
    XtPopdown(windows[client != nullptr ? 0 : 1].shell);
}

void help_cb(Widget, XtPointer client, XtPointer) {
    // The client pointer carries the help number itself, not an address.
    tkHelp(static_cast<int>(reinterpret_cast<long>(client)));
}

void create_file_window(bool in) {
    FileWindow &fw = windows[in ? 0 : 1];
    fw.shell = XtVaCreatePopupShell(in ? "clinfile" : "cloutfile", topLevelShellWidgetClass,
                                    builder_shell(), XmNtitle,
                                    in ? "Cluster Input Files" : "Cluster Output Files", nullptr);
    // Created unmanaged and managed at the end, so the form lays out its children once they all
    // exist.
    Widget form =
        XtVaCreateWidget("form", xmFormWidgetClass, fw.shell, XmNfractionBase, 100, nullptr);
    // Must come before the columns, which attach their bottom edge to it.
    Widget actions = XtVaCreateManagedWidget(
        "action_area", xmRowColumnWidgetClass, form, XmNorientation, XmHORIZONTAL,
        XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    // Any non-null value marks the input window; the pointer is never dereferenced.
    XtPointer c = in ? reinterpret_cast<XtPointer>(1) : nullptr;
    long help = in ? 269 : 268;
    struct {
        const char *name, *label;
        XtCallbackProc cb;
        XtPointer client;
    } buttons[] = {{"Close", "Close", save_cb, c},
                   {"Add_Row", "Add a row", add_row_cb, c},
                   {"Cancel", "Cancel", cancel_cb, c},
                   {"Help", "Help", help_cb, reinterpret_cast<XtPointer>(help)}};
    for (const auto &b : buttons) {
        Widget w = XtVaCreateManagedWidget(b.name, xmPushButtonWidgetClass, actions, nullptr);
        set_label(w, b.label);
        XtAddCallback(w, XmNactivateCallback, b.cb, b.client);
    }
    fw.left = XtVaCreateManagedWidget(
        "lrowcolumn", xmRowColumnWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
        XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition,
        50, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, actions, nullptr);
    fw.right = XtVaCreateManagedWidget(
        "rrowcolumn", xmRowColumnWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
        XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, fw.left, XmNrightAttachment,
        XmATTACH_FORM, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, actions, nullptr);
    char label[64];
    snprintf(label, sizeof label, "%-36s", in ? "Copy from local file" : "Copy to local file");
    // The label has to be the first child of each column: it heads the rows, and the row counts
    // rely on exactly one extra child.
    set_label(XtVaCreateManagedWidget("label", xmLabelWidgetClass, fw.left, nullptr), label);
    set_label(XtVaCreateManagedWidget("label", xmLabelWidgetClass, fw.right, nullptr),
              in ? "... to remote file" : "... from remote file");
    XtManageChild(form);
}

}  // namespace

void bldClusterSelect(Widget parent, bool for_submit) {
    // A dialog left behind by Cancel goes first.
    if (Widget old = XtNameToWidget(parent, "launch")) XtDestroyWidget(old);
    Widget launch = XtVaCreatePopupShell("launch", topLevelShellWidgetClass, parent, XmNtitle,
                                         "Select cluster", nullptr);
    Widget dialog = XtVaCreateWidget("cluster_select", xmFormWidgetClass, launch, nullptr);
    Widget frame = XtVaCreateManagedWidget(
        "cluster_select_frame", xmFrameWidgetClass, dialog, XmNtopAttachment, XmATTACH_FORM,
        XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget inner = XtVaCreateManagedWidget("inner", xmRowColumnWidgetClass, frame, nullptr);
    set_label(XtVaCreateManagedWidget("cluster_select_label", xmLabelWidgetClass, inner, nullptr),
              "Select one or more clusters or any");
    Widget box =
        XmCreateSimpleCheckBox(inner, const_cast<char *>("cluster_select_box"), nullptr, 0);
    // Each toggle bears the cluster's name, which is how select_ok_cb finds it again.
    for (const auto &name : config_info.cluster_names)
        XtVaCreateManagedWidget(name.c_str(), xmToggleButtonWidgetClass, box, nullptr);
    XtVaCreateManagedWidget("any", xmToggleButtonWidgetClass, box, nullptr);
    XtManageChild(box);
    Widget actions =
        XtVaCreateManagedWidget("action_area", xmRowColumnWidgetClass, dialog, XmNorientation,
                                XmHORIZONTAL, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                                frame, XmNleftAttachment, XmATTACH_FORM, nullptr);
    Widget ok = XtVaCreateManagedWidget("Ok", xmPushButtonWidgetClass, actions, nullptr);
    // Non-null client data sends the list to bldSubmitCluster, null to cmdSetCluster.
    XtAddCallback(ok, XmNactivateCallback, select_ok_cb,
                  for_submit ? reinterpret_cast<XtPointer>(1) : nullptr);
    Widget cancel = XtVaCreateManagedWidget("Cancel", xmPushButtonWidgetClass, actions, nullptr);
    XtAddCallback(cancel, XmNactivateCallback, select_cancel_cb, nullptr);
    Widget help = XtVaCreateManagedWidget("Help", xmPushButtonWidgetClass, actions, nullptr);
    XtAddCallback(help, XmNactivateCallback, help_cb, reinterpret_cast<XtPointer>(265));
    XtManageChild(dialog);
    XtPopup(launch, XtGrabNone);
}

void bldSubmitCluster(const char *list) {
    submit_cluster.clear();
    // Null just clears the list and leaves the window alone; an empty string goes on and sets the
    // plain "Submit a job" title.
    if (!list) return;
    submit_cluster = list;
    if (Widget w = submit_dialog_shell()) {
        XtVaSetValues(w, XmNtitle, cluster_submit_title(submit_cluster).c_str(), nullptr);
        XtPopdown(w);
        XtPopup(w, XtGrabNone);
    }
}

void bldJobSubmitCluster(const std::string &list) {
    Widget b = builder_shell();
    Widget submit = b ? XtNameToWidget(b, "*Submit") : nullptr;
    if (!submit) return;
    set_label(submit, cluster_submit_label(list));
    // XtPopup would realize and show a builder that has not been displayed yet, so only a realized
    // one is popped down and up again.
    if (XtIsRealized(b)) {
        XtPopdown(b);
        XtPopup(b, XtGrabNone);
    }
}

void Build_Cluster_Files(bool in) {
    // Entry 0 is what the builder field holds.
    if (Widget f = builder_field(in)) (in ? cmdSetClusterIn : cmdSetClusterOut)(text_of(f).c_str());
    FileWindow &fw = windows[in ? 0 : 1];
    if (!fw.shell) {
        create_file_window(in);
        int rows = static_cast<int>(list_of(in).size());
        // A new window starts with at least 10 rows, or more if the list or its count is larger.
        // Later openings reuse the window, and show_rows adds what is missing.
        if (rows < 10) rows = 10;
        if (count_of(in) > rows) rows = count_of(in);
        for (int i = 1; i <= rows; ++i) build_add_cluster_row(fw, i, in ? 269 : 268);
    }
    show_rows(in);
    XtPopup(fw.shell, XtGrabNone);
}

void cluster_in_field(const char *text) {
    cmdSetClusterIn(text);
    // Blank text removes entry 0 and the next one moves up, so the field must show it: clearing
    // with /l/1, /l/2 and /l/3 stored leaves the field on the /l/2 pair. With no entries left the
    // field is not touched.
    if (count_of(true) > 0 && (!text || !*text || std::string(text) == " "))
        set_text(builder_field(true), list_of(true)[0]);
    // Does nothing until the window has been created.
    show_rows(true);
}

// Works as cluster_in_field does, on the output list and its field.
void cluster_out_field(const char *text) {
    cmdSetClusterOut(text);
    if (count_of(false) > 0 && (!text || !*text || std::string(text) == " "))
        set_text(builder_field(false), list_of(false)[0]);
    show_rows(false);
}

void clear_cluster_files() {
    for (auto &fw : windows) {
        if (!fw.shell) continue;
        // Includes the label, so counting from 1 to below this reaches the last row. Only the text
        // fields are emptied; the stored lists and counts stay as they are.
        int rows = children_of(fw.left);
        for (int i = 1; i < rows; ++i) {
            set_text(row_field(fw, 'l', i), "");
            set_text(row_field(fw, 'r', i), "");
        }
    }
}

Widget cluster_files_window(bool in) { return windows[in ? 0 : 1].shell; }
