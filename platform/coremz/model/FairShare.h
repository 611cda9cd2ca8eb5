// The process's fair-share settings: whether fair share is on and its
// interval. A schedd keeps both in line with what its central manager
// answers; they are read and written from several threads.
#ifndef COREMZ_FAIRSHARE_H
#define COREMZ_FAIRSHARE_H

#include <atomic>

class FairShare {
  public:
    static std::atomic<bool> isOn;
    static std::atomic<int> fair_share_interval;
};

#endif
