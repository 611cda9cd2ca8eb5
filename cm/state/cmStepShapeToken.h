// What the backfill cycle's refusal key reads of a step's texts, nodes and
// tasks (cm/backfill/HardRefusedShapes.cpp), written once and kept on the
// step between its decisions.
//
// It holds while none of what it was written from changes: the class and
// group names and the owner's name, the task geometry and node order, and
// every node's instances, tasks per node, requirements and its tasks'
// kinds, counts and consumable requests. Each writer of those in the
// negotiator marks the step's map to be made again (recreate_step_vector);
// the token is dropped where that mark is seen and where it is cleared,
// and given again when the step is next found alike with a kept refusal
// or its own refusal is kept.
#ifndef CM_STATE_CMSTEPSHAPETOKEN_H
#define CM_STATE_CMSTEPSHAPETOKEN_H

#include <cstdint>
#include <string>

struct cmStepShapeToken {
    // The hash of copy.
    uint64_t hash = 0;
    // Whether the owner's and the group's names were written (they are
    // when a limit of theirs is set).
    bool user_named = false;
    bool group_named = false;
    // The walk's bytes, in the key's order.
    std::string copy;
};

#endif
