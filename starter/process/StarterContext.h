// What the starter's folders need of the process object that runs the step
// (daemon/Starter.h): the process itself (its names, program path and
// communication directory, its end), the step it holds and its job
// manager, the sends to the startd, the step's sockets and the
// administrator's identity a prolog takes.
//
// The starter implements it. It hands itself to the job manager it builds
// (which hands it on to what it makes), and its listeners hand it to each
// transaction they run (of()). It lies at the bottom of starter/ so that no
// folder includes the process object.
#ifndef STARTER_STARTERCONTEXT_H
#define STARTER_STARTERCONTEXT_H

#include "coremz/runtime/string.h"

class InetListenInfo;
class Job;
class JobMgr;
class MzSingleNetProcess;
class OutboundTransAction;
class Step;

class StarterContext {
  public:
    // Commands on the passed-descriptor socket.
    enum { PASS_OPEN_SOCKET = 76, SPAWN_PARALLEL_TASK_MANAGER = 130, PASS_OPEN_SOCKET_MPICH = 167 };

    // The send result of the last transaction queued to the startd or the
    // schedd: 0 sent, 1 given up on a port (or refused), 2 given up on a
    // Unix-domain path.
    static int return_code;

    virtual ~StarterContext() = default;

    // The starter whose listener runs a transaction with this driver
    // argument (the listening process); null for none (a transaction a
    // test builds) or a process that is no starter.
    static StarterContext *of(void *driverArgument);

    // The process the starter is.
    virtual MzSingleNetProcess &process() = 0;
    virtual const string &commArgument() const = 0;

    // The step and its job manager (null before the step arrived).
    virtual Job *job() const = 0;
    virtual JobMgr *jobMgr() const = 0;
    // Takes the step the startd sent (JobStep, 89).
    virtual void assignJob(Job *job) = 0;
    // Limit notices of the startd: kinds 0, 2, 4 hard, 1, 3, 5 soft.
    virtual void jobLimitExceeded(int kind) = 0;

    // Sends tx to the startd: its Unix-domain socket first, its port when
    // that gave up. 1 when the send failed, else 0.
    virtual int enqueueToStartd(OutboundTransAction *tx) = 0;

    // The step's sockets (daemon/Starter.h): the child socket, the
    // passed-descriptor socket and the MPICH master's listen socket.
    virtual int childListenSocket(Step *step, string &error) = 0;
    virtual int enableBaseUnixSocket(string &error) = 0;
    virtual const string &childSocketPath() const = 0;
    virtual int enableMasterListenSocket(InetListenInfo *info) = 0;

    // The administrator's identity (daemon/Starter.h): in a child before
    // it becomes a prolog or epilog, every id becomes the administrator's.
    virtual int setMirozUid() = 0;
    virtual int adminUid() const = 0;
    virtual const string &adminHome() const = 0;
};

#endif
