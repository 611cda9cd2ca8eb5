// The cluster windows of the builder: "Select cluster" (Tools > Set
// Cluster, and the submit window's Change Cluster) and the "Cluster Input
// Files" and "Cluster Output Files" windows behind the More buttons.
#ifndef MIROZ_MONITOR_BUILDER_CLUSTER_DIALOG_H
#define MIROZ_MONITOR_BUILDER_CLUSTER_DIALOG_H

#include <X11/Intrinsic.h>

#include <string>

// Opens the selection dialog on parent; for_submit chooses whose list the
// Ok sets (the submit window's, else the job's).
void bldClusterSelect(Widget parent, bool for_submit);
// The submit window's list changed: title and the list submissions use.
void bldSubmitCluster(const char *list);
// The builder's Submit button shows the job's cluster list.
void bldJobSubmitCluster(const std::string &list);

// The More buttons: the file window of the input (in) or output list.
void Build_Cluster_Files(bool in);
// The field setters of the builder: the entry, then the window's rows.
void cluster_in_field(const char *text);
void cluster_out_field(const char *text);
// Empties the rows of both windows (the builder's clear).
void clear_cluster_files();
// The file window, null before its first opening.
Widget cluster_files_window(bool in);

#endif
