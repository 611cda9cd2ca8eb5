// An array of the negotiator's step that only a step being placed fills (its
// vector map's bits, its node order, its qualified machines): held as one
// pointer and made when first written, so that a queued step the cycle has
// not placed pays a pointer for it instead of a whole array.
//
// It reads and writes as the array itself: a write (an index, an insert, a
// resize, or the array taken by reference) makes it, with the capacity and
// increment it was declared with; a read of one never made sees an empty
// array. Two threads that make it at once keep one array.
#ifndef CM_STATE_CMSTEPARRAY_H
#define CM_STATE_CMSTEPARRAY_H

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

template <class V, int Initial, int Increment>
class cmStepArray {
  public:
    using Value = std::remove_reference_t<decltype(std::declval<V &>()[0])>;

    cmStepArray() = default;
    ~cmStepArray() { delete _made.load(std::memory_order_acquire); }
    cmStepArray(const cmStepArray &) = delete;
    cmStepArray &operator=(const cmStepArray &) = delete;

    // The array, made when missing.
    V &get() {
        V *found = _made.load(std::memory_order_acquire);
        if (found != nullptr) return *found;
        auto fresh = std::make_unique<V>(Initial, Increment);
        if (!_made.compare_exchange_strong(found, fresh.get(), std::memory_order_acq_rel))
            return *found;  // another thread's, made meanwhile
        return *fresh.release();
    }
    // The array, or an empty one (never written) when it was never made.
    const V &peek() const {
        const V *v = _made.load(std::memory_order_acquire);
        return v != nullptr ? *v : empty();
    }
    bool made() const { return _made.load(std::memory_order_acquire) != nullptr; }

    int size() const { return peek().size(); }
    Value &operator[](int i) { return get()[i]; }
    const Value &operator[](int i) const { return peek()[i]; }
    operator V &() { return get(); }
    operator const V &() const { return peek(); }
    template <class A>
    decltype(auto) insert(const A &v) {
        return get().insert(v);
    }
    int resize(int n) { return get().resize(n); }
    // Empties a made array (its storage let go; it stays made); nothing
    // for one never made.
    void clear() {
        if (V *v = _made.load(std::memory_order_acquire)) v->clear();
    }
    // Lets the array go (an empty one is read again until the next write).
    // Only where no other thread reads the step's array.
    void drop() { delete _made.exchange(nullptr, std::memory_order_acq_rel); }

  private:
    static const V &empty() {
        static const V none(0, Increment);
        return none;
    }
    std::atomic<V *> _made{nullptr};
};

#endif
