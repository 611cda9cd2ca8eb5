/*
 * Pins the command tables by comparing them with lists written out here: the name a code is logged
 * under, the names that differ between daemons, and the codes each of the four daemons registers.
 * The tests look from both sides, so a dropped entry fails as well as an added one.
 * transaction_name is asked by code alone, registered_name by code and daemon, which is why a code
 * such as 31 stands in both name lists. Adding a command means changing the lists and the counts
 * inside the tests together.
 */
#include "coremz/net/AllCommands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

// The code is the key and the name is not: 19 and 23 both carry "ScheddInfo", and 111 and 112 both
// carry "BinaryControlCommand". Codes 105 to 107 have no row here; they are checked by number
// alone.
struct CodeName {
    int code;
    const char *name;
};

// Every numbered code with the name it is logged under.
const CodeName expected_names[] = {
    {0, "EOTCmd"},
    {2, "MachineFailure"},
    {3, "JobStart"},
    {4, "JobFlags"},
    {5, "JobPrio"},
    {6, "JobRemove"},
    {7, "JobNew"},
    {8, "JobRemoved"},
    {9, "JobStarted"},
    {10, "JobCompleted"},
    {11, "JobRejected"},
    {12, "JobVacated"},
    {14, "GetActiveScheddsCmd"},
    {15, "GetScheddListTx"},
    {18, "QueryClusters"},
    {19, "ScheddInfo"},
    {20, "StartdInfo"},
    {21, "CleanMachCmd"},
    {22, "ScheddReset"},
    {23, "ScheddInfo"},
    {24, "ScheddShutdown"},
    {25, "SendAllJobs"},
    {27, "StartdShutdown"},
    {28, "XEventCommand"},
    {29, "TarnEventOutboundTransaction"},
    {30, "GetJobid"},
    {31, "QueryJobs"},
    {32, "QueryMachines"},
    {34, "JobArrived"},
    {35, "ModifyJob"},
    {36, "ProtocolReset"},
    {38, "Prio"},
    {39, "Remove"},
    {40, "Hold"},
    {41, "OrderUser"},
    {42, "OrderJob"},
    {45, "DrainSchedd"},
    {46, "ResumeSchedd"},
    {47, "FlushSchedd"},
    {48, "SuspendCommand"},
    {49, "GetHistory"},
    {50, "VerifyJobsOutboundTransaction"},
    {51, "RequestSchedType"},
    {56, "StartdVacateOutboundTransaction"},
    {58, "CopyOutputFilesCmd"},
    {59, "SendExecutable"},
    {60, "AcctUpdate"},
    {61, "AcctEventCommand"},
    {63, "JobStatus"},
    {64, "InitiateExecutable"},
    {65, "JobNotRun"},
    {66, "CMtimeout"},
    {67, "CMnotify"},
    {68, "CMheartbeat"},
    {69, "CMrequest"},
    {70, "CMretiring"},
    {71, "Control"},
    {72, "JobCheck"},
    {75, "Ping"},
    {78, "JobLimit"},
    {81, "SendCredentials"},
    {82, "DaemonInfo"},
    {84, "Start"},
    {85, "DrainClassCommand"},
    {86, "ResumeClassCommand"},
    {87, "StarterFailure"},
    {88, "SendJobStep"},
    {89, "CompleteJob"},
    {90, "StepLimitCmd"},
    {92, "SwitchTableFailureOutboundTransaction"},
    {93, "CkptUpdate"},
    {94, "CkptOrder"},
    {95, "PreemptJob"},
    {96, "JobResume"},
    {98, "PreemptedJob"},
    {99, "ResumedJob"},
    {102, "HierarchicalFailure"},
    {103, "HierarchicalMessage"},
    {104, "RemoteCMContactOutboundTransaction"},
    {108, "SendJobMapCmd"},
    {109, "LocalResourcesTx"},
    {110, "ScaleAcrossDispatch"},
    {111, "BinaryControlCommand"},
    {112, "BinaryControlCommand"},
    {113, "ControlAccounting"},
    {114, "StartingJob"},
    {116, "RefetchJobsTx"},
    {117, "UserTasksTerminatedOutboundTransaction"},
    {118, "EnableNegotiatorQueue"},
    {119, "QueryClasses"},
    {120, "SendAllAdapters"},
    {121, "DisableSavelog"},
    {122, "TaskInstancePidsUpdateCmd"},
    {123, "MakeReservation"},
    {124, "ChangeReservation"},
    {125, "RemoveReservation"},
    {126, "JobBind"},
    {127, "QueryReservations"},
    {128, "JobStepCmd"},
    {129, "AvailableStarterOutboundTransaction"},
    {131, "SendAllReservationsCmd"},
    {132, "ReservationSync"},
    {133, "JobTerminate"},
    {134, "RunScheduler"},
    {135, "RemoteCmd"},
    {136, "RemoteReturnCmd"},
    {137, "RemoteJobCmd"},
    {138, "ForwardRemoteJobCmd"},
    {139, "RemoteMailCmd"},
    {141, "QueryMClusterCmd"},
    {142, "ScheddRemoteCmd"},
    {143, "MoveJob"},
    {144, "RemoveMovedJobCmd"},
    {145, "ControlReservationAccounting"},
    {146, "RemoteCkptUpdate"},
    {147, "QueryJobSchedd"},
    {148, "RemoveDuplicateRemoteJobCmd"},
    {149, "ForwardMailCmd"},
    {150, "QueryZorbane"},
    {151, "ZbJobInfoCmd"},
    {152, "ClearJobQueueKeyCmd"},
    {153, "sendFairShareData"},
    {154, "QueryFairShare"},
    {155, "FairShareOrder"},
    {156, "MoveSpoolJobs"},
    {158, "HierarchicalStatusCmd"},
    {160, "HierarchicalAcctCmd"},
    {163, "SendMasterPortCmd"},
    {164, "MpichReadyCmd"},
    {166, "MpichTerminateStepCmd"},
    {167, "SpawnMpichTask"},
    {168, "SendTaskStatusCmd"},
    {169, "SendDaemonsRunsHere"},
    {170, "DumplogsCommand"},
    {171, "RecurringJobArrived"},
    {172, "MetaCmd"},
    {173, "DistributeJobCmd"},
    {174, "RemoteJobRejected"},
    {175, "RemoteJobStarted"},
    {176, "RemoteJobRemoved"},
    {177, "RemoteJobVacated"},
    {178, "RemoteJobCompleted"},
    {179, "RemoteStartingJob"},
    {180, "RemoteScheddReset"},
    {181, "RemoteSendAllJobs"},
    {182, "RemoteEnableNegotiatorQueue"},
    {183, "DistributeFailCmd"},
    {184, "PollingLocalCMCmd"},
    {185, "LocalCMResetCmd"},
    {186, "LocalCMShutdownCmd"},
    {187, "ClusterFailure"},
    {188, "ZbJobErrorCmd"},
    {189, "PowerStatus"},
    {190, "QueryTesselStat"},
};

