// The network statements of a step: the setters behind the Network
// dialog's MPI and VOLI panels, the reading of a "network.*" statement
// into them and the turning of an "Adapter" requirement into the MPI
// choice. The dialog itself is in builder_network_dialog.cpp; without it
// (headless) the hooks below are null and only the step record changes.
#ifndef MIROZ_MONITOR_BUILDER_NETWORK_H
#define MIROZ_MONITOR_BUILDER_NETWORK_H

#include <string>
#include <vector>

// The configured adapter and network names offered by the panels.
extern std::vector<std::string> network_choices;
// Adapter terms of the requirement (set while it is split), and the
// pending and done conversions of an "Adapter" requirement.
extern int found_adapter;
extern int conv_zvs_user;
extern int conv_adapter;

void cmdSetNet(const char *name);
void cmdClearNet(const char *name);
void cmdSetMPINetType(const char *text);
void cmdSetVOLINetType(const char *text);
// Codes: usage 0/1 MPI shared/not_shared, 2/3 VOLI; mode 0/1 MPI IP/US,
// 2/3 VOLI; level 0..2 MPI low/average/high, 3..5 VOLI.
void cmdSetNetUsage1(int code);
void cmdSetNetMode1(int code);
void cmdSetNetSClass1(int code);
// Toggle name forms: "*MPI_Shared", "*VOLI_US", "*MPI_Average", ...
void cmdSetNetUsage(const char *name);
void cmdSetNetMode(const char *name);
void cmdSetNetSClass(const char *name);
void cmdSetMpiInstances(const char *text);
void cmdSetVoliInstances(const char *text);
void cmdSetMpiRcxtBlocks(const char *text);
void cmdSetVoliRcxtBlocks(const char *text);
void cmdSetNetMPI_VOLI(int flag);

// Stores a network statement (protocol 0 MPI, 1 VOLI) in the shown step;
// with show 1 the panel shows it afterwards. source names where it came
// from in the messages.
void build_set_network(int protocol, const char *statement, const char *source, int show);
// Turns an "Adapter" requirement into the MPI choice.
void build_adapter_to_network(const char *adapter);
// The answer to "Convert Adapter=='zvs_user' to:": "network.MPI",
// "network.VOLI" or "Nothing; Ignore it".
void adapt2net_answer(const char *answer);

// Dialog hooks, null headless. mode_sensitive: the protocol's level group
// and rCxt blocks field follow the mode; shown: the panel of the protocol
// shows the step's values; mpi_set: whether the MPI protocol is chosen in
// the panel (headless: whether the step has it).
extern void (*network_mode_sensitive)(int protocol, bool on);
extern void (*network_shown)(int protocol);
extern bool (*network_mpi_set)();
// Asks how to convert an "Adapter" requirement of zvs_user (the answer
// goes to adapt2net_answer); null headless, where nothing is converted.
extern void (*build_confirm_zvs_user)();

#endif
