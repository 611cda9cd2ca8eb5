// Fills a schedd spool with copies of one job, as intake would have left
// them, for restart and memory measurements (bench/restart_bench.sh):
//
//   mz_spool_fill <spool directory> <jobs> <job command file> <schedd host>
//
// Job i (1..jobs) is the file's job numbered i under queue key i, with its
// job command file and one executable copy per step in the spool, and the
// number counter at jobs (a spool that holds them already is left as it
// is). Then the queue is read back as a restarting
// schedd reads it, and what the core job records hold in memory is printed
// (heap bytes per job; meaningful in a build without the sanitizers).
//
// Exit status: 0, 1 on failure, 2 for a usage error.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "coremz/jcf/JcfJobBuilder.h"
#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"

namespace {

bool write_file(const std::string &path, const std::string &text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
}

size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: %s <spool directory> <jobs> <job command file> <schedd host>\n",
                     argv[0]);
        return 2;
    }
    std::string spool = argv[1];
    int jobs = std::atoi(argv[2]);
    if (jobs < 1) {
        std::fprintf(stderr, "%s: the number of jobs must be at least 1\n", argv[0]);
        return 2;
    }
    std::string jcf_text;
    {
        FILE *f = std::fopen(argv[3], "r");
        if (!f) {
            std::perror(argv[3]);
            return 1;
        }
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) jcf_text.append(buf, n);
        std::fclose(f);
    }
    ::mkdir(spool.c_str(), 0700);
    std::unique_ptr<JobQueue> q;
    try {
        q = std::make_unique<JobQueue>((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660,
                                       nullptr, nullptr);
    } catch (const JobQueueOpenError &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    auto started = std::chrono::steady_clock::now();
    // A spool filled before is only read back.
    int first = q->lastCluster() >= jobs ? jobs + 1 : 1;
    for (int i = first; i <= jobs; i++) {
        JcfJobBuilder builder;
        builder.schedd_host = argv[4];
        builder.number = i;
        JcfError err;
        Job *job = builder.buildFile(argv[3], err);
        if (!job) {
            std::fprintf(stderr, "%s: %s cannot be built into a job\n", argv[0], argv[3]);
            return 1;
        }
        job->queue_key = i;
        bool ok = q->store(*job, 1, i == jobs ? JobQueue::SYNCED : JobQueue::DEFERRED) == 0;
        char base[64];
        std::snprintf(base, sizeof base, "/job%06d", i);
        ok = ok && write_file(spool + base + ".jcf", jcf_text);
        for (int s = 0; ok && s < job->stepCount(); s++)
            ok = write_file(spool + base + ".ickpt." + std::to_string(s), "#!/bin/sh\necho hi\n");
        job->rel_ref("build");
        if (!ok) {
            std::fprintf(stderr, "%s: job %d cannot be stored in %s\n", argv[0], i, spool.c_str());
            return 1;
        }
    }
    if (q->setCluster(jobs) != 0) return 1;
    if (first == 1)
        std::printf("stored %d jobs in %.2f s; job queue %lld bytes\n", jobs,
                    seconds_since(started), static_cast<long long>(q->fileSize()));

    // Read back as a restart does.
    size_t before = heap_in_use();
    started = std::chrono::steady_clock::now();
    std::unique_ptr<SimpleVector<Job *>> all(q->scan_all());
    double took = seconds_since(started);
    size_t after = heap_in_use();
    if (!all || all->size() != jobs) {
        std::fprintf(stderr, "%s: the queue does not read back\n", argv[0]);
        return 1;
    }
    std::printf("read back %d jobs in %.3f s (%.1f us a job); core job records %.0f bytes a job\n",
                jobs, took, took * 1e6 / jobs, double(after - before) / jobs);
    for (int i = 0; i < all->size(); i++) {
        (*all)[i]->get_ref("fill");
        (*all)[i]->rel_ref("fill");
    }
    return 0;
}
