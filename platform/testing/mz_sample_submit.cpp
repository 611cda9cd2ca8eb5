// Submits one job command file through the core library's submit call and
// prints the job's id, or the errors. Used by the benchmarks (bench/), one
// process per job.
//
//   mz_sample_submit <job command file>
//
// Exit status: 0 when the job was submitted, 3 when the submit call could
// not confirm it (the job may be queued), else the submit call's code (1
// when that code does not fit an exit status), 2 for a usage error.
#include <cstdio>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/api/JobManagement.h"
#include "coremz/runtime/MzError.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/runtime/string.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <job command file>\n", argv[0]);
        return 2;
    }
    JobManagement *jm = nullptr;
    Job *job = nullptr;
    MzError *err = nullptr;
    int rc = mz_submit_xtnd(argv[1], &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
    if (err != nullptr) {
        string text;
        err->explain(text);
        if (!text.empty()) std::fprintf(rc == 0 ? stdout : stderr, "%s", text.data());
        delete err;
    }
    if (rc == MZ_SUBMIT_UNCONFIRMED) {
        std::fprintf(stderr, "%s: the submission could not be confirmed (code %d)\n", argv[0], rc);
        return rc;
    }
    if (rc != 0) {
        std::fprintf(stderr, "%s: the job was not submitted (code %d)\n", argv[0], rc);
        return rc > 0 && rc < 256 ? rc : 1;
    }
    if (job != nullptr) std::printf("submitted job %s.%d\n", job->schedd_host.data(), job->number);
    delete jm;
    return 0;
}
