/*
 * Builds the Network window with one panel for MPI and one for VOLI, and moves values between its
 * widgets and the step record. Widgets are not kept in variables but found again by names made
 * from the protocol's word, so the names given at creation and the lookup patterns must agree.
 * Toggles write to the record as soon as the user clicks them; the adapter name, instances and
 * rCxt blocks are read when network_commit runs. Build_Network must come first: it creates the
 * panels and installs the hooks through which the setters update them. Until then the entry points
 * find no window or toggle and do nothing or report no choice.
 */
#include "miroz_monitor/builder_network_dialog.h"

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "miroz_monitor/builder.h"
#include "miroz_monitor/builder_network.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/motif.h"
#include "miroz_monitor/util.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// Null until Build_Network makes the window. It is then kept, and closing just pops it down.
Widget window = nullptr;
Widget panels[2] = {nullptr, nullptr};  // MPI, VOLI
// Indexed by protocol like panels. The words are both the prefix of the widget names and the names
// that cmdSetNet and cmdClearNet accept, so they cannot be changed for display.
const char *const words[2] = {"MPI", "VOLI"};

// The suffix also serves to find the toggle for a stored value, so it must equal that value apart
// from case.
struct NetToggle {
    const char *suffix;  // after "<word>_"
    const char *label;
};
// A toggle's code is first_code for the protocol plus its index: High in the VOLI panel is 3 + 2 =
// 5. Only the first count entries of toggles are in use.
struct NetGroup {
    const char *suffix;
    const char *label;
    NetToggle toggles[3];
    int count;
    void (*setter)(int);
    int first_code[2];
};
// show_protocol pairs these with the record's usage, mode and level by index, so the order must
// stay the same in both places.
const NetGroup groups[] = {
    {"Usage",
     "Adapter Usage",
     {{"Shared", "Shared"}, {"Not_Shared", "Not Shared"}, {}},
     2,
     cmdSetNetUsage1,
     {0, 2}},
    {"Mode", "Mode", {{"IP", "IP"}, {"US", "US"}, {}}, 2, cmdSetNetMode1, {0, 2}},
    {"Level",
     "Communication Level",
     {{"Low", "Low"}, {"Average", "Average"}, {"High", "High"}},
     3,
     cmdSetNetSClass1,
     {0, 3}},
};

// The caller owns the result and must release it with XmStringFree.
XmString xms(const char *s) { return XmStringCreateLocalized(const_cast<char *>(s)); }

void set_label(Widget w, const char *text) {
    XmString s = xms(text);
    XtVaSetValues(w, XmNlabelString, s, nullptr);
    // The label widget keeps its own copy, so the string can be freed at once.
    XmStringFree(s);
}

// The pattern must hold exactly one %s. A leading "*" finds the widget at any depth; a null panel
// or an unknown name gives null, which callers test.
Widget child(Widget panel, const char *pattern, const char *word) {
    if (!panel) return nullptr;
    char name[64];
    snprintf(name, sizeof name, pattern, word);
    return XtNameToWidget(panel, name);
}

// Both check boxes of the MPI panel hold a "button_0", so the name of the box is part of the
// pattern.
Widget protocol_toggle(int protocol) {
    return child(panels[protocol], "*%sCK.button_0", words[protocol]);
}

void error_on(Widget on, const char *text, int help) {
    (void)help;
    builder_error_popup(on ? on : builder_shell(), text);
}

// The protocol's own toggle is left out, so it stays usable to switch the rest on. Widgets that do
// not exist are passed over.
void sensitize_protocol(Widget panel, const char *name, bool flag) {
    for (const char *p : {"*%sCBlabel", "*%sCB", "*%sradiolabel", "*%sradio", "*%stext"})
        if (Widget w = child(panel, p, name)) XtSetSensitive(w, flag);
}

// The level group and the rCxt blocks field follow the mode.
void mode_sensitive(int protocol, bool on) {
    // These widgets lie inside the "radio" and "text" forms that sensitize_protocol switches.
    // Their own setting survives that, so under IP they stay grey even when the protocol is
    // switched on.
    if (Widget w = child(panels[protocol], "*%s_Level", words[protocol])) XtSetSensitive(w, on);
    if (Widget w = child(panels[protocol], "*%s_RcxtBlocks", words[protocol]))
        XtSetSensitive(w, on);
}

