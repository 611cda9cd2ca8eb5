/*
 * Turns a type number into a fixed name for log lines. A switch settles the numbers that have
 * their own name, and what it leaves over is tested against the meta range before the answer falls
 * back to UNKNOWN. The result is a string literal and not null, so a caller can print it directly
 * and must not free it.
 */
#include "coremz/wire/MzType.h"

const char *type_to_string(int type) {
    switch (type) {
    case MZ_NullType: return "NULL";
    case MZ_Machine: return "Machine";
    case MZ_ArrayElement: return "Array";
    case MZ_CancelParms: return "CancelParms";
    case MZ_ContextType: return "Context";
    case MZ_Credential: return "Credential";
    case MZ_FloatElement: return "Float";
    case MZ_HoldParms: return "HoldParms";
    case MZ_IntegerElement: return "Integer";
    case MZ_Job: return "Job";
    case MZ_PrioParms: return "PrioParms";
    case MZ_QueryParms: return "QueryParms";
    case MZ_Step: return "Step";
    case MZ_StringElement: return "String";
    case MZ_ClusterAttribute: return "ClusterAttribute";
    case MZ_CkptParms: return "CkptParms";
    case MZ_CkptUpdateData: return "CkptUpdateData";
    case MZ_ModifyParms: return "ModifyParms";
    case MZ_Int64Element: return "Int64";
    case MZ_AdapterManager: return "AdapterManager";
    case MZ_Reservation: return "Reservation";
    // The number 123 has two enumerators, MZ_CpuManager and MZ_McmManager. Both give this name,
    // since a second case with the same value would not compile.
    case MZ_CpuManager: return "CpuManager";
    case MZ_Mcm: return "Mcm";
    case MZ_ZbBP: return "ZbBP";
    case MZ_ZbMachine: return "ZbMachine";
    case MZ_ZbSwitch: return "ZbSwitch";
    case MZ_ZbWire: return "ZbWire";
    case MZ_ZbPartition: return "ZbPartition";
    case MZ_ZbNodeCard: return "ZbNodeCard";
    case MZ_FairShareData: return "FairShareData";
    case MZ_JobStartOrder: return "JobStartOrder";
    case MZ_HierJobCmd: return "HierJobCmd";
    case MZ_HierMasterPort: return "HierMasterPort";
    case MZ_PCoreManager: return "PCoreManager";
    case MZ_PCore: return "PCore";
    case MZ_ZbIONode: return "ZbIONode";
    case MZ_JobStep: return "JobStep";
    case MZ_StepVars: return "StepVars";
    case MZ_Node: return "Node";
    case MZ_Task: return "Task";
    case MZ_TaskInstance: return "TaskInstance";
    case MZ_Limit: return "Limit";
    case MZ_ProcessLimit: return "ProcessLimit";
    case MZ_EnvRef: return "EnvRef";
    case MZ_Size3D: return "Size3D";
    case MZ_UserSpecifiedStepData: return "UserSpecifiedStepData";
    case MZ_ClusterInfo: return "ClusterInfo";
    case MZ_Cluster: return "Cluster";
    case MZ_MCluster: return "MCluster";
    case MZ_ContextList: return "ContextList";
    case MZ_AttributedList: return "AttributedList";
    case MZ_BitArray: return "BitArray";
    case MZ_BitVector: return "BitVector";
    case MZ_TaskVars: return "TaskVars";
    case MZ_NodeMachineUsage: return "NodeMachineUsage";
    case MZ_MClusterUsage: return "MClusterUsage";
    case MZ_FairShareHashtable: return "FairShareHashtable";
    case MZ_AdapterReq: return "AdapterReq";
    case MZ_ResourceReq: return "ResourceReq";
    case MZ_Status: return "Status";
    case MZ_DispatchUsage: return "DispatchUsage";
    case MZ_EventUsage: return "EventUsage";
    case MZ_MachineUsage: return "MachineUsage";
    default:
        // Both ends belong to the range: 156 and 175 give MetaData, while 155 has its own case
        // above and 176 falls through to UNKNOWN. A case added above for a number in the range
        // would take precedence over this test.
        if (type >= MZ_MetaFirst && type <= MZ_MetaLast)
            return "MetaData";
        // Some enumerators also end here because they have no case, such as MZ_Adapter (66) and
        // MZ_TesselStat (207).
        return "UNKNOWN";
    }
}
