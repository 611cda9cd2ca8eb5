// The job pane's entry points.
#ifndef MIROZ_MONITOR_JOB_H
#define MIROZ_MONITOR_JOB_H

#include <X11/Intrinsic.h>

// Refreshes the job list (not built yet: the job pane comes later).
void JobRefresh();
// The job pane's modify and preempt actions; the client data selects the
// action (not built yet).
void JobModify(Widget, XtPointer, XtPointer);

#endif
