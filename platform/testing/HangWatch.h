// A bound on a whole test: a test still running after its limit writes the
// stacks of every thread of its own process and of the programs it named
// (through gdb, where it is installed), then the files it named (the
// daemons' logs), and ends its process with a failure. A hang is then
// reported with where it hangs, instead of by the runner's time-out that
// ends the test without a word. The limit lies well above what the test
// ever takes and below the runner's time-out.
//
//     mztest::HangWatch watch;               // a fixture's first member
//     watch.show_file(cluster.dir() + "/log/ScheddLog");
//     watch.show_process(child->pid());      // while it is the test's child
#ifndef TESTING_HANGWATCH_H
#define TESTING_HANGWATCH_H

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/SeenProcess.h"

namespace mztest {

class HangWatch {
  public:
    explicit HangWatch(int limit_s = 200) : _limit_s(limit_s) {
        _thread = std::thread([this] { watch(); });
    }
    ~HangWatch() {
        {
            std::lock_guard<std::mutex> l(_m);
            _done = true;
        }
        _cv.notify_all();
        _thread.join();
    }
    HangWatch(const HangWatch &) = delete;
    HangWatch &operator=(const HangWatch &) = delete;

    void show_file(const std::string &path) {
        std::lock_guard<std::mutex> l(_m);
        _files.push_back(path);
    }
    // A program of the test's; its stacks are taken only while it is the
    // process seen now (its pid may be another's later).
    void show_process(pid_t pid) {
        std::lock_guard<std::mutex> l(_m);
        _processes.emplace_back(pid);
    }

    // The stacks of every thread of pid, as gdb writes them ("" without
    // gdb).
    static std::string stacks(pid_t pid) {
        std::string line = "gdb -batch -nx -p " + std::to_string(pid) +
                           " -ex 'thread apply all bt' 2>&1 </dev/null";
        FILE *p = popen(line.c_str(), "r");
        if (p == nullptr) return "";
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }

  private:
    void watch() {
        std::unique_lock<std::mutex> l(_m);
        if (_cv.wait_for(l, std::chrono::seconds(_limit_s), [this] { return _done; })) return;
        std::vector<std::string> files = _files;
        std::vector<SeenProcess> processes = _processes;
        l.unlock();
        // gdb, our child, may look into this process.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        fprintf(stderr,
                "\n*** The test still runs after %d s: the stacks of its threads and its "
                "programs, then their files; the test fails.\n--- this test (%d):\n%s",
                _limit_s, int(getpid()), stacks(getpid()).c_str());
        for (const SeenProcess &p : processes)
            if (p.running())
                fprintf(stderr, "--- program %d:\n%s", int(p.pid()), stacks(p.pid()).c_str());
        for (const std::string &f : files) {
            std::ifstream in(f);
            std::stringstream s;
            s << in.rdbuf();
            fprintf(stderr, "--- %s:\n%s\n", f.c_str(), s.str().c_str());
        }
        fflush(stdout);
        fflush(stderr);
        _exit(1);
    }

    const int _limit_s;
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
    std::vector<std::string> _files;
    std::vector<SeenProcess> _processes;
    std::thread _thread;
};

}  // namespace mztest

#endif
