// The queues toward commands waiting for the outcome of a job that leaves
// this schedd, one per host and port: a command's answers go out one after
// another on a thread of their own, so a command slow to take them holds up
// neither the queue that sends its job nor the job's lock. The last
// answer's queue is let go once it is idle; so is a queue whose command was
// told nothing for FORGET_AFTER_SECONDS (no command waits that long: the
// submit and move calls give up before) and that has nothing left to send,
// so a command that never gets its last answer (its job's schedd stopped on
// the way) does not keep a queue until the process ends.
#ifndef SCHEDD_COMMANDANSWERQUEUES_H
#define SCHEDD_COMMANDANSWERQUEUES_H

#include <string>

class OutboundTransAction;

class CommandAnswerQueues {
  public:
    enum { FORGET_AFTER_SECONDS = 3600 };
    // Puts tx on the queue toward host and port; last: the command's last
    // answer, after which its queue is let go. Queues idle too long are let
    // go first.
    static void queue(const std::string &host, int port, OutboundTransAction *tx, bool last);
    // Lets go of the queues told nothing since before now - idleSeconds (s,
    // monotonic) that have nothing left to send; how many.
    static size_t forgetIdle(long long now, long long idleSeconds);
    // The queues kept for commands still waiting.
    static size_t open();
    // The monotonic clock in seconds the queues are stamped with.
    static long long now();
};

#endif
