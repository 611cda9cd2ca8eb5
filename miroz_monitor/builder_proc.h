// The job builder's step record: one BuilderProc per step of the job being
// built, holding each job command file keyword as the text that will be
// written or, for a choice, as a small number. An empty string means "not
// set": the writer leaves the keyword out.
#ifndef MIROZ_MONITOR_BUILDER_PROC_H
#define MIROZ_MONITOR_BUILDER_PROC_H

#include <string>
#include <vector>

struct BuilderAccount {
    std::string account_no;
    std::string unused;
};

struct BuilderProc {
    // The fields the builder shares with the job list's record.
    int notification = 0;    // 0 always, 1 complete, 2 error, 3 never, 4 start
    int user_priority = -1;  // 0..100; -1 not set
    std::string executable, arguments, environment, input, output, error, initialdir;
    std::string requirements, preferences;  // rebuilt at every write
    std::string notify_user, job_name, step_name, dependency, shell, group, job_class, comment;
    int number = 0;
    BuilderAccount account_info;
    std::string parallel_path;
    std::string geometry_buffer;
    std::string ckpt_dir, ckpt_file;
    std::string restart_from_ckpt, restart_on_same_nodes;
    int large_page = 0;  // 0 not set, 1 Y, 2 M, 3 N
    std::string rset;
    int mcm_task_option = -1;  // 6 distribute, 7 accumulate
    int mcm_mem_option = -1;   // 0 req, 1 pref, 2 none
    int mcm_sni_option = -1;   // 3 req, 4 pref, 5 none
    std::string ckpt_execute_dir;
    int zb_size = 0;
    int zb_shape[3] = {0, 0, 0};  // x 0: not set
    int zb_connection = 0;        // 1 torus, 2 mesh, 3 prefer_torus
    int zb_rotate = 0;            // 1 true, 2 false
    std::string zb_partition;
    std::string zb_requirements;  // rebuilt at every write of a Zorbane step
    int coschedule = 0;

    // The builder's own fields.
    std::string req_arch, req_opsys, req_disk, req_memory, req_large_page_memory, req_total_memory,
        req_machine, req_feature, req_pool, req_mz_version, req_connectivity, req_expression;
    std::string prf_arch, prf_opsys, prf_disk, prf_memory, prf_large_page_memory, prf_total_memory,
        prf_machine, prf_feature, prf_pool, prf_mz_version, prf_connectivity, prf_expression;
    std::string start_date, start_time;
    std::string hold;
    std::string restart;
    int checkpoint = 0;  // 0 no, 1 yes, 2 interval
    std::string cpu_limit, file_limit, stack_limit, rss_limit, data_limit, as_limit, nproc_limit,
        memlock_limit, locks_limit, nofile_limit, core_limit, job_cpu_limit, wall_clock_limit;
    std::string job_type;
    int job_type_code = 0;  // 0 serial, 1 parallel, 2 Zorbane, 3 MPICH
    std::string node_usage;
    int node_min = -1, node_max = -1;
    std::string tasks_per_node, total_tasks, task_geometry;
    int blocking_mode = 0;  // 0 not set, 2 the number in blocking, 3 unlimited
    std::string blocking;
    int node_model = 0;  // 0 node, 1 +tasks_per_node, 2 +total_tasks, 3 blocking, 4 geometry
    int zb_request = 0;  // 0 not chosen, 1 size, 2 shape, 3 partition
    std::string network_mpi, network_mpi_type, network_mpi_usage, network_mpi_mode,
        network_mpi_level, network_mpi_instances, network_mpi_rcxtblocks;
    std::string network_voli, network_voli_type, network_voli_usage, network_voli_mode,
        network_voli_level, network_voli_instances, network_voli_rcxtblocks;
    int network_mpi_voli = 0;
    std::string resources, ckpt_time_limit, image_size, bulkxfer, env_copy;
    std::string cluster_list;
    int cluster_output_file_count = 0;
    std::vector<std::string> cluster_output_file;
    int cluster_input_file_count = 0;
    std::vector<std::string> cluster_input_file;
    std::vector<std::string> script_lines;  // with their line ends; first step only
    std::string zb_req_memory, zb_req_expression;
    std::string smt;

    BuilderProc *next_step = nullptr;
    BuilderProc *prev_step = nullptr;
};

// Gives the record its initial state. The cluster file lists keep their
// slots, emptied, with their counts 0; the links are left alone.
void Init_Proc(BuilderProc &record);
// Releases what the record holds (every string and list emptied); the
// links are left alone.
void freeProc(BuilderProc &record);
// A new step after previous: initial, but with previous's notification,
// checkpoint, coschedule, job type, restart, restart_from_ckpt and
// restart_on_same_nodes. The caller links it in.
BuilderProc *create_next_proc(const BuilderProc *previous);

// Frees the field's old text and stores value (an empty value: not set).
void set_string(std::string &field, const char *value);

#endif
