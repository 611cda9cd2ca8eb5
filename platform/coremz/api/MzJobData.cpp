/*
 * Answers the mz_get_data numbers that lead from a job down to its task instances. mz_job_data
 * hands the object to read, which chooses the expected class by the number, tests it with
 * dynamic_cast and stores the result through walk, text or number. The only state kept between
 * calls is the place of each walk, so a next number depends on what the same thread asked of the
 * same object before.
 */
#include "coremz/api/MzJobData.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"

namespace {

// The place of each walk of this thread: the index of the member given
// last, by the object walked. A first number sets it, so a stale entry of
// an object since released is never read before it is reset.
std::unordered_map<const void *, int> &walks() {
    thread_local std::unordered_map<const void *, int> places;
    return places;
}

// Scans from the list's head to the wanted place on each call, so no link into the list is kept
// between calls. A first number must come before a next one: an object not seen before starts at
// 0, and a next number then makes it 1 and gives the second member.
template <class T>
int walk(const void *owner, UiList<T> &list, bool first, void *result) {
    int &place = walks()[owner];
    place = first ? 0 : place + 1;
    T *found = nullptr;
    UiLink<T> *cur = nullptr;
    int i = 0;
    for (T *e = list.next(cur); e != nullptr; e = list.next(cur), i++) {
        if (i == place) {
            found = e;
            break;
        }
    }
    // Pins the place at the end: with 3 members it stays 3, a further next number tries 4, finds
    // none and comes back to 3.
    if (found == nullptr) place = list.count();
    *static_cast<void **>(result) = found;
    return 0;
}

int text(const string &value, void *result) {
    char *copy = nullptr;
    // An empty text gives a null pointer and success; any other is a strdup copy that the receiver
    // must free.
    if (value.length() > 0) {
        copy = strdup(value.data());
        if (copy == nullptr) return -1;
    }
    *static_cast<char **>(result) = copy;
    return 0;
}

int number(int value, void *result) {
    *static_cast<int *>(result) = value;
    return 0;
}

// A number of the header read from e: 0, -1 (a text not copied), or 1
// when e is not of the number's kind or the number is none of them.
int read(Element *e, int field, void *result) {
    switch (field) {
        case MZ_DATA_JOB_GET_FIRST_STEP:
        case MZ_DATA_JOB_STEP_COUNT:
        case MZ_DATA_JOB_SCHEDD: {
            Job *job = dynamic_cast<Job *>(e);
            if (job == nullptr) return 1;
            if (field == MZ_DATA_JOB_SCHEDD) return text(job->schedd_host, result);
            if (field == MZ_DATA_JOB_STEP_COUNT) return number(job->stepCount(), result);
            return walk(job, job->steps._list, true, result);
        }
        case MZ_DATA_STEP_GET_FIRST_NODE:
        case MZ_DATA_STEP_GET_NEXT_NODE:
        case MZ_DATA_STEP_PARALLEL_MODE: {
            Step *step = dynamic_cast<Step *>(e);
            if (step == nullptr) return 1;
            if (field == MZ_DATA_STEP_PARALLEL_MODE) return number(step->job_type, result);
            return walk(step, step->nodes._list, field == MZ_DATA_STEP_GET_FIRST_NODE, result);
        }
        case MZ_DATA_NODE_GET_FIRST_TASK:
        case MZ_DATA_NODE_GET_NEXT_TASK: {
            Node *node = dynamic_cast<Node *>(e);
            if (node == nullptr) return 1;
            return walk(node, node->tasks._list, field == MZ_DATA_NODE_GET_FIRST_TASK, result);
        }
        case MZ_DATA_TASK_GET_FIRST_INSTANCE:
        case MZ_DATA_TASK_GET_NEXT_INSTANCE:
        case MZ_DATA_TASK_IS_MASTER: {
            Task *task = dynamic_cast<Task *>(e);
            if (task == nullptr) return 1;
            if (field == MZ_DATA_TASK_IS_MASTER)
                return number(task->parallel_type == Task::MASTER ? 1 : 0, result);
            return walk(task, task->instances.get()._list, field == MZ_DATA_TASK_GET_FIRST_INSTANCE,
                        result);
        }
        case MZ_DATA_INSTANCE_MACHINE_NAME:
        case MZ_DATA_INSTANCE_TASK_ID: {
            TaskInstance *ti = dynamic_cast<TaskInstance *>(e);
            if (ti == nullptr) return 1;
            if (field == MZ_DATA_INSTANCE_TASK_ID) return number(ti->task_id, result);
            return text(ti->machine_name, result);
        }
    }
    return 1;
}

}  // namespace

bool mz_job_data(void *object, int field, void *result, int *rc) {
    if (object == nullptr || result == nullptr) return false;
    // The caller must have turned an Element pointer into the void pointer, since this cast checks
    // nothing and the dynamic_casts in read rely on it.
    int got = read(static_cast<Element *>(object), field, result);
    if (got == 1) return false;
    *rc = got;
    return true;
}
