// The dispatcher of a single-threaded process: one loop on one thread that
// serves registered descriptors (a callback when one is readable), timers,
// signals and the end of child processes, one callback at a time.
//
// Callbacks may register and remove descriptors and timers, and call stop().
// post() and a PostEvent may be used from any thread: what they hand over
// runs on the dispatcher thread. Everything else is meant for the
// dispatcher's own thread (or before it runs).
#ifndef COREMZ_SINGLETHREAD_H
#define COREMZ_SINGLETHREAD_H

#include <functional>

#include "coremz/runtime/SynchronizationEvent.h"

class SingleThread {
  public:
    // Serves until stop() is called; returns 0, or -1 when the loop cannot
    // wait (its wake-up pipe could not be made).
    static int dispatcher();
    // Makes dispatcher() return after the callback now running (at once
    // when it waits). A stop before dispatcher() runs makes the next run
    // return at once.
    static void stop();
    // True while dispatcher() runs.
    static bool running();

    // cb(fd) runs whenever fd is readable (or at its end or error) until the
    // descriptor is removed. Replaces an earlier callback of fd. 0, or -1
    // for a negative descriptor.
    static int registerInput(int fd, std::function<void(int)> cb);
    // 0, or -1 when fd has no callback.
    static int removeInput(int fd);

    // cb runs once after ms milliseconds, then, with repeat_ms above 0,
    // every repeat_ms. The result identifies the timer (1 or more).
    static int addTimer(int ms, std::function<void()> cb, int repeat_ms = 0);
    // 1 when the timer was cancelled, 0 when it had no more runs.
    static int cancelTimer(int id);

    // cb(sig) runs on the dispatcher thread when sig arrives (through the
    // signal thread, see Thread::register_signal_handler). 0, or -1 for a
    // signal that cannot be handled. A null cb gives the signal back its
    // default action.
    static int registerSignal(int sig, std::function<void(int)> cb);

    // Runs cb on the dispatcher thread; safe from any thread.
    static void post(std::function<void()> cb);

    // beforeWait runs on the dispatcher thread each time just before it
    // waits for the next event, afterWait as soon as the wait ends, before
    // any callback runs (null: nothing). A program that acts under another
    // identity than the one it waits under switches between them here.
    static void setWaitHooks(std::function<void()> beforeWait, std::function<void()> afterWait);

    // Pending work: registered descriptors, timers and posted callbacks.
    static int inputCount();
    static int timerCount();
};

// An event that runs its callback on the dispatcher thread each time it is
// posted: handed to a child process (Process::spawnv) it reports the
// child's end there; handed to a Timer, its expiry.
class PostEvent : public SynchronizationEvent {
  public:
    explicit PostEvent(std::function<void()> cb) : _cb(std::move(cb)) {}
    void post_ready() override;

  private:
    std::function<void()> _cb;
};

#endif
