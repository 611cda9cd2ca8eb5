// The interface's X resources, one field per resource.
#ifndef MIROZ_MONITOR_APPDATA_H
#define MIROZ_MONITOR_APPDATA_H

#include <X11/Intrinsic.h>

enum { JOB_COLUMNS = 27, MACHINE_COLUMNS = 20, COLUMNS = JOB_COLUMNS + MACHINE_COLUMNS };

// One user-defined command of a pane's user pulldown.
struct UserOption {
    Boolean option;     // the entry is enabled
    String command;     // the shell command
    Boolean parameter;  // it is given the selected steps or machines
    String output;      // what becomes of its output
};
enum { USER_OPTIONS = 10 };

struct AppData {
    Boolean debug;
    Boolean prompt;
    int job_sort, job_sort_2nd, job_filter, job_refresh;
    String job_select_machine, job_select_name, job_select_group;
    int machine_sort, machine_sort_2nd, machine_refresh;
    Boolean logging;
    String logfile, snapfile, skelfile;
    int messageWindowMax;
    String holdhost, queryhost, removehost, overridehost, editCommand, shellCommand, XCluster;
    Boolean userJobPulldown;
    UserOption userJob[USER_OPTIONS];
    Boolean userMachinePulldown;
    UserOption userMachine[USER_OPTIONS];
    // Job columns first, then machine columns, in the column table's order.
    int len[COLUMNS];
    String label[COLUMNS];
};

struct Column {
    const char *name;
    int width;
    const char *heading;
};
// The 47 list columns with their default widths and headings.
extern const Column columns[COLUMNS];

extern AppData app_data;

#endif
