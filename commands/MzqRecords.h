// The flat records of the job queue query command: what the listings need
// of each job and step, copied once from the core objects. Each record
// holds one reference on its core job or step while it lives; freeing the
// records releases them again.
//
// The machines of a step are those its record names (the machine list its
// schedd or the negotiator sends, each with the step's status there), and
// each node takes its share of them in order; a record without that list
// gives the machines its task instances run on, in the order first met,
// with the step's state.
#ifndef COMMANDS_MZQRECORDS_H
#define COMMANDS_MZQRECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "coremz/runtime/Rusage64.h"

class Job;
class Step;

struct MzqJobRec {
    Job *job = nullptr;
    int version = 10;
    int job_number = 0;
    std::string job_name;
    std::string host;  // the schedd host of the job
    std::string submit_host;
    std::string owner;  // the user name of the job's credential
    std::string unix_group;
    int64_t queue_date = 0;
    std::string scheduling_cluster, submitting_cluster, sending_cluster, requested_cluster;
    std::string schedd_history, outbound_schedds, submitting_user;
    int job_queue_key = 0;
};

// One machine of a step or node.
struct MzqMachRec {
    std::string name;
    std::string state;
    std::string virtual_ip;
    // The step's adapter usages on the machine, each as the listing shows
    // it (the usages of the first instance there that holds the adapter).
    std::vector<std::string> adapters;
};

struct MzqTaskInstRec {
    int task_id = -1;
    bool has_machine = false;
    std::string machine;
    std::vector<std::string> adapters;  // each adapter usage's text
    std::vector<int> windows;           // each adapter usage's window (-1: none)
};

struct MzqTaskRec {
    int task_type = 0;  // 1: the master task
    std::string executable;
    std::string exec_args;
    std::vector<MzqTaskInstRec> instances;
};

struct MzqNodeRec {
    std::string name;
    int node_min = 0;
    int node_max = 0;
    std::string requirements;
    std::string preferences;
    std::vector<MzqMachRec> machines;
    std::vector<MzqTaskRec> tasks;
};

// Hard and soft values of the step's limits (-1: not set).
struct MzqLimitsRec {
    int64_t cpu[2] = {-1, -1}, data[2] = {-1, -1}, core[2] = {-1, -1}, file[2] = {-1, -1};
    int64_t rss[2] = {-1, -1}, stack[2] = {-1, -1}, step_cpu[2] = {-1, -1};
    int64_t wall_clock[2] = {-1, -1}, ckpt[2] = {-1, -1}, as[2] = {-1, -1};
    int64_t nproc[2] = {-1, -1}, memlock[2] = {-1, -1}, locks[2] = {-1, -1};
    int64_t nofile[2] = {-1, -1};
};

// The usage on the step's first machine.
struct MzqUsageRec {
    std::string running_host;
    double machine_speed = 1.0;
    rusage64 starter_rusage{};
    rusage64 step_rusage{};
};

struct MzqStepRec {
    // Record flag bits beyond the hold bits of MzqStateNames.
    enum {
        REC_INTERACTIVE = 0x10000,
        REC_NOT_SHARED = 0x100000,
        REC_SLICE_NOT_SHARED = 0x4000000,
        REC_FAVORED = 0x10000000,
        REC_DSTG_IN = 0x20000000,
        REC_DSTG_OUT = 0x40000000
    };