// The requirement names one adapter: a protocol cannot be chosen too.
bool adapter_refused(Widget toggle) {
    // While a zvs_user conversion is pending the adapter is about to become a network choice, so
    // the toggle is allowed.
    if (found_adapter != 1 || conv_zvs_user) return false;
    // The last argument suppresses the callback; otherwise undoing the click would run the
    // toggle's handler again.
    XmToggleButtonSetState(toggle, False, False);
    Widget req = builder_requirements_shell();
    if (req) XtPopup(req, XtGrabNone);
    error_on(req, "2539-154 Cannot set both Adapter Requirement and Network.", 198);
    return true;
}

// The client data is the protocol number itself, cast to a pointer. A refused click returns before
// the record or the other widgets change.
void protocol_cb(Widget toggle, XtPointer client, XtPointer call) {
    int protocol = static_cast<int>(reinterpret_cast<long>(client));
    auto *cb = static_cast<XmToggleButtonCallbackStruct *>(call);
    bool set = cb && cb->set;
    if (set && adapter_refused(toggle)) return;
    sensitize_protocol(panels[protocol], words[protocol], set);
    if (set)
        cmdSetNet(words[protocol]);
    else
        cmdClearNet(words[protocol]);
}

// The blanks bring "MPI" to the eight characters of "MPI_VOLI". With sharing on, the whole VOLI
// panel is greyed; with it off, the panel comes back but its fields follow the VOLI toggle.
void show_mpi_voli(bool on) {
    if (Widget t = protocol_toggle(0)) set_label(t, on ? "MPI_VOLI" : "MPI     ");
    if (panels[1]) {
        XtSetSensitive(panels[1], !on);
        Widget vt = protocol_toggle(1);
        sensitize_protocol(panels[1], "VOLI", !on && vt && XmToggleButtonGetState(vt));
    }
}

// The refusal has to come first, because it already resets the toggle and the record must then
// stay as it is.
void mpi_voli_cb(Widget toggle, XtPointer, XtPointer call) {
    auto *cb = static_cast<XmToggleButtonCallbackStruct *>(call);
    bool set = cb && cb->set;
    if (set && adapter_refused(toggle)) return;
    cmdSetNetMPI_VOLI(set ? 1 : 0);
    show_mpi_voli(set);
}

// Tells the shared radio callback which group and protocol it serves.
struct EntryClient {
    int group;
    int protocol;
};
// Static because the callbacks keep pointers to these entries long after bldCreate_Protocol has
// returned.
EntryClient entry_clients[2][3];

// A toggle chosen by the user (a change made by code has no event) goes to
// its group's setter with the toggle's code.
void radio_entry_cb(Widget, XtPointer client, XtPointer call) {
    auto *cb = static_cast<XmRowColumnCallbackStruct *>(call);
    if (!cb || !cb->event || !cb->widget) return;
    auto *tb = reinterpret_cast<XmToggleButtonCallbackStruct *>(cb->callbackstruct);
    // The toggle being released reports here as well; only the one that was switched on counts.
    if (tb && !tb->set) return;
    auto *ec = static_cast<EntryClient *>(client);
    const NetGroup &g = groups[ec->group];
    char name[64];
    // The clicked widget's name gives the index. "VOLI_US" in the Mode group is t = 1, so
    // cmdSetNetMode1 gets 2 + 1 = 3 and stores US for VOLI.
    for (int t = 0; t < g.count; ++t) {
        snprintf(name, sizeof name, "%s_%s", words[ec->protocol], g.toggles[t].suffix);
        if (strcmp(XtName(cb->widget), name) == 0) g.setter(g.first_code[ec->protocol] + t);
    }
}

std::string field_text(int protocol, const char *pattern) {
    Widget w = child(panels[protocol], pattern, words[protocol]);
    if (!w) return std::string();
    // Motif hands out an allocated copy, which must be released with XtFree.
    char *t = XmTextFieldGetString(w);
    std::string s = t ? t : "";
    XtFree(t);
    return s;
}

// Also run on later calls of Build_Network, where it adds new names. Names that have left
// network_choices stay in the list.
void add_choices(Widget combo) {
    for (const auto &name : network_choices) {
        XmString s = xms(name.c_str());
        XmComboBoxAddItem(combo, s, 0, True);  // added at the end unless present
        XmStringFree(s);
    }
}

