/*
 * Keeps one sorted, read-only table of the transaction codes that the daemons and commands
 * exchange, and answers questions about it. A caller with a code goes through find_entry, a binary
 * search, and gets a log name, a registered name, a yes or no, or the whole row. A caller that
 * lists the table walks it by index, from 0 up to command_table_size. Three text functions turn a
 * row's sender class, a receiver and a sending-program bit into words. Nothing changes at run
 * time, so the lookups need no lock and no set-up call.
 */
#include "coremz/net/AllCommands.h"

namespace {

// Gives a row its first two fields from one word: CMD(MZ_CMD_EOT) becomes the enumerator and its
// spelling as a string, so the two can't drift apart. It yields two initializers and so fits only
// inside a brace list.
#define CMD(e) e, #e

// Marks a daemon that doesn't take the command. Position alone says which daemon is meant, so a
// value one place off still compiles and describes another daemon. There are five sender places
// but four registered names: a command for the startd alone, such as MZ_CMD_X_EVENT, has four null
// names and still a sender class.
constexpr MzSender NO_ = MZ_SENDER_NONE;
// The widest class, as for MZ_CMD_JOB_ARRIVED at the schedd. The starter's place never has it:
// that column holds only NO_, DUS and DUO.
constexpr MzSender ANY = MZ_SENDER_ANYONE;
// Settles only that the user is known. What this user may act on is left to the handler, so a
// handler behind such a row has to decide it.
constexpr MzSender USR = MZ_SENDER_USER;
// Stands in two rows, MZ_CMD_CONTROL at the master and MZ_CMD_DAEMON_INFO at the negotiator. Here
// too the check is the handler's part.
constexpr MzSender ADM = MZ_SENDER_ADMINISTRATOR;
// A class belongs to a receiver, not to the command: MZ_CMD_DRAIN_SCHEDD has this one at the
// schedd but LOC at the startd.
constexpr MzSender DOA = MZ_SENDER_DAEMON_OR_ADMIN;
// The class for reports between daemons, such as MZ_CMD_JOB_COMPLETED. It is wider than CM_:
// MZ_CMD_JOB_START needs the central manager at the schedd, but at the startd a daemon of the
// cluster will do.
constexpr MzSender DMN = MZ_SENDER_DAEMON;
// Used for the orders to a schedd, such as MZ_CMD_JOB_FLAGS. At the startd only MZ_CMD_VERIFY_JOBS
// and MZ_CMD_STEP_LIMIT have it, at the master only MZ_CMD_CM_HEARTBEAT and MZ_CMD_CM_RETIRING.
constexpr MzSender CM_ = MZ_SENDER_CENTRAL_MANAGER;
// Used once, for MZ_CMD_CM_NOTIFY at the master. That row lists the negotiator and the master as
// senders, and the class covers the central manager as well as a daemon on the same machine.
constexpr MzSender CML = MZ_SENDER_CENTRAL_MANAGER_OR_LOCAL;
// Belongs to the startd's place, with one exception: the master takes MZ_CMD_CM_TIMEOUT under this
// class.
constexpr MzSender LOC = MZ_SENDER_LOCAL_DAEMON;
// Used once, for MZ_CMD_CKPT_ORDER at the master. The same row has USR, DUS and DMN for the
// schedd, starter and startd, so one code is taken under four different rules.
constexpr MzSender LRT = MZ_SENDER_LOCAL_ROOT;
// Found only in the starter's place. It goes by the sender's user, not by its role as a daemon.
constexpr MzSender DUS = MZ_SENDER_DAEMON_USER;
// Adds the job's owner to DUS in four starter rows: MZ_CMD_STARTER_FAILURE,
// MZ_CMD_TASK_INSTANCE_PIDS_UPDATE, MZ_CMD_ZB_JOB_INFO and MZ_CMD_ZB_JOB_ERROR. Changing one of
// them to DUS would shut out a sender that runs as the owner.
constexpr MzSender DUO = MZ_SENDER_DAEMON_USER_OR_OWNER;
// Means a starter that belongs to the receiving startd, not just any starter of the cluster. The
// four rows that use it have BY_STR among their senders.
constexpr MzSender STR = MZ_SENDER_STARTER;
// Used once, for MZ_CMD_CKPT_UPDATE at the startd. That row names the master and the schedd as
// senders beside the starter, which STR alone would leave out.
constexpr MzSender STL = MZ_SENDER_STARTER_OR_LOCAL;
// Covers the seven rows from MZ_CMD_REMOTE_JOB_REJECTED to MZ_CMD_REMOTE_SCHEDD_RESET, which a
// schedd sends to the negotiator. Their plain counterparts, such as MZ_CMD_JOB_REJECTED, take DMN;
// here the schedd can belong to the main cluster and is then no daemon of the local one.
constexpr MzSender DMS = MZ_SENDER_DAEMON_OR_MAIN_SCHEDD;

// One bit of a row's mask of sending programs. Bits are joined with |, as in BY_CMD | BY_SCD for
// MZ_CMD_HOLD. A mask of 0, as for MZ_CMD_JOB_REMOVE, only means that no sender is recorded: the
// schedd's place in that row still has a class.
constexpr unsigned BY_CMD = MZ_BY_COMMANDS;
// The mask tells who sends, the sender class whom a receiver accepts, and nothing ties the two
// together. When another program starts to send a code, look at both: MZ_CMD_PREEMPT_JOB has four
// bits, and its receivers ask for USR, CM_, DUS and DMN.
constexpr unsigned BY_NEG = MZ_BY_NEGOTIATOR;
// The mask doesn't tell where a program sends to. For MZ_CMD_STARTD_VACATE the receiver, the
// startd, shows only in the one place that isn't NO_.
constexpr unsigned BY_SCD = MZ_BY_SCHEDD;
// A daemon can be on both sides of a code: the startd is a sender of MZ_CMD_INITIATE_EXECUTABLE
// and also one of its receivers.
constexpr unsigned BY_STD = MZ_BY_STARTD;
constexpr unsigned BY_STR = MZ_BY_STARTER;
// MZ_CMD_CM_HEARTBEAT has this bit alone and a class only in the master's place, so it passes from
// master to master.
constexpr unsigned BY_MST = MZ_BY_MASTER;
// Used in one row, MZ_CMD_EOT, which has NO_ in its five places: any program may end a batch, but
// no daemon registers a handler for the code.
constexpr unsigned BY_ALL = MZ_BY_ALL;

// Ascending by code. Per entry: the code and its enumerator; the name for
// logs; the names the negotiator, schedd, starter and master tables
// register; whom the negotiator, schedd, starter, master and startd accept
// it from; the programs that send it; what the request and the answer
// carry (null where nothing is written down yet).
// clang-format off
const MzCommandDecl command_table[] = {
    {CMD(MZ_CMD_EOT), "EOTCmd", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, NO_}, BY_ALL, "nothing: the code ends a batch of transactions on one connection", nullptr},
    {CMD(MZ_CMD_MACHINE_FAILURE), "MachineFailure", {nullptr, "MachineFailure", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, "string step id; the machine names as a string-array element", "one int (logged)"},
    {CMD(MZ_CMD_JOB_START), "JobStart", {nullptr, "JobStart", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, DMN}, BY_NEG, "string step id; the step's start data (see JobStartCommand)", "one int: 1 the step starts"},
    {CMD(MZ_CMD_JOB_FLAGS), "JobFlags", {nullptr, "JobFlags", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, "string step id; int flags; the user hold times (schedd 160 on)", nullptr},
    {CMD(MZ_CMD_JOB_PRIO), "JobPrio", {nullptr, "JobPrio", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_REMOVE), "JobRemove", {nullptr, "JobRemove", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_NEW), "JobNew", {"JobNew", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_SCD, "the schedd's new jobs (a new-jobs list)", nullptr},
    {CMD(MZ_CMD_JOB_REMOVED), "JobRemoved", {"JobRemoved", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_STARTED), "JobStarted", {"JobStarted", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_COMPLETED), "JobCompleted", {"JobCompleted", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_REJECTED), "JobRejected", {"JobRejected", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_VACATED), "JobVacated", {"JobVacated", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_GET_ACTIVE_SCHEDDS), "GetActiveScheddsCmd", {"GetActiveScheddsCmd", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_MST, "a string element", "the active schedds"},
    {CMD(MZ_CMD_GET_SCHEDD_LIST), "GetScheddListTx", {nullptr, nullptr, nullptr, "GetScheddListTx"},
     {NO_, NO_, NO_, ANY, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_QUERY_CLUSTERS), "QueryClusters", {"QueryClusters", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, 0, "the query parameters", "the cluster records"},
    {CMD(MZ_CMD_SCHEDD_INFO), "ScheddInfo", {"ScheddInfo", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_SCD, "the schedd's machine update", nullptr},
    {CMD(MZ_CMD_STARTD_INFO), "StartdInfo", {"StartdInfo", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_STD, "the startd's machine update", nullptr},
    {CMD(MZ_CMD_CLEAN_MACH), "CleanMachCmd", {"CleanMachCmd", nullptr, nullptr, nullptr},
     {DOA, NO_, NO_, NO_, NO_}, BY_CMD, "the machine names as a string vector element", "none"},
    {CMD(MZ_CMD_SCHEDD_RESET), "ScheddReset", {"ScheddReset", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_SCHEDD_INFO_ALT), "ScheddInfo", {"ScheddInfo", nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_SCHEDD_SHUTDOWN), "ScheddShutdown", {"ScheddShutdown", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_SEND_ALL_JOBS), "SendAllJobs", {nullptr, "SendAllJobs", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, "end of record; then the schedd's jobs, as a new-jobs list", "the schedd's jobs"},
    {CMD(MZ_CMD_STARTD_SHUTDOWN), "StartdShutdown", {"StartdShutdown", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_X_EVENT), "XEventCommand", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, LOC}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_TARN_EVENT), "TarnEventOutboundTransaction", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, NO_}, BY_SCD, "the event for the API client of an interactive job", nullptr},
    {CMD(MZ_CMD_GET_JOBID), "GetJobid", {nullptr, "GetJobid", nullptr, nullptr},
     {NO_, ANY, NO_, NO_, NO_}, BY_CMD, nullptr, nullptr},
    {CMD(MZ_CMD_QUERY_JOBS), "QueryJobs", {"QueryJobs", "Query", "QueryJob", nullptr},
     {USR, ANY, DUS, NO_, NO_}, BY_CMD, "the query parameters",
     "Job objects with the selected steps (the negotiator's and the schedd's with the fields the "
     "request's field list names; every field when it names none)"},
    {CMD(MZ_CMD_QUERY_MACHINES), "QueryMachines", {"QueryMachines", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_CMD, "the query parameters", "MzMachine objects"},
    {CMD(MZ_CMD_JOB_ARRIVED), "JobArrived", {nullptr, "JobArrived", nullptr, nullptr},
     {NO_, ANY, NO_, NO_, NO_}, BY_CMD, "the submitted job with its files", nullptr},
    {CMD(MZ_CMD_MODIFY_JOB), "ModifyJob", {"ModifyJob", "JobModify", nullptr, nullptr},
     {USR, CM_, NO_, NO_, DMN}, BY_CMD | BY_NEG | BY_SCD, "MzModifyParms: one keyword of one step and its value", "one int"},
    {CMD(MZ_CMD_PROTOCOL_RESET), "ProtocolReset", {nullptr, "ProtocolReset", nullptr, "ProtocolReset"},
     {NO_, DMN, NO_, DOA, LOC}, BY_MST, "string host name; int version (0 forgets it)", "one int: 0 taken (the startd answers 1), -1 refused"},
    {CMD(MZ_CMD_PRIO), "Prio", {"Prio", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_CMD, nullptr, nullptr},
    {CMD(MZ_CMD_REMOVE), "Remove", {"Remove", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_CMD, nullptr, nullptr},
    {CMD(MZ_CMD_HOLD), "Hold", {"Hold", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_CMD | BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_ORDER_USER), "OrderUser", {"OrderUser", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_CMD, nullptr, nullptr},
    {CMD(MZ_CMD_ORDER_JOB), "OrderJob", {"OrderJob", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_CMD, nullptr, nullptr},
    {CMD(MZ_CMD_DRAIN_SCHEDD), "DrainSchedd", {nullptr, "DrainSchedd", nullptr, nullptr},
     {NO_, DOA, NO_, NO_, LOC}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_RESUME_SCHEDD), "ResumeSchedd", {nullptr, "ResumeSchedd", nullptr, nullptr},
     {NO_, DOA, NO_, NO_, LOC}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_FLUSH_SCHEDD), "FlushSchedd", {nullptr, "FlushSchedd", nullptr, nullptr},
     {NO_, DOA, NO_, NO_, LOC}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_SUSPEND), "SuspendCommand", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, LOC}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_GET_HISTORY), "GetHistory", {nullptr, "GetHistory", nullptr, nullptr},
     {NO_, ANY, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_VERIFY_JOBS), "VerifyJobsOutboundTransaction", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, CM_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_REQUEST_SCHED_TYPE), "RequestSchedType", {nullptr, nullptr, nullptr, "RequestSchedType"},
     {NO_, NO_, NO_, ANY, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_STARTD_VACATE), "StartdVacateOutboundTransaction", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, DMN}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_COPY_OUTPUT_FILES), "CopyOutputFilesCmd", {nullptr, "CopyOutputFilesCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_SEND_EXECUTABLE), "SendExecutable", {nullptr, "SendExecutable", nullptr, nullptr},
     {NO_, ANY, NO_, NO_, NO_}, BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_ACCT_UPDATE), "AcctUpdate", {nullptr, "AcctUpdate", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_ACCT_EVENT), "AcctEventCommand", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, LOC}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_STATUS), "JobStatus", {nullptr, "JobStatus", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, STR}, BY_STD | BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_INITIATE_EXECUTABLE), "InitiateExecutable", {nullptr, nullptr, "InitiateExecutable", nullptr},
     {NO_, NO_, DUS, NO_, DMN}, BY_SCD | BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_NOT_RUN), "JobNotRun", {nullptr, "JobNotRun", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, "string step id; the messages", nullptr},
    {CMD(MZ_CMD_CM_TIMEOUT), "CMtimeout", {nullptr, nullptr, nullptr, "CMtimeout"},
     {NO_, NO_, NO_, LOC, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_CM_NOTIFY), "CMnotify", {nullptr, "CM_Notify", nullptr, "CMnotify"},
     {NO_, DMN, NO_, CML, LOC}, BY_MST | BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_CM_HEARTBEAT), "CMheartbeat", {nullptr, nullptr, nullptr, "CMheartbeat"},
     {NO_, NO_, NO_, CM_, NO_}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_CM_REQUEST), "CMrequest", {nullptr, nullptr, nullptr, "CMrequest"},
     {NO_, NO_, NO_, DMN, NO_}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_CM_RETIRING), "CMretiring", {nullptr, nullptr, nullptr, "CMretiring"},
     {NO_, NO_, NO_, CM_, NO_}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_CONTROL), "Control", {nullptr, "Purge", nullptr, "Control"},
     {NO_, DOA, NO_, ADM, NO_}, BY_CMD, "CtlParms", "one int"},
    {CMD(MZ_CMD_JOB_CHECK), "JobCheck", {nullptr, "JobCheck", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_PING), "Ping", {nullptr, nullptr, "Ping", nullptr},
     {NO_, NO_, DUS, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_LIMIT), "JobLimit", {nullptr, nullptr, "JobLimit", nullptr},
     {NO_, NO_, DUS, NO_, NO_}, BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_SEND_CREDENTIALS), "SendCredentials", {nullptr, "SendCredentials", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_DAEMON_INFO), "DaemonInfo", {"DaemonInfo", "DaemonInfo", nullptr, nullptr},
     {ADM, ANY, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_START), "Start", {"Start", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_CMD, "StartParms: the step and the machines of its tasks", "one int"},
    {CMD(MZ_CMD_DRAIN_CLASS), "DrainClassCommand", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, LOC}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_RESUME_CLASS), "ResumeClassCommand", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, LOC}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_STARTER_FAILURE), "StarterFailure", {nullptr, nullptr, "StarterFailure", nullptr},
     {NO_, NO_, DUO, NO_, NO_}, BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_SEND_JOB_STEP), "SendJobStep", {nullptr, "SendJobStep", "SendJob", nullptr},
     {NO_, ANY, DUS, NO_, STR}, BY_STR, "the step asked for", "the Job of the step"},
    {CMD(MZ_CMD_COMPLETE_JOB), "CompleteJob", {nullptr, "CompleteJob", "CompleteJob", nullptr},
     {NO_, USR, DUS, NO_, DMN}, BY_SCD | BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_STEP_LIMIT), "StepLimitCmd", {"StepLimitCmd", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, CM_}, BY_NEG, "string step id; int limit kind (MzStepLimitKind)", "one int (not examined)"},
    {CMD(MZ_CMD_SWITCH_TABLE_FAILURE), "SwitchTableFailureOutboundTransaction", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, DMN}, BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_CKPT_UPDATE), "CkptUpdate", {"CkptUpdate", "CkptUpdate", "CkptUpdate", nullptr},
     {DMN, DMN, DUS, NO_, STL}, BY_MST | BY_SCD | BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_CKPT_ORDER), "CkptOrder", {nullptr, "CkptOrder", "CkptOrder", "CkptOrder"},
     {NO_, USR, DUS, LRT, DMN}, BY_CMD | BY_SCD | BY_STD, "CkptParms (a waiting requester gets the result as 93 on the host and port it names)", "one int"},
    {CMD(MZ_CMD_PREEMPT_JOB), "PreemptJob", {"PreemptJob", "JobPreempt", "JobPreempt", nullptr},
     {USR, CM_, DUS, NO_, DMN}, BY_CMD | BY_NEG | BY_SCD | BY_STD, "MzPreemptParms (from a command); step id and reason (to a schedd)", "one int"},
    {CMD(MZ_CMD_JOB_RESUME), "JobResume", {nullptr, "JobResume", "JobResume", nullptr},
     {NO_, CM_, DUS, NO_, DMN}, BY_NEG | BY_SCD | BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_PREEMPTED_JOB), "PreemptedJob", {"PreemptedJob", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_RESUMED_JOB), "ResumedJob", {"ResumedJob", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_HIERARCHICAL_FAILURE), "HierarchicalFailure", {nullptr, "HierarchicalFailureCmd", nullptr, "HierarchicalFailure"},
     {NO_, DMN, NO_, ANY, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_HIERARCHICAL_MESSAGE), "HierarchicalMessage", {nullptr, nullptr, nullptr, "HierarchicalMessage"},
     {NO_, NO_, NO_, ANY, DMN}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_CM_CONTACT), "RemoteCMContactOutboundTransaction", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_MAP_ROUTE1), "JobMapRoute1", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_MAP_ROUTE2), "JobMapRoute2", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_MAP_ROUTE3), "JobMapRoute3", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_SEND_JOB_MAP), "SendJobMapCmd", {nullptr, "SendJobMapCmd", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_LOCAL_RESOURCES), "LocalResourcesTx", {nullptr, "LocalResourcesTx", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_SCALE_ACROSS_DISPATCH), "ScaleAcrossDispatch", {nullptr, "ScaleAcrossDispatch", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_BINARY_CONTROL_LOGGING), "BinaryControlCommand", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, LOC}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_BINARY_CONTROL_SAVELOG), "BinaryControlCommand", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, LOC}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_CONTROL_ACCOUNTING), "ControlAccounting", {nullptr, "ControlAccounting", nullptr, nullptr},
     {NO_, DOA, NO_, NO_, NO_}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_STARTING_JOB), "StartingJob", {"StartingJob", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_REFETCH_JOBS), "RefetchJobsTx", {nullptr, "RefetchJobsTx", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, "int list flag; with 1 the list of names", "one int (not examined)"},
    {CMD(MZ_CMD_USER_TASKS_TERMINATED), "UserTasksTerminatedOutboundTransaction", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, STR}, BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_ENABLE_NEGOTIATOR_QUEUE), "EnableNegotiatorQueue", {nullptr, "EnableNegotiatorQueue", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_QUERY_CLASSES), "QueryClasses", {"QueryClasses", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, 0, "the query parameters", "per job class the slots the cluster offers"},
    {CMD(MZ_CMD_SEND_ALL_ADAPTERS), "SendAllAdapters", {"SendAllAdapters", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_DISABLE_SAVELOG), "DisableSavelog", {nullptr, nullptr, nullptr, "DisableSavelog"},
     {NO_, NO_, NO_, DOA, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_TASK_INSTANCE_PIDS_UPDATE), "TaskInstancePidsUpdateCmd", {nullptr, nullptr, "TaskInstancePidsUpdateCmd", nullptr},
     {NO_, NO_, DUO, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_MAKE_RESERVATION), "MakeReservation", {"MakeReservation", "MakeReservationCmd", nullptr, nullptr},
     {USR, USR, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_CHANGE_RESERVATION), "ChangeReservation", {"ChangeReservation", "ChangeReservationCmd", nullptr, nullptr},
     {USR, CM_, NO_, NO_, NO_}, BY_CMD | BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_REMOVE_RESERVATION), "RemoveReservation", {"RemoveReservation", "RemoveReservationCmd", nullptr, nullptr},
     {USR, CM_, NO_, NO_, NO_}, BY_CMD | BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_BIND), "JobBind", {"JobBind", "JobBindCmd", nullptr, nullptr},
     {USR, CM_, NO_, NO_, NO_}, BY_CMD | BY_NEG, "string step id; string reservation id (\"\" for none)", nullptr},
    {CMD(MZ_CMD_QUERY_RESERVATIONS), "QueryReservations", {"QueryReservations", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_STEP), "JobStepCmd", {nullptr, nullptr, "JobStepCmd", nullptr},
     {NO_, NO_, DUS, NO_, NO_}, BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_AVAILABLE_STARTER), "AvailableStarterOutboundTransaction", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, STR}, BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_SEND_ALL_RESERVATIONS), "SendAllReservationsCmd", {nullptr, "SendAllReservationsCmd", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_RESERVATION_SYNC), "ReservationSync", {"ReservationSync", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_JOB_TERMINATE), "JobTerminate", {nullptr, "JobTerminate", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, "string step id; string requester; int mode (0 remove, 1 to 3 vacate)", "one int: 1 delivers the order"},
    {CMD(MZ_CMD_RUN_SCHEDULER), "RunScheduler", {"RunScheduler", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_CMD, "an empty request", "one int"},
    {CMD(MZ_CMD_REMOTE_CMD), "RemoteCmd", {nullptr, "RemoteCmd", nullptr, nullptr},
     {NO_, USR, NO_, NO_, NO_}, BY_CMD, "the remote request", "one int"},
    {CMD(MZ_CMD_REMOTE_RETURN), "RemoteReturnCmd", {nullptr, "RemoteReturnCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_JOB), "RemoteJobCmd", {nullptr, "RemoteJobCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_FORWARD_REMOTE_JOB), "ForwardRemoteJobCmd", {nullptr, "ForwardRemoteJobCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_MAIL), "RemoteMailCmd", {nullptr, "RemoteMailCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_QUERY_MCLUSTER), "QueryMClusterCmd", {nullptr, "QueryMClusterCmd", nullptr, nullptr},
     {NO_, ANY, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_SCHEDD_REMOTE), "ScheddRemoteCmd", {nullptr, "ScheddRemoteCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_MOVE_JOB), "MoveJob", {"MoveJob", "MoveJobCmd", nullptr, nullptr},
     {USR, CM_, NO_, NO_, NO_}, BY_NEG, "the move request's parameter block", "one int (not examined)"},
    {CMD(MZ_CMD_REMOVE_MOVED_JOB), "RemoveMovedJobCmd", {nullptr, "RemoveMovedJobCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, BY_SCD, "string job id; int return code of the move (0: taken there)", "one int: 1 received, -1 an item missing"},
    {CMD(MZ_CMD_CONTROL_RESERVATION_ACCOUNTING), "ControlReservationAccounting", {nullptr, "ControlReservationAccounting", nullptr, nullptr},
     {NO_, DOA, NO_, NO_, NO_}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_CKPT_UPDATE), "RemoteCkptUpdate", {nullptr, "RemoteCkptUpdate", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_QUERY_JOB_SCHEDD), "QueryJobSchedd", {"QueryJobSchedd", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, BY_CMD, nullptr, nullptr},
    {CMD(MZ_CMD_REMOVE_DUPLICATE_REMOTE_JOB), "RemoveDuplicateRemoteJobCmd", {nullptr, "RemoveDuplicateRemoteJobCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_FORWARD_MAIL), "ForwardMailCmd", {nullptr, "ForwardMailCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_QUERY_ZORBANE), "QueryZorbane", {"QueryZorbane", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_ZB_JOB_INFO), "ZbJobInfoCmd", {nullptr, nullptr, "ZbJobInfoCmd", nullptr},
     {NO_, NO_, DUO, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_CLEAR_JOB_QUEUE_KEY), "ClearJobQueueKeyCmd", {nullptr, "ClearJobQueueKeyCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_SEND_FAIR_SHARE_DATA), "sendFairShareData", {"sendFairShareData", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_SCD, "the schedd's fair-share usage", nullptr},
    {CMD(MZ_CMD_QUERY_FAIR_SHARE), "QueryFairShare", {"QueryFairShare", nullptr, nullptr, nullptr},
     {USR, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_FAIR_SHARE_ORDER), "FairShareOrder", {"FairShareOrder", "FairShareOrderCmd", nullptr, nullptr},
     {USR, CM_, NO_, NO_, NO_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_MOVE_SPOOL_JOBS), "MoveSpoolJobs", {"MoveSpoolJobs", "MoveSpoolJobsCmd", "MoveSpoolJobsCmd", nullptr},
     {DMN, DOA, DUS, NO_, DMN}, BY_CMD | BY_STD, "the job in its full spool form", "one int: 0 moved"},
    {CMD(MZ_CMD_HIERARCHICAL_STATUS), "HierarchicalStatusCmd", {nullptr, "HierarchicalStatusCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_HIERARCHICAL_ACCT), "HierarchicalAcctCmd", {nullptr, "HierarchicalAcctCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_SEND_MASTER_PORT), "SendMasterPortCmd", {nullptr, nullptr, "SendMasterPortCmd", nullptr},
     {NO_, NO_, DUS, NO_, DMN}, BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_MPICH_READY), "MpichReadyCmd", {nullptr, "MpichReadyCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_MPICH_TERMINATE_STEP), "MpichTerminateStepCmd", {nullptr, "MpichTerminateStepCmd", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_SPAWN_MPICH_TASK), "SpawnMpichTask", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, USR}, BY_CMD, "the step id; after the starter's first answer, the process manager's pid (1 only), the command and the IO flag",
     "-8 from the startd; else the starter's answers (1 or 0, or -9; then 0 or -7)"},
    {CMD(MZ_CMD_SEND_TASK_STATUS), "SendTaskStatusCmd", {nullptr, nullptr, "SendTaskStatusCmd", nullptr},
     {NO_, NO_, DUS, NO_, NO_}, BY_STR, nullptr, nullptr},
    {CMD(MZ_CMD_SEND_DAEMONS_RUNS_HERE), "SendDaemonsRunsHere", {"SendDaemonsRunsHere", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_DUMPLOGS), "DumplogsCommand", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, LOC}, BY_MST, nullptr, nullptr},
    {CMD(MZ_CMD_RECURRING_JOB_ARRIVED), "RecurringJobArrived", {"RecurringJobArrived", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_META), "MetaCmd", {"MetaCmd", nullptr, nullptr, nullptr},
     {ANY, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_DISTRIBUTE_JOB), "DistributeJobCmd", {nullptr, "DistributeJobCmd", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, BY_NEG, "string job id; the cluster names as a string-array element", "one int: 0 accepted"},
    {CMD(MZ_CMD_REMOTE_JOB_REJECTED), "RemoteJobRejected", {"RemoteJobRejected", nullptr, nullptr, nullptr},
     {DMS, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_JOB_STARTED), "RemoteJobStarted", {"RemoteJobStarted", nullptr, nullptr, nullptr},
     {DMS, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_JOB_REMOVED), "RemoteJobRemoved", {"RemoteJobRemoved", nullptr, nullptr, nullptr},
     {DMS, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_JOB_VACATED), "RemoteJobVacated", {"RemoteJobVacated", nullptr, nullptr, nullptr},
     {DMS, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_JOB_COMPLETED), "RemoteJobCompleted", {"RemoteJobCompleted", nullptr, nullptr, nullptr},
     {DMS, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_STARTING_JOB), "RemoteStartingJob", {"RemoteStartingJob", nullptr, nullptr, nullptr},
     {DMS, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_SCHEDD_RESET), "RemoteScheddReset", {"RemoteScheddReset", nullptr, nullptr, nullptr},
     {DMS, NO_, NO_, NO_, NO_}, BY_SCD, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_SEND_ALL_JOBS), "RemoteSendAllJobs", {nullptr, "RemoteSendAllJobs", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_REMOTE_ENABLE_NEGOTIATOR_QUEUE), "RemoteEnableNegotiatorQueue", {nullptr, "RemoteEnableNegotiatorQueue", nullptr, nullptr},
     {NO_, DMN, NO_, NO_, NO_}, BY_NEG, nullptr, nullptr},
    {CMD(MZ_CMD_DISTRIBUTE_FAIL), "DistributeFailCmd", {"DistributeFailCmd", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_POLLING_LOCAL_CM), "PollingLocalCMCmd", {"PollingLocalCMCmd", nullptr, nullptr, nullptr},
     {ANY, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_LOCAL_CM_RESET), "LocalCMResetCmd", {"LocalCMResetCmd", nullptr, nullptr, nullptr},
     {ANY, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_LOCAL_CM_SHUTDOWN), "LocalCMShutdownCmd", {"LocalCMShutdownCmd", nullptr, nullptr, nullptr},
     {ANY, NO_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_CLUSTER_FAILURE), "ClusterFailure", {nullptr, "ClusterFailure", nullptr, nullptr},
     {NO_, CM_, NO_, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_ZB_JOB_ERROR), "ZbJobErrorCmd", {nullptr, nullptr, "ZbJobErrorCmd", nullptr},
     {NO_, NO_, DUO, NO_, NO_}, 0, nullptr, nullptr},
    {CMD(MZ_CMD_POWER_STATUS), "PowerStatus", {"PowerStatus", nullptr, nullptr, nullptr},
     {DMN, NO_, NO_, NO_, NO_}, BY_STD, nullptr, nullptr},
    {CMD(MZ_CMD_QUERY_TESSEL_STAT), "QueryTesselStat", {nullptr, nullptr, nullptr, nullptr},
     {NO_, NO_, NO_, NO_, ANY}, BY_CMD, "the step ids asked", "TesselStat figures per step"},
};
// clang-format on

#undef CMD

// Follows from the array itself, so a new row is counted without a second edit. It is an int so
// that it compares with the int indexes below and hi in find_entry can drop to -1.
const int command_count = sizeof(command_table) / sizeof(command_table[0]);

// Finds the row of a code by halving the range, and returns a pointer into the table or null. It
// depends on strictly ascending codes: a misplaced row would compile and then be missed by some
// lookups, and with a repeated code the midpoints would decide which row is found. With seven
// rows, a code in row 5 is found by trying row 3 and then row 5.
const MzCommandDecl *find_entry(int code) {
    int lo = 0, hi = command_count - 1;
    // Both bounds are inclusive, so the equal case must stay in. With two rows, mid is 0 first,
    // and row 1 is compared only when lo and hi are both 1.
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (command_table[mid].code == code) return &command_table[mid];
        // Either branch leaves mid out of the next range. Without the + 1 or - 1 a range of one
        // row would never shrink, and the search for an absent code would not end.
        if (command_table[mid].code < code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

}  // namespace

// Gives a name to print and never null, so the result can go straight into a log line. It is the
// one lookup here that masks the code; is_known_command, registered_name and command_decl take the
// number as it is. A code with high bits set can therefore have a name here and still be unknown
// there.
const char *transaction_name(int code) {
    // Keeps the low 24 bits: 0x0100000c is looked up as 0x0c.
    const MzCommandDecl *e = find_entry(code & 0xffffff);
    // This is the row's own log name, which can differ from a registered one: MZ_CMD_CONTROL is
    // Control here but Purge in the schedd's table.
    return e ? e->name : "UnknownCommand";
}

// Gives the name under which one daemon registers a code. The names can differ within a row:
// MZ_CMD_QUERY_JOBS is QueryJobs for the negotiator, Query for the schedd and QueryJob for the
// starter.
const char *registered_name(int code, MzCommandDaemon daemon) {
    // Must come before registered is indexed, because daemon is the index as it stands and a value
    // outside the four columns would read beyond the array. The startd has no column.
    if (daemon < MZ_NEGOTIATOR_TABLE || daemon > MZ_MASTER_TABLE) return nullptr;
    const MzCommandDecl *e = find_entry(code);
    // Null can mean a code without a row or one that this daemon doesn't register;
    // is_known_command tells the two apart.
    return e ? e->registered[daemon] : nullptr;
}

// True when the code has a row, which doesn't mean that a daemon serves it:
// MZ_CMD_REMOTE_CM_CONTACT is known although its five places are NO_.
bool is_known_command(int code) { return find_entry(code) != nullptr; }

// The bound for a walk by index: valid positions run from 0 to one less than this.
int command_table_size() { return command_count; }

// Takes a position, not a code. Counting i up gives the codes in ascending order, and a position
// outside the table gives -1.
int command_table_code(int i) { return (i >= 0 && i < command_count) ? command_table[i].code : -1; }

// Hands out the row itself. The pointer leads to constant data that lasts as long as the program,
// so the caller doesn't free it, but must test it for null.
const MzCommandDecl *command_decl(int code) { return find_entry(code); }

// Returns a reference, so it can't report a bad index the way command_decl reports an unknown
// code. A caller that must notice one compares i with command_table_size first.
const MzCommandDecl &command_decl_at(int i) {
    // A position outside the table gives row 0, the MZ_CMD_EOT row; both -1 and
    // command_table_size() lead there.
    if (i < 0 || i >= command_count) i = 0;
    return command_table[i];
}

// Puts a sender class into words. The texts are literals, so there is nothing to free. A class
// added to MzSender needs a case here, or it would be described as not served; as the switch has
// no default, a compiler can warn about the gap.
const char *sender_text(MzSender sender) {
    switch (sender) {
        case MZ_SENDER_NONE:
            return "not served";
        case MZ_SENDER_ANYONE:
            return "anyone";
        case MZ_SENDER_USER:
            return "an authenticated user (the handler decides what the user may act on)";
        case MZ_SENDER_ADMINISTRATOR:
            return "an administrator (checked by the handler)";
        case MZ_SENDER_DAEMON_OR_ADMIN:
            return "a daemon of the cluster or an administrator";
        case MZ_SENDER_DAEMON:
            return "a daemon of the cluster";
        case MZ_SENDER_CENTRAL_MANAGER:
            return "the central manager";
        case MZ_SENDER_CENTRAL_MANAGER_OR_LOCAL:
            return "the central manager or a daemon of this machine";
        case MZ_SENDER_LOCAL_DAEMON:
            return "a daemon of this machine";
        case MZ_SENDER_LOCAL_ROOT:
            return "root on this machine";
        case MZ_SENDER_DAEMON_USER:
            return "root or the daemons' user";
        case MZ_SENDER_DAEMON_USER_OR_OWNER:
            return "root, the daemons' user or the job's owner";
        case MZ_SENDER_STARTER:
            return "a starter of this startd";
        case MZ_SENDER_STARTER_OR_LOCAL:
            return "a starter of this startd or a daemon of this machine";
        // Beyond MZ_SENDER_DAEMON this admits the main cluster's schedd, in either of two ways: by
        // the link it comes over, or by a daemon's credential together with a known schedd host.
        // The addition counts only on a scale-across local cluster.
        case MZ_SENDER_DAEMON_OR_MAIN_SCHEDD:
            return "a daemon of the cluster or, on a scale-across local cluster, the main "
                   "cluster's schedd (over the main cluster's link, or with a daemon's credential "
                   "from one of the main's schedd hosts)";
    }
    // Reached by a number that matches no case, for example one made by a cast. It reads the same
    // as MZ_SENDER_NONE, and the result is never null.
    return "not served";
}

// Names the same five daemons that a row has sender places for, the startd included, which
// registered_name doesn't cover. Another value gives an empty string, not null.
const char *receiver_name(MzReceiver receiver) {
    switch (receiver) {
        case MZ_TO_NEGOTIATOR:
            return "negotiator";
        case MZ_TO_SCHEDD:
            return "schedd";
        case MZ_TO_STARTER:
            return "starter";
        case MZ_TO_MASTER:
            return "master";
        case MZ_TO_STARTD:
            return "startd";
        default:
            return "";
    }
}

// Names the program behind a single bit. A joined mask matches no case: BY_CMD | BY_SCD from
// MZ_CMD_HOLD gives an empty string, as 0 does. To list a row's senders, a caller tests the bits
// one at a time and passes on those that are set, which for MZ_CMD_HOLD gives commands and schedd.
const char *sending_program_name(unsigned bit) {
    switch (bit) {
        case MZ_BY_COMMANDS:
            return "commands";
        case MZ_BY_NEGOTIATOR:
            return "negotiator";
        case MZ_BY_SCHEDD:
            return "schedd";
        case MZ_BY_STARTD:
            return "startd";
        case MZ_BY_STARTER:
            return "starter";
        case MZ_BY_MASTER:
            return "master";
        default:
            return "";
    }
}
