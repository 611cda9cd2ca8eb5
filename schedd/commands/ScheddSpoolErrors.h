// Code 152: releases one job queue key. The request is one int, the key;
// there is no answer. Accepted only from the cluster's own daemons.
#ifndef SCHEDD_SCHEDDSPOOLERRORS_H
#define SCHEDD_SCHEDDSPOOLERRORS_H

#include "schedd/commands/ScheddCommands.h"

class ClearJobQueueKeyInboundTransaction : public InboundDaemonTransAction {
  public:
    ClearJobQueueKeyInboundTransaction(MzStream &stream, Machine *peer)
        : InboundDaemonTransAction(stream, peer) {}
    ~ClearJobQueueKeyInboundTransaction() override;
    void do_command() override;
};

#endif
