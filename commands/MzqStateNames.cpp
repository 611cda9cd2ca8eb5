/*
 * Turns a numeric step state, with its flag bits, into the text shown in job listings. The state
 * indexes a table of long and short names; holdName can replace that entry for three states, and
 * checkpointing and preemption return their own texts early. The active and idle outputs are
 * settled before the name is chosen, so they follow the state code alone and a held idle step
 * still counts as idle.
 */
#include "MzqStateNames.h"

namespace {

struct StateName {
    const char *long_name;
    const char *short_name;
};

// Indexed by state code; the entries for 0, 15, 17, 20 and 21 are chosen in
// GetStepStatus.
const StateName kStates[MzqStateNames::LAST_STATE + 1] = {
    {"Idle", "I"},
    {"Pending", "P"},
    {"Starting", "ST"},
    {"Running", "R"},
    {"Complete Pending", "CP"},
    {"Reject Pending", "XP"},
    {"Remove Pending", "RP"},
    {"Vacate Pending", "VP"},
    {"Completed", "C"},
    {"Rejected", "X"},
    {"Removed", "RM"},
    {"Vacated", "V"},
    {"Canceled", "CA"},
    {"Not Run", "NR"},
    {"Terminated", "TX"},
    {"Idle", "I"},
    {"Submission Error", "SX"},
    {"User Hold", "H"},
    {"Deferred", "D"},
    {"Not Queued", "NQ"},
    {"Preempted", "E"},
    {"Preempt Pending", "EP"},
    {"Resume Pending", "MP"},
};

// The hold name for the flags; null when neither hold is set.
const StateName *holdName(int flags) {
    // Static storage, since the caller gets a pointer to one of these entries and reads it after
    // this function has returned.
    static const StateName both_move = {"User & System Hold (Move Job)", "HS"};
    static const StateName both = {"User & System Hold", "HS"};
    static const StateName user = {"User Hold", "H"};
    static const StateName sys_move = {"System Hold (MoveJob)", "S"};
    static const StateName sys = {"System Hold", "S"};
    bool user_hold = (flags & MzqStateNames::REC_USER_HOLD) != 0;
    bool move = (flags & MzqStateNames::REC_MOVE_HOLD) != 0;
    // The move bit implies a system hold by itself: 0x8000000 without 0x8 still gives "System Hold
    // (MoveJob)".
    bool sys_hold = move || (flags & MzqStateNames::REC_SYSTEM_HOLD) != 0;
    if (user_hold && sys_hold) return move ? &both_move : &both;
    if (user_hold) return &user;
    if (sys_hold) return move ? &sys_move : &sys;
    return nullptr;
}

}  // namespace

std::string GetStepStatus(int state, int flags, int form, int *active, int *idle,
                          const std::string &preempt_reason) {
    // Cleared before the range check, so that an unknown code such as 23 also leaves defined
    // values behind.
    if (active) *active = 0;
    if (idle) *idle = 0;
    bool is_long = form == 1;
    // Must stay ahead of the kStates lookup below, which would otherwise be indexed out of bounds.
    if (!MzqStateNames::known(state)) return is_long ? "Unknown" : "?";

    if (state == 1 || state == 2 || state == 3) {
        if (active) *active = 1;
    }
    if (state == 0 || state == 15) {
        if (idle) *idle = 1;
    }

    const StateName *name = &kStates[state];
    if (state == 0 || state == 15 || state == 17) {
        // With no hold bit set the table entry stands, so state 17 with flags 0 reads "User Hold",
        // while 17 with 0x8 becomes "System Hold".
        const StateName *hold = holdName(flags);
        if (hold) name = hold;
    } else if (state == 3 && (flags & MzqStateNames::REC_CHECKPOINTING)) {
        return is_long ? "Checkpointing" : "CK";
    } else if (state == 20 && is_long) {
        // Only the long form reaches this; the short form falls through to "E" from the table,
        // whatever the reason.
        if (preempt_reason.empty()) return "Preempted (user-initiated)";
        return "Preempted (system-initiated-" + preempt_reason + ")";
    } else if (state == 21 && is_long) {
        return preempt_reason.empty() ? "Preempt Pending (user-initiated)"
                                      : "Preempt Pending (system-initiated)";
    }
    return is_long ? name->long_name : name->short_name;
}
