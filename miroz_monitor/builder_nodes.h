// Nodes and tasks of a parallel step: the node and task setters with their
// cross-checks, the blocking setters and the task geometry check.
#ifndef MIROZ_MONITOR_BUILDER_NODES_H
#define MIROZ_MONITOR_BUILDER_NODES_H

#include <string>

#include "miroz_monitor/builder_proc.h"

// The once-flags of the error dialogs: each shows at most once per commit
// pass; the pass clears them before and after it runs.
struct OnceFlags {
    bool xemsg089 = false, xemsg103 = false, xemsg117 = false, xemsg118 = false, xemsg181 = false,
         xemsg182 = false, xemsg192 = false, xinfo125 = false;
};
extern OnceFlags once_flags;
void clear_once_flags();

// The text a field of the Nodes dialog holds ("min_nodes", "max_nodes",
// "total_tasks", "blocking"); the dialog installs it. Headless the step's
// stored values stand in.
extern std::string (*builder_node_field)(const char *name);

void cmdSetMinNode(const char *text);
void cmdSetMaxNode(const char *text);
void cmdSetTasksPerNode(const char *text);
void cmdSetTotalTasks(const char *text);
void cmdSetBlockingInteger(const char *text);
// 1 (None) stores 0, 2 and 3 store the kind; anything else changes nothing.
void cmdSetBlocking(int kind);
// Stores the text only when build_check_geometry accepts it.
void cmdSetTaskGeometry(const char *text);

// 0 for an empty text or a valid task geometry, else -1; *message gets the
// first fault's text. With quiet 0 the fault is shown and found_errors set.
int build_check_geometry(const std::string &text, int quiet, std::string *message = nullptr);

// The custom geometry of one text per node: the expression, or the fault
// (2539-163, 2539-164, 2539-165) in *message and "" returned.
std::string assemble_geometry(const std::vector<std::string> &nodes, std::string *message);

#endif
