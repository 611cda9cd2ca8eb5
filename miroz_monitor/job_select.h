// The job pane's selection: what the query asks for, the filter each record
// passes, job identifiers with step names, and the texts that report the
// selection and the sort keys.
#ifndef MIROZ_MONITOR_JOB_SELECT_H
#define MIROZ_MONITOR_JOB_SELECT_H

#include <string>
#include <vector>

#include "miroz_monitor/job_record.h"

// One step identifier parsed from the selection (step -1: every step).
struct StepRef {
    std::string host;
    int job = 0;
    int step = -1;
};

struct JobQueryParms {
    int request_flags = 0;  // 1 all, 4 listed steps, 8 listed users, 0x40 listed machines
    std::vector<std::string> user_list;
    std::vector<std::string> host_list;
    std::vector<StepRef> step_list;
    std::vector<std::string> procstring;  // host.job or host.job.step
};

struct JobSelection {
    int code = 9;
    int old_code = 9;
    std::string user, host, group, jobs;  // the texts typed for each kind
    std::string group_compare;            // the expression the group filter applies
    JobQueryParms parms;
};
extern JobSelection job_selection;

// 0 when the extended expression compiles, else the error after 2539-087
// (or 2539-086).
int regcheck(const std::string &pattern);
// 0 on a match, 1 on none, the error number when it does not compile.
int regmatch(const std::string &text, const std::string &pattern);

// Parses job identifiers (host.job or host.job.step); false when a word is
// not one or there is none.
bool parse_step_refs(const std::string &text, std::vector<StepRef> &out);
// Rewrites identifiers that end in a step name into host.job.step by the
// records of list; an unknown step name drops the word. Each word is
// followed by a blank.
std::string convert_stepname(const std::string &text, const ProcList &list);
// The group words as one expression: dev test gives (^dev$|^test$).
std::string group_expression(const std::string &text);

// Turns the selection text into the query parameters of s (its code
// decides); false when the text is not usable. all_machines are the names
// of the machine pane's last query.
bool cmdParseQueryParms(JobSelection &s, const char *text,
                        const std::vector<std::string> &all_machines);
// Whether a record passes the selection that the query itself does not
// apply (the state, the owner and group expressions).
bool job_passes(const JobSelection &s, const GuiProc &r);

// The reports of the Show items.
void cmdShowQueryParms(const JobSelection &s);
void job_show_sort(int primary, int secondary);

#endif
