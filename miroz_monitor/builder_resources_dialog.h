// The builder's "Resources" dialog: one field per consumable resource.
#ifndef MIROZ_MONITOR_BUILDER_RESOURCES_DIALOG_H
#define MIROZ_MONITOR_BUILDER_RESOURCES_DIALOG_H

#include <X11/Intrinsic.h>

// The Resources button: without consumable resources the button reads
// "No Resources" (and, but at the first call, an information dialog says
// so); else the dialog, built on the first call, is shown when show.
void Build_Resource_Requirements(Widget parent, Widget button, bool show);
// The dialog's shell, null until built.
Widget resources_shell();
// Shows the step's resources in the rows; empties the rows.
void resources_show_step();
void resources_clear();

#endif
