// The numbers by which mz_get_data reads the place of a job's steps, nodes,
// tasks and task instances from the objects of a job answer (the in-job
// programs find their step's hosts through them):
//
//   job:           209 the managing schedd's host (text), 204 the step
//                  count (int), 200 the first step (object);
//   step:          429 the mode (int: 0 serial, 1 parallel, other types),
//                  401 / 402 the first / next node (object);
//   node:          1001 / 1002 the first / next task (object);
//   task:          1405 master (int: non-zero for the master task),
//                  1401 / 1402 the first / next task instance (object);
//   task instance: 1605 the machine (text, none when it has none), 1606
//                  the task id (int).
//
// A first number starts a walk of that object's list and gives its first
// member; each next number gives the member after the one given last; past
// the last, or on an empty list, the result is none (a null object) and the
// call still succeeds. Each thread walks on its own.
#ifndef COREMZ_MZJOBDATA_H
#define COREMZ_MZJOBDATA_H

enum MzJobDataSpec {
    MZ_DATA_JOB_GET_FIRST_STEP = 200,
    MZ_DATA_JOB_STEP_COUNT = 204,
    MZ_DATA_JOB_SCHEDD = 209,
    MZ_DATA_STEP_GET_FIRST_NODE = 401,
    MZ_DATA_STEP_GET_NEXT_NODE = 402,
    MZ_DATA_STEP_PARALLEL_MODE = 429,
    MZ_DATA_NODE_GET_FIRST_TASK = 1001,
    MZ_DATA_NODE_GET_NEXT_TASK = 1002,
    MZ_DATA_TASK_GET_FIRST_INSTANCE = 1401,
    MZ_DATA_TASK_GET_NEXT_INSTANCE = 1402,
    MZ_DATA_TASK_IS_MASTER = 1405,
    MZ_DATA_INSTANCE_MACHINE_NAME = 1605,
    MZ_DATA_INSTANCE_TASK_ID = 1606
};

// Reads one of the numbers above from object into *result when object is
// of the kind the number reads from: true with *rc 0, or -1 when a text
// could not be copied (result untouched). False for any other number or
// object, which mz_get_data then reads as a field of the object's record.
bool mz_job_data(void *object, int field, void *result, int *rc);

#endif
