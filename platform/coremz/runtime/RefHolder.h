// A reference on a counted object (Context and the data classes,
// transactions, machine queues, configuration stanzas: anything with
// get_ref(label) and rel_ref(label)) that is given back with its scope, on
// every way out. The label names the holder in reference traces; it must
// outlive the holder (a literal or __PRETTY_FUNCTION__).
//
//     RefHolder<Job> job(found, __PRETTY_FUNCTION__);   // get_ref
//     if (!job->ok()) return;                           // rel_ref
//
// A reference the caller already has (one handed out by a lookup) is taken
// over with RefHolder<T>::adopt. The holder moves but does not copy.
#ifndef COREMZ_REFHOLDER_H
#define COREMZ_REFHOLDER_H

#include <utility>

template <class T>
class RefHolder {
  public:
    RefHolder() = default;
    // Takes a reference on object (nothing for null).
    RefHolder(T *object, const char *label) : _object(object), _label(label) {
        if (_object) _object->get_ref(_label);
    }
    // Takes over a reference already held on object: rel_ref only.
    static RefHolder adopt(T *object, const char *label) {
        RefHolder h;
        h._object = object;
        h._label = label;
        return h;
    }
    ~RefHolder() { release(); }

    RefHolder(const RefHolder &) = delete;
    RefHolder &operator=(const RefHolder &) = delete;
    RefHolder(RefHolder &&o) noexcept
        : _object(std::exchange(o._object, nullptr)), _label(o._label) {}
    RefHolder &operator=(RefHolder &&o) noexcept {
        if (this != &o) {
            release();
            _object = std::exchange(o._object, nullptr);
            _label = o._label;
        }
        return *this;
    }

    // Gives the reference back now (the object may be gone afterwards).
    void release() {
        if (T *o = std::exchange(_object, nullptr)) o->rel_ref(_label);
    }
    // Hands the reference to the caller, who releases it with the same
    // label.
    T *detach() { return std::exchange(_object, nullptr); }

    T *get() const { return _object; }
    T *operator->() const { return _object; }
    T &operator*() const { return *_object; }
    explicit operator bool() const { return _object != nullptr; }

  private:
    T *_object = nullptr;
    const char *_label = nullptr;
};

#endif
