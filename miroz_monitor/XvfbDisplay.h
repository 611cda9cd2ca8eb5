// A private X display for the interface's tests: an Xvfb server on a free
// display number with its own authority file, stopped when the object
// goes. Only the server this object started is ever stopped.
//
// The server never resets: an X server that resets when its last client
// leaves closes every connection it has accepted but not yet set up, so a
// short client (xprop, xdotool) ending just as another one connects would
// make the newcomer's XOpenDisplay fail ("Could not open display").
#ifndef MIROZ_MONITOR_XVFBDISPLAY_H
#define MIROZ_MONITOR_XVFBDISPLAY_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/Eventually.h"
#include "testing/MzTestCluster.h"

namespace mztest {

class XvfbDisplay {
  public:
    XvfbDisplay() : _tmp("mzxvfb") {
        _auth = _tmp.path() + "/Xauthority";
        for (int n = 100 + static_cast<int>(getpid() % 300); n < 1000 && _pid <= 0; n += 7)
            try_start(n);
    }
    ~XvfbDisplay() {
        stop_window_manager();
        stop();
    }
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    bool ok() const { return _pid > 0; }
    // ":<n>"
    std::string name() const { return ":" + std::to_string(_number); }
    const std::string &authority() const { return _auth; }
    // The environment entries a client needs.
    std::vector<std::string> env() const { return {"DISPLAY=" + name(), "XAUTHORITY=" + _auth}; }
    // Points this process at the display.
    void use() const {
        setenv("DISPLAY", name().c_str(), 1);
        setenv("XAUTHORITY", _auth.c_str(), 1);
    }
    // Runs a shell command line against the display and returns its
    // standard output.
    std::string run(const std::string &command) const {
        std::string line = "DISPLAY=" + name() + " XAUTHORITY=" + _auth + " " + command;
        FILE *p = popen(line.c_str(), "r");
        if (p == nullptr) return std::string();
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
    // The names of the top-level windows whose title contains text.
    std::string window_titles(const std::string &text) const {
        return run("xdotool search --name '" + text + "' getwindowname %@ 2>/dev/null");
    }
    const std::string &dir() const { return _tmp.path(); }

    // Starts Motif's window manager on the display (focus follows the
    // pointer); true once it manages the screen.
    bool start_window_manager() {
        if (_wm_pid > 0) return true;
        // The server keeps the root window's properties from one window
        // manager to the next: an earlier one's announcement goes first.
        run("xprop -root -remove _MOTIF_WM_INFO 2>&1");
        std::string log = _tmp.path() + "/mwm.log";
        // This process's environment pointed at the display, made before
        // the fork (the child of a process with threads should not
        // allocate).
        std::vector<std::string> envs;
        for (char **e = environ; *e != nullptr; e++)
            if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "XAUTHORITY=", 11) != 0)
                envs.push_back(*e);
        for (const std::string &e : env()) envs.push_back(e);
        std::vector<char *> envp;
        for (std::string &e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        char arg0[] = "mwm", arg1[] = "-xrm", arg2[] = "Mwm*keyboardFocusPolicy: pointer";
        char *argv[] = {arg0, arg1, arg2, nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execvpe("mwm", argv, envp.data());
            _exit(127);
        }
        if (pid < 0) return false;
        _wm_pid = pid;
        // The window manager announces itself on the root window.
        return testing_util::eventually(
                   [&] {
                       int status;
                       if (waitpid(_wm_pid, &status, WNOHANG) == _wm_pid) {
                           _wm_pid = -1;
                           return true;
                       }
                       return run("xprop -root _MOTIF_WM_INFO 2>/dev/null")
                                  .find("_MOTIF_WM_INFO(") != std::string::npos;
                   },
                   std::chrono::seconds(60)) &&
               _wm_pid > 0;
    }
    // What the window manager wrote.
    std::string window_manager_log() const {
        std::ifstream f(_tmp.path() + "/mwm.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Ends the window manager this object started (its child, not yet
    // reaped, so the process id is still its own). It does not end on
    // SIGTERM.
    void stop_window_manager() {
        if (_wm_pid <= 0) return;
        int status;
        if (waitpid(_wm_pid, &status, WNOHANG) == 0) {
            kill(_wm_pid, SIGKILL);
            waitpid(_wm_pid, &status, 0);
        }
        _wm_pid = -1;
    }
    // Writes the window (a window manager's frame for its title) or,
    // for an empty id, the whole screen to png through xwd and convert;
    // true when the file was made.
    bool screenshot(const std::string &window, const std::string &png) const {
        std::string xwd = png + ".xwd";
        std::string which = window.empty() ? "-root" : "-id " + window;
        run("xwd -silent " + which + " -out '" + xwd + "' 2>&1");
        run("convert 'xwd:" + xwd + "' '" + png + "' 2>&1");
        unlink(xwd.c_str());
        struct stat st;
        return stat(png.c_str(), &st) == 0 && st.st_size > 0;
    }
    // "<width> <height> <colours>" of a picture.
    std::string picture_size(const std::string &png) const {
        return run("convert '" + png + "' -format '%w %h %k' info: 2>/dev/null");
    }

    void stop() {
        if (_pid <= 0) return;
        kill(_pid, SIGTERM);
        int status;
        if (!testing_util::eventually([&] { return waitpid(_pid, &status, WNOHANG) == _pid; },
                                      std::chrono::seconds(20))) {
            kill(_pid, SIGKILL);
            waitpid(_pid, &status, 0);
        }
        _pid = -1;
    }

  private:
    // Whether the server on display n answers a client with our authority.
    bool answers(int n) const {
        std::string line =
            "DISPLAY=:" + std::to_string(n) + " XAUTHORITY=" + _auth + " xdpyinfo >/dev/null 2>&1";
        return system(line.c_str()) == 0;
    }
    void try_start(int n) {
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        struct stat st;
        if (stat(lock.c_str(), &st) == 0 || stat(sock.c_str(), &st) == 0) return;
        std::random_device rd;
        char cookie[33];
        for (int i = 0; i < 32; i++) cookie[i] = "0123456789abcdef"[rd() % 16];
        cookie[32] = '\0';
        std::string add = "xauth -q -f " + _auth + " add :" + std::to_string(n) + " . " + cookie +
                          " >/dev/null 2>&1";
        if (system(add.c_str()) != 0) return;
        std::string log = _tmp.path() + "/Xvfb." + std::to_string(n) + ".log";
        std::string d = ":" + std::to_string(n);
        pid_t pid = fork();
        if (pid == 0) {
            // The server goes with the test process, even one that crashed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execlp("Xvfb", "Xvfb", d.c_str(), "-nolisten", "tcp", "-noreset", "-auth",
                   _auth.c_str(), "-screen", "0", "1280x1024x24", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid < 0) return;
        int status;
        // Once reaped, the server's process id may be another process's:
        // it is never signalled then.
        bool reaped = false;
        auto ended = [&] {
            if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
            return reaped;
        };
        bool up = testing_util::eventually([&] { return ended() || stat(sock.c_str(), &st) == 0; },
                                           std::chrono::seconds(60));
        // The display is ours only when its lock names our server: another
        // test's server may hold the number, ours then ending.
        auto locked_by = [&] {
            std::ifstream f(lock);
            long owner = 0;
            f >> owner;
            return static_cast<pid_t>(owner);
        };
        up = up && !ended() &&
             testing_util::eventually([&] { return ended() || locked_by() == pid; },
                                      std::chrono::seconds(60)) &&
             !ended() && locked_by() == pid && stat(sock.c_str(), &st) == 0;
        // Its socket may be there before the server serves: ready once a
        // client of the display is answered (with the lock ours, that is
        // our server).
        up = up &&
             testing_util::eventually([&] { return ended() || answers(n); },
                                      std::chrono::seconds(60)) &&
             !ended() && answers(n);
        if (up) {
            _pid = pid;
            _number = n;
            return;
        }
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }

    TempDir _tmp;
    std::string _auth;
    pid_t _pid = -1;
    pid_t _wm_pid = -1;
    int _number = -1;
};

}  // namespace mztest

#endif
