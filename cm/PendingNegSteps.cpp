// Least bodies of what the step code uses and other work provides: the
// machine allocation record's references.
#include "cm/Machine_Allocation.h"

// The allocation record's references: the last release deletes it.
int Machine_Allocation::get_ref(const char *) {
    ref_lock.p();
    int n = ++ref_count;
    ref_lock.v();
    return n;
}

int Machine_Allocation::rel_ref(const char *) {
    ref_lock.p();
    int n = --ref_count;
    ref_lock.v();
    if (n <= 0) delete this;
    return n;
}
