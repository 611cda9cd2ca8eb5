// A lock on a counted object (Context::contextLock / contextReadLock) that
// is given back with its scope, on every way out, through contextUnLock
// with the same stream. The object keeps its own trace lines.
//
//     ContextHold hold(step, ContextHold::READ);   // contextReadLock(nullptr)
//     if (!ok) return;                              // contextUnLock(nullptr)
//
// Taking the lock is the object's business (a Step locks its step lock);
// the hold keeps no reference: the caller keeps the object alive.
// Lock order: see coremz/runtime/LOCKING.md.
#ifndef COREMZ_CONTEXTHOLD_H
#define COREMZ_CONTEXTHOLD_H

#include "coremz/wire/Context.h"

class ContextHold {
  public:
    enum Mode { READ, WRITE };

    // Locks object in mode (nothing for null).
    ContextHold(Context *object, Mode mode, MzStream *stream = nullptr)
        : _object(object), _stream(stream), _mode(mode) {
        take();
    }
    ~ContextHold() { release(); }

    ContextHold(const ContextHold &) = delete;
    ContextHold &operator=(const ContextHold &) = delete;

    // Gives the lock up before the end of the scope; nothing when not held.
    void release() {
        if (!_held) return;
        _held = false;
        _object->contextUnLock(_stream);
    }
    // Takes the lock again in its mode after release(); nothing when held.
    void reacquire() {
        if (!_held) take();
    }
    bool held() const { return _held; }

  private:
    void take() {
        if (!_object) return;
        if (_mode == WRITE)
            _object->contextLock(_stream);
        else
            _object->contextReadLock(_stream);
        _held = true;
    }

    Context *_object;
    MzStream *_stream;
    Mode _mode;
    bool _held = false;
};

#endif
