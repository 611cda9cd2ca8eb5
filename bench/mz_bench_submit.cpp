// Submits one job command file COUNT times through the submit call in this
// one process and prints the time and the rate:
//
//   mz_bench_submit <job command file> <count>
//
// "submitted N failed F seconds S rate R" on standard output. Exit status 0
// when every submission went through, 1 otherwise, 2 for a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/string.h"

int main(int argc, char **argv) {
    if (argc != 3 || atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: %s <job command file> <count>\n", argv[0]);
        return 2;
    }
    int count = atoi(argv[2]);
    int ok = 0, failed = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        JobManagement *jm = nullptr;
        Job *job = nullptr;
        MzError *err = nullptr;
        int rc = mz_submit_xtnd(argv[1], &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        if (rc == 0) {
            ok++;
        } else {
            failed++;
            if (err && failed <= 3) {
                string text;
                err->explain(text);
                std::fprintf(stderr, "%s", text.data());
            }
        }
        delete err;
        delete jm;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("submitted %d failed %d seconds %.3f rate %.1f\n", ok, failed, s, ok / s);
    return failed == 0 ? 0 : 1;
}
