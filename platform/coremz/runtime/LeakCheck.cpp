/*
 * Picks at compile time between LeakSanitizer's on-demand check and a constant false.
 */
#include "coremz/runtime/LeakCheck.h"

#if defined(__SANITIZE_ADDRESS__)
#define MZ_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define MZ_LEAK_CHECK 1
#endif
#endif

#ifdef MZ_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

bool run_leak_check() {
#ifdef MZ_LEAK_CHECK
    // The recoverable call returns after reporting leaks, so the caller can still finish.
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}
