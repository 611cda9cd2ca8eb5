// The task host lister's walk of one job answer: the machine of every task
// instance of the job's one step but the master task's, ordered by task id
// (a serial step: its one machine). Plain C interface; a failure writes its
// line to standard error and ends the process with status 2.
#ifndef AUXILIARY_TASKHOSTS_H
#define AUXILIARY_TASKHOSTS_H

#include <cstdio>

// One task instance found.
struct mz_task_info {
    int task_id;
    char *machine_name;  // the lister's own copy
};

// The instances found, with the capacity of the array in entries: 5000 at
// start, raised by 5000 each time it is full.
extern mz_task_info **mz_task_info_array;
extern int mz_task_info_array_size;
// The entries of the array in use.
extern int mz_task_info_count;

// qsort order of two entries of the array: ascending task id.
int mz_task_info_compare(const void *a, const void *b);
// "Error: Unable to allocate memory." and status 2.
[[noreturn]] void mz_out_of_memory();
// The failed read of field name and status 2.
[[noreturn]] void mz_get_data_error(const char *name, int code);

// Prints the machines of job's step on out (one a line, or with one_line
// all on one line separated by blanks and without a newline): 0 when a
// machine was printed, 1 when the step has none to list.
int mz_print_task_hosts(void *job, int one_line, FILE *out);

#endif
