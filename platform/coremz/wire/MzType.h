// Type numbers of the core objects and of the typed values they carry.
// A Context reports 17 from type() and its own number from sub_type(); a
// plain value reports its kind from both.
#ifndef COREMZ_MZTYPE_H
#define COREMZ_MZTYPE_H

enum MZ_Type : int {
    MZ_NullType = 0,  // an empty value (no element)
    MZ_Machine = 6,
    MZ_ArrayElement = 14,
    MZ_CancelParms = 15,
    MZ_ContextType = 17,
    MZ_Credential = 18,
    MZ_FloatElement = 27,
    MZ_HoldParms = 28,
    MZ_IntegerElement = 29,
    MZ_Job = 30,
    MZ_PrioParms = 42,
    MZ_QueryParms = 43,
    MZ_Step = 50,
    MZ_StringElement = 55,
    MZ_Adapter = 66,
    MZ_SwitchAdapter = 67,
    MZ_AdapterUsage = 68,
    MZ_ClusterAttribute = 76,
    MZ_CkptParms = 83,
    MZ_CkptUpdateData = 84,
    MZ_ModifyParms = 86,
    MZ_Int64Element = 88,
    MZ_AdapterManager = 93,
    MZ_Reservation = 100,
    MZ_CpuManager = 123,
    MZ_McmManager = 123,
    MZ_Mcm = 125,
    MZ_ZbBP = 129,
    MZ_ZbMachine = 130,
    MZ_ZbSwitch = 131,
    MZ_ZbPortConnection = 132,
    MZ_ZbWire = 133,
    MZ_ZbPartition = 135,
    MZ_ZbNodeCard = 136,
    MZ_FairShareData = 140,
    MZ_JobStartOrder = 149,
    MZ_HierJobCmd = 150,
    MZ_HierMasterPort = 151,
    MZ_PCoreManager = 153,
    MZ_PCore = 154,
    MZ_ZbIONode = 155,
    // 156 to 175: the negotiator's meta message classes.
    MZ_MetaFirst = 156,
    MZ_MetaLast = 175,
    // The core's own records without a fixed number elsewhere.
    MZ_JobStep = 180,
    MZ_StepVars = 181,
    MZ_Node = 182,
    MZ_Task = 183,
    MZ_TaskInstance = 184,
    MZ_Limit = 185,
    MZ_ProcessLimit = 186,
    MZ_EnvRef = 187,
    MZ_Size3D = 188,
    MZ_UserSpecifiedStepData = 189,
    MZ_ClusterInfo = 190,
    MZ_Cluster = 191,
    MZ_MCluster = 192,
    MZ_ContextList = 193,
    MZ_AttributedList = 194,
    MZ_BitArray = 195,
    MZ_BitVector = 196,
    MZ_TaskVars = 197,
    MZ_NodeMachineUsage = 198,
    MZ_MClusterUsage = 199,
    MZ_FairShareHashtable = 200,
    MZ_AdapterReq = 201,
    MZ_ResourceReq = 202,
    MZ_Status = 203,
    MZ_DispatchUsage = 204,
    MZ_EventUsage = 205,
    MZ_MachineUsage = 206,
    MZ_TesselStat = 207,
    MZ_TypeEnd = 208
};

// Name of a type number for the logs; "UNKNOWN" for a number without one.
const char *type_to_string(int type);

#endif
