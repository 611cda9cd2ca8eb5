// The job being built: the chain of step records from First_Proc, the
// step shown (BuilderProcs, number Step_Num of Total_Num_Steps) and the
// setters through which every field, dialog and reader changes a step.
// Refused values keep the field, log their message and, where noted, set
// found_errors, which makes a later save or submit ask first.
#ifndef MIROZ_MONITOR_BUILDER_STEPS_H
#define MIROZ_MONITOR_BUILDER_STEPS_H

#include <string>

#include "miroz_monitor/builder_proc.h"

extern BuilderProc *First_Proc;
extern BuilderProc *BuilderProcs;
extern int Step_Num;
extern int Total_Num_Steps;
extern int found_errors;

// Makes First_Proc (once) and shows it as the only step.
void builder_steps_init();
// Starts a new job: one initial step keeping the old first step's job type.
void fresh_procs();
// Adds a step after the shown one (inheriting as create_next_proc does)
// and shows it.
void builder_add_step();
// Adds a new first step; the script and the job name move to it.
void builder_add_first_step();
// Deletes the shown step (the only step becomes a fresh one); the job name
// and the script stay with the first step.
void builder_delete_step();
// Shows step number n (1-based); false when out of range.
bool builder_goto_step(int n);

// Plain text setters (set_string on one field of the shown step).
void cmdSetExecutable(const char *v);
void cmdSetParameters(const char *v);
void cmdSetStdin(const char *v);
void cmdSetStdout(const char *v);
void cmdSetStderr(const char *v);
void cmdSetEnvironment(const char *v);
void cmdSetShell(const char *v);
void cmdSetGroup(const char *v);
void cmdSetStepName(const char *v);
void cmdSetDependency(const char *v);
void cmdSetComment(const char *v);
void cmdSetClass(const char *v);
void cmdSetHold(const char *v);
void cmdSetNotifyUser(const char *v);
void cmdSetStartDate(const char *v);
void cmdSetStartTime(const char *v);
void cmdSetAccountNo(const char *v);
void cmdSetParPath(const char *v);
void cmdSetResources(const char *v);
void cmdSetCkptLimit(const char *v);
void cmdSetCkptExecDir(const char *v);
void cmdSetClusterIn(const char *v);
void cmdSetClusterOut(const char *v);
void cmdSetCpuLimit(const char *v);
void cmdSetFileLimit(const char *v);
void cmdSetStackLimit(const char *v);
void cmdSetRssLimit(const char *v);
void cmdSetDataLimit(const char *v);
void cmdSetAsLimit(const char *v);
void cmdSetNprocLimit(const char *v);
void cmdSetMemlockLimit(const char *v);
void cmdSetLocksLimit(const char *v);
void cmdSetNofileLimit(const char *v);
void cmdSetCoreLimit(const char *v);
void cmdSetJobCPULimit(const char *v);
void cmdSetWallClockLimit(const char *v);
// An empty value keeps the earlier image size.
void cmdSetImageSize(const char *v);
// The job name lives in the first step.
void cmdSetJobName(const char *v);
void cmdSetRset(const char *v);

// Checked setters.
void cmdSetNodeUsage(const char *v);
void cmdSetCopyEnv(const char *v);
void cmdSetBulkXfer(const char *v);
void cmdSetPriority(const char *v);
// Stores the directory and makes it the current one: chdir's result (0
// for an empty path).
int cmdSetWorkdir(const char *v);

// Choice setters.
void cmdSetNotification(int v);
void cmdSetLargePage(int v);
void cmdSetNodeModel(int v);
void cmdSetCoschedule(int v);
void cmdSetRestart(int v);
void cmdSetSameNodes(int v);
void cmdSetJobType(int v);
void cmdSetCheckpoint(int v);
void cmdSetRestartCkpt(int v);
// Restart goes back to yes when checkpointing is asked for with restart no
// (not for a Zorbane step), with an information dialog.
void bldManageCkpt();
// 0..2 the memory option, 3..5 the adapter option, 6..7 the task option.
void cmdSetMcm(int v);

// The parts of the requirements and preferences (empty values stored as
// they are).
void cmdSetReqArchitecture(const char *v);
void cmdSetReqOpSys(const char *v);
void cmdSetReqDisk(const char *v);
void cmdSetReqMemory(const char *v);
void cmdSetReqLargeMemory(const char *v);
void cmdSetReqTotalMemory(const char *v);
void cmdSetReqMachine(const char *v);
void cmdSetReqFeature(const char *v);
void cmdSetReqPool(const char *v);
void cmdSetReqMZ_Version(const char *v);
void cmdSetReqConnectivity(const char *v);
void cmdSetPrfArchitecture(const char *v);
void cmdSetPrfOpSys(const char *v);
void cmdSetPrfDisk(const char *v);
void cmdSetPrfMemory(const char *v);
void cmdSetPrfLargeMemory(const char *v);
void cmdSetPrfTotalMemory(const char *v);
void cmdSetPrfMachine(const char *v);
void cmdSetPrfFeature(const char *v);
void cmdSetPrfPool(const char *v);
void cmdSetPrfMZ_Version(const char *v);
void cmdSetPrfConnectivity(const char *v);
// The free-form parts: a requirement naming Adapter twice is refused
// (2539-136), once while the step has a network protocol chosen (2539-154);
// a preference naming Adapter is refused (2539-130).
void cmdSetRequirement(const char *v);
// Whether the Network dialog has a protocol chosen for the step; null
// without the dialog, when the step's stored network statements count.
extern bool (*network_protocol_chosen)();
void cmdSetPreference(const char *v);
// Shows a refusal of the free-form setters (which: 0 requirements, 1
// preferences); headless it is logged.
extern void (*builder_requirement_error)(int which, const std::string &text);

// Called by cmdSetRset with whether the MCM options apply (the dialog
// makes its button sensitive); null headless.
extern void (*builder_mcm_sensitive)(bool on);
// Shows an information dialog; null headless (the text is then logged).
extern void (*builder_information)(const std::string &text);

#endif
