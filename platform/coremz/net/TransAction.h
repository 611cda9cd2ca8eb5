// The base of every transaction: one unit of the request protocol, read
// from or written to a record stream and named by its command code.
//
// A transaction is reference counted: whoever keeps it (a driver, a queue,
// a step that lists its orders) takes a reference, and the last release
// deletes it. The counts change only under the transaction's own lock, so
// holders on different threads may release in any order.
#ifndef COREMZ_TRANSACTION_H
#define COREMZ_TRANSACTION_H

#include <cstdint>

#include "coremz/runtime/Semaphore.h"

class Element;
class Machine;
class MzStream;
template <class T>
class Vector;

class TransAction {
  public:
    explicit TransAction(int command);
    virtual ~TransAction();
    TransAction(const TransAction &) = delete;
    TransAction &operator=(const TransAction &) = delete;

    // Whether an element goes out on this transaction's stream (1 = yes).
    virtual int enableRoute(Element *) { return 1; }
    // Protocol version of the peer the objects are encoded for.
    virtual int remoteVersion() { return 194; }
    // Chooses how the transaction runs: holding the process-wide control
    // (the default) or without it (Thread::loseControl).
    virtual void set_thread_control();
    // The field numbers to route, or null for every field.
    virtual Vector<int> *specificationVector() { return nullptr; }
    // Add or drop a holder; both give the new count. A release that takes
    // the count below 0 is an internal error and ends the process; the
    // release that brings it to 0 deletes the transaction.
    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);
    virtual int display_ref();
    // How objects are encoded on the stream: sender kind in bits 28-31,
    // receiver kind in bits 24-27, command code in bits 0-23.
    virtual uint32_t routeFlag() { return 0; }
    // The work of the transaction: reads its request and writes its answer
    // (inbound), or writes its payload and reads the answer (outbound).
    // It stores the result of its stream operations in the result flag.
    virtual void do_command() = 0;
    virtual void log_trans_start();
    virtual void log_trans_end();

    // Runs the transaction once: the thread control the class chooses, then
    // log_trans_start, do_command and log_trans_end, with the calling
    // thread's record naming the transaction and its peer meanwhile.
    // Non-zero once the transaction has finished (a finished transaction
    // is not run again).
    int reExecute();

    int command() const { return _command; }
    // 1 while the transaction succeeds, 0 after a failed stream operation.
    int resultFlag() const { return _result; }
    void setResultFlag(int result) { _result = result; }
    MzStream *stream() const { return _stream; }
    Machine *peerMachine() const { return _peer; }
    void *driverArgument() const { return _driver_arg; }
    void setDriverArgument(void *arg) { _driver_arg = arg; }
    // Execution state: 1 until the transaction has run, then 0; and the
    // number of times do_command ran.
    int executionState() const { return _exec_state; }
    int executionCount() const { return _exec_count; }

  protected:
    Semaphore _ref_lock;
    int _ref_count;
    int _exec_state;
    int _exec_count;
    int _result;
    int _command;
    MzStream *_stream;
    Machine *_peer;
    void *_driver_arg;
};

#endif
