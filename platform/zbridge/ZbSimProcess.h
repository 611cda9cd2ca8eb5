// Test helper: a running mzzbsim serving a description in a directory of
// its own, stopped (SIGTERM, then waited for) when the object goes.
#ifndef ZBRIDGE_ZBSIMPROCESS_H
#define ZBRIDGE_ZBSIMPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ZbSimProtocol.h"

class ZbSimProcess {
  public:
    // The programs of the build tree.
    static std::string program(const char *name) {
        return std::string(MIROZ_BINARY_DIR) + "/platform/zbridge/" + name;
    }
    static std::string library() { return program("libmzzbridge.so"); }

    // Serves description (a text) from a new directory under /tmp; check
    // ok() afterwards.
    explicit ZbSimProcess(const std::string &description) {
        char tmpl[] = "/tmp/mzzbsim.XXXXXX";
        const char *made = ::mkdtemp(tmpl);
        if (made == nullptr) return;
        base = made;
        dir = base + "/sim";
        std::ofstream(base + "/machine.desc") << description;
        const std::string sim = program("mzzbsim"), desc = base + "/machine.desc",
                          log = base + "/sim.log";
        pid = ::fork();
        if (pid == 0) {
            // Only calls that are safe after a fork until the exec.
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(sim.c_str(), sim.c_str(), "serve", desc.c_str(), dir.c_str(), (char *)nullptr);
            ::_exit(127);
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string payload;
        while (std::chrono::steady_clock::now() < end) {
            if (zbsim::call(socket(), "ctl describe", payload) == 0) {
                ready = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ZbSimProcess() {
        stop();
        if (!base.empty()) std::system(("rm -rf '" + base + "'").c_str());
    }
    ZbSimProcess(const ZbSimProcess &) = delete;
    ZbSimProcess &operator=(const ZbSimProcess &) = delete;

    bool ok() const { return ready; }
    std::string socket() const { return zbsim::socket_path(dir); }
    std::string config() const { return zbsim::config_path(dir); }
    // A control request ("fail rm_get_data 1", "add switch id=..."); its rc.
    int ctl(const std::string &request, std::string *out = nullptr) {
        std::string payload;
        int rc = zbsim::call(socket(), "ctl " + request, payload);
        if (out) *out = payload;
        return rc;
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    std::string base, dir;

  private:
    pid_t pid = -1;
    bool ready = false;
};

#endif
