// A transaction a daemon receives: constructed by its command driver from
// the connection's stream and the peer machine once the command code has
// been read.
#ifndef COREMZ_INBOUNDTRANSACTION_H
#define COREMZ_INBOUNDTRANSACTION_H

#include "coremz/net/TransAction.h"

class InboundTransAction : public TransAction {
  public:
    // The command code is the low 24 bits of the stream's route flag, which
    // the listener sets to the code it read.
    InboundTransAction(MzStream &stream, Machine *peer);
    ~InboundTransAction() override;

    // The route flag the stream holds for the transaction being read.
    uint32_t routeFlag() override;

    // 0 lets the transaction run; non-zero refuses it (the driver then logs
    // and calls validateFailure). The default admits every sender.
    virtual int commandFilter() { return 0; }
    // Called when a validation fails: by default the failure does not fail
    // the transaction (result flag 1); answers 1.
    virtual int validateFailure();
};

#endif