// Creates one panel in the given frame and returns it; the caller stores it in panels. Forms and
// boxes are managed after their children, so the layout is not redone for each added child.
Widget bldCreate_Protocol(Widget frame, int protocol) {
    const char *w = words[protocol];
    char name[64];
    Widget panel = XtVaCreateWidget(w, xmFormWidgetClass, frame, XmNfractionBase, 100, nullptr);
    snprintf(name, sizeof name, "%sCK", w);
    Widget ck = XmCreateSimpleCheckBox(panel, name, nullptr, 0);
    Widget tb = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, ck, nullptr);
    set_label(tb, protocol == 0 ? "MPI     " : "VOLI");
    XtAddCallback(tb, XmNvalueChangedCallback, protocol_cb, reinterpret_cast<XtPointer>(protocol));
    XtVaSetValues(ck, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(ck);
    // There is one sharing toggle for both protocols, and it sits in the MPI panel.
    if (protocol == 0) {
        snprintf(name, sizeof name, "%sCKmpi_voli", w);
        Widget share = XmCreateSimpleCheckBox(panel, name, nullptr, 0);
        Widget st = XtVaCreateManagedWidget("button_0", xmToggleButtonWidgetClass, share, nullptr);
        set_label(st, "Share windows between MPI and VOLI");
        XtAddCallback(st, XmNvalueChangedCallback, mpi_voli_cb, nullptr);
        XtVaSetValues(share, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET,
                      XmNleftWidget, ck, nullptr);
        XtManageChild(share);
    }
    snprintf(name, sizeof name, "%sCBlabel", w);
    Widget cblabel = XtVaCreateManagedWidget(
        name, xmLabelWidgetClass, panel, XmNalignment, XmALIGNMENT_BEGINNING, XmNtopAttachment,
        XmATTACH_POSITION, XmNtopPosition, 10, XmNbottomAttachment, XmATTACH_POSITION,
        XmNbottomPosition, 30, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 5,
        XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 25, nullptr);
    set_label(cblabel, "Adapter/Network");
    snprintf(name, sizeof name, "%sCB", w);
    Arg args[1];
    XtSetArg(args[0], XmNcomboBoxType, XmDROP_DOWN_COMBO_BOX);
    Widget combo = XmCreateComboBox(panel, name, args, 1);
    add_choices(combo);
    // Motif runs this callback for text set by the program too, so values from show_protocol pass
    // through it like typed ones.
    if (Widget text = XtNameToWidget(combo, "*Text"))
        XtAddCallback(text, XmNmodifyVerifyCallback, tkName, reinterpret_cast<XtPointer>(1));
    XtVaSetValues(combo, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, cblabel,
                  XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 85, XmNleftAttachment,
                  XmATTACH_POSITION, XmNleftPosition, 5, XmNrightAttachment, XmATTACH_POSITION,
                  XmNrightPosition, 35, nullptr);
    XtManageChild(combo);
    snprintf(name, sizeof name, "%sradiolabel", w);
    Widget rlabel = XtVaCreateManagedWidget(
        name, xmLabelWidgetClass, panel, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 10,
        XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 30, XmNleftAttachment,
        XmATTACH_POSITION, XmNleftPosition, 35, XmNrightAttachment, XmATTACH_POSITION,
        XmNrightPosition, 99, nullptr);
    set_label(rlabel, "Optional Settings");
    snprintf(name, sizeof name, "%sradio", w);
    Widget radio = XtVaCreateWidget(
        name, xmFormWidgetClass, panel, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, rlabel,
        XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 75, XmNleftAttachment,
        XmATTACH_POSITION, XmNleftPosition, 43, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget left = nullptr;
    for (int g = 0; g < 3; ++g) {
        // The box is named for its group, "MPI_Level", and the toggles for their suffix,
        // "MPI_Low". Lookups search the whole panel, so no suffix may occur twice among groups,
        // toggles and the two text rows.
        snprintf(name, sizeof name, "%s_%s", w, groups[g].suffix);
        // The first box is attached to the form and the following ones to the box before, which
        // places the groups side by side.
        Widget box = XtVaCreateManagedWidget(
            name, xmRowColumnWidgetClass, radio, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
            left ? XmATTACH_WIDGET : XmATTACH_FORM, XmNleftWidget, left, nullptr);
        Widget label = XtVaCreateManagedWidget("label", xmLabelWidgetClass, box, nullptr);
        set_label(label, groups[g].label);
        Widget rb = XmCreateRadioBox(box, const_cast<char *>("input"), nullptr, 0);
        for (int t = 0; t < groups[g].count; ++t) {
            snprintf(name, sizeof name, "%s_%s", w, groups[g].toggles[t].suffix);
            Widget tw = XtVaCreateManagedWidget(name, xmToggleButtonWidgetClass, rb, nullptr);
            set_label(tw, groups[g].toggles[t].label);
        }
        entry_clients[protocol][g] = {g, protocol};
        XtAddCallback(rb, XmNentryCallback, radio_entry_cb, &entry_clients[protocol][g]);
        XtManageChild(rb);
        left = box;
    }
    XtManageChild(radio);
    snprintf(name, sizeof name, "%stext", w);
    Widget text = XtVaCreateWidget(
        name, xmFormWidgetClass, panel, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, radio,
        XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 95, XmNleftAttachment,
        XmATTACH_WIDGET, XmNleftWidget, combo, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget above = nullptr;
    // First the name suffix that the lookups use, then the text the user sees.
    const char *fields[2][2] = {{"Instances", "Instances"}, {"RcxtBlocks", "rCxt Blocks"}};
    for (int f = 0; f < 2; ++f) {
        snprintf(name, sizeof name, "%s_%s", w, fields[f][0]);
        Widget row = XtVaCreateManagedWidget(
            name, xmFormWidgetClass, text, XmNfractionBase, 100, XmNleftAttachment, XmATTACH_FORM,
            XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
            above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, nullptr);
        Widget l = XtVaCreateManagedWidget("label", xmLabelWidgetClass, row, XmNleftAttachment,
                                           XmATTACH_FORM, nullptr);
        set_label(l, fields[f][1]);
        Widget in = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, row, XmNleftAttachment,
                                            XmATTACH_WIDGET, XmNleftWidget, l, XmNrightAttachment,
                                            XmATTACH_POSITION, XmNrightPosition, 80, nullptr);
        XtAddCallback(in, XmNmodifyVerifyCallback, f == 0 ? tkDgtMaxo : tkDgto, nullptr);
        above = row;
    }
    XtManageChild(text);
    XtManageChild(panel);
    // Runs last because it finds the widgets by name. The panel is passed in since panels does not
    // hold it yet.
    sensitize_protocol(panel, w, false);
    return panel;
}

// Copies the step's values to the panel. BuilderProcs must not be null; network_show_step checks
// that before it calls.
void show_protocol(int protocol) {
    const BuilderProc &p = *BuilderProcs;
    Widget panel = panels[protocol];
    if (!panel) return;
    const char *w = words[protocol];
    const std::string &on = protocol ? p.network_voli : p.network_mpi;
    const std::string &type = protocol ? p.network_voli_type : p.network_mpi_type;
    const std::string *values[3] = {protocol ? &p.network_voli_usage : &p.network_mpi_usage,
                                    protocol ? &p.network_voli_mode : &p.network_mpi_mode,
                                    protocol ? &p.network_voli_level : &p.network_mpi_level};
    // Set without notification, so that showing a step does not write back to its record.
    if (Widget t = protocol_toggle(protocol)) XmToggleButtonSetState(t, !on.empty(), False);
    // With shared windows the VOLI fields stay grey even if the step has VOLI chosen.
    sensitize_protocol(panel, w, !on.empty() && !(protocol == 1 && p.network_mpi_voli));
    if (Widget combo = child(panel, "*%sCB", w)) {
        if (Widget text = XtNameToWidget(combo, "*Text"))
            XmTextFieldSetString(text, const_cast<char *>(type.c_str()));
    }
    char name[64];
    // Case is ignored because the record may hold "not_shared" from a click or "Not_Shared" from a
    // statement. An empty value matches no suffix, so the group's toggles are all set off.
    for (int g = 0; g < 3; ++g)
        for (int t = 0; t < groups[g].count; ++t) {
            snprintf(name, sizeof name, "*%s_%s", w, groups[g].toggles[t].suffix);
            if (Widget tw = XtNameToWidget(panel, name))
                XmToggleButtonSetState(
                    tw, strcasecmp(values[g]->c_str(), groups[g].toggles[t].suffix) == 0, False);
        }
    const std::string &inst = protocol ? p.network_voli_instances : p.network_mpi_instances;
    const std::string &rcxt = protocol ? p.network_voli_rcxtblocks : p.network_mpi_rcxtblocks;
    if (Widget f = child(panel, "*%s_Instances.input", w))
        XmTextFieldSetString(f, const_cast<char *>(inst.c_str()));
    if (Widget f = child(panel, "*%s_RcxtBlocks.input", w))
        XmTextFieldSetString(f, const_cast<char *>(rcxt.c_str()));
    // Same rule as in the setters: an empty mode leaves the level and the rCxt blocks usable.
    mode_sensitive(protocol, *values[1] != "IP");
    if (protocol == 0) {
        if (Widget share = child(panel, "*%sCKmpi_voli.button_0", w))
            XmToggleButtonSetState(share, p.network_mpi_voli != 0, False);
        show_mpi_voli(p.network_mpi_voli != 0);
    }
}

// Installed as network_mpi_set. It reports what the panel shows, not what the record holds.
bool mpi_toggle_set() {
    Widget t = protocol_toggle(0);
    return t && XmToggleButtonGetState(t);
}

// Serves both a matching and a non-matching selection. Without a value the answer is empty, which
// adapt2net_answer takes as MPI.
void adapt2net_cb(Widget w, XtPointer, XtPointer call) {
    auto *cb = static_cast<XmSelectionBoxCallbackStruct *>(call);
    char *text = nullptr;
    if (cb && cb->value)
        text = static_cast<char *>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT,
                                                   XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    adapt2net_answer(text ? text : "");
    XtFree(text);
    // The parent is the dialog's shell. It is destroyed with the box, as confirm_zvs_user makes a
    // new dialog for each question.
    XtDestroyWidget(XtParent(w));
}

// Returns without asking when there is no main window to hang the dialog on.
void confirm_zvs_user() {
    Widget parent = builder_shell();
    if (!parent) return;
    // adapt2net_answer compares these texts exactly, so they must be changed in both places
    // together.
    const char *answers[] = {"network.MPI", "network.VOLI", "Nothing; Ignore it"};
    XmString items[3];
    for (int i = 0; i < 3; ++i) items[i] = xms(answers[i]);
    XmString list_label = xms("Convert Adapter=='zvs_user' to:");
    XmString sel_label = xms("Select one.");
    Arg args[6];
    int n = 0;
    // XtSetArg is a macro that evaluates its first argument twice, so the increment of n must stay
    // outside it.
    XtSetArg(args[n], XmNlistItems, items), ++n;
    XtSetArg(args[n], XmNlistItemCount, 3), ++n;
    XtSetArg(args[n], XmNlistLabelString, list_label), ++n;
    XtSetArg(args[n], XmNselectionLabelString, sel_label), ++n;
    XtSetArg(args[n], XmNmustMatch, True), ++n;
    XtSetArg(args[n], XmNtextString, items[0]), ++n;
    Widget box = XmCreateSelectionDialog(parent, const_cast<char *>("adapt2net"), args, n);
    // The dialog has copied the strings when it was created, so they can go now.
    for (auto &s : items) XmStringFree(s);
    XmStringFree(list_label);
    XmStringFree(sel_label);
    XtVaSetValues(XtParent(box), XmNtitle, "Conversion Instructions", nullptr);
    // List positions count from 1. The first answer is selected here and is also the preset text,
    // so OK without a click gives "network.MPI".
    XmListSelectPos(XmSelectionBoxGetChild(box, XmDIALOG_LIST), 1, False);
    // One answer must be given: no text to type, no Cancel.
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_TEXT));
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_SELECTION_LABEL));
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_HELP_BUTTON));
    XtAddCallback(box, XmNokCallback, adapt2net_cb, nullptr);
    XtAddCallback(box, XmNnoMatchCallback, adapt2net_cb, nullptr);
    XtManageChild(box);
}

