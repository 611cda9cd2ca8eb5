// The process-wide instance of one of the interfaces the folders reach the
// daemon object through: each interface derives from ScheddCurrent of
// itself. The daemon's constructor makes itself the current one of each;
// its destructor clears them.
#ifndef SCHEDD_SCHEDDCURRENT_H
#define SCHEDD_SCHEDDCURRENT_H

template <class Interface>
class ScheddCurrent {
  public:
    // The instance of the schedd's daemon while it lives; null otherwise.
    static Interface *current() { return _current; }
    static void setCurrent(Interface *instance) { _current = instance; }

  protected:
    ScheddCurrent() = default;
    ~ScheddCurrent() = default;

  private:
    static inline Interface *_current = nullptr;
};

#endif
