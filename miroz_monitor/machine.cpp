#include "miroz_monitor/machine.h"

// NOT BUILT: the machine list query and its formatting come with the
// machine pane.
void HostRefresh() {}
