// The first 16 bytes of a step's id text ("<host>.<job>.<step>"), as two
// numbers that order as the texts do: zero bytes pad a shorter id, and a
// byte that differs within the first 16 decides as it does for the whole
// texts (cm/state/cmStepOrdering.cpp). Two ids whose keys are equal are
// decided by the whole ids.
#ifndef CM_STATE_STEPIDKEY_H
#define CM_STATE_STEPIDKEY_H

#include <cstdint>

class cmStep;

void step_id_key(const cmStep *s, uint64_t &high, uint64_t &low);

#endif
