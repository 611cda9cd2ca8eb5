// The moves of machines on the server path, done one after another by a
// single worker thread.
//
// A machine's place on the server path is decided under the machine's own
// lock, but moving it takes "serverpath", which comes before the machine
// locks: the move cannot be made where it is decided. Each decision queues
// the machine here (with a reference) and the worker makes the moves in
// the order they were queued, each under "serverpath" and then the
// machine's lock. The worker is started when a move is queued and none is
// running, and ends when the queue is empty, so a burst of decisions (every
// machine's first report, a cluster of steps starting) runs on one thread.
#ifndef CM_STATE_SERVERPATHMOVES_H
#define CM_STATE_SERVERPATHMOVES_H

#include <cstddef>

class cmMachine;

class ServerPathMoves {
  public:
    // Queues m's move; takes a reference that is given back after the move.
    // Takes only this queue's own lock, so it may be called under any lock.
    static void queue(cmMachine *m);
    // Waits until every move queued so far is done and the worker has ended
    // its work (tests and the benchmark, before they read the server path).
    static void wait_idle();
    // Moves waiting or being made.
    static size_t pending();
    // Worker threads started since the process began.
    static size_t workers_started();

  private:
    static void work(void *);
    struct State;
    // Never destroyed: a worker may still be ending its work when the
    // process exits.
    static State &state();
};

#endif
