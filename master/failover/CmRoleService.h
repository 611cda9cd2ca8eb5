// The master's central-manager role: it owns the role's decisions
// (CmFailover) and carries them out for the master (the negotiator started,
// stopped or started afresh, the heartbeats, notices and requests queued
// toward the other masters, the record file, the process's queues moved to
// a new central manager).
//
// The role's decisions are serialised by its lock (CmRoleHold); none of
// its actions waits for a process. A central-manager switch the role makes
// under the lock moves the queues once the lock is given up: the move waits
// for the old queue's thread with the process-wide control given up, and
// no lock may be held when the control is taken back.
#ifndef MASTER_CMROLESERVICE_H
#define MASTER_CMROLESERVICE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "master/failover/CmFailover.h"
#include "master/failover/MasterFailover.h"

class MasterContext;
class MachineQueue;
class OutboundTransAction;

class CmRoleService : public CmFailoverActions {
  public:
    explicit CmRoleService(MasterContext *m) : cmrTimer(this), _m(m) {}
    ~CmRoleService() override;
    CmRoleService(const CmRoleService &) = delete;
    CmRoleService &operator=(const CmRoleService &) = delete;

    // Builds the role from the configuration (the central managers, the
    // record's directory, whether this machine can serve) and sets the
    // timers by its state; run by each reading of the settings.
    void init();
    // The heartbeat timer's action.
    void timerAction();
    // Whether this machine acts as the central manager now.
    bool acting();
    // An alternate acting as central manager hands the role back (before a
    // reconfiguration builds it again).
    void handBack();
    // The local negotiator started announces itself: the cluster learns it.
    void localNegotiatorStarted();

    // Starts the local negotiator or makes a running one reconfigure;
    // false when its program does not validate.
    bool startCentralManager();
    // Stops the local negotiator; the bounded wait for it (SIGKILL after)
    // runs on a thread of its own, holding no lock.
    void stopCentralManager();
    void sendLocalCMnotifications(const std::string &cm);
    // Puts tx on the queue toward the master of host (datagram or stream).
    void queueMasterOf(const std::string &host, OutboundTransAction *tx);
    void releaseMasterQueues();
    // The configured names of the cluster's machines.
    static std::vector<std::string> clusterMachines();

    // What the role decides (CmFailoverActions).
    bool startNegotiator() override { return startCentralManager(); }
    void stopNegotiator() override { stopCentralManager(); }
    bool negotiatorRunning() override;
    void recycleNegotiator() override;
    void sendHeartbeat(const std::string &host) override;
    void sendRetiring(const std::string &host) override;
    void sendNotify(const std::string &host, const std::string &cm) override;
    void sendRequest(const std::string &host) override;
    void notifyLocalDaemons(const std::string &cm) override { sendLocalCMnotifications(cm); }
    void switchTo(const std::string &cm) override;
    void removeRecord() override;
    void mail(const std::string &subject, const std::string &text, int lines) override;
    void setCmrInterval(int seconds) override;
    void setScheddHostInterval(int ms) override;

    // The role (null before the first init); called under CmRoleHold.
    CmFailover *role = nullptr;
    CMRTimer cmrTimer;

  private:
    friend class CmRoleHold;
    // The link to the master the role's transactions keep.
    MasterLink link() const;
    // Moves the process's queues to the central manager the role last
    // switched to, unless a later switch was applied already.
    void applySwitch();

    MasterContext *_m;
    std::mutex _mutex;
    // The central manager the role last switched to (under _mutex), by the
    // order of the switches, and the last one the queues were moved to
    // (under _apply_mutex).
    std::string _switch_name;
    uint64_t _switch_order = 0;
    uint64_t _applied_order = 0;
    std::mutex _apply_mutex;
    std::string _record_path;
    std::mutex _queue_mutex;
    std::vector<std::pair<std::string, MachineQueue *>> _stream_queues;
    std::vector<std::pair<std::string, MachineQueue *>> _dgram_queues;
};

// Holds the role's lock; a central-manager switch the role made meanwhile
// moves the queues once the lock is given up.
class CmRoleHold {
  public:
    explicit CmRoleHold(CmRoleService &s);
    ~CmRoleHold();
    CmRoleHold(const CmRoleHold &) = delete;
    CmRoleHold &operator=(const CmRoleHold &) = delete;

  private:
    CmRoleService &_s;
    uint64_t _order;
};

#endif
