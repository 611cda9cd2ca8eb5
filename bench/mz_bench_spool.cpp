// Durable changes of the job queue's store, as the schedd makes them: COUNT
// records of SIZE bytes stored (a job arriving), each stored again (its step
// changing state), then removed (the job ending), with a sync after every
// PER_SYNC changes (1: each change acknowledged on its own; more: a batch);
// then the close and an open for writing of the full store (the schedd's
// stop and start):
//
//   mz_bench_spool <directory> <count> <size> <per sync>
//
// Prints "phase seconds rate" lines (rate: changes per second) on standard
// output. The directory must exist; the store is made in it and removed at
// the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "coremz/spool/SpoolDb.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void report(const char *phase, double seconds, int changes) {
    std::printf("%s %.3f %.1f\n", phase, seconds, changes > 0 ? changes / seconds : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || atoi(argv[2]) < 1 || atoi(argv[3]) < 1 || atoi(argv[4]) < 1) {
        std::fprintf(stderr, "usage: %s <directory> <count> <size> <per sync>\n", argv[0]);
        return 2;
    }
    std::string base = std::string(argv[1]) + "/job_queue";
    int count = atoi(argv[2]), size = atoi(argv[3]), per_sync = atoi(argv[4]);
    SpoolDb db;
    if (db.open(base.c_str(), O_RDWR | O_CREAT, 0600) != 0) {
        std::fprintf(stderr, "cannot make %s\n", base.c_str());
        return 1;
    }
    int failed = 0;
    auto run = [&](const char *phase, int pass) {
        double t0 = now();
        for (int i = 0; i < count; i++) {
            string key = (std::string("job.") + std::to_string(i)).c_str();
            int rc = pass == 2
                         ? db.remove(key)
                         : db.store(key, SpoolDb::Bytes(size_t(size + pass * 16), 'a' + i % 26));
            if (rc != 0) failed++;
            if ((i + 1) % per_sync == 0 || i == count - 1)
                if (db.sync() != 0) failed++;
        }
        report(phase, now() - t0, count);
    };
    run("store", 0);
    run("replace", 1);
    double t0 = now();
    db.close();
    report("close", now() - t0, 0);
    t0 = now();
    if (db.open(base.c_str(), O_RDWR, 0600) != 0) failed++;
    report("open", now() - t0, 0);
    run("remove", 2);
    db.close();
    for (const string &f : {SpoolDb::pagName(base.c_str()), SpoolDb::dirName(base.c_str()),
                            SpoolDb::journalName(base.c_str())})
        ::unlink(f.data());
    if (failed) std::fprintf(stderr, "%d calls failed\n", failed);
    return failed == 0 ? 0 : 1;
}
