// A checkpoint update sent on: the update (with whatever the order's
// encodeUpdate puts before or around it), the end of the record and, when
// an answer is awaited, the receiver's one int. A send that fails is tried
// again twice. The orders that carry checkpoint updates to the API client,
// to the serving schedd and to the central manager or the requester
// derive from it.
#ifndef SCHEDD_CKPTUPDATEOUTBOUND_H
#define SCHEDD_CKPTUPDATEOUTBOUND_H

#include "coremz/model/CkptUpdateData.h"
#include "coremz/net/OutboundTransAction.h"

class MzStream;

// The update that tells a requester the step's checkpoint could not
// start: return code -1, ending now, with the text as its message.
void setCkptStartError(CkptUpdateData &update, const string &stepId, const string &text);

class CkptUpdateOutbound : public OutboundTransAction {
  public:
    void do_command() override;
    int reInit(int retryCount) override;

  protected:
    // code: the order's command code; answered: whether the receiver
    // answers.
    CkptUpdateOutbound(int code, bool answered = true);
    // Encodes the update; false when it cannot be sent. By default the
    // update alone.
    virtual bool encodeUpdate(MzStream &s);
    // Logs a send that failed.
    virtual void sendFailed() = 0;

    CkptUpdateData _update;
    bool _answered;
};

#endif
