// The schedd's hold request to the central manager (40, the request the
// hold command sends): a hold block naming one step or one job, sent on
// the negotiator queue. The central manager trusts it because it comes
// over the schedd's authenticated daemon connection; the block carries no
// seal of its own. Five retries; then the request is dropped with a log
// line.
#ifndef SCHEDD_SCHEDDHOLD_H
#define SCHEDD_SCHEDDHOLD_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/JobControlParms.h"

class ScheddHoldOutboundTransaction : public OutboundTransAction {
  public:
    // Takes the block (owned from here on).
    explicit ScheddHoldOutboundTransaction(MzHoldParms *parms);
    ~ScheddHoldOutboundTransaction() override;

    void do_command() override;
    int reInit(int retryCount) override;

    MzHoldParms *parms() const { return _parms; }
    // The held object: the first step of the block, else its first job.
    string heldName() const;

    enum { HOLD_RETRY_LIMIT = 5 };

  private:
    MzHoldParms *_parms;
    int _hold_retry_count = 0;
};

class MzNetProcess;
class ScheddStep;

// The holds the schedd asks of the central manager itself (a step's, or
// every step of a job by its id), as the schedd's user, on the negotiator
// queue of process. The daemon owns one.
class ScheddHoldRequests {
  public:
    // userName: the process's user, read at each request.
    ScheddHoldRequests(MzNetProcess &process, const string &userName)
        : _process(process), _user_name(userName) {}

    // holdType: MZ_HOLD_USER or MZ_HOLD_SYSTEM.
    void sendHoldCmd(ScheddStep *record, int holdType);
    void holdJob(const string &jobId, int holdType);

  private:
    MzNetProcess &_process;
    const string &_user_name;
};

#endif
