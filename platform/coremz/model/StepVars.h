// The per-step settings record and its small parts.
#ifndef COREMZ_STEPVARS_H
#define COREMZ_STEPVARS_H

#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/model/MzLimit.h"
#include "coremz/wire/Vector.h"

// The step's environment reference: an index and the environment it names
// (not routed; the index is).
class EnvRef : public Context {
  public:
    int sub_type() const override { return MZ_EnvRef; }
    const char *type_name() const override { return "EnvRef"; }
    int _index = -1;
    Vector<string> *_env = nullptr;

  protected:
    void describe(FieldVisitor &v) override { v.field(MZ_EnvRefIndex, _index); }
};

// Three sizes (a shape).
class Size3D : public Context {
  public:
    int sub_type() const override { return MZ_Size3D; }
    const char *type_name() const override { return "Size3D"; }
    int x = 0, y = 0, z = 0;

  protected:
    void describe(FieldVisitor &v) override {
        v.field(MZ_Size3DX, x);
        v.field(MZ_Size3DY, y);
        v.field(MZ_Size3DZ, z);
    }
};

// What the user gave for the step explicitly.
class UserSpecifiedStepData : public Context {
  public:
    int sub_type() const override { return MZ_UserSpecifiedStepData; }
    const char *type_name() const override { return "UserSpecifiedStepData"; }
    int _flag = 0;
    string _text;

  protected:
    void describe(FieldVisitor &v) override {
        v.field(MZ_UserSpecifiedFlag, _flag);
        v.field(MZ_UserSpecifiedText, _text);
    }
};

class StepVars : public Context {
  public:
    StepVars();
    int sub_type() const override { return MZ_StepVars; }
    const char *type_name() const override { return "StepVars"; }

    // Checkpoint settings.
    enum {
        USER_INITIATED = 0,
        SYSTEM_INITIATED = 1,
        CHECKPOINT_NO = 2,
        CHECKPOINT_YES = 3,
        CHECKPOINT_REF = 4,
        CHECKPOINT_INTERVAL = 5
    };
    // Notification settings.
    enum {
        NOTIFY_ALWAYS = 0,
        NOTIFY_ERROR = 1,
        NOTIFY_START = 2,
        NOTIFY_NEVER = 3,
        NOTIFY_COMPLETE = 4,
        NOTIFY_REF = 5
    };

    // Flag word bits.
    enum {
        FLAG_RESTART = 0x1,
        FLAG_RESTART_FROM_CKPT = 0x2,
        FLAG_RESTART_ON_SAME_NODES = 0x4,
        FLAG_ZB_ROTATE = 0x10,
        FLAG_COSCHEDULE = 0x20,
        FLAG_MPICH = 0x40,
        FLAG_QUIESCOR_CKPT = 0x100,
        FLAG_SCALE_ACROSS = 0x200
    };
    // Sources of the checkpoint execute directory.
    enum { EXEC_DIR_NOT_SET = 0, EXEC_DIR_FROM_CONFIG = 1, EXEC_DIR_FROM_JOB = 2 };
    // Copying of the environment to the tasks.
    enum { ENV_COPY_NOT_SET = -1, ENV_COPY_ALL = 0, ENV_COPY_MASTER = 1 };

    // Extends the wall clock limit in force and the one first given.
    void setWallClockLimit(int64_t hard, int64_t soft);

    // Members in their order.
    string step_class;
    int checkpoint = CHECKPOINT_NO;
    string group;
    string account;
    int hold = 0;
    string comment;
    string shell;
    string initial_dir;
    EnvRef env_ref;
    string input;
    int64_t start_date = 0;
    int machine_order = 0;
    string output;
    string error;
    string ckpt_dir;
    string ckpt_file;
    string notify_user;
    int smt = 0;
    string dstg_dependency;
    int notification = NOTIFY_NEVER;
    string execute_dir;
    string cluster_option;
    int64_t image_size = 0;
    int user_priority = 50;
    int64_t disk = 0;
    int large_page = 0;
    int blocking_type = 0;
    int blocking_factor = 0;
    int parallel_threads = 0;
    string mcm_request;
    int core_limit = 16;
    // Limits set on the job's processes.
    ProcessLimit core_proc_limit{MzLimit::RES_CORE};
    ProcessLimit cpu_proc_limit{MzLimit::RES_CPU};
    ProcessLimit data_proc_limit{MzLimit::RES_DATA};
    ProcessLimit as_proc_limit{MzLimit::RES_AS};
    ProcessLimit nproc_proc_limit{MzLimit::RES_NPROC};
    ProcessLimit memlock_proc_limit{MzLimit::RES_MEMLOCK};
    ProcessLimit locks_proc_limit{MzLimit::RES_LOCKS};
    ProcessLimit nofile_proc_limit{MzLimit::RES_NOFILE};
    ProcessLimit file_proc_limit{MzLimit::RES_FILE_SIZE};
    ProcessLimit rss_proc_limit{MzLimit::RES_RSS};
    ProcessLimit stack_proc_limit{MzLimit::RES_STACK};
    MzLimit ckpt_time_limit{MzLimit::RES_CKPT_TIME};
    MzLimit job_cpu_limit{MzLimit::RES_JOB_CPU};
    MzLimit wall_clock_limit{MzLimit::RES_WALL_CLOCK};
    MzLimit orig_wall_clock_limit{MzLimit::RES_WALL_CLOCK};
    int zb_size = 0;
    Size3D zb_shape;
    int zb_connection = 0;
    int zb_rotate = 0;
    string zb_partition;
    string zb_requirements;
    string cluster_dstg;
    int zb_partition_type = 0;
    Vector<string> zb_user_list;
    int execute_dir_source = 2;
    // The limits as first submitted.
    ProcessLimit saved_core_limit{MzLimit::RES_CORE};
    ProcessLimit saved_cpu_limit{MzLimit::RES_CPU};
    ProcessLimit saved_data_limit{MzLimit::RES_DATA};
    ProcessLimit saved_file_limit{MzLimit::RES_FILE_SIZE};
    ProcessLimit saved_rss_limit{MzLimit::RES_RSS};
    ProcessLimit saved_stack_limit{MzLimit::RES_STACK};
    MzLimit default_wall_clock_limit{MzLimit::RES_WALL_CLOCK};
    UserSpecifiedStepData user_specified;
    // Flag byte: the step belongs to a scale-across job; the step was
    // distributed to this cluster by the scale-across main cluster.
    enum { SV_SCALE_ACROSS = 0x1, SV_DISTRIBUTED = 0x2 };
    unsigned char sv_flags = 0;
    int flags = 0;  // FLAG_* bits
    int env_copy = ENV_COPY_NOT_SET;
    string rset;  // the resource set asked for
    // The memory affinity options: -1 not given, else the option's number
    // (0 to 2 memory, 3 to 5 adapter, 6 and 7 task placement).
    int mcm_mem_option = -1;
    int mcm_sni_option = -1;
    int mcm_task_option = -1;
    string parallel_path;

  protected:
    void describe(FieldVisitor &v) override;
};

#endif
