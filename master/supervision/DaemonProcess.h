// The daemons the master supervises, one class per slot of its daemon table,
// and the starter, which is only validated (the startd needs it).
//
// A DaemonProcess is reference-counted: the table holds one reference while
// the entry is set, the supervising thread one while it runs. Its process
// lock guards shouldRun, restartCount and the signalling of the child.
//
// Command lines (argument zero is the daemon's name):
//   negotiator, schedd, keyboard daemon: name -f -c <COMM> [-C <core>]
//   startd:                              name -f [-d] [-C <core>] -c <COMM>
// No -C when the core directory setting is empty.
#ifndef MASTER_DAEMONPROCESS_H
#define MASTER_DAEMONPROCESS_H

#include <mutex>

#include "coremz/runtime/ArgList.h"
#include "coremz/runtime/Event.h"
#include "coremz/runtime/Process.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

class MasterContext;

class DaemonProcess : public Process {
  public:
    // Result of a supervision.
    enum DaemonTermRC { STOPPED = 0, SPAWN_FAILED = 1, TOO_MANY_RESTARTS = 2 };

    DaemonProcess();
    ~DaemonProcess() override;

    // A new object for a slot of the table (MasterContext::daemon_index)
    // run for master (null: none, as for a validation); null for another
    // index.
    static DaemonProcess *allocateDaemonProcess(int index, MasterContext *master = nullptr);

    // 1 usable, -1 not (the GS monitor gives 0 instead).
    virtual int validate();
    // Starts the program; negative when it could not be started.
    virtual int spawn();
    // The argument vector spawn uses.
    virtual void commandLine(ArgList &args);
    int get_ref(const char *label);
    int rel_ref(const char *label);
    int display_ref();
    // Copies the settings of the daemon's kind from the configuration.
    virtual void configParms();
    // After the supervision: non-zero rc begins the master's shut-down.
    virtual void endDaemon(int rc);
    void exec_failure() override;
    // In the child: the daemon is killed when its master dies (a master
    // started again finds the ports free and starts its daemons anew; the
    // steps of a startd outlive it under their starters).
    void initialize() override;

    // Supervision.
    void startDaemonThread(int *failed = nullptr);
    static void startDaemon(void *daemon);
    int runDaemon();
    void terminateDaemon();
    void reconfigDaemon();
    void decrementRestartCount();
    // Sends SIGKILL to the running child (the bounded wait at a stop ran out).
    void killDaemon();

    // Settings of the daemon's kind, read by configParms.
    string name;
    string program;
    string log;
    string coreDir = "/tmp";
    string commDir;
    int RestartsPerHour = 0;
    int debugFlagD = 0;

    int shouldRun = 1;
    int restartCount = 0;
    Event exitEvent;
    Semaphore processLock;

  protected:
    MasterContext *master() const { return _master; }
    // The keywords of the kind: program, log and core directory, and the
    // built-in name.
    void readSettings(const char *daemonName, const char *programKey, const char *logKey,
                      const char *coreKey);

  private:
    // The master that supervises the daemon: its settings, its mail and
    // its shut-down (null: none).
    MasterContext *_master = nullptr;
    std::mutex _ref_mutex;
    int _refCount = 0;
    pid_t _master_pid = -1;  // the spawning master, read by the child
};

class CMProcess : public DaemonProcess {
  public:
    void configParms() override;
};

class ScheddProcess : public DaemonProcess {
  public:
    void configParms() override;
};

class StartdProcess : public DaemonProcess {
  public:
    int validate() override;
    void commandLine(ArgList &args) override;
    void configParms() override;
};

class KbddProcess : public DaemonProcess {
  public:
    void configParms() override;
};

class GSmonitorProcess : public DaemonProcess {
  public:
    int validate() override;
    void configParms() override;
    void endDaemon(int rc) override;
};

// Validation of the starter program only; never spawned.
class StarterProcess : public DaemonProcess {
  public:
    void configParms() override;
};

#endif
