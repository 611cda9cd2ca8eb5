// The master's daemon table: the daemon of each slot (MasterContext::daemon_index)
// that is meant to run here, which daemons the settings want, starting,
// stopping and reconfiguring them to follow the settings, forgiving
// restarts, and the bounded wait for a stopped daemon.
#ifndef MASTER_DAEMONTABLE_H
#define MASTER_DAEMONTABLE_H

#include <vector>

#include "coremz/runtime/Semaphore.h"
#include "master/settings/MasterContext.h"

class DaemonProcess;

class DaemonTable {
  public:
    enum { SLOTS = MasterContext::SLOTS };

    explicit DaemonTable(MasterContext *master) : lock(1, 0, 0), _m(master) {}
    DaemonTable(const DaemonTable &) = delete;
    DaemonTable &operator=(const DaemonTable &) = delete;

    // The table, by slot; an entry is set while its daemon is meant to run
    // and holds a reference on it. Changed under the write side of lock.
    DaemonProcess *list[SLOTS] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    Semaphore lock;

    // The slots the settings want running here (1) or not (0).
    void runnableDaemons(int flags[SLOTS]);
    // Whether the wanted daemons' programs can run: 1 all, 0 some not,
    // -1 one that must run cannot.
    int validateRunnableDaemons(int flags[SLOTS]);
    // Starts, stops and reconfigures the daemons to follow flags (under
    // the table's write lock); the stopped ones are left in stopped for
    // the caller to wait for. As validateRunnableDaemons.
    int startStopReconfig(int flags[SLOTS], std::vector<DaemonProcess *> &stopped);
    // Forgives one counted restart of every daemon.
    void decrementRestartCounts();
    // Stops every daemon and waits for each.
    void terminateDaemons();
    // Waits for a stopped daemon: SIGKILL when it has not ended after the
    // bounded wait; then releases the table's reference.
    void waitStopped(DaemonProcess *d);

  private:
    MasterContext *_m;
};

#endif