// Only hides the window. The widgets keep their contents, and network_commit still reads them.
void close_cb(Widget, XtPointer, XtPointer) {
    if (window) XtPopdown(window);
}

}  // namespace

// Null until the first Build_Network.
Widget network_shell() { return window; }

// The first call builds the window and later calls only extend the lists of choices. With show
// false it is prepared without appearing, which lets the step's values be held and committed.
void Build_Network(Widget parent, bool show) {
    if (!window) {
        window = XtVaCreatePopupShell("network", topLevelShellWidgetClass, parent, XmNtitle,
                                      "Network", nullptr);
        Widget form = XtVaCreateWidget("network", xmFormWidgetClass, window, XmNfractionBase, 100,
                                       XmNhorizontalSpacing, 5, nullptr);
        Widget mpifrm = XtVaCreateManagedWidget(
            "mpifrm", xmFrameWidgetClass, form, XmNleftAttachment, XmATTACH_FORM,
            XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition,
            1, XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 50, nullptr);
        panels[0] = bldCreate_Protocol(mpifrm, 0);
        // Made before the VOLI frame because that frame's bottom edge is attached to this button.
        Widget close =
            XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, form, XmNbottomAttachment,
                                    XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
        XtAddCallback(close, XmNactivateCallback, close_cb, nullptr);
        Widget volifrm = XtVaCreateManagedWidget(
            "volifrm", xmFrameWidgetClass, form, XmNleftAttachment, XmATTACH_FORM,
            XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
            mpifrm, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, close, nullptr);
        panels[1] = bldCreate_Protocol(volifrm, 1);
        XtManageChild(form);
        // The hooks look widgets up in panels, so they are installed after both panels are made
        // and before the current step is shown.
        network_mode_sensitive = mode_sensitive;
        network_shown = show_protocol;
        network_mpi_set = mpi_toggle_set;
        network_protocol_chosen = is_net_set;
        build_confirm_zvs_user = confirm_zvs_user;
        network_show_step();
    } else {
        for (int i = 0; i < 2; ++i)
            if (Widget combo = child(panels[i], "*%sCB", words[i])) add_choices(combo);
    }
    if (show) XtPopup(window, XtGrabNone);
}

