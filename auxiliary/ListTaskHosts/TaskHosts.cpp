#include "TaskHosts.h"

#include <cstdlib>
#include <cstring>

#include "coremz/api/MzJobData.h"
#include "coremz/api/MzQuery.h"

mz_task_info **mz_task_info_array = nullptr;
int mz_task_info_array_size = 5000;
int mz_task_info_count = 0;

namespace {

// mz_get_data or the end with its message.
void get_data(void *object, int field, const char *name, void *result) {
    int rc = mz_get_data(object, field, result);
    if (rc != 0) mz_get_data_error(name, rc);
}

void add_instance(void *instance, char *name) {
    if (mz_task_info_count >= mz_task_info_array_size) {
        mz_task_info_array_size += 5000;
        void *grown =
            realloc(mz_task_info_array, sizeof(mz_task_info *) * size_t(mz_task_info_array_size));
        if (grown == nullptr) mz_out_of_memory();
        mz_task_info_array = static_cast<mz_task_info **>(grown);
    }
    mz_task_info *info = static_cast<mz_task_info *>(malloc(sizeof(mz_task_info)));
    if (info == nullptr) mz_out_of_memory();
    info->machine_name = strdup(name);
    if (info->machine_name == nullptr) mz_out_of_memory();
    free(name);
    info->task_id = 0;
    get_data(instance, MZ_DATA_INSTANCE_TASK_ID, "MZ_TaskInstanceTaskID", &info->task_id);
    mz_task_info_array[mz_task_info_count++] = info;
}

int print_serial(void *step, int one_line, FILE *out) {
    void *node = nullptr, *task = nullptr, *instance = nullptr;
    char *name = nullptr;
    get_data(step, MZ_DATA_STEP_GET_FIRST_NODE, "MZ_StepGetFirstNode", &node);
    if (node == nullptr) return 1;
    get_data(node, MZ_DATA_NODE_GET_FIRST_TASK, "MZ_NodeGetFirstTask", &task);
    if (task == nullptr) return 1;
    get_data(task, MZ_DATA_TASK_GET_FIRST_INSTANCE, "MZ_TaskGetFirstTaskInstance", &instance);
    if (instance == nullptr) return 1;
    get_data(instance, MZ_DATA_INSTANCE_MACHINE_NAME, "MZ_TaskInstanceMachineName", &name);
    if (name == nullptr) return 1;
    fprintf(out, one_line ? "%s" : "%s\n", name);
    free(name);
    return 0;
}

int print_parallel(void *step, int one_line, FILE *out) {
    mz_task_info_array = static_cast<mz_task_info **>(
        malloc(sizeof(mz_task_info *) * size_t(mz_task_info_array_size)));
    if (mz_task_info_array == nullptr) mz_out_of_memory();
    mz_task_info_count = 0;
    void *node = nullptr;
    get_data(step, MZ_DATA_STEP_GET_FIRST_NODE, "MZ_StepGetFirstNode", &node);
    while (node != nullptr) {
        void *task = nullptr;
        get_data(node, MZ_DATA_NODE_GET_FIRST_TASK, "MZ_NodeGetFirstTask", &task);
        while (task != nullptr) {
            int master = 0;
            get_data(task, MZ_DATA_TASK_IS_MASTER, "MZ_TaskIsMaster", &master);
            if (master == 0) {
                void *instance = nullptr;
                get_data(task, MZ_DATA_TASK_GET_FIRST_INSTANCE, "MZ_TaskGetFirstTaskInstance",
                         &instance);
                while (instance != nullptr) {
                    char *name = nullptr;
                    get_data(instance, MZ_DATA_INSTANCE_MACHINE_NAME, "MZ_TaskInstanceMachineName",
                             &name);
                    if (name != nullptr) add_instance(instance, name);
                    instance = nullptr;
                    get_data(task, MZ_DATA_TASK_GET_NEXT_INSTANCE, "MZ_TaskGetNextTaskInstance",
                             &instance);
                }
            }
            task = nullptr;
            get_data(node, MZ_DATA_NODE_GET_NEXT_TASK, "MZ_NodeGetNextTask", &task);
        }
        node = nullptr;
        get_data(step, MZ_DATA_STEP_GET_NEXT_NODE, "MZ_StepGetNextNode", &node);
    }
    if (mz_task_info_count == 0) return 1;
    qsort(mz_task_info_array, size_t(mz_task_info_count), sizeof(mz_task_info *),
          mz_task_info_compare);
    if (!one_line) {
        for (int i = 0; i < mz_task_info_count; i++)
            fprintf(out, "%s\n", mz_task_info_array[i]->machine_name);
        return 0;
    }
    size_t length = 1;
    for (int i = 0; i < mz_task_info_count; i++)
        length += strlen(mz_task_info_array[i]->machine_name) + 1;
    char *line = static_cast<char *>(malloc(length));
    if (line == nullptr) mz_out_of_memory();
    line[0] = '\0';
    char *end = line;
    for (int i = 0; i < mz_task_info_count; i++) {
        if (i > 0) *end++ = ' ';
        size_t n = strlen(mz_task_info_array[i]->machine_name);
        memcpy(end, mz_task_info_array[i]->machine_name, n + 1);
        end += n;
    }
    fputs(line, out);
    free(line);
    return 0;
}

}  // namespace

int mz_task_info_compare(const void *a, const void *b) {
    const mz_task_info *x = *static_cast<mz_task_info *const *>(a);
    const mz_task_info *y = *static_cast<mz_task_info *const *>(b);
    if (x->task_id < y->task_id) return -1;
    if (x->task_id > y->task_id) return 1;
    return 0;
}

void mz_out_of_memory() {
    fputs("Error: Unable to allocate memory.\n", stderr);
    exit(2);
}

void mz_get_data_error(const char *name, int code) {
    fprintf(stderr, "Error: mz_get_data() for %s failed. Return Code = %d\n", name, code);
    exit(2);
}

int mz_print_task_hosts(void *job, int one_line, FILE *out) {
    int steps = 0;
    get_data(job, MZ_DATA_JOB_STEP_COUNT, "MZ_JobStepCount", &steps);
    if (steps != 1) {
        fputs("mz_get_data() Error: An unexpected number of job step count is returned.\n", stderr);
        exit(2);
    }
    void *step = nullptr;
    get_data(job, MZ_DATA_JOB_GET_FIRST_STEP, "MZ_JobGetFirstStep", &step);
    if (step == nullptr) {
        fputs("mz_get_data() Error: Unable to obtain Job Step information.\n", stderr);
        exit(2);
    }
    int mode = -1;
    get_data(step, MZ_DATA_STEP_PARALLEL_MODE, "MZ_StepParallelMode", &mode);
    if (mode == 0) return print_serial(step, one_line, out);
    if (mode == 1) return print_parallel(step, one_line, out);
    fputs(
        "This program supports only Serial and Parallel job types. PVM, NQS, and Zorbane jobs "
        "are not supported.\n",
        stderr);
    exit(2);
}
