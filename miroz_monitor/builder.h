// The job builder's entry points.
#ifndef MIROZ_MONITOR_BUILDER_H
#define MIROZ_MONITOR_BUILDER_H

// Opens the job builder (not built yet: the builder comes later).
void Build_Dialogue();

#endif
