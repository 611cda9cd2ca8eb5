// What the schedd tells the central manager about itself: the machine
// update (code 19) on every tick of its interval timer and whenever the
// central manager changes, and the change notice from the master (code 67)
// naming a new central manager. The answer to the machine update brings
// the schedd's fair-share setting into line with the central manager's and
// sends the fair-share usage waiting to be reported; an update that gets no
// answer counts toward the central manager's silence (cmRecovery).
#ifndef SCHEDD_SCHEDDCMLINK_H
#define SCHEDD_SCHEDDCMLINK_H

#include <atomic>
#include <mutex>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/wire/datum.h"
#include "coremz/runtime/string.h"
#include "schedd/commands/ScheddCommands.h"
#include "schedd/context/ScheddCurrent.h"

class FairShareHashtable;
class MzConfig;
class MzMCluster;
class MzMachine;
class MzNetProcess;
class MzStream;
class ScheddHistoryAccess;
class ScheddRegistry;
class ScheddStepHost;

// The schedd's link with its central manager: its own machine record and
// the machine update built from it, the silence of the central manager
// and the notice of it to the master, and the send-ResetCM request flag.
// The daemon owns one and keeps its former methods as one-line forwards;
// the frame's hooks (cmChange, cmRecovery) stay the daemon's, and what
// the link asks of the frame goes through the process, so that what is
// overridden there still runs. current(): the daemon's link while it
// lives.
class ScheddCmLink : public ScheddCurrent<ScheddCmLink> {
  public:
    ScheddCmLink(MzNetProcess &process, ScheddStepHost &host, ScheddRegistry &registry,
                 ScheddHistoryAccess &history);
    ScheddCmLink(const ScheddCmLink &) = delete;
    ScheddCmLink &operator=(const ScheddCmLink &) = delete;

    // The schedd's own machine record (made on first use, kept until
    // releaseOwnMachine).
    MzMachine *ownMachine();
    void releaseOwnMachine(const char *label);
    // The state and step counts into the machine record.
    void updateMzMachine();
    // The machine update (code 19) onto the collector queue. The one of
    // the start-up (atStart) that finds no answer marks no job notice for
    // resending: none has gone out yet.
    void updateCentralManager(bool atStart = false);
    // The central manager changed: its silence counts from now.
    void cmChanged();
    // The frame's queue toward the central manager moved (its log line).
    static void cmQueueChanged(int which, int moved, const string &cm);
    // The master of this machine is told (code 66) once the central
    // manager has been silent for longer than cmTimeoutThreshold.
    void cmRecovery(const string &cmName, int seconds);
    // The machine update was answered, or was not: the silence of the
    // central manager, which the process's cmRecovery is told about.
    void cmAnswered();
    void cmNotAnswering();
    // Seconds a central manager may stay silent before the master is
    // told: CENTRAL_MANAGER_TIMEOUT (below 1: 6) times
    // CENTRAL_MANAGER_HEARTBEAT_INTERVAL (below 1: 300).
    static int cmTimeoutThreshold();
    // The schedd's fair-share table, whose waiting usage goes to the
    // negotiator with an answered update, and the queue it goes on.
    FairShareHashtable *fairShareTable();
    int queueNegotiator(OutboundTransAction *tx);

    // The send-ResetCM request flag of the move-spool work (under
    // sendResetCMLock, "send-ResetCM lock").
    void pleaseSendResetCM();
    void resetSendResetCM();
    int doISendResetCM();
    char sendResetCMRequest = 0;
    Semaphore sendResetCMLock{1, 0, 0};

    // A remote cluster marked down or up (its "cluster_cm_lock" taken
    // exclusively); the contact with the remote central managers asked
    // for when this cluster is the scale-across main cluster; the
    // administrators mailed that SSL cannot be set up on this machine.
    static void setClusterUp(MzMCluster *c, bool up);
    static void requestRemoteCMContacts();
    static void sendSslFailureMail(MzConfig *config);
    static bool sameCentralManager(const char *a, const char *b);

  private:
    MzNetProcess &_process;
    ScheddStepHost &_host;
    ScheddRegistry &_registry;
    ScheddHistoryAccess &_history;
    // Guards the own machine record and the time of the last answer.
    std::mutex _cm_mutex;
    MzMachine *_own_machine = nullptr;
    // When the central manager last answered (or was last changed).
    long long _cm_last_answer_ms = 0;
};

// The machine update: the schedd's machine record as it was when the
// transaction was built, encoded into a buffer at construction; the
// central manager answers with its fair-share interval in seconds. Never
// resent: the next tick sends a fresh one.
class SendMzMachineOutboundTransaction : public OutboundTransAction {
  public:
    // atStart: the schedd's first update, made as it starts.
    explicit SendMzMachineOutboundTransaction(MzMachine *machine, bool atStart = false);
    ~SendMzMachineOutboundTransaction() override;
    void do_command() override;
    // Never sent again: 0. The central manager's silence counts, and marks
    // the job notices for resending once it answers again; the start-up
    // update marks none (the reset notice and the job notices are sent
    // until they go through on their own).
    int reInit(int) override;
    // The interval the central manager answered; -1 until it has.
    int fairShareInterval() const { return _interval; }
    // Updates built and not yet sent or given up.
    static std::atomic<int> in_flight;

  private:
    MzMachine *_machine;
    datum _buffer{nullptr, 0};
    bool _buffered = false;
    int _interval = -1;
    bool _at_start;
};

// Code 67 from the master of this machine: the name of the new central
// manager, one string. Accepted from the cluster's own daemons, and only
// for a central manager of the configuration.
class CMnotifyInboundTransaction : public InboundDaemonTransAction {
  public:
    CMnotifyInboundTransaction(MzStream &stream, Machine *peer)
        : InboundDaemonTransAction(stream, peer) {}
    ~CMnotifyInboundTransaction() override;
    void do_command() override;
    string cmName;
};

#endif
