#include "coremz/model/StepVars.h"

StepVars::StepVars() {}

void StepVars::setWallClockLimit(int64_t hard, int64_t soft) {
    wall_clock_limit._hard = hard;
    wall_clock_limit._soft = soft;
    orig_wall_clock_limit._hard = hard;
    orig_wall_clock_limit._soft = soft;
}

void StepVars::describe(FieldVisitor &v) {
    v.field(MZ_StepVarsClass, step_class);
    v.field(MZ_StepVarsCheckpoint, checkpoint);
    v.field(MZ_StepVarsGroup, group);
    v.field(MZ_StepVarsAccount, account);
    v.field(MZ_StepVarsHold, hold);
    v.field(MZ_StepVarsComment, comment);
    v.field(MZ_StepVarsShell, shell);
    v.field(MZ_StepVarsInitialDir, initial_dir);
    v.object(MZ_StepVarsEnvRef, &env_ref);
    v.field(MZ_StepVarsInput, input);
    v.field(MZ_StepVarsStartDate, start_date);
    v.field(MZ_StepVarsMachineOrder, machine_order);
    v.field(MZ_StepVarsOutput, output);
    v.field(MZ_StepVarsError, error);
    v.field(MZ_StepVarsCkptDir, ckpt_dir);
    v.field(MZ_StepVarsCkptFile, ckpt_file);
    v.field(MZ_StepVarsNotifyUser, notify_user);
    v.field(MZ_StepVarsSmt, smt);
    v.field(MZ_StepVarsDstgDependency, dstg_dependency);
    v.field(MZ_StepVarsNotification, notification);
    v.field(MZ_StepVarsExecuteDir, execute_dir);
    v.field(MZ_StepVarsClusterOption, cluster_option);
    v.field(MZ_StepVarsImageSize, image_size);
    v.field(MZ_StepVarsUserPriority, user_priority);
    v.field(MZ_StepVarsDisk, disk);
    v.field(MZ_StepVarsLargePage, large_page);
    v.field(MZ_StepVarsBlockingType, blocking_type);
    v.field(MZ_StepVarsBlockingFactor, blocking_factor);
    v.field(MZ_StepVarsParallelThreads, parallel_threads);
    v.field(MZ_StepVarsMcmRequest, mcm_request);
    v.field(MZ_StepVarsCoreLimit, core_limit);
    v.object(MZ_StepVarsCoreProcLimit, &core_proc_limit);
    v.object(MZ_StepVarsCpuProcLimit, &cpu_proc_limit);
    v.object(MZ_StepVarsDataProcLimit, &data_proc_limit);
    v.object(MZ_StepVarsAsProcLimit, &as_proc_limit);
    v.object(MZ_StepVarsNprocProcLimit, &nproc_proc_limit);
    v.object(MZ_StepVarsMemlockProcLimit, &memlock_proc_limit);
    v.object(MZ_StepVarsLocksProcLimit, &locks_proc_limit);
    v.object(MZ_StepVarsNofileProcLimit, &nofile_proc_limit);
    v.object(MZ_StepVarsFileProcLimit, &file_proc_limit);
    v.object(MZ_StepVarsRssProcLimit, &rss_proc_limit);
    v.object(MZ_StepVarsStackProcLimit, &stack_proc_limit);
    v.object(MZ_StepVarsCkptTimeLimit, &ckpt_time_limit);
    v.object(MZ_StepVarsJobCpuLimit, &job_cpu_limit);
    v.object(MZ_StepVarsWallClockLimit, &wall_clock_limit);
    v.object(MZ_StepVarsOrigWallClockLimit, &orig_wall_clock_limit);
    v.field(MZ_StepVarsZbSize, zb_size);
    v.object(MZ_StepVarsZbShape, &zb_shape);
    v.field(MZ_StepVarsZbConnection, zb_connection);
    v.field(MZ_StepVarsZbRotate, zb_rotate);
    v.field(MZ_StepVarsZbPartition, zb_partition);
    v.field(MZ_StepVarsZbRequirements, zb_requirements);
    v.field(MZ_StepVarsClusterDstg, cluster_dstg);
    v.field(MZ_StepVarsZbPartitionType, zb_partition_type);
    v.field(MZ_StepVarsZbUserList, zb_user_list);
    v.field(MZ_StepVarsExecuteDirSource, execute_dir_source);
    v.object(MZ_StepVarsSavedCoreLimit, &saved_core_limit);
    v.object(MZ_StepVarsSavedCpuLimit, &saved_cpu_limit);
    v.object(MZ_StepVarsSavedDataLimit, &saved_data_limit);
    v.object(MZ_StepVarsSavedFileLimit, &saved_file_limit);
    v.object(MZ_StepVarsSavedRssLimit, &saved_rss_limit);
    v.object(MZ_StepVarsSavedStackLimit, &saved_stack_limit);
    v.object(MZ_StepVarsDefaultWallClockLimit, &default_wall_clock_limit);
    v.object(MZ_StepVarsUserSpecified, &user_specified);
    v.field(MZ_StepVarsFlags, flags);
    v.field(MZ_StepVarsEnvCopy, env_copy);
    v.field(MZ_StepVarsRset, rset);
    v.field(MZ_StepVarsMcmMemOption, mcm_mem_option);
    v.field(MZ_StepVarsMcmSniOption, mcm_sni_option);
    v.field(MZ_StepVarsMcmTaskOption, mcm_task_option);
    v.field(MZ_StepVarsParallelPath, parallel_path);
}
