/*
 * Runs a Motif window with one text field per row of Resources_array, through which the user edits
 * the current step's resources. Build_Resource_Requirements creates the window once and keeps it
 * for later calls. Text travels from the step's statement through the rows into the fields in
 * resources_show_step, and back through the rows into the step in save_cb. Fields and rows are
 * paired by index, so the rows must keep their number and order once the window exists.
 */
#include "miroz_monitor/builder_resources_dialog.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <string>
#include <vector>

#include "miroz_monitor/builder_resources.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/util.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// Also the sign that the dialog is built: once it is set, Build_Resource_Requirements no longer
// remakes the rows from builder_info.
Widget window = nullptr;
std::vector<Widget> fields;  // one per row of Resources_array
bool called = false;

// The caller owns the returned string and releases it with XmStringFree.
XmString xms(const char *s) { return XmStringCreateLocalized(const_cast<char *>(s)); }

void set_label(Widget w, const char *text) {
    XmString s = xms(text);
    XtVaSetValues(w, XmNlabelString, s, nullptr);
    XmStringFree(s);
}

// Motif names the shell of such a dialog after the dialog with "_popup" added, so this path finds
// an earlier box of the same name. Its shell is destroyed first, which keeps repeated errors from
// piling up boxes.
void message(Widget on, const char *name, const char *title, const std::string &text) {
    std::string path = std::string(name) + "_popup." + name;
    if (Widget old = XtNameToWidget(on, path.c_str())) XtDestroyWidget(XtParent(old));
    XmString s = xms(text.c_str());
    Arg args[1];
    XtSetArg(args[0], XmNmessageString, s);
    Widget d = strcmp(name, "error") == 0
                   ? XmCreateErrorDialog(on, const_cast<char *>(name), args, 1)
                   : XmCreateInformationDialog(on, const_cast<char *>(name), args, 1);
    XmStringFree(s);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    // Managing the child of a dialog shell also pops the shell up, so the title and buttons are
    // settled before this.
    XtManageChild(d);
}

void rows_from_fields() {
    for (size_t i = 0; i < fields.size() && i < Resources_array.size(); ++i) {
        // XmTextFieldGetString returns a copy that has to be freed with XtFree.
        char *t = XmTextFieldGetString(fields[i]);
        Resources_array[i].value = t ? t : "";
        XtFree(t);
    }
}

void fields_from_rows() {
    for (size_t i = 0; i < fields.size() && i < Resources_array.size(); ++i)
        XmTextFieldSetString(fields[i], const_cast<char *>(Resources_array[i].value.c_str()));
}

// A refused value leaves the window open with the typed text intact and the step unchanged, so the
// user can correct it. Only a statement that passed reaches cmdSetResources.
void save_cb(Widget, XtPointer, XtPointer) {
    rows_from_fields();
    std::string text, error;
    if (!resources_text_of_rows(text, error)) {
        found_errors = 1;
        message(window, "error", "Error", error);
        return;
    }
    cmdSetResources(text.c_str());
    XtPopdown(window);
}

// Reloads the fields from the step before hiding the window, so abandoned typing does not reappear
// at the next opening.
void cancel_cb(Widget, XtPointer, XtPointer) {
    resources_show_step();
    XtPopdown(window);
}

void help_cb(Widget, XtPointer, XtPointer) { tkHelp(217); }

}  // namespace

Widget resources_shell() { return window; }

void Build_Resource_Requirements(Widget parent, Widget button, bool show) {
    bool first = !called;
    called = true;
    // Until the dialog exists the rows follow the configuration read last.
    if (!window) resources_rows_init();
    if (Resources_array.empty()) {
        if (button) set_label(button, "No Resources");
        if (window) XtPopdown(window);
        if (!first && show)
            message(parent, "No Resources defined", "Information",
                    "There are no consumable machine or floating resources defined.");
        return;
    }
    if (!window) {
        window = XtVaCreatePopupShell("resources", topLevelShellWidgetClass, parent, XmNtitle,
                                      "Resources", nullptr);
        // Created unmanaged and managed only once its children exist, so the rows are laid out
        // together.
        Widget form = XtVaCreateWidget("resources", xmFormWidgetClass, window, nullptr);
        Widget above = nullptr;
        for (const auto &r : Resources_array) {
            // The label marks a resource the cluster does not schedule by.
            std::string name = r.name + (r.scheduled ? "" : "*");
            // The first row is attached to the top of the form, each later one to the row above
            // it.
            Widget row = XtVaCreateManagedWidget(
                r.name.c_str(), xmFormWidgetClass, form, XmNfractionBase, 100, XmNleftAttachment,
                XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, nullptr);
            Widget label = XtVaCreateManagedWidget(
                r.name.c_str(), xmLabelWidgetClass, row, XmNleftAttachment, XmATTACH_POSITION,
                XmNleftPosition, 3, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 40,
                XmNalignment, XmALIGNMENT_BEGINNING, nullptr);
            set_label(label, name.c_str());
            Widget input =
                XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, row, XmNleftAttachment,
                                        XmATTACH_WIDGET, XmNleftWidget, label, XmNrightAttachment,
                                        XmATTACH_POSITION, XmNrightPosition, 95, nullptr);
            // 16 and 23 are the lengths of the two names, so this matches by prefix.
            bool memory = strncasecmp(r.name.c_str(), "ConsumableMemory", 16) == 0 ||
                          strncasecmp(r.name.c_str(), "ConsumableVirtualMemory", 23) == 0;
            // Motif calls this before a change takes effect, also for text set by
            // XmTextFieldSetString. The callback therefore has to let through what
            // fields_from_rows writes, such as "512 mb".
            XtAddCallback(input, XmNmodifyVerifyCallback, memory ? tkDgtUnito : tkDgto, nullptr);
            fields.push_back(input);
            above = row;
        }
        Widget actions = XtVaCreateManagedWidget(
            "action_area", xmRowColumnWidgetClass, form, XmNorientation, XmHORIZONTAL,
            XmNtopAttachment, above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above,
            XmNleftAttachment, XmATTACH_FORM, nullptr);
        struct {
            const char *name;
            XtCallbackProc cb;
        } buttons[] = {{"Save", save_cb}, {"Cancel", cancel_cb}, {"Help", help_cb}};
        for (const auto &b : buttons) {
            Widget w = XtVaCreateManagedWidget(b.name, xmPushButtonWidgetClass, actions, nullptr);
            XtAddCallback(w, XmNactivateCallback, b.cb, nullptr);
        }
        XtManageChild(form);
        resources_show_step();
        if (button) set_label(button, "Resources");
    }
    // Without a grab the other windows stay usable while this one is open. Showing an existing
    // window does not reload its fields.
    if (show) XtPopup(window, XtGrabNone);
}

// The rows are cleared first because the reader touches only those named in the statement. If it
// stops at an error, the rows read before it are shown and the others stay empty.
void resources_show_step() {
    if (!window || !BuilderProcs) return;
    clear_Resources_array();
    if (!BuilderProcs->resources.empty()) build_restore_resources(BuilderProcs->resources.c_str());
    fields_from_rows();
}

// Only the rows and fields are emptied; the step keeps its resources text.
void resources_clear() {
    if (!window) return;
    clear_Resources_array();
    fields_from_rows();
}
