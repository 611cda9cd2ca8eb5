#include "miroz_monitor/motif.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PanedW.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include "miroz_monitor/xldprintf.h"

namespace {
Widget message_text = nullptr;
int message_window_max = 16384;

Widget pane(Widget parent, const char *name, bool text) {
    Widget form = XtVaCreateManagedWidget(name, xmFormWidgetClass, parent, nullptr);
    Widget title = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment,
                                           XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                           XmNrightAttachment, XmATTACH_FORM, nullptr);
    Arg args[8];
    int n = 0;
    XtSetArg(args[n], XmNtopAttachment, XmATTACH_WIDGET), n++;
    XtSetArg(args[n], XmNtopWidget, title), n++;
    XtSetArg(args[n], XmNleftAttachment, XmATTACH_FORM), n++;
    XtSetArg(args[n], XmNrightAttachment, XmATTACH_FORM), n++;
    XtSetArg(args[n], XmNbottomAttachment, XmATTACH_FORM), n++;
    Widget body;
    if (text) {
        XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), n++;
        XtSetArg(args[n], XmNeditable, False), n++;
        body = XmCreateScrolledText(form, const_cast<char *>("text"), args, n);
        message_text = body;
    } else {
        body = XmCreateScrolledList(form, const_cast<char *>("list"), args, n);
    }
    XtManageChild(body);
    return form;
}
}  // namespace

Widget tkBuildMainWindow(const char * /*name*/, Widget parent) {
    Widget panes = XtVaCreateManagedWidget("panes", xmPanedWindowWidgetClass, parent, nullptr);
    pane(panes, "job_status", false);
    pane(panes, "machine_status", false);
    pane(panes, "message_area", true);
    return parent;
}

std::string main_title(const std::string &local_cluster, const std::string &cluster,
                       const std::string &banner) {
    if (local_cluster.empty() || cluster.empty()) return banner;
    return local_cluster + "->" + cluster + ": " + banner;
}

bool tkMessageAreaExists() { return message_text != nullptr; }

void tkSetMessageWindowMax(int max) { message_window_max = max > 0 ? max : 16384; }

std::string trim_to_whole_lines(const std::string &text, size_t max) {
    if (text.size() <= max) return text;
    size_t cut = text.size() - max;
    size_t nl = text.find('\n', cut > 0 ? cut - 1 : 0);
    if (nl == std::string::npos || nl + 1 >= text.size()) return text.substr(cut);
    return text.substr(nl + 1);
}

void tkAddText(const char *text) {
    if (message_log.flag && message_log.file != nullptr) {
        fputs(text, message_log.file);
        fflush(message_log.file);
    }
    if (message_text == nullptr) return;
    std::string all = tkMessageText() + text;
    std::string kept = trim_to_whole_lines(all, static_cast<size_t>(message_window_max));
    XmTextSetString(message_text, const_cast<char *>(kept.c_str()));
    XmTextSetInsertionPosition(message_text, static_cast<XmTextPosition>(kept.size()));
}

std::string tkMessageText() {
    if (message_text == nullptr) return std::string();
    char *s = XmTextGetString(message_text);
    std::string out = s != nullptr ? s : "";
    XtFree(s);
    return out;
}
