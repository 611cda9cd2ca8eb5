#include "coremz/net/AllCommands.h"

namespace {

struct CommandEntry {
    int code;
    const char *name;           // name for logs
    const char *registered[4];  // per daemon: negotiator, schedd, starter, master
};

// Ascending by code.
const CommandEntry command_table[] = {
    {0, "EOTCmd", {nullptr, nullptr, nullptr, nullptr}},
    {2, "MachineFailure", {nullptr, "MachineFailure", nullptr, nullptr}},
    {3, "JobStart", {nullptr, "JobStart", nullptr, nullptr}},
    {4, "JobFlags", {nullptr, "JobFlags", nullptr, nullptr}},
    {5, "JobPrio", {nullptr, "JobPrio", nullptr, nullptr}},
    {6, "JobRemove", {nullptr, "JobRemove", nullptr, nullptr}},
    {7, "JobNew", {"JobNew", nullptr, nullptr, nullptr}},
    {8, "JobRemoved", {"JobRemoved", nullptr, nullptr, nullptr}},
    {9, "JobStarted", {"JobStarted", nullptr, nullptr, nullptr}},
    {10, "JobCompleted", {"JobCompleted", nullptr, nullptr, nullptr}},
    {11, "JobRejected", {"JobRejected", nullptr, nullptr, nullptr}},
    {12, "JobVacated", {"JobVacated", nullptr, nullptr, nullptr}},
    {14, "GetActiveScheddsCmd", {"GetActiveScheddsCmd", nullptr, nullptr, nullptr}},
    {15, "GetScheddListTx", {nullptr, nullptr, nullptr, "GetScheddListTx"}},
    {18, "QueryClusters", {"QueryClusters", nullptr, nullptr, nullptr}},
    {19, "ScheddInfo", {"ScheddInfo", nullptr, nullptr, nullptr}},
    {20, "StartdInfo", {"StartdInfo", nullptr, nullptr, nullptr}},
    {21, "CleanMachCmd", {"CleanMachCmd", nullptr, nullptr, nullptr}},
    {22, "ScheddReset", {"ScheddReset", nullptr, nullptr, nullptr}},
    {23, "ScheddInfo", {"ScheddInfo", nullptr, nullptr, nullptr}},
    {24, "ScheddShutdown", {"ScheddShutdown", nullptr, nullptr, nullptr}},
    {25, "SendAllJobs", {nullptr, "SendAllJobs", nullptr, nullptr}},
    {27, "StartdShutdown", {"StartdShutdown", nullptr, nullptr, nullptr}},
    {28, "XEventCommand", {nullptr, nullptr, nullptr, nullptr}},
    {29, "TarnEventOutboundTransaction", {nullptr, nullptr, nullptr, nullptr}},
    {30, "GetJobid", {nullptr, "GetJobid", nullptr, nullptr}},
    {31, "QueryJobs", {"QueryJobs", "Query", "QueryJob", nullptr}},
    {32, "QueryMachines", {"QueryMachines", nullptr, nullptr, nullptr}},
    {34, "JobArrived", {nullptr, "JobArrived", nullptr, nullptr}},
    {35, "ModifyJob", {"ModifyJob", "JobModify", nullptr, nullptr}},
    {36, "ProtocolReset", {nullptr, nullptr, nullptr, "ProtocolReset"}},
    {38, "Prio", {"Prio", nullptr, nullptr, nullptr}},
    {39, "Remove", {"Remove", nullptr, nullptr, nullptr}},
    {40, "Hold", {"Hold", nullptr, nullptr, nullptr}},
    {41, "OrderUser", {"OrderUser", nullptr, nullptr, nullptr}},
    {42, "OrderJob", {"OrderJob", nullptr, nullptr, nullptr}},
    {45, "DrainSchedd", {nullptr, "DrainSchedd", nullptr, nullptr}},
    {46, "ResumeSchedd", {nullptr, "ResumeSchedd", nullptr, nullptr}},
    {47, "FlushSchedd", {nullptr, "FlushSchedd", nullptr, nullptr}},
    {48, "SuspendCommand", {nullptr, nullptr, nullptr, nullptr}},
    {49, "GetHistory", {nullptr, "GetHistory", nullptr, nullptr}},
    {50, "VerifyJobsOutboundTransaction", {nullptr, nullptr, nullptr, nullptr}},
    {51, "RequestSchedType", {nullptr, nullptr, nullptr, "RequestSchedType"}},
    {56, "StartdVacateOutboundTransaction", {nullptr, nullptr, nullptr, nullptr}},
    {58, "CopyOutputFilesCmd", {nullptr, "CopyOutputFilesCmd", nullptr, nullptr}},
    {59, "SendExecutable", {nullptr, "SendExecutable", nullptr, nullptr}},
    {60, "AcctUpdate", {nullptr, "AcctUpdate", nullptr, nullptr}},
    {61, "AcctEventCommand", {nullptr, nullptr, nullptr, nullptr}},
    {63, "JobStatus", {nullptr, "JobStatus", nullptr, nullptr}},
    {64, "InitiateExecutable", {nullptr, nullptr, "InitiateExecutable", nullptr}},
    {65, "JobNotRun", {nullptr, "JobNotRun", nullptr, nullptr}},
    {66, "CMtimeout", {nullptr, nullptr, nullptr, "CMtimeout"}},
    {67, "CMnotify", {nullptr, "CM_Notify", nullptr, "CMnotify"}},
    {68, "CMheartbeat", {nullptr, nullptr, nullptr, "CMheartbeat"}},
    {69, "CMrequest", {nullptr, nullptr, nullptr, "CMrequest"}},
    {70, "CMretiring", {nullptr, nullptr, nullptr, "CMretiring"}},
    {71, "Control", {nullptr, "Purge", nullptr, "Control"}},
    {72, "JobCheck", {nullptr, "JobCheck", nullptr, nullptr}},
    {75, "Ping", {nullptr, nullptr, "Ping", nullptr}},
    {78, "JobLimit", {nullptr, nullptr, "JobLimit", nullptr}},
    {81, "SendCredentials", {nullptr, "SendCredentials", nullptr, nullptr}},
    {82, "DaemonInfo", {"DaemonInfo", "DaemonInfo", nullptr, nullptr}},
    {84, "Start", {"Start", nullptr, nullptr, nullptr}},
    {85, "DrainClassCommand", {nullptr, nullptr, nullptr, nullptr}},
    {86, "ResumeClassCommand", {nullptr, nullptr, nullptr, nullptr}},
    {87, "StarterFailure", {nullptr, nullptr, "StarterFailure", nullptr}},
    {88, "SendJobStep", {nullptr, "SendJobStep", "SendJob", nullptr}},
    {89, "CompleteJob", {nullptr, "CompleteJob", "CompleteJob", nullptr}},
    {90, "StepLimitCmd", {"StepLimitCmd", nullptr, nullptr, nullptr}},
    {92, "SwitchTableFailureOutboundTransaction", {nullptr, nullptr, nullptr, nullptr}},
    {93, "CkptUpdate", {"CkptUpdate", "CkptUpdate", "CkptUpdate", nullptr}},
    {94, "CkptOrder", {nullptr, "CkptOrder", "CkptOrder", "CkptOrder"}},
    {95, "PreemptJob", {"PreemptJob", "JobPreempt", "JobPreempt", nullptr}},
    {96, "JobResume", {nullptr, "JobResume", "JobResume", nullptr}},
    {98, "PreemptedJob", {"PreemptedJob", nullptr, nullptr, nullptr}},
    {99, "ResumedJob", {"ResumedJob", nullptr, nullptr, nullptr}},
    {102,
     "HierarchicalFailure",
     {nullptr, "HierarchicalFailureCmd", nullptr, "HierarchicalFailure"}},
    {103, "HierarchicalMessage", {nullptr, nullptr, nullptr, "HierarchicalMessage"}},
    {104, "RemoteCMContactOutboundTransaction", {nullptr, nullptr, nullptr, nullptr}},
    {105, "JobMapRoute1", {nullptr, nullptr, nullptr, nullptr}},
    {106, "JobMapRoute2", {nullptr, nullptr, nullptr, nullptr}},
    {107, "JobMapRoute3", {nullptr, nullptr, nullptr, nullptr}},
    {108, "SendJobMapCmd", {nullptr, "SendJobMapCmd", nullptr, nullptr}},
    {109, "LocalResourcesTx", {nullptr, "LocalResourcesTx", nullptr, nullptr}},
    {110, "ScaleAcrossDispatch", {nullptr, "ScaleAcrossDispatch", nullptr, nullptr}},
    {111, "BinaryControlCommand", {nullptr, nullptr, nullptr, nullptr}},
    {112, "BinaryControlCommand", {nullptr, nullptr, nullptr, nullptr}},
    {113, "ControlAccounting", {nullptr, "ControlAccounting", nullptr, nullptr}},
    {114, "StartingJob", {"StartingJob", nullptr, nullptr, nullptr}},
    {116, "RefetchJobsTx", {nullptr, "RefetchJobsTx", nullptr, nullptr}},
    {117, "UserTasksTerminatedOutboundTransaction", {nullptr, nullptr, nullptr, nullptr}},
    {118, "EnableNegotiatorQueue", {nullptr, "EnableNegotiatorQueue", nullptr, nullptr}},
    {119, "QueryClasses", {"QueryClasses", nullptr, nullptr, nullptr}},
    {120, "SendAllAdapters", {"SendAllAdapters", nullptr, nullptr, nullptr}},
    {121, "DisableSavelog", {nullptr, nullptr, nullptr, "DisableSavelog"}},
    {122, "TaskInstancePidsUpdateCmd", {nullptr, nullptr, "TaskInstancePidsUpdateCmd", nullptr}},
    {123, "MakeReservation", {"MakeReservation", "MakeReservationCmd", nullptr, nullptr}},
    {124, "ChangeReservation", {"ChangeReservation", "ChangeReservationCmd", nullptr, nullptr}},
    {125, "RemoveReservation", {"RemoveReservation", "RemoveReservationCmd", nullptr, nullptr}},
    {126, "JobBind", {"JobBind", "JobBindCmd", nullptr, nullptr}},
    {127, "QueryReservations", {"QueryReservations", nullptr, nullptr, nullptr}},
    {128, "JobStepCmd", {nullptr, nullptr, "JobStepCmd", nullptr}},
    {129, "AvailableStarterOutboundTransaction", {nullptr, nullptr, nullptr, nullptr}},
    {131, "SendAllReservationsCmd", {nullptr, "SendAllReservationsCmd", nullptr, nullptr}},
    {132, "ReservationSync", {"ReservationSync", nullptr, nullptr, nullptr}},
    {133, "JobTerminate", {nullptr, "JobTerminate", nullptr, nullptr}},
    {134, "RunScheduler", {"RunScheduler", nullptr, nullptr, nullptr}},
    {135, "RemoteCmd", {nullptr, "RemoteCmd", nullptr, nullptr}},
    {136, "RemoteReturnCmd", {nullptr, "RemoteReturnCmd", nullptr, nullptr}},
    {137, "RemoteJobCmd", {nullptr, "RemoteJobCmd", nullptr, nullptr}},
    {138, "ForwardRemoteJobCmd", {nullptr, "ForwardRemoteJobCmd", nullptr, nullptr}},
    {139, "RemoteMailCmd", {nullptr, "RemoteMailCmd", nullptr, nullptr}},
    {141, "QueryMClusterCmd", {nullptr, "QueryMClusterCmd", nullptr, nullptr}},
    {142, "ScheddRemoteCmd", {nullptr, "ScheddRemoteCmd", nullptr, nullptr}},
    {143, "MoveJob", {"MoveJob", "MoveJobCmd", nullptr, nullptr}},
    {144, "RemoveMovedJobCmd", {nullptr, "RemoveMovedJobCmd", nullptr, nullptr}},
    {145,
     "ControlReservationAccounting",
     {nullptr, "ControlReservationAccounting", nullptr, nullptr}},
    {146, "RemoteCkptUpdate", {nullptr, "RemoteCkptUpdate", nullptr, nullptr}},
    {147, "QueryJobSchedd", {"QueryJobSchedd", nullptr, nullptr, nullptr}},
    {148,
     "RemoveDuplicateRemoteJobCmd",
     {nullptr, "RemoveDuplicateRemoteJobCmd", nullptr, nullptr}},
    {149, "ForwardMailCmd", {nullptr, "ForwardMailCmd", nullptr, nullptr}},
    {150, "QueryZorbane", {"QueryZorbane", nullptr, nullptr, nullptr}},
    {151, "ZbJobInfoCmd", {nullptr, nullptr, "ZbJobInfoCmd", nullptr}},
    {152, "ClearJobQueueKeyCmd", {nullptr, "ClearJobQueueKeyCmd", nullptr, nullptr}},
    {153, "sendFairShareData", {"sendFairShareData", nullptr, nullptr, nullptr}},
    {154, "QueryFairShare", {"QueryFairShare", nullptr, nullptr, nullptr}},
    {155, "FairShareOrder", {"FairShareOrder", "FairShareOrderCmd", nullptr, nullptr}},
    {156, "MoveSpoolJobs", {"MoveSpoolJobs", "MoveSpoolJobsCmd", "MoveSpoolJobsCmd", nullptr}},
    {158, "HierarchicalStatusCmd", {nullptr, "HierarchicalStatusCmd", nullptr, nullptr}},
    {160, "HierarchicalAcctCmd", {nullptr, "HierarchicalAcctCmd", nullptr, nullptr}},
    {163, "SendMasterPortCmd", {nullptr, nullptr, "SendMasterPortCmd", nullptr}},
    {164, "MpichReadyCmd", {nullptr, "MpichReadyCmd", nullptr, nullptr}},
    {166, "MpichTerminateStepCmd", {nullptr, "MpichTerminateStepCmd", nullptr, nullptr}},
    {168, "SendTaskStatusCmd", {nullptr, nullptr, "SendTaskStatusCmd", nullptr}},
    {169, "SendDaemonsRunsHere", {"SendDaemonsRunsHere", nullptr, nullptr, nullptr}},
    {170, "DumplogsCommand", {nullptr, nullptr, nullptr, nullptr}},
    {171, "RecurringJobArrived", {"RecurringJobArrived", nullptr, nullptr, nullptr}},
    {172, "MetaCmd", {"MetaCmd", nullptr, nullptr, nullptr}},
    {173, "DistributeJobCmd", {nullptr, "DistributeJobCmd", nullptr, nullptr}},
    {174, "RemoteJobRejected", {"RemoteJobRejected", nullptr, nullptr, nullptr}},
    {175, "RemoteJobStarted", {"RemoteJobStarted", nullptr, nullptr, nullptr}},
    {176, "RemoteJobRemoved", {"RemoteJobRemoved", nullptr, nullptr, nullptr}},
    {177, "RemoteJobVacated", {"RemoteJobVacated", nullptr, nullptr, nullptr}},
    {178, "RemoteJobCompleted", {"RemoteJobCompleted", nullptr, nullptr, nullptr}},
    {179, "RemoteStartingJob", {"RemoteStartingJob", nullptr, nullptr, nullptr}},
    {180, "RemoteScheddReset", {"RemoteScheddReset", nullptr, nullptr, nullptr}},
    {181, "RemoteSendAllJobs", {nullptr, "RemoteSendAllJobs", nullptr, nullptr}},
    {182,
     "RemoteEnableNegotiatorQueue",
     {nullptr, "RemoteEnableNegotiatorQueue", nullptr, nullptr}},
    {183, "DistributeFailCmd", {"DistributeFailCmd", nullptr, nullptr, nullptr}},
    {184, "PollingLocalCMCmd", {"PollingLocalCMCmd", nullptr, nullptr, nullptr}},
    {185, "LocalCMResetCmd", {"LocalCMResetCmd", nullptr, nullptr, nullptr}},
    {186, "LocalCMShutdownCmd", {"LocalCMShutdownCmd", nullptr, nullptr, nullptr}},
    {187, "ClusterFailure", {nullptr, "ClusterFailure", nullptr, nullptr}},
    {188, "ZbJobErrorCmd", {nullptr, nullptr, "ZbJobErrorCmd", nullptr}},
    {189, "PowerStatus", {"PowerStatus", nullptr, nullptr, nullptr}},
    {190, "QueryTesselStat", {nullptr, nullptr, nullptr, nullptr}},
};

const int command_count = sizeof(command_table) / sizeof(command_table[0]);

const CommandEntry *find_entry(int code) {
    int lo = 0, hi = command_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (command_table[mid].code == code) return &command_table[mid];
        if (command_table[mid].code < code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

}  // namespace

const char *transaction_name(int code) {
    const CommandEntry *e = find_entry(code & 0xffffff);
    return e ? e->name : "UnknownCommand";
}

const char *registered_name(int code, MzCommandDaemon daemon) {
    if (daemon < MZ_NEGOTIATOR_TABLE || daemon > MZ_MASTER_TABLE) return nullptr;
    const CommandEntry *e = find_entry(code);
    return e ? e->registered[daemon] : nullptr;
}

bool is_known_command(int code) { return find_entry(code) != nullptr; }

int command_table_size() { return command_count; }

int command_table_code(int i) { return (i >= 0 && i < command_count) ? command_table[i].code : -1; }
