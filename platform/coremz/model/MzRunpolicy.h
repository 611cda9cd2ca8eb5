// A machine's run policy: the classes it runs with their slots, its START
// expression, its starter limits and its mode. The negotiator reads it from
// the machine stanza; the startd's updates carry the starters in use.
#ifndef COREMZ_MZRUNPOLICY_H
#define COREMZ_MZRUNPOLICY_H

#include <climits>
#include <vector>

#include "coremz/runtime/string.h"

// One class of a run policy.
class MzRunclass {
  public:
    // State bits: the class is down, drained, or draining.
    enum { RC_DOWN = 0x2, RC_DRAINED = 0x4, RC_DRAINING = 0x8 };
    MzRunclass(const string &name, int slots) : class_name(name), slot_count(slots) {}
    string class_name;
    int slot_count;
    int state = 0;
    int starters_in_use = 0;
};

class MzRunpolicy {
  public:
    // Which kinds of step the machine runs.
    enum { MODE_GENERAL = 0, MODE_BATCH = 1, MODE_INTERACTIVE = 2 };
    explicit MzRunpolicy(const string &n = string()) : name(n) {}
    // The run class of that name (case ignored), or null.
    MzRunclass *find(const string &class_name);
    bool runsBatch() const { return machine_mode != MODE_INTERACTIVE; }
    bool runsInteractive() const { return machine_mode != MODE_BATCH; }

    string name;
    string start_expr;  // text; empty when the policy has none
    int max_starters = INT_MAX;
    int max_dstg_starters = INT_MAX;
    int machine_mode = MODE_GENERAL;
    std::vector<MzRunclass> runclasses;
};

#endif
