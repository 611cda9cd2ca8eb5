// State names of the job queue query command: the long and the short
// (two-letter) name of a step state, with the hold and preemption variants,
// and whether the state counts as running or as idle in the listings.
//
// Record flags read here: 0x4 user hold, 0x8 and 0x8000000 system hold (the
// latter set when the hold came from moving the job), 0x800000 a checkpoint
// of the step is in progress.
#ifndef COMMANDS_MZQSTATENAMES_H
#define COMMANDS_MZQSTATENAMES_H

#include <string>

class MzqStateNames {
  public:
    enum {
        REC_USER_HOLD = 0x4,
        REC_SYSTEM_HOLD = 0x8,
        REC_CHECKPOINTING = 0x800000,
        REC_MOVE_HOLD = 0x8000000,
    };
    // Highest state code that has a name; any other code is "Unknown"/"?".
    static const int LAST_STATE = 22;

    // True for a state code that has a name (0 to 22).
    static bool known(int state) { return state >= 0 && state <= LAST_STATE; }
};

// The name of a step state: the long name when form is 1, the short name for
// any other form. *active is set to 1 for the states counted as running
// (1, 2, 3), *idle to 1 for those counted as idle (0, 15); both are set to 0
// first (either may be null). The name is built in a string, so a long
// preemption reason is kept whole.
std::string GetStepStatus(int state, int flags, int form, int *active, int *idle,
                          const std::string &preempt_reason);

#endif
