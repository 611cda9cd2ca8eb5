// ListTaskHosts [-s]: run inside a job step, prints the machine of every
// task of the step but the master task, by task id, one a line (with -s
// all on one line, without a newline). The step comes from MIROZ_STEP_ID;
// the central manager names the schedd of its job, which gives the step's
// tasks. Status 0 when a machine was printed, 1 when there was none, 2 on
// an error (its line on standard error).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TaskHosts.h"
#include "coremz/api/MzJobData.h"
#include "coremz/api/MzQuery.h"

namespace {

[[noreturn]] void fail(const char *line) {
    fputs(line, stderr);
    exit(2);
}

// The one job holding the step, from daemon (on host); the query in *query.
void *ask(char **steps, int daemon, char *host, void **query) {
    void *q = mz_query(JOBS);
    if (q == nullptr) fail("Query JOBS Error: mz_query() returns NULL.\n");
    int rc = mz_set_request(q, QUERY_STEPID, steps, ALL_DATA);
    if (rc != 0) {
        fprintf(stderr, "mz_set_request() for QUERY_STEPID Error. RC = %d.\n", rc);
        exit(2);
    }
    int count = 0, err = 0;
    void *job = mz_get_objs(q, daemon, host, &count, &err);
    if (job == nullptr) {
        fprintf(stderr, "mz_get_objs() returns NULL. Error code = %d\n", err);
        exit(2);
    }
    if (count != 1)
        fail("mz_get_objs() Error: An unexpected number of job object count is returned.\n");
    *query = q;
    return job;
}

void release(void *query) {
    mz_free_objs(query);
    mz_deallocate(query);
}

}  // namespace

int main(int argc, char **argv) {
    int one_line = argc > 1 && strcmp(argv[1], "-s") == 0;
    char *step_id = getenv("MIROZ_STEP_ID");
    if (step_id == nullptr)
        fail("Unable to determine the job step ID: MIROZ_STEP_ID env. variable is not defined.\n");
    char *steps[2] = {step_id, nullptr};

    void *query = nullptr;
    void *job = ask(steps, MZ_CM, nullptr, &query);
    char *schedd = nullptr;
    int rc = mz_get_data(job, MZ_DATA_JOB_SCHEDD, &schedd);
    if (rc != 0) mz_get_data_error("MZ_JobSchedd", rc);
    if (schedd == nullptr || schedd[0] == '\0') {
        fprintf(stderr, "mz_get_objs() Error: Could not determine managing schedd for job %s.\n",
                step_id);
        exit(2);
    }
    release(query);

    job = ask(steps, MZ_SCHEDD, schedd, &query);
    rc = mz_print_task_hosts(job, one_line, stdout);
    release(query);
    free(schedd);
    fflush(stdout);
    return rc;
}
