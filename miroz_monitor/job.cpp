#include "miroz_monitor/job.h"

// NOT BUILT: the job list query and its formatting come with the job pane.
void JobRefresh() {}

// NOT BUILT: the job actions come with the job pane.
void JobModify(Widget, XtPointer, XtPointer) {}
