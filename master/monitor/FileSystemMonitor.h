// File-system monitors: the free space and the free inodes of each file
// system that holds a working directory of this machine (log, save logs,
// spool, execute, job history and reservation history), one size monitor
// and one inode monitor per file system. Each monitor carries a terminate,
// a suspend and a notify threshold with a lower and an upper bound; a
// value falling below a lower bound fires the low action once, rising
// above the upper bound again fires the high action once.
//
// A set of monitors is built at start-up and again at each
// reconfiguration. A threshold of the new set continues from the state of
// the old one of the same file system, kind and role, so a crossing fires
// once however often the set is rebuilt, and what a suspend threshold
// stopped is resumed by its successor (or at once when no successor
// watches that file system any more).
#ifndef MASTER_FILESYSTEMMONITOR_H
#define MASTER_FILESYSTEMMONITOR_H

#include <sys/vfs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "coremz/runtime/IntervalTimer.h"

// What the thresholds do to the world (the master, or a test's recorder).
class FsActions {
  public:
    virtual ~FsActions() {}
    virtual void mail(const std::string &subject, const std::string &body) = 0;
    // Gives whether logging was on before.
    virtual int enableLogs(int on) = 0;
    virtual void enableSavelogs(int on) = 0;
    virtual void enableAccounting(int on) = 0;
    virtual void enableReservationAccounting(int on) = 0;
    // type 1 schedd, 2 startd.
    virtual void drain(int type) = 0;
    virtual void resume(int type) = 0;
    virtual void shutdown() = 0;
};

class Threshhold {
  public:
    enum Role { TERMINATE = 0, SUSPEND = 1, NOTIFY = 2 };
    enum Facility {
        LOGS = 1,
        SAVELOGS = 2,
        SCHEDD = 4,
        STARTD = 8,
        HISTORY = 16,
        RESERVATION_HISTORY = 32
    };
    Threshhold(Role role, const char *name, const char *unit, int64_t lower, int64_t upper,
               FsActions *actions);
    virtual ~Threshhold() {}

    // One measurement: fires at most one action.
    void check(int64_t value, const std::string &description);
    // Continues from a threshold of the set this one replaces.
    void carryOver(const Threshhold &old);

    Role role() const { return _role; }
    int state() const { return _state; }
    int64_t lower() const { return _lower; }
    int64_t upper() const { return _upper; }
    // The facilities whose directories lie on the file system.
    void setFacility(int bit, int on);
    int facilities() const { return _facilities; }
    // What a suspend threshold has stopped and not yet resumed.
    int suspended() const { return _suspended; }
    // Resumes what it stopped (the set that replaces it does not watch
    // the file system).
    void resumeSuspended(const std::string &why);

    static std::string scaled(int64_t value, const char *unit);

  protected:
    virtual void lowAction(const std::string &description);
    virtual void highAction(const std::string &description);
    std::string text(const std::string &description, const char *what, int64_t bound) const;
    void resume(int flags, std::string &body);

    Role _role;
    std::string _name;
    std::string _unit;
    int64_t _value = 0;
    int64_t _lower;
    int64_t _upper;
    FsActions *_actions;
    int64_t _previous;
    int _state = 1;
    int _facilities = 0;
    int _suspended = 0;
};

class FileSystemMonitor {
  public:
    enum Kind { SIZE = 0, INODE = 1 };
    // statfs, replaceable for tests.
    typedef int (*StatFn)(const char *path, struct statfs *out);
    static StatFn statFn;

    FileSystemMonitor(Kind kind, const std::string &dir);
    ~FileSystemMonitor();
    FileSystemMonitor(const FileSystemMonitor &) = delete;
    FileSystemMonitor &operator=(const FileSystemMonitor &) = delete;

    // The monitor of dir's file system in list (dir added to it) or a new
    // one appended; null when the file system cannot be examined (and for
    // the inode kind on a file system without an inode limit).
    static FileSystemMonitor *create(Kind kind, const std::string &dir,
                                     std::vector<FileSystemMonitor *> &list);

    void addDir(const std::string &dir);
    // Takes the threshold over.
    void addThreshhold(Threshhold *t);
    void setFacility(int bit, int on);
    int refresh();
    // One measurement and the thresholds' checks.
    void check();
    // The value of the last refresh: free bytes (f_bavail, what a user may
    // still write) or free inodes.
    int64_t value() const;

    Kind kind() const { return _kind; }
    const std::vector<std::string> &dirs() const { return _dirs; }
    const std::vector<Threshhold *> &thresholds() const { return _thresholds; }
    bool sameFileSystem(const FileSystemMonitor &o) const;
    const std::string &description() const { return _description; }

  private:
    Kind _kind;
    std::vector<std::string> _dirs;
    std::vector<Threshhold *> _thresholds;
    std::string _description;
    struct statfs _st;
    bool _have_st = false;
};

// The bounds and interval of a set.
struct FsSettings {
    int minutes = 0;
    // lower, upper of notify, suspend and terminate.
    int64_t size[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    int64_t inode[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    // The directories by facility (empty: not monitored); log first.
    std::string logDir, savelogDir, spoolDir, executeDir, historyDir, reservationDir;
};

// The directory part of a file path: up to and including the last "/";
// "." without one.
std::string directoryPart(const std::string &path);

// A set of monitors and its timer. Building it runs the first pass; the
// timer runs one pass each interval.
class FileSystemIntervalTimer : public IntervalTimer {
  public:
    // Builds the monitors for settings; continues from old's thresholds
    // (old may be null) and resumes what old suspended on file systems the
    // new set does not watch.
    FileSystemIntervalTimer(const FsSettings &settings, FsActions *actions,
                            FileSystemIntervalTimer *old, bool start = true);
    ~FileSystemIntervalTimer() override;
    void IntervalAction() override;
    void work();
    // Stops the timer and deletes it (the entry of a thread of its own).
    static void destroy(void *timer);
    const std::vector<FileSystemMonitor *> &monitors() const { return _monitors; }

  private:
    std::vector<FileSystemMonitor *> _monitors;
};

#endif
