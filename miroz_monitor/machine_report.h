// The accounting summary report: the fields the report window collects and
// the mzsummary command made of them.
#ifndef MIROZ_MONITOR_MACHINE_REPORT_H
#define MIROZ_MONITOR_MACHINE_REPORT_H

#include <X11/Intrinsic.h>

#include <string>

#include "miroz_monitor/runner.h"

struct SummaryOptions {
    int format = 0;  // 0 standard, 1 long, 2 long with extended information
    std::string start, start_to, end, end_to, user, job_class, group, unix_group, host, jobid, type,
        section, input, output;
};

// mzsummary with the options of the non-empty fields, in the report's
// order; with an output file the report is written into it.
Argv summary_command(const SummaryOptions &o);

// The report window (administrators' "Report").
void HostReportData(Widget, XtPointer, XtPointer);

#endif
