// The keyboard daemon: beside the startd, it watches the local X display
// ":0" through the Screen Saver extension and, every polling interval in
// which the keyboard or the mouse was used, sends the startd one XEvent
// (28) datagram on <COMM>/startd_unix_dgram. It listens on nothing; all its
// work runs in the action of one interval timer.
#ifndef AUXILIARY_KBDD_H
#define AUXILIARY_KBDD_H

#include <atomic>

#include "coremz/frame/MzNetProcess.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/string.h"

class MachineQueue;

// The platform: what watches the display. This one watches nothing.
class KbddGeneric {
  public:
    virtual ~KbddGeneric() {}
    // Reads the platform's keywords (again on a reread).
    virtual void init_x_kbdd() {}
    // One check, on the timer's thread holding the configuration lock
    // shared.
    virtual void checkKeyboard() {}
};

class KeyboardTimer : public IntervalTimer {
  public:
    KeyboardTimer();
    void IntervalAction() override;
};

// The datagram: nothing but its code.
class XEventCommand : public OutboundTransAction {
  public:
    XEventCommand();
    void do_command() override;
};

class Kbdd : public MzNetProcess {
  public:
    explicit Kbdd(int kind);
    ~Kbdd() override;
    static Kbdd *theKbdd;

    int initialize(int argc, char **argv) override;
    void config() override;
    void set_sigs() override;
    const char *myName() override;
    const char *myDebugName() override { return "kbdd_debug"; }
    const char *netprocessService() override { return nullptr; }
    // No port: the daemon listens on nothing.
    int netprocessStreamPort() override { return 0; }
    int netprocessDgramPort() override { return 0; }
    void form_logfilename(string &name) override { name = _log_file; }
    const string &get_debugflags() override { return _debug_flags; }
    int get_max_log_size() override { return _max_log_size; }
    int get_max_logbuffer_size() override { return _log_buffer_size; }
    int get_trunc_on_open() override { return _trunc_on_open; }
    void init_params() override;
    void init_queues() override {}
    const char *myDCEName() override;
    const string &commDirectory() override { return _comm; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    void init_platform();
    void init_wakeup_timers();
    // Queues one XEvent for the startd.
    static void update_startd();

    KbddGeneric *platform() { return _platform; }
    int pollingInterval() const { return _polling_interval; }

  private:
    // Made after the keywords are read; the timer's thread reads it.
    std::atomic<MachineQueue *> _startd_queue{nullptr};
    KbddGeneric *_platform = nullptr;
    KeyboardTimer _keyboard_timer;
    int _polling_frequency = 5;
    // Read by the check while the configuration lock is given up.
    std::atomic<int> _polling_interval{5000};
    string _comm;
    string _log_file, _debug_flags;
    int _max_log_size = 0, _log_buffer_size = 0, _trunc_on_open = 0;
    bool _log_open = false;
};

// The X11 platform (KbddLinux.cpp).
KbddGeneric *allocKbddLinux();

#endif
