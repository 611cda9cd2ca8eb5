// The command driver: one instance per inbound transaction class that a
// command table names. It constructs the transaction from the connection,
// counts it, asks its filter, runs it and releases it.
#ifndef COREMZ_COMMANDDRIVER_H
#define COREMZ_COMMANDDRIVER_H

#include "coremz/model/Machine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/model/TransActionCounter.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

template <class CMD>
class CommandDriver {
  public:
    // 1 when the transaction's result flag is set and the stream still has
    // its connection, else 0. An exception from CMD's constructor passes to
    // the caller.
    static int run(MzStream &stream, Machine *peer, void *arg) {
        RefHolder<CMD> held(new CMD(stream, peer), nullptr);
        CMD *tx = held.get();
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n",
                 __PRETTY_FUNCTION__, tx->display_ref());
        tx->setDriverArgument(arg);
        if (peer) peer->transactionCounter().incrData(TransActionCounter::TOTAL_IN);

        if (tx->commandFilter()) {
            dprintfx(D_NLS | D_DAEMON, 28, 1,
                     "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
            tx->validateFailure();
        } else {
            // The run takes the control (or runs without it, as the class
            // chooses); the driver gives it up after, also when the run
            // throws.
            ControlRelease control;
            while (tx->reExecute() == 0) {
            }
        }

        if (tx->resultFlag() == 0 && peer)
            peer->transactionCounter().incrData(TransActionCounter::FAILED_IN);
        int rc = (tx->resultFlag() != 0 && stream.get_fd() >= 0) ? 1 : 0;

        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n",
                 __PRETTY_FUNCTION__, tx->display_ref() - 1);
        return rc;
    }
};

#endif
