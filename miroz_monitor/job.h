// The job pane: its query and refresh, the selection, sort and action
// callbacks of its menus, and the popups that show mzq's listings.
#ifndef MIROZ_MONITOR_JOB_H
#define MIROZ_MONITOR_JOB_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

#include "miroz_monitor/job_record.h"
#include "miroz_monitor/runner.h"

// Takes the pane's list and heading (the form "job_status") and sets the
// heading line and the double click.
void JobPaneInit(Widget form);
// Refreshes the job list.
void JobRefresh();
// Refreshes the job list for jobs ("host.number") a submission reported:
// the central manager learns of a job after its schedd has taken it, so
// while one of them is not listed the list is refreshed again, every second
// up to 30 times.
void JobRefreshFor(const std::vector<std::string> &job_ids);
// Runs one query and rebuilds the records and lines.
void cmdJobList();

// The records of the selected lines, copied: what an action acts on.
std::vector<GuiProc> job_chosen();
// Runs a command in the background (also as the tests observe it: every
// command the pane starts passes through here).
extern void (*job_run)(const Argv &argv);
extern std::vector<std::string> (*job_capture)(const Argv &argv);

// Menu callbacks; the client data is the item's code.
void JobModify(Widget, XtPointer, XtPointer);
void JobCancel(Widget, XtPointer, XtPointer);
void JobPriority(Widget, XtPointer, XtPointer);
void JobHold(Widget, XtPointer, XtPointer);
void JobModifyField(Widget, XtPointer, XtPointer);
void JobDetails(Widget, XtPointer, XtPointer);
void JobExStatus(Widget, XtPointer, XtPointer);
void JobExDetails(Widget, XtPointer, XtPointer);
void JobStatusReport(Widget, XtPointer, XtPointer);
void JobResUse(Widget, XtPointer, XtPointer);
void JobStatusZB(Widget, XtPointer, XtPointer);
void JobCkpt(Widget, XtPointer, XtPointer);
void JobBind(Widget, XtPointer, XtPointer);
void JobUnBind(Widget, XtPointer, XtPointer);
void JobMove(Widget, XtPointer, XtPointer);
void JobOrderUser(Widget, XtPointer, XtPointer);
void JobOrderProc(Widget, XtPointer, XtPointer);
void UserJobDefined(Widget, XtPointer, XtPointer);
void JobSelect(Widget, XtPointer, XtPointer);
void JobShowQueryParms(Widget, XtPointer, XtPointer);
void JobLineSelect(Widget, XtPointer, XtPointer);
void JobSetSort(Widget, XtPointer, XtPointer);
void JobShowSort(Widget, XtPointer, XtPointer);
// The sort window's buttons.
void JobSort(int code);
void JobSort2(int code);

#endif
