// The objects a look-up hands out with one reference each (the job
// records of ScheddRegistry::heldJobs, MzMCluster::all_clusters, ...),
// taken over so that each goes back with the list, on every way out; an
// early give-back is release() on the element, at its old point.
#ifndef SCHEDD_HELDREFS_H
#define SCHEDD_HELDREFS_H

#include <vector>

#include "coremz/runtime/RefHolder.h"

template <class T>
std::vector<RefHolder<T>> adoptEach(const std::vector<T *> &objects, const char *label) {
    std::vector<RefHolder<T>> out;
    try {
        out.reserve(objects.size());
    } catch (...) {
        for (T *o : objects) o->rel_ref(label);
        throw;
    }
    for (T *o : objects) out.push_back(RefHolder<T>::adopt(o, label));
    return out;
}

#endif
