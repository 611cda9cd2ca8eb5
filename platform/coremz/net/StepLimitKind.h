// The kinds of limit a running step can pass, as they travel in a step
// limit notice (negotiator to startd, MZ_CMD_STEP_LIMIT) and in a job limit
// order (startd to starter, MZ_CMD_JOB_LIMIT): one XDR int after the step
// id. Even kinds are hard limits, odd kinds soft ones. Numbers are fixed.
#ifndef COREMZ_STEPLIMITKIND_H
#define COREMZ_STEPLIMITKIND_H

enum MzStepLimitKind : int {
    MZ_LIMIT_CPU_HARD = 0,
    MZ_LIMIT_CPU_SOFT = 1,
    MZ_LIMIT_WALL_CLOCK_HARD = 2,
    MZ_LIMIT_WALL_CLOCK_SOFT = 3,
    MZ_LIMIT_CKPT_HARD = 4,
    MZ_LIMIT_CKPT_SOFT = 5,
};

#endif
