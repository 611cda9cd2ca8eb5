// The one table of specification numbers: the tags under which objects
// route their fields and under which their data is fetched and inserted.
//
// Each entry: name, number, and the first peer protocol version that knows
// the setting (0 = every version). A setting is left out when routed to a
// peer whose last known version is below its first version.
//
// The numbers 2001 to 2003 and 5001 to 5004 are the framing tags of the
// routable lists. Other objects' data-access numbers that share those
// values (a credential's Unix group and owner, a class's user sub-object)
// must not be added here: inside a list's framing these values always mean
// the list's settings.
#ifndef COREMZ_SPECIFICATION_H
#define COREMZ_SPECIFICATION_H

// X is a macro of three arguments that the user of the table supplies; it is applied to each entry
// in turn. The numbers become labels of one switch, so a number used twice does not compile, and
// neither does a name used twice, because the names become enumerators. The order of the entries
// has no effect: 40128 stands first, and 2001 follows 113008. Each line but the last must end in a
// backslash, and notes between entries must be block comments, as a line comment would swallow all
// the lines joined after it.
#define MZ_SPECIFICATION_TABLE(X)                                       \
    X(MZ_StepPreemptHistory, 40128, 0)                                  \
    X(MZ_TesselStatStep, 113001, 0)                                     \
    X(MZ_TesselStatCpuSnapshot, 113002, 0)                              \
    X(MZ_TesselStatCpuTotal, 113003, 0)                                 \
    X(MZ_TesselStatRealSnapshot, 113004, 0)                             \
    X(MZ_TesselStatRealHighWater, 113005, 0)                            \
    X(MZ_TesselStatVirtualSnapshot, 113006, 0)                          \
    X(MZ_TesselStatVirtualHighWater, 113007, 0)                         \
    X(MZ_TesselStatLargePageSnapshot, 113008, 0)                        \
    /* attributed list framing */                                       \
    X(MZ_AttributedListItems, 2001, 0)                                  \
    X(MZ_AttributedListMergeMode, 2002, 0)                              \
    X(MZ_AttributedListLocate, 2003, 100)                               \
    /* context list framing */                                          \
    X(MZ_ContextListItems, 5001, 0)                                     \
    X(MZ_ContextListMergeMode, 5002, 0)                                 \
    X(MZ_ContextListDelete, 5003, 0)                                    \
    X(MZ_ContextListLocate, 5004, 100)                                  \
    /* job */                                                           \
    X(MZ_JobName, 22001, 0)                                             \
    X(MZ_JobNumber, 22002, 0)                                           \
    X(MZ_JobScheddHost, 22003, 0)                                       \
    X(MZ_JobSubmitHost, 22004, 0)                                       \
    X(MZ_JobSubmittingScheddHost, 22005, 0)                             \
    X(MZ_JobQueueDate, 22006, 0)                                        \
    X(MZ_JobSubmitTime, 22007, 0)                                       \
    X(MZ_JobQueueKey, 22008, 0)                                         \
    X(MZ_JobCompleted, 22009, 0)                                        \
    X(MZ_JobType, 22010, 0)                                             \
    X(MZ_JobApiHost, 22011, 0)                                          \
    X(MZ_JobApiPort, 22012, 0)                                          \
    X(MZ_JobFlags, 22013, 0)                                            \
    X(MZ_JobStepOrder, 22014, 0)                                        \
    X(MZ_JobSubmitDir, 22015, 0)                                        \
    X(MZ_JobExecutables, 22016, 0)                                      \
    X(MZ_JobJcfText, 22017, 0)                                          \
    X(MZ_JobMonitorProgram, 22018, 0)                                   \
    X(MZ_JobMonitorArg, 22019, 0)                                       \
    X(MZ_JobCredential, 22020, 0)                                       \
    X(MZ_JobSteps, 22021, 0)                                            \
    X(MZ_JobClusterFileFlags, 22022, 0)                                 \
    X(MZ_JobInactiveTime, 22023, 0)                                     \
    X(MZ_JobMoveSpoolStepCount, 22024, 0)                               \
    X(MZ_JobSpare, 22025, 0)                                            \
    /* credential */                                                    \
    X(MZ_CredentialUserName, 23001, 0)                                  \
    X(MZ_CredentialUid, 23002, 0)                                       \
    X(MZ_CredentialGid, 23003, 0)                                       \
    X(MZ_CredentialGroupName, 23004, 0)                                 \
    X(MZ_CredentialUnixGroup, 23005, 0)                                 \
    X(MZ_CredentialDcePrincipal, 23006, 0)                              \
    X(MZ_CredentialFlags, 23007, 0)                                     \
    /* node */                                                          \
    X(MZ_NodeName, 26001, 0)                                            \
    X(MZ_NodeMinInstances, 26002, 0)                                    \
    X(MZ_NodeMaxInstances, 26003, 0)                                    \
    X(MZ_NodeIndex, 26004, 0)                                           \
    X(MZ_NodeRequirements, 26005, 0)                                    \
    X(MZ_NodePreferences, 26006, 0)                                     \
    X(MZ_NodeHostListIndex, 26007, 0)                                   \
    X(MZ_NodeInitiatorCount, 26008, 0)                                  \
    X(MZ_NodeTasks, 26009, 0)                                           \
    /* task */                                                          \
    X(MZ_TaskName, 27001, 0)                                            \
    X(MZ_TaskIndex, 27002, 0)                                           \
    X(MZ_TaskParallelType, 27003, 0)                                    \
    X(MZ_TaskNumTasks, 27004, 0)                                        \
    X(MZ_TaskVarsRecord, 27005, 0)                                      \
    X(MZ_TaskInstances, 27006, 0)                                       \
    /* task settings */                                                 \
    X(MZ_TaskVarsExecutable, 27101, 0)                                  \
    X(MZ_TaskVarsExecArgs, 27102, 0)                                    \
    X(MZ_TaskVarsExecBase, 27103, 0)                                    \
    X(MZ_TaskVarsExecPath, 27104, 0)                                    \
    X(MZ_TaskVarsTaskExecutable, 27105, 0)                              \
    X(MZ_TaskVarsTaskExecArgs, 27106, 0)                                \
    X(MZ_TaskVarsTaskExecBase, 27107, 0)                                \
    X(MZ_TaskVarsTaskExecPath, 27108, 0)                                \
    X(MZ_TaskVarsExecSize, 27109, 0)                                    \
    X(MZ_TaskVarsExecSizeFlag, 27110, 0)                                \
    /* task instance */                                                 \
    X(MZ_TaskInstanceTaskId, 28001, 0)                                  \
    X(MZ_TaskInstanceMachineName, 28002, 0)                             \
    X(MZ_TaskInstanceState, 28003, 0)                                   \
    X(MZ_TaskInstanceStartedTogether, 28004, 0)                         \
    X(MZ_TaskInstanceVirtualAddress, 28005, 0)                          \
    X(MZ_TaskInstanceAdapterUsages, 28006, 0)                           \
    /* resource limit */                                                \
    X(MZ_LimitResource, 29001, 0)                                       \
    X(MZ_LimitHard, 29002, 0)                                           \
    X(MZ_LimitSoft, 29003, 0)                                           \
    X(MZ_ProcessLimitFlag, 29004, 0)                                    \
    X(MZ_ProcessLimitSource, 29005, 0)                                  \
    /* small step records */                                            \
    X(MZ_EnvRefIndex, 29101, 0)                                         \
    X(MZ_Size3DX, 29201, 0)                                             \
    X(MZ_Size3DY, 29202, 0)                                             \
    X(MZ_Size3DZ, 29203, 0)                                             \
    X(MZ_UserSpecifiedFlag, 29301, 0)                                   \
    X(MZ_UserSpecifiedText, 29302, 0)                                   \
    /* step */                                                          \
    X(MZ_StepNumber, 40001, 0)                                          \
    X(MZ_StepName, 40002, 0)                                            \
    X(MZ_StepDispatchTime, 40003, 0)                                    \
    X(MZ_StepState, 40004, 0)                                           \
    X(MZ_StepPreviousState, 40005, 0)                                   \
    X(MZ_StepRecordedState, 40006, 0)                                   \
    X(MZ_StepStateTime, 40007, 0)                                       \
    X(MZ_StepJobType, 40008, 0)                                         \
    X(MZ_StepFlags, 40009, 0)                                           \
    X(MZ_StepSysprio, 40010, 0)                                         \
    X(MZ_StepUserPriority, 40011, 0)                                    \
    X(MZ_StepMessages, 40012, 0)                                        \
    X(MZ_StepStartTime, 40013, 0)                                       \
    X(MZ_StepCompletionDate, 40014, 0)                                  \
    X(MZ_StepCompletionCode, 40015, 0)                                  \
    X(MZ_StepExitCode, 40016, 0)                                        \
    X(MZ_StepJobKey, 40017, 0)                                          \
    X(MZ_StepAccountingKey, 40018, 0)                                   \
    X(MZ_StepReservationId, 40019, 0)                                   \
    X(MZ_StepVarsRecord, 40020, 0)                                      \
    X(MZ_StepNodes, 40021, 0)                                           \
    X(MZ_StepDispatchCount, 40022, 0)                                   \
    X(MZ_StepStartCount, 40023, 0)                                      \
    X(MZ_StepHoldType, 40024, 0)                                        \
    X(MZ_StepSharing, 40025, 0)                                         \
    X(MZ_StepNodeUsage, 40026, 0)                                       \
    X(MZ_StepRequestedReservationId, 40027, 0)                          \
    X(MZ_StepReservationBinding, 40028, 0)                              \
    X(MZ_StepRecurring, 40029, 0)                                       \
    X(MZ_StepPreemptWaitList, 40078, 0)                                 \
    X(MZ_StepQueueId, 40114, 0)                                         \
    X(MZ_StepQueuePosition, 40115, 0)                                   \
    X(MZ_StepTotalTasks, 40124, 0)                                      \
    /* step settings, in member order */                                \
    X(MZ_StepVarsClass, 42001, 0)                                       \
    X(MZ_StepVarsCheckpoint, 42002, 0)                                  \
    X(MZ_StepVarsGroup, 42003, 0)                                       \
    X(MZ_StepVarsAccount, 42004, 0)                                     \
    X(MZ_StepVarsHold, 42005, 0)                                        \
    X(MZ_StepVarsComment, 42006, 0)                                     \
    X(MZ_StepVarsShell, 42007, 0)                                       \
    X(MZ_StepVarsInitialDir, 42008, 0)                                  \
    X(MZ_StepVarsEnvRef, 42009, 0)                                      \
    X(MZ_StepVarsInput, 42010, 0)                                       \
    X(MZ_StepVarsStartDate, 42011, 0)                                   \
    X(MZ_StepVarsMachineOrder, 42012, 0)                                \
    X(MZ_StepVarsOutput, 42013, 0)                                      \
    X(MZ_StepVarsError, 42014, 0)                                       \
    X(MZ_StepVarsCkptDir, 42015, 0)                                     \
    X(MZ_StepVarsCkptFile, 42016, 0)                                    \
    X(MZ_StepVarsNotifyUser, 42017, 0)                                  \
    X(MZ_StepVarsSmt, 42018, 0)                                         \
    X(MZ_StepVarsDstgDependency, 42019, 0)                              \
    X(MZ_StepVarsNotification, 42020, 0)                                \
    X(MZ_StepVarsExecuteDir, 42021, 0)                                  \
    X(MZ_StepVarsClusterOption, 42022, 0)                               \
    X(MZ_StepVarsImageSize, 42023, 0)                                   \
    X(MZ_StepVarsUserPriority, 42024, 0)                                \
    X(MZ_StepVarsDisk, 42025, 0)                                        \
    X(MZ_StepVarsLargePage, 42026, 0)                                   \
    X(MZ_StepVarsBlockingType, 42027, 0)                                \
    X(MZ_StepVarsBlockingFactor, 42028, 0)                              \
    X(MZ_StepVarsParallelThreads, 42029, 0)                             \
    X(MZ_StepVarsMcmRequest, 42030, 0)                                  \
    X(MZ_StepVarsCoreLimit, 42031, 0)                                   \
    X(MZ_StepVarsCoreProcLimit, 42032, 0)                               \
    X(MZ_StepVarsCpuProcLimit, 42033, 0)                                \
    X(MZ_StepVarsDataProcLimit, 42034, 0)                               \
    X(MZ_StepVarsAsProcLimit, 42035, 0)                                 \
    X(MZ_StepVarsNprocProcLimit, 42036, 0)                              \
    X(MZ_StepVarsMemlockProcLimit, 42037, 0)                            \
    X(MZ_StepVarsLocksProcLimit, 42038, 0)                              \
    X(MZ_StepVarsNofileProcLimit, 42039, 0)                             \
    X(MZ_StepVarsFileProcLimit, 42040, 0)                               \
    X(MZ_StepVarsRssProcLimit, 42041, 0)                                \
    X(MZ_StepVarsStackProcLimit, 42042, 0)                              \
    X(MZ_StepVarsCkptTimeLimit, 42043, 0)                               \
    X(MZ_StepVarsJobCpuLimit, 42044, 0)                                 \
    X(MZ_StepVarsWallClockLimit, 42045, 0)                              \
    X(MZ_StepVarsOrigWallClockLimit, 42046, 0)                          \
    X(MZ_StepVarsZbSize, 42047, 0)                                      \
    X(MZ_StepVarsZbShape, 42048, 0)                                     \
    X(MZ_StepVarsZbConnection, 42049, 0)                                \
    X(MZ_StepVarsZbRotate, 42050, 0)                                    \
    X(MZ_StepVarsZbPartition, 42051, 0)                                 \
    X(MZ_StepVarsZbRequirements, 42052, 0)                              \
    X(MZ_StepVarsClusterDstg, 42053, 0)                                 \
    X(MZ_StepVarsZbPartitionType, 42054, 0)                             \
    X(MZ_StepVarsZbUserList, 42055, 0)                                  \
    X(MZ_StepVarsExecuteDirSource, 42056, 0)                            \
    X(MZ_StepVarsSavedCoreLimit, 42057, 0)                              \
    X(MZ_StepVarsSavedCpuLimit, 42058, 0)                               \
    X(MZ_StepVarsSavedDataLimit, 42059, 0)                              \
    X(MZ_StepVarsSavedFileLimit, 42060, 0)                              \
    X(MZ_StepVarsSavedRssLimit, 42061, 0)                               \
    X(MZ_StepVarsSavedStackLimit, 42062, 0)                             \
    X(MZ_StepVarsDefaultWallClockLimit, 42063, 0)                       \
    X(MZ_StepVarsUserSpecified, 42064, 0)                               \
    /* machine: data-access numbers that are also the wire tags */      \
    X(MZ_MachineArchitecture, 801, 0)                                   \
    X(MZ_MachineCpus, 803, 0)                                           \
    X(MZ_MachineKeyboardIdle, 807, 0)                                   \
    X(MZ_MachineLoadAverage, 808, 0)                                    \
    X(MZ_MachineName, 811, 0)                                           \
    X(MZ_MachineOpsys, 812, 0)                                          \
    X(MZ_MachineScheddRunning, 815, 0)                                  \
    X(MZ_MachineScheddState, 816, 0)                                    \
    X(MZ_MachineScheddQueued, 817, 0)                                   \
    X(MZ_MachineStartdState, 819, 0)                                    \
    X(MZ_MachineStartdRunning, 820, 0)                                  \
    /* machine: the other reported values */                            \
    X(MZ_MachineCustomMetric, 25001, 0)                                 \
    X(MZ_MachineDisk, 25002, 0)                                         \
    X(MZ_MachineFreeRealMemory, 25003, 0)                               \
    X(MZ_MachineLargePageSize, 25004, 0)                                \
    X(MZ_MachineLargePageCount, 25005, 0)                               \
    X(MZ_MachineLargePageFree, 25006, 0)                                \
    X(MZ_MachineLargePageRealMemory, 25007, 0)                          \
    X(MZ_MachineTotalRealMemory, 25008, 0)                              \
    X(MZ_MachineSpeed, 25009, 0)                                        \
    X(MZ_MachineMasterNodeExclusive, 25010, 0)                          \
    X(MZ_MachineOperatingSystem, 25011, 0)                              \
    X(MZ_MachinePagesFreed, 25012, 0)                                   \
    X(MZ_MachinePagesPagedIn, 25013, 0)                                 \
    X(MZ_MachinePagesPagedOut, 25014, 0)                                \
    X(MZ_MachinePagesScanned, 25015, 0)                                 \
    X(MZ_MachineRealMemory, 25016, 0)                                   \
    X(MZ_MachineSubnet, 25017, 0)                                       \
    X(MZ_MachineSwapSpace, 25018, 0)                                    \
    X(MZ_MachineStartdConfigTime, 25019, 0)                             \
    X(MZ_MachineStartdMicrosecTime, 25020, 0)                           \
    X(MZ_MachineStartdEnteredState, 25021, 0)                           \
    X(MZ_MachineStartdVersion, 25022, 0)                                \
    X(MZ_MachineStartdCkptVersion, 25023, 0)                            \
    X(MZ_MachineTmp, 25024, 0)                                          \
    X(MZ_MachineHierarchicalLevelDelay, 25025, 0)                       \
    X(MZ_MachineFeatureList, 25026, 0)                                  \
    X(MZ_MachinePoolList, 25027, 0)                                     \
    X(MZ_MachineStepList, 25028, 0)                                     \
    X(MZ_MachineStateFlags, 25029, 0)                                   \
    X(MZ_MachineScheddPending, 25030, 0)                                \
    X(MZ_MachineScheddStarting, 25031, 0)                               \
    X(MZ_MachineScheddIdle, 25032, 0)                                   \
    X(MZ_MachineScheddUnexpanded, 25033, 0)                             \
    X(MZ_MachineScheddHeld, 25034, 0)                                   \
    X(MZ_MachineScheddRemoved, 25035, 0)                                \
    X(MZ_MachineScheddRemovePending, 25036, 0)                          \
    X(MZ_MachineScheddCompleted, 25037, 0)                              \
    X(MZ_MachineScheddNotRun, 25038, 0)                                 \
    X(MZ_MachineAdapterList, 25039, 0)                                  \
    X(MZ_MachineReservationList, 25154, 0)                              \
    /* machine listing values of the machine query */                   \
    X(MZ_MachineStatusMaxStarters, 25160, 0)                            \
    X(MZ_MachineStatusMaxDstgStarters, 25161, 0)                        \
    X(MZ_MachineStatusPrestartedStarters, 25162, 0)                     \
    X(MZ_MachineStatusMachineMode, 25163, 0)                            \
    X(MZ_MachineStatusStartExpr, 25164, 0)                              \
    X(MZ_MachineStatusClassNames, 25165, 0)                             \
    X(MZ_MachineStatusClassConfigured, 25166, 0)                        \
    X(MZ_MachineStatusClassInUse, 25167, 0)                             \
    X(MZ_MachineStatusClassFlags, 25168, 0)                             \
    X(MZ_MachineStatusStartdRunsHere, 25169, 0)                         \
    X(MZ_MachineStatusResourceNames, 25170, 0)                          \
    X(MZ_MachineStatusResourceTotals, 25171, 0)                         \
    X(MZ_MachineStatusResourceAvailable, 25172, 0)                      \
    X(MZ_MachineStatusResourceFlags, 25173, 0)                          \
    X(MZ_MachineStatusRSetSupportType, 25174, 0)                        \
    X(MZ_MachineStatusSmtState, 25175, 0)                               \
    X(MZ_MachineStatusCpuText, 25176, 0)                                \
    X(MZ_MachineStatusMcmTexts, 25177, 0)                               \
    X(MZ_MachineStatusSubmitOnly, 25178, 0)                             \
    X(MZ_MachineStatusReservationPermitted, 25179, 0)                   \
    X(MZ_MachineStatusPowerPolicy, 25180, 0)                            \
    X(MZ_MachineStatusPowerMode, 25181, 0)                              \
    X(MZ_MachineStatusTimeStamp, 25182, 0)                              \
    X(MZ_MachineStatusRunningSteps, 25183, 0)                           \
    /* job's cluster information */                                     \
    X(MZ_JobClusterInfo, 22026, 0)                                      \
    X(MZ_ClusterInfoSchedulingCluster, 22101, 0)                        \
    X(MZ_ClusterInfoSubmittingCluster, 22102, 0)                        \
    X(MZ_ClusterInfoSendingCluster, 22103, 0)                           \
    X(MZ_ClusterInfoRequestedCluster, 22104, 0)                         \
    X(MZ_ClusterInfoDestinationCluster, 22105, 0)                       \
    X(MZ_ClusterInfoSendingScheddHost, 22106, 0)                        \
    X(MZ_ClusterInfoLocalOutboundSchedd, 22107, 0)                      \
    X(MZ_ClusterInfoScheddHost, 22108, 0)                               \
    X(MZ_ClusterInfoSubmittingUser, 22109, 0)                           \
    X(MZ_ClusterInfoMetricRequest, 22110, 0)                            \
    X(MZ_ClusterInfoTransferRequest, 22111, 0)                          \
    X(MZ_ClusterInfoClusterList, 22112, 0)                              \
    X(MZ_ClusterInfoOutboundSchedds, 22113, 0)                          \
    X(MZ_ClusterInfoScheddHistory, 22114, 0)                            \
    X(MZ_ClusterInfoSendingScheddHistory, 22115, 0)                     \
    /* cluster (query 3: the scheduler's name) */                       \
    X(MZ_ClusterSchedulerName, 2809, 0)                                 \
    X(MZ_ClusterName, 24001, 0)                                         \
    X(MZ_ClusterSchedulerType, 24002, 0)                                \
    X(MZ_ClusterAdminList, 24003, 0)                                    \
    X(MZ_ClusterSecurityMechanism, 24004, 0)                            \
    X(MZ_ClusterDceEnabled, 24005, 0)                                   \
    X(MZ_ClusterFairShareInterval, 24006, 0)                            \
    X(MZ_ClusterFairShareTotalShares, 24007, 0)                         \
    X(MZ_ClusterNegotiatorInterval, 24008, 0)                           \
    X(MZ_ClusterMachprio, 24009, 0)                                     \
    X(MZ_ClusterSysprio, 24010, 0)                                      \
    X(MZ_ClusterCmList, 24011, 0)                                       \
    X(MZ_ClusterServingCm, 24012, 0)                                    \
    X(MZ_ClusterDefaultPhysnet, 24013, 0)                               \
    X(MZ_ClusterMulticluster, 24014, 0)                                 \
    X(MZ_ClusterSaveLogs, 24015, 0)                                     \
    /* multicluster (query 8 numbers) */                                \
    X(MZ_MClusterName, 3900, 0)                                         \
    X(MZ_MClusterInboundPort, 3901, 0)                                  \
    X(MZ_MClusterInboundHosts, 3903, 0)                                 \
    X(MZ_MClusterOutboundHosts, 3904, 0)                                \
    X(MZ_MClusterSecurePort, 3911, 0)                                   \
    X(MZ_MClusterSslCipherList, 3913, 0)                                \
    X(MZ_MClusterFlags, 24101, 0)                                       \
    /* reservation (query 7 numbers where the value is the member's) */ \
    X(MZ_ReservationId, 3800, 0)                                        \
    X(MZ_ReservationStartTime, 3801, 0)                                 \
    X(MZ_ReservationReservedNodes, 3803, 0)                             \
    X(MZ_ReservationBoundSteps, 3804, 0)                                \
    X(MZ_ReservationState, 3807, 0)                                     \
    X(MZ_ReservationOwner, 3808, 0)                                     \
    X(MZ_ReservationGroup, 3809, 0)                                     \
    X(MZ_ReservationCreationTime, 3810, 0)                              \
    X(MZ_ReservationModifiedBy, 3811, 0)                                \
    X(MZ_ReservationModificationTime, 3812, 0)                          \
    X(MZ_ReservationUsers, 3813, 0)                                     \
    X(MZ_ReservationGroups, 3814, 0)                                    \
    X(MZ_ReservationExpiration, 3820, 0)                                \
    X(MZ_ReservationCanceledOccurrences, 3821, 0)                       \
    X(MZ_ReservationRecurrence, 3823, 0)                                \
    X(MZ_ReservationDuration, 101001, 0)                                \
    X(MZ_ReservationMode, 101002, 0)                                    \
    X(MZ_ReservationNumber, 101003, 0)                                  \
    X(MZ_ReservationScheddHost, 101004, 0)                              \
    X(MZ_ReservationSubmitHost, 101005, 0)                              \
    X(MZ_ReservationSetupLead, 101006, 0)                               \
    X(MZ_ReservationUpdateCount, 101007, 0)                             \
    X(MZ_ReservationActualStart, 101008, 0)                             \
    X(MZ_ReservationActualEnd, 101009, 0)                               \
    X(MZ_ReservationBoundOccurrences, 101010, 0)                        \
    X(MZ_ReservationOccurrenceId, 101011, 0)                            \
    X(MZ_ReservationIsOccurrence, 101012, 0)                            \
    X(MZ_ReservationType, 101013, 0)                                    \
    X(MZ_ReservationHistoryPending, 101014, 0)                          \
    X(MZ_ReservationCurrentOccurrence, 101015, 0)                       \
    X(MZ_ReservationAlternates, 101016, 0)                              \
    X(MZ_ReservationRecurrenceBase, 101017, 0)                          \
    X(MZ_ReservationZbPartition, 101018, 0)                             \
    X(MZ_ReservationAlternatePartitions, 101019, 0)                     \
    /* fair share */                                                    \
    X(MZ_FairShareTableName, 108001, 0)                                 \
    X(MZ_FairShareName, 108002, 0)                                      \
    X(MZ_FairShareType, 108003, 0)                                      \
    X(MZ_FairShareCpu, 108004, 0)                                       \
    X(MZ_FairShareZbu, 108005, 0)                                       \
    X(MZ_FairShareTimeStamp, 108006, 0)                                 \
    X(MZ_FairShareIndex, 108007, 0)                                     \
    /* job: environments, cluster files, requested clusters */          \
    X(MZ_JobEnvironments, 22027, 0)                                     \
    X(MZ_JobClusterInputLocal, 22028, 0)                                \
    X(MZ_JobClusterInputRemote, 22029, 0)                               \
    X(MZ_JobClusterOutputLocal, 22030, 0)                               \
    X(MZ_JobClusterOutputRemote, 22031, 0)                              \
    X(MZ_JobRequestedClusters, 22032, 0)                                \
    /* credential: supplementary groups */                              \
    X(MZ_CredentialGroups, 23008, 0)                                    \
    /* node and task resource requirements */                           \
    X(MZ_NodeResources, 26010, 0)                                       \
    X(MZ_TaskResources, 27007, 0)                                       \
    X(MZ_ResourceReqName, 27201, 0)                                     \
    X(MZ_ResourceReqAmount, 27202, 0)                                   \
    /* step: priorities, tracker, umask, dependency and the rest */     \
    X(MZ_StepUserSysprio, 40201, 0)                                     \
    X(MZ_StepGroupSysprio, 40202, 0)                                    \
    X(MZ_StepClassSysprio, 40203, 0)                                    \
    X(MZ_StepTracker, 40204, 0)                                         \
    X(MZ_StepTrackerArgs, 40205, 0)                                     \
    X(MZ_StepUmask, 40206, 0)                                           \
    X(MZ_StepPreemptable, 40207, 0)                                     \
    X(MZ_StepJcfNumber, 40208, 0)                                       \
    X(MZ_StepAdapters, 40209, 0)                                        \
    X(MZ_StepDstgResources, 40210, 0)                                   \
    X(MZ_StepDependency, 40211, 0)                                      \
    X(MZ_StepTaskGeometry, 40212, 0)                                    \
    /* step: usage totals, usage by machine, history mark */            \
    X(MZ_StepUsageTotal, 40213, 0)                                      \
    X(MZ_StepMachineUsage, 40214, 0)                                    \
    X(MZ_StepHistoryMark, 40215, 0)                                     \
    X(MZ_StepConsideredAt, 40216, 0)                                    \
    X(MZ_StepZbPartitionAllocated, 40217, 0)                            \
    X(MZ_StepZbSizeAllocated, 40218, 0)                                 \
    X(MZ_StepZbJobState, 40219, 0)                                      \
    X(MZ_StepZbPartitionState, 40220, 0)                                \
    X(MZ_StepPhysnet, 40221, 194)                                       \
    X(MZ_StepVirtualAddress, 40222, 194)                                \
    X(MZ_StepVirtualNetmask, 40223, 194)                                \
    /* step settings: flags word and the rest */                        \
    X(MZ_StepVarsFlags, 42065, 0)                                       \
    X(MZ_StepVarsEnvCopy, 42066, 0)                                     \
    X(MZ_StepVarsRset, 42067, 0)                                        \
    X(MZ_StepVarsMcmMemOption, 42068, 0)                                \
    X(MZ_StepVarsMcmSniOption, 42069, 0)                                \
    X(MZ_StepVarsMcmTaskOption, 42070, 0)                               \
    X(MZ_StepVarsParallelPath, 42071, 0)                                \
    /* adapter requirement */                                           \
    X(MZ_AdapterReqName, 43001, 0)                                      \
    X(MZ_AdapterReqComm, 43002, 0)                                      \
    X(MZ_AdapterReqSharing, 43003, 0)                                   \
    X(MZ_AdapterReqSubsystem, 43004, 0)                                 \
    X(MZ_AdapterReqCommLevel, 43005, 0)                                 \
    X(MZ_AdapterReqInstances, 43006, 0)                                 \
    X(MZ_AdapterReqInstancesMax, 43007, 0)                              \
    X(MZ_AdapterReqRcxtBlocks, 43008, 0)                                \
    /* adapter and adapter usage */                                     \
    X(MZ_AdapterName, 44001, 0)                                         \
    X(MZ_AdapterNetworkType, 44002, 0)                                  \
    X(MZ_AdapterInterfaceAddress, 44003, 0)                             \
    X(MZ_AdapterInterfaceName, 44004, 0)                                \
    X(MZ_AdapterWindows, 44005, 0)                                      \
    X(MZ_AdapterNetworkId, 44006, 0)                                    \
    X(MZ_AdapterInterfaceNetmask, 44007, 194)                           \
    X(MZ_AdapterUsageName, 44101, 0)                                    \
    X(MZ_AdapterUsageProtocol, 44102, 0)                                \
    X(MZ_AdapterUsageSubsystem, 44103, 0)                               \
    X(MZ_AdapterUsageSharing, 44104, 0)                                 \
    X(MZ_AdapterUsageWindow, 44105, 0)                                  \
    X(MZ_AdapterUsageMemory, 44106, 0)                                  \
    X(MZ_AdapterUsageInstances, 44107, 0)                               \
    X(MZ_AdapterUsageInterfaceAddress, 44108, 194)                      \
    X(MZ_AdapterUsageInterfaceNetmask, 44109, 194)                      \
    X(MZ_AdapterUsagePhysnet, 44110, 194)                               \
    X(MZ_AdapterUsageVirtualAddress, 44111, 194)                        \
    /* per-machine status of a step */                                  \
    X(MZ_StatusState, 45001, 0)                                         \
    X(MZ_StatusPreviousState, 45002, 0)                                 \
    X(MZ_StatusStartTime, 45003, 0)                                     \
    X(MZ_StatusPendingUpdate, 45004, 0)                                 \
    X(MZ_StatusSmt, 45005, 0)                                           \
    X(MZ_StatusMessages, 45006, 0)                                      \
    X(MZ_StatusMessageLevel, 45007, 0)                                  \
    X(MZ_StatusExitStatus, 45008, 0)                                    \
    X(MZ_StatusReportedPower, 45009, 0)                                 \
    X(MZ_StatusSavedState, 45010, 0)                                    \
    X(MZ_StatusDispatchUsage, 45011, 0)                                 \
    /* resource usage of a dispatch and its events */                   \
    X(MZ_UsageStarterUtimeSec, 46001, 0)                                \
    X(MZ_UsageStarterUtimeUsec, 46002, 0)                               \
    X(MZ_UsageStarterStimeSec, 46003, 0)                                \
    X(MZ_UsageStarterStimeUsec, 46004, 0)                               \
    X(MZ_UsageStarterMaxrss, 46005, 0)                                  \
    X(MZ_UsageStarterIxrss, 46006, 0)                                   \
    X(MZ_UsageStarterIdrss, 46007, 0)                                   \
    X(MZ_UsageStarterIsrss, 46008, 0)                                   \
    X(MZ_UsageStarterMinflt, 46009, 0)                                  \
    X(MZ_UsageStarterMajflt, 46010, 0)                                  \
    X(MZ_UsageStarterNswap, 46011, 0)                                   \
    X(MZ_UsageStarterInblock, 46012, 0)                                 \
    X(MZ_UsageStarterOublock, 46013, 0)                                 \
    X(MZ_UsageStarterMsgsnd, 46014, 0)                                  \
    X(MZ_UsageStarterMsgrcv, 46015, 0)                                  \
    X(MZ_UsageStarterNsignals, 46016, 0)                                \
    X(MZ_UsageStarterNvcsw, 46017, 0)                                   \
    X(MZ_UsageStarterNivcsw, 46018, 0)                                  \
    X(MZ_UsageStepUtimeSec, 46021, 0)                                   \
    X(MZ_UsageStepUtimeUsec, 46022, 0)                                  \
    X(MZ_UsageStepStimeSec, 46023, 0)                                   \
    X(MZ_UsageStepStimeUsec, 46024, 0)                                  \
    X(MZ_UsageStepMaxrss, 46025, 0)                                     \
    X(MZ_UsageStepIxrss, 46026, 0)                                      \
    X(MZ_UsageStepIdrss, 46027, 0)                                      \
    X(MZ_UsageStepIsrss, 46028, 0)                                      \
    X(MZ_UsageStepMinflt, 46029, 0)                                     \
    X(MZ_UsageStepMajflt, 46030, 0)                                     \
    X(MZ_UsageStepNswap, 46031, 0)                                      \
    X(MZ_UsageStepInblock, 46032, 0)                                    \
    X(MZ_UsageStepOublock, 46033, 0)                                    \
    X(MZ_UsageStepMsgsnd, 46034, 0)                                     \
    X(MZ_UsageStepMsgrcv, 46035, 0)                                     \
    X(MZ_UsageStepNsignals, 46036, 0)                                   \
    X(MZ_UsageStepNvcsw, 46037, 0)                                      \
    X(MZ_UsageStepNivcsw, 46038, 0)                                     \
    X(MZ_UsageEventName, 46040, 0)                                      \
    X(MZ_UsageEvents, 46041, 0)                                         \
    X(MZ_UsageEventTime, 46042, 0)                                      \
    X(MZ_MachineUsageName, 46050, 0)                                    \
    X(MZ_MachineUsageDispatches, 46051, 0)                              \
    /* step: cluster forms */                                           \
    X(MZ_StepScaleAcrossClusters, 40120, 0)                             \
    X(MZ_StepClusterList, 40121, 0)                                     \
    X(MZ_StepMachineAssignments, 40123, 0)                              \
    X(MZ_StepClusterAttributes, 40126, 0)                               \
    /* cluster attribute of a step */                                   \
    X(MZ_ClusterAttributeState, 41501, 0)                               \
    X(MZ_ClusterAttributeMachines, 41502, 0)                            \
    X(MZ_ClusterAttributeJobMap, 41503, 0)                              \
    X(MZ_ClusterAttributeCredMap, 41504, 0)                             \
    X(MZ_ClusterAttributeDispatchTime, 41505, 0)                        \
    /* map buffers of a scale-across start order */                     \
    X(MZ_JobMapBuffer, 111004, 0)                                       \
    X(MZ_CredentialMapBuffer, 111005, 0)                                \
    /* payloads of the startd fan-out tree */                           \
    X(MZ_JobStartOrderStepId, 48001, 0)                                 \
    X(MZ_JobStartOrderFirst, 48002, 0)                                  \
    X(MZ_JobStartOrderJob, 48003, 0)                                    \
    X(MZ_HierJobCmdStepId, 48011, 0)                                    \
    X(MZ_HierJobCmdCommand, 48012, 0)                                   \
    X(MZ_HierJobCmdDispatchTime, 48013, 0)                              \
    X(MZ_HierJobCmdSecondary, 48014, 0)                                 \
    X(MZ_HierMasterPortStepId, 48021, 0)                                \
    X(MZ_HierMasterPortPort, 48022, 0)                                  \
    X(MZ_HierMasterPortHost, 48023, 0)                                  \
    /* checkpoint update */                                             \
    X(MZ_CkptUpdateStepId, 47001, 0)                                    \
    X(MZ_CkptUpdateEvent, 47002, 0)                                     \
    X(MZ_CkptUpdateStartTime, 47003, 0)                                 \
    X(MZ_CkptUpdateEndTime, 47004, 0)                                   \
    X(MZ_CkptUpdateReturnCode, 47005, 0)                                \
    X(MZ_CkptUpdatePrimaryError, 47006, 0)                              \
    X(MZ_CkptUpdateSecondaryError, 47007, 0)                            \
    X(MZ_CkptUpdateSecondaryError2, 47008, 0)                           \
    X(MZ_CkptUpdateReplyFlag, 47009, 0)                                 \
    X(MZ_CkptUpdateMessage, 47010, 0)                                   \
    X(MZ_CkptUpdateAnswer, 47011, 0)                                    \
    X(MZ_CkptUpdateActionFlag, 47012, 0)                                \
    X(MZ_JobIntakeIncomplete, 22033, 0)                                 \
    X(MZ_JobIdHost, 22034, 0)                                           \
    /* Zorbane records: ZbMachine */                                    \
    X(MZ_ZbMachineBPs, 130001, 0)                                       \
    X(MZ_ZbMachineSwitches, 130002, 0)                                  \
    X(MZ_ZbMachineWires, 130003, 0)                                     \
    X(MZ_ZbMachinePartitions, 130004, 0)                                \
    X(MZ_ZbMachineBPSize, 130005, 0)                                    \
    X(MZ_ZbMachineMachineSize, 130006, 0)                               \
    X(MZ_ZbMachineMloaderImage, 130007, 0)                              \
    X(MZ_ZbMachineCnodeImage, 130008, 0)                                \
    X(MZ_ZbMachineLinuxImage, 130009, 0)                                \
    X(MZ_ZbMachineRamdiskImage, 130010, 0)                              \
    X(MZ_ZbMachineCnLoadImage, 130011, 0)                               \
    X(MZ_ZbMachineIonLoadImage, 130012, 0)                              \
    X(MZ_ZbMachineLinuxMloaderImage, 130013, 0)                         \
    X(MZ_ZbMachineLinuxCnLoadImage, 130014, 0)                          \
    X(MZ_ZbMachineLinuxIonLoadImage, 130015, 0)                         \
    X(MZ_ZbMachineName, 130016, 0)                                      \
    X(MZ_ZbMachineJobCount, 130017, 0)                                  \
    X(MZ_ZbMachineRunningJobCount, 130018, 0)                           \
    X(MZ_ZbMachineInitialized, 130019, 0)                               \
    X(MZ_ZbMachineLastUpdate, 130020, 0)                                \
    X(MZ_ZbMachineSmallestPartition, 130021, 0)                         \
    /* Zorbane records: ZbBP */                                         \
    X(MZ_ZbBPId, 129001, 0)                                             \
    X(MZ_ZbBPState, 129002, 0)                                          \
    X(MZ_ZbBPLocation, 129003, 0)                                       \
    X(MZ_ZbBPGridPosition, 129004, 0)                                   \
    X(MZ_ZbBPCurrentPartitionId, 129005, 0)                             \
    X(MZ_ZbBPCurrentPartitionState, 129006, 0)                          \
    X(MZ_ZbBPSubdividedBusy, 129007, 0)                                 \
    X(MZ_ZbBPDrained, 129008, 0)                                        \
    X(MZ_ZbBPCnodeMemory, 129009, 0)                                    \
    X(MZ_ZbBPNodeCards, 129010, 0)                                      \
    X(MZ_ZbBPRouteFlag, 129011, 0)                                      \
    X(MZ_ZbBPIONodeCount, 129012, 0)                                    \
    X(MZ_ZbBPMinPartitionSize, 129013, 0)                               \
    /* Zorbane records: ZbNodeCard */                                   \
    X(MZ_ZbNodeCardId, 136001, 0)                                       \
    X(MZ_ZbNodeCardLocation, 136002, 0)                                 \
    X(MZ_ZbNodeCardBPId, 136003, 0)                                     \
    X(MZ_ZbNodeCardState, 136004, 0)                                    \
    X(MZ_ZbNodeCardQuarter, 136005, 0)                                  \
    X(MZ_ZbNodeCardIONodeCount, 136006, 0)                              \
    X(MZ_ZbNodeCardCurrentPartitionId, 136007, 0)                       \
    X(MZ_ZbNodeCardCurrentPartitionState, 136008, 0)                    \
    X(MZ_ZbNodeCardSubdividedBusy, 136009, 0)                           \
    X(MZ_ZbNodeCardIONodes, 136010, 0)                                  \
    /* Zorbane records: ZbIONode */                                     \
    X(MZ_ZbIONodeId, 155001, 0)                                         \
    X(MZ_ZbIONodeLocation, 155002, 0)                                   \
    X(MZ_ZbIONodeNodeCardId, 155003, 0)                                 \
    X(MZ_ZbIONodeIpAddress, 155004, 0)                                  \
    X(MZ_ZbIONodeCurrentPartitionId, 155005, 0)                         \
    X(MZ_ZbIONodeCurrentPartitionState, 155006, 0)                      \
    /* Zorbane records: ZbSwitch */                                     \
    X(MZ_ZbSwitchId, 131001, 0)                                         \
    X(MZ_ZbSwitchState, 131002, 0)                                      \
    X(MZ_ZbSwitchBPId, 131003, 0)                                       \
    X(MZ_ZbSwitchDimension, 131004, 0)                                  \
    X(MZ_ZbSwitchConnections, 131005, 0)                                \
    /* Zorbane records: ZbPortConnection */                             \
    X(MZ_ZbPortConnectionFromPort, 132001, 0)                           \
    X(MZ_ZbPortConnectionToPort, 132002, 0)                             \
    X(MZ_ZbPortConnectionPartitionId, 132003, 0)                        \
    X(MZ_ZbPortConnectionPartitionState, 132004, 0)                     \
    /* Zorbane records: ZbWire */                                       \
    X(MZ_ZbWireId, 133001, 0)                                           \
    X(MZ_ZbWireState, 133002, 0)                                        \
    X(MZ_ZbWireFromComponent, 133003, 0)                                \
    X(MZ_ZbWireFromPort, 133004, 0)                                     \
    X(MZ_ZbWireToComponent, 133005, 0)                                  \
    X(MZ_ZbWireToPort, 133006, 0)                                       \
    X(MZ_ZbWireCurrentPartitionId, 133007, 0)                           \
    X(MZ_ZbWireCurrentPartitionState, 133008, 0)                        \
    /* Zorbane records: ZbPartition */                                  \
    X(MZ_ZbPartitionId, 135001, 0)                                      \
    X(MZ_ZbPartitionState, 135002, 0)                                   \
    X(MZ_ZbPartitionBPs, 135003, 0)                                     \
    X(MZ_ZbPartitionWires, 135004, 0)                                   \
    X(MZ_ZbPartitionNodeCards, 135005, 0)                               \
    X(MZ_ZbPartitionUsers, 135006, 0)                                   \
    X(MZ_ZbPartitionSwitches, 135007, 0)                                \
    X(MZ_ZbPartitionConnection, 135008, 0)                              \
    X(MZ_ZbPartitionNodeMode, 135009, 0)                                \
    X(MZ_ZbPartitionOwner, 135010, 0)                                   \
    X(MZ_ZbPartitionMloaderImage, 135011, 0)                            \
    X(MZ_ZbPartitionCnodeImage, 135012, 0)                              \
    X(MZ_ZbPartitionLinuxImage, 135013, 0)                              \
    X(MZ_ZbPartitionRamdiskImage, 135014, 0)                            \
    X(MZ_ZbPartitionDescription, 135015, 0)                             \
    X(MZ_ZbPartitionSmall, 135016, 0)                                   \
    X(MZ_ZbPartitionSize, 135017, 0)                                    \
    X(MZ_ZbPartitionShape, 135018, 0)                                   \
    X(MZ_ZbPartitionIONodeCount, 135020, 0)                             \
    X(MZ_ZbPartitionCnLoadImage, 135021, 0)                             \
    X(MZ_ZbPartitionIonLoadImage, 135022, 0)                            \
    X(MZ_ZbPartitionIONodes, 135023, 0)                                 \
    X(MZ_ZbPartitionPartitionType, 135024, 0)                           \
    X(MZ_ZbPartitionLinuxMloaderImage, 135025, 0)                       \
    X(MZ_ZbPartitionLinuxCnLoadImage, 135026, 0)                        \
    X(MZ_ZbPartitionLinuxIonLoadImage, 135027, 0)

