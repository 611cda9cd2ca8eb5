// A transaction a daemon sends: created with its command code and socket
// type, put on the MachineQueue of the destination daemon, and sent by the
// queue's thread, which writes the code and runs do_command to write the
// payload and read the answer.
#ifndef COREMZ_OUTBOUNDTRANSACTION_H
#define COREMZ_OUTBOUNDTRANSACTION_H

#include "coremz/net/AllCommands.h"
#include "coremz/net/TransAction.h"

class MachineQueue;

// How a transaction travels. The end-of-transmission item has no socket
// type of its own.
enum SocketType { MZ_SOCKET_NONE = 0, MZ_SOCKET_STREAM = 1, MZ_SOCKET_DGRAM = 2 };

class OutboundTransAction : public TransAction {
  public:
    OutboundTransAction(int command, SocketType type);
    ~OutboundTransAction() override;

    // Composed from the command code (bits 0-23), the lower route level
    // (its low 4 bits, in bits 24-27) and the upper one (bits 28-31).
    uint32_t routeFlag() override;

    // Sends the transaction on stream: the stream takes the route flag, the
    // command code is written, then do_command runs. Gives the result flag.
    virtual int executeCommand(MzStream *stream);
    // A queue took the transaction (it remembers the queue) ...
    virtual void enqueued(MachineQueue *queue);
    // ... and the transaction left it: sent, purged or cancelled.
    virtual void dequeued();
    virtual void requeue() {}
    virtual void start() {}
    virtual void purge() {}
    // The queue drops the transaction unsent.
    virtual void cancel() {}
    // Asked after a failed send, with the number of failed attempts so far
    // (1 after the first): 1 sends it again on the same queue, 0 gives it
    // up, 2 says that it has moved itself to another queue, 3 that it had
    // done its work before the send failed (nothing to send again, nothing
    // given up). The base retries until the retry limit is passed, so a
    // peer that stays away does not keep a queue busy for ever.
    enum { REINIT_GIVE_UP = 0, REINIT_RETRY = 1, REINIT_MOVED = 2, REINIT_DONE = 3 };
    virtual int reInit(int retryCount);

    SocketType socketType() const { return _socket_type; }
    MachineQueue *queue() const { return _queue; }
    int retryCount() const { return _retry_count; }
    int retryLimit() const { return _retry_limit; }
    void setRetryLimit(int limit) { _retry_limit = limit; }
    int upperRouteLevel() const { return _route_upper; }
    int lowerRouteLevel() const { return _route_lower; }
    void setRouteLevels(int upper, int lower) {
        _route_upper = upper;
        _route_lower = lower;
    }

    // Resends the base allows by default.
    enum { DEFAULT_RETRY_LIMIT = 5 };

  protected:
    SocketType _socket_type;
    int _retry_count;
    int _retry_limit;
    int _route_upper;
    int _route_lower;
    MachineQueue *_queue;
};

// The end-of-transmission item (code 0) that closes a batch: the code is
// its only content.
class EOTCmd : public OutboundTransAction {
  public:
    explicit EOTCmd(SocketType type = MZ_SOCKET_NONE) : OutboundTransAction(MZ_CMD_EOT, type) {}
    // Sending it needs no process-wide control.
    void set_thread_control() override;
    // Ends the record and sends it.
    void do_command() override;
};

#endif
