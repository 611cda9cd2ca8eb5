// Central-manager failover as the master of one listed machine plays it.
//
// The configuration lists the machines that may act as central manager,
// the first being the primary. The acting one's master sends heartbeats to
// the masters of the machines ranked after it; a standby alternate watches
// those ranked before it and, once all of them have been silent for the
// time-out, starts a negotiator here and acts itself; when one ranked
// before it is heard again, it retires. Every master passes the current
// central manager to its local schedd and startd and records it in
// Miroz_CM in its log directory.
//
// CmFailover holds the role and the list and decides; what it does to the
// world goes through CmFailoverActions, so the decisions can be followed
// without daemons or a network. Host names are compared one way everywhere
// (sameHost: equal ignoring case, or equal first labels when one of them
// is not qualified). Callers serialise the calls (the master holds the
// configuration lock); the actions are called with that held, and none of
// them waits for a process.
#ifndef MASTER_CMFAILOVER_H
#define MASTER_CMFAILOVER_H

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

class CmFailoverActions {
  public:
    virtual ~CmFailoverActions() {}
    // Starts the local negotiator (or makes a running one reconfigure);
    // false when the negotiator program does not validate.
    virtual bool startNegotiator() = 0;
    // Asks the local negotiator to stop; the wait for it happens elsewhere.
    virtual void stopNegotiator() = 0;
    virtual bool negotiatorRunning() = 0;
    // Stops the local negotiator and starts it afresh once it has ended.
    virtual void recycleNegotiator() = 0;
    virtual void sendHeartbeat(const std::string &host) = 0;
    virtual void sendRetiring(const std::string &host) = 0;
    virtual void sendNotify(const std::string &host, const std::string &cm) = 0;
    virtual void sendRequest(const std::string &host) = 0;
    // The local startd and schedd learn the central manager.
    virtual void notifyLocalDaemons(const std::string &cm) = 0;
    // The process's queues follow cm, and Miroz_CM holds it.
    virtual void switchTo(const std::string &cm) = 0;
    virtual void removeRecord() = 0;
    virtual void mail(const std::string &subject, const std::string &text, int lines) = 0;
    // Heartbeat timer period (seconds; 0 stops) and the active schedd
    // timer (milliseconds; 0 stops).
    virtual void setCmrInterval(int seconds) = 0;
    virtual void setScheddHostInterval(int ms) = 0;
};

class CmFailover {
  public:
    enum State { NONE = 0, STANDBY = 1, ACTING = 2 };
    enum Flags { PRIMARY = 0x1, ALTERNATE = 0x80 };

    struct Entry {
        std::string host;
        time_t lastHeard;
        int alive;
    };

    explicit CmFailover(CmFailoverActions &actions) : _act(actions) {}

    // Builds the list and the role. canServe tells whether this machine's
    // negotiator program validates (asked of alternates only). The record
    // file is removed.
    void init(const std::vector<std::string> &cms, const std::string &local, bool canServe,
              int heartbeat, int timeout, time_t now);

    // The timer's action.
    void timerAction(time_t now);
    // A standby alternate judges the machines ranked before it.
    void checkOnCm(time_t now);
    void enterCmState(time_t now);
    void exitCmState(int index, time_t now);
    void sendHeartbeats();

    // Inbound, with the sender's host name (already known to be a daemon
    // of a configured central-manager machine where that is required).
    void heartbeat(const std::string &sender, time_t now);
    void notify(const std::string &cm, time_t now);
    // The local negotiator announced itself: tell the cluster.
    void localNegotiatorStarted(const std::vector<std::string> &clusterMachines);
    void request(const std::string &sender);
    // 1 when the negotiator was recycled.
    int retiring(const std::string &sender, time_t now);
    void timeout(const std::string &cm);

    // The index of host in the list, -1 when it is not listed.
    int indexOf(const std::string &host) const;

    // Read without the callers' lock too.
    State state() const { return _state.load(); }
    int flags() const { return _flags; }
    bool isPrimary() const { return (_flags & PRIMARY) != 0; }
    bool isListed(const std::string &host) const { return indexOf(host) >= 0; }
    int myIndex() const { return _my; }
    int currentIndex() const { return _current; }
    const std::string &lastKnownCM() const { return _last_known; }
    const std::string &localHost() const { return _local; }
    const std::vector<Entry> &entries() const { return _list; }
    time_t stateTime() const { return _state_time; }
    int heartbeatSeconds() const { return _heartbeat; }
    int timeoutSeconds() const { return _timeout; }
    // The timer period for the role (seconds; 0: no timer).
    int cmrInterval() const;

    static bool sameHost(const std::string &a, const std::string &b);

  private:
    void updateEntry(int i, time_t now);
    void changeLastKnown(const std::string &cm);

    CmFailoverActions &_act;
    std::vector<Entry> _list;
    std::string _local;
    std::string _last_known;
    std::atomic<State> _state{NONE};
    int _flags = 0;
    int _my = 0;
    int _current = 0;
    time_t _state_time = 0;
    int _heartbeat = 300;
    int _timeout = 1800;
    time_t _last_heartbeat_sent = 0;
    time_t _last_heartbeat_check = 0;
};

#endif