    Step *step = nullptr;
    MzqJobRec *job = nullptr;  // owned by the same MzqRecords
    int job_number = 0;
    int step_number = 0;
    std::string host;
    std::string step_name;
    int job_type = 0;
    int mpich = 0;
    int flags = 0;  // MzqStateNames::REC_* and REC_* bits
    int state = 0;
    int64_t dispatch_time = 0;
    int64_t completion_date = 0;
    int completion_code = 0;
    int user_priority = 0;
    int system_priority = 0;
    int64_t user_hold_time = 0;
    int user_sysprio = 0, class_sysprio = 0, group_sysprio = 0;
    int q_sysprio = 0;
    int previous_q_sysprio = 0;
    std::string class_name;
    std::string group_name;
    int64_t hold_until = 0;     // the start date of a deferred step; 0: none
    std::string first_machine;  // the machine of the first task instance; "" when none
    std::vector<MzqMachRec> machines;
    int machine_count = 0;  // machines.size() when filled from a step
    std::string cluster_option;
    std::string preempt_reason;
    std::string preempt_history;
    std::string dependency, data_stg_dependency, task_geometry;
    bool has_usage = false;
    MzqUsageRec usage;
    int bulk_transfer = 0;
    std::vector<std::string> adapter_reqs;  // each requirement's text
    std::string account;
    std::string blocking;
    bool has_limits = false;
    MzqLimitsRec limits;
    int checkpoint = 0;
    std::string comment, environment, err, initial_dir, shell, in, out, notify_user;
    int64_t image_size = 0;  // kilobytes
    int notification = 0;
    int restart = 0;
    int user_space_windows = 0;
    std::vector<MzqNodeRec> nodes;
    int64_t ckpt_start_time = 0, good_ckpt_time = 0, fail_ckpt_time = 0;
    int ckpt_elapse_time = 0, ckpt_accum_time = 0;
    int restart_same_nodes = 0, restart_from_ckpt = 0;
    std::string ckpt_dir, ckpt_file, ckpt_execute_dir;
    std::string reservation_id, requested_reservation_id, soft_reservation;
    int large_page = 0;
    int preemptable = 0;
    int preempt_wait_count = 0;
    std::string rset, mcm_affinity, task_affinity;
    int cpus_per_core = 0, parallel_threads = 0;
    int coschedule = 0, smt_required = 0;
    int quiescor_job = 0, quiescor_job_id = -1;
    std::string virtual_ip;
    int fanout = 0;
    std::string recurring = "False";
    // The consumable resources asked for, as the long listing shows them:
    // " name(amount)" joined by blanks, of one task and of the first node.
    std::string task_resources, node_resources;
    // The step's total use of the consumables (memory in bytes).
    int64_t consumable_cpus = 0, consumable_memory = 0, consumable_vmemory = 0,
            consumable_lpmemory = 0;
    int64_t adapter_memory = 0;
    // When the central manager last considered the step, and whether it
    // is a top dog with its estimated start (0 while the steps carry none).
    int64_t considered_at = 0;
    int top_dog = 0;
    int64_t top_dog_start = 0;
};

class MzqRecords {
  public:
    // What the records take of each step: everything, or only what the
    // standard listing prints, orders and counts by (its id, owner, queue
    // date, state, flags, priorities, class, first machine and cluster
    // option); the rest of such a record stays at its defaults.
    enum Fill { WHOLE, STANDARD };

    MzqRecords() = default;
    explicit MzqRecords(Fill fill) : _fill(fill) {}
    ~MzqRecords() { clear(); }
    MzqRecords(const MzqRecords &) = delete;
    MzqRecords &operator=(const MzqRecords &) = delete;

    // Copies a job and its steps into records; null is ignored.
    void add(Job *job);
    // Copies a job and its steps into records that hold no reference on
    // them (their job and step stay null), for the listings that print from
    // the records alone: the caller may free the job at once.
    void addCopy(Job *job);
    // Frees every record and releases its reference.
    void clear();

    const std::vector<MzqStepRec *> &steps() const { return _steps; }
    const std::vector<MzqJobRec *> &jobs() const { return _jobs; }

    // The machines' order and names of a step, its usage and consumables
    // as the records take them (exposed for the listings' tests).
    static void fillStep(MzqStepRec &sr, Step *s, int64_t now, Fill fill = WHOLE);

  private:
    void add(Job *job, bool keep);

    Fill _fill = WHOLE;
    std::vector<MzqJobRec *> _jobs;
    std::vector<MzqStepRec *> _steps;
};

#endif