// Codes registered under different names by different daemons.
struct DaemonName {
    // Code and daemon together pick a row, since one code can stand here up to three times: 31 is
    // "QueryJobs" to the negotiator, "Query" to the schedd and "QueryJob" to the starter.
    int code;
    MzCommandDaemon daemon;
    const char *name;
};
// For each code here, one row repeats the name in expected_names, which transaction_name gives
// without knowing the daemon: the negotiator's where it has a row, as with 35 and 95, otherwise
// the master's for 67, 71 and 102 and the schedd's for 88.
const DaemonName expected_daemon_names[] = {
    {31, MZ_NEGOTIATOR_TABLE, "QueryJobs"},
    {31, MZ_SCHEDD_TABLE, "Query"},
    {31, MZ_STARTER_TABLE, "QueryJob"},
    {35, MZ_NEGOTIATOR_TABLE, "ModifyJob"},
    {35, MZ_SCHEDD_TABLE, "JobModify"},
    {67, MZ_MASTER_TABLE, "CMnotify"},
    {67, MZ_SCHEDD_TABLE, "CM_Notify"},
    {71, MZ_MASTER_TABLE, "Control"},
    {71, MZ_SCHEDD_TABLE, "Purge"},
    {88, MZ_SCHEDD_TABLE, "SendJobStep"},
    {88, MZ_STARTER_TABLE, "SendJob"},
    {95, MZ_NEGOTIATOR_TABLE, "PreemptJob"},
    {95, MZ_SCHEDD_TABLE, "JobPreempt"},
    {95, MZ_STARTER_TABLE, "JobPreempt"},
    {102, MZ_MASTER_TABLE, "HierarchicalFailure"},
    {102, MZ_SCHEDD_TABLE, "HierarchicalFailureCmd"},
    {123, MZ_NEGOTIATOR_TABLE, "MakeReservation"},
    {123, MZ_SCHEDD_TABLE, "MakeReservationCmd"},
    {124, MZ_NEGOTIATOR_TABLE, "ChangeReservation"},
    {124, MZ_SCHEDD_TABLE, "ChangeReservationCmd"},
    {125, MZ_NEGOTIATOR_TABLE, "RemoveReservation"},
    {125, MZ_SCHEDD_TABLE, "RemoveReservationCmd"},
    {126, MZ_NEGOTIATOR_TABLE, "JobBind"},
    {126, MZ_SCHEDD_TABLE, "JobBindCmd"},
    {143, MZ_NEGOTIATOR_TABLE, "MoveJob"},
    {143, MZ_SCHEDD_TABLE, "MoveJobCmd"},
    {155, MZ_NEGOTIATOR_TABLE, "FairShareOrder"},
    {155, MZ_SCHEDD_TABLE, "FairShareOrderCmd"},
    {156, MZ_NEGOTIATOR_TABLE, "MoveSpoolJobs"},
    {156, MZ_SCHEDD_TABLE, "MoveSpoolJobsCmd"},
    {156, MZ_STARTER_TABLE, "MoveSpoolJobsCmd"},
};

