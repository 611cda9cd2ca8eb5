// The process's fair-share settings: whether fair share is on, its
// interval and the cluster's total shares. A schedd keeps both in line with what its central
// manager answers; they are read and written from several threads.
#ifndef COREMZ_FAIRSHARE_H
#define COREMZ_FAIRSHARE_H

#include <atomic>

class FairShare {
  public:
    static std::atomic<bool> isOn;
    static std::atomic<int> fair_share_interval;
    // FAIR_SHARE_TOTAL_SHARES: the shares the whole cluster is divided into.
    static std::atomic<int> fair_share_total_shares;
    // Names of the orders a central manager sends its schedds, by number.
    enum { RESET = 0, RESTORE = 1 };
    static const char *const fair_share_orders[2];
};

#endif
