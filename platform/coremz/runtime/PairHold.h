// A call made on an object when the hold is made and its pair made once,
// at the end of the scope or at an early release(), on every way out (a
// lock and its unlock, a take and its give). Pair names the two calls:
//
//     struct RecordLock {
//         static void take(Record *r, const char *label) { r->lock(label); }
//         static void give(Record *r, const char *label) { r->unlock(label); }
//     };
//     using RecordHold = PairHold<Record, RecordLock>;
//
//     RecordHold hold(record, sig);   // lock(sig)
//     if (!ok) return;                // unlock(sig)
//
// take may ask for more than the object and the label (a read or write
// mode): the hold passes what follows the label on to it. A null object is
// held as nothing: neither call is made. The label must outlive the hold (a
// literal or __PRETTY_FUNCTION__). The hold is neither copied nor moved.
#ifndef COREMZ_RUNTIME_PAIRHOLD_H
#define COREMZ_RUNTIME_PAIRHOLD_H

#include <utility>

template <class T, class Pair>
class PairHold {
  public:
    template <class... How>
    PairHold(T *object, const char *label, How &&...how) : _object(object), _label(label) {
        if (_object) Pair::take(_object, _label, std::forward<How>(how)...);
    }
    ~PairHold() { release(); }

    PairHold(const PairHold &) = delete;
    PairHold &operator=(const PairHold &) = delete;

    // Makes the pair's second call now; nothing when it was made already.
    void release() {
        if (T *o = std::exchange(_object, nullptr)) Pair::give(o, _label);
    }

  private:
    T *_object;
    const char *_label;
};

// The pair of a lock an object takes for write or for read through one of
// two member calls and gives back through a third, each given the label:
// the hold's argument after the label is true for write.
//
//     using Hold = PairHold<Record, ReadWriteCalls<Record, &Record::Lock,
//                                                  &Record::ShareLock, &Record::UnLock>>;
//     Hold hold(record, sig, false);   // ShareLock(sig), then UnLock(sig)
template <class T, void (T::*Write)(const char *), void (T::*Read)(const char *),
          void (T::*Give)(const char *)>
struct ReadWriteCalls {
    static void take(T *object, const char *label, bool write) {
        (object->*(write ? Write : Read))(label);
    }
    static void give(T *object, const char *label) { (object->*Give)(label); }
};

#endif
