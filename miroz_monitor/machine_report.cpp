#include "miroz_monitor/machine_report.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include <utility>
#include <vector>

#include "miroz_monitor/globals.h"
#include "miroz_monitor/machine.h"
#include "miroz_monitor/xldprintf.h"

namespace {

void add(Argv &a, const char *option, const std::string &value) {
    Argv w = words_of(value);
    if (w.empty()) return;
    if (option != nullptr) a.push_back(option);
    a.insert(a.end(), w.begin(), w.end());
}

struct Field {
    const char *name;
    std::string SummaryOptions::*value;
};
const Field fields[] = {
    {"User", &SummaryOptions::user},        {"Class", &SummaryOptions::job_class},
    {"MirozGroup", &SummaryOptions::group}, {"UnixGroup", &SummaryOptions::unix_group},
    {"Host", &SummaryOptions::host},        {"Jobid", &SummaryOptions::jobid},
    {"Type", &SummaryOptions::type},        {"Section", &SummaryOptions::section},
    {"Start", &SummaryOptions::start},      {"StartTo", &SummaryOptions::start_to},
    {"End", &SummaryOptions::end},          {"EndTo", &SummaryOptions::end_to},
    {"Input", &SummaryOptions::input},      {"Output", &SummaryOptions::output},
};
const size_t FIELDS = sizeof fields / sizeof fields[0];

Widget report_shell = nullptr;
std::vector<Widget> texts;
Widget format_text = nullptr;

std::string text_of(Widget w) {
    char *v = XmTextGetString(w);
    std::string s = v != nullptr ? v : "";
    XtFree(v);
    return s;
}

void report_ok(Widget, XtPointer, XtPointer) {
    SummaryOptions o;
    for (size_t i = 0; i < FIELDS; i++) o.*(fields[i].value) = text_of(texts[i]);
    o.format = atoi(text_of(format_text).c_str());
    host_run(summary_command(o));
    XtPopdown(report_shell);
}
void report_close(Widget, XtPointer, XtPointer) { XtPopdown(report_shell); }
void shell_gone(Widget, XtPointer, XtPointer) {
    report_shell = nullptr;
    texts.clear();
}

}  // namespace

Argv summary_command(const SummaryOptions &o) {
    Argv a = {"mzsummary"};
    if (o.format == 1) a.push_back("-l");
    if (o.format == 2) {
        a.push_back("-l");
        a.push_back("-x");
    }
    const std::pair<const char *, const std::string *> options[] = {
        {"-s", &o.start}, {"to", &o.start_to},  {"-e", &o.end},   {"to", &o.end_to},
        {"-u", &o.user},  {"-c", &o.job_class}, {"-g", &o.group}, {"-G", &o.unix_group},
        {"-a", &o.host},  {"-j", &o.jobid},     {"-r", &o.type},  {"-d", &o.section},
    };
    for (const auto &[option, value] : options) add(a, option, *value);
    for (const std::string &f : words_of(o.input)) a.push_back(startup_relative(f));
    std::string out = words_of(o.output).empty() ? "" : words_of(o.output)[0];
    if (out.empty()) return a;
    // The runner sets up the output file: its name goes in as $0.
    Argv r = {"/bin/sh", "-c", "exec >\"$0\"; exec \"$@\"", startup_relative(out)};
    r.insert(r.end(), a.begin(), a.end());
    return r;
}

void HostReportData(Widget, XtPointer, XtPointer) {
    if (report_shell == nullptr) {
        report_shell = XtVaCreatePopupShell("report", xmDialogShellWidgetClass, toplevel, XtNtitle,
                                            "Report", nullptr);
        XtAddCallback(report_shell, XmNdestroyCallback, shell_gone, nullptr);
        Widget rc =
            XtVaCreateWidget("fields", xmRowColumnWidgetClass, report_shell, XmNnumColumns, 2,
                             XmNpacking, XmPACK_COLUMN, XmNorientation, XmHORIZONTAL, nullptr);
        for (size_t i = 0; i < FIELDS; i++) {
            XtVaCreateManagedWidget(fields[i].name, xmLabelWidgetClass, rc, nullptr);
            texts.push_back(XtVaCreateManagedWidget((std::string(fields[i].name) + "_text").c_str(),
                                                    xmTextWidgetClass, rc, nullptr));
        }
        XtVaCreateManagedWidget("Format", xmLabelWidgetClass, rc, nullptr);
        format_text = XtVaCreateManagedWidget("Format_text", xmTextWidgetClass, rc, nullptr);
        XmTextSetString(format_text, const_cast<char *>("0"));
        Widget ok = XtVaCreateManagedWidget("OK", xmPushButtonWidgetClass, rc, nullptr);
        XtAddCallback(ok, XmNactivateCallback, report_ok, nullptr);
        Widget close = XtVaCreateManagedWidget("Close", xmPushButtonWidgetClass, rc, nullptr);
        XtAddCallback(close, XmNactivateCallback, report_close, nullptr);
        XtManageChild(rc);
    }
    XtPopup(report_shell, XtGrabNone);
}
