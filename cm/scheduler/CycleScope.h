// The record a scheduling cycle keeps for its duration on the thread that
// runs it (a kept walk order, the shapes it has placed, the machines it
// found full). The first scope opened on a thread makes the record and makes
// it the thread's current one, until the scope ends; a scope opened inside
// it changes nothing and keeps the outer's record. The current record is
// the caller's thread-local pointer, which the scope is handed.
//
//     namespace { thread_local WalkRecord *current_record = nullptr; }
//     WalkRecord::Scope::Scope() : CycleScope(current_record) {}
#ifndef CM_CYCLESCOPE_H
#define CM_CYCLESCOPE_H

#include <memory>

template <class T>
class CycleScope {
  public:
    explicit CycleScope(T *&current) : _current(current) {
        if (_current != nullptr) return;
        _own = std::make_unique<T>();
        _current = _own.get();
    }
    ~CycleScope() {
        if (_own != nullptr && _current == _own.get()) _current = nullptr;
    }
    CycleScope(const CycleScope &) = delete;
    CycleScope &operator=(const CycleScope &) = delete;

  protected:
    // The record this scope made, or null when it opened inside another.
    T *own() const { return _own.get(); }

  private:
    T *&_current;
    std::unique_ptr<T> _own;
};

#endif
