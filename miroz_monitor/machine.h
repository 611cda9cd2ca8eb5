// The machine pane: its query and refresh, the selection and sort
// callbacks, and the machine actions of its menus.
#ifndef MIROZ_MONITOR_MACHINE_H
#define MIROZ_MONITOR_MACHINE_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

#include "miroz_monitor/machine_record.h"
#include "miroz_monitor/runner.h"

// Takes the pane's list and heading (the form "machine_status").
void HostPaneInit(Widget form);
// Refreshes the machine list.
void HostRefresh();
// Runs one query and rebuilds the records and lines.
void cmdStatusList();
// The names of every machine of the last query and its placeholders.
const std::vector<std::string> &host_all_names();
// The lines shown, and the names of the selected machines.
const std::vector<std::string> &host_lines();
std::vector<std::string> host_chosen();

// Every command the pane starts in the background goes through here.
extern void (*host_run)(const Argv &argv);
extern std::vector<std::string> (*host_capture)(const Argv &argv);

// The control command of a code for one host (empty for start and for
// codes without one); text is the chosen classes or the capture event.
Argv host_control_argv(int code, const std::string &host, const std::string &text);
// Start: the master alone on the local host, else the configured remote
// shell for a configured machine; empty when neither applies.
Argv host_start_argv(const std::string &host, const std::string &local, const std::string &master,
                     const std::string &rsh, const std::vector<std::string> &configured);
// Which central manager answers: 0 the first, i an alternate, the list's
// length none; connect tells whether a host answers, made whether one did.
size_t find_cm_index(const std::vector<std::string> &list, const std::string &connected,
                     bool (*connect)(const std::string &host), bool &made);

// Menu callbacks; the client data is the item's code.
void HostControl(Widget, XtPointer, XtPointer);
// Drain (115) or resume (116) the startds of the chosen machines by class.
void HostControlClass(Widget, XtPointer, XtPointer);
void HostStartAll(Widget, XtPointer, XtPointer);
void HostStopAll(Widget, XtPointer, XtPointer);
void HostPurge(Widget, XtPointer, XtPointer);
void HostMoveSpool(Widget, XtPointer, XtPointer);
void HostFindCM(Widget, XtPointer, XtPointer);
void HostFindSchedd(Widget, XtPointer, XtPointer);
void HostFindScheduler(Widget, XtPointer, XtPointer);
void HostVersion(Widget, XtPointer, XtPointer);
void UserMachineDefined(Widget, XtPointer, XtPointer);
void StartTG(Widget, XtPointer, XtPointer);
void HostSelect(Widget, XtPointer, XtPointer);
void MachineShowQueryParms(Widget, XtPointer, XtPointer);
void HostLineSelect(Widget, XtPointer, XtPointer);
void MachineSetSort(Widget, XtPointer, XtPointer);
void MachineShowSort(Widget, XtPointer, XtPointer);
void HostSort(int code);
void HostSort2(int code);

#endif
