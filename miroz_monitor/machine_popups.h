// The machine pane's detail popups (mzstatus listings) and its fair-share
// and accounting actions (mzfs, mzctl capture, mzacctmrg).
#ifndef MIROZ_MONITOR_MACHINE_POPUPS_H
#define MIROZ_MONITOR_MACHINE_POPUPS_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

#include "miroz_monitor/runner.h"

// The mzstatus popups by number, in the order of the menu items: 0
// Details, 1 Adapter_Details, 2 MCMs, 3 Resources, 4 Floating_Resources,
// 5 Cluster_Status, 6 Cluster_Config, 7 to 10 the Zorbane Info, Details,
// Base_Partitions and Partitions.
enum { MACHINE_POPUPS = 11 };
// The commands a popup runs for the chosen hosts (Details: one per host).
std::vector<Argv> machine_popup_commands(int popup, const std::vector<std::string> &hosts);
// The widest piece one read takes for a popup.
size_t machine_popup_width(int popup);

// The accounting commands.
Argv collect_command(const std::vector<std::string> &hosts, const std::string &dir);
Argv collect_reservations_command(const std::vector<std::string> &hosts, const std::string &dir);
// mzfs for the user and group lists (empty lists: all).
Argv fair_share_show_command(const std::string &users, const std::string &groups);

// Menu callbacks; the client data of HostPopup is the popup number.
void HostPopup(Widget, XtPointer, XtPointer);
void HostFairShareShowALL(Widget, XtPointer, XtPointer);
void HostFairShareShowUG(Widget, XtPointer, XtPointer);
void HostFairShareSave(Widget, XtPointer, XtPointer);
void HostFairShareRestore(Widget, XtPointer, XtPointer);
void HostFairShareReset(Widget, XtPointer, XtPointer);
void HostCapture(Widget, XtPointer, XtPointer);
void HostCollectData(Widget, XtPointer, XtPointer);
void HostCollectResData(Widget, XtPointer, XtPointer);

#endif
