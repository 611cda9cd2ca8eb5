// The master's file-system monitors: the settings, the directories of this
// machine, and the thresholds' actions through the master's orders.
//
// Settings: FS_INTERVAL (minutes; below 1 no monitoring), FS_NOTIFY,
// FS_SUSPEND, FS_TERMINATE (free bytes) and INODE_NOTIFY, INODE_SUSPEND,
// INODE_TERMINATE (free inodes), each "lower, upper" (a number may end in
// K, M, G or T, powers of 1024); a missing pair never fires.
//
// The monitors are rebuilt at each configuration (start), which runs
// their first pass; the master owns the service and the actions.
#ifndef MASTER_FSMONITORSERVICE_H
#define MASTER_FSMONITORSERVICE_H

#include <mutex>

class FileSystemIntervalTimer;
class FsActions;
class MasterContext;

class FsMonitorService {
  public:
    FsMonitorService(MasterContext *master, FsActions *actions) : _m(master), _actions(actions) {}
    ~FsMonitorService();
    FsMonitorService(const FsMonitorService &) = delete;
    FsMonitorService &operator=(const FsMonitorService &) = delete;

    // Reads the settings and replaces the monitors, going on from the old
    // ones' thresholds.
    void start();
    // Stops the monitors' timer for good; the next start replaces it.
    void pause();
    // Ends the monitors.
    void stop();

  private:
    MasterContext *_m;
    FsActions *_actions;
    FileSystemIntervalTimer *_timer = nullptr;
    std::mutex _mutex;
};

#endif
