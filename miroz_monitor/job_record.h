// The job pane's records: one per job step of the last query, the display
// line of each, and their order.
#ifndef MIROZ_MONITOR_JOB_RECORD_H
#define MIROZ_MONITOR_JOB_RECORD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Job;
class Step;

struct GuiProc {
    int job_number = 0;
    int step_number = 0;
    std::string id_host;
    std::string owner;
    int submit_time = 0;
    int dispatch_time = 0;
    int start_time = 0;
    int completion_time = 0;
    int hold_until = 0;
    int state = 0;
    int completion_code = 0;
    int step_flags = 0;  // 0x4 favoured; 0x8 system hold, 0x10 user hold
    int user_priority = 0;
    int system_priority = 0;
    int64_t image_size = 0;
    std::string job_name, step_name, group, job_class;
    int checkpointing = 0;
    std::string account_no, unix_group;
    int window_count = -1;
    int host_count = 0;
    std::string running_host;
    std::string job_type_name;
    std::string reservation_id;
    std::string requested_cluster, submitting_user, scheduling_cluster, submitting_cluster,
        sending_cluster;

    // " host.job.step" and " host.job" as the commands take them (without
    // the blank).
    std::string step_id() const;
    std::string job_id() const;
};

using ProcList = std::vector<std::unique_ptr<GuiProc>>;

// The records of the last query, in display order, and their lines.
extern ProcList cmd_ProcList;
extern std::vector<std::string> cmd_ProcStrings;
extern int JobSortParametersPrimary, JobSortParametersSecondary;

// Splits a step identifier host.job.step (the host may hold dots).
void split_step_id(const std::string &id, std::string &host, int &job, int &step);
// Fills a record from one step of a job of an answer.
void fill_proc(GuiProc &r, Job *job, Step *step, int reservation_width);

// The state column's code of a record.
std::string job_state_code(const GuiProc &r);
// The identifier column (width is the column's, at least 24 after the
// start-up corrections).
std::string job_id_column(const GuiProc &r, int width);
// A date column: " %2d/%-2d %02d:%02d" and blanks up to the width; a time
// of 0 or less is blank unless always is set.
std::string job_date_column(int when, int width, bool always);
// The display line of a record, or with null the heading line.
std::string format_proc_gui(const GuiProc *r);

// Sorting: the comparators by code (null where a code has none).
using ProcCompare = int (*)(const GuiProc &, const GuiProc &);
ProcCompare job_compare(int code);
int job_dispatch_level(int state);
// Sets the codes that are not -1, sorts cmd_ProcList and rebuilds
// cmd_ProcStrings.
void cmdResortJobList(int primary, int secondary);
// The same on any list (for the tables of the tests).
void sort_procs(ProcList &list, int primary, int secondary);

#endif
