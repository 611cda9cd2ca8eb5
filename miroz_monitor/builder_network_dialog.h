// The builder's "Network" dialog: an MPI and a VOLI panel showing and
// committing the shown step's network statements.
#ifndef MIROZ_MONITOR_BUILDER_NETWORK_DIALOG_H
#define MIROZ_MONITOR_BUILDER_NETWORK_DIALOG_H

#include <X11/Intrinsic.h>

// Builds the dialog on the builder's shell (on the first call; later ones
// add newly configured names to the combo boxes); pops it up when show.
void Build_Network(Widget parent, bool show);
// The dialog's shell, null before it is built.
Widget network_shell();
// The commit pass: each chosen protocol's adapter, usage and texts reach
// the step; 1 when a chosen protocol has no adapter.
int network_commit();
// Resets both panels (no stored value changes) and shows the step's
// statements in them.
void network_clear();
void network_show_step();
// Whether a network protocol is chosen for a parallel or MPICH step.
bool is_net_set();

#endif
