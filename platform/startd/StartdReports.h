// What the startd tells the central manager's collector port about its
// machine: StartdInfo (20) carries one datum holding the machine record
// routed into an XDR record stream; StartdShutdown (27) carries nothing.
// Neither is answered.
#ifndef STARTD_STARTDREPORTS_H
#define STARTD_STARTDREPORTS_H

#include <condition_variable>
#include <mutex>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/datum.h"

class MzMachine;

class StartdInfoOutboundTransaction : public OutboundTransAction {
  public:
    // The record is encoded at construction: the report holds the values
    // of that moment.
    explicit StartdInfoOutboundTransaction(MzMachine *machine);
    ~StartdInfoOutboundTransaction() override;
    void do_command() override;
    // Never resent: the next interval sends a fresh report.
    int reInit(int) override { return 0; }
    bool buffered() const { return _buffered; }

  private:
    datum _buffer{nullptr, 0};
    bool _buffered = false;
};

class StartdShutdownOutboundTransaction : public OutboundTransAction {
  public:
    StartdShutdownOutboundTransaction();
    void do_command() override;
    // Tried twice at most: the startd is on its way out.
    int reInit(int retryCount) override { return retryCount < 2 ? 1 : 0; }
    void dequeued() override;
    // Waits at most ms for the queue to be done with it; 1 when it was sent.
    int waitSent(int ms);

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
    bool _sent = false;
};

// The route flag the machine record is encoded under: startd to
// negotiator, command 20.
enum { STARTD_INFO_ROUTE_FLAG = 0x43000014 };

#endif
