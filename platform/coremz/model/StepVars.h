// The per-step settings record and its small parts.
#ifndef COREMZ_STEPVARS_H
#define COREMZ_STEPVARS_H

#include <atomic>
#include <string>
#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/wire/LazyRecord.h"
#include "coremz/wire/LazyString.h"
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
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override { v.field(MZ_EnvRefIndex, _index); }
};

// Three sizes (a shape).
class Size3D : public Context {
  public:
    int sub_type() const override { return MZ_Size3D; }
    const char *type_name() const override { return "Size3D"; }
    int x = 0, y = 0, z = 0;

  protected:
    bool stores_values_together() const override { return true; }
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
    LazyString _text;
    // Nothing given: written exactly as a fresh record.
    bool holds_defaults() const { return _flag == 0 && _text.empty(); }

  protected:
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override {
        v.field(MZ_UserSpecifiedFlag, _flag);
        _text.visit(v, MZ_UserSpecifiedText);
    }
};

// A limit of one resource as a record made on first use makes it.
template <int R>
class LimitOf : public MzLimit {
  public:
    LimitOf() : MzLimit(R) {}
    // Unset: written exactly as a fresh limit.
    bool holds_defaults() const { return _resource == R && _hard == UNSET && _soft == UNSET; }
};

// A process limit of one resource as a record made on first use makes it.
template <int R>
class ProcessLimitOf : public ProcessLimit {
  public:
    ProcessLimitOf() : ProcessLimit(R) {}
    // Unset: written exactly as a fresh limit.
    bool holds_defaults() const {
        return _resource == R && _hard == UNSET && _soft == UNSET && _flag == 0 && _source == 0;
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

    // Members (describe() gives their order on the wire; here small ones
    // sit side by side). The texts most steps leave empty are held only
    // once set (LazyString).
    string step_class;
    string group;
    LazyString account;
    int hold = 0;
    int checkpoint = CHECKPOINT_NO;
    LazyString comment;
    string shell;
    string initial_dir;
    EnvRef env_ref;
    string input;
    int64_t start_date = 0;
    int machine_order = 0;
    int smt = 0;
    string output;
    string error;
    LazyString ckpt_dir;
    LazyString ckpt_file;
    LazyString notify_user;
    LazyString dstg_dependency;
    LazyString execute_dir;
    LazyString cluster_option;
    int64_t image_size = 0;
    int user_priority = 50;
    int notification = NOTIFY_NEVER;
    int64_t disk = 0;
    int large_page = 0;
    int blocking_type = 0;
    int blocking_factor = 0;
    int parallel_threads = 0;
    LazyString mcm_request;
    int core_limit = 16;
    int zb_size = 0;
    // Limits set on the job's processes, each made when first set (most
    // steps set none; one that arrives unset is not kept).
    ProcessLimit &core_proc_limit() { return limits()._core_proc_limit.get(); }
    const ProcessLimit &core_proc_limit() const { return peek_limits()._core_proc_limit.peek(); }
    ProcessLimit &cpu_proc_limit() { return limits()._cpu_proc_limit.get(); }
    const ProcessLimit &cpu_proc_limit() const { return peek_limits()._cpu_proc_limit.peek(); }
    ProcessLimit &data_proc_limit() { return limits()._data_proc_limit.get(); }
    const ProcessLimit &data_proc_limit() const { return peek_limits()._data_proc_limit.peek(); }
    ProcessLimit &as_proc_limit() { return limits()._as_proc_limit.get(); }
    const ProcessLimit &as_proc_limit() const { return peek_limits()._as_proc_limit.peek(); }
    ProcessLimit &nproc_proc_limit() { return limits()._nproc_proc_limit.get(); }
    const ProcessLimit &nproc_proc_limit() const { return peek_limits()._nproc_proc_limit.peek(); }
    ProcessLimit &memlock_proc_limit() { return limits()._memlock_proc_limit.get(); }
    const ProcessLimit &memlock_proc_limit() const {
        return peek_limits()._memlock_proc_limit.peek();
    }
    ProcessLimit &locks_proc_limit() { return limits()._locks_proc_limit.get(); }
    const ProcessLimit &locks_proc_limit() const { return peek_limits()._locks_proc_limit.peek(); }
    ProcessLimit &nofile_proc_limit() { return limits()._nofile_proc_limit.get(); }
    const ProcessLimit &nofile_proc_limit() const {
        return peek_limits()._nofile_proc_limit.peek();
    }
    ProcessLimit &file_proc_limit() { return limits()._file_proc_limit.get(); }
    const ProcessLimit &file_proc_limit() const { return peek_limits()._file_proc_limit.peek(); }
    ProcessLimit &rss_proc_limit() { return limits()._rss_proc_limit.get(); }
    const ProcessLimit &rss_proc_limit() const { return peek_limits()._rss_proc_limit.peek(); }
    ProcessLimit &stack_proc_limit() { return limits()._stack_proc_limit.get(); }
    const ProcessLimit &stack_proc_limit() const { return peek_limits()._stack_proc_limit.peek(); }
    MzLimit ckpt_time_limit{MzLimit::RES_CKPT_TIME};
    MzLimit job_cpu_limit{MzLimit::RES_JOB_CPU};
    MzLimit wall_clock_limit{MzLimit::RES_WALL_CLOCK};
    MzLimit orig_wall_clock_limit{MzLimit::RES_WALL_CLOCK};
    Size3D zb_shape;
    int zb_connection = 0;
    int zb_rotate = 0;
    LazyString zb_partition;
    LazyString zb_requirements;
    LazyString cluster_dstg;
    int zb_partition_type = 0;
    int execute_dir_source = 2;
    Vector<string> zb_user_list;
    // The limits as first submitted (made like the ones above).
    ProcessLimit &saved_core_limit() { return limits()._saved_core_limit.get(); }
    const ProcessLimit &saved_core_limit() const { return peek_limits()._saved_core_limit.peek(); }
    ProcessLimit &saved_cpu_limit() { return limits()._saved_cpu_limit.get(); }
    const ProcessLimit &saved_cpu_limit() const { return peek_limits()._saved_cpu_limit.peek(); }
    ProcessLimit &saved_data_limit() { return limits()._saved_data_limit.get(); }
    const ProcessLimit &saved_data_limit() const { return peek_limits()._saved_data_limit.peek(); }
    ProcessLimit &saved_file_limit() { return limits()._saved_file_limit.get(); }
    const ProcessLimit &saved_file_limit() const { return peek_limits()._saved_file_limit.peek(); }
    ProcessLimit &saved_rss_limit() { return limits()._saved_rss_limit.get(); }
    const ProcessLimit &saved_rss_limit() const { return peek_limits()._saved_rss_limit.peek(); }
    ProcessLimit &saved_stack_limit() { return limits()._saved_stack_limit.get(); }
    const ProcessLimit &saved_stack_limit() const {
        return peek_limits()._saved_stack_limit.peek();
    }
    // The class's default wall clock limit and what the user gave
    // explicitly, each made when first set (steps nearly never carry
    // either; one that arrives unset is not kept).
    MzLimit &default_wall_clock_limit() { return _default_wall_clock_limit.get(); }
    const MzLimit &default_wall_clock_limit() const { return _default_wall_clock_limit.peek(); }
    UserSpecifiedStepData &user_specified() { return _user_specified.get(); }
    const UserSpecifiedStepData &user_specified() const { return _user_specified.peek(); }
    // Flag byte: the step belongs to a scale-across job; the step was
    // distributed to this cluster by the scale-across main cluster.
    enum { SV_SCALE_ACROSS = 0x1, SV_DISTRIBUTED = 0x2 };
    unsigned char sv_flags = 0;
    int flags = 0;  // FLAG_* bits
    int env_copy = ENV_COPY_NOT_SET;
    // The memory affinity options: -1 not given, else the option's number
    // (0 to 2 memory, 3 to 5 adapter, 6 and 7 task placement).
    int mcm_mem_option = -1;
    int mcm_sni_option = -1;
    int mcm_task_option = -1;
    LazyString rset;  // the resource set asked for
    LazyString parallel_path;

    // A new record holding the same values (no reference is taken on it).
    StepVars *copyRecord() const;
    // Whether o holds the same values: every field it sends (a record never
    // made reads as its defaults) and the environment its reference names.
    bool sameValues(const StepVars &o) const;
    // Those values as bytes: two records give the same bytes exactly when
    // they hold the same values (a key for finding alike records).
    std::string valueKey() const;

    // Whether any process limit was made (the set of them exists).
    bool hasProcessLimits() const { return _limits.load(std::memory_order_acquire) != nullptr; }

    // Lets the process limits go that arrived unset.
    int verify_content() override;
    // The limit records are read into without a walk of every field (a
    // step's variables hold some thirty objects, each read the long way).
    int decode(MZ_Specification specno, MzStream &s) override;
    // Its values are stored with one walk of its many fields.
    bool stores_values_together() const override { return true; }

  protected:
    void describe(FieldVisitor &v) override;

  private:
    // The process limits, each made when first set, in a set of their own
    // that is made with the first of them.
    struct ProcessLimits {
        LazyRecord<ProcessLimitOf<MzLimit::RES_CORE>> _core_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_CPU>> _cpu_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_DATA>> _data_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_AS>> _as_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_NPROC>> _nproc_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_MEMLOCK>> _memlock_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_LOCKS>> _locks_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_NOFILE>> _nofile_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_FILE_SIZE>> _file_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_RSS>> _rss_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_STACK>> _stack_proc_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_CORE>> _saved_core_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_CPU>> _saved_cpu_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_DATA>> _saved_data_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_FILE_SIZE>> _saved_file_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_RSS>> _saved_rss_limit;
        LazyRecord<ProcessLimitOf<MzLimit::RES_STACK>> _saved_stack_limit;
    };
    ProcessLimits &limits();
    const ProcessLimits &peek_limits() const;
    // The object field of number specno a received item is read into, for
    // the numbers found without a walk; null for any other.
    Context *object_to_read(MZ_Specification specno);
    // What describe() shows to v for specno: the limits themselves when v
    // reads into them, else the limits or an empty set.
    ProcessLimits &limits_for(FieldVisitor &v, MZ_Specification specno);
    std::atomic<ProcessLimits *> _limits{nullptr};
    LazyRecord<LimitOf<MzLimit::RES_WALL_CLOCK>> _default_wall_clock_limit;
    LazyRecord<UserSpecifiedStepData> _user_specified;

  public:
    StepVars(const StepVars &) = delete;
    StepVars &operator=(const StepVars &) = delete;
    ~StepVars() override;
};

#endif
