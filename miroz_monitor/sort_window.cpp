#include "miroz_monitor/sort_window.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <map>

#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"

namespace {

struct Button {
    void (*call)(int);
    int code;
};

struct SortWindow {
    Widget shell = nullptr;
    std::vector<Widget> primary, secondary;
    std::vector<int> codes;
};
std::map<std::string, SortWindow> windows;

void toggled(Widget, XtPointer client, XtPointer call) {
    auto *cb = static_cast<XmToggleButtonCallbackStruct *>(call);
    if (cb == nullptr || !cb->set) return;
    Button *b = static_cast<Button *>(client);
    b->call(b->code);
}
void freed(Widget, XtPointer client, XtPointer) { delete static_cast<Button *>(client); }
void popdown(Widget, XtPointer client, XtPointer) { XtPopdown(static_cast<Widget>(client)); }
void shell_gone(Widget, XtPointer client, XtPointer) {
    windows.erase(*static_cast<std::string *>(client));
    delete static_cast<std::string *>(client);
}

Widget column(Widget parent, const char *name, const char *label,
              const std::vector<SortButton> &buttons, void (*call)(int), std::vector<Widget> &out) {
    Widget rc = XtVaCreateManagedWidget(name, xmRowColumnWidgetClass, parent, XmNradioBehavior,
                                        True, nullptr);
    XmString l = XmStringCreateLocalized(const_cast<char *>(label));
    XtVaCreateManagedWidget("heading", xmLabelWidgetClass, rc, XmNlabelString, l, nullptr);
    XmStringFree(l);
    for (const SortButton &b : buttons) {
        XmString s = XmStringCreateLocalized(const_cast<char *>(b.label));
        Widget t = XtVaCreateManagedWidget("key", xmToggleButtonWidgetClass, rc, XmNlabelString, s,
                                           XmNindicatorType, XmONE_OF_MANY, nullptr);
        XmStringFree(s);
        auto *data = new Button{call, b.code};
        XtAddCallback(t, XmNvalueChangedCallback, toggled, data);
        XtAddCallback(t, XmNdestroyCallback, freed, data);
        out.push_back(t);
    }
    return rc;
}

void set(const SortWindow &w, int primary, int secondary) {
    for (size_t i = 0; i < w.codes.size(); i++) {
        XmToggleButtonSetState(w.primary[i], w.codes[i] == primary ? True : False, False);
        XmToggleButtonSetState(w.secondary[i], w.codes[i] == secondary ? True : False, False);
    }
}

}  // namespace

void tkSortWindow(const char *name, const std::string &title,
                  const std::vector<SortButton> &buttons, int current_primary,
                  int current_secondary, void (*primary)(int), void (*secondary)(int)) {
    auto found = windows.find(name);
    if (found == windows.end()) {
        SortWindow w;
        w.shell = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, toplevel, XtNtitle,
                                       title.c_str(), nullptr);
        XtAddCallback(w.shell, XmNdestroyCallback, shell_gone, new std::string(name));
        Widget form = XtVaCreateWidget("form", xmFormWidgetClass, w.shell, nullptr);
        Widget p = column(form, "primary", "Primary", buttons, primary, w.primary);
        Widget s = column(form, "secondary", "Secondary", buttons, secondary, w.secondary);
        XtVaSetValues(p, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                      nullptr);
        XtVaSetValues(s, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET,
                      XmNleftWidget, p, nullptr);
        Widget close = XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, form,
                                               XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, p,
                                               XmNleftAttachment, XmATTACH_FORM, nullptr);
        XtAddCallback(close, XmNactivateCallback, popdown, w.shell);
        for (const SortButton &b : buttons) w.codes.push_back(b.code);
        XtManageChild(form);
        found = windows.emplace(name, w).first;
    }
    set(found->second, current_primary, current_secondary);
    XtPopup(found->second.shell, XtGrabNone);
}

const char *sort_key_line(const std::vector<SortKeyLine> &keys, int code) {
    for (const SortKeyLine &k : keys)
        if (k.code == code) return k.line;
    return nullptr;
}
