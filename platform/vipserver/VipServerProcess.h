// For tests: a simulated virtual-IP server started on loopback with the
// pools given, stopped (and waited for) when the object goes.
#ifndef VIPSERVER_VIPSERVERPROCESS_H
#define VIPSERVER_VIPSERVERPROCESS_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

class VipServerProcess {
  public:
    // pools: "network=netmask=first-last" each. port() is 0 when the
    // server did not start.
    explicit VipServerProcess(const std::vector<std::string> &pools,
                              const std::string &address = "127.0.0.1") {
        std::string program = std::string(MIROZ_BINARY_DIR) + "/platform/vipserver/mzvipserver";
        std::vector<std::string> words{program, "-a", address, "-p", "0"};
        for (const std::string &p : pools) {
            words.push_back("-n");
            words.push_back(p);
        }
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return;
        _pid = fork();
        if (_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[128] = {0};
        if (f && fgets(line, sizeof line, f) && sscanf(line, "listening on port %d", &_port) != 1)
            _port = 0;
        if (f) fclose(f);
    }
    ~VipServerProcess() { stop(); }
    VipServerProcess(const VipServerProcess &) = delete;
    VipServerProcess &operator=(const VipServerProcess &) = delete;

    int port() const { return _port; }
    // Stops it: true when it ended by itself at SIGTERM with status 0.
    bool stop() {
        if (_pid <= 0) return true;
        // Still this process's unreaped child: the pid is its own.
        kill(_pid, SIGTERM);
        int st = 0;
        waitpid(_pid, &st, 0);
        _pid = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }

  private:
    pid_t _pid = -1;
    int _port = 0;
};

#endif
