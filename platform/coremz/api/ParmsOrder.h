// A request of the commands that is one parameter block and one integer
// answer: the block after the command code, then the answer in a record of
// its own. Tried once; the caller sleeps until it has left the queue
// (WaitedOrder). With no answer expected the order ends once the block is
// sent.
#ifndef COREMZ_PARMSORDER_H
#define COREMZ_PARMSORDER_H

#include "coremz/api/WaitedOrder.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/MzStream.h"

class ParmsOrder : public WaitedOrder {
  public:
    ParmsOrder(int code, int lower, CmdParms &parms, bool answer_expected = true)
        : WaitedOrder(code, lower), _parms(parms), _answer_expected(answer_expected) {}
    void do_command() override {
        _ran = true;
        if (!_parms.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        sent = true;
        if (!_answer_expected) return;
        _stream->decode();
        answered = _stream->skiprecord() && _stream->route(answer);
        if (!answered) _result = 0;
    }
    bool sent = false;
    bool answered = false;
    int answer = -1;

  private:
    CmdParms &_parms;
    bool _answer_expected;
};

// Sends the order on a queue of its own to host and port, waits until it
// has left and the batch has ended, and lets the queue go. The caller holds
// its own reference on the order (taken before, released after). With
// io_timeout_ms above 0 each read and write on the connection waits at most
// that long (else the connections' default).
void run_order(const char *host, int port, WaitedOrder *order, int io_timeout_ms = 0);
// The same, sent on the calling thread (no thread of the queue's own, no
// hand-over to it and back): for a caller that only waits for the answer.
// The caller's hold of the process control is given up while it sends and
// taken again after.
void run_order_here(const char *host, int port, WaitedOrder *order, int io_timeout_ms = 0);

#endif
