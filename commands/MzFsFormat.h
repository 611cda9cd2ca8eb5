// The fair-share listing of mzfs: the central manager's time and settings,
// then one row per user or group with its allocated and used shares.
#ifndef COMMANDS_MZFSFORMAT_H
#define COMMANDS_MZFSFORMAT_H

#include <cstdint>
#include <string>
#include <vector>

struct FairShareEntry {
    std::string name;
    int type;  // 0 user, else group
    int allocated, used, used_zb;
};

struct FairShareListing {
    int64_t now = 0;
    int total_shares = 0;
    int interval = 0;
    std::vector<FairShareEntry> entries;
    // The Zorbane column is shown when the local cluster supports Zorbane.
    bool zorbane = false;
    // "Current Time: ...", the two settings and the table.
    std::string text() const;
};

// Whether the local configuration enables Zorbane support (no cluster of
// this system does yet: false).
bool fair_share_zorbane_column();

#endif
