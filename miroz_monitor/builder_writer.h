// The job command file writer: the chain of step records as a Korn shell
// script whose "# @ keyword = value" lines describe each step, every step
// closed by "# @ queue", followed by the job's script.
#ifndef MIROZ_MONITOR_BUILDER_WRITER_H
#define MIROZ_MONITOR_BUILDER_WRITER_H

#include <string>

#include "miroz_monitor/builder_proc.h"

// What the writer shows: an error (on the builder or the checkpoint
// dialog), and a question whose Yes runs the action. The dialog installs
// its own; headless, errors go to the message log and questions answer
// Yes.
enum BuilderErrorPlace { ON_BUILDER = 0, ON_CHECKPOINT = 1, ON_ZORBANE = 2, ON_NODES = 3 };
extern void (*builder_error_dialog)(int place, const std::string &text);
extern void (*builder_question)(const std::string &title, const std::string &question,
                                void (*yes)(const std::string &arg), const std::string &arg);

// One part of an expression from a blank-separated list: (Name == "w"),
// the set form {"a" "b"} for Machine, else the one-word forms joined by
// " && ". cmdStringToReqPref leaves the quotes out. Nothing is cut.
std::string cmdStringToSet(const std::string &value, const char *name);
std::string cmdStringToReqPref(const std::string &value, const char *name);
// Rebuilds requirements and preferences from the step's parts.
void rebuild_expressions(BuilderProc &step);
// Rebuilds zb_requirements from its memory and free-form parts.
void set_zb_proc(BuilderProc &step);

// The whole file's text for the job from first; scheduler is the
// configured scheduler type. ckpt_block is set when a step wrote its
// checkpoint statements. Errors found on the way (a restart from a
// checkpoint without a file, a Zorbane size of 0) set found_errors.
std::string builder_job_text(BuilderProc *first, const std::string &scheduler, bool *ckpt_block);

// Writes the job to path (quiet: the temporary file of a submission or
// view). Every write and the close are checked; "File %s was written." is
// logged only for a file wholly written. Returns true when it was.
bool cmdSaveJob(const std::string &path, int quiet);

// Writes the job to the open descriptor (closed on return); a mask of 0
// or more makes a file with checkpoint statements executable. False after
// the 2539-102 dialog.
bool write_job_to(int fd, const std::string &path, int mask);
// The submission file: the first free "/tmp/CON<pid>.<n>.cmd", created
// exclusively at mode 0600 (never through a link) and written; "" on
// failure.
std::string make_submit_file();

#endif
