#include "miroz_monitor/job.h"

// NOT BUILT: the job list query and its formatting come with the job pane.
void JobRefresh() {}