// The fixed underlying type lets any int be cast to this enum and back without losing its value,
// even when it is not in the table. The code relies on this when it casts the plain int numbers of
// a list's form, or switches on the number as an int. The enum is unscoped, so a tag also compares
// with an int and passes as one without a cast.
enum MZ_Specification : int {
// Uses the name and the number and drops the version, which specification_first_version() gives
// back. The entry X(MZ_JobName, 22001, 0) becomes MZ_JobName = 22001 with a comma after it.
#define MZ_SPEC_ENUM(name, number, version) name = number,
    // The expansion ends in a comma, so an enumerator has to be able to follow it;
    // MZ_SpecificationNone does. Its value 0 also serves as the mark for an absent tag in a list's
    // form, so no table entry should take the number 0.
    MZ_SPECIFICATION_TABLE(MZ_SPEC_ENUM)
#undef MZ_SPEC_ENUM
        MZ_SpecificationNone = 0
};

// Name of a specification number for the logs; "UNKNOWN" when the number
// is not in the table.
const char *specification_name(MZ_Specification specno);
// For a number held as a plain int, which does not convert to the enum by itself. An
// MZ_Specification argument picks the overload above, which casts and calls this one, so both give
// the same name. The cast there is needed: without it that overload would call itself.
const char *specification_name(int specno);

// True when the number is in the table.
bool specification_known(int specno);

// First peer protocol version that knows the setting (0 = all).
int specification_first_version(MZ_Specification specno);

#endif
