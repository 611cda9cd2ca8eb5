#include "KbddLinux.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KbddSettings.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/NetProcess.h"
#include "coremz/runtime/SemaphoreConfig.h"
#include "coremz/runtime/debug.h"

namespace {

const char *const display_name = ":0";
const char *const check_fn = "virtual void KbddLinux::checkKeyboard()";

int x_io_error_handler(Display *) {
    if (geteuid() == 0) {
        NetProcess::unsetEuid();
        dprintfx(D_ALWAYS,
                 "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
        NetProcess::setEuid(0);
    } else {
        dprintfx(D_ALWAYS,
                 "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
    }
    return 0;
}

// The timer's action holds the configuration lock shared: it is given up
// while the X server is asked and taken again afterwards.
class ConfigReleased {
  public:
    ConfigReleased() : _lock(SemaphoreConfig::process_lock()) {
        if (_lock) _lock->unlock(check_fn);
    }
    ~ConfigReleased() {
        if (_lock) _lock->read_lock(check_fn);
    }
    ConfigReleased(const ConfigReleased &) = delete;
    ConfigReleased &operator=(const ConfigReleased &) = delete;

  private:
    SemaphoreConfig *_lock;
};

}  // namespace

KbddGeneric *allocKbddLinux() { return new KbddLinux(); }

KbddLinux::~KbddLinux() {
    if (_saver_info) XFree(_saver_info);
    // The display connection goes with the process.
}

void KbddLinux::init_x_kbdd() {
    char *value = param("polls_per_update");
    std::string log;
    _polls_per_update = readPollsPerUpdate(value, log);
    free(value);
    dprintfx(D_ALWAYS, "%s", log.c_str());
}

Display *KbddLinux::open_display() {
    dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", display_name);
    NetProcess::setEuid(0);
    Display *d = XOpenDisplay(display_name);
    NetProcess::unsetEuid();
    dprintfx(D_ALWAYS, d ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n",
             display_name);
    return d;
}

void KbddLinux::init_x_screen_saver_ext() {
    XSetIOErrorHandler(x_io_error_handler);
    if (_display) {
        XCloseDisplay(_display);
        _display = nullptr;
    }
    _display = open_display();
    if (!_display) {
        dprintfx(D_ALWAYS, "Could not open display\n");
        return;
    }
    dprintfx(D_FULLDEBUG, "Display = %08lx\n", (unsigned long)(uintptr_t)_display);
    int event_base = 0, error_base = 0;
    if (XScreenSaverQueryExtension(_display, &event_base, &error_base))
        dprintfx(D_FULLDEBUG, "Display supports ScreenSaverExtension\n");
    else
        dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
    if (_saver_info) XFree(_saver_info);
    _saver_info = XScreenSaverAllocInfo();
    if (!_saver_info) {
        dprintfx(D_ALWAYS,
                 "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
        return;
    }
    dprintfx(D_FULLDEBUG, "saver_info = %08lx\n", (unsigned long)(uintptr_t)_saver_info);
    _screen = XDefaultScreen(_display);
    _root_window = XRootWindow(_display, _screen);
    _connected = 1;
}

int KbddLinux::active() {
    _idle_time = 2147483647UL;
    if (XScreenSaverQueryInfo(_display, _root_window, _saver_info)) {
        _idle_time = _saver_info->idle;
        dprintfx(D_FULLDEBUG, "screen saver idle time = %d seconds\n", int(_idle_time / 1000));
    } else {
        printf("Display DOES NOT supports ScreenSaverExtension\n");
        fflush(stdout);
        _idle_time = 2147483647UL;
        _connected = 0;
        return 0;
    }
    Kbdd *k = Kbdd::theKbdd;
    int interval = k ? k->pollingInterval() : 0;
    return interval > 0 && _idle_time < (unsigned long)interval ? 1 : 0;
}

void KbddLinux::checkKeyboard() {
    if (!_connected) {
        if (_poll_count == 0) {
            ConfigReleased released;
            init_x_screen_saver_ext();
        }
        _poll_count += 1;
        if (_poll_count >= _polls_per_update) _poll_count = 0;
        if (!_connected) return;
    }
    int used;
    {
        ConfigReleased released;
        used = active();
    }
    if (used) {
        dprintfx(D_FULLDEBUG, "Not idle\n");
        Kbdd::update_startd();
    }
}
