// What the master's services and transactions need of the master that owns
// them: the process (its configuration lock, ports, queues and names), the
// settings it read, its services, and the few things a folder asks of a
// service that lies above it (the mail, the orders to this machine's
// daemons, the central manager's role, the master's own restart).
//
// The master implements it. It hands itself to each service it builds, and
// its listeners hand it to each transaction they run (of()). It lies below
// every folder so that none of them includes upward: a folder reaches a
// service through its accessor only where the service's header lies at or
// below the folder, and otherwise through the operations named here.
#ifndef MASTER_MASTERCONTEXT_H
#define MASTER_MASTERCONTEXT_H

#include <functional>
#include <memory>
#include <mutex>

#include "coremz/runtime/string.h"

class ActiveScheddList;
class AdminMail;
class CmRoleService;
class DaemonTable;
class LocalOrders;
class MasterLifecycle;
class MzNetProcess;
class OutboundTransAction;
class ScheddHostTimer;
class MasterContext;

// What a transaction that may run or be retried after its caller returned
// keeps of the master: the master while it lives, nothing once its
// destruction has begun. A copy is cheap; an empty link has no master.
class MasterLink {
  public:
    MasterLink() = default;
    // Runs act with the master, which cannot go away meanwhile (the
    // master's destruction waits); false, act not run, once it is gone.
    // act may use the link again on its own thread.
    bool with(const std::function<void(MasterContext &)> &act) const;

  private:
    friend class MasterContext;
    struct Anchor {
        std::recursive_mutex mutex;
        MasterContext *master;
    };
    std::shared_ptr<Anchor> _anchor;
};

class MasterContext {
  public:
    // The slots of the daemon table.
    enum daemon_index {
        NEGOTIATOR = 0,
        SCHEDD = 1,
        STARTD = 2,
        KBDD = 3,
        GSMONITOR = 4,
        SLOTS = 5
    };

    MasterContext();
    virtual ~MasterContext();
    MasterContext(const MasterContext &) = delete;
    MasterContext &operator=(const MasterContext &) = delete;

    // The link to this master for what outlives a call into it.
    MasterLink link() const;

    // The master whose listener runs a transaction with this driver
    // argument (the listening process); null for none (a transaction a
    // test builds) or a process that is no master.
    static MasterContext *of(void *driverArgument);

    // The process the master is.
    virtual MzNetProcess &process() = 0;

    // The settings (init_params).
    virtual const string &hostName() const = 0;
    virtual string administrators() = 0;
    virtual int restartsPerHour() const = 0;
    virtual int startdFlag() const = 0;
    virtual int noDaemonsFlag() const = 0;
    virtual int stopWaitMs() const = 0;
    virtual int publishObituaries() const = 0;
    // How many lines of a log the mail carries.
    virtual int obituaryLines() const = 0;
    virtual const string &masterLog() const = 0;
    virtual int cmHeartbeat() const = 0;
    virtual int cmTimeout() const = 0;
    virtual void setPrimaryCM(bool primary) = 0;
    // Whether logs may still be saved (SAVELOGS); cleared for good when the
    // directory cannot be written.
    virtual int logSavingAllowed() const = 0;
    virtual void setLogSavingAllowed(int allowed) = 0;

    // The services, by the folder they live in.
    // supervision/
    virtual DaemonTable &daemonTable() = 0;
    virtual MasterLifecycle &lifecycleService() = 0;
    // failover/
    virtual CmRoleService &cmRole() = 0;
    virtual ActiveScheddList &activeScheddList() = 0;
    virtual ScheddHostTimer &scheddHosts() = 0;
    // control/
    virtual AdminMail &adminMail() = 0;
    virtual LocalOrders &localOrders() = 0;

    // What the folders below ask of the services above them.
    // The mail to the administrators (control/AdminMail.h).
    virtual void mailAdmins(const char *subject, const string &text, int lines) = 0;
    virtual void mailObituary(int status, const char *name, const char *program,
                              const char *log) = 0;
    virtual void mailRestartLimit(const char *name) = 0;
    // The orders to this machine's daemons (control/LocalOrders.h).
    virtual int queueLocalDaemon(int slot, OutboundTransAction *tx) = 0;
    virtual void queueNegotiatorOnce(OutboundTransAction *tx) = 0;
    virtual bool slotFilled(int slot) = 0;
    // Whether this machine is the acting central manager
    // (failover/CmRoleService.h).
    virtual bool centralManagerActing() = 0;
    // The master's restart (daemon/Master.h).
    virtual void restartMaster() = 0;

  protected:
    // Cuts every link: from here on no linked transaction reaches the
    // master (waits for one that is using it). The master's destructor
    // calls it first; the base's calls it again.
    void unlink();

  private:
    MasterLink _link;
};

#endif
