// The job actions' command lines: the access check of each selected job
// and the argument vectors of the system's commands, built from the chosen
// records (headless; job.cpp runs them).
#ifndef MIROZ_MONITOR_JOB_ACTIONS_H
#define MIROZ_MONITOR_JOB_ACTIONS_H

#include <string>
#include <vector>

#include "miroz_monitor/job_record.h"
#include "miroz_monitor/runner.h"

// Who acts: the login name and the rights the configuration gives.
struct JobActor {
    std::string name;
    bool administrator = false;
    std::vector<std::string> admin_classes;  // classes the user administers
    std::vector<std::string> admin_groups;   // groups the user administers
};

// The access check of kind 1 (owner), 2 (administrator) or 3 (owner or
// class or group administrator) for one record, with its messages; a null
// record fails with 2539-051.
bool check_status(int kind, const GuiProc *r, const JobActor &who);

// The words of the cluster option (" -X name " gives -X and name).
Argv x_option_words();

// One command for all chosen jobs: the prefix, the cluster option, then the
// step identifier of each that passes. Empty (and 2539-083 with
// report_none) when no job was added.
Argv job_command_all(const Argv &prefix, const std::vector<const GuiProc *> &chosen, bool with_jobs,
                     bool report_none, int kind, const JobActor &who);
// One command per chosen job that passes: the prefix, the cluster option and
// its step identifier (job_ids: its job identifier, without the option).
std::vector<Argv> job_command_each(const Argv &prefix, const std::vector<const GuiProc *> &chosen,
                                   int kind, const JobActor &who, bool job_ids = false);

// The priority command's words for an answer: +n and -n as they stand,
// anything else after -p.
Argv priority_prefix(const std::string &answer);
// The modify command's words for a modify item and its answer (a Zorbane
// requirement goes as one argument, in parentheses).
enum ModifyItem {
    MOD_CPUS,
    MOD_MEMORY,
    MOD_CLASS,
    MOD_ACCOUNT,
    MOD_ZB_CONNECTION,
    MOD_ZB_PARTITION,
    MOD_ZB_ROTATE,
    MOD_ZB_SHAPE,
    MOD_ZB_SIZE,
    MOD_ZB_REQUIREMENT,
    MOD_EXTEND_WALL,
    MOD_QSYSPRIO
};
Argv modify_prefix(ModifyItem item, const std::string &answer);
// The preemption control command of a menu code (1 to 6, 10 to 14), empty
// for others.
Argv preempt_prefix(int code);
// Whether the code's command goes once for all jobs (else one by one).
bool preempt_all_at_once(int code);

// A user-defined command: the shell command, whether it gets the chosen
// steps and where its output goes ("stdout" or "", "window", "none" or a
// file). The command runs through the shell with the identifiers as its
// positional parameters and the output set up before it runs.
struct UserCommand {
    Argv argv;           // what runs: "/bin/sh", "-c", script, $0, identifiers
    std::string script;  // the shell text (for a window: run by tkPopen)
    Argv params;         // the positional parameters
    bool window = false;
    std::string shown;  // the line as the debug text shows it
};
UserCommand user_command(const std::string &command, bool parameter, const std::string &output,
                         const std::vector<std::string> &ids);

// The bind choice list: each reservation as the list shows it (shortened to
// 24 characters) and the whole identifier mzbind is given. Where two
// reservations would show the same short text, both show their whole
// identifiers, so that every entry names one reservation.
struct ReservationChoice {
    std::string shown;
    std::string id;
};
std::vector<ReservationChoice> reservation_choices(const std::vector<std::string> &ids);
// The whole identifier of the entry chosen; empty when none shows it.
std::string chosen_reservation(const std::vector<ReservationChoice> &choices,
                               const std::string &shown);

#endif