// Returns 1 if a chosen protocol lacks an adapter name, else 0; bad numbers are reported by the
// setters through found_errors and do not change the result. Usage, mode and level need no
// reading, since the radio callbacks have already stored them.
int network_commit() {
    if (!window) return 0;
    int result = 0;
    for (int protocol = 0; protocol < 2; ++protocol) {
        Widget t = protocol_toggle(protocol);
        if (!t || !XmToggleButtonGetState(t)) continue;
        // With shared windows the VOLI panel is greyed, so its contents are not taken over.
        if (protocol == 1 && BuilderProcs->network_mpi_voli) continue;
        const char *w = words[protocol];
        cmdSetNet(w);
        std::string type = field_text(protocol, "*%sCB*Text");
        if (type.empty()) {
            XtPopup(window, XtGrabNone);
            error_on(window,
                     "You must select or enter a value for the Adapter/Network Selection Box.",
                     190);
            found_errors = 1;
            result = 1;
            // The loop goes on, so an error in the MPI panel does not keep VOLI from being stored.
            continue;
        }
        (protocol ? cmdSetVOLINetType : cmdSetMPINetType)(type.c_str());
        std::string inst = field_text(protocol, "*%s_Instances.input");
        std::string rcxt = field_text(protocol, "*%s_RcxtBlocks.input");
        (protocol ? cmdSetVoliInstances : cmdSetMpiInstances)(inst.c_str());
        (protocol ? cmdSetVoliRcxtBlocks : cmdSetMpiRcxtBlocks)(rcxt.c_str());
    }
    return result;
}

