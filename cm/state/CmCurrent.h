// The process-wide instance of one of the interfaces the records reach the
// folders above them through (NegotiatorOrders, StepQueueHooks,
// StartCollectionHooks): each derives from CmCurrent of itself. The daemon
// object makes its implementations current in its constructor and clears
// them in its destructor.
#ifndef CM_CMCURRENT_H
#define CM_CMCURRENT_H

template <class Interface>
class CmCurrent {
  public:
    // The daemon's instance; null while there is no daemon object.
    static Interface *current() { return _current; }
    static void setCurrent(Interface *instance) { _current = instance; }

    CmCurrent(const CmCurrent &) = delete;
    CmCurrent &operator=(const CmCurrent &) = delete;

  protected:
    CmCurrent() = default;
    ~CmCurrent() = default;

  private:
    static inline Interface *_current = nullptr;
};

#endif
