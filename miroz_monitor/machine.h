// The machine pane's entry points.
#ifndef MIROZ_MONITOR_MACHINE_H
#define MIROZ_MONITOR_MACHINE_H

// Refreshes the machine list (not built yet: the machine pane comes later).
void HostRefresh();

#endif