// The four sets overlap, since several daemons can take the same code: 95 is in the negotiator's,
// the schedd's and the starter's. Some named codes, such as 28 and 190, are in none of them, so
// they have a logged name but registered_name gives null.
const std::set<int> negotiator_codes = {
    7,   8,   9,   10,  11,  12,  14,  18,  19,  20,  21,  22,  23,  24,  27,  31,
    32,  35,  38,  39,  40,  41,  42,  82,  84,  90,  93,  95,  98,  99,  114, 119,
    120, 123, 124, 125, 126, 127, 132, 134, 143, 147, 150, 153, 154, 155, 156, 169,
    171, 172, 174, 175, 176, 177, 178, 179, 180, 183, 184, 185, 186, 189};
const std::set<int> schedd_codes = {
    2,   3,   4,   5,   6,   25,  30,  31,  34,  35,  36,  45,  46,  47,  49,  58,  59,
    60,  63,  65,  67,  71,  72,  81,  82,  88,  89,  93,  94,  95,  96,  102, 108, 109,
    110, 113, 116, 118, 123, 124, 125, 126, 131, 133, 135, 136, 137, 138, 139, 141, 142,
    143, 144, 145, 146, 148, 149, 152, 155, 156, 158, 160, 164, 166, 173, 181, 182, 187};
const std::set<int> starter_codes = {31, 64, 75,  78,  87,  88,  89,  93,  94,
                                     95, 96, 122, 128, 151, 156, 163, 168, 188};
const std::set<int> master_codes = {15, 36, 51, 66, 67, 68, 69, 70, 71, 94, 102, 103, 121};

// Three checks together make the match exact: each listed code is known and named, the size leaves
// no room for more, and the walk over the table reports which code does not belong.
TEST(AllCommands, EveryCodeHasItsName) {
    for (const CodeName &c : expected_names) {
        EXPECT_TRUE(is_known_command(c.code)) << c.code;
        EXPECT_STREQ(c.name, transaction_name(c.code)) << c.code;
    }
    // The numbered codes plus the three route-only ones, and nothing else.
    EXPECT_EQ(154 + 3, command_table_size());
    // These have no expected name, so only their presence is checked, and the walk below lets them
    // pass.
    for (int code : {105, 106, 107}) EXPECT_TRUE(is_known_command(code)) << code;
    std::set<int> listed;
    for (const CodeName &c : expected_names) listed.insert(c.code);
    for (int i = 0; i < command_table_size(); i++) {
        int code = command_table_code(i);
        if (code < 105 || code > 107) {
            EXPECT_TRUE(listed.count(code)) << "unexpected code " << code;
        }
        // Strictly rising codes mean that the table is sorted and holds no code twice; index 0 has
        // nothing before it.
        if (i > 0) {
            EXPECT_LT(command_table_code(i - 1), code);
        }
    }
}

