/*
 * Lets threads block until another posts a value. _lock makes a test of the posted flag and the
 * post that follows one step, while _m guards the fields and is taken inside it. Waiters watch
 * _generation, which each post advances, and the destructor waits until _waiters is back to 0.
 */
#include "coremz/runtime/Event.h"

#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"

Event::Event() : _lock(1, 0, 0) {}

Event::~Event() {
    PlainHold hold(_lock, PlainHold::WRITE);
    if (!posted()) do_post(-1);
    std::unique_lock<std::mutex> l(_m);
    _gone.wait(l, [this] { return _waiters == 0; });
}

void Event::post_ready() { post(0); }

void Event::post(int value) {
    PlainHold hold(_lock, PlainHold::WRITE);
    if (!posted()) do_post(value);
}

void Event::do_post(int value) {
    std::lock_guard<std::mutex> l(_m);
    _value = value;
    _posted = 1;
    ++_generation;
    _cv.notify_all();
}

void Event::reset() {
    PlainHold hold(_lock, PlainHold::WRITE);
    if (!posted()) do_post(0);
    std::lock_guard<std::mutex> l(_m);
    _posted = 0;
}

int Event::waiters() const {
    std::lock_guard<std::mutex> l(_m);
    return _waiters;
}

int Event::posted() const {
    std::lock_guard<std::mutex> l(_m);
    return _posted;
}

int Event::simple_wait() {
    std::unique_lock<std::mutex> l(_m);
    if (_posted) return _value;
    unsigned long gen = _generation;
    ++_waiters;
    // Testing _posted here could miss a post: reset() on an unposted event sets it to 1 and back
    // to 0 before a waiter runs, but _generation stays advanced.
    _cv.wait(l, [&] { return _generation != gen; });
    int value = _value;
    if (--_waiters == 0) _gone.notify_all();
    return value;
}

int Event::wait() {
    ControlGiveUp give_up;
    return simple_wait();
}