// Both panels are cleared also without configured adapter choices: a
// protocol left chosen would reach the next step at its commit.
void network_clear() {
    if (!window) return;
    for (int protocol = 0; protocol < 2; ++protocol) {
        Widget panel = panels[protocol];
        const char *w = words[protocol];
        // No notification here, so the record of the current step keeps its values while the panel
        // is emptied.
        if (Widget t = protocol_toggle(protocol)) XmToggleButtonSetState(t, False, False);
        sensitize_protocol(panel, w, false);
        if (Widget text = child(panel, "*%sCB*Text", w))
            XmTextFieldSetString(text, const_cast<char *>(""));
        for (const char *f : {"*%s_Instances.input", "*%s_RcxtBlocks.input"})
            if (Widget in = child(panel, f, w)) XmTextFieldSetString(in, const_cast<char *>(""));
        char name[64];
        for (const auto &g : groups)
            for (int t = 0; t < g.count; ++t) {
                snprintf(name, sizeof name, "*%s_%s", w, g.toggles[t].suffix);
                if (Widget tw = XtNameToWidget(panel, name))
                    XmToggleButtonSetState(tw, False, False);
            }
    }
}

void network_show_step() {
    if (!window || !BuilderProcs) return;
    // MPI goes first: its part sets the VOLI fields from the toggle's old state, and showing VOLI
    // afterwards puts both toggle and fields right.
    show_protocol(0);
    show_protocol(1);
}

// True only with configured choices, a job type code of 1 or 3 and at least one protocol toggle
// on. It reads the toggles and not the record, so before the window is built the answer is false.
bool is_net_set() {
    if (network_choices.empty() || !BuilderProcs) return false;
    int type = BuilderProcs->job_type_code;
    if (type != 1 && type != 3) return false;
    for (int protocol = 0; protocol < 2; ++protocol)
        if (Widget t = protocol_toggle(protocol); t && XmToggleButtonGetState(t)) return true;
    return false;
}
