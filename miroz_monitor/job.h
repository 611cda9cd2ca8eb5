// The job pane's entry points.
#ifndef MIROZ_MONITOR_JOB_H
#define MIROZ_MONITOR_JOB_H

// Refreshes the job list (not built yet: the job pane comes later).
void JobRefresh();

#endif
