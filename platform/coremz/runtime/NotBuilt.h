// The marker of a body that is not built yet. MZ_NOT_BUILT("what") logs
// "what: not built yet" with D_ALWAYS the first time the call site is
// reached and never again from that site; the test is an atomic flag, so
// threads may reach it together. A body carrying the marker does nothing
// else that claims the work was done: `grep -rn MZ_NOT_BUILT` lists every
// operation that is not there.
#ifndef COREMZ_NOTBUILT_H
#define COREMZ_NOTBUILT_H

#include <atomic>

#include "coremz/runtime/debug.h"

#define MZ_NOT_BUILT(what)                                                              \
    do {                                                                                \
        static std::atomic_flag mz_not_built_logged_ = ATOMIC_FLAG_INIT;                \
        if (!mz_not_built_logged_.test_and_set(std::memory_order_relaxed))              \
            dprintfx(D_ALWAYS, "%s: not built yet\n", static_cast<const char *>(what)); \
    } while (0)

#endif