// Compares with literal numbers, so renumbering an enumerator fails here even when the table
// changes with it. The pairs 19 and 23, and 111 and 112, need this most: each pair shares one
// name, so swapping the two would pass a test that looks only at names.
TEST(AllCommands, EnumeratorsKeepTheirNumbers) {
    EXPECT_EQ(0, MZ_CMD_EOT);
    EXPECT_EQ(7, MZ_CMD_JOB_NEW);
    EXPECT_EQ(19, MZ_CMD_SCHEDD_INFO);
    EXPECT_EQ(23, MZ_CMD_SCHEDD_INFO_ALT);
    EXPECT_EQ(108, MZ_CMD_SEND_JOB_MAP);
    EXPECT_EQ(111, MZ_CMD_BINARY_CONTROL_LOGGING);
    EXPECT_EQ(112, MZ_CMD_BINARY_CONTROL_SAVELOG);
    EXPECT_EQ(189, MZ_CMD_POWER_STATUS);
    EXPECT_EQ(190, MZ_CMD_QUERY_TESSEL_STAT);
}

// The top eight bits are dropped before the lookup: 0x27000007 & 0xffffff is 7, so "JobNew". With
// nothing but flag bits, 0x7f000000 leaves 0, which is a code of its own and not an unknown one.
TEST(AllCommands, NameOfARouteFlagUsesTheLow24Bits) {
    EXPECT_STREQ("JobNew", transaction_name(0x27000000 | 7));
    EXPECT_STREQ("EOTCmd", transaction_name(0x7f000000));
    EXPECT_STREQ("SendJobMapCmd", transaction_name(0x01000000 | 108));
}

TEST(AllCommands, UnknownAndReservedCodes) {
    // 1, 13, 16 and 17 are gaps between listed codes, 191 is one past the highest, and 0xffffff is
    // the largest value 24 bits hold. The low 24 bits of -1 give 0xffffff again. transaction_name
    // falls back to a real string, whereas registered_name answers null.
    for (int code : {1, 13, 16, 17, 191, 0xffffff, -1}) {
        EXPECT_FALSE(is_known_command(code)) << code;
        EXPECT_STREQ("UnknownCommand", transaction_name(code)) << code;
        EXPECT_EQ(nullptr, registered_name(code, MZ_SCHEDD_TABLE)) << code;
    }
    EXPECT_EQ(-1, command_table_code(command_table_size()));
}

TEST(AllCommands, EachDaemonRegistersExactlyItsCodes) {
    const struct {
        MzCommandDaemon daemon;
        const std::set<int> *codes;
        // Written out beside the set because std::set drops repeats silently: a code typed twice
        // in a list above, perhaps in place of another, would leave the set one short and fail the
        // size check.
        size_t count;
    } tables[] = {{MZ_NEGOTIATOR_TABLE, &negotiator_codes, 62},
                  {MZ_SCHEDD_TABLE, &schedd_codes, 68},
                  {MZ_STARTER_TABLE, &starter_codes, 18},
                  {MZ_MASTER_TABLE, &master_codes, 13}};
    for (const auto &t : tables) {
        EXPECT_EQ(t.count, t.codes->size());
        // Goes past the highest listed code, 190, and asks about codes outside the set too, so
        // that a registration the daemon should not have is caught: 94 must give the master a name
        // and the negotiator null.
        for (int code = 0; code < 256; code++) {
            const char *name = registered_name(code, t.daemon);
            EXPECT_EQ(t.codes->count(code) == 1, name != nullptr)
                << "daemon " << t.daemon << " code " << code;
        }
    }
    // Code 0 ends a batch and is never a registered command.
    for (int d = MZ_NEGOTIATOR_TABLE; d <= MZ_MASTER_TABLE; d++)
        EXPECT_EQ(nullptr, registered_name(0, MzCommandDaemon(d)));
}

TEST(AllCommands, DaemonSpecificNames) {
    for (const DaemonName &d : expected_daemon_names)
        EXPECT_STREQ(d.name, registered_name(d.code, d.daemon)) << d.code;
    // Single-named codes are registered under that name by every daemon naming them.
    EXPECT_STREQ("CkptOrder", registered_name(94, MZ_SCHEDD_TABLE));
    EXPECT_STREQ("CkptOrder", registered_name(94, MZ_STARTER_TABLE));
    EXPECT_STREQ("CkptOrder", registered_name(94, MZ_MASTER_TABLE));
    // A name does not identify a code.
    EXPECT_STREQ(registered_name(19, MZ_NEGOTIATOR_TABLE),
                 registered_name(23, MZ_NEGOTIATOR_TABLE));
}

}  // namespace
