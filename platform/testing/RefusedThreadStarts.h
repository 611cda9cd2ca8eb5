// A test's stand-in for a system out of threads: while it lives, every
// start of a thread of one name fails with EAGAIN, as pthread_create fails
// when the system has no thread to give; other threads start as ever. It
// takes the origin thread object's place (every start goes through it), so
// it is made and ended while no other thread of the test starts threads.
#ifndef MZTEST_REFUSEDTHREADSTARTS_H
#define MZTEST_REFUSEDTHREADSTARTS_H

#include <atomic>
#include <cerrno>
#include <string>

#include "coremz/runtime/Thread.h"

namespace mztest {

class RefusedThreadStarts : public Thread {
  public:
    explicit RefusedThreadStarts(const std::string &name)
        : Thread(0, "main", 0), _name(name), _saved(Thread::origin_thread) {
        Thread::origin_thread = this;
    }
    ~RefusedThreadStarts() override { Thread::origin_thread = _saved; }
    RefusedThreadStarts(const RefusedThreadStarts &) = delete;
    RefusedThreadStarts &operator=(const RefusedThreadStarts &) = delete;

    int startThread(ThreadAttrs &attrs, void (*routine)(void *), void *arg, int flags,
                    const char *name) override {
        if (refused(name)) return -EAGAIN;
        return _saved->startThread(attrs, routine, arg, flags, name);
    }
    int startThread(ThreadAttrs &attrs, void (*routine)(void *, void *), void *arg1, void *arg2,
                    int flags, const char *name) override {
        if (refused(name)) return -EAGAIN;
        return _saved->startThread(attrs, routine, arg1, arg2, flags, name);
    }
    int startStdThread(std::thread &out, std::function<void()> &f, const char *name) override {
        if (refused(name)) return -EAGAIN;
        return _saved->startStdThread(out, f, name);
    }
    // Starts refused so far.
    int refusals() const { return _refusals.load(); }

  private:
    bool refused(const char *name) {
        if (name == nullptr || _name != name) return false;
        _refusals++;
        return true;
    }
    const std::string _name;
    Thread *const _saved;
    std::atomic<int> _refusals{0};
};

}  // namespace mztest

#endif
